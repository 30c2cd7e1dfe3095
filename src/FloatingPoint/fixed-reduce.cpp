// FixOp: the maximum and the sum of each array of a vector, by a pairwise tree over all arrays at
// once, so that the number of levels and not the number of arrays sets the rounds.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "FloatingPoint/fixed-op.h"
#include "FloatingPoint/progress-line.h"
#include "utils/array_size.h"

using vesk::arrays::progress;

FixArray FixOp::pairwise_tree(const std::vector<FixArray>& x, bool verbose,
                              const std::function<FixArray(const FixArray& A, const FixArray& B)>& combine) {
  const FixArray& head = x[0];
  const int N = static_cast<int>(x.size()), L = head.size;
  // The first level's operands hold N * (L / 2) elements; refused before anything is allocated.
  vesk::int_array_size(N, L / 2);
  // Transposed: candidate i of every array lies at words i * N .. i * N + N - 1.
  std::vector<uint64_t> z(static_cast<size_t>(L) * N);
  for (int j = 0; j < N; ++j)
    for (int i = 0; i < L; ++i) z[static_cast<size_t>(i) * N + j] = x[j].data[i];
  std::vector<uint64_t> left(static_cast<size_t>(L / 2) * N), right(left.size());
  auto say = [verbose](const std::string& line) {
    if (verbose) progress(line);
  };

  for (int c = L; c > 1;) {
    say(std::to_string(c));
    const int odd = c % 2, pairs = c / 2;
    const size_t block = static_cast<size_t>(N);
    for (int p = 0; p < pairs; ++p) {
      std::copy_n(z.data() + (odd + 2 * p) * block, N, left.data() + p * block);
      std::copy_n(z.data() + (odd + 2 * p + 1) * block, N, right.data() + p * block);
    }
    const int count = N * pairs;  // at most N * (L / 2)
    say("N*num_cmps_curr:" + std::to_string(count));
    // Each party enters its own shares: A and B stay secret.
    const FixArray A = input(party, count, left.data(), head.signed_, head.ell, head.s);
    const FixArray B = input(party, count, right.data(), head.signed_, head.ell, head.s);
    say("OK here");
    const FixArray M = combine(A, B);
    say("OK here4");
    // Results go to z_odd .. z_(odd + pairs - 1): z_0 waits when c is odd.
    std::copy_n(M.data, count, z.data() + odd * block);
    c = odd + pairs;
  }
  FixArray r(head.party, N, head.signed_, head.ell, head.s);
  std::copy_n(z.data(), N, r.data);
  return r;
}

FixArray FixOp::max(const std::vector<FixArray>& x) {
  return pairwise_tree(x, true, [this](const FixArray& A, const FixArray& B) {
    const BoolArray cmp = LT(B, A);
    progress("OK here2");
    FixArray M = if_else(cmp, A, B);
    progress("OK here3");
    return M;
  });
}

FixArray FixOp::max_galder(const std::vector<FixArray>& x) {
  return pairwise_tree(x, false, [this](const FixArray& A, const FixArray& B) {
    const FixArray b = B2A(LT(B, A), false, A.ell);
    return add(mul(sub(A, B), b, A.ell), B);
  });
}

FixArray FixOp::tree_sum(const std::vector<FixArray>& x) {
  return pairwise_tree(x, false, [this](const FixArray& A, const FixArray& B) { return add(A, B); });
}
