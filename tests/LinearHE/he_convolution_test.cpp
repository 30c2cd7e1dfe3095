#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <random>

#include "LinearHE/he_convolution.h"
#include "conv_test_util.h"
#include "he_test_util.h"
#include "support/two_party.h"

using namespace he_test;
using namespace conv_test;
using vesk_test::run_parties;
using vesk_test::run_processes;

namespace {

Image random_image(int chans, int h, int w, std::mt19937_64& rng, bool field) {
  Image img(chans);
  for (auto& c : img) {
    c.resize(h, w);
    for (int i = 0; i < h; i++)
      for (int j = 0; j < w; j++) c(i, j) = field ? rng() % prime_mod : rng() % 100;
  }
  return img;
}

// Filters of small signed taps as two's-complement words, [co][ci].
Filters random_filters(int co, int ci, int fh, int fw, std::mt19937_64& rng) {
  Filters f(co);
  for (auto& o : f) o = Image(ci);
  for (auto& o : f)
    for (auto& c : o) {
      c.resize(fh, fw);
      for (int i = 0; i < fh; i++)
        for (int j = 0; j < fw; j++) c(i, j) = static_cast<uint64_t>(static_cast<int64_t>(rng() % 21) - 10);
    }
  return f;
}

ConvMetadata geometry_metadata(const Geometry& g, size_t slot_count) {
  ConvMetadata d{};
  d.image_h = g.H, d.image_w = g.W, d.inp_chans = g.CI, d.filter_h = g.FH, d.filter_w = g.FW, d.out_chans = g.CO;
  d.pad_top = d.pad_bottom = d.pad_left = d.pad_right = g.pad;
  d.stride_h = d.stride_w = g.stride;
  configure_metadata(d, slot_count);
  return d;
}

class ConvLocal : public testing::Test {
 protected:
  static void SetUpTestSuite() { keys = new LocalKeys(8192); }
  static void TearDownTestSuite() {
    delete keys;
    keys = nullptr;
  }
  static LocalKeys* keys;
};
LocalKeys* ConvLocal::keys = nullptr;

}  // namespace

TEST(ConvMetadata, ImageSizeIsThePowerOfTwoAbovePixels) {
  const struct {
    int h, w;
    size_t size;
  } table[] = {{1, 1, 1}, {3, 5, 16}, {4, 4, 16}, {64, 64, 4096}, {181, 181, 32768}, {1, 3, 4}};
  for (const auto& r : table) {
    EXPECT_EQ(geometry_metadata({r.h, r.w, 1, 1, 1, 1, 0, 1}, 8192).image_size, r.size) << r.h << "x" << r.w;
  }
}

TEST(ConvMetadata, ChannelsOfALargeLayerAtEightThousandSlots) {
  ConvMetadata d = geometry_metadata({5, 5, 300, 3, 3, 64, 0, 1}, 8192);
  EXPECT_EQ(d.half_slots, 4096);
  EXPECT_EQ(d.image_size, 32u);
  EXPECT_EQ(d.chans_per_half, 128);
  EXPECT_EQ(d.inp_ct_count, 2);
  EXPECT_EQ(d.out_ct_count, 1);
  EXPECT_EQ(d.inp_halves, 3);
  EXPECT_EQ(d.out_halves, 1);
  EXPECT_EQ(d.out_capacity, 256);
  EXPECT_EQ(d.perm_count, 1);
  EXPECT_EQ(d.block_rots, 128);
  EXPECT_EQ(d.conv_count, 128);
  // Input channel 200 lies in ciphertext 0, half 1, block 72: pixel (2, 3) at slot 6413.
  Image img(300, Channel::Zero(5, 5));
  img[200](2, 3) = 77;
  auto packed = preprocess_image_OP(img, d);
  ASSERT_EQ(packed.size(), 2u);
  EXPECT_EQ(packed[0][6413], 77u);
  EXPECT_EQ(std::count(packed[0].begin(), packed[0].end(), 0u), 8191);
  EXPECT_EQ(std::count(packed[1].begin(), packed[1].end(), 0u), 8192);

  EXPECT_EQ(geometry_metadata({5, 5, 3, 3, 3, 3 * 128, 0, 1}, 8192).perm_count, 4);
  EXPECT_EQ(geometry_metadata({5, 5, 3, 3, 3, 128, 0, 1}, 8192).perm_count, 1);
  EXPECT_EQ(geometry_metadata({5, 5, 3, 3, 3, 129, 0, 1}, 8192).perm_count, 2);
}

