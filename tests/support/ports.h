#pragma once
// Free base ports for two-party tests. A bundle on base port b uses b+i, b+50+i and b+100+i for
// every thread i < 16, so a reservation covers 128 ports. Reservations are held with a file lock,
// which keeps parallel test processes apart, and the ports are checked to be bindable.
#include <memory>

namespace vesk_test {

class PortLease {
 public:
  PortLease();
  ~PortLease();
  PortLease(const PortLease&) = delete;
  PortLease& operator=(const PortLease&) = delete;
  int base() const { return base_; }

 private:
  int base_ = 0;
  int lock_fd_ = -1;
};

}  // namespace vesk_test
