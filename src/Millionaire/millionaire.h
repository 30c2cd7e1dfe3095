#pragma once
// Millionaires' comparison: XOR shares of [x_ALICE > x_BOB] on the low `bitlength` bits. Values are
// cut into digits of radix_base bits; one leaf OT per digit gives shares of the digit relations,
// and an AND tree with bit triples merges them level by level, both directions exchanging at once.
#include <cstdint>
#include <cstring>
#include <vector>

#include "Millionaire/bit-ops.h"
#include "Millionaire/bit-triple-generator.h"
#include "utils/array_size.h"
#include "utils/check.h"
#include "utils/two_directions.h"

class MillionaireProtocol {
 public:
  vesk::IOPack* iopack;
  vesk::OTPack* otpack;
  TripleGenerator* triple_gen;
  int party;
  int bitlength;
  int top_digit_bits;
  int radix_base;
  int digit_range;
  int digit_count;
  int paired_ands;
  int tree_depth;
  int num_triples;
  uint8_t digit_mask;
  uint8_t top_digit_mask;

  MillionaireProtocol(int party, vesk::IOPack* iopack, vesk::OTPack* otpack, int bitlength = 32,
                      int radix_base = 4)
      : iopack(iopack), otpack(otpack), triple_gen(new TripleGenerator(iopack, otpack)), party(party) {
    configure(bitlength, radix_base);
  }
  MillionaireProtocol(const MillionaireProtocol&) = delete;
  MillionaireProtocol& operator=(const MillionaireProtocol&) = delete;
  ~MillionaireProtocol() { delete triple_gen; }

  void configure(int bitlength, int radix_base = 4) {
    VESK_ASSERT(radix_base <= 8);
    VESK_ASSERT(bitlength <= 64);
    this->bitlength = bitlength;
    this->radix_base = radix_base;
    top_digit_bits = bitlength % radix_base;
    digit_range = 1 << radix_base;
    digit_count = (bitlength + radix_base - 1) / radix_base;
    tree_depth = 0;
    while (tree_depth < 31 && (1 << tree_depth) < digit_count) ++tree_depth;
    paired_ands = digit_count < 1 ? 0 : 2 * (digit_count - 1 - tree_depth);
    num_triples = tree_depth + paired_ands;
    digit_mask = radix_base == 8 ? 0xFF : static_cast<uint8_t>((1 << radix_base) - 1);
    top_digit_mask = static_cast<uint8_t>((1 << top_digit_bits) - 1);
  }

  // res[i] = this party's share of [x_ALICE[i] > x_BOB[i]] (greater_than, strict); the other flag
  // settings give <, >= and <= from the same machinery.
  void compare(uint8_t* res, uint64_t* data, int64_t num_cmps, int bitlength, bool greater_than = true,
               bool equality = false, int radix_base = 4) {
    configure(bitlength, radix_base);
    // a >= b is NOT (a < b): compute the opposite strict relation and let ALICE flip her share.
    const bool strict_gt = equality ? !greater_than : greater_than;
    if (bitlength <= radix_base) compare_short(res, data, num_cmps, strict_gt);
    else compare_long(res, data, num_cmps, strict_gt);
    if (equality && party == ALICE)
      for (int64_t i = 0; i < num_cmps; ++i) res[i] ^= 1;
  }

