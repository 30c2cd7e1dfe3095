// Convolutions of images beyond one ciphertext half: cut into bands of output rows and tiles of
// columns on the two key sets made at start-up. Built at the 41-bit
// field and at the 32-bit one.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>

#include "LinearHE/he_convolution.h"
#include "conv_test_util.h"
#include "he_test_util.h"
#include "support/two_party.h"

using namespace conv_test;

// The plan of a phase: a table of image shapes with the pieces each is cut into. Every piece
// fits half of its key set, the pieces cover the output once, and they come grouped by shape.
TEST(ConvPlan, PiecesOfEachImageFitTheirKeySet) {
  const struct {
    int H, W, CI, FH, FW, CO;
    int key_set, band_rows, tile_cols;
    size_t pieces;
    const char* why;
  } table[] = {
      {64, 64, 1, 3, 3, 1, 0, 62, 62, 1, "4096 pixels fit key set 0 whole: one piece, as ever"},
      {70, 70, 1, 3, 3, 2, 0, 34, 68, 2, "just beyond: two even bands on key set 0"},
      {115, 115, 3, 4, 4, 4, 0, 28, 112, 4, "a stem phase: ties in slots with set 1 whole, cheaper per slot"},
      {3, 40000, 1, 3, 3, 1, 0, 1, 1334, 30, "one output row wider than key set 1: 30 even tiles"},
      {1, 100000, 1, 1, 1, 1, 0, 1, 4000, 25, "a 1 x 1 filter shares no columns"},
      {300, 300, 1, 11, 11, 1, 1, 97, 290, 3, "a wide window: set 1 bands share fewer pixels than set 0 tiles"},
      // Tiles where whole rows fit only set 1, or fit set 0 in short bands.
      {20, 4681, 8, 7, 1, 8, 0, 14, 204, 23, "7 rows of 4681 fit set 1 only: 23 tiles, not 14 bands on set 1"},
      {20, 4682, 8, 7, 1, 8, 0, 14, 204, 23, "one pixel wider: the same"},
      {82, 3002, 1, 3, 3, 32, 0, 40, 94, 64, "an 80 x 3000 spectrogram padded by 1: 1.5 times cheaper"},
      {42, 2002, 1, 3, 3, 32, 0, 20, 182, 22, "40 x 2000 padded by 1"},
      {1, 16000, 1, 1, 9, 16, 0, 1, 3998, 4, "a 1 x 16000 signal"},
      {130, 1026, 1, 3, 3, 32, 0, 37, 103, 40, "128 x 1024 padded by 1"},
      {300, 1000, 1, 3, 3, 2, 0, 30, 125, 80, "wide rows: 80 tiles on set 0, not 10 bands on set 1"},
      {226, 226, 3, 3, 3, 64, 0, 50, 75, 15, "224 x 224 padded by 1: 52 x 77 tiles, not 14 bands of 18 x 226"},
      {75, 389, 2, 3, 3, 4, 0, 37, 97, 8, "the grid of ConvBands: four piece shapes"},
  };
  for (const auto& c : table) {
    const ConvPlan p = plan_conv_phase(c.H, c.W, c.CI, c.FH, c.FW, c.CO);
    EXPECT_EQ(p.key_set, c.key_set) << c.why;
    EXPECT_EQ(p.band_rows, c.band_rows) << c.why;
    EXPECT_EQ(p.tile_cols, c.tile_cols) << c.why;
    EXPECT_EQ(p.pieces.size(), c.pieces) << c.why;
    const int OH = c.H - c.FH + 1, OW = c.W - c.FW + 1;
    std::vector<int> covered(static_cast<size_t>(OH) * OW, 0);
    std::vector<std::pair<int, int>> shapes;
    for (const ConvPiece& piece : p.pieces) {
      const ConvMetadata& d = piece.data;
      EXPECT_EQ(piece.key_set, p.key_set) << c.why;
      EXPECT_EQ(d.slot_count, static_cast<int>(kConvKeySetSlots[p.key_set])) << c.why;
      EXPECT_LE(static_cast<int64_t>(d.image_h) * d.image_w, d.half_slots) << c.why;
      for (int i = 0; i < d.output_h; i++)
        for (int j = 0; j < d.output_w; j++) covered[static_cast<size_t>(piece.r0 + i) * OW + piece.c0 + j]++;
      const auto shape = std::make_pair(d.image_h, d.image_w);
      if (shapes.empty() || shapes.back() != shape) {
        EXPECT_EQ(std::count(shapes.begin(), shapes.end(), shape), 0) << c.why << ": a shape comes back";
        shapes.push_back(shape);
      }
    }
    EXPECT_EQ(std::count(covered.begin(), covered.end(), 1), static_cast<int64_t>(covered.size())) << c.why;
  }
}

