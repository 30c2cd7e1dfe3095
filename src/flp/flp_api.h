#pragma once
// The floating-point network interface: what a generated training or inference program calls.
// Both parties run the same program: __init with the command line, the interface functions in the
// same order with the same sizes, then __end. Tensors are std::vectors (nested for more
// dimensions, outer index first) of one-element FPArrays; masks and conditions of one-element
// BoolArrays. Every function that takes `sz` elements splits them over the worker threads, worker
// i talking only to the peer's worker i on thread i's channels (flp/work_split.h).
//
// A program links flp_api, flp_globals and exactly one back end (flp_backend_tolvane or
// flp_backend_brisel, flp/flp_backend.h), the same one at both parties.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <new>
#include <tuple>
#include <type_traits>
#include <vector>

#include "flp/flp_backend.h"
#include "flp/flp_state.h"

// Nested tensors, outer index first.
using Tensor2 = std::vector<std::vector<FPArray>>;
using Tensor3 = std::vector<Tensor2>;
using Tensor4 = std::vector<Tensor3>;
using BoolTensor2 = std::vector<std::vector<BoolArray>>;
using BoolTensor4 = std::vector<std::vector<BoolTensor2>>;

// ---- start-up and end of run (startup.cpp) ---------------------------------------------------------

// Parses the key=value command line, opens the three channels of every worker thread, builds
// each thread's OT pack (base OTs deferred to first use, "do_base_ot:1" per thread) and protocol
// objects, and records the start statistics. A bad command line prints the reason and the usage
// on standard error and exits with status 2 before any connection; -h and --help exit with 0.
void __init(int argc, char** argv);
// "Time = ... ms", "Comm = ... MiB" (bytes sent by this party) and "Rounds = ..." since __init.
void __end();
// Bytes sent so far on every channel of every thread (not relative to the start).
float __get_comm();
// n entries of total / n, the first total % n one larger: empty chunks come last.
std::vector<int> get_chunks(int total, int n);

// ---- scalars, vectors and components (tensors.cpp) -------------------------------------------------

namespace flp_detail {
// An extent as a signed count; one beyond LLONG_MAX saturates.
template <typename T>
long long extent(T d) {
  static_assert(std::is_integral_v<T>, "tensor extents are integers");
  if constexpr (std::is_signed_v<T>) {
    return static_cast<long long>(d);
  } else {
    return d > static_cast<unsigned long long>(LLONG_MAX) ? LLONG_MAX : static_cast<long long>(d);
  }
}
// The number of elements of a tensor of these extents; a negative extent or more than INT_MAX
// elements end the run naming fn.
size_t tensor_elements(const char* fn, std::initializer_list<long long> extents);
// Ends the run: fn could not allocate a tensor of `elements` elements.
[[noreturn]] void allocation_failure(const char* fn, size_t elements);
// make()'s tensor of `elements` elements, or the end of the run naming fn when memory is refused.
template <typename Make>
auto allocated(const char* fn, size_t elements, Make make) {
  try {
    return make();
  } catch (const std::bad_alloc&) {
    allocation_failure(fn, elements);
  }
}
}  // namespace flp_detail

// On the calling thread with thread 0's objects; not while workers run. party is the owner: ALICE
// or BOB (the owner's value becomes its share, the other share is 0, the party is the process's
// own role) or PUBLIC. Floating-point values take the current __m_bits and __e_bits, with the
// bounds check on. Random values are rand() * 2^-31 in single precision, in [0, 1].

BoolArray __public_bool_to_boolean(uint8_t b, int party);
FixArray __public_int_to_arithmetic(uint64_t v, bool is_signed, int ell, int party);
FPArray __public_float_to_fp(float x, int party);
FPArray __rand_float(int party);
BoolArray __rand_bool(int party);
std::vector<BoolArray> make_vector_bool(int party, size_t n);
std::vector<BoolArray> make_vector_bool_rand(int party, size_t n);
std::vector<FixArray> make_vector_int(int party, bool is_signed, int ell, size_t n);
std::vector<FPArray> make_vector_float(int party, size_t n);
std::vector<FPArray> make_vector_float_rand(int party, size_t n);
// A size beyond INT_MAX elements in all (the largest `sz` the functions take), a negative extent,
// or memory refused while the tensor is made ends the run (status 1) with a message naming the
// constructor and the size.

