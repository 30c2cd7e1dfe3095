// The OT traffic of the products. Cross terms: one correlated OT per bit of the bitwise operand,
// carrying the sender's shares of the matching row or column of the other operand, so the
// receiver's bit times the sender's values lands in the shares. Multiplexer products: one
// chosen-message OT per shared bit, both directions always exchanged, reversed first.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "building-blocks/share-util.h"
#include "ot-products/big-buffer.h"
#include "ot-products/cost-model.h"
#include "ot-products/linear-ot.h"
#include "utils/array_size.h"
#include "utils/check.h"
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
  // B bitwise with summation: the sums are formed transposed (dim3 x dim1), so that the messages
  // of an entry land in consecutive words, and moved to C at the end.
  bool transposed_sums() const { return !a_bitwise && accumulate; }
  // With A bitwise entry (i, k) and message j feed (i, j); with B bitwise entry (k, j) and
  // message i feed (i, j); without accumulation the product keeps its k.
  void target(int64_t e, int64_t& base, int64_t& stride) const {
    if (a_bitwise) {
      const int64_t i = e / dim2, k = e % dim2;
      base = accumulate ? i * dim3 : i * dim3 * dim2 + k;
      stride = accumulate ? 1 : dim2;
    } else {
      const int64_t k = e / dim3, j = e % dim3;
      base = accumulate ? j * dim1 : j * dim2 + k;
      stride = accumulate ? 1 : dim3 * dim2;
    }
  }
};

// Where a run adds its shares: C itself, or the transposed sums, which finish() moves to C and
// reduces to bw bits.
class Sums {
 public:
  Sums(const Geometry& g, uint64_t* C, int64_t words) : g_(g), C_(C), words_(words) {
    if (g.transposed_sums()) t_.assign(static_cast<size_t>(words), 0);
    else std::fill(C, C + words, 0);
  }
  uint64_t* data() { return g_.transposed_sums() ? t_.data() : C_; }
  void finish(int bw) {
    const uint64_t m = vesk::blocks::mask(bw);
    if (g_.transposed_sums())
      for (int64_t i = 0; i < g_.dim1; ++i)
        for (int64_t j = 0; j < g_.dim3; ++j) C_[i * g_.dim3 + j] = t_[j * g_.dim1 + i] & m;
    else
      for (int64_t t = 0; t < words_; ++t) C_[t] &= m;
  }

 private:
  const Geometry& g_;
  uint64_t* C_;
  int64_t words_;
  std::vector<uint64_t> t_;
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
  straight = mode == MultMode::None || ot_products::a_known(mode);
  reversed = mode == MultMode::None || ot_products::b_known(mode);
}

// Whether the first operand is the bitwise one: in mode 0 by the cost rule, otherwise when BOB
// holds an operand in the clear (B goes bitwise when ALICE holds one).
bool first_bitwise(MultMode mode, bool cost_prefers_second) {
  if (mode == MultMode::None) return !cost_prefers_second;
  return ot_products::bob_knows(mode);
}

// The batches of correlated OTs on the bit planes of the bitwise operand (width bw), summed into C
// and reduced to bwC bits.
void run_cross_terms(LinearOT& lin, const Geometry& g, int bw, int bwC, MultMode mode, uint64_t* out_C,
                     int64_t result_words) {
  Sums sums(g, out_C, result_words);
  uint64_t* const C = sums.data();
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
  ot_products::BigBuffer<uint64_t>& corr = lin.scratch.words[0];
  ot_products::BigBuffer<uint64_t>& out = lin.scratch.words[1];
  ot_products::BigBuffer<uint8_t>& choice = lin.scratch.bits;
  if (sends) corr.resize(static_cast<size_t>(most * g.o));
  out.resize(static_cast<size_t>(most * g.o));
  if (receives) choice.resize(static_cast<size_t>(most));

  for (const OTBatch& bt : plan.batches) {
    const int64_t n = bt.ots();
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
    // The sender of a direction keeps -y, the receiver y + c * corr.
    auto direction = [&](vesk::SplitIKNP<vesk::NetIO>* ot, int sender) {
      if (party == sender)
        ot->send_batched_cot(out.data(), corr.data(), widths, n, static_cast<int>(g.o));
      else
        ot->recv_batched_cot(out.data(), reinterpret_cast<const bool*>(choice.data()), widths, n,
                             static_cast<int>(g.o));
      accumulate_batch(g, bt, out.data(), party == sender, C);
    };
    if (reversed) direction(lin.otpack->iknp_reversed, BOB);
    if (straight) direction(lin.otpack->iknp_straight, ALICE);
    say("mul ot ok");
  }
  sums.finish(bwC);
  lin.scratch.trim();
}

int64_t result_words(int64_t dim1, int64_t dim2, int64_t dim3, bool accumulate) {
  return accumulate ? dim1 * dim3 : dim1 * dim2 * dim3;
}

}  // namespace