  // The AND tree on leaves laid out digit-major (entry j*n + i is digit j of item i); n % 8 == 0.
  // Leaves of digit 0 only need leaf_cmp. On return leaf_cmp[0 .. n) holds the result shares.
  void traverse_and_compute_ANDs(int64_t num_cmps, uint8_t* leaf_eq, uint8_t* leaf_cmp) {
    const int64_t n = num_cmps;
    const size_t nb = static_cast<size_t>(n) / 8;
    const int64_t total = num_triples * n;
    Triple triples(total, true, 0);
    triple_gen->generate(party, triples.a_bits, triples.b_bits, triples.c_bits, total,
                         TripleGenMethod::Kkot16Independent, true, 0);
    const size_t bytes = static_cast<size_t>(num_triples) * nb;
    std::vector<uint8_t> e_own(bytes), f_own(bytes), e(bytes), f(bytes);

    struct And {
      int pos, block;
      const uint8_t *x, *y;
      uint8_t* z;
    };
    auto leaf = [&](uint8_t* arr, int digit) { return arr + static_cast<size_t>(digit) * n; };
    int counter_combined = 0, paired = 0, level = 0;
    for (int i = 1; i < digit_count; i *= 2, ++level) {
      std::vector<And> ands;
      const int paired_first = paired;
      for (int j = 0; j + i < digit_count; j += 2 * i) {
        if (j == 0) {
          ands.push_back({level, counter_combined, leaf(leaf_cmp, j), leaf(leaf_eq, j + i), leaf(leaf_cmp, j)});
          counter_combined += 1;
        } else {
          const int pos = tree_depth + 2 * paired;
          ands.push_back({pos, counter_combined, leaf(leaf_cmp, j), leaf(leaf_eq, j + i), leaf(leaf_cmp, j)});
          ands.push_back({pos + 1, counter_combined + 1, leaf(leaf_eq, j), leaf(leaf_eq, j + i), leaf(leaf_eq, j)});
          counter_combined += 2;
          ++paired;
        }
      }
      for (const And& g : ands)
        AND_step_1(e_own.data() + g.pos * nb, f_own.data() + g.pos * nb, g.x, g.y, triples.a_bits + g.block * nb,
                   triples.b_bits + g.block * nb, n);

      const size_t single_at = static_cast<size_t>(level) * nb;
      const size_t paired_at = static_cast<size_t>(tree_depth + 2 * paired_first) * nb;
      const size_t paired_len = static_cast<size_t>(2 * (paired - paired_first)) * nb;
      exchange({{single_at, nb}, {paired_at, paired_len}}, e_own, f_own, e, f);

      for (const And& g : ands)
        AND_step_2(g.z, e.data() + g.pos * nb, f.data() + g.pos * nb, triples.a_bits + g.block * nb,
                   triples.b_bits + g.block * nb, triples.c_bits + g.block * nb, n);
      for (int j = 0; j + i < digit_count; j += 2 * i)
        vesk::xor_bytes(leaf(leaf_cmp, j), leaf(leaf_cmp, j + i), static_cast<size_t>(n));
    }
    VESK_ASSERT(counter_combined == num_triples);
  }

  // Masks the unpacked operands x, y (num_ANDs bytes) with packed triple shares a, b.
  void AND_step_1(uint8_t* ei, uint8_t* fi, const uint8_t* xi, const uint8_t* yi, const uint8_t* ai,
                  const uint8_t* bi, size_t num_ANDs) {
    VESK_ASSERT(num_ANDs % 8 == 0);
    vesk::pack_bits(ei, xi, num_ANDs);
    vesk::pack_bits(fi, yi, num_ANDs);
    vesk::xor_bytes(ei, ai, num_ANDs / 8);
    vesk::xor_bytes(fi, bi, num_ANDs / 8);
  }

  // From the opened e = x^a, f = y^b: z = e&b ^ f&a ^ c (^ e&f at ALICE), unpacked into zi.
  void AND_step_2(uint8_t* zi, const uint8_t* e, const uint8_t* f, const uint8_t* ai, const uint8_t* bi,
                  const uint8_t* ci, size_t num_ANDs) {
    VESK_ASSERT(num_ANDs % 8 == 0);
    const size_t nb = num_ANDs / 8;
    std::vector<uint8_t> z(nb);
    for (size_t k = 0; k < nb; ++k) {
      uint8_t v = static_cast<uint8_t>((e[k] & bi[k]) ^ (f[k] & ai[k]) ^ ci[k]);
      if (party == ALICE) v ^= static_cast<uint8_t>(e[k] & f[k]);
      z[k] = v;
    }
    vesk::unpack_bits(zi, z.data(), num_ANDs);
  }