// The cleartext product with padding and strides, against the direct definition; negative taps
// wrap and come back as signed values.
TEST(ConvProduct, MatchesTheDirectDefinition) {
  const Geometry table[] = {{5, 5, 2, 3, 3, 3, 0, 1}, {5, 5, 2, 3, 3, 3, 1, 1}, {7, 6, 3, 3, 3, 2, 1, 2},
                            {8, 8, 1, 5, 5, 4, 2, 2}, {4, 4, 3, 1, 1, 2, 0, 2}, {3, 3, 2, 3, 3, 1, 0, 1},
                            {6, 9, 2, 2, 4, 3, 1, 3}};
  std::mt19937_64 rng(9);
  for (const Geometry& g : table) {
    Image img = random_image(g.CI, g.H, g.W, rng, false);
    Filters f = random_filters(g.CO, g.CI, g.FH, g.FW, rng);
    ConvMetadata d = geometry_metadata(g, 8192);
    auto got = conv_product(d, img, f);
    auto want = direct_conv(g, img, f);
    ASSERT_EQ(got.size(), want.size());
    for (int co = 0; co < g.CO; co++) EXPECT_TRUE(got[co] == want[co]) << "co " << co << " H " << g.H << " pad " << g.pad;
  }
}

// ALICE's product modulo p against the exact definition, on each of its three paths: sums that
// fit 63 bits, sums that fit once the image is cut into limbs, and field-sized taps on both sides.
TEST(ConvProduct, ModuloPIsExactWhereTheWrappingSumWouldOverflow) {
  const struct {
    Geometry g;
    uint64_t tap_bound;  // taps drawn in (-bound, bound), 0 for any field element
  } table[] = {{{5, 5, 2, 3, 3, 3, 1, 1}, 8}, {{6, 6, 64, 3, 3, 2, 1, 2}, 1 << 16}, {{5, 7, 40, 3, 3, 3, 0, 1}, 0}};
  std::mt19937_64 rng(17);
  for (const auto& c : table) {
    const Geometry& g = c.g;
    Image img = random_image(g.CI, g.H, g.W, rng, true);
    Filters f(g.CO, Image(g.CI, Channel::Zero(g.FH, g.FW)));
    for (auto& o : f)
      for (auto& ch : o)
        for (Eigen::Index i = 0; i < ch.size(); i++) {
          const uint64_t t = c.tap_bound == 0 ? rng() % prime_mod
                                              : static_cast<uint64_t>(static_cast<int64_t>(rng() % (2 * c.tap_bound - 1)) -
                                                                      static_cast<int64_t>(c.tap_bound - 1));
          ch.data()[i] = centred_mod_p(to_field(t), prime_mod);
        }
    ConvMetadata d = geometry_metadata(g, 8192);
    auto got = conv_product_mod_p(d, img, f);
    auto want = direct_conv_mod_p(g, img, f);
    ASSERT_EQ(got.size(), want.size());
    for (int co = 0; co < g.CO; co++)
      EXPECT_TRUE(got[co] == want[co]) << "co " << co << " CI " << g.CI << " tap bound " << c.tap_bound;
  }
}

TEST(ConvProduct, PaddingCopiesTheChannelIntoAZeroFrame) {
  Geometry g{3, 4, 2, 1, 1, 1, 2, 1};
  std::mt19937_64 rng(4);
  Image img = random_image(2, 3, 4, rng, true);
  ConvMetadata d = geometry_metadata(g, 8192);
  d.pad_right = 1;  // asymmetric
  Image padded = pad_image(d, img);
  ASSERT_EQ(padded.size(), 2u);
  for (int c = 0; c < 2; c++) {
    ASSERT_EQ(padded[c].rows(), 7);
    ASSERT_EQ(padded[c].cols(), 7);
    EXPECT_TRUE(padded[c].block(2, 2, 3, 4) == img[c]);
    EXPECT_EQ(padded[c].sum(), img[c].sum());
  }
}

