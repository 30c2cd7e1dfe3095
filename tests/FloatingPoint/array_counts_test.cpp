// Element counts of the typed arrays: their sizes are ints, so a count above INT_MAX cannot be held
// and is a length error (std::bad_array_new_length) before anything is allocated, as a negative one
// is; a count they take that memory refuses is std::bad_alloc. The operations whose batches count in
// an int refuse the same way before they send anything.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <new>
#include <stdexcept>
#include <vector>

#include "fp_values.h"
#include "support/address_limit.h"
#include "support/two_party.h"
#include "utils/array_size.h"

using vesk_test::FpOpSession;
using vesk_test::with_fp_op;

namespace {

enum Made { kAllocated = 0, kBadAlloc = 1, kBadArrayNewLength = 2, kLengthError = 3 };

const char* made_name(int m) {
  switch (m) {
    case kAllocated: return "allocated";
    case kBadAlloc: return "std::bad_alloc";
    case kBadArrayNewLength: return "std::bad_array_new_length";
    case kLengthError: return "std::length_error";
    default: return "an exit or a signal";
  }
}

// How making something ended, by the most derived type of what it threw.
int outcome(const std::function<void()>& make) {
  try {
    make();
    return kAllocated;
  } catch (const std::bad_array_new_length&) {
    return kBadArrayNewLength;
  } catch (const std::bad_alloc&) {
    return kBadAlloc;
  } catch (const std::length_error&) {
    return kLengthError;
  }
}

// Headers that claim these sizes and hold no buffer: whatever reads only the sizes before it allocates
// (concat's total, an operation's batch) can be shown counts no test could allocate.
template <typename Array>
std::vector<Array> claimed(std::initializer_list<int> sizes, int party = PUBLIC) {
  std::vector<Array> v(sizes.size());
  size_t k = 0;
  for (int s : sizes) v[k].party = party, v[k++].size = s;
  return v;
}

struct Case {
  const char* why;
  std::function<void()> make;
};

}  // namespace

TEST(ArrayCounts, ACountAboveIntMaxIsALengthErrorBeforeAnythingIsAllocated) {
  const Case cases[] = {
      {"65537 x 65537 wraps to 131073 in an int", [] { FPMatrix(ALICE, 65537, 65537, 23, 8); }},
      {"65536 x 32768 is 2^31, one above INT_MAX", [] { FPMatrix(BOB, 65536, 32768, 7, 8); }},
      {"46341 x 46341, the smallest square above INT_MAX", [] { FPMatrix(PUBLIC, 46341, 46341, 23, 8); }},
      {"-2 x -3: negative dimensions with a positive product", [] { FPMatrix(ALICE, -2, -3, 23, 8); }},
      {"a shaped copy whose 65537 x 65537 wraps to the array's 131073",
       [] { FPMatrix(65537, 65537, FPArray(PUBLIC, 131073, 23, 8)); }},
      {"a shaped copy whose 65536 x 65536 wraps to an empty array's 0", [] { FPMatrix(65536, 65536, FPArray()); }},
      {"FixArrays of 3 x INT_MAX: the int total wraps to 2^31 - 3",
       [] { concat(claimed<FixArray>({INT_MAX, INT_MAX, INT_MAX})); }},
      {"BoolArrays of 2 x 2^30: the total is 2^31", [] { concat(claimed<BoolArray>({1 << 30, 1 << 30})); }},
      {"FPArrays of 3 x INT_MAX", [] { concat(claimed<FPArray>({INT_MAX, INT_MAX, INT_MAX})); }},
      {"FPArrays of INT_MAX and 1", [] { concat(claimed<FPArray>({INT_MAX, 1})); }},
  };
  for (const Case& c : cases) EXPECT_STREQ(made_name(outcome(c.make)), made_name(kBadArrayNewLength)) << c.why;

  // The edges of the shared check: the largest counts pass.
  EXPECT_EQ(vesk::int_array_size(INT_MAX), INT_MAX);
  EXPECT_EQ(vesk::int_array_size(46340, 46341), 2147441940);
  EXPECT_EQ(vesk::int_array_size(1, INT_MAX), INT_MAX);
  EXPECT_EQ(vesk::int_array_size(0, INT_MAX), 0);
  EXPECT_THROW(vesk::int_array_size(int64_t{INT_MAX} + 1), std::bad_array_new_length);
  EXPECT_THROW(vesk::int_array_size(2, 1073741824), std::bad_array_new_length);
  EXPECT_THROW(vesk::int_array_size(0, -1), std::bad_array_new_length);
}

