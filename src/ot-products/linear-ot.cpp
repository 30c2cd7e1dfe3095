// The product: widen one operand by the bits the sum over the inner dimension needs, shift signed
// operands into the unsigned range, then cross terms + local product, minus the wraps of the
// shares times the other operand, minus the offsets again.
#include "ot-products/linear-ot.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "building-blocks/aux-protocols.h"
#include "building-blocks/share-util.h"
#include "building-blocks/truncation.h"
#include "building-blocks/value-extension.h"
#include "utils/array_size.h"
#include "utils/check.h"
#include "utils/constants.h"

using ot_products::a_known;
using ot_products::alice_knows;
using ot_products::b_known;
using ot_products::bob_knows;
using vesk::blocks::mask;

namespace {

void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

// v * 2^s modulo 2^64, 0 when s >= 64.
inline uint64_t shl(uint64_t v, int s) { return s >= 64 ? 0 : v << s; }

// The low bw bits of v as a signed value, in 64 bits.
inline uint64_t sign_extend(uint64_t v, int bw) {
  if (bw >= 64) return v;
  const uint64_t top = uint64_t{1} << (bw - 1);
  v &= mask(bw);
  return (v ^ top) - top;
}

// A wrap bit's share: with a hint, from the MSB shares (hint_mode 0: all zeros, 1: msb, 2: msb
// with ALICE's shares flipped), otherwise by comparison.
void wrap_bits(AuxProtocols* aux, int party, uint64_t* x, const uint8_t* msb, int hint_mode, uint8_t* w, int64_t n,
               int bw) {
  if (msb == nullptr) {
    aux->wrap_computation(x, w, n, bw);
    return;
  }
  std::vector<uint8_t> hint(static_cast<size_t>(n), 0);
  if (hint_mode != 0) {
    const uint8_t flip = hint_mode == 2 && party == ALICE ? 1 : 0;
    for (int64_t i = 0; i < n; ++i) hint[i] = msb[i] ^ flip;
  }
  aux->MSB_to_Wrap(x, hint.data(), w, n, bw);
}

// One operand of width bw brought to `width` bits: widened (locally by the holder of a clear
// operand, else by the extension protocol) or copied, then, when signed, offset into the unsigned
// range by `adder`; with `zero_partner` the other party's share becomes zero.
void prepare_operand(XTProtocol* xt, int party, const uint64_t* in, uint64_t* out, int64_t n, int bw, int width,
                     bool sgn, bool widen, bool local, const uint8_t* msb, int adder, bool zero_partner) {
  if (widen && local) {
    for (int64_t i = 0; i < n; ++i) out[i] = sgn ? sign_extend(in[i], bw) : in[i];
  } else if (widen && sgn) {
    xt->s_extend(n, in, out, bw, width, msb);
  } else if (widen) {
    xt->z_extend(n, in, out, bw, width, msb);
  } else {
    std::copy(in, in + n, out);
  }
  const uint64_t off = sgn && party == adder ? uint64_t{1} << (width - 1) : 0;
  const bool zero = sgn && zero_partner && party != adder;
  for (int64_t i = 0; i < n; ++i) out[i] = zero ? 0 : (out[i] + off) & mask(width);
}

// Below this many multiply-adds OpenMP's start-up and spinning threads cost more than the product:
// a 64 x 64 x 64 product takes 0.05 ms on one thread and 10-30 ms through an 8-thread team.
constexpr int64_t kParallelProduct = int64_t{1} << 26;

// The party's own product, in the result layout; summed products go to Eigen when large.
void local_product(int64_t dim1, int64_t dim2, int64_t dim3, const uint64_t* A, const uint64_t* B, uint64_t* C,
                   bool accumulate) {
  if (accumulate && dim1 * dim2 * dim3 >= kParallelProduct) {
    matmul_cleartext_eigen(static_cast<int32_t>(dim1), static_cast<int32_t>(dim2), static_cast<int32_t>(dim3),
                           const_cast<uint64_t*>(A), const_cast<uint64_t*>(B), C);
    return;
  }
  for (int64_t i = 0; i < dim1; ++i) {
    if (accumulate) {
      uint64_t* c = C + i * dim3;
      std::fill(c, c + dim3, 0);
      for (int64_t k = 0; k < dim2; ++k) {
        const uint64_t a = A[i * dim2 + k];
        const uint64_t* b = B + k * dim3;
        for (int64_t j = 0; j < dim3; ++j) c[j] += a * b[j];
      }
    } else {
      for (int64_t j = 0; j < dim3; ++j)
        for (int64_t k = 0; k < dim2; ++k) C[(i * dim3 + j) * dim2 + k] = A[i * dim2 + k] * B[k * dim3 + j];
    }
  }
}

}  // namespace

LinearOT::LinearOT(int party, vesk::IOPack* iopack, vesk::OTPack* otpack)
    : party(party), iopack(iopack), otpack(otpack) {
  aux = new AuxProtocols(party, iopack, otpack);
  trunc = new Truncation(party, iopack, otpack);
  xt = new XTProtocol(party, iopack, otpack);
}