// The homomorphic steps of one stride-1 phase at 8192 slots, checked against the valid
// correlation mod p; the cases cover channel counts that fill and do not fill a half, several
// input and output ciphertexts, and the swapped-half collection.
TEST_F(ConvLocal, PhaseStepsGiveTheValidCorrelation) {
  const Geometry table[] = {
      {5, 5, 3, 3, 3, 2, 0, 1},      // few channels
      {4, 4, 512, 1, 1, 3, 0, 1},    // two full input ciphertexts, one output half
      {8, 8, 70, 3, 3, 70, 0, 1},    // out_halves 2: swapped halves
      {8, 8, 40, 3, 3, 200, 0, 1},   // out_halves 4, perm_count 4, two output ciphertexts
      {8, 8, 150, 2, 2, 150, 0, 1},  // out_halves 3 rounded up to perm_count 4; inp_halves 3
      {8, 8, 64, 3, 3, 96, 0, 1},    // out_halves 2 with channels that do not fill it; one input ct
      {7, 7, 7, 5, 5, 3, 0, 1},      // filter 5
      {6, 6, 2, 6, 6, 3, 0, 1},      // filter covers the image: 1 x 1 output
      {30, 30, 5, 3, 3, 7, 0, 1},    // image size 1024
      {60, 60, 1, 3, 3, 1, 0, 1},    // one channel per half
  };
  std::mt19937_64 rng(21);
  LocalKeys& k = *keys;
  for (const Geometry& g : table) {
    ConvMetadata d = geometry_metadata(g, 8192);
    Image img = random_image(g.CI, g.H, g.W, rng, true);
    Filters f = random_filters(g.CO, g.CI, g.FH, g.FW, rng);
    Filters f_field = f;
    for (auto& o : f_field)
      for (auto& c : o) c = c.unaryExpr([](uint64_t v) { return to_field(v); });

    auto packed = preprocess_image_OP(img, d);
    auto cts = HE_encrypt(packed, d, k.encryptor, k.encoder);
    auto masks = HE_preprocess_filters_OP(f_field, d, k.encoder);
    auto rotations = filter_rotations(cts, d, &k.evaluator, &k.gk);
    bfv::Ciphertext zero = k.encrypt(std::vector<uint64_t>(8192, 0));
    auto sums = HE_conv_OP(masks, rotations, d, k.evaluator, zero);
    std::vector<const uint64_t*> no_mask_ptr(g.CO);
    std::vector<uint64_t> zeros(d.output_h * d.output_w, 0);
    for (auto& p : no_mask_ptr) p = zeros.data();
    auto noise = HE_preprocess_noise(no_mask_ptr.data(), d, k.encryptor, k.encoder, k.evaluator);
    auto result = HE_output_rotations(sums, d, k.evaluator, k.gk, zero, noise);
    ASSERT_EQ(result.size(), static_cast<size_t>(d.out_ct_count));
    for (auto& c : result) k.evaluator.mod_switch_to_next_inplace(c);
    uint64_t** dec = HE_decrypt(result, d, k.decryptor, k.encoder);

    // The noise vectors carry uniform values outside the outputs, so only output slots are read.
    int bad = 0;
    for (int co = 0; co < g.CO; co++) {
      for (int i = 0; i < d.output_h; i++)
        for (int l = 0; l < d.output_w; l++) {
          uint64_t w = 0;
          for (int ci = 0; ci < g.CI; ci++)
            for (int u = 0; u < g.FH; u++)
              for (int v = 0; v < g.FW; v++) w = add_mod(w, mul_mod(f_field[co][ci](u, v), img[ci](i + u, l + v)));
          if (dec[co][i * d.output_w + l] != w) bad++;
        }
      delete[] dec[co];
    }
    delete[] dec;
    EXPECT_EQ(bad, 0) << g.H << "x" << g.W << " CI " << g.CI << " CO " << g.CO << " F " << g.FH;
  }
}