// Each case in a child whose address space may grow by 1 GiB only: the largest counts are taken, so
// what memory refuses is std::bad_alloc, never a length error or terminate.
TEST(ArrayCounts, TheLargestCountsAreRefusedAsMemoryNotAsLengths) {
  if (!vesk_test::kNewThrowsWhenRefused) GTEST_SKIP() << "the sanitizer's allocator aborts instead of throwing";
  const Case cases[] = {
      {"FPArray of INT_MAX: 36 GiB", [] { FPArray(PUBLIC, INT_MAX, 23, 8); }},
      {"FixArray of INT_MAX: 16 GiB", [] { FixArray(ALICE, INT_MAX, true, 64, 0); }},
      {"BoolArray of INT_MAX: 2 GiB", [] { BoolArray(BOB, INT_MAX); }},
      {"FPMatrix of 46340 x 46341, just below INT_MAX", [] { FPMatrix(PUBLIC, 46340, 46341, 23, 8); }},
  };
  for (const Case& c : cases) {
    const vesk_test::ProcessResult r = vesk_test::run_process([&] {
      vesk_test::limit_growth(size_t{1} << 30);
      return outcome(c.make);
    });
    EXPECT_STREQ(made_name(r.signal == 0 ? r.exit_status : -1), made_name(kBadAlloc)) << c.why << "\n" << r.err;
  }
}

// An FPArray refused at its last buffer frees the three before it: with 2 GiB to grow by, the
// 2.25 GiB array fails and a 1 GiB array still fits after it.
TEST(ArrayCounts, ARefusedFPArrayKeepsNoneOfItsBuffers) {
  if (!vesk_test::kNewThrowsWhenRefused) GTEST_SKIP() << "the sanitizer's allocator aborts instead of throwing";
  const vesk_test::ProcessResult r = vesk_test::run_process([] {
    vesk_test::limit_growth(size_t{2} << 30);
    constexpr int n = 1 << 27;
    if (outcome([] { FPArray(PUBLIC, n, 23, 8); }) != kBadAlloc) return 10;
    return outcome([] { FixArray(PUBLIC, n, false, 64, 0); });
  });
  EXPECT_TRUE(r.exited(kAllocated)) << "status " << r.exit_status << " (" << made_name(r.exit_status) << "), signal "
                                    << r.signal << "\n" << r.err;
}

// Both parties refuse the same calls before anything is sent, so the session stays in step: the
// reveal after the table opens its value.
TEST(ArrayCounts, OperationsRefuseBatchesTheirIntCountsCannotHoldBeforeSending) {
  with_fp_op([](FpOpSession& f) {
    const int me = f.party();
    FixOp& fix = f.s.fix_op;
    FPOp& fp = f.fp;
    const Case cases[] = {
        {"FixOp::tree_sum of 3 x INT_MAX: a first level of 3 * (2^30 - 1) pairs",
         [&] { fix.tree_sum(claimed<FixArray>({INT_MAX, INT_MAX, INT_MAX}, me)); }},
        {"FixOp::max of the same", [&] { fix.max(claimed<FixArray>({INT_MAX, INT_MAX, INT_MAX}, me)); }},
        {"FPOp::treesum of 3 x INT_MAX", [&] { fp.treesum(claimed<FPArray>({INT_MAX, INT_MAX, INT_MAX}, me)); }},
        {"FPOp::max_with_mask of 2 x 2^30: a mask of 2^31 bits",
         [&] { fp.max_with_mask(claimed<FPArray>({1 << 30, 1 << 30}, me)); }},
        {"FPOp::general_vector_sum_core of 2 x 2^30",
         [&] { fp.general_vector_sum_core(claimed<FPArray>({1 << 30, 1 << 30}, me), 23, 23, 23, 8); }},
        {"FPOp::dot_product of 3 x INT_MAX",
         [&] {
           const auto x = claimed<FPArray>({INT_MAX, INT_MAX, INT_MAX}, me);
           fp.dot_product(x, x);
         }},
    };
    for (const Case& c : cases) EXPECT_STREQ(made_name(outcome(c.make)), made_name(kBadArrayNewLength)) << c.why;
    const FixArray x = f.s.fix_in(vesk_test::Entry::Shared, {5, 7}, false, 16);
    EXPECT_EQ(f.s.reveal(x), (std::vector<uint64_t>{5, 7}));
  });
}
