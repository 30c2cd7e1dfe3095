#pragma once
// Free base ports for two-party tests: the library's loopback port leases, which benchmarks take
// too, so tests and benchmarks running side by side never share a port.
#include "utils/port_lease.h"

namespace vesk_test {

using PortLease = vesk::PortLease;

}  // namespace vesk_test
