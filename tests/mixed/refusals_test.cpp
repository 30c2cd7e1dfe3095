// Element counts past 2^31 - 1, which the layers' work splits and building blocks take as an int,
// are refused by name on each party before anything is printed, allocated or sent
// (support/refusal.h); memory refused in a layer's workers ends both parties with its line.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "mixed/mixed_api.h"
#include "mixed_session.h"
#include "support/refusal.h"
#include "support/sanitizer.h"
#include "support/two_party.h"

namespace {

struct Refusal {
  const char* name;
  std::function<void(uint64_t* u, int64_t* s)> call;  // small buffers: no case reads them
  const char* line;
};

constexpr int64_t kTwoTo31 = int64_t{1} << 31;

const Refusal kRefusals[] = {
    // A 65537 x 65537 matrix whose maximum is at 200000 opened 5: I*J wrapped to 131073.
    {"ArgMax", [](uint64_t*, int64_t* s) { ArgMax(65537, 65537, 32, 32, s, s); },
     "error: ArgMax: I*J = 4295098369 exceeds 2147483647, the largest count it takes"},
    {"ArgMaxCore", [](uint64_t* u, int64_t*) { ArgMax(u, 65537, 65537, 32, 32, u); },
     "error: ArgMax: I*J = 4295098369 exceeds 2147483647, the largest count it takes"},
    // The row split took I as an int: at 2^31 nothing was computed, at 2^32 + 4 four rows.
    {"MatMulRows",
     [](uint64_t* u, int64_t*) { MatMul(kTwoTo31, 1, 1, 1, 1, 0, 0, 1, 8, 8, 16, 16, u, u, u, nullptr, true); },
     "error: MatMul: I = 2147483648 exceeds 2147483647, the largest count it takes"},
    {"MatMulRowsSigned",
     [](uint64_t*, int64_t* s) { MatMul(2 * kTwoTo31 + 4, 1, 1, 1, 1, 0, 0, 1, 8, 8, 16, 16, s, s, s, nullptr, false); },
     "error: MatMul: I = 4294967300 exceeds 2147483647, the largest count it takes"},
    {"MatMulOutputs",
     [](uint64_t* u, int64_t*) { MatMul(65536, 1, 65536, 1, 1, 0, 0, 1, 8, 8, 16, 16, u, u, u, nullptr, true); },
     "error: MatMul: I*K = 4294967296 exceeds 2147483647, the largest count it takes"},
    // At I*J = 2^32 + 256, 256 products were computed.
    {"MulCir", [](uint64_t*, int64_t* s) { MulCir(16777217, 256, 1, 1, 1, 8, 8, 16, 16, s, s, s); },
     "error: MulCir: I*J = 4294967552 exceeds 2147483647, the largest count it takes"},
    {"ReLU", [](uint64_t* u, int64_t*) { ReLU(u, u, 65536, 32768, 16, 16, 0, 0); },
     "error: ReLU: I*J = 2147483648 exceeds 2147483647, the largest count it takes"},
    {"Relu6", [](uint64_t*, int64_t* s) { Relu6(1, 65536, 32768, 1, 6, 1, 16, 16, s, s); },
     "error: Relu6: N*H*W = 2147483648 exceeds 2147483647, the largest count it takes"},
    // 2^31 window positions, the products' int32 column count.
    {"Convolution",
     [](uint64_t*, int64_t* s) {
       Convolution(1, 65536, 32768, 1, 1, 1, 1, 1, 65536, 32768, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 0, 0, 1, 8, 8, 16,
                   16, s, s, s, nullptr, false);
     },
     "error: Convolution: N*HOUT*WOUT = 2147483648 exceeds 2147483647, the largest count it takes"},
    {"Sigmoid", [](uint64_t*, int64_t* s) { Sigmoid(kTwoTo31, 1, 1, 1, 16, 16, s, s); },
     "error: Sigmoid: I = 2147483648 exceeds 2147483647, the largest count it takes"},
    {"MatAdd", [](uint64_t*, int64_t* s) { MatAdd(65536, 65536, 1, 1, 1, 1, 16, 16, 16, 16, s, s, s, true); },
     "error: MatAdd: I*J = 4294967296 exceeds 2147483647, the largest count it takes"},
    {"BNorm", [](uint64_t*, int64_t* s) { BNorm(65536, 32768, 0, 0, 0, 16, 16, 16, 32, 16, s, s, s, s); },
     "error: BNorm: I*J = 2147483648 exceeds 2147483647, the largest count it takes"},
    {"reconstruct", [](uint64_t*, int64_t* s) { reconstruct(s, s, 65536, 32768, 16); },
     "error: reconstruct: I*J = 2147483648 exceeds 2147483647, the largest count it takes"},
    // A local layer: its count is 64 bits, where 2^32 * 2^32 wrapped to 0.
    {"AdjustScaleShl", [](uint64_t*, int64_t* s) { AdjustScaleShl(int64_t{1} << 32, int64_t{1} << 32, 2, s); },
     "error: AdjustScaleShl: I*J = 18446744073709551616 exceeds 9223372036854775807, the largest count it takes"},
};

// Test names show the case, not the bytes of the struct.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class MixedRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(MixedRefusal, BothPartiesStopWithTheLineBeforeAnyTraffic) {
  const Refusal& r = GetParam();
  vesk_test::expect_refused_by_both(
      [&](int role) {
        party = role;
        num_threads = 2;
        std::vector<uint64_t> u(64, 0);
        std::vector<int64_t> s(64, 0);
        r.call(u.data(), s.data());
      },
      r.line);
}

INSTANTIATE_TEST_SUITE_P(Layers, MixedRefusal, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// The address space this process may still take: its present size plus `extra` bytes.
void limit_address_space(uint64_t extra) {
  uint64_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  const rlimit limit{pages * 4096 + extra, RLIM_INFINITY};
  setrlimit(RLIMIT_AS, &limit);
}

// Each worker's first allocation, 2^26 words, needs more than the limit leaves; both parties fail
// there, before their first message.
TEST(MixedMemory, RefusedInTheWorkersEndsBothPartiesWithTheLayersLine) {
#ifdef VESK_SANITIZED
  GTEST_SKIP() << "the sanitizer's allocator reserves its own address space";
#endif
  auto res = vesk_test::run_mixed(2, [](vesk_test::MixedChecker&) {
    std::vector<uint64_t> w(16);
    limit_address_space(uint64_t{256} << 20);
    // As in a program that does not catch it: the exception ends at the noexcept boundary.
    [&]() noexcept { MulCir(int64_t{1} << 27, 1, 1, 1, 1, 8, 8, 16, 16, w.data(), w.data(), w.data()); }();
  });
  for (const auto* r : {&res.alice, &res.bob}) {
    EXPECT_TRUE(r->exited(1)) << "status " << r->exit_status << ", signal " << r->signal << "\n" << r->err;
    EXPECT_NE(r->err.find("error: MulCir: out of memory\n"), std::string::npos) << r->err;
  }
}

}  // namespace
