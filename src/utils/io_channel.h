#pragma once
// Point frames on any channel class T that has send_data and recv_data: a 4-byte little-endian
// length, then the uncompressed encoding of the point.
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "utils/error.h"
#include "utils/group.h"

namespace vesk {

namespace io_detail {
// Whether T can show the bytes that have arrived without taking them.
template <typename T, typename = void>
struct has_peek : std::false_type {};
template <typename T>
struct has_peek<T, std::void_t<decltype(std::declval<T&>().peek_data(nullptr, size_t{}))>> : std::true_type {};
}  // namespace io_detail

// The TCP port of a channel, for messages; -1 for a channel class without one.
template <typename T>
auto channel_port(const T* io) -> decltype(static_cast<int>(io->port)) {
  return io != nullptr ? io->port : -1;
}
inline int channel_port(const void*) { return -1; }

template <typename T>
class IOChannel {
 public:
  // Frame bytes of one point at most.
  static constexpr size_t kMaxFrameBytes = 4 + Group::kMaxPointBytes;

  // The frame of p into out, which has room for kMaxFrameBytes; returns its size. For any thread
  // that brings its own ctx.
  static size_t put_pt(unsigned char* out, const Group& g, const EC_POINT* p, BN_CTX* ctx) {
    const uint32_t len32 = static_cast<uint32_t>(g.encode_to(p, out + 4, ctx));
    std::memcpy(out, &len32, 4);  // little-endian platform
    return 4 + len32;
  }

  // Frames put one per kMaxFrameBytes slot (sizes[i] bytes in slot i) moved together.
  static size_t pack_frames(unsigned char* slots, const size_t* sizes, int num_pts) {
    size_t end = 0;
    for (int i = 0; i < num_pts; ++i) {
      std::memmove(slots + end, slots + static_cast<size_t>(i) * kMaxFrameBytes, sizes[i]);
      end += sizes[i];
    }
    return end;
  }

  // All frames go out in one write.
  void send_pt(Point* A, int num_pts = 1) {
    if (num_pts <= 0) return;
    T* io = static_cast<T*>(this);
    std::vector<unsigned char> frames(static_cast<size_t>(num_pts) * kMaxFrameBytes);
    size_t end = 0;
    for (int i = 0; i < num_pts; ++i) end += put_pt(frames.data() + end, *A[i].group, A[i].point, A[i].group->bn_ctx);
    io->send_data(frames.data(), end);
  }

  // The frames are read in as few calls as they allow without reading past the last one (the
  // peer's next message may follow): a look at what has arrived shows the frames' lengths, and
  // then exactly the bytes known to be this message's are taken, mostly all of it at once. A
  // channel that cannot look ahead reads what the frames are known to hold: the current frame
  // whole once its length is in, and a length for every frame after it. Every frame is checked
  // in order as it comes in, so a bad one ends the run before any further wait.
  void recv_pt(Group* g, Point* A, int num_pts = 1) {
    if (num_pts <= 0) return;
    T* io = static_cast<T*>(this);
    const int port = channel_port(io);
    std::vector<unsigned char> buf(static_cast<size_t>(num_pts) * kMaxFrameBytes);
    size_t have = 0, pos = 0;
    int i = 0;
    while (true) {
      while (i < num_pts && have - pos >= 4) {
        const uint32_t len = frame_length(buf.data() + pos);
        check_frame_length(len, port);
        if (have - pos - 4 < len) break;
        if (!g->decode(A[i], buf.data() + pos + 4, len)) {
          // A decoding that ran out of memory says nothing of the peer's point.
          const OpenSSLReason why;
          fatal_line("error: ECC FROM_BIN: the %llu-byte point from the peer on port %d %s (%s)\n",
                     static_cast<unsigned long long>(len), port, why.memory() ? "could not be decoded" : "is no curve point",
                     why.c_str());
        }
        pos += 4 + len;
        ++i;
      }
      if (i == num_pts) return;
      size_t seen = have;
      if constexpr (io_detail::has_peek<T>::value) seen += io->peek_data(buf.data() + have, buf.size() - have);
      const size_t known = std::min(known_end(buf.data(), pos, seen, num_pts - i), buf.size());
      const size_t take = seen > have ? std::min(known, seen) - have : known - have;
      io->recv_data(buf.data() + have, take);
      have += take;
    }
  }

 private:
  static uint32_t frame_length(const unsigned char* p) {
    uint32_t len = 0;
    std::memcpy(&len, p, 4);  // little-endian platform
    return len;
  }

  // Where the `frames` frames from `pos` are known to end at the least, given the bytes up to
  // `end`: a frame whose length is in counts whole, any other one as its length alone. A length
  // too large stops the walk, for the check in order.
  static size_t known_end(const unsigned char* buf, size_t pos, size_t end, int frames) {
    size_t p = pos;
    for (int j = 0; j < frames; ++j) {
      if (end - p < 4) return p + 4 * static_cast<size_t>(frames - j);
      const uint32_t len = frame_length(buf + p);
      if (len > Group::kMaxPointBytes) return p + 4;
      p += 4 + len;
      if (p > end) return p + 4 * static_cast<size_t>(frames - j - 1);
    }
    return p;
  }

  // The length is the peer's word: refuse it before it sizes any read.
  static void check_frame_length(uint64_t len, int port) {
    if (len > Group::kMaxPointBytes) {
      fatal_line("error: point frame of %llu bytes on port %d, more than any curve point (%llu)\n",
                 static_cast<unsigned long long>(len), port, static_cast<unsigned long long>(Group::kMaxPointBytes));
    }
  }
};

}  // namespace vesk
