#pragma once
// Why an OpenSSL call failed, and whether memory is what failed: the one place that decides it,
// for the base OTs' curve lines, point decoding and key derivation, and the BFV parameters' digest.
#include <openssl/err.h>
#include <openssl/evperr.h>
#include <openssl/bnerr.h>

#include <cstdio>
#include <new>

namespace vesk {

// OpenSSL's reason for the last failure of this thread, taken off its error queue: "malloc
// failure; memory may have run out", or "no reason given; ..." the same, since a failure that left
// no reason is one whose reason could not be queued, or an allocation that reports none; so does a
// big-number context that could not grow its pool ("too many temporary variables"), and an EVP
// operation whose provider could not make its context ("initialization error").
class OpenSSLReason {
 public:
  OpenSSLReason() {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    const char* r = e != 0 ? ERR_reason_error_string(e) : nullptr;
    memory_ = r == nullptr || ERR_GET_REASON(e) == ERR_GET_REASON(ERR_R_MALLOC_FAILURE) ||
              (ERR_GET_LIB(e) == ERR_LIB_BN && ERR_GET_REASON(e) == BN_R_TOO_MANY_TEMPORARY_VARIABLES) ||
              (ERR_GET_LIB(e) == ERR_LIB_EVP && ERR_GET_REASON(e) == EVP_R_INITIALIZATION_ERROR);
    std::snprintf(text_, sizeof text_, "%s%s", r != nullptr ? r : "no reason given",
                  memory_ ? "; memory may have run out" : "");
  }
  const char* c_str() const { return text_; }
  // Whether memory may be what failed, rather than the input.
  bool memory() const { return memory_; }

 private:
  char text_[160];  // made without allocating: memory may be what ran out
  bool memory_ = false;
};
inline OpenSSLReason openssl_reason() { return OpenSSLReason(); }

// The reason of a failed call that the caller reports itself; memory refused, as for any other
// allocation, when memory is what failed.
inline OpenSSLReason reason_unless_memory() {
  const OpenSSLReason why;
  if (why.memory()) throw std::bad_alloc();
  return why;
}

}  // namespace vesk
