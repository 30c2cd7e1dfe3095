#pragma once
// Shapes, shares and the plain integer convolution shared by the convolution tests.
#include <random>
#include <vector>

#include "LinearHE/he_convolution.h"
#include "he_test_util.h"

namespace conv_test {

using Tensor4 = std::vector<std::vector<std::vector<std::vector<uint64_t>>>>;

// Equal padding on all four sides and equal strides.
struct Geometry {
  int H, W, CI, FH, FW, CO, pad, stride;
  int out_h() const { return (2 * pad + H - FH) / stride + 1; }
  int out_w() const { return (2 * pad + W - FW) / stride + 1; }
};

// Direct definition: out[co](k, l) = the sum of f[co][ci](i, j) * padded[ci](k s + i, l s + j), each
// term added to the accumulator by add(acc, tap, pixel).
template <typename Add>
std::vector<Channel> conv_by_definition(const Geometry& g, const Image& img, const Filters& f, Add add) {
  std::vector<Channel> out(g.CO, Channel::Zero(g.out_h(), g.out_w()));
  for (int co = 0; co < g.CO; co++)
    for (int k = 0; k < g.out_h(); k++)
      for (int l = 0; l < g.out_w(); l++) {
        uint64_t acc = 0;
        for (int ci = 0; ci < g.CI; ci++)
          for (int i = 0; i < g.FH; i++)
            for (int j = 0; j < g.FW; j++) {
              const int y = k * g.stride + i - g.pad, x = l * g.stride + j - g.pad;
              if (y >= 0 && y < g.H && x >= 0 && x < g.W) acc = add(acc, f[co][ci](i, j), img[ci](y, x));
            }
        out[co](k, l) = acc;
      }
  return out;
}

// Modulo 2^64.
inline std::vector<Channel> direct_conv(const Geometry& g, const Image& img, const Filters& f) {
  return conv_by_definition(g, img, f, [](uint64_t acc, uint64_t tap, uint64_t px) { return acc + tap * px; });
}

// Exactly modulo p, for operands of any size: the field form of each tap and pixel.
inline std::vector<Channel> direct_conv_mod_p(const Geometry& g, const Image& img, const Filters& f) {
  using he_test::to_field;
  return conv_by_definition(g, img, f, [](uint64_t acc, uint64_t tap, uint64_t px) {
    return he_test::add_mod(acc, he_test::mul_mod(to_field(tap), to_field(px)));
  });
}

struct Shares {
  Tensor4 in_a, in_b, filters;
  Image image;    // the reconstructed input, mod p
  Filters field;  // the filters mod p
};

// Pixels below 1000; taps small and signed. With `field_taps` the taps are any field element and
// the pixels signed, below 500 in magnitude: ALICE's sums of products, and those of the
// reconstructed image, whose negative pixels are field words near p, then pass 64 bits.
inline Shares make_shares(const Geometry& g, std::mt19937_64& rng, bool field_taps = false) {
  using he_test::to_field;
  Shares s;
  s.in_a = s.in_b = Tensor4(1, std::vector<std::vector<std::vector<uint64_t>>>(
                                   g.H, std::vector<std::vector<uint64_t>>(g.W, std::vector<uint64_t>(g.CI))));
  s.filters = Tensor4(g.FH, std::vector<std::vector<std::vector<uint64_t>>>(
                                g.FW, std::vector<std::vector<uint64_t>>(g.CI, std::vector<uint64_t>(g.CO))));
  s.image = Image(g.CI, Channel::Zero(g.H, g.W));
  s.field = Filters(g.CO, Image(g.CI, Channel::Zero(g.FH, g.FW)));
  for (int h = 0; h < g.H; h++)
    for (int w = 0; w < g.W; w++)
      for (int c = 0; c < g.CI; c++) {
        const uint64_t x = field_taps ? to_field(static_cast<uint64_t>(static_cast<int64_t>(rng() % 1000) - 500))
                                      : rng() % 1000;
        s.in_a[0][h][w][c] = rng() % prime_mod;
        // BOB's share as a signed word whenever it is small.
        const uint64_t b = (x + prime_mod - s.in_a[0][h][w][c]) % prime_mod;
        s.in_b[0][h][w][c] = b > prime_mod / 2 ? b - prime_mod : b;
        s.image[c](h, w) = x;
      }
  for (int u = 0; u < g.FH; u++)
    for (int v = 0; v < g.FW; v++)
      for (int c = 0; c < g.CI; c++)
        for (int o = 0; o < g.CO; o++) {
          const uint64_t t =
              field_taps ? rng() % prime_mod : static_cast<uint64_t>(static_cast<int64_t>(rng() % 41) - 20);
          s.filters[u][v][c][o] = (o + c) % 5 == 0 ? to_field(t) : t;  // field form or two's complement
          s.field[o][c](u, v) = to_field(t);
        }
  return s;
}

// This party's output share of case g; every word starts at 12345, which the layer must overwrite.
inline Tensor4 convolve_share(ConvField& conv, int party, const Geometry& g, Shares& s) {
  Tensor4 out(1, std::vector<std::vector<std::vector<uint64_t>>>(
                     g.out_h(), std::vector<std::vector<uint64_t>>(g.out_w(), std::vector<uint64_t>(g.CO, 12345))));
  Tensor4 none;
  conv.convolution(1, g.H, g.W, g.CI, g.FH, g.FW, g.CO, g.pad, g.pad, g.pad, g.pad, g.stride, g.stride,
                   party == ALICE ? s.in_a : s.in_b, party == ALICE ? s.filters : none, out);
  return out;
}

// Outputs whose two shares are not both in [0, p) or do not add up to the plain convolution mod p.
inline int wrong_outputs(const Geometry& g, const Shares& s, const Tensor4& alice, const Tensor4& bob) {
  const auto want = direct_conv_mod_p(g, s.image, s.field);
  int bad = 0;
  for (int k = 0; k < g.out_h(); k++)
    for (int l = 0; l < g.out_w(); l++)
      for (int co = 0; co < g.CO; co++) {
        const uint64_t a = alice[0][k][l][co], b = bob[0][k][l][co];
        if (a >= prime_mod || b >= prime_mod || he_test::add_mod(a, b) != want[co](k, l)) bad++;
      }
  return bad;
}

}  // namespace conv_test
