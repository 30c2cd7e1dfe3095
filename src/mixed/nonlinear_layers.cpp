// Non-linear layers: sigmoid, tanh and square root over the worker threads, exponential, division,
// clipped ReLU and row-wise L2 normalisation on the calling thread.
#include <cmath>
#include <iostream>

#include "mixed/layer_util.h"
#include "mixed/mixed_api.h"
#include "utils/check.h"
#include "utils/error.h"

using mixed_detail::charge;
using mixed_detail::LayerFrame;
using mixed_detail::mask;
using mixed_detail::masked;
using mixed_detail::numbered_line;
using mixed_detail::shift_of;
using mixed_detail::to_signed;
using mixed_detail::Words;

namespace {

// The elements split over the threads, at least 128 each, counted in an int; the line and the
// statistics come even when there is nothing to do.
template <typename Work>
void threaded_layer(const char* word, int64_t I, int64_t J, uint64_t& time_ms, uint64_t& comm, Work work) {
  const int64_t n = vesk::require_count(word, {{"I", I}, {"J", J}});
  numbered_line() << word << " (" << I << " x " << J << ")" << std::endl;
  LayerFrame frame(word);
  mixed_detail::run_chunks(divide_instances(num_threads, static_cast<int>(n), 128), work);
  // Charged once by the calling thread after the chunks, so the workers themselves never touch the
  // shared counters.
  charge(frame, time_ms, comm, word);
}

}  // namespace

// The index c picks the MathFunctions object and with it the channel and OT state, so two chunks
// running at the same time must not share a c.
void Sigmoid_thread(int c, uint64_t* A, uint64_t* B, int count, int bwA, int bwB, int sA, int sB) {
  mathArr[c]->sigmoid(count, A, B, bwA, bwB, sA, sB);
}

void TanH_thread(int c, uint64_t* A, uint64_t* B, int count, int bwA, int bwB, int sA, int sB) {
  mathArr[c]->tanh(count, A, B, bwA, bwB, sA, sB);
}

void Sqrt_thread(int c, uint64_t* A, uint64_t* B, int count, int bwA, int bwB, int sA, int sB, bool inverse) {
  mathArr[c]->sqrt(count, A, B, bwA, bwB, sA, sB, inverse);
}

// The divisors become exponents before the layer starts, so 4096 reaches the workers as scale 12.
void Sigmoid(int64_t I, int64_t J, int64_t dA, int64_t dB, int64_t bwA, int64_t bwB, uint64_t* A, uint64_t* B) {
  const int sA = shift_of(dA, "Sigmoid"), sB = shift_of(dB, "Sigmoid");
  threaded_layer("Sigmoid", I, J, SigmoidTimeInMilliSec, SigmoidCommSent, [&](int c, int64_t first, int count) {
    // Input and output move by the same offset, so each worker writes its own stretch of B and
    // needs no lock.
    Sigmoid_thread(c, A + first, B + first, count, static_cast<int>(bwA), static_cast<int>(bwB), sA, sB);
  });
}

void TanH(int64_t I, int64_t J, int64_t dA, int64_t dB, int64_t bwA, int64_t bwB, uint64_t* A, uint64_t* B) {
  const int sA = shift_of(dA, "TanH"), sB = shift_of(dB, "TanH");
  threaded_layer("TanH", I, J, TanhTimeInMilliSec, TanhCommSent, [&](int c, int64_t first, int count) {
    TanH_thread(c, A + first, B + first, count, static_cast<int>(bwA), static_cast<int>(bwB), sA, sB);
  });
}

void Sqrt(int64_t I, int64_t J, int64_t dA, int64_t dB, int64_t bwA, int64_t bwB, bool inverse, uint64_t* A,
          uint64_t* B) {
  const int sA = shift_of(dA, "Sqrt"), sB = shift_of(dB, "Sqrt");
  threaded_layer("Sqrt", I, J, SqrtTimeInMilliSec, SqrtCommSent, [&](int c, int64_t first, int count) {
    Sqrt_thread(c, A + first, B + first, count, static_cast<int>(bwA), static_cast<int>(bwB), sA, sB, inverse);
  });
}

