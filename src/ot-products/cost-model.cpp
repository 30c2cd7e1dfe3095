// The cost model of the OT products. Integer products are taken in 64 bits: large layers overflow
// 32 bits, and for everything that fits the figures are the same.
#include "ot-products/cost-model.h"

#include <algorithm>
#include <cmath>

#include "ot-products/linear-ot.h"
#include "utils/check.h"

// Prices the dim1 x dim2 operand as the bitwise one; matmul_cross_terms calls it twice with the
// operands swapped and compares. Per message, bw 8 and bwC 16 give 72 / 2 + 64 = 100 bits, the sum
// of 16 - b over planes 0 to 7.
double cross_term_cost(int32_t dim1, int32_t dim2, int32_t dim3, int32_t bw, int32_t /*bw_other*/, int32_t bwC) {
  const int64_t entries = int64_t{dim1} * dim2;
  const int64_t tri = int64_t{bw} * bw + bw;  // bw^2 + bw: message bits summed over the bit planes, doubled
  const int64_t rect = int64_t{bwC - bw} * bw;
  return static_cast<double>(entries) *
         (dim3 * (static_cast<double>(tri) / 2 + static_cast<double>(rect)) + 128.0 * bw);
}

// msb is only tested for null, to choose the formula, and is not read.
uint64_t extension_cost(int32_t dim1, int32_t dim2, int32_t bw, int32_t bw_out, uint8_t* msb) {
  const int64_t entries = int64_t{dim1} * dim2;
  const double per = msb != nullptr ? (bw + 1) * 128.0 + static_cast<double>(int64_t{13} * bw) + bw_out
                                    : 256.0 - bw + bw_out + 2;
  const double cost = static_cast<double>(entries) * per;
  if (!(cost > 0)) return 0;
  // 2^64 as a double: converting this or more to uint64_t is undefined, so the cost saturates.
  if (cost >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(cost);
}

namespace ot_products {

// On a tie the result is false and x goes bitwise.
bool hadamard_y_bitwise(int64_t n, int bwX, int bwY, int bwZ) {
  auto cost = [&](int64_t bw) { return ((bw * bw + bw) / 2 + (bwZ - bw) * bw + 128 * bw) * n; };
  return cost(bwX) > cost(bwY);
}

std::vector<OTBatch> plan_entries(int64_t E, int64_t o, int64_t max_words) {
  VESK_ASSERT(E >= 0 && o >= 1);
  // At least 1, so the loop advances even when one entry exceeds max_words. E 10, o 3 and
  // max_words 12 give parts of 4, 4 and 2.
  const int64_t per = std::max<int64_t>(1, max_words / o);
  std::vector<OTBatch> parts;
  for (int64_t e = 0; e < E; e += per) parts.push_back({0, 1, e, std::min(per, E - e)});
  return parts;
}

CrossTermPlan plan_cross_terms(int64_t E, int64_t o, int bw, int64_t max_words) {
  VESK_ASSERT(E >= 0 && o >= 1 && bw >= 1);
  CrossTermPlan p;
  p.num_ot = bw * E;
  p.max_num_ot = 0;
  if (E > 0) {
    // For E 1000 and o 3000, 5.59 rounds up to 6 planes, so max_num_ot is 6000. The batches below
    // follow max_words, not this figure.
    const float planes = std::ceil(16777216.0f / static_cast<float>(E * o));
    p.max_num_ot = static_cast<int64_t>(static_cast<float>(E) * planes);
  }
  p.batch_size = std::min(p.num_ot, p.max_num_ot);
  // Leaves before E * o is used as a divisor.
  if (E == 0) return p;
  if (E * o <= max_words) {
    // At least 1 in this branch. With E * o = 3000000 and the default limit it is 5, so bw 8 gives
    // batches of 5 and 3 planes.
    const int per = static_cast<int>(std::min<int64_t>(bw, max_words / (E * o)));
    for (int b = 0; b < bw; b += per) p.batches.push_back({b, std::min(per, bw - b), 0, E});
  } else {
    const std::vector<OTBatch> parts = plan_entries(E, o, max_words);
    for (int b = 0; b < bw; ++b)
      for (OTBatch part : parts) {
        part.plane = b;
        p.batches.push_back(part);
      }
  }
  return p;
}

}  // namespace ot_products