namespace flp_detail {
// make_vector_float's zeros, throwing std::bad_alloc where memory is refused.
std::vector<FPArray> float_zeros(int party, size_t n);
template <typename D, typename... Rest>
auto float_zeros(int party, size_t d1, D d2, Rest... rest) {
  using Row = decltype(float_zeros(party, static_cast<size_t>(d2), rest...));
  std::vector<Row> rows;
  rows.reserve(d1);
  for (size_t i = 0; i < d1; ++i) rows.push_back(float_zeros(party, static_cast<size_t>(d2), rest...));
  return rows;
}
}  // namespace flp_detail

// Zeros of d1 x d2 x ... (make_vector_float<int>(party, d1, d2) for a matrix); d1 = 0 gives none.
template <typename D, typename... Rest>
auto make_vector_float(int party, size_t d1, D d2, Rest... rest) {
  const size_t total = flp_detail::tensor_elements(
      "make_vector_float", {flp_detail::extent(d1), flp_detail::extent(d2), flp_detail::extent(rest)...});
  return flp_detail::allocated("make_vector_float", total,
                               [&] { return flp_detail::float_zeros(party, d1, d2, rest...); });
}

// x's sign, zero flag, mantissa (unsigned, m_bits + 1 bits, scale m_bits) and exponent (signed,
// e_bits + 2 bits, scale 0), entered on thread tid's objects with x's party as owner. Local.
std::tuple<BoolArray, BoolArray, FixArray, FixArray> get_components(int tid, const FPArray& x);

// ---- element-wise arithmetic (elementwise.cpp) -----------------------------------------------------
// Inputs are secret-shared (made with owner ALICE or BOB), of one format in the general range of
// flp/formats.h (2 to 27 mantissa bits; at least 4 exponent bits, or 3 for up to 14 mantissa bits,
// or 2 for up to 6; at most 58 together), each with at least sz elements; outputs hold at least sz
// one-element arrays, whose element 0 and widths are overwritten (party and size kept). The widths
// are those of the first input's element 0. sz = 0 does nothing; any other violation ends the run
// on both parties before a worker starts.

// out = a + b, exact, rounded to nearest even.
void ElemWiseAdd(int sz, std::vector<FPArray>& a, std::vector<FPArray>& b, std::vector<FPArray>& out);
void ElemWiseSub(int sz, std::vector<FPArray>& a, std::vector<FPArray>& b, std::vector<FPArray>& out);
void ElemWiseMul(int sz, std::vector<FPArray>& a, std::vector<FPArray>& b, std::vector<FPArray>& out);
// The nearest quotient a / b; a zero divisor gives no defined result.
void ElemWiseDiv(int sz, std::vector<FPArray>& a, std::vector<FPArray>& b, std::vector<FPArray>& out);
// out = 1 - in.
void SubtractOne(int sz, std::vector<FPArray>& in, std::vector<FPArray>& out);
// flag true: out = cond ? 0 : in; false: out = cond ? in : 0.
void IfElse(int sz, std::vector<FPArray>& in, std::vector<BoolArray>& cond, std::vector<FPArray>& out, bool flag);
// out = max(in, 0) by the sign bit; mask = the sign bits (1 where in is negative, -0.0 included).
void Relu(int sz, std::vector<FPArray>& in, std::vector<FPArray>& out, std::vector<BoolArray>& mask);
// out = in < 0 ? alpha * in : in, mask as for Relu.
void Leaky_Relu(int sz, float alpha, std::vector<FPArray>& in, std::vector<FPArray>& out,
                std::vector<BoolArray>& mask);

// Workers: thread i's chunk of n elements, components as sign, zero flag (bytes), mantissa,
// exponent (words), in the order inputs, Boolean inputs, outputs, Boolean outputs.
void ElemWiseAdd_thread(int i, int n, int m_bits, int e_bits, uint8_t* as, uint8_t* az, uint64_t* am, uint64_t* ae,
                        uint8_t* bs, uint8_t* bz, uint64_t* bm, uint64_t* be, uint8_t* os, uint8_t* oz, uint64_t* om,
                        uint64_t* oe);