// Works on masked copies and fills B only at the end, so A keeps its contents and may be the same
// array as B. The word form called below prints its own numbered line, so a signed call prints two
// lines.
void Sigmoid(int64_t I, int64_t J, int64_t dA, int64_t dB, int64_t bwA, int64_t bwB, int64_t* A, int64_t* B) {
  const int64_t n = vesk::require_count("Sigmoid", {{"I", I}, {"J", J}});
  const vesk::RefusingMemory memory("Sigmoid");
  std::cout << "Sigmoid (" << I << " x " << J << ")" << std::endl;
  Words a = masked(A, n, static_cast<int>(bwA)), b(a.size());
  Sigmoid(I, J, dA, dB, bwA, bwB, a.data(), b.data());
  // Sign-extending a share changes only bits above bwB, so the two shares still add up to the same
  // value modulo 2^bwB.
  to_signed(b, B, static_cast<int>(bwB));
}

void TanH(int64_t I, int64_t J, int64_t dA, int64_t dB, int64_t bwA, int64_t bwB, int64_t* A, int64_t* B) {
  const int64_t n = vesk::require_count("TanH", {{"I", I}, {"J", J}});
  const vesk::RefusingMemory memory("TanH");
  std::cout << "TanH (" << I << " x " << J << ")" << std::endl;
  Words a = masked(A, n, static_cast<int>(bwA)), b(a.size());
  TanH(I, J, dA, dB, bwA, bwB, a.data(), b.data());
  to_signed(b, B, static_cast<int>(bwB));
}

// The int64_t braces select the overload that takes divisors. A scale makes a round trip: 12
// becomes 4096 and then 12 again, while a negative scale becomes 1 and is therefore treated as 0.
void Sigmoid(int32_t I, int32_t J, int32_t sA, int32_t sB, int32_t bwA, int32_t bwB, uint64_t* A, uint64_t* B) {
  Sigmoid(int64_t{I}, int64_t{J}, pow_2(sA), pow_2(sB), int64_t{bwA}, int64_t{bwB}, A, B);
}

void TanH(int32_t I, int32_t J, int32_t sA, int32_t sB, int32_t bwA, int32_t bwB, uint64_t* A, uint64_t* B) {
  TanH(int64_t{I}, int64_t{J}, pow_2(sA), pow_2(sB), int64_t{bwA}, int64_t{bwB}, A, B);
}

void Sqrt(int32_t I, int32_t J, int32_t sA, int32_t sB, int32_t bwA, int32_t bwB, bool inverse, uint64_t* A,
          uint64_t* B) {
  Sqrt(int64_t{I}, int64_t{J}, pow_2(sA), pow_2(sB), int64_t{bwA}, int64_t{bwB}, inverse, A, B);
}

void Exp(uint64_t* A, uint64_t* B, int32_t I, int32_t J, int32_t bwA, int32_t bwB, int32_t sA, int32_t sB) {
  const int32_t n = static_cast<int32_t>(vesk::require_count("Exp", {{"I", I}, {"J", J}}));
  const vesk::RefusingMemory memory("Exp");
  math->lookup_table_exp(n, A, B, bwA, bwB, sA, sB);
}

// One width serves input and output. exp(0) is stored as dB itself, so dB must stay below 2^(bw-1)
// for the opened result to read as positive: with bw = 16, 2^14 works but 2^15 would open as
// -32768.
void Exp(int32_t I, int32_t J, int32_t dA, int32_t dB, int32_t bw, int64_t* A, int64_t* B) {
  const int32_t n = static_cast<int32_t>(vesk::require_count("Exp", {{"I", I}, {"J", J}}));
  const vesk::RefusingMemory memory("Exp");
  numbered_line() << "Exp (" << I << " x " << J << ")" << std::endl;
  const int sA = shift_of(dA, "Exp"), sB = shift_of(dB, "Exp");
  Words a = masked(A, n, bw), b(a.size());
  math->lookup_table_exp(n, a.data(), b.data(), bw, bw, sA, sB);
  to_signed(b, B, bw);
}

