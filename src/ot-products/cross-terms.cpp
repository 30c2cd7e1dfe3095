// The OT traffic of the products. Cross terms: one correlated OT per bit of the bitwise operand,
// carrying the sender's shares of the matching row or column of the other operand, so the
// receiver's bit times the sender's values lands in the shares. Multiplexer products: one
// chosen-message OT per shared bit, both directions always exchanged, reversed first.
#include <algorithm>
#include <cassert>
#include <cstdio>
#include <vector>

#include "building-blocks/share-util.h"
#include "ot-products/cost-model.h"
#include "ot-products/linear-ot.h"
#include "utils/constants.h"
#include "utils/prg128.h"

using ot_products::OTBatch;

namespace {

void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

// Which operand's entries drive the OTs, and where their messages come from and go. Entry e of
// the bitwise operand carries o messages: message m is vals[row(e) * o + m] and feeds the result
// word base(e) + m * stride(e).
struct Geometry {
  bool a_bitwise;
  int64_t dim1, dim2, dim3;
  bool accumulate;
  int64_t E, o;
  const uint64_t* bits;  // the bitwise operand's shares, E words
  const uint64_t* vals;  // rows of B (A bitwise) or of A transposed (B bitwise)

  int64_t row(int64_t e) const { return a_bitwise ? e % dim2 : e / dim3; }
  // With A bitwise entry (i, k) and message j feed (i, j); with B bitwise entry (k, j) and
  // message i feed (i, j); without accumulation the product keeps its k.
  void target(int64_t e, int64_t& base, int64_t& stride) const {
    if (a_bitwise) {
      const int64_t i = e / dim2, k = e % dim2;
      base = accumulate ? i * dim3 : i * dim3 * dim2 + k;
      stride = accumulate ? 1 : dim2;
    } else {
      const int64_t k = e / dim3, j = e % dim3;
      base = accumulate ? j : j * dim2 + k;
      stride = accumulate ? dim3 : dim3 * dim2;
    }
  }
};

// The transposed copy of A (dim2 x dim1) that a B-bitwise run reads its messages from.
std::vector<uint64_t> transposed(const uint64_t* A, int64_t dim1, int64_t dim2) {
  std::vector<uint64_t> t(static_cast<size_t>(dim1 * dim2));
  for (int64_t i = 0; i < dim1; ++i)
    for (int64_t k = 0; k < dim2; ++k) t[k * dim1 + i] = A[i * dim2 + k];
  return t;
}

Geometry make_geometry(bool a_bitwise, int64_t dim1, int64_t dim2, int64_t dim3, bool accumulate, const uint64_t* A,
                       const uint64_t* B, const std::vector<uint64_t>& At) {
  Geometry g{a_bitwise, dim1, dim2, dim3, accumulate, 0, 0, nullptr, nullptr};
  if (a_bitwise) {
    g.E = dim1 * dim2;
    g.o = dim3;
    g.bits = A;
    g.vals = B;
  } else {
    g.E = dim2 * dim3;
    g.o = dim1;
    g.bits = B;
    g.vals = At.data();
  }
  return g;
}

// Adds sign * out[message] * 2^shift(plane) to the result words the batch's messages feed.
void accumulate_batch(const Geometry& g, const OTBatch& bt, const uint64_t* out, bool subtract, uint64_t* C) {
  for (int p = 0; p < bt.planes; ++p) {
    const int shift = bt.plane + p;
    for (int64_t e = 0; e < bt.entries; ++e) {
      int64_t base, stride;
      g.target(bt.entry + e, base, stride);
      const uint64_t* v = out + (p * bt.entries + e) * g.o;
      uint64_t* c = C + base;
      if (subtract)
        for (int64_t m = 0; m < g.o; ++m) c[m * stride] -= v[m] << shift;
      else
        for (int64_t m = 0; m < g.o; ++m) c[m * stride] += v[m] << shift;
    }
  }
}

// Which cross-term directions a mode needs: straight gives BOB's bitwise share times ALICE's
// values, reversed ALICE's bitwise share times BOB's values.
void cross_directions(MultMode mode, bool& straight, bool& reversed) {
  straight = mode == MultMode::None || mode == MultMode::AliceKnowsA || mode == MultMode::BobKnowsA;
  reversed = mode == MultMode::None || mode == MultMode::AliceKnowsB || mode == MultMode::BobKnowsB;
}

// The batches of correlated OTs on the bit planes of the bitwise operand (width bw), summed into C
// (zeroed by the caller) and reduced to bwC bits.
void run_cross_terms(LinearOT& lin, const Geometry& g, int bw, int bwC, MultMode mode, uint64_t* C,
                     int64_t result_words) {
  bool straight, reversed;
  cross_directions(mode, straight, reversed);
  const int party = lin.party;
  const bool sends = (straight && party == ALICE) || (reversed && party == BOB);
  const bool receives = (straight && party == BOB) || (reversed && party == ALICE);

  const ot_products::CrossTermPlan plan = ot_products::plan_cross_terms(g.E, g.o, bw, lin.max_batch_words);
  std::printf("num_ot:%lld max_num_ot:%lld batch_size:%lld\n", static_cast<long long>(plan.num_ot),
              static_cast<long long>(plan.max_num_ot), static_cast<long long>(plan.batch_size));
  std::fflush(stdout);

  int64_t most = 0;
  for (const OTBatch& bt : plan.batches) most = std::max(most, bt.ots());
  std::vector<uint64_t> corr(sends ? static_cast<size_t>(most * g.o) : 0);
  std::vector<uint64_t> out(static_cast<size_t>(most * g.o));
  std::vector<uint8_t> choice(receives ? static_cast<size_t>(most) : 0);

  for (const OTBatch& bt : plan.batches) {
    const int n = static_cast<int>(bt.ots());
    std::vector<int> widths(bt.planes);
    for (int p = 0; p < bt.planes; ++p) widths[p] = bwC - (bt.plane + p);
    for (int p = 0; p < bt.planes; ++p) {
      const int b = bt.plane + p;
      const uint64_t keep = vesk::blocks::mask(bwC - b);  // bit b of the product only reaches bwC - b bits
      for (int64_t e = 0; e < bt.entries; ++e) {
        const int64_t t = p * bt.entries + e;
        if (receives) choice[t] = static_cast<uint8_t>((g.bits[bt.entry + e] >> b) & 1);
        if (sends) {
          const uint64_t* v = g.vals + g.row(bt.entry + e) * g.o;
          uint64_t* c = corr.data() + t * g.o;
          for (int64_t m = 0; m < g.o; ++m) c[m] = v[m] & keep;
        }
      }
    }
    const bool* ch = reinterpret_cast<const bool*>(choice.data());
    if (reversed) {
      vesk::SplitIKNP<vesk::NetIO>* ot = lin.otpack->iknp_reversed;
      if (party == BOB)
        ot->send_batched_cot(out.data(), corr.data(), widths, n, static_cast<int>(g.o));
      else
        ot->recv_batched_cot(out.data(), ch, widths, n, static_cast<int>(g.o));
      accumulate_batch(g, bt, out.data(), party == BOB, C);
    }
    if (straight) {
      vesk::SplitIKNP<vesk::NetIO>* ot = lin.otpack->iknp_straight;
      if (party == ALICE)
        ot->send_batched_cot(out.data(), corr.data(), widths, n, static_cast<int>(g.o));
      else
        ot->recv_batched_cot(out.data(), ch, widths, n, static_cast<int>(g.o));
      accumulate_batch(g, bt, out.data(), party == ALICE, C);
    }
    say("mul ot ok");
  }
  const uint64_t m = vesk::blocks::mask(bwC);
  for (int64_t t = 0; t < result_words; ++t) C[t] &= m;
}

int64_t result_words(int64_t dim1, int64_t dim2, int64_t dim3, bool accumulate) {
  return accumulate ? dim1 * dim3 : dim1 * dim2 * dim3;
}

}  // namespace