void ElemWiseSub_thread(int i, int n, int m_bits, int e_bits, uint8_t* as, uint8_t* az, uint64_t* am, uint64_t* ae,
                        uint8_t* bs, uint8_t* bz, uint64_t* bm, uint64_t* be, uint8_t* os, uint8_t* oz, uint64_t* om,
                        uint64_t* oe);
void ElemWiseMul_thread(int i, int n, int m_bits, int e_bits, uint8_t* as, uint8_t* az, uint64_t* am, uint64_t* ae,
                        uint8_t* bs, uint8_t* bz, uint64_t* bm, uint64_t* be, uint8_t* os, uint8_t* oz, uint64_t* om,
                        uint64_t* oe);
void ElemWiseDiv_thread(int i, int n, int m_bits, int e_bits, uint8_t* as, uint8_t* az, uint64_t* am, uint64_t* ae,
                        uint8_t* bs, uint8_t* bz, uint64_t* bm, uint64_t* be, uint8_t* os, uint8_t* oz, uint64_t* om,
                        uint64_t* oe);
void SubtractOne_thread(int i, int n, int m_bits, int e_bits, uint8_t* is, uint8_t* iz, uint64_t* im, uint64_t* ie,
                        uint8_t* os, uint8_t* oz, uint64_t* om, uint64_t* oe);
void IfElse_thread(int i, int n, int m_bits, int e_bits, uint8_t* is, uint8_t* iz, uint64_t* im, uint64_t* ie,
                   uint8_t* cond, uint8_t* os, uint8_t* oz, uint64_t* om, uint64_t* oe, bool flag);
void Relu_thread(int i, int n, int m_bits, int e_bits, uint8_t* is, uint8_t* iz, uint64_t* im, uint64_t* ie,
                 uint8_t* os, uint8_t* oz, uint64_t* om, uint64_t* oe, uint8_t* mask);
void Leaky_Relu_thread(float alpha, int i, int n, int m_bits, int e_bits, uint8_t* is, uint8_t* iz, uint64_t* im,
                       uint64_t* ie, uint8_t* os, uint8_t* oz, uint64_t* om, uint64_t* oe, uint8_t* mask);

// Further groups of interface functions each live in a source file of their own, added to
// flp_api's sources, their declarations in a section here named after the file; an element-wise
// one is a call of flp_detail::split_elementwise (flp/work_split.h).

// ---- activation functions (activations.cpp) --------------------------------------------------------
// Conventions of the element-wise arithmetic above; outputs in the input's format. Sigmoid, Tanh
// and Gelu take the single-precision variants for (23, 8) tensors and the bfloat16 ones (one table
// lookup) for (7, 8), whatever __m_bits says; any other format ends the run on both parties before
// a worker starts, as Ln does outside 8 exponent bits and 4 to 26 mantissa bits and Sqrt above 24
// mantissa bits (flp/formats.h).

// The natural logarithm of |in|: a zero gives -126 ln 2 (about -87.34) and an infinity 128 ln 2,
// the format having no NaN and no infinite logarithm (FPMath::ln).
void Ln(int sz, std::vector<FPArray>& in, std::vector<FPArray>& out);
// The square root of |in|, rounded to nearest; an infinity gives +infinity.
void Sqrt(int sz, std::vector<FPArray>& in, std::vector<FPArray>& out);
void Sigmoid(int sz, std::vector<FPArray>& in, std::vector<FPArray>& out);
void Tanh(int sz, std::vector<FPArray>& in, std::vector<FPArray>& out);
// 0.5 x (1 + tanh(0.79788 (x + 0.044715 x^3))), the constants the floats nearest those decimals.
void Gelu(int sz, std::vector<FPArray>& in, std::vector<FPArray>& out);

void Ln_thread(int i, int n, int m_bits, int e_bits, uint8_t* is, uint8_t* iz, uint64_t* im, uint64_t* ie,
               uint8_t* os, uint8_t* oz, uint64_t* om, uint64_t* oe);
