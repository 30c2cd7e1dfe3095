// A two-party program of its own on the uniform fixed-point interface, built against vesk with
// add_subdirectory. BOB holds an input vector of 16 reals, ALICE the weights and biases of a small
// network: dense 16 x 8, ReLU, dense 8 x 4, argmax. BOB alone learns the four logits and the class,
// and checks them against the same network in plain double.
//
//   uniform_mlp <party: 1 = ALICE, 2 = BOB> <port> [server address] [threads]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "uniform/uniform_api.h"

namespace {

constexpr int kIn = 16, kHidden = 8, kOut = 4;

// A real v travels as the integer round(v 2^s), and a product of two such values carries 2^(2s).
// The field must hold every value at scale 2s within its signed half, p/2 ~ 2^31 for the smallest
// (32-bit) field. With |x| <= 1, |W1| <= 1/2, |W2| <= 4/5 and |b| < 1 a pre-activation stays below
// 16 / 2 + 1 = 9 and a logit below 8 * 9 * 4/5 + 1 < 64 = 2^6: at s = 10 that is 2^26 at scale 2s,
// 32 times below 2^31; s = 12 would leave a factor of 2 only.
constexpr int kScale = 10;

const std::vector<double> kInput = {0.83, -0.41, 0.27,  0.96, -0.72, 0.15,  0.58, -0.33,
                                    0.69, -0.88, 0.44,  0.07, -0.19, 0.91, -0.56, 0.36};  // BOB's

// ALICE's model. Most tenths and fifths are not multiples of 2^-s, so the rounding of the weights
// is exercised; the top two logits lie about 0.5 apart, far beyond twice the error bound, so the
// class cannot flip.
double w1(int i, int j) { return ((7 * i + 3 * j) % 11 - 5) / 10.0; }  // in [-1/2, 1/2]
double w2(int j, int k) { return ((3 * j + 5 * k) % 9 - 4) / 5.0; }    // in [-4/5, 4/5]
const std::vector<double> kBias1 = {0.45, -0.3, -0.6, 0.15, 0.75, -0.6, 0.3, 0.55};
const std::vector<double> kBias2 = {0.35, -0.6, 0.15, -0.25};

// A value of this party's at the given scale, or zero: the other party's share of it.
uint64_t own(double v, int scale, bool mine) {
  return mine ? getRingElt(static_cast<long>(std::llround(std::ldexp(v, scale)))) : 0;
}

struct Plain {
  std::vector<double> logits, bound;
  int index = 0;
};

// The network in plain double, with a bound on how far each secure logit may lie from it. The
// secure run computes exactly on integers; it differs only by rounding the inputs and weights to
// multiples of q = 2^-s (at most q/2 each; the biases, entered at 2s, q^2/2) and by the two
// truncations, which floor (at most q each). Through a dense layer
// |x~ w~ - x w| <= |x~ - x| |w~| + |x| |w~ - w|, and ReLU does not widen a difference.
Plain plain_network() {
  const double q = std::ldexp(1.0, -kScale);
  auto rounded = [](double v) { return std::ldexp(static_cast<double>(std::llround(std::ldexp(v, kScale))), -kScale); };
  std::vector<double> r(kHidden), r_bound(kHidden);
  for (int j = 0; j < kHidden; ++j) {
    double h = kBias1[j], e = q * q / 2 + q;
    for (int i = 0; i < kIn; ++i) {
      h += kInput[i] * w1(i, j);
      e += q / 2 * (std::fabs(rounded(w1(i, j))) + std::fabs(kInput[i]));
    }
    r[j] = std::max(h, 0.0);
    r_bound[j] = e;
  }
  Plain out;
  for (int k = 0; k < kOut; ++k) {
    double l = kBias2[k], e = q * q / 2 + q;
    for (int j = 0; j < kHidden; ++j) {
      l += r[j] * w2(j, k);
      e += r_bound[j] * std::fabs(rounded(w2(j, k))) + r[j] * q / 2;
    }
    out.logits.push_back(l);
    out.bound.push_back(e);
  }
  out.index = static_cast<int>(std::max_element(out.logits.begin(), out.logits.end()) - out.logits.begin());
  return out;
}

// BOB's comparison of what the secure run revealed with plain double.
bool agrees(const std::vector<long>& opened, long index) {
  const Plain plain = plain_network();
  const double q = std::ldexp(1.0, -kScale);
  std::printf("logits: secure");
  for (long v : opened) std::printf(" %.4f", v * q);
  std::printf(", double");
  for (double v : plain.logits) std::printf(" %.4f", v);
  std::printf(", bound");
  for (double v : plain.bound) std::printf(" %.4f", v);
  std::printf("\nclass: %ld\n", index);

  bool ok = true;
  for (int k = 0; k < kOut; ++k) {
    const double apart = std::fabs(opened[k] * q - plain.logits[k]);
    if (apart > plain.bound[k]) {
      std::printf("logit %d: secure %.4f and double %.4f lie %.4f apart, beyond the bound %.4f\n", k, opened[k] * q,
                  plain.logits[k], apart, plain.bound[k]);
      ok = false;
    }
  }
  if (index != plain.index) {
    std::printf("class: plain double gives %d\n", plain.index);
    ok = false;
  }
  std::printf("uniform check: %s\n", ok ? "the secure run agrees with plain double"
                                        : "the secure run DIFFERS from plain double");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <party: 1 = ALICE, 2 = BOB> <port> [server address] [threads]\n", argv[0]);
    return 2;
  }
  party = std::atoi(argv[1]);
  port = std::atoi(argv[2]);
  if (argc > 3) address = argv[3];
  num_threads = argc > 4 ? std::atoi(argv[4]) : 2;
  if (party != ALICE && party != BOB) {
    std::fprintf(stderr, "party must be 1 (ALICE) or 2 (BOB)\n");
    return 2;
  }

