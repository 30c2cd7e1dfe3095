#pragma once
// Point frames on any channel class T that has send_data and recv_data: a 4-byte little-endian
// length, then the uncompressed encoding of the point.
#include <cstdint>
#include <cstdio>

#include "utils/error.h"
#include "utils/group.h"

namespace vesk {

template <typename T>
class IOChannel {
 public:
  void send_pt(Point* A, int num_pts = 1) {
    T* io = static_cast<T*>(this);
    for (int i = 0; i < num_pts; ++i) {
      Group* g = A[i].group;
      const size_t len = EC_POINT_point2oct(g->ec_group, A[i].point, POINT_CONVERSION_UNCOMPRESSED, nullptr, 0,
                                            g->bn_ctx);
      if (len == 0) error("ECC SIZE_BIN");
      g->resize_scratch(len);
      const uint32_t len32 = static_cast<uint32_t>(len);
      io->send_data(&len32, 4);
      if (EC_POINT_point2oct(g->ec_group, A[i].point, POINT_CONVERSION_UNCOMPRESSED, g->scratch, len, g->bn_ctx) == 0)
        error("ECC TO_BIN");
      io->send_data(g->scratch, len);
    }
  }

  void recv_pt(Group* g, Point* A, int num_pts = 1) {
    T* io = static_cast<T*>(this);
    for (int i = 0; i < num_pts; ++i) {
      uint64_t len = 0;
      io->recv_data(&len, 4);
      // The length is the peer's word: refuse it before it sizes any buffer.
      if (len > Group::kMaxPointBytes) {
        char msg[128];
        std::snprintf(msg, sizeof(msg), "error: point frame of %llu bytes, more than any curve point (%llu)",
                      static_cast<unsigned long long>(len), static_cast<unsigned long long>(Group::kMaxPointBytes));
        error(msg);
      }
      g->resize_scratch(len);
      io->recv_data(g->scratch, len);
      g->decode(A[i], len);
    }
  }
};

}  // namespace vesk
