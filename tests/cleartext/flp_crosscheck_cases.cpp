/*
 * Turns a fixed table of cases into reproducible random inputs, stores results as text and judges
 * them against reference values. A case's kind and dims decide the shapes and ranges of its
 * inputs, and its seed decides the numbers, so two programs that share this code need to exchange
 * no inputs, just a hash of them. Results pass through the writer and the strict reader, and the
 * comparison then applies a factor per case and back end. The table is the sole shared state and
 * is constant. Input order, dims positions and generator calls are a contract with the code that
 * runs the cases, so changing one changes what the seeds mean.
 */
#include "flp_crosscheck_cases.h"

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>

namespace flp_cross {

namespace {

// The two helpers fill InputSpec by position: count, lo, hi, grid, nonzero, bits. A new field in
// the struct must be added here and in the literals of input_specs.
InputSpec values(int count, float lo, float hi) { return {count, lo, hi, 0.0f, false, false}; }
InputSpec bits(int count) { return {count, 0.0f, 1.0f, 0.0f, false, true}; }

// A uniform float in [0, 1) on the 2^-24 grid: exact, so both programs draw the same values.
float unit(std::mt19937& g) { return static_cast<float>(g() >> 8) * 0x1p-24f; }

// Takes one generator output per value, except that a rejected zero takes another. Such a redraw
// shifts all later values of the case, which is harmless as long as both programs run this same
// loop.
float draw(std::mt19937& g, const InputSpec& s) {
  // The top bit alone decides the value; lo, hi, grid and nonzero play no part here.
  if (s.bits) return static_cast<float>(g() >> 31);
  for (;;) {
    float v;
    if (s.grid > 0.0f) {
      // With lo -2, hi 2 and grid 0.5 there are 8 steps. The inner cast rounds down to 0..7, so
      // the values run from -2 to 1.5 and hi itself is not drawn.
      const int steps = static_cast<int>((s.hi - s.lo) / s.grid);
      v = s.lo + s.grid * static_cast<float>(static_cast<int>(unit(g) * static_cast<float>(steps)));
    } else {
      v = s.lo + (s.hi - s.lo) * unit(g);
    }
    // A spec with nonzero set must have a range that holds something other than 0, or this loop
    // does not end.
    if (!s.nonzero || v != 0.0f) return v;
  }
}

constexpr size_t kMaxValues = size_t{1} << 20;  // far above any case: a larger count is a corrupt file

// Throws instead of returning, so the parser can go on after a check without handling the failed
// case. The line number is the caller's running count.
[[noreturn]] void fail(const std::string& path, int line, const std::string& what) {
  throw std::runtime_error("reveal file " + path + ", line " + std::to_string(line) + ": " + what);
}

}  // namespace

// The list is built on the first call and lives until the program ends, so references and pointers
// into it stay valid. Its order is also the order in which callers run and store the cases. Names
// must be unique, because the reader refuses a file that holds a name twice.
const std::vector<Case>& cases() {
  // Small tensors with odd sizes, so that chunks over several threads are uneven.
  static const std::vector<Case> list = {
      {"add", Kind::Add, {37}, 0, 0, 101},
      {"sub", Kind::Sub, {37}, 0, 0, 102},
      {"mul", Kind::Mul, {37}, 0, 0, 103},
      {"div", Kind::Div, {37}, 0, 0, 104},
      {"ifelse.true", Kind::IfElseTrue, {29}, 0, 0, 105},
      {"ifelse.false", Kind::IfElseFalse, {29}, 0, 0, 106},
      {"relu", Kind::Relu, {33}, 0, 0, 107},
      {"matmul", Kind::MatMul, {5, 7, 3}, 0, 0, 201},
      {"gemmadd", Kind::GemmAdd, {4, 6}, 0, 0, 202},
      {"dotproduct2", Kind::DotProduct2, {5, 9}, 0, 0, 203},
      {"getbiasder", Kind::GetBiasDer, {6, 4}, 0, 0, 204},
      {"vsumifelse", Kind::VsumIfElse, {5, 8}, 0, 0, 205},
      {"softmax2", Kind::Softmax2, {4, 10}, 0, 0, 206},
      {"conv2d.g2.padded.strided", Kind::Conv2D, {2, 5, 6, 4, 3, 3, 6, 1, 1, 1, 0, 2, 1, 2}, 0, 0, 301},
      {"conv2d.g1.valid", Kind::Conv2D, {1, 6, 6, 3, 3, 2, 4, 0, 0, 0, 0, 1, 2, 1}, 0, 0, 302},
      {"convder.g2.padded.strided", Kind::ConvDer, {2, 5, 6, 4, 3, 3, 6, 1, 1, 1, 0, 2, 1, 2}, 0, 0, 303},
      {"convder.g1.valid", Kind::ConvDer, {1, 6, 6, 3, 3, 2, 4, 0, 0, 0, 0, 1, 2, 1}, 0, 0, 304},
      {"convadd", Kind::ConvAdd, {2, 3, 3, 4}, 0, 0, 305},
      {"convbiasder", Kind::ConvBiasDer, {2, 3, 4, 5}, 0, 0, 306},
      {"getpooledder", Kind::GetPooledDer, {2, 5, 4, 2, 3, 3, 2}, 0, 0, 307},
      {"updateweights", Kind::UpdateWeights, {21}, 0.05f, 0, 401},
      {"updateweightsmomentum", Kind::UpdateWeightsMomentum, {21}, 0.05f, 0.9f, 402},
      {"maxpool.poolprop.tiled", Kind::MaxPoolProp, {2, 3, 2, 2, 2}, 0, 0, 501},
      {"maxpool.poolprop.overlapping", Kind::MaxPoolProp, {1, 2, 3, 3, 1}, 0, 0, 502},
      {"getloss", Kind::GetLoss, {12}, 0, 0, 601},
      {"getoutder", Kind::GetOutDer, {3, 4}, 0, 0, 602},
      {"computemseloss", Kind::ComputeMSELoss, {5, 3}, 0, 0, 603},
  };
  return list;
}

// Integer division drops a last partial stride. For conv2d.g2.padded.strided the rows are (1 + 1 +
// 5 - 3) / 2 + 1 = 3 and the columns (1 + 0 + 6 - 3) / 1 + 1 = 5.
int conv_out_h(const std::vector<int>& d) { return (d[7] + d[8] + d[1] - d[4]) / d[11] + 1; }
int conv_out_w(const std::vector<int>& d) { return (d[9] + d[10] + d[2] - d[5]) / d[12] + 1; }
// The tiled case gives 2 * (2 - 1) + 2 = 4 and the overlapping one 1 * (3 - 1) + 3 = 5.
int pooled_side(const std::vector<int>& d) { return d[4] * (d[2] - 1) + d[3]; }

// Matches the whole name exactly and returns null for an unknown one, so a caller with a name from
// a file must test the result.
const Case* find_case(const std::string& name) {
  for (const auto& c : cases())
    if (name == c.name) return &c;
  return nullptr;
}

// The position of a spec in the returned list is the position of its tensor in draw_inputs'
// result, and the code that runs a case picks its operands by that index. Swapping two specs would
// therefore swap operands and also change the drawn numbers.
std::vector<InputSpec> input_specs(const Case& c) {
  const auto& d = c.dims;
  switch (c.kind) {
    case Kind::Add:
    case Kind::Sub:
    case Kind::Mul:
      return {values(d[0], -4, 4), values(d[0], -4, 4)};
    case Kind::Div:
      // The divisor starts at 0.25, which keeps it away from zero and bounds the quotient by 16 in
      // magnitude.
      return {values(d[0], -4, 4), values(d[0], 0.25f, 4)};
    case Kind::IfElseTrue:
    case Kind::IfElseFalse:
      return {values(d[0], -4, 4), bits(d[0])};
    case Kind::Relu:  // no exact zeros: the twin's -0.0 rule differs from the sign bit
      return {{d[0], -4, 4, 0.0f, true, false}};
    case Kind::MatMul:
      return {values(d[0] * d[1], -2, 2), values(d[1] * d[2], -2, 2)};
    case Kind::GemmAdd:
      return {values(d[0] * d[1], -2, 2), values(d[1], -2, 2)};
    case Kind::DotProduct2:
      return {values(d[0] * d[1], -2, 2), values(d[0] * d[1], -2, 2)};
    case Kind::GetBiasDer:
      return {values(d[0] * d[1], -2, 2)};
    case Kind::VsumIfElse:
      return {values(d[0] * d[1], -2, 2), bits(d[0] * d[1])};
    case Kind::Softmax2:
      return {values(d[0] * d[1], -8, 8)};
    case Kind::Conv2D:
      // The filter has CI / G input channels, so G must divide CI: the grouped case needs 3 * 3 *
      // (4 / 2) * 6 = 108 values.
      return {values(d[0] * d[1] * d[2] * d[3], -2, 2), values(d[4] * d[5] * (d[3] / d[13]) * d[6], -2, 2)};
    case Kind::ConvDer:
      // The second tensor has the shape of the convolution's output, not of its filter: 2 * 3 * 5
      // * 6 = 180 values in the grouped case.
      return {values(d[0] * d[1] * d[2] * d[3], -2, 2), values(d[0] * conv_out_h(d) * conv_out_w(d) * d[6], -2, 2)};
    case Kind::ConvAdd:
      return {values(d[0] * d[1] * d[2] * d[3], -2, 2), values(d[3], -2, 2)};
    case Kind::ConvBiasDer:
      return {values(d[0] * d[1] * d[2] * d[3], -2, 2)};
    case Kind::GetPooledDer:  // N, H, W, CI, CO, FH, FW
      // The filter comes first here, then a tensor shaped like the output of an unpadded
      // convolution with stride 1. With the listed dims these are 3 * 2 * 2 * 3 = 36 and 2 * 3 * 3
      // * 3 = 54 values.
      return {values(d[5] * d[6] * d[3] * d[4], -2, 2),
              values(d[0] * (d[1] - d[5] + 1) * (d[2] - d[6] + 1) * d[4], -2, 2)};
    case Kind::UpdateWeights:
      return {values(d[0], -2, 2), values(d[0], -2, 2)};
    case Kind::UpdateWeightsMomentum:
      return {values(d[0], -2, 2), values(d[0], -2, 2), values(d[0], -2, 2)};
    case Kind::MaxPoolProp: {  // N, C, P, k, s; the image is exactly covered, values on a grid for ties
      const int A = pooled_side(d);
      // The first tensor is the image, N * A * A * C values, and the second has one value per
      // window and channel. For the tiled case that is 96 and 24.
      return {{d[0] * A * A * d[1], -2, 2, 0.5f, false, false}, values(d[0] * d[2] * d[2] * d[1], -2, 2)};
    }
    case Kind::GetLoss:
      return {values(d[0], 0, 4)};
    case Kind::GetOutDer:
    case Kind::ComputeMSELoss:
      return {values(d[0] * d[1], -2, 2), values(d[0] * d[1], -2, 2)};
  }
  // The switch names every Kind and has no default, so a compiler can warn when a new one is left
  // out.
  return {};
}

std::vector<std::vector<float>> draw_inputs(const Case& c) {
  // One generator runs through all tensors of the case, so a change to the first tensor's count or
  // range handling also moves the values of those after it.
  std::mt19937 g(c.seed);
  std::vector<std::vector<float>> out;
  for (const auto& s : input_specs(c)) {
    std::vector<float> v(s.count);
    for (float& x : v) x = draw(g, s);
    out.push_back(std::move(v));
  }
  return out;
}

// Mixing each tensor's count in front of its values tells apart inputs that split the same numbers
// differently, such as {1, 2}, {3} and {1}, {2, 3}.
uint64_t inputs_hash(const std::vector<std::vector<float>>& inputs) {
  uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a over the counts and the values' bits
  auto mix = [&h](uint32_t w) {
    for (int i = 0; i < 4; ++i) {
      // Bytes are taken from the low end by shifting, so the hash does not depend on the machine's
      // byte order.
      h ^= (w >> (8 * i)) & 0xff;
      h *= 0x100000001b3ull;
    }
  };
  for (const auto& v : inputs) {
    mix(static_cast<uint32_t>(v.size()));
    for (float x : v) {
      uint32_t w;
      // Hashing bits and not values makes even -0.0 and 0.0 count as different inputs.
      std::memcpy(&w, &x, sizeof w);
      mix(w);
    }
  }
  return h;
}

// Any name other than "brisel" gets the signs of the other back end, so the name must have been
// checked before; read_reveals does that.
double secure_factor(const Case& c, const std::string& backend) {
  const bool brisel = backend == "brisel";
  switch (c.kind) {
    case Kind::GetLoss:
      return brisel ? -1.0 : 1.0;  // +S/n against the twin's -S/n
    case Kind::ComputeMSELoss:
      return brisel ? 2.0 : -2.0;  // the back end's getLoss of the squares against S/(2·s1)
    case Kind::GetOutDer:
      // With the listed dims {3, 4} this is 2 / 4 = 0.5 for both back ends.
      return 2.0 / c.dims[1];  // (P - T)·2/(s1·s2) against (P - T)/s1
    default:
      return 1.0;
  }
}

// "%a" prints the exact binary value, so reading it back restores the same float, including the
// sign of zero. The end line goes last, which lets the reader notice a file that was cut short.
void write_reveals(const std::string& path, const RevealFile& file) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
  std::fprintf(f, "vesk-flp-reveal 1\nbackend %s mbits %d ebits %d\n", file.backend.c_str(), file.mbits, file.ebits);
  for (const auto& r : file.cases) {
    std::fprintf(f, "case %s %zu %016" PRIx64 "\n", r.name.c_str(), r.values.size(), r.hash);
    // Eight values go on a line, and the last value closes its line whatever its position: 10
    // values make lines of 8 and 2. A case with no values prints none of this.
    for (size_t i = 0; i < r.values.size(); ++i)
      std::fprintf(f, "%a%c", static_cast<double>(r.values[i]), (i % 8 == 7 || i + 1 == r.values.size()) ? '\n' : ' ');
  }
  std::fprintf(f, "end\n");
  // Buffered text may reach the disk only at this point, so a full disk can show up here first.
  if (std::fclose(f) != 0) throw std::runtime_error("cannot write " + path);
}