  StartComputation();
  std::printf("field: %d bits, prime %llu\n", bitlength, static_cast<unsigned long long>(prime_mod));

  // Each party enters its own values as its share; the other party's share of them is zero.
  const bool alice = party == ALICE, bob = party == BOB;
  std::vector<uint64_t> x(kIn), W1(kIn * kHidden), W2(kHidden * kOut);
  for (int i = 0; i < kIn; ++i) x[i] = own(kInput[i], kScale, bob);
  for (int i = 0; i < kIn; ++i)
    for (int j = 0; j < kHidden; ++j) W1[i * kHidden + j] = own(w1(i, j), kScale, alice);
  for (int j = 0; j < kHidden; ++j)
    for (int k = 0; k < kOut; ++k) W2[j * kOut + k] = own(w2(j, k), kScale, alice);

  // There is no bias layer: ALICE adds the bias, at the products' scale 2s, to her share.
  std::vector<uint64_t> h(kHidden), logits(kOut);
  MatMul2D(1, kIn, kHidden, x.data(), W1.data(), h.data(), false);
  if (alice)
    for (int j = 0; j < kHidden; ++j) h[j] = SecretAdd(h[j], own(kBias1[j], 2 * kScale, true));
  Relu(kHidden, h.data(), h.data(), kScale, true);  // truncates back to scale s
  MatMul2D(1, kHidden, kOut, h.data(), W2.data(), logits.data(), false);
  if (alice)
    for (int k = 0; k < kOut; ++k) logits[k] = SecretAdd(logits[k], own(kBias2[k], 2 * kScale, true));
  ScaleDown(kOut, logits.data(), kScale);
  uint64_t index = 0;
  ArgMax(1, kOut, logits.data(), &index);

  std::vector<long> opened(kOut);
  long opened_index = 0;
  funcReconstruct2PCCons(opened.data(), logits.data(), kOut);
  funcReconstruct2PCCons(&opened_index, &index, 1);
  EndComputation();

  if (!bob) return 0;
  return agrees(opened, opened_index) ? 0 : 1;
}
