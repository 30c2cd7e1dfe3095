#pragma once
// The pieces of one outgoing message, laid back to back in a kept buffer and written in a few
// large writes instead of one per piece. The channel carries the pieces in order, byte for byte,
// whatever the size of each write, so the peer may read them in any split (see Inbox).
#include <cstddef>
#include <cstdint>

#include "OT/kept-array.h"
#include "utils/block.h"
#include "utils/check.h"

namespace vesk {

template <typename IO>
class Outbox {
 public:
  // Pieces gather until about this much is waiting: big enough that a system call is rare, small
  // enough that the peer starts on the first pieces early.
  static constexpr size_t kWriteBytes = size_t(1) << 18;

  Outbox(IO* io, KeptArray<block128>& store) : io_(io), store_(store) {}
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Space for the next piece, `bytes` long, to be filled before the next call.
  template <typename T>
  T* piece(size_t bytes) {
    if (used_ > 0 && used_ + bytes > kWriteBytes) flush();
    // Growing drops the contents: only an empty outbox grows.
    if (used_ + bytes > capacity_) {
      if (used_ > 0) flush();
      base_ = reinterpret_cast<uint8_t*>(store_.get(blocks(bytes < kWriteBytes ? kWriteBytes : bytes)));
      capacity_ = sizeof(block128) * store_.capacity();
    }
    T* p = reinterpret_cast<T*>(base_ + used_);
    VESK_ASSERT(reinterpret_cast<uintptr_t>(p) % alignof(T) == 0 && "pieces of one message share one unit size");
    used_ += bytes;
    return p;
  }

  // Writes what is waiting; the message is complete on the channel after the last flush.
  void flush() {
    if (used_ > 0) io_->send_data(base_, used_);
    used_ = 0;
  }

 private:
  static size_t blocks(size_t bytes) { return (bytes + sizeof(block128) - 1) / sizeof(block128); }

  IO* io_;
  KeptArray<block128>& store_;
  uint8_t* base_ = nullptr;
  size_t used_ = 0, capacity_ = 0;
};

}  // namespace vesk