void Div(uint64_t* A, uint64_t* B, uint64_t* C, int32_t I, int32_t J, int32_t bwA, int32_t bwB, int32_t bwC,
         int32_t sA, int32_t sB, int32_t sC) {
  const int32_t n = static_cast<int32_t>(vesk::require_count("Div", {{"I", I}, {"J", J}}));
  const vesk::RefusingMemory memory("Div");
  math->div(n, A, B, C, bwA, bwB, bwC, sA, sB, sC, true, false);
}

// Numerator, divisor and quotient share the width bw. With dB = 256 the divisor words must lie in
// 256 to 511; a caller with other divisors has to normalise them first and correct the quotient
// afterwards.
void Div(int32_t I, int32_t J, int32_t dA, int32_t dB, int32_t dC, int32_t bw, int64_t* A, int64_t* B, int64_t* C) {
  const int32_t n = static_cast<int32_t>(vesk::require_count("Div", {{"I", I}, {"J", J}}));
  const vesk::RefusingMemory memory("Div");
  numbered_line() << "Div (" << I << " x " << J << ")" << std::endl;
  const int sA = shift_of(dA, "Div"), sB = shift_of(dB, "Div"), sC = shift_of(dC, "Div");
  Words a = masked(A, n, bw), b = masked(B, n, bw), c(static_cast<size_t>(n));
  math->div(n, a.data(), b.data(), c.data(), bw, bw, bw, sA, sB, sC, true, false);
  to_signed(c, C, bw);
}

void ReLU(uint64_t* A, uint64_t* B, int32_t I, int32_t J, int32_t bwA, int32_t bwB, uint64_t six, int32_t shift) {
  const int32_t n = static_cast<int32_t>(vesk::require_count("ReLU", {{"I", I}, {"J", J}}));
  LayerFrame frame("ReLU");
  // The last step only drops high bits, so the output cannot be wider than the input.
  VESK_ASSERT(bwA >= bwB);
  Words t(static_cast<size_t>(n));
  math->ReLU(n, A, t.data(), bwA, six);
  // The rectified value is never negative, so the division toward zero is the floor.
  truncation->div_pow2(n, t.data(), B, shift, bwA, true, nullptr);
  // Narrowing comes after the division because the shift brings high bits down into the kept
  // range. With six = 96 and shift = 2, an input of 120 is clipped to 96 and divided to 24, which
  // fits in 6 bits although 96 does not.
  aux->reduce(n, B, B, bwA, bwB);
  charge(frame, ReluTimeInMilliSec, ReluCommSent, "ReLU");
}

void Relu6(int32_t N, int32_t H, int32_t W, int32_t C, int64_t six, int32_t dOut, int32_t bwA, int32_t bwB,
           int64_t* A, int64_t* B) {
  const int32_t rows = static_cast<int32_t>(vesk::require_count("Relu6", {{"N", N}, {"H", H}, {"W", W}}));
  const int64_t n = vesk::require_count("Relu6", {{"N", N}, {"H", H}, {"W", W}, {"C", C}});
  const vesk::RefusingMemory memory("Relu6");
  numbered_line() << "Relu6 (" << N << "x" << H << "x" << W << "x" << C << ")" << std::endl;
  const int shift = shift_of(dOut, "Relu6");
  Words a = masked(A, n, bwA), b(a.size());
  // The clip value must already be at A's scale and fit in bwA bits: a limit of 6 at scale 4 is
  // passed as 96. After the shift it should stay below 2^(bwB-1), or the signed output opens as
  // negative.
  ReLU(a.data(), b.data(), rows, C, bwA, bwB, static_cast<uint64_t>(six), shift);
  to_signed(b, B, bwB);
}

