// One training step of a dense layer on the floating-point interface. BOB holds an input vector
// and its labels, ALICE a weight matrix and a bias; BOB learns the prediction, the loss and the
// updated weights and bias, ALICE nothing. Both parties run this program:
//
//   flp_example r=1 nt=4                 (ALICE, listens on port 32000 and up)
//   flp_example r=2 nt=4 add=<ALICE's IPv4 address>   (BOB)
#include <cmath>
#include <cstdio>
#include <vector>

#include "flp/flp_api.h"

namespace {

constexpr int IN = 4, OUT = 2;
constexpr float LR = 0.125f;

// A real program has only its own party's values. This one carries both sides' so that BOB can
// check the step in plain float; each party passes them all, and only the owner's are read.
const float kInput[IN] = {0.5f, -1.0f, 2.0f, 0.25f};  // BOB's
const float kLabel[OUT] = {1.0f, -1.0f};              // BOB's
const float kWeight[IN * OUT] = {0.25f, -0.5f, 0.125f, 0.75f, -0.375f, 0.5f, 1.0f, -0.25f};  // ALICE's, row-major
const float kBias[OUT] = {0.125f, -0.25f};            // ALICE's

// A secret rows x cols tensor entered by `owner`. Both parties make the same call: the owner's
// values become its share, the values the other party passes are ignored.
Tensor2 secret(int owner, int rows, int cols, const float* values) {
  Tensor2 t(rows);
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) t[i].push_back(__public_float_to_fp(values[i * cols + j], owner));
  return t;
}

std::vector<FPArray> flatten(const Tensor2& t) {
  std::vector<FPArray> v;
  for (const auto& row : t) v.insert(v.end(), row.begin(), row.end());
  return v;
}

// Reveals the values to BOB, who gets the floats; ALICE only sends her shares and gets nothing.
std::vector<float> reveal_to_bob(const std::vector<FPArray>& v) {
  const FPArray clear = __fp_op->output(BOB, concat(v));
  return __party == BOB ? clear.get_native_type<float>() : std::vector<float>{};
}

void print(const char* name, const std::vector<float>& v) {
  std::printf("example: %s", name);
  for (float x : v) std::printf(" %.9g", x);
  std::printf("\n");
}

// The same step in plain float; returns the largest deviation from it, relative to 1 + |value|.
double deviation(const std::vector<float>& y, const std::vector<float>& loss, const std::vector<float>& w,
                 const std::vector<float>& b) {
  double worst = 0.0;
  auto check = [&worst](float got, float want) {
    const double d = std::fabs(static_cast<double>(got) - want) / (1.0 + std::fabs(want));
    worst = std::isnan(d) ? INFINITY : std::fmax(worst, d);
  };
  float l = 0.0f, d[OUT];
  for (int j = 0; j < OUT; ++j) {
    float z = 0.0f;
    for (int i = 0; i < IN; ++i) z += kInput[i] * kWeight[i * OUT + j];
    const float yj = z + kBias[j], diff = yj - kLabel[j];
    check(y[j], yj);
    l += diff * diff;
    d[j] = diff * (2.0f / OUT);
    check(b[j], kBias[j] - LR * d[j]);
  }
  check(loss[0], l / OUT);
  for (int i = 0; i < IN; ++i)
    for (int j = 0; j < OUT; ++j) check(w[i * OUT + j], kWeight[i * OUT + j] - LR * (kInput[i] * d[j]));
  return worst;
}

}  // namespace

int main(int argc, char** argv) {
  __init(argc, argv);  // r=1|2, nt, port, add, ...: both parties with the same settings

  Tensor2 x = secret(BOB, 1, IN, kInput);  // one row
  Tensor2 t = secret(BOB, 1, OUT, kLabel);
  Tensor2 W = secret(ALICE, IN, OUT, kWeight);
  std::vector<FPArray> b = secret(ALICE, 1, OUT, kBias)[0];

  // Forward: y = x W + b. Outputs are made as zeros of their shape (any secret owner); the
  // functions overwrite them.
  Tensor2 z = make_vector_float<int>(ALICE, 1, OUT), y = make_vector_float<int>(ALICE, 1, OUT);
  MatMul(1, IN, OUT, x, W, z);
  GemmAdd(1, OUT, z, b, y);

  // The mean squared error against BOB's labels, sum((y - t)^2) / OUT, and its derivative
  // dy = 2 (y - t) / OUT.
  std::vector<FPArray> diff = make_vector_float(ALICE, OUT), sq = make_vector_float(ALICE, 1),
                       loss = make_vector_float(ALICE, 1);
  Tensor2 dy = make_vector_float<int>(ALICE, 1, OUT);
  ElemWiseSub(OUT, y[0], t[0], diff);
  Tensor2 d2{diff};
  dotProduct2(1, OUT, d2, d2, sq);
  scalarMultiplication(1, 1.0f / OUT, sq, loss);
  getOutDer(1, OUT, y, t, dy);

  // Back-propagation and a gradient step: dW = x^T dy, db = dy; W -= LR dW, b -= LR db.
  Tensor2 xT(IN);
  for (int i = 0; i < IN; ++i) xT[i] = {x[0][i]};
  Tensor2 dW = make_vector_float<int>(ALICE, IN, OUT);
  std::vector<FPArray> db = make_vector_float(ALICE, OUT);
  MatMul(IN, 1, OUT, xT, dy, dW);
  getBiasDer(1, OUT, dy, db);
  std::vector<FPArray> w = flatten(W), dw = flatten(dW);
  updateWeights(IN * OUT, LR, w, dw);
  updateWeights(OUT, LR, b, db);

  const std::vector<float> y_clear = reveal_to_bob(y[0]), loss_clear = reveal_to_bob(loss),
                           w_clear = reveal_to_bob(w), b_clear = reveal_to_bob(b);
  __end();  // Time = ... ms, Comm = ... MiB, Rounds = ...

  if (__party != BOB) return 0;
  print("prediction", y_clear);
  print("loss", loss_clear);
  print("weights", w_clear);
  print("bias", b_clear);
  const double dev = deviation(y_clear, loss_clear, w_clear, b_clear);
  const bool ok = dev <= 1e-5;
  std::printf("example check: the secure step %s plain float (largest deviation %.3g)\n",
              ok ? "agrees with" : "does NOT agree with", dev);
  return ok ? 0 : 1;
}