// Only a window larger than half of key set 1 cannot be laid out; strides shrink the window.
TEST(ConvPlan, OnlyAWindowBeyondHalfOfTheLargerKeySetIsRefused) {
  const struct {
    int64_t FH, FW, sh, sw;
    bool computable;
  } table[] = {
      {181, 181, 1, 1, true},  {182, 181, 1, 1, false}, {32768, 1, 1, 1, true}, {32769, 1, 1, 1, false},
      {362, 362, 2, 2, true},  {363, 362, 2, 2, false}, {3, 3, 1, 1, true},     {0, 3, 1, 1, false},
  };
  for (const auto& c : table)
    EXPECT_EQ(conv_computable(c.FH, c.FW, c.sh, c.sw), c.computable) << c.FH << "x" << c.FW << " / " << c.sh;
}

// Around the edges of the old single-ciphertext layout, against the plain integer convolution.
// BOB sends nothing but ciphertexts: fewer bytes per convolution than one key frame of the
// smallest key set, which the parties exchange once first to measure it.
TEST(ConvBands, ImagesBeyondOneHalfMatchThePlainConvolutionWithoutAKeyFrame) {
  const Geometry table[] = {
      {181, 181, 1, 3, 3, 2, 0, 1},  // the largest that fitted key set 1 whole
      {182, 182, 1, 3, 3, 2, 0, 1},  // the smallest that took 131072 slots, which 33/37/38/41 bits cannot batch
      {224, 224, 2, 3, 3, 2, 1, 1},  // the usual input, padded to 226 x 226
      {257, 257, 1, 3, 3, 1, 0, 1},  // more than 65536 pixels
      {190, 190, 2, 7, 7, 2, 3, 2},  // a stem: four stride phases of about 98 x 98, each in bands
      {2, 16400, 1, 2, 2, 1, 0, 1},  // one output row too wide for key set 1 (32800 pixels): tiles
      {73, 387, 2, 3, 3, 4, 1, 1},   // a grid of 2 bands x 4 tiles, the last band and tile shorter
  };
  const size_t count = sizeof(table) / sizeof(table[0]);
  std::mt19937_64 rng(52);
  std::vector<Shares> shares;
  for (const Geometry& g : table) shares.push_back(make_shares(g, rng));
  std::vector<std::vector<Tensor4>> out(2, std::vector<Tensor4>(count));
  std::vector<uint64_t> bob_bytes(count);
  uint64_t key_frame = 0;

  vesk_test::run_parties(
      [&](int party, int port) {
        std::unique_ptr<vesk::NetIO> io(he_test::open_channel(party, port));
        ConvField conv(party, io.get());
        uint64_t before = io->bytes_sent;
        he_test::KeySet smallest;
        smallest.generate(party, io.get(), static_cast<int>(kConvKeySetSlots[0]));
        smallest.release(party);
        if (party == BOB) key_frame = io->bytes_sent - before;
        for (size_t i = 0; i < count; i++) {
          before = io->bytes_sent;
          out[party - 1][i] = convolve_share(conv, party, table[i], shares[i]);
          if (party == BOB) bob_bytes[i] = io->bytes_sent - before;
        }
      },
      std::chrono::seconds(240));

  ASSERT_GT(key_frame, 0u);
  for (size_t i = 0; i < count; i++) {
    const Geometry& g = table[i];
    const std::string name = std::to_string(g.H) + "x" + std::to_string(g.W) + " F " + std::to_string(g.FH) +
                             " pad " + std::to_string(g.pad) + " stride " + std::to_string(g.stride);
    EXPECT_EQ(wrong_outputs(g, shares[i], out[0][i], out[1][i]), 0) << name;
    EXPECT_GT(bob_bytes[i], 0u) << name;
    EXPECT_LT(bob_bytes[i], key_frame) << name;
  }
}
