// Memory refused on one worker of one party inside a floating-point MatMul at 4 threads: that
// party ends at once with "error: MatMul: out of memory" and status 1, instead of keeping the
// worker's exception while its other workers wait on the peer; the peer, left on a closed
// channel, ends with status 1 naming the port.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flp_session.h"
#include "support/refusal.h"
#include "support/refused_allocation.h"
#include "support/sanitizer.h"

TEST(FlpMemory, RefusedOnAWorkerOfMatMulEndsBothParties) {
#ifdef VESK_SANITIZED
  GTEST_SKIP() << "the sanitizer's allocator replaces the refusing one";
#endif
  constexpr int n = 16;
  const auto res = vesk_test::run_flp(
      {"nt=4"},
      [](vesk_test::FlpChecker&) {
        const std::vector<float> values(n * n, 0.5f);
        Tensor2 A = vesk_test::shared_matrix(values, n, n, 1), B = vesk_test::shared_matrix(values, n, n, 2);
        Tensor2 C = make_vector_float(ALICE, n, n);
        if (__party == ALICE) vesk_test::refuse_next_allocation(1, true);  // the first on a worker
        MatMul(n, n, n, A, B, C);
      },
      nullptr, vesk_test::seconds(60));
  vesk_test::expect_refused_alone(res.alice, res.bob, "error: MatMul: out of memory");
}
