#pragma once
// The receiving side of an Outbox: a message of known length read in a few large reads and handed
// out piece by piece. It never reads past the message, so no read waits for bytes the peer only
// sends after hearing back.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "OT/kept-array.h"
#include "utils/block.h"
#include "utils/check.h"

namespace vesk {

template <typename IO>
class Inbox {
 public:
  static constexpr size_t kReadBytes = size_t(1) << 18;

  // total: bytes of the whole message; largest: bytes of its largest piece.
  Inbox(IO* io, KeptArray<block128>& store, uint64_t total, size_t largest) : io_(io), left_(total) {
    const size_t cap = std::max<size_t>(std::min<uint64_t>(total, kReadBytes), largest);
    base_ = reinterpret_cast<uint8_t*>(store.get((cap + sizeof(block128) - 1) / sizeof(block128)));
    capacity_ = sizeof(block128) * store.capacity();
  }
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  // The next `bytes` of the message, valid until the next call.
  template <typename T>
  T* piece(size_t bytes) {
    if (end_ - pos_ < bytes) {
      const size_t kept = end_ - pos_;
      VESK_ASSERT(bytes <= kept + left_ && bytes <= capacity_ && "a piece beyond the message");
      // The start of the next piece moves to the front, where every piece of a message is aligned.
      std::memmove(base_, base_ + pos_, kept);
      const size_t more = static_cast<size_t>(std::min<uint64_t>(capacity_ - kept, left_));
      io_->recv_data(base_ + kept, more);
      left_ -= more;
      pos_ = 0;
      end_ = kept + more;
    }
    T* p = reinterpret_cast<T*>(base_ + pos_);
    VESK_ASSERT(reinterpret_cast<uintptr_t>(p) % alignof(T) == 0 && "pieces of one message share one unit size");
    pos_ += bytes;
    return p;
  }

 private:
  IO* io_;
  uint8_t* base_ = nullptr;
  size_t capacity_ = 0, pos_ = 0, end_ = 0;
  uint64_t left_;
};

// The items of the batch from `start` in a message of n items in batches of `batch`.
inline int batch_items(int64_t n, int64_t start, int batch) {
  return static_cast<int>(std::min<int64_t>(batch, n - start));
}

// Bytes of a message that carries n items in batches of `batch`, piece(c) bytes for c items.
template <typename Piece>
uint64_t message_bytes(int64_t n, int batch, Piece piece) {
  uint64_t total = 0;
  for (int64_t a = 0; a < n; a += batch) total += piece(batch_items(n, a, batch));
  return total;
}

}  // namespace vesk
