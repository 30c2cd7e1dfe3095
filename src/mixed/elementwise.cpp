// Element-wise layers: rescaling, additions with their own width and scale per operand, public
// scalar broadcasts, per-column biases, scalar products and the product of two shared arrays.
#include <algorithm>
#include <iostream>

#include "mixed/layer_util.h"
#include "mixed/mixed_api.h"
#include "utils/check.h"
#include "utils/error.h"

using mixed_detail::charge;
using mixed_detail::LayerFrame;
using mixed_detail::mask;
using mixed_detail::masked;
using mixed_detail::negate;
using mixed_detail::negated;
using mixed_detail::numbered_line;
using mixed_detail::shift_of;
using mixed_detail::sign_extend;
using mixed_detail::to_signed;
using mixed_detail::Words;

namespace {

// Signed division by 2^shift at width bw; x is rewritten and restored during the call.
void div(Words& x, uint64_t* y, int shift, int bw) {
  truncation->div_pow2(static_cast<int32_t>(x.size()), x.data(), y, shift, bw, true, nullptr);
}

// A signed operand widened from bw to bw_temp bits.
Words extended(const uint64_t* x, int64_t n, int bw, int bw_temp) {
  Words t(static_cast<size_t>(n));
  xt->s_extend(static_cast<int32_t>(n), x, t.data(), bw, bw_temp);
  return t;
}

// q = v / 2^shift toward zero for v a bwV-bit two's-complement number.
uint64_t scaled_scalar(uint64_t word, int bw_v, int shift) {
  // The word is cut to bw_v bits before its sign is read, so callers may pass a scalar with higher
  // bits set.
  const int64_t v = sign_extend(word & mask(bw_v), bw_v);
  // The magnitude of v is at most 2^63, so a shift of 64 or more leaves nothing.
  if (shift >= 64) return 0;
  // The divisor is formed in 128 bits because 2^63 is not an int64_t. Division is used instead of
  // a right shift for its rounding: -7 with shift 1 gives -3, where an arithmetic shift would give
  // -4.
  return static_cast<uint64_t>(static_cast<int64_t>(static_cast<__int128>(v) / (static_cast<__int128>(1) << shift)));
}

}  // namespace

void AdjustScaleShr(uint64_t* A, uint64_t* B, int32_t I, int32_t J, int32_t bw, int32_t shift) {
  const int32_t n = static_cast<int32_t>(vesk::require_count("AdjustScaleShr", {{"I", I}, {"J", J}}));
  LayerFrame frame("AdjustScaleShr");
  if (A == B) {
    // The signed division rewrites its input while it runs, so it never runs in place.
    Words in(A, A + n);
    div(in, B, shift, bw);
  } else {
    // The division may use A as its working space here, as it puts the words back. Equal pointers
    // are the one overlap caught above, so A and B must be the same array or disjoint ones.
    truncation->div_pow2(n, A, B, shift, bw, true, nullptr);
  }
  charge(frame, MatAddTimeInMilliSec, MatAddCommSent, "AdjustScaleShr");
}

// A is input and output: its words are masked to bw bits, divided into a separate buffer and
// written back sign-extended.
void AdjustScaleShr(int32_t I, int32_t J, int32_t divisor, int64_t bw, int64_t* A) {
  const int64_t n = vesk::require_count("AdjustScaleShr", {{"I", I}, {"J", J}});
  const vesk::RefusingMemory memory("AdjustScaleShr");
  numbered_line() << "AdjustScaleShr (" << I << " x " << J << ")" << std::endl;
  // A divisor that is not a power of two is rounded up to the next one: 12 gives shift 4, so the
  // values are divided by 16.
  const int shift = shift_of(divisor, "AdjustScaleShr", true);
  Words a = masked(A, n, static_cast<int>(bw)), out(static_cast<size_t>(n));
  AdjustScaleShr(a.data(), out.data(), I, J, static_cast<int32_t>(bw), shift);
  to_signed(out, A, static_cast<int>(bw));
}

