/*
 * Checks the bit packing by packing values, unpacking them and comparing, beside a few layouts
 * worked out by hand. Values lie back to back from the lowest bit up, in bytes for pack_a and in
 * bytes or 64-bit words for the message forms. A round trip alone would still pass if both
 * directions shared the same wrong layout, so the hand-worked cases pin the bits themselves. The
 * receiver's side of a message test gets one choice and one pad per OT, as it would in the
 * protocol.
 */
#include <gtest/gtest.h>

#include <vector>

#include "OT/ot-utils.h"
#include "OT/split-utils.h"
#include "utils/prg128.h"

using namespace vesk;

TEST(PackA, KnownLayouts) {
  uint8_t vals[] = {5, 3};
  uint8_t packed[2] = {0xFF, 0xFF};
  // 5 is 101 and 3 is 011; the second value starts at bit 3, so the byte is 5 + (3 << 3) = 29 =
  // 0x1D.
  pack_a(packed, vals, 2, 2, 3);
  EXPECT_EQ(packed[0], 0x1D);
  EXPECT_EQ(packed[1], 0x00);  // cleared even where nothing lands

  uint8_t bytes[] = {0xAB, 0x01, 0xFE};
  uint8_t same[3];
  pack_a(same, bytes, 3, 3, 8);
  EXPECT_EQ(std::vector<uint8_t>(same, same + 3), std::vector<uint8_t>(bytes, bytes + 3));

  uint8_t bits[] = {1, 0, 3, 1, 0, 0, 0, 1, 1};  // l = 1 keeps the lowest bit
  uint8_t pb[2];
  // Bits 0, 2, 3 and 7 are set, giving 1 + 4 + 8 + 128 = 0x8D; the ninth value opens the second
  // byte.
  pack_a(pb, bits, 2, 9, 1);
  EXPECT_EQ(pb[0], 0x8D);
  EXPECT_EQ(pb[1], 0x01);
}

TEST(PackA, RoundTripsEveryWidthAcrossByteBoundaries) {
  PRG128 prg;
  for (int l = 1; l <= 8; ++l) {
    for (int n : {0, 1, 3, 8, 9, 77}) {
      std::vector<uint8_t> v(static_cast<size_t>(n) + 1);
      prg.random_data(v.data(), n);
      for (int i = 0; i < n; ++i) v[i] &= static_cast<uint8_t>((1u << l) - 1);
      const int size = (n * l + 7) / 8;
      // The byte past size is a guard that must still hold 0x5A after packing, also when n = 0 and
      // size is 0.
      std::vector<uint8_t> packed(static_cast<size_t>(size) + 1, 0x5A), back(static_cast<size_t>(n) + 1);
      pack_a(packed.data(), v.data(), size, n, l);
      EXPECT_EQ(packed[size], 0x5A);
      unpack_a(back.data(), packed.data(), n, l);
      for (int i = 0; i < n; ++i) ASSERT_EQ(back[i], v[i]) << "l=" << l << " n=" << n << " i=" << i;
    }
  }
}

