// A two-party program of its own on the mixed-width interface, built against vesk with
// add_subdirectory. BOB holds a vector of four 8-bit numbers, ALICE a 4 x 3 matrix of 8-bit
// weights; together they compute ReLU(x W) with 16-bit products and a 12-bit result, which BOB
// alone learns and checks against the same computation in the clear.
//
//   consumer <party: 1 = ALICE, 2 = BOB> <port> [server address] [threads]
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "mixed/mixed_api.h"

namespace {

constexpr int J = 4, K = 3;
constexpr int BW_IN = 8, BW_PROD = 16, BW_OUT = 12;

const std::vector<int64_t> kInput = {12, -7, 20, 3};                                   // BOB's
const std::vector<int64_t> kWeights = {5, -3, 9, 11, 2, -14, -6, 8, 1, 4, -10, 7};  // ALICE's, row-major

std::vector<int64_t> clear_result() {
  std::vector<int64_t> y(K, 0);
  for (int k = 0; k < K; ++k) {
    for (int j = 0; j < J; ++j) y[k] += kInput[j] * kWeights[j * K + k];
    if (y[k] < 0) y[k] = 0;
  }
  return y;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <party: 1 = ALICE, 2 = BOB> <port> [server address] [threads]\n", argv[0]);
    return 2;
  }
  party = std::atoi(argv[1]);
  port = std::atoi(argv[2]);
  if (argc > 3) address = argv[3];
  num_threads = argc > 4 ? std::atoi(argv[4]) : 2;
  if (party != ALICE && party != BOB) {
    std::fprintf(stderr, "party must be 1 (ALICE) or 2 (BOB)\n");
    return 2;
  }

  // Each party enters its own values as its share; the other party's share of them is zero.
  std::vector<int64_t> x = party == BOB ? kInput : std::vector<int64_t>(J, 0);
  std::vector<int64_t> w = party == ALICE ? kWeights : std::vector<int64_t>(J * K, 0);
  std::vector<int64_t> p(K), y(K), opened(K);

  initialize();
  // dA = dB = dD = 1 and H1 = ceil(log2 J) = 2: the sums are kept whole.
  MatMul(1, J, K, 1, 1, 2, 0, 1, BW_IN, BW_IN, 64, BW_PROD, x.data(), w.data(), p.data(), nullptr, true);
  Relu6(1, 1, 1, K, 0, 1, BW_PROD, BW_OUT, p.data(), y.data());
  reconstruct(y.data(), opened.data(), 1, K, BW_OUT);
  finalize();

  if (party != BOB) return 0;
  std::printf("result:");
  for (int64_t v : opened) std::printf(" %lld", static_cast<long long>(v));
  const bool agree = opened == clear_result();
  std::printf("\nconsumer check: %s\n", agree ? "the secure run agrees with the clear computation"
                                               : "the secure run DIFFERS from the clear computation");
  return agree ? 0 : 1;
}
