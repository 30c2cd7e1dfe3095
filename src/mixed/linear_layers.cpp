// Linear layers: matrix products and grouped convolutions with ALICE's clear weights over the worker
// threads, batch normalisation and the inverted bottleneck built from them.
#include <cmath>
#include <iostream>
#include <string>

#include "building-blocks/share-util.h"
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

using vesk::blocks::ceil_log2;

// Checked on both parties before anything is sent, like the sizes (vesk::require_positive): a
// product wider than 64 bits has no ring.
void check_product_width(const char* layer, int bwA, int bwB, int64_t J) {
  // Summing J products can add up to ceil(log2 J) bits. Widths 32 and 30 with J = 4 need exactly
  // 64 bits and pass; J = 5 needs 65 and ends the run.
  if (bwA + bwB + ceil_log2(J) > 64)
    vesk::error_in(layer, "the product of " + std::to_string(bwA) + " and " + std::to_string(bwB) +
                              " bits summed over " + std::to_string(J) + " terms needs more than 64 bits");
}

// The weights are ALICE's in the clear: a non-zero share from BOB means the caller meant them to be
// secret-shared, which these modes cannot compute.
void check_weight_shares(const uint64_t* B, int64_t n, bool matmul) {
  // ALICE's words are the weights themselves, so there is nothing to test on her side.
  if (party != BOB) return;
  for (int64_t i = 0; i < n; ++i) {
    if (matmul)
      VESK_ASSERT(B[i] == 0 &&
                  "The multiplication mode for MatMul is set assuming the server has the model weights (B) in the clear, "
                  "and therefore, the client's share for the weights must be zero. If the weights should also be "
                  "secret-shared, then change the MultMode in this function to MultMode::None");
    else
      VESK_ASSERT(B[i] == 0 &&
                  "The multiplication mode for convolution is set assuming the server has the model weights (B) in the "
                  "clear, and therefore, the client's share for the weights must be zero. If the weights should also be "
                  "secret-shared, then change the MultMode in this function to MultMode::None");
  }
}

// The n product words p (bw_p bits) divided by 2^S toward zero, or shifted left for S <= 0, into
// bw_c bits in out; a narrower product is sign-extended first or after the division.
void rescale(Truncation* trunc, XTProtocol* ext, AuxProtocols* ax, int64_t n64, uint64_t* p, uint64_t* out, int S,
             int bw_p, int bw_c) {
  const int32_t n = static_cast<int32_t>(n64);
  // Chooses the protocol by comparing the widths; equal widths go through the reduction.
  auto to_width = [&](uint64_t* x, uint64_t* y) {
    if (bw_p < bw_c)
      ext->s_extend(n, x, y, bw_p, bw_c);
    else
      ax->reduce(n, x, y, bw_p, bw_c);
  };
  // The division comes before the change of width, because it moves high bits down into the
  // result. For a 16-bit 0x1234 with S = 8 and 8 bits out, dividing first gives 0x12, while
  // reducing first would keep 0x34 and give 0.
  if (S > 0) {
    Words t(static_cast<size_t>(n));
    trunc->div_pow2(n, p, t.data(), S, bw_p, true, nullptr);
    to_width(t.data(), out);
  } else {
    // For a left shift the width changes first, so that the shifted bits have room: 100 at 8 bits
    // shifted by 2 is 400, which needs the wider output. S = 0 just changes the width. The shift
    // count -S must stay below 64.
    to_width(p, out);
    const uint64_t m = mask(bw_c);
    for (int32_t k = 0; k < n; ++k) out[k] = (out[k] << -S) & m;
  }
}

// shift(x, s, bw): a division toward zero for s > 0, a local left shift otherwise.
void shift_words(uint64_t* x, uint64_t* y, int32_t n, int s, int bw) {
  if (s > 0) {
    truncation->div_pow2(n, x, y, s, bw, true, nullptr);
  } else {
    for (int32_t k = 0; k < n; ++k) y[k] = x[k] << -s;
  }
}

