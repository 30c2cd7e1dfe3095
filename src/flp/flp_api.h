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
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <vector>

#include "flp/flp_backend.h"
#include "flp/flp_state.h"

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
// Zeros of d1 x d2 x ... (make_vector_float<int>(party, d1, d2) for a matrix); d1 = 0 gives none.
template <typename D, typename... Rest>
auto make_vector_float(int party, size_t d1, D d2, Rest... rest) {
  using Row = decltype(make_vector_float(party, static_cast<size_t>(d2), rest...));
  std::vector<Row> rows;
  rows.reserve(d1);
  for (size_t i = 0; i < d1; ++i) rows.push_back(make_vector_float(party, static_cast<size_t>(d2), rest...));
  return rows;
}

// x's sign, zero flag, mantissa (unsigned, m_bits + 1 bits, scale m_bits) and exponent (signed,
// e_bits + 2 bits, scale 0), entered on thread tid's objects with x's party as owner. Local.
std::tuple<BoolArray, BoolArray, FixArray, FixArray> get_components(int tid, const FPArray& x);

// ---- element-wise arithmetic (elementwise.cpp) -----------------------------------------------------
// Inputs are secret-shared (made with owner ALICE or BOB), of one format, each with at least sz
// elements; outputs hold at least sz one-element arrays, whose element 0 and widths are
// overwritten (party and size kept). The widths are those of the first input's element 0. sz = 0
// does nothing; any other violation ends the run on both parties before a worker starts.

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
// a worker starts, as Ln does outside 8 exponent bits and 1 to 25 mantissa bits. Sqrt's own limit
// is 24 mantissa bits.

// The natural logarithm of |in|: a zero gives -126 ln 2 (about -87.34) and an infinity 128 ln 2,
// the format having no NaN and no infinite logarithm (FPMath::ln).
void Ln(int sz, std::vector<FPArray>& in, std::vector<FPArray>& out);
// The square root of |in|, rounded to nearest.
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
// worker's FPMath; its exponentials print their bias lines. Formats as Ln.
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
                              uint64_t* tm, uint64_t* te);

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

// ---- dense and convolution layers (layers.cpp) ----------------------------------------------------
