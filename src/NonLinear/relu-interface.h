#pragma once
// Common interface of the ReLU protocols and the algebra constants of the non-linear protocols.
#include <cstdint>

constexpr int RING = 0;   // shares modulo 2^l
constexpr int FIELD = 1;  // shares modulo a prime

template <typename type>
class ReLUProtocol {
 public:
  // result = shares of ReLU(share); drelu_res (when set) = shares of the sign bits, 1 for negative.
  // With skip_ot only the sign bits are computed and result is not touched.
  virtual void relu(type* result, type* share, int num_relu, uint8_t* drelu_res = nullptr,
                    bool skip_ot = false) = 0;
  virtual ~ReLUProtocol() = default;
};

// All 64 bits for l = 32 and l = 64, else 2^l - 1: the ring protocols keep full words at l = 32.
inline uint64_t relu_mask_l(int l) { return (l == 32 || l == 64) ? ~0ULL : (1ULL << l) - 1; }