// The products kept in the NTT domain give exactly the ciphertexts of the coefficient-form sequence.
TEST_F(ConvLocal, NttDomainProductsEqualCoefficientForm) {
  LocalKeys& k = *keys;
  const Geometry g{8, 8, 70, 3, 3, 70, 0, 1};
  ConvMetadata d = geometry_metadata(g, 8192);
  std::mt19937_64 rng(8);
  Image img = random_image(g.CI, g.H, g.W, rng, true);
  Filters f = random_filters(g.CO, g.CI, g.FH, g.FW, rng);
  for (auto& o : f)
    for (auto& c : o) c = c.unaryExpr([](uint64_t v) { return to_field(v); });
  auto packed = preprocess_image_OP(img, d);
  auto cts = HE_encrypt(packed, d, k.encryptor, k.encoder);
  auto masks = HE_preprocess_filters_OP(f, d, k.encoder);
  auto rotations = filter_rotations(cts, d, &k.evaluator, &k.gk);
  bfv::Ciphertext zero = k.encrypt(std::vector<uint64_t>(8192, 0));
  auto ntt = HE_conv_OP(masks, rotations, d, k.evaluator, zero, true);
  auto coeff = HE_conv_OP(masks, rotations, d, k.evaluator, zero, false);
  ASSERT_EQ(ntt.size(), coeff.size());
  for (size_t i = 0; i < ntt.size(); i++) {
    ASSERT_EQ(ntt[i].parms_id(), coeff[i].parms_id());
    ASSERT_FALSE(ntt[i].is_ntt_form());
    const size_t words = ntt[i].uint64_count();
    ASSERT_EQ(words, coeff[i].uint64_count());
    EXPECT_TRUE(std::equal(ntt[i].data(), ntt[i].data() + words, coeff[i].data())) << "partial sum " << i;
  }
}