void NormaliseL2(uint64_t* A, uint64_t* B, int32_t I, int32_t J, int32_t bwA, int32_t e, int32_t shift) {
  const int32_t n = static_cast<int32_t>(vesk::require_count("NormaliseL2", {{"I", I}, {"J", J}}));
  LayerFrame frame("NormaliseL2");
  // Width of a row's sum of squares: a square takes 2 * bwA bits, loses 2 * shift of them, and
  // adding J terms can carry into ceil(log2 J) more. For bwA = 8, shift = 4 and J = 16 this gives
  // 8 + 4 = 12.
  const int32_t w2 = 2 * (bwA - shift) + static_cast<int32_t>(std::ceil(std::log2(static_cast<double>(J))));
  const int32_t bw_r = bwA + shift;

  // The squares at scale -2e, then -2e - 2 shift, in B until the last step.
  Words q(static_cast<size_t>(n));
  // The product keeps its full 2 * bwA bits so that no square wraps before the shift, which limits
  // bwA to 32.
  mult->hadamard_product(n, A, A, q.data(), bwA, bwA, 2 * bwA, true, true, MultMode::None, nullptr, nullptr);
  truncation->truncate(n, q.data(), B, 2 * shift, 2 * bwA, true, nullptr);
  Words s(static_cast<size_t>(I), 0), r(static_cast<size_t>(I));
  const uint64_t m2 = mask(w2);
  for (int32_t i = 0; i < I; ++i) {
    uint64_t sum = 0;
    // Shares are additive, so each party sums its own words without communication. Wrapping at
    // 2^64 does no harm, because the mask keeps only the low w2 bits.
    for (int32_t j = 0; j < J; ++j) sum += B[int64_t{i} * J + j];
    s[i] = sum & m2;
  }
  // One inverse square root per row, then every element times its row's factor by one product
  // without summation, whose result lies column-major.
  math->sqrt(I, s.data(), r.data(), w2, bw_r, -2 * (e + shift), shift - 1, true);
  Words p(static_cast<size_t>(n)), d(static_cast<size_t>(n));
  mult->matrix_multiplication(1, I, J, r.data(), A, p.data(), bw_r, bwA, bw_r, true, true, false, MultMode::None,
                              nullptr, nullptr);
  // The factor has scale shift - 1 and A has scale -e, so dividing by 2^shift leaves -e - 1. Take
  // e = -7, shift = 4 and the row (48, 64): the shifted squares 9 and 16 sum to 25, the exact
  // factor is 12.8, and a factor rounded to 13 gives 39 and 52 at scale 6, close to 0.6 and 0.8.
  truncation->div_pow2(n, p.data(), d.data(), shift, bw_r, true, nullptr);
  aux->reduce(n, d.data(), d.data(), bw_r, bwA);
  // Transposes back to row-major: for I = 2 and J = 3, d[3] holds row 1, column 1 and goes to
  // B[4]. B can be overwritten now because the squares it held are no longer needed.
  for (int32_t i = 0; i < I; ++i)
    for (int32_t j = 0; j < J; ++j) B[int64_t{i} * J + j] = d[int64_t{j} * I + i];
  charge(frame, NormaliseL2TimeInMilliSec, NormaliseL2CommSent, "NormaliseL2");
}

void NormaliseL2(int32_t N, int32_t H, int32_t W, int32_t C, int32_t e, int32_t shift, int32_t bw, int64_t* A,
                 int64_t* B) {
  const int32_t rows = static_cast<int32_t>(vesk::require_count("NormaliseL2", {{"N", N}, {"H", H}, {"W", W}}));
  const int64_t n = vesk::require_count("NormaliseL2", {{"N", N}, {"H", H}, {"W", W}, {"C", C}});
  const vesk::RefusingMemory memory("NormaliseL2");
  numbered_line() << "NormaliseL2 (" << rows << " x " << C << ")" << std::endl;
  // The separate b gives the core the distinct output array it requires, so callers of this form
  // may pass the same array for A and B.
  Words a = masked(A, n, bw), b(a.size());
  NormaliseL2(a.data(), b.data(), rows, C, bw, e, shift);
  to_signed(b, B, bw);
}