void Sqrt_thread(int i, int n, int m_bits, int e_bits, uint8_t* is, uint8_t* iz, uint64_t* im, uint64_t* ie,
                 uint8_t* os, uint8_t* oz, uint64_t* om, uint64_t* oe);
void Sigmoid_thread(int i, int n, int m_bits, int e_bits, uint8_t* is, uint8_t* iz, uint64_t* im, uint64_t* ie,
                    uint8_t* os, uint8_t* oz, uint64_t* om, uint64_t* oe);
void Tanh_thread(int i, int n, int m_bits, int e_bits, uint8_t* is, uint8_t* iz, uint64_t* im, uint64_t* ie,
                 uint8_t* os, uint8_t* oz, uint64_t* om, uint64_t* oe);
void Gelu_thread(int i, int n, int m_bits, int e_bits, uint8_t* is, uint8_t* iz, uint64_t* im, uint64_t* ie,
                 uint8_t* os, uint8_t* oz, uint64_t* om, uint64_t* oe);

// ---- weight updates (updates.cpp) ------------------------------------------------------------------
// 1-D tensors of sz secret-shared elements in W's format (G, V, M and T too), updated in place;
// G is only read. The hyper-parameters are plain floats that both parties pass alike. Conventions
// of the element-wise arithmetic above.

// W -= lr G.
void updateWeights(int sz, float lr, std::vector<FPArray>& W, std::vector<FPArray>& G);
// V = beta V + (1 - beta) G, 1 - beta computed in single precision; then W -= lr V.
void updateWeightsMomentum(int sz, float lr, float beta, std::vector<FPArray>& W, std::vector<FPArray>& G,
                           std::vector<FPArray>& V);
// Adam: M = beta1 M + (1 - beta1) G, V = beta2 V + (1 - beta2) G^2 (stored uncorrected), then
// W -= lr (M / (1 - beta1^T)) / (sqrt(V / (1 - beta2^T)) + eps) and T += 1. T is the step being
// taken, one secret counter per weight: the caller starts it at 1. T = 0 would divide by zero,
// which a secret T cannot be checked for without revealing it. beta^T is e^(T ln beta) on the
// worker's FPMath; its exponentials print their bias lines. W and G: 8 exponent bits and 4 to 24
// mantissa bits (the square root's limit), refused otherwise. Below 23 mantissa bits the step is
// taken in (23, 8) and W rounded back to its format; keep M, V and T in (23, 8) there: in W's
// format T stops counting at 2^(m+1) (T + 1 rounds back to T) and V stops decaying where beta2 V
// rounds back to V. That layout is still taken, with one warning per process on standard error;
// M, V and T in any other format, or not all in one, are refused.
void updateWeightsAdam(int sz, std::vector<FPArray>& T, float lr, float beta1, float beta2, float eps,
                       std::vector<FPArray>& W, std::vector<FPArray>& G, std::vector<FPArray>& M,
                       std::vector<FPArray>& V);

void updateWeights_thread(int i, int n, float lr, int m_bits, int e_bits, uint8_t* ws, uint8_t* wz, uint64_t* wm,
                          uint64_t* we, uint8_t* gs, uint8_t* gz, uint64_t* gm, uint64_t* ge);
void updateWeightsMomentum_thread(int i, int n, float lr, float beta, int m_bits, int e_bits, uint8_t* ws,
                                  uint8_t* wz, uint64_t* wm, uint64_t* we, uint8_t* gs, uint8_t* gz, uint64_t* gm,
                                  uint64_t* ge, uint8_t* vs, uint8_t* vz, uint64_t* vm, uint64_t* ve);
void updateWeightsAdam_thread(int i, int n, float lr, float beta1, float beta2, float eps, int m_bits, int e_bits,
                              uint8_t* ws, uint8_t* wz, uint64_t* wm, uint64_t* we, uint8_t* gs, uint8_t* gz,
                              uint64_t* gm, uint64_t* ge, uint8_t* ms, uint8_t* mz, uint64_t* mm, uint64_t* me,
                              uint8_t* vs, uint8_t* vz, uint64_t* vm, uint64_t* ve, uint8_t* ts, uint8_t* tz,
                              uint64_t* tm, uint64_t* te, int state_m_bits = 0);  // 0: M, V, T in W's format