// Purely local: when both parties multiply their shares by the same factor, the shared value is
// multiplied too. The factor need not be a power of two. The product is taken on unsigned words so
// that it wraps modulo 2^64 instead of overflowing a signed type.
void AdjustScaleShl(int64_t I, int64_t J, int64_t factor, int64_t* A) {
  const int64_t n = vesk::require_count("AdjustScaleShl", {{"I", I}, {"J", J}}, INT64_MAX);
  for (int64_t k = 0; k < n; ++k)
    A[k] = static_cast<int64_t>(static_cast<uint64_t>(A[k]) * static_cast<uint64_t>(factor));
}

// Computes (A / 2^(sA+sC) + B / 2^(sB+sC)) / 2^sD, reduced to bwC bits, with each division
// rounding toward zero. With sA = 1, sB = 2, sC = 1 and sD = 0, the values 12 and 24 become 3 and
// 3 and give 6. A and B are overwritten with their scaled words, so a caller that still needs them
// must pass copies.
void MatAdd(uint64_t* A, uint64_t* B, uint64_t* C, int32_t I, int32_t J, int32_t bwA, int32_t bwB, int32_t bwC,
            int32_t bwTemp, int32_t sA, int32_t sB, int32_t sC, int32_t sD, bool subroutine) {
  VESK_ASSERT(bwTemp <= 64);
  VESK_ASSERT(bwA <= bwTemp);
  VESK_ASSERT(bwB <= bwTemp);
  VESK_ASSERT(bwC <= bwTemp);
  const int64_t n = vesk::require_count("MatAdd", {{"I", I}, {"J", J}});
  LayerFrame frame("MatAdd");
  // Widening comes first so that both divisions and the sum work at bwTemp. It also moves the
  // operands into ta and tb, which frees A and B to receive the quotients.
  Words ta = extended(A, n, bwA, bwTemp), tb = extended(B, n, bwB, bwTemp);
  div(ta, A, sA + sC, bwTemp);
  div(tb, B, sB + sC, bwTemp);
  Words tc(static_cast<size_t>(n));
  const uint64_t m = mask(bwTemp);
  // Adding shares needs no messages; the mask brings the sum back into the bwTemp-bit ring that
  // the next division expects.
  for (int64_t k = 0; k < n; ++k) tc[k] = (A[k] + B[k]) & m;
  div(tc, C, sD, bwTemp);
  // The width is cut only after the last division, since that division can still bring high bits
  // down into the bwC bits that are kept.
  aux->reduce(static_cast<int32_t>(n), C, C, bwTemp, bwC);
  // With subroutine set, the calling layer charges its own frame, which was opened earlier and
  // spans this call. Charging here as well would add the same work to the counters twice.
  if (!subroutine) charge(frame, MatAddTimeInMilliSec, MatAddCommSent, "MatAdd");
}

// Signed form: works on masked copies, so the caller's A and B survive although the word form
// overwrites its operands. Here bwTemp comes before bwC, while the word form takes bwC first, so
// the call below swaps them.
void MatAdd(int64_t I, int64_t J, int64_t dA, int64_t dB, int64_t dC, int64_t dD, int64_t bwA, int64_t bwB,
            int64_t bwTemp, int64_t bwC, int64_t* A, int64_t* B, int64_t* C, bool verbose) {
  const int64_t n = vesk::require_count("MatAdd", {{"I", I}, {"J", J}});
  const vesk::RefusingMemory memory("MatAdd");
  if (verbose) std::cout << "MatAdd (" << I << " x " << J << ")" << std::endl;
  // Without round_up a divisor is rounded down to a power of two, so 12 counts as 8 and gives
  // shift 3.
  const int sA = shift_of(dA, "MatAdd"), sB = shift_of(dB, "MatAdd"), sC = shift_of(dC, "MatAdd"),
            sD = shift_of(dD, "MatAdd");
  Words a = masked(A, n, static_cast<int>(bwA)), b = masked(B, n, static_cast<int>(bwB)), c(static_cast<size_t>(n));
  MatAdd(a.data(), b.data(), c.data(), static_cast<int32_t>(I), static_cast<int32_t>(J), static_cast<int32_t>(bwA),
         static_cast<int32_t>(bwB), static_cast<int32_t>(bwC), static_cast<int32_t>(bwTemp), sA, sB, sC, sD, false);
  to_signed(c, C, static_cast<int>(bwC));
}