// Both forms check before anything is printed, allocated or sent. The work split counts the rows of
// A, the products take J and K as int32, and a worker counts its rows' outputs in an int.
void check_matmul(int64_t I, int64_t J, int64_t K) {
  vesk::require_positive("MatMul", {{"I", I}, {"J", J}, {"K", K}});
  vesk::require_int_count("MatMul", "J", J);
  vesk::require_count("MatMul", {{"I", I}, {"K", K}});
}

// The counts of a convolution, checked by both forms: the products take J = HF*WF*CINF and
// P = N*HOUT*WOUT as int32, a worker counts its outputs (at most all N*HOUT*WOUT*G*COUTF) in an
// int, and the input's indices are formed in 64 bits.
void check_convolution_counts(int32_t N, int32_t H, int32_t W, int32_t CIN, int32_t HF, int32_t WF, int32_t CINF,
                              int32_t COUTF, int32_t HOUT, int32_t WOUT, int32_t G) {
  const char* layer = "Convolution";
  vesk::require_count(layer, {{"HF", HF}, {"WF", WF}, {"CINF", CINF}});
  vesk::require_count(layer, {{"N", N}, {"HOUT", HOUT}, {"WOUT", WOUT}});
  vesk::require_count(layer, {{"N", N}, {"HOUT", HOUT}, {"WOUT", WOUT}, {"G", G}, {"COUTF", COUTF}});
  vesk::require_count(layer, {{"N", N}, {"H", H}, {"W", W}, {"CIN", CIN}}, INT64_MAX);
}

// Picks the mode that says who holds the weights and on which side of the product they stand:
// MatMul has them second, Convolution first. On thread 1 ALICE acts as the protocol's BOB, so
// BobKnowsB there still refers to ALICE's weights.
MultMode weights_mode(int thread, bool weights_first) {
  // Odd threads swap the roles, so the mode that names the server differs by parity.
  if (weights_first) return thread % 2 == 0 ? MultMode::AliceKnowsA : MultMode::BobKnowsA;
  return thread % 2 == 0 ? MultMode::AliceKnowsB : MultMode::BobKnowsB;
}

}  // namespace

void MatMul(int64_t I, int64_t J, int64_t K, int64_t dA, int64_t dB, int64_t H1, int64_t H2, int64_t dD,
            int32_t bwA, int32_t bwB, int32_t bwTemp, int32_t bwC, uint64_t* A, uint64_t* B, uint64_t* C,
            uint64_t* D, bool verbose) {
  (void)H2, (void)bwTemp, (void)D;
  // The checks run in this order so that J is known to be positive before its logarithm is taken
  // and before J * K is used as a length and a divisor.
  check_matmul(I, J, K);
  check_product_width("MatMul", bwA, bwB, J);
  const int sA = shift_of(dA, "MatMul"), sB = shift_of(dB, "MatMul"), sD = shift_of(dD, "MatMul");
  if (verbose) numbered_line() << "MatMul (" << I << " x " << J << " x " << K << ")" << std::endl;
  LayerFrame frame("MatMul");
  check_weight_shares(B, J * K, true);

  const int bw_p = bwA + bwB;
  // S is the net shift after the product. With sA = 1, sB = 2, H1 = 3, sD = 0 and J = 16 it is 6 -
  // 4 = 2, a division by 4. A large J can make it zero or negative, and rescale then shifts left.
  const int S = static_cast<int>(sA + sB + H1 + sD - ceil_log2(J));
  // The number of rows that makes up at least 128 scalar products: J * K = 32 gives 4 rows, and
  // 128 or more gives 1. It is computed in floating point to round up, so it does not reach 0.
  const int min_rows = static_cast<int>(std::ceil(128.0 / static_cast<double>(J * K)));
  mixed_detail::run_chunks(divide_instances(num_threads, static_cast<int>(I), min_rows),
                           [&](int c, int64_t row, int rows) {
                             // The result may not be wider than the product, so rescale takes its
                             // reducing branch for a matrix product.
                             VESK_ASSERT(bwA + bwB >= bwC);
                             const int64_t n = rows * K;
                             Words p(static_cast<size_t>(n));
                             // The rows of A are split over the chunks, while every chunk
                             // multiplies by the whole of B. Inputs start at row * J and outputs
                             // at row * K, so the chunks write separate parts of C.
                             multArr[c]->matrix_multiplication(rows, static_cast<int32_t>(J), static_cast<int32_t>(K),
                                                               A + row * J, B, p.data(), bwA, bwB, bw_p, true, true,
                                                               true, weights_mode(c, false), nullptr, nullptr);
                             // The sums' extra bits are dropped: the result is read modulo 2^(bwA + bwB).
                             auxArr[c]->reduce(static_cast<int32_t>(n), p.data(), p.data(), bw_p, bw_p);
                             rescale(truncationArr[c], xtArr[c], auxArr[c], n, p.data(), C + row * K, S, bw_p, bwC);
                           });
  // Without verbose the layer's time and bytes are left out of its counters too, not just out of
  // the log.
  if (verbose) charge(frame, MatMulTimeInMilliSec, MatMulCommSent, "MatMul");
}