// ---- loss, output derivative and scaling (loss.cpp) -----------------------------------------------
// On the calling thread: operands and constants are prepared with thread 0's objects and the
// arithmetic runs as ElemWiseSub and ElemWiseMul over the workers. Constants are ALICE's, in an
// operand's format with the bounds check. A size <= 0 has no effect; tensors smaller than the
// stated shape end the run on both parties before a worker starts.

// L[0] = getLoss of the n squares (Y[i][0] - X[i][0])^2: only column 0 is read and s2 not at all.
// The back end's getLoss gives -sum/n in Tolvane (so this is -MSE) and +sum/n in Brisel.
void computeMSELoss(int n, int s2, std::vector<std::vector<FPArray>>& X, std::vector<std::vector<FPArray>>& Y,
                    std::vector<FPArray>& L);
// D[i][j] = (X[i][j] - Y[i][j]) * c, c = 2/(s1 s2) rounded to float: the derivative of the mean
// squared error over all s1 s2 elements. D's elements take the difference's format and one element.
void getOutDer(int s1, int s2, std::vector<std::vector<FPArray>>& X, std::vector<std::vector<FPArray>>& Y,
               std::vector<std::vector<FPArray>>& D);
// out[i] = in[i] * c for i < n, c in in[0]'s format.
void scalarMultiplication(int n, float c, std::vector<FPArray>& in, std::vector<FPArray>& out);
// out[i] = 1/n rounded to float, in out[0]'s format, for i < n; out[n] and beyond untouched.
void AllOneDividedBySizeArray(int n, std::vector<FPArray>& out);

// ---- max pooling and its back-propagation (pooling.cpp) -------------------------------------------
// On the calling thread; the secure work runs in FPOp::max_with_mask on the workers, in
// vsumIfElse and in batched_matrix_multiplication. Every size and stride at least 1 and tensors of
// at least the stated shapes, or the run ends on both parties before any secure work.

// O[n][oh][ow][c] = the maximum of window (n, c, oh, ow): FH x FW positions from input row oh sH
// and column ow sW (no offset), +0.0 outside the input. B[n][oh FH + r][ow FW + q][c] is the
// window's one-hot mask: the FIRST of equal maxima is marked, and a maximum in the padding marks
// its padding cell (the cleartext twin sets no bit there). The caller gives oH and oW.
void MaxPool(int N, int H, int W, int C, int FH, int FW, int sH, int sW, int oH, int oW, Tensor4& I, BoolTensor4& B,
             Tensor4& O);
void Maxpool_thread(int i, int count, int K, int m_bits, int e_bits, uint8_t** S, uint8_t** Z, uint64_t** M,
                    uint64_t** E, uint8_t** Bk, uint8_t* Os, uint8_t* Oz, uint64_t* Om, uint64_t* Oe);
// dX[n][r][c][ch] = the sum over the windows (a, b) holding (r, c) of dY[n][a][b][ch] where M marks
// the position, for r, c < E = (P - 1) S + F; square windows of side F, stride S, M in MaxPool's
// layout. Positions in no window (S > F) get ALICE's secret 0.0. One vsumIfElse per cover count;
// memory holds a copy of every contribution, N C P^2 F^2 values and bits. The fourth and fifth ints
// and the flag are not read.
void PoolProp(int N, int C, int P, int, int, int F, int S, Tensor4& dY, BoolTensor4& M, Tensor4& dX, bool);
// The input gradient of a stride-1 convolution over the positions where the filter fits:
// dI[n][i][j][e] = sum over c, y, x of dO[n][y][x][c] Q[i - y][j - x][e][c]; FH <= H, FW <= W.
// One batched product per term count; memory holds about N H W Cin FH FW C operand copies. The
// sixth and seventh ints are not read.
void GetPooledDer(int N, int H, int W, int Cin, int C, int, int, int FH, int FW, Tensor4& Q, Tensor4& dO,
                  Tensor4& dI);
