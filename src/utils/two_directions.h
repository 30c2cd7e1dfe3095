#pragma once
// Runs the straight and the reversed direction of a worker's channels at the same time: the
// calling thread drives the first channel, a partner thread the second, and the call returns when
// both are done. Each calling thread keeps one partner (utils/kept_thread.h), which sleeps between
// steps. A single thread doing both directions would deadlock against the peer, so a partner that
// is busy (a nested call) is replaced by a plain thread, never left out.
#include <exception>
#include <memory>
#include <thread>

#include "utils/kept_thread.h"

namespace vesk {

template <typename F0, typename F1>
inline void run_both_directions(F0&& straight, F1&& reversed) {
  KeptThread& partner = renew(own_partner());
  std::exception_ptr error, partner_error;
  auto run_straight = [&] {
    try {
      straight();
    } catch (...) {
      error = std::current_exception();
    }
  };
  if (partner.busy()) {  // nested inside a direction of this thread
    std::thread t([&] {
      try {
        reversed();
      } catch (...) {
        partner_error = std::current_exception();
      }
    });
    run_straight();
    t.join();
  } else {
    partner.start(reversed);
    run_straight();
    // The reversed direction uses the caller's frame: it ends before anything leaves this call.
    partner_error = partner.finish();
  }
  if (error) std::rethrow_exception(error);
  if (partner_error) std::rethrow_exception(partner_error);
}

}  // namespace vesk