// Works line by line with one shared buffer: next_line replaces text and advances line_no even
// when it fails, so at the end of the file the reported number is one past the last line. Case
// names are checked for repeats but not against cases(); that is left to the caller.
RevealFile read_reveals(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read reveal file " + path);
  RevealFile file;
  std::string text;
  int line_no = 0;
  auto next_line = [&]() -> bool {
    ++line_no;
    return static_cast<bool>(std::getline(in, text));
  };
  if (!next_line() || text != "vesk-flp-reveal 1") fail(path, line_no, "not a reveal file of version 1");
  if (!next_line()) fail(path, line_no, "no backend line");
  {
    std::istringstream s(text);
    std::string k1, k2, k3, extra;
    // A successful read into extra means that something follows the last field, so trailing text
    // is a fault too.
    if (!(s >> k1 >> file.backend >> k2 >> file.mbits >> k3 >> file.ebits) || (s >> extra) || k1 != "backend" ||
        k2 != "mbits" || k3 != "ebits")
      fail(path, line_no, "expected 'backend <name> mbits <m> ebits <e>'");
    if (file.backend != "tolvane" && file.backend != "brisel") fail(path, line_no, "unknown back end " + file.backend);
    if (file.mbits < 1 || file.mbits > 52 || file.ebits < 1 || file.ebits > 11)
      fail(path, line_no, "widths out of range");
  }
  std::set<std::string> seen;
  bool ended = false;
  while (next_line()) {
    if (text.empty()) continue;
    if (ended) fail(path, line_no, "text after the end line");
    if (text == "end") {
      ended = true;
      continue;
    }
    std::istringstream s(text);
    std::string key, hash_hex, extra;
    Reveal r;
    long long count = -1;
    if (!(s >> key >> r.name >> count >> hash_hex) || (s >> extra) || key != "case")
      fail(path, line_no, "expected 'case <name> <count> <hash>'");
    // Checked before reserve, so a corrupt count cannot ask for a huge allocation. The signed type
    // lets a negative count be seen as such.
    if (count < 0 || static_cast<unsigned long long>(count) > kMaxValues) fail(path, line_no, "value count out of range");
    if (hash_hex.size() != 16 || hash_hex.find_first_not_of("0123456789abcdef") != std::string::npos)
      fail(path, line_no, "the hash is not 16 hex digits");
    r.hash = std::strtoull(hash_hex.c_str(), nullptr, 16);
    if (!seen.insert(r.name).second) fail(path, line_no, "case " + r.name + " appears twice");
    r.values.reserve(static_cast<size_t>(count));
    // Values may be spread over lines in any way, and blank lines among them add nothing. A count
    // of 0 skips the loop, and the next line is read as a new case or the end.
    while (r.values.size() < static_cast<size_t>(count)) {
      if (!next_line()) fail(path, line_no, "case " + r.name + " ends after " + std::to_string(r.values.size()) +
                                                " of " + std::to_string(count) + " values");
      std::istringstream v(text);
      std::string token;
      while (v >> token) {
        char* end = nullptr;
        // strtof sets errno on a range error but does not clear it on success, so an old ERANGE
        // would otherwise spoil this test. A written "inf" passes because it parses without
        // ERANGE.
        errno = 0;
        const float x = std::strtof(token.c_str(), &end);
        // A subnormal may report ERANGE; only an unparsed or overflowing token is a fault.
        if (end == token.c_str() || *end != '\0' || (errno == ERANGE && std::isinf(x)))
          fail(path, line_no, "'" + token + "' is not a float");
        // Catches surplus values on the line that completes the count. On a later line they would
        // fail as a malformed case line instead.
        if (r.values.size() == static_cast<size_t>(count)) fail(path, line_no, "case " + r.name + " has extra values");
        r.values.push_back(x);
      }
    }
    file.cases.push_back(std::move(r));
  }
  if (!ended) fail(path, line_no, "no end line (a truncated file?)");
  return file;
}