void LinearOT::matmul_cross_terms(int32_t dim1, int32_t dim2, int32_t dim3, uint64_t* A, uint64_t* B, uint64_t* C,
                                  int32_t bwA, int32_t bwB, int32_t bwC, bool accumulate, MultMode mode) {
  assert(bwC >= bwA && bwC >= bwB && bwC <= 64);
  bool a_bitwise;
  switch (mode) {
    case MultMode::None:
      a_bitwise = !(cross_term_cost(dim1, dim2, dim3, bwA, bwB, bwC) > cross_term_cost(dim2, dim3, dim1, bwB, bwA, bwC));
      break;
    case MultMode::AliceKnowsA:
    case MultMode::AliceKnowsB:
      a_bitwise = false;
      break;
    default:
      a_bitwise = true;
  }
  const int64_t words = result_words(dim1, dim2, dim3, accumulate);
  std::fill(C, C + words, 0);
  const std::vector<uint64_t> At = a_bitwise ? std::vector<uint64_t>() : transposed(A, dim1, dim2);
  const Geometry g = make_geometry(a_bitwise, dim1, dim2, dim3, accumulate, A, B, At);
  run_cross_terms(*this, g, a_bitwise ? bwA : bwB, bwC, mode, C, words);
}

void LinearOT::hadamard_cross_terms(int32_t n, uint64_t* x, uint64_t* y, uint64_t* z, int32_t bwX, int32_t bwY,
                                    int32_t bwZ, MultMode mode) {
  assert(bwZ >= bwX && bwZ >= bwY && bwZ <= 64);
  bool x_bitwise;
  switch (mode) {
    case MultMode::None:
      x_bitwise = !ot_products::hadamard_y_bitwise(n, bwX, bwY, bwZ);
      break;
    case MultMode::AliceKnowsA:
    case MultMode::AliceKnowsB:
      x_bitwise = false;
      break;
    default:
      x_bitwise = true;
  }
  std::fill(z, z + n, 0);
  // A 1 x n row times an n x 1 column, each product kept: the transposed row is the row itself.
  const std::vector<uint64_t> none;
  Geometry g = make_geometry(x_bitwise, 1, n, 1, false, x, y, none);
  if (!x_bitwise) g.vals = x;
  run_cross_terms(*this, g, x_bitwise ? bwX : bwY, bwZ, mode, z, n);
}