template <typename T>
void check_ot_message_round_trip() {
  constexpr int w = detail::unit_bits<T>;
  PRG128 prg;
  for (int l : {1, 2, 7, 8, w / 2 + 1, w - 1, w}) {
    for (int N : {2, 3, 16}) {
      for (int n : {0, 1, 5, 33}) {
        std::vector<T> flat(static_cast<size_t>(n) * N + 1);
        std::vector<T*> msgs(static_cast<size_t>(n) + 1);
        prg.random_data(flat.data(), static_cast<int>(sizeof(T) * n * N));
        for (int i = 0; i < n; ++i) msgs[i] = flat.data() + static_cast<size_t>(i) * N;
        std::vector<block128> pads(static_cast<size_t>(n) * N + 1);
        prg.random_block(pads.data(), n * N);
        // Rounds up to whole units of w bits: for bytes, n = 5, N = 3 and l = 7 make 105 bits,
        // hence 14 units.
        const int size = static_cast<int>((static_cast<uint64_t>(n) * N * l + w - 1) / w);
        std::vector<T> y(static_cast<size_t>(size) + 1);

        std::vector<uint8_t> r(static_cast<size_t>(n) + 1);
        std::vector<block128> rpad(static_cast<size_t>(n) + 1);
        for (int i = 0; i < n; ++i) {
          r[i] = static_cast<uint8_t>(i % 2 ? N - 1 : (i * 7) % N);  // covers 0 and N-1
          rpad[i] = pads[static_cast<size_t>(i) * N + r[i]];
        }
        // The messages are random over the full unit, so packing has to drop the bits above l or
        // they would spill into the neighbouring value.
        const T mask = detail::width_mask<T>(l);

        // Masked by the pads: the receiver strips its own pad.
        pack_ot_messages<T>(y.data(), msgs.data(), pads.data(), size, n, l, N);
        std::vector<T> got(static_cast<size_t>(n) + 1);
        unpack_ot_messages<T>(got.data(), r.data(), y.data(), rpad.data(), n, l, N);
        for (int i = 0; i < n; ++i) ASSERT_EQ(got[i], msgs[i][r[i]] & mask) << "l=" << l << " N=" << N << " i=" << i;

        // Unmasked: with zero pads unpacking returns the plain values.
        pack_messages<T>(y.data(), msgs.data(), size, n, l, N);
        std::vector<block128> zeros(static_cast<size_t>(n) + 1, zero_block());
        unpack_ot_messages<T>(got.data(), r.data(), y.data(), zeros.data(), n, l, N);
        for (int i = 0; i < n; ++i) ASSERT_EQ(got[i], msgs[i][r[i]] & mask);
      }
    }
  }
}

TEST(OtMessages, RoundTripBytes) { check_ot_message_round_trip<uint8_t>(); }
TEST(OtMessages, RoundTripWords) { check_ot_message_round_trip<uint64_t>(); }

TEST(OtMessages, WordLayout) {
  uint64_t a[2] = {0xFFFFFFFFFFULL, 0x1234567890ULL};  // l = 40: the second value straddles words
  uint64_t* m[1] = {a};
  uint64_t y[2] = {~0ULL, ~0ULL};
  // The low 24 bits of the second value fill the top of y[0] and its upper 16 bits, 0x1234, open
  // y[1]. Both words start as all ones, so the unused 48 bits must be cleared too.
  pack_messages<uint64_t>(y, m, 2, 1, 40, 2);
  EXPECT_EQ(y[0], 0xFFFFFFFFFFULL | (0x1234567890ULL << 40));
  EXPECT_EQ(y[1], 0x1234567890ULL >> 24);

  uint64_t full[2] = {~0ULL - 5, 17};
  m[0] = full;
  pack_messages<uint64_t>(y, m, 2, 1, 64, 2);
  EXPECT_EQ(y[0], full[0]);
  EXPECT_EQ(y[1], full[1]);

  uint8_t cleared[3] = {9, 9, 9};
  uint8_t* none[1] = {nullptr};
  pack_messages<uint8_t>(cleared, none, 3, 0, 8, 4);
  EXPECT_EQ(cleared[0] | cleared[1] | cleared[2], 0);  // n = 0 only clears
}

TEST(BoolTo128, AnyNonZeroByteIsOne) {
  bool data[128];
  uint8_t* raw = reinterpret_cast<uint8_t*>(data);
  // The set bytes run through 1, 4, 7 and so on, many with a zero lowest bit, so reading just that
  // bit of each byte would fail here.
  for (int i = 0; i < 128; ++i) raw[i] = (i % 3 == 0) ? static_cast<uint8_t>(i + 1) : 0;
  const block128 b = bool_to128(data);
  for (int i = 0; i < 128; ++i) EXPECT_EQ((lane(b, i / 64) >> (i % 64)) & 1, i % 3 == 0 ? 1u : 0u) << i;
}