// The whole protocol on one layer object: strides, paddings, filter sizes, channel counts,
// an image just too large for key set 0 whole (70 x 70, in bands) and the largest that fits
// key set 1 whole (181 x 181).
TEST(ConvField, ConvolutionsOfATableOfShapes) {
  const Geometry table[] = {
      {5, 5, 3, 3, 3, 4, 0, 1},        {5, 5, 3, 3, 3, 4, 1, 1},     {9, 9, 4, 3, 3, 5, 1, 2},
      {8, 8, 3, 5, 5, 2, 2, 2},        {6, 6, 2, 1, 1, 3, 0, 2},     {7, 7, 2, 5, 5, 3, 0, 1},
      {16, 16, 40, 3, 3, 40, 1, 1},    {4, 4, 600, 1, 1, 2, 0, 1},   {70, 70, 1, 3, 3, 2, 0, 1},
      {181, 181, 1, 3, 3, 2, 0, 1},
  };
  const size_t count = sizeof(table) / sizeof(table[0]);
  std::mt19937_64 rng(33);
  std::vector<Shares> shares;
  // The 40-channel case with taps anywhere in the field: ALICE's own product needs more than 64
  // bits per sum there.
  for (size_t i = 0; i < count; i++) shares.push_back(make_shares(table[i], rng, i == 6));
  std::vector<std::vector<Tensor4>> out(2, std::vector<Tensor4>(count));

  // Captured outside the parties: capturing flushes every stream, which would wait for a
  // channel blocked in a receive.
  testing::internal::CaptureStdout();
  run_parties(
      [&](int party, int port) {
        std::unique_ptr<vesk::NetIO> io(open_channel(party, port));
        ConvField conv(party, io.get());
        for (size_t i = 0; i < count; i++) out[party - 1][i] = convolve_share(conv, party, table[i], shares[i]);
        // With verification: ALICE prints the one green line, also for the field-sized taps of
        // case 6, whose sums of products pass 64 bits; then a share off by one in one word gives
        // the red line and the warning.
        {
          const Geometry& g = table[6];
          Tensor4 o(1, std::vector<std::vector<std::vector<uint64_t>>>(
                           g.out_h(), std::vector<std::vector<uint64_t>>(g.out_w(), std::vector<uint64_t>(g.CO))));
          Tensor4 none;
          conv.convolution(1, g.H, g.W, g.CI, g.FH, g.FW, g.CO, g.pad, g.pad, g.pad, g.pad, g.stride, g.stride,
                           party == ALICE ? shares[6].in_a : shares[6].in_b, party == ALICE ? shares[6].filters : none,
                           o, true);
        }
        const Geometry& g = table[0];
        Tensor4 o(1, std::vector<std::vector<std::vector<uint64_t>>>(
                         g.H, std::vector<std::vector<uint64_t>>(g.W, std::vector<uint64_t>(g.CO))));
        Tensor4& in = party == ALICE ? shares[0].in_a : shares[0].in_b;
        Tensor4 none;
        Tensor4& filt = party == ALICE ? shares[0].filters : none;
        conv.convolution(1, g.H, g.W, g.CI, g.FH, g.FW, g.CO, 1, 1, 1, 1, 1, 1, in, filt, o, true);
        if (party == BOB) o[0][2][3][1] = (o[0][2][3][1] + 1) % prime_mod;
        Image image(g.CI, Channel::Zero(g.H, g.W));
        for (int h = 0; h < g.H; h++)
          for (int w = 0; w < g.W; w++)
            for (int c = 0; c < g.CI; c++) image[c](h, w) = to_field(in[0][h][w][c]);
        Filters centred(g.CO, Image(g.CI, Channel::Zero(g.FH, g.FW)));
        for (int co = 0; co < g.CO; co++)
          for (int ci = 0; ci < g.CI; ci++)
            for (int u = 0; u < g.FH; u++)
              for (int v = 0; v < g.FW; v++)
                centred[co][ci](u, v) = party == ALICE ? centred_mod_p(filt[u][v][ci][co], prime_mod) : 0;
        conv.verify(g.H, g.W, g.CI, g.CO, image, party == ALICE ? &centred : nullptr, o);
      },
      std::chrono::seconds(240));
  const std::string verdicts = testing::internal::GetCapturedStdout();
  EXPECT_EQ(verdicts,
            "\033[32m[Server] Successful Operation\033[0m\n"
            "\033[32m[Server] Successful Operation\033[0m\n"
            "\033[31m[Server] Failed Operation\033[0m\n"
            "\033[31mWARNING: The implementation assumes that the computation\n"
            "performed locally by the server (on the model and its input share)\n"
            "fits in a 64-bit integer. The failed operation could be a result\n"
            "of overflowing the bound.\033[0m\n");

  for (size_t i = 0; i < count; i++) {
    const Geometry& g = table[i];
    EXPECT_EQ(wrong_outputs(g, shares[i], out[0][i], out[1][i]), 0)
        << "case " << i << ": " << g.H << "x" << g.W << " CI " << g.CI << " F " << g.FH << " pad " << g.pad
        << " stride " << g.stride;
  }
}

// The two checks of configure, in their order: no channels before an image too large.
TEST(ConvField, ConfigureAbortsOnNoChannelsThenOnTooLargeAnImage) {
  const struct {
    int H, W, CI, CO;
    const char* message;
  } table[] = {{200, 200, 0, 3, "data.out_chans > 0 && data.inp_chans > 0"},
               {4, 4, 2, 0, "data.out_chans > 0 && data.inp_chans > 0"},
               {91, 91, 1, 1, "data.image_size <= (slot_count / 2)"}};
  for (const auto& c : table) {
    auto r = run_processes(
        [&](int party, int port) {
          std::unique_ptr<vesk::NetIO> io(open_channel(party, port));
          ConvField conv(party, io.get());
          conv.slot_count = 8192;
          conv.data.image_h = c.H, conv.data.image_w = c.W, conv.data.inp_chans = c.CI, conv.data.out_chans = c.CO;
          conv.data.filter_h = conv.data.filter_w = 1;
          conv.data.stride_h = conv.data.stride_w = 1;
          conv.configure();
          return 0;
        },
        std::chrono::seconds(120));
    for (const auto* p : {&r.alice, &r.bob}) {
      EXPECT_EQ(p->signal, SIGABRT) << c.message << ": " << p->err;
      EXPECT_NE(p->err.find(c.message), std::string::npos) << p->err;
      EXPECT_NE(p->err.find("src/LinearHE/he_convolution"), std::string::npos) << p->err;
      EXPECT_NE(p->err.find("void ConvField::configure()"), std::string::npos) << p->err;
    }
  }
}