// Appends the terms of position (i, j), channel e, as an N x K and a K x 1 matrix under K.
void get_mul_terms(int N, int e, int i, int j, int H, int W, int FH, int FW, int C, Tensor4& dO, Tensor4& Q,
                   std::map<int, std::vector<FPMatrix>>& left, std::map<int, std::vector<FPMatrix>>& right,
                   std::map<std::tuple<int, int, int>, int>& index);
// The K of position (i, j). The first argument is not read.
int num_mul_terms(int, int i, int j, int H, int W, int FH, int FW, int C);

// ---- dense and convolution layers (layers.cpp) ----------------------------------------------------
// On the calling thread: the functions copy elements into matrices or flat vectors and leave the
// arithmetic to MatMul, ElemWiseAdd, IfElse and vectorSum2. Images are [n][row][column][channel],
// filters [row][column][input channel of the group][output channel]. Sizes and strides at least 1,
// G dividing CI and CO, the filter within the padded input and tensors of at least the stated
// shapes, or the run ends on both parties before any secure work. Output elements are assigned
// (deep copies); inputs are left unchanged.

// C[i] = A[i] x B[0] for i < d1: A [d1][d2][d3], B [>= 1][d3][d4], C [d1][d2][d4].
void MatMul3(int d1, int d2, int d3, int d4, Tensor3& A, Tensor3& B, Tensor3& C);
// C[i][j] = A[i][j] + bias[j].
void GemmAdd(int s1, int s2, Tensor2& A, std::vector<FPArray>& bias, Tensor2& C);
// C[i][j][k] = A[i][j][k] + bias[j]: the middle index selects the bias.
void GemmAdd3(int s1, int s2, int s3, Tensor3& A, std::vector<FPArray>& bias, Tensor3& C);
// C[i][j][k][l] = A[i][j][k][l] + bias[l].
void ConvAdd(int s1, int s2, int s3, int s4, Tensor4& A, std::vector<FPArray>& bias, Tensor4& C);
// out[i] = the sum over j of (cond[i][j] ? X[i][j] : 0). Only X's component words are copied, so
// X must be secret and in the configured widths (refused otherwise).
void vsumIfElse(int s1, int s2, Tensor2& X, BoolTensor2& cond, std::vector<FPArray>& out);
// Grouped convolution without bias: output [N][outH][outW][CO] with outH = (pT + pB + H - FH) / sH
// + 1 and outW likewise; a cross-correlation, padding zeros, one MatMul per group.
void Conv2DGroupWrapper(int N, int H, int W, int CI, int FH, int FW, int CO, int pT, int pB, int pL, int pR, int sH,
                        int sW, int G, Tensor4& input, Tensor4& filter, Tensor4& output);
// The filter gradient of the same convolution from the output gradient, overwritten (nothing
// accumulates across calls).
void ConvDerWrapper(int N, int H, int W, int CI, int FH, int FW, int CO, int pT, int pB, int pL, int pR, int sH,
                    int sW, int G, Tensor4& input, Tensor4& filter_grad, Tensor4& output_grad);
// The reshapes the two wrappers are made of, for group g; K and L of the input reshapes are not read.
void Conv2DReshapeFilterGroup(int FH, int FW, int CI, int CO, int g, int G, Tensor4& filter, Tensor2& M);
void ConvDerReshapeFilterGroup(int FH, int FW, int CI, int CO, int g, int G, Tensor4& filter, Tensor2& M);
void Conv2DReshapeMatMulOPGroup(int N, int outH, int outW, int CO, int g, int G, Tensor2& M, Tensor4& out);
void ConvDerReshapeMatMulOPGroup(int N, int outH, int outW, int CO, int g, int G, Tensor2& M, Tensor4& grad);
void Conv2DReshapeInputGroup(int N, int H, int W, int CI, int FH, int FW, int pT, int pB, int pL, int pR, int sH,
                             int sW, int g, int G, int K, int L, Tensor4& input, Tensor2& M);
void ConvDerReshapeInputGroup(int N, int H, int W, int CI, int FH, int FW, int pT, int pB, int pL, int pR, int sH,
                              int sW, int g, int G, int K, int L, Tensor4& input, Tensor2& Mt);
