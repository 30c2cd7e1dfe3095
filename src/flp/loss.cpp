// The loss, the output derivative and the scalings: operands and constants on the calling thread,
// the arithmetic by the element-wise functions over the workers.
#include <climits>
#include <string>

#include "flp/flp_api.h"
#include "flp/tensor_shapes.h"
#include "flp/work_split.h"

using flp_detail::check_rows;
using flp_detail::refuse;

namespace {

// v[0] gives the format of the constants: one element at least, in the general range.
void check_first(const char* fn, const char* name, const std::vector<FPArray>& v, int n) {
  // The length is checked before v[0] is read. Callers return on n <= 0 first, so n is at least 1
  // here.
  flp_detail::check_length(fn, v.size(), n);
  if (v[0].size < 1) refuse(fn, std::string(name) + "[0], which gives the format, is empty");
  const std::string why = flp_formats::general_problem(v[0].m_bits, v[0].e_bits);
  if (!why.empty()) refuse(fn, flp_detail::unsupported(v[0].m_bits, v[0].e_bits, why));
}

// n separate constants c, ALICE's, in (m_bits, e_bits): one entered, n deep copies.
std::vector<FPArray> constants(int n, float c, int m_bits, int e_bits) {
  return std::vector<FPArray>(n, __fp_op->input<float>(ALICE, 1, c, m_bits, e_bits, true));
}

}  // namespace

// Takes y - x per row from column 0, multiplies the difference by itself, and leaves the reduction
// of the n squares into L to getLoss. The order of the subtraction does not matter, since the
// square drops the sign.
void computeMSELoss(int n, int, Tensor2& X, Tensor2& Y, std::vector<FPArray>& L) {
  const vesk::RefusingMemory memory("computeMSELoss");
  const char* fn = "computeMSELoss";
  if (n <= 0) return;
  check_rows(fn, "X", X, n, 1);
  check_rows(fn, "Y", Y, n, 1);
  // Refused here, before the subtraction and the multiplication are run for a result that has
  // nowhere to go.
  if (L.empty()) refuse(fn, "the loss tensor is empty");
  std::vector<FPArray> x, y;
  x.reserve(n), y.reserve(n);
  for (int i = 0; i < n; ++i) x.push_back(X[i][0]), y.push_back(Y[i][0]);
  std::vector<FPArray> diff = make_vector_float(ALICE, n), square = make_vector_float(ALICE, n);
  ElemWiseSub(n, y, x, diff);
  ElemWiseMul(n, diff, diff, square);
  getLoss(n, square, L);
}

// D = (X - Y) * 2 / (s1 * s2), element by element. With s1 = 2 and s2 = 3 the factor is 2/6, so X
// = 3 and Y = 1.5 give 0.5.
void getOutDer(int s1, int s2, Tensor2& X, Tensor2& Y, Tensor2& D) {
  const vesk::RefusingMemory memory("getOutDer");
  const char* fn = "getOutDer";
  if (s1 <= 0 || s2 <= 0) return;
  // The product is formed in 64 bits, since the int n below would overflow first: 65536 * 32768 is
  // INT_MAX + 1.
  if (static_cast<long long>(s1) * s2 > INT_MAX) refuse(fn, "s1 * s2 does not fit an int");
  check_rows(fn, "X", X, s1, s2);
  check_rows(fn, "Y", Y, s1, s2);
  check_rows(fn, "D", D, s1, s2);
  if (X[0][0].size < 1) refuse(fn, "X[0][0], which gives the format, is empty");
  const int n = s1 * s2;
  // Row-major flattening: element (i, j) lands at i * s2 + j, the index that the final loop reads
  // back. With s2 = 3, (1, 2) is entry 5.
  std::vector<FPArray> x, y;
  x.reserve(n), y.reserve(n);
  for (int i = 0; i < s1; ++i)
    for (int j = 0; j < s2; ++j) x.push_back(X[i][j]), y.push_back(Y[i][j]);
  std::vector<FPArray> t = make_vector_float(ALICE, n);
  ElemWiseSub(n, x, y, t);
  const float c = static_cast<float>(2.0 / static_cast<double>(n));
  std::vector<FPArray> k = constants(n, c, X[0][0].m_bits, X[0][0].e_bits);
  ElemWiseMul(n, t, k, t);  // written back after every worker has finished
  for (int i = 0; i < s1; ++i)
    for (int j = 0; j < s2; ++j) D[i][j] = t[i * s2 + j];
}

// The factor is entered as ALICE's input in the format of in[0], then multiplied element-wise like
// any other operand.
void scalarMultiplication(int n, float c, std::vector<FPArray>& in, std::vector<FPArray>& out) {
  const vesk::RefusingMemory memory("scalarMultiplication");
  const char* fn = "scalarMultiplication";
  if (n <= 0) return;
  check_first(fn, "in", in, n);
  std::vector<FPArray> k = constants(n, c, in[0].m_bits, in[0].e_bits);
  ElemWiseMul(n, in, k, out);
}

void AllOneDividedBySizeArray(int n, std::vector<FPArray>& out) {
  const vesk::RefusingMemory memory("AllOneDividedBySizeArray");
  const char* fn = "AllOneDividedBySizeArray";
  if (n <= 0) return;
  check_first(fn, "out", out, n);
  // out[0] is read for its format before the loop overwrites it, so out must already hold
  // formatted elements. Dividing 1.0 rather than 1 keeps the fraction: n = 4 gives 0.25, not 0.
  const FPArray v = __fp_op->input<float>(ALICE, 1, static_cast<float>(1.0 / n), out[0].m_bits, out[0].e_bits, true);
  for (int i = 0; i < n; ++i) out[i] = v;
}