void LinearOT::matmul_cross_terms(int32_t dim1, int32_t dim2, int32_t dim3, uint64_t* A, uint64_t* B, uint64_t* C,
                                  int32_t bwA, int32_t bwB, int32_t bwC, bool accumulate, MultMode mode) {
  VESK_ASSERT(bwC <= 64);
  vesk::check_array_sizes({dim1, dim2, dim3});
  const bool a_bitwise = first_bitwise(
      mode, cross_term_cost(dim1, dim2, dim3, bwA, bwB, bwC) > cross_term_cost(dim2, dim3, dim1, bwB, bwA, bwC));
  VESK_ASSERT((a_bitwise ? bwA : bwB) <= bwC && "every bit of the bitwise operand needs a message bit");
  const int64_t words = result_words(dim1, dim2, dim3, accumulate);
  const std::vector<uint64_t> At = a_bitwise ? std::vector<uint64_t>() : transposed(A, dim1, dim2);
  const Geometry g = make_geometry(a_bitwise, dim1, dim2, dim3, accumulate, A, B, At);
  run_cross_terms(*this, g, a_bitwise ? bwA : bwB, bwC, mode, C, words);
}

void LinearOT::hadamard_cross_terms(int32_t n, uint64_t* x, uint64_t* y, uint64_t* z, int32_t bwX, int32_t bwY,
                                    int32_t bwZ, MultMode mode) {
  VESK_ASSERT(bwZ <= 64);
  vesk::array_size(n);
  const bool x_bitwise = first_bitwise(mode, ot_products::hadamard_y_bitwise(n, bwX, bwY, bwZ));
  VESK_ASSERT((x_bitwise ? bwX : bwY) <= bwZ && "every bit of the bitwise operand needs a message bit");
  // A 1 x n row times an n x 1 column, each product kept: the transposed row is the row itself.
  const std::vector<uint64_t> none;
  Geometry g = make_geometry(x_bitwise, 1, n, 1, false, x, y, none);
  if (!x_bitwise) g.vals = x;
  run_cross_terms(*this, g, x_bitwise ? bwX : bwY, bwZ, mode, z, n);
}

void LinearOT::matmul_multiplexer(int32_t dim1, int32_t dim2, int32_t dim3, uint64_t* A, uint64_t* B, uint64_t* C,
                                  int32_t bwA, int32_t bwB, int32_t bwC, bool accumulate, MultMode mode) {
  (void)bwA;
  VESK_ASSERT(bwC >= 1 && bwC <= 64);
  vesk::check_array_sizes({dim1, dim2, dim3});
  const bool b_bits = bwB == 1;
  const bool straight = b_bits ? mode != MultMode::BobKnowsA : mode != MultMode::BobKnowsB;
  const bool reversed = b_bits ? mode != MultMode::AliceKnowsA : mode != MultMode::AliceKnowsB;
  const bool my_direction = party == ALICE ? straight : reversed;

  const int64_t words = result_words(dim1, dim2, dim3, accumulate);
  const std::vector<uint64_t> At = b_bits ? transposed(A, dim1, dim2) : std::vector<uint64_t>();
  const Geometry g = make_geometry(!b_bits, dim1, dim2, dim3, accumulate, A, B, At);
  Sums sums(g, C, words);
  uint64_t* const S = sums.data();
  const uint64_t m = vesk::blocks::mask(bwC);
  const int o = static_cast<int>(g.o);
  vesk::PRG128 prg;

  const std::vector<OTBatch> parts = ot_products::plan_entries(g.E, g.o, max_batch_words);
  int64_t most = 0;
  for (const OTBatch& p : parts) most = std::max(most, p.entries);
  const size_t words_most = static_cast<size_t>(most * g.o);
  // One buffer holds first the received messages, then the masks (or the reverse at BOB).
  ot_products::BigBuffer<uint64_t>&buf = scratch.words[0], &pairs = scratch.words[1];
  ot_products::BigBuffer<uint8_t>& choice = scratch.bits;
  buf.resize(words_most);
  pairs.resize(2 * words_most);
  choice.resize(static_cast<size_t>(most));
  const bool take_received = party == ALICE ? reversed : straight;

  for (const OTBatch& part : parts) {
    const int64_t n = part.entries;
    const int64_t msgs = part.entries * g.o;
    const OTBatch plane{0, 1, part.entry, part.entries};
    for (int64_t e = 0; e < part.entries; ++e) choice[e] = static_cast<uint8_t>(g.bits[part.entry + e] & 1);
    // The receiver's share of a message is the message it chose.
    auto receive = [&](vesk::SplitIKNP<vesk::NetIO>* ot) {
      ot->recv_batched_got(buf.data(), choice.data(), n, bwC, o);
      if (take_received) accumulate_batch(g, plane, buf.data(), false, S);
    };
    // The sender's share is -r; a direction that is dropped sends bare values (r = 0).
    auto send = [&](vesk::SplitIKNP<vesk::NetIO>* ot) {
      if (my_direction)
        prg.random_data(buf.data(), 8 * msgs);
      else
        std::fill(buf.data(), buf.data() + msgs, 0);
      for (int64_t e = 0; e < part.entries; ++e) {
        const uint64_t c = choice[e];
        const uint64_t* v = g.vals + g.row(part.entry + e) * g.o;
        for (int64_t k = 0; k < g.o; ++k) {
          const int64_t t = e * g.o + k;
          pairs[2 * t] = (c * v[k] + buf[t]) & m;
          pairs[2 * t + 1] = ((1 - c) * v[k] + buf[t]) & m;
        }
      }
      ot->send_batched_got(pairs.data(), n, bwC, o);
      if (my_direction) accumulate_batch(g, plane, buf.data(), true, S);
    };
    if (party == ALICE) {
      receive(otpack->iknp_reversed);
      send(otpack->iknp_straight);
    } else {
      send(otpack->iknp_reversed);
      receive(otpack->iknp_straight);
    }
  }
  sums.finish(bwC);
  scratch.trim();
}