  // Opens one tree level: ALICE sends her masked values on io while BOB sends his on io_rev; the
  // ranges go e first, then f. Afterwards e and f hold x^a and y^b over the ranges.
  struct Range {
    size_t at, len;
  };
  void exchange(std::initializer_list<Range> ranges, const std::vector<uint8_t>& e_own,
                const std::vector<uint8_t>& f_own, std::vector<uint8_t>& e, std::vector<uint8_t>& f) {
    auto send_all = [&](vesk::NetIO* io) {
      for (const auto* src : {&e_own, &f_own})
        for (const Range& r : ranges) io->send_data(src->data() + r.at, r.len);
    };
    auto recv_all = [&](vesk::NetIO* io) {
      for (auto* dst : {&e, &f})
        for (const Range& r : ranges) io->recv_data(dst->data() + r.at, r.len);
    };
    vesk::run_both_directions(
        [&] { party == ALICE ? send_all(iopack->io) : recv_all(iopack->io); },
        [&] { party == ALICE ? recv_all(iopack->io_rev) : send_all(iopack->io_rev); });
    for (const Range& r : ranges) {
      vesk::xor_bytes(e.data() + r.at, e_own.data() + r.at, r.len);
      vesk::xor_bytes(f.data() + r.at, f_own.data() + r.at, r.len);
    }
  }

  uint8_t digit_of(uint64_t v, int j) const {
    const uint8_t mask = (j == digit_count - 1 && top_digit_bits > 0) ? top_digit_mask : digit_mask;
    return static_cast<uint8_t>((v >> (j * radix_base)) & mask);
  }

  // The digits of the batch padded with zero items to n, digit-major: entry j*n + i is digit j of item i.
  std::vector<uint8_t> digit_matrix(const uint64_t* data, int64_t num_cmps, int64_t n) const {
    std::vector<uint8_t> digits(static_cast<size_t>(digit_count) * n, 0);
    for (int j = 0; j < digit_count; ++j)
      for (int64_t i = 0; i < num_cmps; ++i) digits[static_cast<size_t>(j) * n + i] = digit_of(data[i], j);
    return digits;
  }

  // Leaf OTs over digits of `bits` bits, l-bit messages: the 1-out-of-2 IKNP instance for one bit,
  // the 1-out-of-2^bits extension otherwise.
  void send_digit_ots(int bits, uint8_t** tables, int64_t n, int l) {
    if (bits == 1) otpack->iknp_straight->send_impl(tables, n, l);
    else otpack->kkot[bits - 1]->send_impl(tables, n, l);
  }
  void recv_digit_ots(int bits, uint8_t* out, uint8_t* choices, int64_t n, int l) {
    if (bits == 1) otpack->iknp_straight->recv_impl(out, choices, n, l);
    else otpack->kkot[bits - 1]->recv_impl(out, choices, n, l);
  }

 private:
  static bool relation(bool strict_gt, int d, int k) { return strict_gt ? d > k : d < k; }

  // bitlength <= radix_base: one OT per item carries the whole answer.
  void compare_short(uint8_t* res, const uint64_t* data, int64_t num_cmps, bool strict_gt) {
    const int N = 1 << bitlength;
    const uint64_t mask = static_cast<uint64_t>(N - 1);
    if (party == ALICE) {
      vesk::PRG128 prg;
      vesk::random_bits(&prg, res, num_cmps);
      vesk::MessageTables tables(static_cast<size_t>(num_cmps), N);
      for (int64_t i = 0; i < num_cmps; ++i)
        for (int k = 0; k < N; ++k)
          tables.rows[i][k] = static_cast<uint8_t>(relation(strict_gt, static_cast<int>(data[i] & mask), k) ^ res[i]);
      send_digit_ots(bitlength, tables.rows.data(), num_cmps, 1);
    } else {
      std::vector<uint8_t> choice(static_cast<size_t>(num_cmps));
      for (int64_t i = 0; i < num_cmps; ++i) choice[i] = static_cast<uint8_t>(data[i] & mask);
      recv_digit_ots(bitlength, res, choice.data(), num_cmps, 1);
    }
  }