void MatMul(int64_t I, int64_t J, int64_t K, int64_t dA, int64_t dB, int64_t H1, int64_t H2, int64_t dD,
            int32_t bwA, int32_t bwB, int32_t bwTemp, int32_t bwC, int64_t* A, int64_t* B, int64_t* C, int64_t* D,
            bool verbose) {
  (void)D;
  // Checked here as well as in the word form, because the buffers below are sized from these
  // products before that form is reached.
  check_matmul(I, J, K);
  const vesk::RefusingMemory memory("MatMul");
  Words a = masked(A, I * J, bwA), b = masked(B, J * K, bwB), c(static_cast<size_t>(I * K));
  // The word form ignores D, so a null pointer can stand in for it.
  MatMul(I, J, K, dA, dB, H1, H2, dD, bwA, bwB, bwTemp, bwC, a.data(), b.data(), c.data(), nullptr, verbose);
  to_signed(c, C, bwC);
}

void Convolution(int32_t N, int32_t H, int32_t W, int32_t CIN, int32_t HF, int32_t WF, int32_t CINF, int32_t COUTF,
                 int32_t HOUT, int32_t WOUT, int32_t HPADL, int32_t HPADR, int32_t WPADL, int32_t WPADR, int32_t HSTR,
                 int32_t WSTR, int32_t HDL, int32_t WDL, int32_t G, int32_t bwA, int32_t bwB, int32_t bwC,
                 int32_t bwTemp, int32_t dA, int32_t dB, int32_t H1, int32_t H2, int32_t dD, uint64_t* A, uint64_t* B,
                 uint64_t* C) {
  (void)HDL, (void)WDL, (void)bwTemp, (void)H1;
  const char* layer = "Convolution";
  vesk::require_positive(layer, {{"N", N}, {"H", H}, {"W", W}, {"CIN", CIN}, {"HF", HF}, {"WF", WF}, {"CINF", CINF},
                         {"COUTF", COUTF}, {"HOUT", HOUT}, {"WOUT", WOUT}, {"HSTR", HSTR}, {"WSTR", WSTR}, {"G", G}});
  // The groups must split the input channels exactly: group g reads CINF channels from g * CINF
  // on, which stays within the CIN channels of a pixel only under this rule.
  if (CIN % G != 0 || CINF != CIN / G)
    vesk::error_in(layer, "CINF = " + std::to_string(CINF) + " is not CIN / G = " + std::to_string(CIN) + " / " +
                              std::to_string(G));
  // Window starts run from -pad in steps of the stride while the window stays inside the padding.
  const int64_t rows_out = (int64_t{H} + HPADL + HPADR - HF) < 0 ? 0 : (int64_t{H} + HPADL + HPADR - HF) / HSTR + 1;
  const int64_t cols_out = (int64_t{W} + WPADL + WPADR - WF) < 0 ? 0 : (int64_t{W} + WPADL + WPADR - WF) / WSTR + 1;
  // The product is what gets compared, so the loops below run over rows_out and cols_out, and
  // together they fill exactly HOUT * WOUT columns per image.
  if (rows_out * cols_out != int64_t{HOUT} * WOUT)
    vesk::error_in(layer, std::to_string(rows_out * cols_out) + " window positions per image, not HOUT * WOUT = " +
                              std::to_string(int64_t{HOUT} * WOUT));
  check_convolution_counts(N, H, W, CIN, HF, WF, CINF, COUTF, HOUT, WOUT, G);
  // J is the number of terms in each output's sum, and P the number of window positions over all
  // images.
  const int64_t J = int64_t{HF} * WF * CINF, P = int64_t{N} * HOUT * WOUT;
  check_product_width(layer, bwA, bwB, J);
  const int sA = shift_of(dA, layer), sB = shift_of(dB, layer), sD = shift_of(dD, layer);

  numbered_line() << "Convolution (I = (" << N << "x" << H << "x" << W << "x" << CIN << "), F = (" << G << "x" << HF
                  << "x" << WF << "x" << CINF << "x" << COUTF << "), S = (" << HSTR << "x" << WSTR << "))"
                  << std::endl;
  LayerFrame frame(layer);
  check_weight_shares(B, G * J * COUTF, false);

  // With several groups the unit of work is a whole group. With one group it is an output channel,
  // and the minimum is the number of channels that makes up 128 scalar products, at J * P for each
  // channel.
  const std::vector<int> chunks =
      G > 1 ? divide_instances(num_threads, G, COUTF)
            : divide_instances(num_threads, COUTF, static_cast<int>(std::ceil(128.0 / static_cast<double>(J * P))));
  std::cout << "chunks_per_thread[0]: " << chunks[0] << std::endl;

  // Per group: the input as J x P (padding explicit) and the filter transposed to COUTF x J, so
  // that each group is one product.
  // The shares of the public 0 are 0 on both sides (the uniform helper for it works modulo the
  // uniform interface's prime, which a mixed-width run leaves unset).
  const uint64_t zero = 0;
  // Both buffers are filled completely on the calling thread before the chunks start; after that
  // the chunks use them as product inputs.
  Words in(static_cast<size_t>(G * J * P)), filt(static_cast<size_t>(G * COUTF * J));
  for (int32_t g = 0; g < G; ++g) {
    uint64_t* blk = in.data() + g * J * P;
    // Windows are numbered in order over the positions; their count is HOUT * WOUT per image.
    for (int32_t n = 0; n < N; ++n)
      for (int64_t r = 0; r < rows_out; ++r)
        for (int64_t q = 0; q < cols_out; ++q) {
          // With 9 positions per image and 3 columns, image 1, row 2, column 1 gets column 9 + 6 +
          // 1 = 16 of the block.
          const int64_t col = int64_t{n} * HOUT * WOUT + r * cols_out + q;
          // The start can be negative, when the window begins in the left or top padding, which is
          // why the positions are signed.
          const int64_t h0 = -HPADL + r * HSTR, w0 = -WPADL + q * WSTR;
          for (int32_t hf = 0; hf < HF; ++hf)
            for (int32_t wf = 0; wf < WF; ++wf) {
              const int64_t h = h0 + hf, w = w0 + wf;
              const bool inside = h >= 0 && h < H && w >= 0 && w < W;
              // The input is laid out by image, row, column and channel, and a group's channels
              // lie next to each other within a pixel. Outside the image the pointer is null, and
              // the loop below then takes the zero instead of reading it.
              const uint64_t* px = inside ? A + ((int64_t{n} * H + h) * W + w) * CIN + int64_t{g} * CINF : nullptr;
              for (int32_t ci = 0; ci < CINF; ++ci)
                blk[((int64_t{hf} * WF + wf) * CINF + ci) * P + col] = inside ? px[ci] : zero;
            }
        }
    for (int32_t co = 0; co < COUTF; ++co)
      for (int64_t j = 0; j < J; ++j)
        filt[(int64_t{g} * COUTF + co) * J + j] = B[(g * J + j) * COUTF + co];
  }

  const int bw_p = bwA + bwB;
  // H2 is subtracted here, whereas MatMul adds H1 and subtracts ceil_log2(J). MBConv passes
  // ceil_log2(J) - H1 as H2, so with its arguments both formulas give the same shift.
  const int S = sA + sB + sD - H2;
  Words prod(static_cast<size_t>(G * COUTF * P));
  mixed_detail::run_chunks(chunks, [&](int c, int64_t first, int count) {
    // A chunk is a run of groups, or of one group's output channels.
    const int32_t groups = G > 1 ? count : 1, rows = G > 1 ? COUTF : count;
    // The chunk's start is a group number or a channel number, never both. With one group and 6
    // channels split 3 and 3, the second chunk has g0 = 0 and co0 = 3 and writes from prod + 3 * P
    // on.
    const int64_t g0 = G > 1 ? first : 0, co0 = G > 1 ? 0 : first;
    uint64_t* out = prod.data() + (g0 * COUTF + co0) * P;
    for (int32_t g = 0; g < groups; ++g)
      multArr[c]->matrix_multiplication(rows, static_cast<int32_t>(J), static_cast<int32_t>(P),
                                        filt.data() + ((g0 + g) * COUTF + co0) * J, in.data() + (g0 + g) * J * P,
                                        out + int64_t{g} * rows * P, bwB, bwA, bw_p, true, true, true,
                                        weights_mode(c, true), nullptr, nullptr);
    const int64_t n = int64_t{groups} * rows * P;
    auxArr[c]->reduce(static_cast<int32_t>(n), out, out, bw_p, bw_p);
    // The quotients need a buffer of their own, as the division may not write over its input. They
    // are then copied back, which leaves bwC-bit words in this chunk's part of prod.
    Words t(static_cast<size_t>(n));
    rescale(truncationArr[c], xtArr[c], auxArr[c], n, out, t.data(), S, bw_p, bwC);
    std::copy(t.begin(), t.end(), out);
  });

  const int64_t cout = int64_t{G} * COUTF;
  for (int64_t oc = 0; oc < cout; ++oc)
    for (int64_t col = 0; col < P; ++col) C[col * cout + oc] = prod[oc * P + col];
  charge(frame, ConvTimeInMilliSec, ConvCommSent, "Conv");
}

