// Bad sizes are refused by name on each party before anything is printed or sent
// (support/refusal.h). Sizes past 2^31 - 1 that a layer can count are computed: the pooling layers
// on an image of more than 2^31 elements.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <climits>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "support/refusal.h"
#include "support/two_party.h"
#include "uniform/uniform_api.h"
#include "uniform_session.h"
#include "utils/prime_table.h"

namespace {

// One row of the table: a call with bad arguments and the message it must end with. The name
// becomes part of the test's name, so it has to be unique and made of letters, digits or
// underscores, as gtest requires.
struct Refusal {
  const char* name;
  std::function<void(uint64_t* w)> call;  // w: a buffer larger than any case reads
  // Holds the function's name and the offending numbers, so a change to a check's wording or order
  // must be matched here.
  const char* line;
};

// Two wordings differ on purpose: "is not positive" refuses 0 as well, while "is negative", used
// for paddings and for the sizes of the func and print helpers, lets 0 pass. Geometry lines quote
// computed numbers. A 5x3 filter on a 2x4 image padded by 1 meets 4x6, and 5 exceeds 4. At stride
// 2 a 363x362 filter has 182x181 taps per phase, 32942 in total and over 32768. Paddings of
// INT_MAX on 4 rows give 4 + 4294967294 = 4294967298 positions, which shows the sum was made in 64
// bits.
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
    // The reveal helpers send size words: a negative size was cast to a huge byte count.
    {"ReconstructSize", [](uint64_t* w) { funcReconstruct2PCCons(reinterpret_cast<long*>(w), w, -1); },
     "error: funcReconstruct2PCCons: size = -1 is negative"},
    {"PrintReconstructedSize", [](uint64_t* w) { printAllReconstructedValuesSigned(-3, w); },
     "error: printAllReconstructedValuesSigned: size = -3 is negative"},
    {"TruncationIdealSize", [](uint64_t* w) { funcTruncationIdeal(-1, w, 4); },
     "error: funcTruncationIdeal: size = -1 is negative"},
    // Counts past INT_MAX, which the thread split and the protocols take as an int.
    {"MaxPoolWindowsPastIntMax",  // 65536 x 65536 windows: 2^32, an int 0
     [](uint64_t* w) { MaxPool(1, 65536, 65536, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 65536, 65536, 1, w, w); },
     "error: MaxPool: N*H*W*C = 4294967296 exceeds 2147483647, the largest count it takes"},
    {"AvgPoolWindowsPastIntMax",
     [](uint64_t* w) { AvgPool(1, 65537, 65537, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 65537, 65537, 1, w, w); },
     "error: AvgPool: N*H*W*C = 4295098369 exceeds 2147483647, the largest count it takes"},
    {"MaxPoolWindowCellsPastIntMax",
     [](uint64_t* w) { MaxPool(1, 1, 1, 1, 65536, 32768, 0, 0, 0, 0, 1, 1, 1, 65536, 32768, 1, w, w); },
     "error: MaxPool: ksizeH*ksizeW = 2147483648 exceeds 2147483647, the largest count it takes"},
    // Paddings of INT_MAX above and below: in int their sum wrapped to -2 and matched H = 2.
    {"MaxPoolPaddingsDoNotWrap",
     [](uint64_t* w) { MaxPool(1, 2, 1, 1, 1, 1, INT_MAX, INT_MAX, 0, 0, 1, 1, 1, 4, 1, 1, w, w); },
     "error: MaxPool: the window geometry gives 4294967298x1 positions, not the output's 2x1"},
    {"Conv2DHeightPastInt32",
     [](uint64_t* w) { Conv2DWrapper(1, int64_t{1} << 31, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, w, w, w); },
     "error: Conv2DWrapper: H = 2147483648 exceeds 2147483647, the largest count it takes"},
    {"Conv2DPaddedHeightPastInt32",
     [](uint64_t* w) { Conv2DWrapper(1, INT_MAX - 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 1, 1, w, w, w); },
     "error: Conv2DWrapper: H + zPadHLeft + zPadHRight = 2147483648 exceeds 2147483647, the largest count it takes"},
};

// Test names show the case, not the bytes of the struct.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

// Empty because a case needs no set-up in the test process; the class just carries the table row
// to the test body.
class UniformRefusal : public testing::TestWithParam<Refusal> {};