void MatSub(int64_t I, int64_t J, int64_t dA, int64_t dB, int64_t dC, int64_t dD, int64_t bwA, int64_t bwB,
            int64_t bwTemp, int64_t bwC, int64_t* A, int64_t* B, int64_t* C) {
  const int64_t n = vesk::require_count("MatSub", {{"I", I}, {"J", J}});
  const vesk::RefusingMemory memory("MatSub");
  std::cout << "MatSub (" << I << " x " << J << ")" << std::endl;
  // Negating both shares negates the shared value. At 8 bits the shares 250 and 11 open to 5;
  // negated they are 6 and 245, which open to 251, that is -5. The lowest number of the width,
  // such as -128 at 8 bits, is its own negation.
  std::vector<int64_t> minus_b = negated(B, n);
  MatAdd(I, J, dA, dB, dC, dD, bwA, bwB, bwTemp, bwC, A, minus_b.data(), C, false);
}

void MatAdd4(int N, int H, int W, int C, int dA, int dB, int dC, int dD, int bwA, int bwB, int bwTemp, int bwC,
             int64_t* A, int64_t* B, int64_t* X) {
  vesk::require_count("MatAdd4", {{"N", N}, {"H", H}, {"W", W}, {"C", C}});
  const vesk::RefusingMemory memory("MatAdd4");
  // The sum is element by element, so the first three dimensions can be flattened into rows. The
  // row count is formed in 64 bits, after the full count has been checked. The result goes to X,
  // as C is the last dimension here.
  MatAdd(int64_t{N} * H * W, C, dA, dB, dC, dD, bwA, bwB, bwTemp, bwC, A, B, X, true);
}

void MatAddBroadCast(uint64_t* A, uint64_t* B, uint64_t* C, int32_t I, int32_t J, int32_t bwA, int32_t bwB,
                     int32_t bwC, int32_t bwTemp, int32_t sA, int32_t sB, int32_t sC, int32_t sD, bool scalarIsA) {
  const int64_t n = vesk::require_count("MatAddBroadCast", {{"I", I}, {"J", J}});
  LayerFrame frame("MatAddBroadCast");
  // ALICE holds the scalar in the clear; BOB's share of it is zero.
  uint64_t* scalar = scalarIsA ? A : B;
  if (party == BOB) scalar[0] = 0;
  const uint64_t q = scalarIsA ? scaled_scalar(scalar[0], bwA, sA + sC) : scaled_scalar(scalar[0], bwB, sB + sC);
  Words t(static_cast<size_t>(n), q & mask(bwTemp));
  // The scalar is already divided by its own scale and by 2^sC, so it enters with shift 0 and
  // width bwTemp. MatAdd would apply sC to both operands; it therefore gets 0 for sC, and the
  // matrix operand carries sC within its own shift. For example, sA = 1 and sC = 2 turn a scalar
  // of 40 into 5 before the call.
  if (scalarIsA)
    MatAdd(t.data(), B, C, I, J, bwTemp, bwB, bwC, bwTemp, 0, sB + sC, 0, sD, true);
  else
    MatAdd(A, t.data(), C, I, J, bwA, bwTemp, bwC, bwTemp, sA + sC, 0, 0, sD, true);
  charge(frame, MatAddBroadCastTimeInMilliSec, MatAddBroadCastCommSent, "MatAddBroadCast");
}