void Convolution(int32_t N, int32_t H, int32_t W, int32_t CIN, int32_t HF, int32_t WF, int32_t CINF, int32_t COUTF,
                 int32_t HOUT, int32_t WOUT, int32_t HPADL, int32_t HPADR, int32_t WPADL, int32_t WPADR, int32_t HSTR,
                 int32_t WSTR, int32_t HDL, int32_t WDL, int32_t G, int32_t dA, int32_t dB, int32_t H1, int32_t H2,
                 int32_t dD, int32_t bwA, int32_t bwB, int32_t bwTemp, int32_t bwC, int64_t* A, int64_t* B, int64_t* C,
                 int64_t* D, bool unused) {
  (void)D, (void)unused;
  // The window arithmetic has no dilation, so a filter step other than 1 is refused here.
  VESK_ASSERT((HDL == 1) && (WDL == 1));
  vesk::require_positive("Convolution", {{"N", N}, {"H", H}, {"W", W}, {"CIN", CIN}, {"HF", HF}, {"WF", WF},
                                 {"CINF", CINF}, {"COUTF", COUTF}, {"HOUT", HOUT}, {"WOUT", WOUT}, {"G", G}});
  // Repeated before the word form does it, because the lengths of the copies below are computed
  // from the same sizes. The strides are checked in the word form, ahead of the divisions that use
  // them.
  check_convolution_counts(N, H, W, CIN, HF, WF, CINF, COUTF, HOUT, WOUT, G);
  const vesk::RefusingMemory memory("Convolution");
  Words a = masked(A, int64_t{N} * H * W * CIN, bwA), b = masked(B, int64_t{G} * HF * WF * CINF * COUTF, bwB),
        c(static_cast<size_t>(int64_t{N} * HOUT * WOUT * G * COUTF));
  // The order of arguments differs between the forms: the word form takes the widths before the
  // divisors, and bwC before bwTemp.
  Convolution(N, H, W, CIN, HF, WF, CINF, COUTF, HOUT, WOUT, HPADL, HPADR, WPADL, WPADR, HSTR, WSTR, HDL, WDL, G, bwA,
              bwB, bwC, bwTemp, dA, dB, H1, H2, dD, a.data(), b.data(), c.data());
  to_signed(c, C, bwC);
}

