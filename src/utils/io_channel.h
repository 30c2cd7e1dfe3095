#pragma once
// Point frames on any channel class T that has send_data and recv_data: a 4-byte little-endian
// length, then the uncompressed encoding of the point.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "utils/error.h"
#include "utils/group.h"

namespace vesk {

// The TCP port of a channel, for messages; -1 for a channel class without one.
template <typename T>
auto channel_port(const T* io) -> decltype(static_cast<int>(io->port)) {
  return io != nullptr ? io->port : -1;
}
inline int channel_port(const void*) { return -1; }

template <typename T>
class IOChannel {
 public:
  // All frames go out in one write.
  void send_pt(Point* A, int num_pts = 1) {
    T* io = static_cast<T*>(this);
    std::vector<unsigned char> frames;
    frames.reserve(static_cast<size_t>(num_pts) * (4 + 65));
    for (int i = 0; i < num_pts; ++i) {
      const size_t len = A[i].group->encode(A[i]);
      const uint32_t len32 = static_cast<uint32_t>(len);
      const unsigned char* head = reinterpret_cast<const unsigned char*>(&len32);
      frames.insert(frames.end(), head, head + 4);
      frames.insert(frames.end(), A[i].group->scratch, A[i].group->scratch + len);
    }
    if (!frames.empty()) io->send_data(frames.data(), frames.size());
  }

  void recv_pt(Group* g, Point* A, int num_pts = 1) {
    T* io = static_cast<T*>(this);
    const int port = channel_port(io);
    for (int i = 0; i < num_pts; ++i) {
      uint64_t len = 0;
      io->recv_data(&len, 4);
      // The length is the peer's word: refuse it before it sizes any buffer.
      if (len > Group::kMaxPointBytes) {
        std::fprintf(stderr, "error: point frame of %llu bytes on port %d, more than any curve point (%llu)\n",
                     static_cast<unsigned long long>(len), port,
                     static_cast<unsigned long long>(Group::kMaxPointBytes));
        fatal_exit(1);
      }
      g->resize_scratch(len);
      io->recv_data(g->scratch, len);
      if (!g->decode(A[i], len)) {
        std::fprintf(stderr,
                     "error: ECC FROM_BIN: the %llu-byte point from the peer on port %d is no curve point (%s)\n",
                     static_cast<unsigned long long>(len), port, openssl_reason());
        fatal_exit(1);
      }
    }
  }
};

}  // namespace vesk