void MatAddBroadCastA(int64_t I, int64_t J, int64_t dA, int64_t dB, int64_t dC, int64_t dD, int64_t bwA,
                      int64_t bwB, int64_t bwTemp, int64_t bwC, int64_t A, int64_t* B, int64_t* C, bool verbose) {
  const char* layer = "MatAddBroadCastA";
  const int64_t n = vesk::require_count(layer, {{"I", I}, {"J", J}});
  const vesk::RefusingMemory memory(layer);
  if (verbose) std::cout << "MatAddBroadCastA (" << I << " x " << J << ")" << std::endl;
  const int sA = shift_of(dA, layer), sB = shift_of(dB, layer), sC = shift_of(dC, layer), sD = shift_of(dD, layer);
  // The scalar goes in unmasked, as scaled_scalar cuts it to bwA bits itself. The word form writes
  // to it on BOB's side, which stays within this local variable.
  uint64_t scalar = static_cast<uint64_t>(A);
  Words b = masked(B, n, static_cast<int>(bwB)), c(static_cast<size_t>(n));
  MatAddBroadCast(&scalar, b.data(), c.data(), static_cast<int32_t>(I), static_cast<int32_t>(J),
                  static_cast<int32_t>(bwA), static_cast<int32_t>(bwB), static_cast<int32_t>(bwC),
                  static_cast<int32_t>(bwTemp), sA, sB, sC, sD, true);
  to_signed(c, C, static_cast<int>(bwC));
}

void MatAddBroadCastB(int64_t I, int64_t J, int64_t dA, int64_t dB, int64_t dC, int64_t dD, int64_t bwA,
                      int64_t bwB, int64_t bwTemp, int64_t bwC, int64_t* A, int64_t B, int64_t* C, bool verbose) {
  const char* layer = "MatAddBroadCastB";
  const int64_t n = vesk::require_count(layer, {{"I", I}, {"J", J}});
  const vesk::RefusingMemory memory(layer);
  if (verbose) std::cout << "MatAddBroadCastB (" << I << " x " << J << ")" << std::endl;
  const int sA = shift_of(dA, layer), sB = shift_of(dB, layer), sC = shift_of(dC, layer), sD = shift_of(dD, layer);
  uint64_t scalar = static_cast<uint64_t>(B);
  Words a = masked(A, n, static_cast<int>(bwA)), c(static_cast<size_t>(n));
  // The final false marks the second operand as the scalar, so it is read at width bwB and scaled
  // by sB + sC.
  MatAddBroadCast(a.data(), &scalar, c.data(), static_cast<int32_t>(I), static_cast<int32_t>(J),
                  static_cast<int32_t>(bwA), static_cast<int32_t>(bwB), static_cast<int32_t>(bwC),
                  static_cast<int32_t>(bwTemp), sA, sB, sC, sD, false);
  to_signed(c, C, static_cast<int>(bwC));
}

void MatSubBroadCastA(int64_t I, int64_t J, int64_t dA, int64_t dB, int64_t dC, int64_t dD, int64_t bwA,
                      int64_t bwB, int64_t bwTemp, int64_t bwC, int64_t A, int64_t* B, int64_t* C) {
  const int64_t n = vesk::require_count("MatSubBroadCastA", {{"I", I}, {"J", J}});
  const vesk::RefusingMemory memory("MatSubBroadCastA");
  std::cout << "MatSubBroadCastA (" << I << " x " << J << ")" << std::endl;
  // The scalar minus the matrix is the scalar plus the negated matrix; the matrix is negated in a
  // copy, so the caller's B is kept.
  std::vector<int64_t> minus_b = negated(B, n);
  MatAddBroadCastA(I, J, dA, dB, dC, dD, bwA, bwB, bwTemp, bwC, A, minus_b.data(), C, false);
}

void MatSubBroadCastB(int64_t I, int64_t J, int64_t dA, int64_t dB, int64_t dC, int64_t dD, int64_t bwA,
                      int64_t bwB, int64_t bwTemp, int64_t bwC, int64_t* A, int64_t B, int64_t* C) {
  vesk::require_count("MatSubBroadCastB", {{"I", I}, {"J", J}});
  const vesk::RefusingMemory memory("MatSubBroadCastB");
  std::cout << "MatSubBroadCastB (" << I << " x " << J << ")" << std::endl;
  // Only the scalar needs negating here. On BOB's side its value has no effect, because the
  // broadcast replaces it with 0.
  MatAddBroadCastB(I, J, dA, dB, dC, dD, bwA, bwB, bwTemp, bwC, A, negate(B), C, false);
}