// Computes (A + bias) * multiplier for each column, with A and bias first brought to a common
// scale by sA and sBNB and the result scaled by sOut. A positive shift divides and a negative one
// shifts left. A and bias are overwritten with their scaled words.
void BNorm(uint64_t* A, uint64_t* multiplier, uint64_t* bias, uint64_t* B, int32_t I, int32_t J, int32_t bwA,
           int32_t bwBNW, int32_t bwBNB, int32_t bwTemp, int32_t bwB, int32_t sA, int32_t sBNB, int32_t sOut) {
  if (I < 0 || J < 0) vesk::error_in("BNorm", "negative dimensions");
  const int32_t n = static_cast<int32_t>(vesk::require_count("BNorm", {{"I", I}, {"J", J}}));
  LayerFrame frame("BNorm");
  Words ta(static_cast<size_t>(n)), tb(static_cast<size_t>(J)), tm(multiplier, multiplier + J);
  // Widening precedes scaling, so that a left shift has room at bwTemp and a division sees the
  // sign at the width it works on.
  xt->s_extend(n, A, ta.data(), bwA, bwTemp);
  xt->s_extend(J, bias, tb.data(), bwBNB, bwTemp);
  shift_words(ta.data(), A, n, sA, bwTemp);
  shift_words(tb.data(), bias, J, sBNB, bwTemp);
  const uint64_t m = mask(bwTemp);
  Words t(static_cast<size_t>(n)), p(static_cast<size_t>(n));
  // The J bias values are added to every row. The mask also clears bits that an unmasked left
  // shift in shift_words may have left above bwTemp.
  for (int64_t i = 0; i < I; ++i)
    for (int64_t j = 0; j < J; ++j) t[i * J + j] = (A[i * J + j] + bias[j]) & m;
  // Without summation the I x J x 1 product is T[i][j] * multiplier[j] at i*J + j.
  mult->matrix_multiplication(I, J, 1, t.data(), tm.data(), p.data(), bwTemp, bwBNW, bwTemp, true, true, false,
                              MultMode::AliceKnowsB, nullptr, nullptr);
  // The output shift runs at bwTemp, and only then is the result cut to bwB bits; the other order
  // would lose the high bits that a division brings down.
  shift_words(p.data(), B, n, sOut, bwTemp);
  aux->reduce(n, B, B, bwTemp, bwB);
  charge(frame, BatchNormInMilliSec, BatchNormCommSent, "BatchNorm");
}