  void compare_long(uint8_t* res, const uint64_t* data, int64_t num_cmps, bool strict_gt) {
    const int64_t n = vesk::round_up(num_cmps, 8);
    const size_t leaves = static_cast<size_t>(digit_count) * n;
    std::vector<uint8_t> digits = digit_matrix(data, num_cmps, n), leaf_cmp(leaves), leaf_eq(leaves);
    if (party == ALICE) {
      vesk::random_bits(triple_gen->prg, leaf_cmp.data(), leaves);
      vesk::random_bits(triple_gen->prg, leaf_eq.data(), leaves);
      vesk::MessageTables tables(leaves, digit_range);
      for (size_t m = 0; m < leaves; ++m) {
        const int d = digits[m];
        for (int k = 0; k < digit_range; ++k) {
          const uint8_t cmp = static_cast<uint8_t>(relation(strict_gt, d, k) ^ leaf_cmp[m]);
          tables.rows[m][k] =
              m < static_cast<size_t>(n) ? cmp : static_cast<uint8_t>((cmp << 1) | ((d == k) ^ leaf_eq[m]));
        }
      }
      otpack->kkot[radix_base - 1]->send_impl(tables.rows.data(), static_cast<int64_t>(leaves), 2);
    } else {
      otpack->kkot[radix_base - 1]->recv_impl(leaf_cmp.data(), digits.data(), static_cast<int64_t>(leaves), 2);
      for (size_t m = static_cast<size_t>(n); m < leaves; ++m) {
        leaf_eq[m] = leaf_cmp[m] & 1;
        leaf_cmp[m] >>= 1;
      }
    }
    traverse_and_compute_ANDs(n, leaf_eq.data(), leaf_cmp.data());
    if (num_cmps > 0) std::memcpy(res, leaf_cmp.data(), static_cast<size_t>(num_cmps));
  }
};

// Common frame of the comparisons built on the tree machinery of a MillionaireProtocol they own:
// the digit configuration, and the leaf transfer that gives a top digit narrower than the radix
// an OT just wide enough for it.
class DigitTreeComparison {
 public:
  vesk::IOPack* iopack;
  vesk::OTPack* otpack;
  TripleGenerator* triple_gen;
  MillionaireProtocol* millionaire;
  int party;
  int bitlength;
  int top_digit_bits;
  int radix_base;
  int digit_range;
  int digit_count;
  int num_triples;
  uint8_t digit_mask;
  uint8_t top_digit_mask;

  DigitTreeComparison(int party, vesk::IOPack* iopack, vesk::OTPack* otpack, int bitlength, int radix_base)
      : iopack(iopack), otpack(otpack), party(party) {
    millionaire = new MillionaireProtocol(party, iopack, otpack, bitlength, radix_base);
    triple_gen = millionaire->triple_gen;
  }
  DigitTreeComparison(const DigitTreeComparison&) = delete;
  DigitTreeComparison& operator=(const DigitTreeComparison&) = delete;
  ~DigitTreeComparison() { delete millionaire; }

 protected:
  void configure_digits(int bitlength, int radix_base, int triples_per_item) {
    millionaire->configure(bitlength, radix_base);
    this->bitlength = bitlength;
    this->radix_base = radix_base;
    top_digit_bits = millionaire->top_digit_bits;
    digit_range = millionaire->digit_range;
    digit_count = millionaire->digit_count;
    num_triples = triples_per_item;
    digit_mask = millionaire->digit_mask;
    top_digit_mask = millionaire->top_digit_mask;
  }

  // Leaves below the top digit go through the radix's extension, the top digit's n leaves through
  // one of its own width when it is narrower; l-bit messages, ALICE sending.
  size_t low_leaves(int64_t n) const {
    const size_t leaves = static_cast<size_t>(digit_count) * n;
    return top_digit_bits == 0 ? leaves : leaves - static_cast<size_t>(n);
  }
  int leaf_range(size_t m, int64_t n) const { return m < low_leaves(n) ? digit_range : (1 << top_digit_bits); }
  void send_leaves(uint8_t** tables, int64_t n, int l) {
    const size_t low = low_leaves(n);
    millionaire->send_digit_ots(radix_base, tables, static_cast<int64_t>(low), l);
    if (top_digit_bits != 0) millionaire->send_digit_ots(top_digit_bits, tables + low, n, l);
  }
  void recv_leaves(uint8_t* out, uint8_t* choices, int64_t n, int l) {
    const size_t low = low_leaves(n);
    millionaire->recv_digit_ots(radix_base, out, choices, static_cast<int64_t>(low), l);
    if (top_digit_bits != 0) millionaire->recv_digit_ots(top_digit_bits, out + low, choices + low, n, l);
  }
};
