// Bad sizes are refused by name on each party before anything is printed or sent. The layer runs
// in a process of its own with no channel set up: one that reached its frame or sent a byte
// would crash on the missing channel instead of exiting with its line.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "support/two_party.h"
#include "uniform/uniform_api.h"
#include "utils/prime_table.h"

namespace {

struct Refusal {
  const char* name;
  std::function<void(uint64_t* w)> call;  // w: a buffer larger than any case reads
  const char* line;
};

const Refusal kRefusals[] = {
    {"ReluZero", [](uint64_t* w) { Relu(0, w, w, 8, true); }, "error: Relu: size = 0 is not positive"},
    {"ReluNegative", [](uint64_t* w) { Relu(-4, w, w, 8, false); }, "error: Relu: size = -4 is not positive"},
    {"Max", [](uint64_t* w) { Max(0, w, 1, w, 8, false); }, "error: Max: size = 0 is not positive"},
    {"Min", [](uint64_t* w) { Min(-1, w, 1, w, 8, true); }, "error: Min: size = -1 is not positive"},
    {"HardSigmoid", [](uint64_t* w) { HardSigmoid(0, w, w, 8, false); }, "error: HardSigmoid: size = 0 is not positive"},
    {"MaxPoolN", [](uint64_t* w) { MaxPool(0, 2, 2, 1, 2, 2, 0, 0, 0, 0, 2, 2, 0, 4, 4, 1, w, w); },
     "error: MaxPool: N = 0 is not positive"},
    {"MaxPoolStride", [](uint64_t* w) { MaxPool(1, 2, 2, 1, 2, 2, 0, 0, 0, 0, 0, 2, 1, 4, 4, 1, w, w); },
     "error: MaxPool: strideH = 0 is not positive"},
    {"MaxPoolPadding", [](uint64_t* w) { MaxPool(1, 2, 2, 1, 2, 2, -1, 0, 0, 0, 2, 2, 1, 4, 4, 1, w, w); },
     "error: MaxPool: zPadHLeft = -1 is negative"},
    {"AvgPoolImage", [](uint64_t* w) { AvgPool(1, 2, 2, 1, 2, 2, 0, 0, 0, 0, 2, 2, 1, 4, 0, 1, w, w); },
     "error: AvgPool: imgW = 0 is not positive"},
    // A 5x5 window on a 3x3 image fits nowhere.
    {"AvgPoolWindowLargerThanImage", [](uint64_t* w) { AvgPool(1, 1, 1, 1, 5, 5, 0, 0, 0, 0, 2, 2, 1, 3, 3, 1, w, w); },
     "error: AvgPool: the window geometry gives 0x0 positions, not the output's 1x1"},
    {"ArgMaxS2", [](uint64_t* w) { ArgMax(1, 0, w, w); }, "error: ArgMax: s2 = 0 is not positive"},
    {"ArgMaxS1", [](uint64_t* w) { ArgMax(0, 4, w, w); }, "error: ArgMax: s1 = 0 is not positive"},
    {"MatMul2DS1", [](uint64_t* w) { MatMul2D(0, 3, 2, w, w, w, false); }, "error: MatMul2D: s1 = 0 is not positive"},
    {"MatMul2DS2", [](uint64_t* w) { MatMul2D(1, 0, 2, w, w, w, false); }, "error: MatMul2D: s2 = 0 is not positive"},
    {"MatMul2DS3", [](uint64_t* w) { MatMul2D(1, 3, -2, w, w, w, true); }, "error: MatMul2D: s3 = -2 is not positive"},
    {"Conv2DH", [](uint64_t* w) { Conv2DWrapper(1, 0, 4, 1, 3, 3, 2, 1, 1, 1, 1, 1, 1, w, w, w); },
     "error: Conv2DWrapper: H = 0 is not positive"},
    {"Conv2DCO", [](uint64_t* w) { Conv2DWrapper(1, 4, 4, 1, 3, 3, -1, 1, 1, 1, 1, 1, 1, w, w, w); },
     "error: Conv2DWrapper: CO = -1 is not positive"},
    {"Conv2DStride", [](uint64_t* w) { Conv2DWrapper(1, 4, 4, 1, 3, 3, 2, 1, 1, 1, 1, 1, 0, w, w, w); },
     "error: Conv2DWrapper: strideW = 0 is not positive"},
    {"Conv2DPadding", [](uint64_t* w) { Conv2DWrapper(1, 4, 4, 1, 3, 3, 2, 1, 1, 1, -2, 1, 1, w, w, w); },
     "error: Conv2DWrapper: zPadWRight = -2 is negative"},
    {"Conv2DFilterLargerThanImage", [](uint64_t* w) { Conv2DWrapper(1, 2, 4, 1, 5, 3, 2, 1, 1, 1, 1, 1, 1, w, w, w); },
     "error: Conv2DWrapper: the 5x3 filter is larger than the padded 4x6 image"},
    // Any image is cut into pieces, but one stride phase's window must fit a ciphertext half.
    {"Conv2DWindowBeyondAHalf",
     [](uint64_t* w) { Conv2DWrapper(1, 200, 200, 1, 182, 181, 1, 0, 0, 0, 0, 1, 1, w, w, w); },
     "error: Conv2DWrapper: the 182x181 filter at stride 1x1 cannot be laid out: its window of 182x181 taps in one "
     "stride phase exceeds the 32768 slots of a ciphertext half"},
    {"Conv2DGroupWindowBeyondAHalf",
     [](uint64_t* w) { Conv2DGroupWrapper(1, 400, 400, 2, 363, 362, 2, 0, 0, 0, 0, 2, 2, 2, w, w, w); },
     "error: Conv2DGroupWrapper: the 363x362 filter at stride 2x2 cannot be laid out: its window of 182x181 taps in "
     "one stride phase exceeds the 32768 slots of a ciphertext half"},
    {"Conv2DGroupG", [](uint64_t* w) { Conv2DGroupWrapper(1, 4, 4, 2, 3, 3, 2, 1, 1, 1, 1, 1, 1, 0, w, w, w); },
     "error: Conv2DGroupWrapper: G = 0 is not positive"},
    {"Conv2DGroupCI", [](uint64_t* w) { Conv2DGroupWrapper(1, 4, 4, 0, 3, 3, 2, 1, 1, 1, 1, 1, 1, 1, w, w, w); },
     "error: Conv2DGroupWrapper: CI = 0 is not positive"},
    {"ElemWiseActModelVectorMult", [](uint64_t* w) { ElemWiseActModelVectorMult(0, w, w, w); },
     "error: ElemWiseActModelVectorMult: size = 0 is not positive"},
    {"ElemWiseVectorPublicDivSize", [](uint64_t* w) { ElemWiseVectorPublicDiv(0, w, 3, w); },
     "error: ElemWiseVectorPublicDiv: size = 0 is not positive"},
    {"ElemWiseVectorPublicDivDivisor", [](uint64_t* w) { ElemWiseVectorPublicDiv(4, w, 0, w); },
     "error: ElemWiseVectorPublicDiv: divisor = 0 is not positive"},
    {"ScaleDown", [](uint64_t* w) { ScaleDown(0, w, 8); }, "error: ScaleDown: size = 0 is not positive"},
    {"FieldDivSize", [](uint64_t* w) { funcFieldDivWrapper(-1, w, w, 4, nullptr); },
     "error: funcFieldDivWrapper: size = -1 is negative"},
    {"FieldDivDivisor", [](uint64_t* w) { funcFieldDivWrapper(4, w, w, 0, nullptr); },
     "error: funcFieldDivWrapper: divisor = 0 does not lie between 1 and prime_mod - 1"},
    {"RingTruncSize", [](uint64_t* w) { funcTruncateTwoPowerRingWrapper(-2, w, w, 3, nullptr, true); },
     "error: funcTruncateTwoPowerRingWrapper: size = -2 is negative"},
    {"RingAvgPoolSize", [](uint64_t* w) { funcAvgPoolTwoPowerRingWrapper(-2, w, w, 3); },
     "error: funcAvgPoolTwoPowerRingWrapper: size = -2 is negative"},
};

// Test names show the case, not the bytes of the struct.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class UniformRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(UniformRefusal, BothPartiesStopWithTheLineBeforeAnyTraffic) {
  const Refusal& r = GetParam();
  for (int role : {ALICE, BOB}) {
    const auto res = vesk_test::run_process(
        [&] {
          party = role;
          num_threads = 2;
          prime_mod = vesk::default_prime_mod.at(bitlength);
          std::vector<uint64_t> words(1024, 0);
          r.call(words.data());
          return 0;
        },
        vesk_test::seconds(20));
    EXPECT_TRUE(res.exited(1)) << "party " << role << ": status " << res.exit_status << ", signal " << res.signal
                               << "\n" << res.err;
    EXPECT_NE(res.err.find(std::string(r.line) + "\n"), std::string::npos) << "party " << role << ": " << res.err;
    EXPECT_EQ(res.out, "") << "party " << role;
  }
}

INSTANTIATE_TEST_SUITE_P(Layers, UniformRefusal, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

}  // namespace