void BNorm(int32_t I, int32_t J, int32_t sA, int32_t sBNB, int32_t sOut, int32_t bwA, int32_t bwBNW, int32_t bwBNB,
           int32_t bwTemp, int32_t bwB, int64_t* A, int64_t* multiplier, int64_t* bias, int64_t* B) {
  // The operands are extended up to bwTemp and the result is reduced from it, so no other width
  // may exceed it.
  VESK_ASSERT(bwA <= bwTemp);
  VESK_ASSERT(bwBNB <= bwTemp);
  VESK_ASSERT(bwBNW <= bwTemp);
  VESK_ASSERT(bwB <= bwTemp);
  if (I < 0 || J < 0) vesk::error_in("BNorm", "negative dimensions");
  const int64_t n = vesk::require_count("BNorm", {{"I", I}, {"J", J}});
  const vesk::RefusingMemory memory("BNorm");
  numbered_line() << "BNorm (" << I << " x " << J << ")" << std::endl;
  Words a = masked(A, n, bwA), mw = masked(multiplier, J, bwBNW), bb = masked(bias, J, bwBNB),
        b(a.size());
  // The scales arrive as shifts, not as divisors, which is how a caller can ask for a left shift
  // by passing a negative number. The word form works on the masked copies, so the caller's A and
  // bias stay as they were.
  BNorm(a.data(), mw.data(), bb.data(), b.data(), I, J, bwA, bwBNW, bwBNB, bwTemp, bwB, sA, sBNB, sOut);
  to_signed(b, B, bwB);
}