// Runs once per table row, for both roles. The body does not start the interface, so the parties
// have no channel between them: the refusal must come from the arguments alone, and a layer that
// went on to its protocol would not end with the expected line.
TEST_P(UniformRefusal, BothPartiesStopWithTheLineBeforeAnyTraffic) {
  const Refusal& r = GetParam();
  vesk_test::expect_refused_by_both(
      [&](int role) {
        // The interface reads its role and settings from globals, so they are set before the call.
        party = role;
        num_threads = 2;
        // No start-up call precedes the layer, so the modulus is set by hand for the field width
        // of this build; the range check on the field divisor depends on it. A width without a
        // table entry throws here.
        prime_mod = vesk::default_prime_mod.at(bitlength);
        // One buffer stands in for inputs, model and output alike. The cases that count 2^31 cells
        // and more name far more than these 1024 words, so they must be refused before the first
        // read.
        std::vector<uint64_t> words(1024, 0);
        r.call(words.data());
      },
      r.line);
}

// The last argument names each test after its row instead of its index, so a filter can pick a
// case by name and adding a row does not rename the others.
INSTANTIATE_TEST_SUITE_P(Layers, UniformRefusal, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// 1 x 32769 x 65536 x 1, 2^31 + 65536 words reserved and only the eight cells the 1x2 windows at
// strides 32768 and 65534 read written: the last window reads index 2^31 + 65535, which int
// indices turned into a wild address (or, under clang, a zero).
TEST(UniformLargeSizes, PoolingReadsAnImageOfMoreThanTwoToThe31Elements) {
  // Held in 64 bits because the products below pass 2^31: rows * cols is 2147549184, which an int
  // cannot hold.
  const int64_t rows = 32769, cols = 65536;
  // About 16 GiB of address space for each party.
  const size_t bytes = static_cast<size_t>(rows * cols) * sizeof(uint64_t);
  auto res = vesk_test::run_uniform({2, ""}, [&](vesk_test::Checker& check) {
    // Anonymous pages read as zero and take memory when first touched, and MAP_NORESERVE asks for
    // no swap to back the rest. Each child therefore uses a few pages of the whole range. A vector
    // would write all of it.
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // Recorded before the early return, so that a failed mapping counts as a failed check and not
    // as a test that passed without running a layer.
    check.local("mmap", p != MAP_FAILED);
    if (p == MAP_FAILED) return;
    auto* image = static_cast<uint64_t*>(p);
    // Pairs of neighbouring columns, one pair per window: rows 0 and 32768, starting at columns 0
    // and 65534. Since cols is 64 bits wide, 32768 * cols is computed without overflow and gives
    // 2^31.
    const std::vector<int64_t> cells = {0, 1, 65534, 65535, 32768 * cols, 32768 * cols + 1, 32768 * cols + 65534,
                                        32768 * cols + 65535};
    // In window order: (3, -1), (5, 4), (-7, 8) and (9, 2). The larger value comes first in some
    // pairs and second in another, so reading one column alone gives a wrong maximum.
    const std::vector<int64_t> values = {3, -1, 5, 4, -7, 8, 9, 2};
    const auto shares = vesk_test::field_shares(values, 53);
    // The untouched cells are zero at both parties and so are shares of zero. A window read from
    // the wrong place inside the image would thus bring in zeros and miss the expected values.
    for (size_t k = 0; k < cells.size(); ++k) image[cells[k]] = shares[k];
    std::vector<uint64_t> out(4);
    // The output is 2x2: (32769 - 1) / 32768 + 1 = 2 rows and (65536 - 2) / 65534 + 1 = 2 columns.
    // The strides place the second window of each direction exactly at the image's end.
    MaxPool(1, 2, 2, 1, 1, 2, 0, 0, 0, 0, 32768, 65534, 1, rows, cols, 1, image, out.data());
    check.field("MaxPool", out, {3, 5, 8, 9});
    // Reads the same image again, so the maximum layer must have left it unchanged. The third
    // window sums to 1 and must round down to 0.
    AvgPool(1, 2, 2, 1, 1, 2, 0, 0, 0, 0, 32768, 65534, 1, rows, cols, 1, image, out.data());
    check.field("AvgPool", out, {1, 4, 0, 5});  // floor(2 / 2), floor(9 / 2), floor(1 / 2), floor(11 / 2)
    // Comes after both layers, as each reads the image through the raw pointer.
    munmap(p, bytes);
  });
  // The signal is printed because an index gone wrong at this size is likely to end a party by a
  // memory fault, which leaves no message of its own.
  for (const auto* r : {&res.alice, &res.bob})
    EXPECT_TRUE(r->exited(0)) << "status " << r->exit_status << ", signal " << r->signal << "\n" << r->err;
}

}  // namespace