LinearOT::~LinearOT() {
  delete aux;
  delete trunc;
  delete xt;
}

void LinearOT::matrix_multiplication(int32_t dim1, int32_t dim2, int32_t dim3, uint64_t* A, uint64_t* B, uint64_t* C,
                                     int32_t bwA, int32_t bwB, int32_t bwC, bool signed_arithmetic, bool signed_B,
                                     bool accumulate, MultMode mode, uint8_t* msbA, uint8_t* msbB) {
  VESK_ASSERT(bwA >= 1 && bwB >= 1 && bwC >= 1 && bwC <= bwA + bwB);
  vesk::check_array_sizes({dim1, dim2, dim3});
  const int64_t sizeA = int64_t{dim1} * dim2, sizeB = int64_t{dim2} * dim3;
  const int64_t sizeC = accumulate ? int64_t{dim1} * dim3 : int64_t{dim1} * dim2 * dim3;
  if (sizeA == 0 || sizeB == 0) {  // no products: an empty sum is zero, and nothing travels
    std::fill(C, C + sizeC, 0);
    return;
  }
  const int e = accumulate ? static_cast<int>(std::ceil(std::log2(static_cast<double>(dim2)))) : 0;
  const int d = bwC + e;
  VESK_ASSERT(d <= 64);
  const bool sign_A = signed_arithmetic, sign_B = signed_arithmetic && signed_B;

  // Widening: the operand that takes the e extra bits is, in mode 0, the one the cost model picks
  // (ties widen B), A when ALICE holds an operand in the clear and B when BOB does.
  const bool widen_A = mode == MultMode::None
                           ? extension_cost(dim2, dim3, bwB, bwB + e, msbB) < extension_cost(dim1, dim2, bwA, bwA + e, msbA)
                           : alice_knows(mode);
  const int a = widen_A ? bwA + e : bwA, f = widen_A ? bwB : bwB + e;
  // A signed operand plus 2^(width - 1) lies in [0, 2^width): the holder of a clear operand adds
  // the offset and its partner's share becomes zero; otherwise BOB adds it.
  std::vector<uint64_t> A_ext(static_cast<size_t>(sizeA)), B_ext(static_cast<size_t>(sizeB));
  prepare_operand(xt, party, A, A_ext.data(), sizeA, bwA, a, sign_A, widen_A, mode == MultMode::AliceKnowsA, msbA,
                  mode == MultMode::AliceKnowsA ? ALICE : BOB, a_known(mode));
  prepare_operand(xt, party, B, B_ext.data(), sizeB, bwB, f, sign_B, !widen_A, mode == MultMode::BobKnowsB, msbB,
                  mode == MultMode::AliceKnowsB ? ALICE : BOB, b_known(mode));
  say("extend ok ");

  std::vector<uint64_t> K(static_cast<size_t>(sizeC));
  matmul_cross_terms(dim1, dim2, dim3, A_ext.data(), B_ext.data(), K.data(), a, f, d, accumulate, mode);
  say("matmul_cross_terms ok ");

  std::vector<uint64_t> L(static_cast<size_t>(sizeC), 0);
  const bool local = mode == MultMode::None || (party == ALICE ? alice_knows(mode) : bob_knows(mode));
  if (local) local_product(dim1, dim2, dim3, A_ext.data(), B_ext.data(), L.data(), accumulate);

  std::printf("bwC > bwA%dmode%d\n", a < d ? 1 : 0, a_known(mode) ? 1 : 0);
  std::fflush(stdout);

  // Wrap corrections: X = wA x B' mod 2^(d - a), Y = A' x wB mod 2^(d - f).
  std::vector<uint64_t> wA(static_cast<size_t>(sizeA), 0), wB(static_cast<size_t>(sizeB), 0);
  std::vector<uint64_t> X(static_cast<size_t>(sizeC), 0), Y(static_cast<size_t>(sizeC), 0);
  if (a < d && !a_known(mode)) {
    VESK_ASSERT(f > 1 && "a 1-bit B would be taken for the bit operand");
    std::vector<uint8_t> w(static_cast<size_t>(sizeA));
    const int hint = sign_A ? 2 : (e > 0 && widen_A ? 0 : 1);
    wrap_bits(aux, party, A_ext.data(), msbA, hint, w.data(), sizeA, a);
    for (int64_t i = 0; i < sizeA; ++i) wA[i] = w[i];
      matmul_multiplexer(dim1, dim2, dim3, wA.data(), B_ext.data(), X.data(), 1, f, d - a, accumulate, mode);
  }
  if (f < d && !b_known(mode)) {
    std::vector<uint8_t> w(static_cast<size_t>(sizeB));
    const int hint = sign_B ? 2 : (e > 0 && !widen_A ? 0 : 1);
    wrap_bits(aux, party, B_ext.data(), msbB, hint, w.data(), sizeB, f);
    for (int64_t i = 0; i < sizeB; ++i) wB[i] = w[i];
    matmul_multiplexer(dim1, dim2, dim3, A_ext.data(), wB.data(), Y.data(), a, 1, d - f, accumulate, mode);
  }

  // Signed: remove 2^(a-1) B' and 2^(f-1) A, per covered inner index k. The wrap shares enter as
  // integers: at 2^(a+f-1) their XOR and their sum agree modulo 2^d.
  std::vector<uint64_t> colB, rowA;  // sums over the k an entry covers
  auto b_term = [&](int64_t k, int64_t j) { return B_ext[k * dim3 + j] - shl(wB[k * dim3 + j], f); };
  auto a_term = [&](int64_t i, int64_t k) {
    const uint64_t w = shl(wA[i * dim2 + k], a);
    return party == ALICE ? 0 - (A_ext[i * dim2 + k] - w) : (uint64_t{1} << (a - 1)) + w - A_ext[i * dim2 + k];
  };
  if (sign_A && accumulate) {
    colB.assign(dim3, 0);
    for (int64_t k = 0; k < dim2; ++k)
      for (int64_t j = 0; j < dim3; ++j) colB[j] += b_term(k, j);
    if (sign_B) {
      rowA.assign(dim1, 0);
      for (int64_t i = 0; i < dim1; ++i)
        for (int64_t k = 0; k < dim2; ++k) rowA[i] += a_term(i, k);
    }
  }
  const uint64_t md = mask(d);
  for (int64_t i = 0; i < dim1; ++i)
    for (int64_t j = 0; j < dim3; ++j) {
      const int64_t kn = accumulate ? 1 : dim2;
      for (int64_t k = 0; k < kn; ++k) {
        const int64_t t = accumulate ? i * dim3 + j : (i * dim3 + j) * dim2 + k;
        uint64_t y = L[t] + K[t] - shl(X[t], a) - shl(Y[t], f);
        if (sign_A) {
          y -= shl(accumulate ? colB[j] : b_term(k, j), a - 1);
          if (sign_B) y += shl(accumulate ? rowA[i] : a_term(i, k), f - 1);
        }
        C[t] = y & md;
      }
    }
}