void LinearOT::matmul_multiplexer(int32_t dim1, int32_t dim2, int32_t dim3, uint64_t* A, uint64_t* B, uint64_t* C,
                                  int32_t bwA, int32_t bwB, int32_t bwC, bool accumulate, MultMode mode) {
  (void)bwA;
  assert(bwC >= 1 && bwC <= 64);
  const bool b_bits = bwB == 1;
  const bool straight = b_bits ? mode != MultMode::BobKnowsA : mode != MultMode::BobKnowsB;
  const bool reversed = b_bits ? mode != MultMode::AliceKnowsA : mode != MultMode::AliceKnowsB;
  const bool my_direction = party == ALICE ? straight : reversed;

  const int64_t words = result_words(dim1, dim2, dim3, accumulate);
  std::fill(C, C + words, 0);
  const std::vector<uint64_t> At = b_bits ? transposed(A, dim1, dim2) : std::vector<uint64_t>();
  const Geometry g = make_geometry(!b_bits, dim1, dim2, dim3, accumulate, A, B, At);
  const uint64_t m = vesk::blocks::mask(bwC);
  const int o = static_cast<int>(g.o);
  vesk::PRG128 prg;

  const std::vector<OTBatch> parts = ot_products::plan_entries(g.E, g.o, max_batch_words);
  int64_t most = 0;
  for (const OTBatch& p : parts) most = std::max(most, p.entries);
  std::vector<uint64_t> r(static_cast<size_t>(most * g.o), 0), pairs(2 * r.size()), got(r.size());
  std::vector<uint8_t> choice(static_cast<size_t>(most));

  for (const OTBatch& part : parts) {
    const int n = static_cast<int>(part.entries);
    const int64_t msgs = part.entries * g.o;
    if (my_direction) prg.random_data(r.data(), static_cast<int>(8 * msgs));
    for (int64_t e = 0; e < part.entries; ++e) {
      const uint64_t c = g.bits[part.entry + e] & 1;
      choice[e] = static_cast<uint8_t>(c);
      const uint64_t* v = g.vals + g.row(part.entry + e) * g.o;
      for (int64_t k = 0; k < g.o; ++k) {
        const int64_t t = e * g.o + k;
        pairs[2 * t] = (c * v[k] + r[t]) & m;
        pairs[2 * t + 1] = ((1 - c) * v[k] + r[t]) & m;
      }
    }
    if (party == ALICE) {
      otpack->iknp_reversed->recv_batched_got(got.data(), choice.data(), n, bwC, o);
      otpack->iknp_straight->send_batched_got(pairs.data(), n, bwC, o);
    } else {
      otpack->iknp_reversed->send_batched_got(pairs.data(), n, bwC, o);
      otpack->iknp_straight->recv_batched_got(got.data(), choice.data(), n, bwC, o);
    }
    // The sender's share of a message is -r, the receiver's the message it chose.
    const OTBatch plane{0, 1, part.entry, part.entries};
    if (my_direction) accumulate_batch(g, plane, r.data(), true, C);
    if (party == ALICE ? reversed : straight) accumulate_batch(g, plane, got.data(), false, C);
  }
  for (int64_t t = 0; t < words; ++t) C[t] &= m;
}
