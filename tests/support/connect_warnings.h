#pragma once
// The warning of a party whose peer has not connected on `port` after `waited` ("0.1 s"), as the
// tests' parties print it: BOB connects to 127.0.0.1.
#include <string>

#include "utils/constants.h"

namespace vesk_test {

inline std::string no_connection_warning(int party, int port, const std::string& waited) {
  if (party == vesk::ALICE)
    return "warning: no peer has connected on port " + std::to_string(port) + " for " + waited +
           ": is the other party started, with the same port?\n";
  return "warning: nothing listens at 127.0.0.1 port " + std::to_string(port) + " after " + waited +
         "; still trying (is ALICE started, with the same port?)\n";
}

}  // namespace vesk_test