void AddOrSubCir(uint64_t* A, uint64_t* B, uint64_t* C, int32_t I, int32_t J, int32_t bwA, int32_t bwB,
                 int32_t bwC, int32_t bwTemp, int32_t sA, int32_t sB, int32_t sC, bool add, int32_t sD) {
  const int64_t n = vesk::require_count("AddOrSubCir", {{"I", I}, {"J", J}});
  LayerFrame frame("AddOrSubCir");
  // B has one entry per column, so it is widened and divided once for J values rather than for all
  // I * J. The quotients replace the caller's B.
  Words tb = extended(B, J, bwB, bwTemp);
  div(tb, B, sB + sC, bwTemp);
  const uint64_t m = mask(bwTemp);
  Words t(static_cast<size_t>(n));
  for (int64_t i = 0; i < I; ++i)
    for (int64_t j = 0; j < J; ++j) t[i * J + j] = (add ? B[j] : 0 - B[j]) & m;
  // B is already scaled, so its shift and sC are passed as 0 and A takes sA + sC alone. B's width
  // is now bwTemp.
  MatAdd(A, t.data(), C, I, J, bwA, bwTemp, bwC, bwTemp, sA + sC, 0, 0, sD, true);
  charge(frame, MatAddTimeInMilliSec, MatAddCommSent, "AddOrSubCir");
}

void AddOrSubCir4D(int N, int H, int W, int C, int dA, int dB, int dC, bool add, int dD, int bwA, int bwB,
                   int bwTemp, int bwC, int64_t* A, int64_t* B, int64_t* X) {
  const char* layer = "AddOrSubCir4D";
  const int32_t rows = static_cast<int32_t>(vesk::require_count(layer, {{"N", N}, {"H", H}, {"W", W}}));
  const int64_t n = vesk::require_count(layer, {{"N", N}, {"H", H}, {"W", W}, {"C", C}});
  const vesk::RefusingMemory memory(layer);
  numbered_line() << "AddOrSubCir4D (" << N << "x" << H << "x" << W << "x" << C << ")" << std::endl;
  const int sA = shift_of(dA, layer), sB = shift_of(dB, layer), sC = shift_of(dC, layer), sD = shift_of(dD, layer);
  // N, H and W are merged into rows, while b holds just C entries, one for each channel.
  Words a = masked(A, n, bwA), b = masked(B, C, bwB), x(a.size());
  AddOrSubCir(a.data(), b.data(), x.data(), rows, C, bwA, bwB, bwC, bwTemp, sA, sB, sC, add, sD);
  to_signed(x, X, bwC);
}

void ScalarMul(uint64_t* A, uint64_t* B, uint64_t* C, int32_t I, int32_t J, int32_t bwA, int32_t bwB,
               int32_t bwTemp, int32_t bwC, int32_t s1, int32_t s2, int32_t s3) {
  const int64_t n = vesk::require_count("ScalarMul", {{"I", I}, {"J", J}});
  LayerFrame frame("ScalarMul");
  // A negative scalar narrower than bwTemp is sign-extended, as the broadcasts do.
  const uint64_t a = static_cast<uint64_t>(sign_extend(A[0], bwA));
  const uint64_t m = mask(bwTemp);
  Words t = extended(B, n, bwB, bwTemp);
  // The product is kept modulo 2^bwTemp, so the true product must fit bwTemp bits as a signed
  // number. At 16 bits 200 * 200 = 40000 would be read as -25536 by the division that follows.
  for (int64_t k = 0; k < n; ++k) C[k] = (a * t[k]) & m;
  // The division must not run in place, so the products move back into t and C is free for the
  // quotients.
  std::copy(C, C + n, t.begin());
  // One division covers the three scales together, which rounds once instead of three times.
  div(t, C, s1 + s2 + s3, bwTemp);
  aux->reduce(static_cast<int32_t>(n), C, C, bwTemp, bwC);
  charge(frame, ScalarMulTimeInMilliSec, ScalarMulCommSent, "ScalarMul");
}