namespace {
// log2 of a quotient of divisors, truncated toward zero.
int32_t log2_ratio(int32_t num, int32_t den) {
  // Refusing zero and negative values keeps the division and the logarithm below defined.
  if (num <= 0 || den <= 0)
    vesk::error_in("MBConv", "the scale divisors " + std::to_string(num) + " / " + std::to_string(den) +
                                 " are not positive powers of two");
  // The sign carries the direction: 8 / 2 gives 2, which BNorm divides by, and 2 / 8 gives -2,
  // which it turns into a left shift. A ratio such as 3 / 8, about -1.41, becomes -1.
  return static_cast<int32_t>(std::log2(static_cast<double>(num) / static_cast<double>(den)));
}
}  // namespace

// Widens CIN channels to CT, filters each channel on its own, then mixes the CT channels down to
// COUT. Every stage writes signed values that the next masks again, so a stage's output width must
// be the next one's input width: bwConv, bwBN1 and bwR1, then bwConv, bwBN2 and bwR2, and finally
// bwConv and bwOut.
void MBConv(int32_t N, int32_t H, int32_t W, int32_t CIN, int32_t CT, int32_t HF, int32_t WF, int32_t COUT,
            int32_t HOUT, int32_t WOUT, int32_t HPADL, int32_t HPADR, int32_t WPADL, int32_t WPADR, int32_t HSTR,
            int32_t WSTR, int32_t H1a, int32_t H1b, int32_t H1c, int64_t six1, int64_t six2, int32_t a22, int32_t a23,
            int32_t a24, int32_t a25, int32_t a26, int32_t a27, int32_t a28, int32_t a29, int32_t a30, int32_t a31,
            int32_t a32, int32_t a33, int32_t a34, int32_t a35, int32_t a36, int32_t a37, int32_t a38, int32_t a39,
            int32_t bwA, int32_t bwF1, int32_t bwBNW1, int32_t bwBNB1, int32_t bwF2, int32_t bwBNW2, int32_t bwBNB2,
            int32_t bwF3, int32_t bwBNW3, int32_t bwBNB3, int32_t bwOut, int32_t bwR1, int32_t bwR2, int32_t bwConv,
            int32_t bwBN1, int32_t bwBN2, int32_t bwBN3, int64_t* P1, int64_t* P2, int64_t* P3, int64_t* P4,
            int64_t* P5, int64_t* P6, int64_t* P7, int64_t* P8, int64_t* P9, int64_t* P10, int64_t* P11,
            int64_t* P12, int64_t* P13, int64_t* P14) {
  (void)a36, (void)P12, (void)P13, (void)P14;
  std::cout << "MBConv: Conv -> BNorm -> ReLU6 -> Conv -> BNorm -> ReLU6 -> Conv -> BNorm" << std::endl;
  vesk::require_positive("MBConv", {{"N", N}, {"H", H}, {"W", W}, {"CIN", CIN}, {"CT", CT}, {"HOUT", HOUT}, {"WOUT", WOUT}});
  // Every stage counts its activations in an int.
  const int64_t wide = vesk::require_count("MBConv", {{"N", N}, {"H", H}, {"W", W}, {"CT", CT}});
  const int64_t narrow = vesk::require_count("MBConv", {{"N", N}, {"HOUT", HOUT}, {"WOUT", WOUT}, {"CT", CT}});
  const int64_t out = vesk::require_count("MBConv", {{"N", N}, {"HOUT", HOUT}, {"WOUT", WOUT}, {"COUT", COUT}});
  const vesk::RefusingMemory memory("MBConv");
  std::vector<int64_t> t1(wide), t2(wide), t3(wide), t4(narrow), t5(narrow), t6(narrow), t7(out);

  // A 1 x 1 filter with no padding and stride 1 keeps the positions and changes only the channels.
  // The three divisors are 1, so the shift is -H2: CIN = 24 and H1a = 2 give H2 = 5 - 2 = 3, a
  // left shift by 3.
  Convolution(N, H, W, CIN, 1, 1, CIN, CT, H, W, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, H1a, ceil_log2(CIN) - H1a, 1, bwA,
              bwF1, bwConv, bwConv, P1, P2, t1.data(), nullptr, false);
  // The two ratios align the activations and the bias before they are added. The output shift of 0
  // leaves the product's scale alone.
  BNorm(N * H * W, CT, log2_ratio(a22, a31), log2_ratio(a23, a32), 0, bwConv, bwBNW1, bwBNB1, bwBN1, bwBN1, t1.data(),
        P3, P4, t2.data());
  Relu6(N, H, W, CT, six1, a24, bwBN1, bwR1, t2.data(), t3.data());
  if (a33 > 1)
    for (auto& v : t3) v = static_cast<int64_t>(static_cast<uint64_t>(v) * static_cast<uint64_t>(a33));

  // With G = CT and one channel in and out per group, each channel meets its own HF x WF filter.
  // The sums have HF * WF terms, which is why H2 comes from that number.
  Convolution(N, H, W, CT, HF, WF, 1, 1, HOUT, WOUT, HPADL, HPADR, WPADL, WPADR, HSTR, WSTR, 1, 1, CT, 1, 1, H1b,
              ceil_log2(int64_t{HF} * WF) - H1b, 1, bwR1, bwF2, bwConv, bwConv, t3.data(), P5, t4.data(), nullptr,
              false);
  BNorm(N * HOUT * WOUT, CT, log2_ratio(a25, a34), log2_ratio(a26, a35), 0, bwConv, bwBNW2, bwBNB2, bwBN2, bwBN2,
        t4.data(), P6, P7, t5.data());
  Relu6(N, HOUT, WOUT, CT, six2, a27, bwBN2, bwR2, t5.data(), t6.data());

  // This product sums over all CT channels, so H2 is derived from CT.
  Convolution(N, HOUT, WOUT, CT, 1, 1, CT, COUT, HOUT, WOUT, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, H1c,
              ceil_log2(CT) - H1c, 1, bwR2, bwF3, bwConv, bwConv, t6.data(), P8, t7.data(), nullptr, false);
  // No Relu6 follows this stage, so the last normalisation does the final rescaling itself: it
  // alone has an output shift, and it narrows from bwBN3 to bwOut while writing the result to P11.
  BNorm(N * HOUT * WOUT, COUT, log2_ratio(a28, a37), log2_ratio(a29, a38), log2_ratio(a30, a39), bwConv, bwBNW3,
        bwBNB3, bwBN3, bwOut, t7.data(), P9, P10, P11);
}
