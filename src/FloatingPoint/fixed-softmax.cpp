// Row-wise softmax of fixed-point rows: the row maxima, the exponentials of x - max, the row sums
// and one division, every step over all rows at once.

#include "FloatingPoint/fixed-real.h"
#include "FloatingPoint/fp-math.h"
#include "FloatingPoint/progress-line.h"

using fixed_real::broadcast;
using fixed_real::flat_size;
using fixed_real::row_split;
using vesk::arrays::progress;

namespace {

// The M row sums of a flattened M x N array, modulo 2^ell; local, so the order of the additions
// changes nothing.
FixArray row_sums(const FixArray& E, int M, int N, int party) {
  FixArray S(party, M, E.signed_, E.ell, E.s);
  const uint64_t mask = ring_mask(E.ell);
  for (int i = 0; i < M; ++i) {
    uint64_t sum = 0;
    for (int j = 0; j < N; ++j) sum += E.data[static_cast<int64_t>(i) * N + j];
    S.data[i] = sum & mask;
  }
  return S;
}

}  // namespace

std::pair<FixArray, std::vector<FixArray>> FPMath::softmax_fix(const std::vector<FixArray>& rows) {
  flat_size(rows);
  const int M = static_cast<int>(rows.size()), N = rows[0].size;
  progress("begin max");
  const FixArray mx = fix->max(rows);
  progress("end max");
  const FixArray Mb = broadcast(mx, N, party);
  progress("begin concat");
  const FixArray D = fix->sub(concat(rows), Mb);
  progress("begin exp");
  auto [Z, E] = exp4(D);
  progress("reduce exp");
  E = fix->reduce(E, 19);
  FixArray S = row_sums(E, M, N, party);
  S.signed_ = false;
  progress("dix batch");
  FixArray Q = fix->div_batch(E, S, N, 19, rows[0].s, false);
  progress("extend");
  Q = fix->extend(Q, rows[0].ell);
  return {std::move(Z), row_split(Q, M, N, party, rows[0].signed_)};
}

std::vector<FixArray> FPMath::softmax_fix_galder_1(const std::vector<FixArray>& rows) {
  flat_size(rows);
  const int M = static_cast<int>(rows.size()), N = rows[0].size, ell = rows[0].ell, s = rows[0].s;
  const FixArray mx = fix->max_galder(rows);
  const FixArray E = lookup_table_exp(fix->sub(concat(rows), broadcast(mx, N, party)));
  FixArray Sb = broadcast(row_sums(E, M, N, party), N, party);
  Sb.signed_ = false;
  return row_split(fix->div(E, Sb, ell, s, false), M, N, party, rows[0].signed_);
}