void LinearOT::hadamard_product(int32_t n, uint64_t* x, uint64_t* y, uint64_t* z, int32_t bwX, int32_t bwY,
                                int32_t bwZ, bool signed_arithmetic, bool signed_B, MultMode mode, uint8_t* msbX,
                                uint8_t* msbY) {
  matrix_multiplication(1, n, 1, x, y, z, bwX, bwY, bwZ, signed_arithmetic, signed_B, false, mode, msbX, msbY);
}

void LinearOT::matmul_cleartext(int32_t dim1, int32_t dim2, int32_t dim3, uint64_t* A, uint64_t* B, uint64_t* C,
                                bool accumulate) {
  vesk::check_array_sizes({dim1, dim2, dim3});
  if (accumulate)
    matmul_cleartext_eigen(dim1, dim2, dim3, A, B, C);
  else
    local_product(dim1, dim2, dim3, A, B, C, false);
}

void LinearOT::hadamard_cleartext(int32_t n, uint64_t* x, uint64_t* y, uint64_t* z) {
  for (int32_t i = 0; i < n; ++i) z[i] = x[i] * y[i];
}

void matmul_cleartext_eigen(int32_t dim1, int32_t dim2, int32_t dim3, uint64_t* A, uint64_t* B, uint64_t* C) {
  using Mat = Eigen::Matrix<uint64_t, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  const Eigen::Map<const Mat> a(A, dim1, dim2), b(B, dim2, dim3);
  Eigen::Map<Mat> c(C, dim1, dim3);
  c.noalias() = a * b;
}

void matrix_transpose(uint64_t* M, int32_t rows, int32_t cols, int32_t block) {
  vesk::check_array_sizes({rows, cols, block});
  const int64_t words = int64_t{rows} * cols * block;
  const std::vector<uint64_t> copy(M, M + words);
  for (int64_t i = 0; i < rows; ++i)
    for (int64_t j = 0; j < cols; ++j)
      std::copy_n(copy.data() + (i * cols + j) * block, block, M + (j * rows + i) * block);
}

void reconstruct(LinearOT* mult, int32_t n, uint64_t* x, uint64_t* y, int32_t bw) {
  vesk::NetIO* io = mult->iopack->io;
  const size_t bytes = 8 * static_cast<size_t>(n);
  if (mult->party == ALICE) {
    io->send_data(x, bytes);
    io->flush();
    std::fill(y, y + n, 0);
  } else {
    std::vector<uint64_t> xa(static_cast<size_t>(n));
    io->recv_data(xa.data(), bytes);
    for (int32_t i = 0; i < n; ++i) y[i] = (xa[i] + x[i]) & mask(bw);
  }
}
