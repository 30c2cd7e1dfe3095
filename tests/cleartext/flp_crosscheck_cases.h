#pragma once
// The cases of the floating-point cross-check and the file that carries the secure results to the
// cleartext side. Nothing here depends on either interface: a program built against the secure one
// runs every case on both parties and BOB writes the revealed outputs with write_reveals; the test
// built against the twin reads them with read_reveals, computes the same cases from the same seeds
// and compares them with compare_outputs.
//
// Seeds: every case carries its own seed; its inputs are drawn in the listed order from one
// std::mt19937 seeded with it (draw_inputs). The file records a hash of the drawn inputs, so a
// generator that drifts is reported as such and not as a numerical error.
//
// File ("flp-reveal" text, one token per value, any white space between tokens):
//   vesk-flp-reveal 1
//   backend <tolvane|brisel> mbits <m> ebits <e>
//   case <name> <count> <inputs hash, 16 hex digits>
//   <count values as C99 hex floats (printf "%a"), e.g. 0x1.8p+0 -0x0p+0 inf nan>
//   ... one case block per case ...
//   end
#include <cstdint>
#include <string>
#include <vector>

namespace flp_cross {

enum class Kind {
  Add, Sub, Mul, Div, IfElseTrue, IfElseFalse, Relu,
  MatMul, GemmAdd, DotProduct2, GetBiasDer, VsumIfElse, Softmax2,
  Conv2D, ConvDer, ConvAdd, ConvBiasDer, GetPooledDer,
  UpdateWeights, UpdateWeightsMomentum, MaxPoolProp,
  GetLoss, GetOutDer, ComputeMSELoss,
};

// One case: its function, sizes (meaning per kind, see flp_crosscheck_cases.cpp), hyper-parameters
// and seed.
struct Case {
  const char* name;
  Kind kind;
  std::vector<int> dims;
  float lr, beta;
  uint32_t seed;
};

const std::vector<Case>& cases();
const Case* find_case(const std::string& name);

// Sizes that follow from a case's dims: the output rows and columns of Conv2D and ConvDer
// (N, H, W, CI, FH, FW, CO, pT, pB, pL, pR, sH, sW, G), and the side s (P - 1) + k of the image
// that MaxPoolProp's windows cover exactly (N, C, P, k, s).
int conv_out_h(const std::vector<int>& dims);
int conv_out_w(const std::vector<int>& dims);
int pooled_side(const std::vector<int>& dims);

// One input tensor, flat and row-major: count values drawn in [lo, hi), on a grid of step
// `grid` when grid > 0 (ties for the pooling), never exactly 0 when nonzero is set; bits draws
// 0.0 or 1.0 (conditions and masks).
struct InputSpec {
  int count;
  float lo, hi, grid;
  bool nonzero, bits;
};
std::vector<InputSpec> input_specs(const Case& c);
std::vector<std::vector<float>> draw_inputs(const Case& c);
uint64_t inputs_hash(const std::vector<std::vector<float>>& inputs);

// The secure result = factor · the twin's result: the documented differences of the losses and
// the output derivative per back end; 1 elsewhere.
double secure_factor(const Case& c, const std::string& backend);

struct Reveal {
  std::string name;
  uint64_t hash;
  std::vector<float> values;
};
struct RevealFile {
  std::string backend;
  int mbits, ebits;
  std::vector<Reveal> cases;
};

void write_reveals(const std::string& path, const RevealFile& file);
// Reads and checks a file: a malformed one throws std::runtime_error naming the line's fault.
RevealFile read_reveals(const std::string& path);

// The twin's outputs of one case with the magnitude each is measured against (the sum of the
// absolute values of its terms).
struct Expected {
  std::vector<float> values;
  std::vector<double> scale;
};

// Every revealed value must lie within tol · |factor| · scale of factor · expected, NaN matching NaN and
// infinities matching exactly; returns one line per disagreement (at most `limit`).
std::vector<std::string> compare_outputs(const Case& c, const Expected& want, const std::vector<float>& got,
                                         double factor, double tol = 1e-5, size_t limit = 8);

}  // namespace flp_cross
