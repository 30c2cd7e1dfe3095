// FPMath: the row softmax on floating point. Every step works on all rows at once (one maximum
// tournament, one subtraction, one exponential, the sums, one division), so the rounds depend on
// the row length only; the layouts below exist only to batch those calls.
#include <utility>
#include <vector>

#include "FloatingPoint/fixed-real.h"
#include "FloatingPoint/fp-math.h"

namespace {

void copy_element(FPArray& to, int i, const FPArray& from, int j) {
  to.s[i] = from.s[j], to.z[i] = from.z[j], to.m[i] = from.m[j], to.e[i] = from.e[j];
}

// Element i n + j = v[i] for j < n.
FPArray broadcast(const FPArray& v, int n, int party) {
  FPArray r(party, vesk::int_array_size(v.size, n), v.m_bits, v.e_bits);
  for (int i = 0; i < v.size; ++i)
    for (int j = 0; j < n; ++j) copy_element(r, i * n + j, v, i);
  return r;
}

// The N rows of n of a flattened array.
std::vector<FPArray> row_form(const FPArray& flat, int N, int n, int party) {
  std::vector<FPArray> rows;
  rows.reserve(N);
  for (int i = 0; i < N; ++i) {
    FPArray r = flat.subset(i * n, (i + 1) * n);
    r.party = party;
    rows.push_back(std::move(r));
  }
  return rows;
}

// Column j of the N rows of n holds element (i, j) at i.
std::vector<FPArray> column_form(const FPArray& flat, int N, int n, int party) {
  std::vector<FPArray> cols;
  cols.reserve(n);
  for (int j = 0; j < n; ++j) {
    FPArray c(party, N, flat.m_bits, flat.e_bits);
    for (int i = 0; i < N; ++i) copy_element(c, i, flat, i * n + j);
    cols.push_back(std::move(c));
  }
  return cols;
}

// e^(x - max) of every element of the rows, flattened row by row.
FPArray shifted_exponentials(FPMath& m, const std::vector<FPArray>& rows) {
  const int n = rows[0].size;
  const FPArray M = broadcast(m.fp_op->max(rows), n, m.party);
  // M - X exactly, sorted and bounds-checked, then negated: every element is at most 0.
  const FPArray D = m.fp_op->flip_sign(m.fp_op->sub(M, concat(rows), false, true, true));
  return m.exp(D);
}

}  // namespace

std::vector<FPArray> FPMath::softmax_tolvane(const std::vector<FPArray>& rows) {
  fixed_real::flat_size(rows);
  const int N = static_cast<int>(rows.size()), n = rows[0].size;
  const FPArray E = shifted_exponentials(*this, rows);
  // The tree over the columns, an odd level carrying its first column: FPOp::treesum's.
  const FPArray S = fp_op->treesum(row_form(E, N, n, party));
  const FPArray Q = fp_op->div(std::vector<FPArray>{E}, broadcast(S, n, party), false, true)[0];
  return row_form(Q, N, n, party);
}

std::vector<FPArray> FPMath::softmax_brisel(const std::vector<FPArray>& rows) {
  fixed_real::flat_size(rows);
  const int N = static_cast<int>(rows.size()), n = rows[0].size;
  if (rows[0].m_bits == 7 && rows[0].e_bits == 8) {
    std::vector<FPArray> wide;
    wide.reserve(N);
    for (const FPArray& r : rows) wide.push_back(fp_op->bfloat16_to_FP32(r));
    return row_form(fp_op->FP32_to_bfloat16(concat(softmax_brisel(wide))), N, n, party);
  }
  const FPArray E = shifted_exponentials(*this, rows);
  std::vector<FPArray> by_row = row_form(E, N, n, party);
  const int mb = by_row[0].m_bits, eb = by_row[0].e_bits;
  const FPArray S = fp_op->general_vector_sum(by_row, mb, mb, mb, eb);
  const std::vector<FPArray> Q = fp_op->div(column_form(E, N, n, party), S, false, true);
  // The n quotient columns of N, transposed back to rows.
  return column_form(concat(Q), n, N, party);
}
