#pragma once
// The floating-point formats (m_bits, e_bits) of the interface, all in one place.
//
// General range: every element-wise function, matrix product, reduction, loss and layer computes
// in it, and the command line takes exactly these widths for mbits and ebits:
//   - m_bits 2..27: a product is rounded through m_bits + 4 of its 2 m_bits + 2 bits, more than a
//     1-bit mantissa's product has; beyond 27 the division's Newton products outgrow 64 bits;
//   - e_bits at least 2, and m_bits + 2 at most 2^(e_bits + 1): the exponent words (e_bits + 2
//     bits, signed) hold the additions' alignment shifts, compared with m_bits + 1, so 2 exponent
//     bits take at most 6 mantissa bits and 3 at most 14;
//   - m_bits + e_bits at most 58: the selection moves a number as one word of m_bits + e_bits + 5
//     bits, at most 63.
// Back end Brisel's products and sums take 4 exponent bits at least (kExactSums). Narrower domains,
// of the functions built on the piecewise logarithm and exponential, the square root and the
// sigmoid variants, are the other Domain constants below.
//
// An interface function given a tensor outside its range ends the run on both parties, naming
// itself and the widths, before any worker starts (status 1).
#include <string>

namespace flp_formats {

constexpr int kMinMBits = 2, kMaxMBits = 27;
constexpr int kMinEBits = 2;
constexpr int kMaxWidthSum = 58;

// The widest mantissa that e_bits exponent bits take (beyond 27 from 4 bits on).
constexpr int max_m_bits(int e_bits) { return e_bits >= 4 ? kMaxMBits : (1 << (e_bits + 1)) - 2; }

// Why (m_bits, e_bits) is outside the general range, or "" inside it.
inline std::string general_problem(int m_bits, int e_bits) {
  if (m_bits < kMinMBits || m_bits > kMaxMBits) return "needs 2 to 27 mantissa bits";
  if (e_bits < kMinEBits) return "needs at least 2 exponent bits";
  if (m_bits > max_m_bits(e_bits))
    return "needs at least 4 exponent bits, or 3 with at most 14 mantissa bits, or 2 with at most 6";
  if (m_bits + e_bits > kMaxWidthSum) return "needs mantissa and exponent bits of at most 58 together";
  return "";
}

// A narrower domain: the formats of the general range that a function takes.
struct Domain {
  bool (*accepts)(int m_bits, int e_bits);
  const char* needs;  // the refusal's reason
};

// Back end Brisel's matrix products, sums, dot products and losses: the exact sums keep alignment
// shifts of up to 31 in the exponent word.
inline constexpr Domain kExactSums = {[](int, int e) { return e >= 4; },
                                      "back end Brisel's exact sums need at least 4 exponent bits"};
// Ln: the logarithm's piece index reads 4 fraction bits below the hidden one, and the result is
// rounded from the 27-bit working mantissa.
inline constexpr Domain kLn = {[](int m, int e) { return e == 8 && m >= 4 && m <= 26; },
                               "needs 8 exponent bits and 4 to 26 mantissa bits"};
// Sqrt: its Newton products fit 64 bits up to 24 mantissa bits.
inline constexpr Domain kSqrt = {[](int m, int) { return m <= 24; }, "needs at most 24 mantissa bits"};
// Sigmoid, Tanh and Gelu: single precision and bfloat16 only.
inline constexpr Domain kSigmoid = {[](int m, int e) { return e == 8 && (m == 23 || m == 7); },
                                    "only (23, 8) and (7, 8)"};
// updateWeightsAdam (W's and G's format): 8 exponent bits, so that below 23 mantissa bits the step
// widens to (23, 8) exactly (updates.cpp); its logarithm, exponential and square root then run at
// 23 or 24 bits, inside Ln's and Sqrt's domains. Fewer than 4 mantissa bits stay refused, as
// before. M, V and T take W's format or, below 23 mantissa bits, (23, 8), where the state keeps
// moving: in bfloat16 T + 1 rounds back to T from 256 on, and 0.999 V back to V.
inline constexpr Domain kAdam = {[](int m, int e) { return e == 8 && m >= 4 && m <= 24; },
                                 "needs 8 exponent bits and 4 to 24 mantissa bits"};
// Softmax2: the exponential and the division of its rows.
inline constexpr Domain kSoftmax = {[](int m, int e) { return e == 8 && m >= kMinMBits && m <= 25; },
                                    "needs 8 exponent bits and 2 to 25 mantissa bits"};

}  // namespace flp_formats
