#pragma once
// Runs the straight and the reversed direction of a worker's channels at the same time: the
// calling thread drives the first channel, a partner thread the second, and the call returns when
// both are done. Each calling thread keeps one partner (utils/kept_thread.h), which sleeps between
// steps. A single thread doing both directions would deadlock against the peer, so a partner that
// is busy (a nested call) is replaced by a plain thread, never left out.
#include <exception>
#include <memory>
#include <thread>

#include "utils/error.h"
#include "utils/kept_thread.h"

namespace vesk {

template <typename F0, typename F1>
inline void run_both_directions(F0&& straight, F1&& reversed) {
  // The partner works in the caller's scope, so that memory refused there ends the party at once;
  // so does a partner that cannot be started, since neither direction can go on without the other.
  const char* scope = RefusingMemory::current();
  std::exception_ptr error, partner_error;
  auto run_reversed = [&] { partner_error = run_part(scope, reversed); };
  KeptThread* partner = nullptr;
  std::thread plain;
  try {
    partner = &renew(own_partner());
    if (partner->busy()) plain = start_thread(run_reversed);  // nested inside a direction of this thread
  } catch (...) {
    end_if_refused(scope, std::current_exception());
    throw;
  }
  if (plain.joinable()) {
    error = run_part(scope, straight);
    plain.join();
  } else {
    partner->start(run_reversed);
    error = run_part(scope, straight);
    // The reversed direction uses the caller's frame: it ends before anything leaves this call.
    partner->finish();
  }
  if (error) std::rethrow_exception(error);
  if (partner_error) std::rethrow_exception(partner_error);
}

}  // namespace vesk
