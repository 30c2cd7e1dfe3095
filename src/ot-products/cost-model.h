#pragma once
// How the products split their OT work: which operand goes bitwise and how the bit planes of the
// cross terms are cut into batches. Pure functions of public values, so both parties agree.
#include <cstdint>
#include <vector>

namespace ot_products {

// At most this many message words in one batch, so that the buffers of a wide layer stay bounded.
constexpr int64_t kMaxBatchWords = int64_t{1} << 24;

// The element-wise rule for MultMode::None: true when y is the cheaper bitwise operand.
bool hadamard_y_bitwise(int64_t n, int bwX, int bwY, int bwZ);

// One batch of correlated OTs: planes [plane, plane + planes) of entries [entry, entry + entries).
// A batch holds either whole bit planes or part of one plane.
struct OTBatch {
  int plane, planes;
  int64_t entry, entries;
  int64_t ots() const { return planes * entries; }
};

// The announced figures of a cross-term run: num_ot = bw * E and the batch formula
// E * ceil(2^24 / (E * o)) evaluated in single precision.
struct CrossTermPlan {
  int64_t num_ot, max_num_ot, batch_size;
  std::vector<OTBatch> batches;
};

// E entries of width bw, o messages per entry. Batches are whole planes while a plane has at most
// max_words messages (as many planes as fit), and parts of at most max_words words otherwise.
CrossTermPlan plan_cross_terms(int64_t E, int64_t o, int bw, int64_t max_words = kMaxBatchWords);

// Entries of o messages each, cut into parts of at most max_words words (at least one entry).
std::vector<OTBatch> plan_entries(int64_t E, int64_t o, int64_t max_words = kMaxBatchWords);

}  // namespace ot_products