// The same check at the door of a convolution, before either party sends anything.
TEST(ConvField, ConvolutionAbortsOnNoChannels) {
  const struct {
    int CI, CO;
  } table[] = {{0, 3}, {2, 0}};
  for (const auto& c : table) {
    const int CI = c.CI, CO = c.CO;
    auto r = run_processes(
        [&](int party, int port) {
          std::unique_ptr<vesk::NetIO> io(open_channel(party, port));
          ConvField conv(party, io.get());
          Tensor4 in(1, std::vector<std::vector<std::vector<uint64_t>>>(4, std::vector<std::vector<uint64_t>>(
                                                                                4, std::vector<uint64_t>(CI))));
          Tensor4 filters(1, std::vector<std::vector<std::vector<uint64_t>>>(
                                 1, std::vector<std::vector<uint64_t>>(CI, std::vector<uint64_t>(CO))));
          Tensor4 out = in;
          conv.convolution(1, 4, 4, CI, 1, 1, CO, 0, 0, 0, 0, 1, 1, in, filters, out, false, false);
          return 0;
        },
        std::chrono::seconds(60));
    for (const auto* p : {&r.alice, &r.bob}) {
      EXPECT_EQ(p->signal, SIGABRT) << "CI " << CI << ", CO " << CO << ": " << p->err;
      EXPECT_NE(p->err.find("CI > 0 && CO > 0"), std::string::npos) << p->err;
      EXPECT_NE(p->err.find("ConvField::convolution"), std::string::npos) << p->err;
    }
  }
}

// A 70 x 70 image runs in two bands on key set 0, each with the lines of one exchange; no key
// set is made, so no "Keys Generated" line.
TEST(ConvField, VerboseLinesOfEachParty) {
  auto r = run_processes(
      [](int party, int port) {
        std::unique_ptr<vesk::NetIO> io(open_channel(party, port));
        ConvField conv(party, io.get());
        const int H = 70, W = 70, C = 1, F = 3;
        Tensor4 in(1, std::vector<std::vector<std::vector<uint64_t>>>(
                          H, std::vector<std::vector<uint64_t>>(W, std::vector<uint64_t>(C, 1))));
        Tensor4 filt(F, std::vector<std::vector<std::vector<uint64_t>>>(
                            F, std::vector<std::vector<uint64_t>>(C, std::vector<uint64_t>(C, 1))));
        Tensor4 out(1, std::vector<std::vector<std::vector<uint64_t>>>(
                           H, std::vector<std::vector<uint64_t>>(W, std::vector<uint64_t>(C))));
        conv.convolution(1, H, W, C, F, F, C, 0, 0, 0, 0, 1, 1, in, filt, out, false, true);
        return 0;
      },
      std::chrono::seconds(120));
  EXPECT_TRUE(r.alice.exited(0)) << r.alice.err;
  EXPECT_TRUE(r.bob.exited(0)) << r.bob.err;
  const std::string alice_band =
      "[Server] Noise processed\n[Server] Filters processed\n[Server] Filter Rotations done\n"
      "[Server] Convolution done\n[Server] Output Rotations done\n[Server] Result computed and sent\n";
  const std::string bob_band =
      "[Client] Image preprocessed\n[Client] Image encrypted and sent\n[Client] Result received and decrypted\n";
  EXPECT_EQ(r.alice.out, alice_band + alice_band);
  EXPECT_EQ(r.bob.out, bob_band + bob_band);
}
