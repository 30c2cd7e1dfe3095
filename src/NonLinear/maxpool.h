#pragma once
// Maximum of each row of a matrix of shares: a left-to-right pass over the columns, one ReLU batch
// per column, max(a, b) = b + ReLU(a - b).
// Precondition: every difference a - b of two entries of a row lies in the signed half-range
// (below (p - 1)/2 in magnitude modulo p, below 2^(l-1) modulo 2^l); beyond it the sign is wrong.
#include <cstdint>
#include <vector>

#include "NonLinear/relu-field.h"
#include "NonLinear/relu-ring.h"

template <typename type>
class MaxPoolProtocol {
 public:
  vesk::IOPack* iopack;
  vesk::OTPack* otpack;
  ReLURingProtocol<type>* relu_ring = nullptr;
  ReLUFieldProtocol<type>* relu_field = nullptr;
  int party;
  int algeb;
  int l;
  int beta;
  uint64_t p;
  uint64_t mask_l;

  MaxPoolProtocol(int party, int algeb, vesk::IOPack* iopack, int l, int beta, uint64_t p, vesk::OTPack* otpack)
      : iopack(iopack), otpack(otpack), party(party), algeb(algeb), l(l), beta(beta), p(p), mask_l(relu_mask_l(l)) {
    if (algeb == FIELD) relu_field = new ReLUFieldProtocol<type>(party, FIELD, iopack, l, beta, p, otpack);
    else relu_ring = new ReLURingProtocol<type>(party, RING, iopack, l, beta, otpack);
  }
  MaxPoolProtocol(const MaxPoolProtocol&) = delete;
  MaxPoolProtocol& operator=(const MaxPoolProtocol&) = delete;
  ~MaxPoolProtocol() {
    delete relu_field;
    delete relu_ring;
  }

  // in is rows x cols, row-major; max receives the row maxima. No index is produced.
  void funcMaxMPC(int rows, int cols, type* in, type* max, type* maxIdx = nullptr, bool computeMaxIdx = false) {
    (void)maxIdx;
    (void)computeMaxIdx;
    const size_t R = static_cast<size_t>(rows), C = static_cast<size_t>(cols);
    std::vector<type> m(R), d(R);
    for (size_t i = 0; i < R; ++i) m[i] = in[i * C];
    for (size_t j = 1; j < C; ++j) {
      if (algeb == FIELD) {
        for (size_t i = 0; i < R; ++i) d[i] = static_cast<type>((m[i] % p + p - in[i * C + j] % p) % p);
        relu_field->relu(m.data(), d.data(), rows, nullptr, false);
        for (size_t i = 0; i < R; ++i) m[i] = static_cast<type>((in[i * C + j] + m[i]) % p);
      } else {
        for (size_t i = 0; i < R; ++i) d[i] = m[i] - in[i * C + j];
        relu_ring->relu(m.data(), d.data(), rows, nullptr, false);
        for (size_t i = 0; i < R; ++i) m[i] = m[i] + in[i * C + j];
      }
    }
    for (size_t i = 0; i < R; ++i) max[i] = algeb == FIELD ? m[i] : (m[i] & mask_l);
  }
};