// Measures the error against the scale, not the value, because a sum whose terms cancel can be
// tiny while its rounding error follows the size of the terms. With factor 0.5, scale 4 and tol
// 1e-5 the allowed error is 2e-5. A scale of 0 demands an exact match. want.scale must be as long
// as want.values.
std::vector<std::string> compare_outputs(const Case& c, const Expected& want, const std::vector<float>& got,
                                         double factor, double tol, size_t limit) {
  std::vector<std::string> faults;
  if (got.size() != want.values.size()) {
    faults.push_back(std::string(c.name) + ": " + std::to_string(got.size()) + " values, expected " +
                     std::to_string(want.values.size()));
    return faults;
  }
  for (size_t i = 0; i < got.size() && faults.size() < limit; ++i) {
    // The product is formed in double, so the factor adds no float rounding. A negative factor
    // also flips the sign of an expected infinity.
    const double w = factor * static_cast<double>(want.values[i]), v = got[i];
    bool ok;
    if (std::isnan(w)) {
      ok = std::isnan(v);
    } else if (std::isinf(w)) {
      ok = v == w;
    } else {
      // A NaN or infinity in got fails here, as neither satisfies <= against a finite bound.
      ok = std::fabs(v - w) <= tol * std::fabs(factor) * want.scale[i];
    }
    if (!ok) {
      char line[200];
      std::snprintf(line, sizeof line, "%s[%zu]: secure %a, twin %a (x %g), error %.3g of scale %.3g", c.name, i, v,
                    static_cast<double>(want.values[i]), factor, std::fabs(v - w), want.scale[i]);
      faults.push_back(line);
    }
  }
  return faults;
}

}  // namespace flp_cross