void ScalarMul(int64_t I, int64_t J, int64_t dA, int64_t dB, int64_t dD, int64_t bwA, int64_t bwB, int64_t bwTemp,
               int64_t bwC, int64_t A, int64_t* B, int64_t* C) {
  const int64_t n = vesk::require_count("ScalarMul", {{"I", I}, {"J", J}});
  const vesk::RefusingMemory memory("ScalarMul");
  numbered_line() << "ScalarMul (" << I << " x " << J << ")" << std::endl;
  const int sA = shift_of(dA, "ScalarMul"), sB = shift_of(dB, "ScalarMul"), sD = shift_of(dD, "ScalarMul");
  uint64_t scalar = static_cast<uint64_t>(A) & mask(static_cast<int>(bwA));
  Words b = masked(B, n, static_cast<int>(bwB)), c(static_cast<size_t>(n));
  ScalarMul(&scalar, b.data(), c.data(), static_cast<int32_t>(I), static_cast<int32_t>(J), static_cast<int32_t>(bwA),
            static_cast<int32_t>(bwB), static_cast<int32_t>(bwTemp), static_cast<int32_t>(bwC), sA, sB, sD);
  to_signed(c, C, static_cast<int>(bwC));
}

void MulCir(int64_t I, int64_t J, int64_t dA, int64_t dB, int64_t dD, int64_t bwA, int64_t bwB, int64_t bwTemp,
            int64_t bwC, uint64_t* A, uint64_t* B, uint64_t* C) {
  (void)bwTemp;
  // The work split counts the elements in an int.
  const int64_t n = vesk::require_count("MulCir", {{"I", I}, {"J", J}});
  numbered_line() << "MulCir (" << I << " x " << J << ")" << std::endl;
  LayerFrame frame("MulCir");
  const int shift = shift_of(dA, "MulCir") + shift_of(dB, "MulCir") + shift_of(dD, "MulCir");
  // At the sum of both widths the product of two signed operands cannot wrap, so no separate
  // working width is needed; the sum must still fit a 64-bit word.
  const int bw_prod = static_cast<int>(bwA + bwB);
  VESK_ASSERT(bw_prod <= 64);
  const std::vector<int> chunks = divide_instances(num_threads, static_cast<int>(n), 128);
  // Chunk c uses the protocol objects with its own index and writes its own stretch of C from
  // first on, so the chunks share no output and need no lock.
  mixed_detail::run_chunks(chunks, [&](int c, int64_t first, int count) {
    Words p(static_cast<size_t>(count));
    multArr[c]->hadamard_product(count, A + first, B + first, p.data(), static_cast<int32_t>(bwA),
                                 static_cast<int32_t>(bwB), bw_prod, true, true, MultMode::None, nullptr, nullptr);
    // The products sit in a local buffer, so the quotients can go straight into C, where the
    // reduction then narrows them.
    truncationArr[c]->div_pow2(count, p.data(), C + first, shift, bw_prod, true, nullptr);
    auxArr[c]->reduce(count, C + first, C + first, bw_prod, static_cast<int32_t>(bwC));
  });
  charge(frame, MulCirTimeInMilliSec, MulCirCommSent, "MulCir");
}

void MulCir(int64_t I, int64_t J, int64_t dA, int64_t dB, int64_t dD, int64_t bwA, int64_t bwB, int64_t bwTemp,
            int64_t bwC, int64_t* A, int64_t* B, int64_t* C) {
  vesk::require_count("MulCir", {{"I", I}, {"J", J}});
  std::cout << "MulCir (" << I << " x " << J << ")" << std::endl;
  // The caller's arrays are passed on without a copy; int64_t and uint64_t may refer to the same
  // memory because they differ only in sign.
  MulCir(I, J, dA, dB, dD, bwA, bwB, bwTemp, bwC, reinterpret_cast<uint64_t*>(A), reinterpret_cast<uint64_t*>(B),
         reinterpret_cast<uint64_t*>(C));
}
