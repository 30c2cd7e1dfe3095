// Writes src/FloatingPoint/fp-tables-data.cpp: every function table of the floating-point
// functions, the rule tables computed in long double and the coefficient tables fitted piece by
// piece (relative-error minimax by Remez exchange over the arguments each piece receives), with
// the rows the tables are known by kept as they are.
//
//   fp_table_gen [output]   (standard output without an argument)
#include <algorithm>
#include <cfloat>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "fp_table_model.h"

using namespace fp_table_model;

namespace {

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "fp_table_gen: %s\n", why.c_str());
  std::exit(1);
}

// A rule value rounded to 27 fraction bits; one that long double cannot place on one side of a
// rounding boundary would make the table depend on the library's last bit.
uint64_t pack_rule(LD v, const char* what, int i, int m_bits = 27) {
  if (v != 0 && round_mantissa(v, m_bits).tie_distance < std::ldexp(1.0L, -20))
    fail(std::string(what) + " entry " + std::to_string(i) + " lies too close to a rounding boundary");
  return pack(v, m_bits);
}

// ---- rule tables ------------------------------------------------------------------------------------

std::vector<uint64_t> tan_table() {
  std::vector<uint64_t> t(128);
  for (int i = 0; i < 128; ++i) t[i] = pack_rule(tan_pi(static_cast<LD>(i) / 512), "tan_N", i);
  return t;
}

std::vector<uint64_t> ln_int_table() {
  std::vector<uint64_t> t(256);
  for (int i = 0; i < 256; ++i) t[i] = pack_rule((i - 127) * kLn2, "ln_int_to_float", i);
  return t;
}

std::vector<uint64_t> log2_int_table() {
  std::vector<uint64_t> t(256);
  for (int i = 0; i < 256; ++i) t[i] = pack(i - 127, 6, 8);  // exact: |i - 127| <= 128
  return t;
}

// The bfloat16 pattern of sigmoid(x) through single precision, nearest even at both steps.
uint16_t sigmoid_pattern(LD x, int j) {
  const LD v = sigmoid_ld(x);
  const float f = static_cast<float>(v);
  const LD lf = f;
  const LD toward = v > lf ? std::nextafter(f, FLT_MAX) : std::nextafter(f, 0.0f);
  const LD gap = std::fabs(toward - lf), off = std::fabs(v - lf);
  // Long double carries the value to a few units of its 64-bit mantissa.
  if (v != lf && std::fabs(gap / 2 - off) <= std::fabs(v) * std::ldexp(1.0L, -56))
    fail("sigmoid_bfloat16 entry " + std::to_string(j) + " lies too close to a single-precision rounding boundary");
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return static_cast<uint16_t>((bits + 0x7FFFu + ((bits >> 16) & 1u)) >> 16);
}

std::vector<uint64_t> sigmoid_table() {
  std::vector<uint64_t> t(4096);
  for (int j = 0; j < 4096; ++j) {
    const int s = j >> 11, g = (j >> 7) & 15, f = j & 127;
    const LD x = (s ? -1 : 1) * (1 + f / 128.0L) * pow2(g - 8);
    t[j] = sigmoid_pattern(x, j);
  }
  return t;
}

// ---- minimax fits -----------------------------------------------------------------------------------

// Solves A x = b in place by Gaussian elimination with partial pivoting.
std::vector<LD> solve(std::vector<std::vector<LD>> A, std::vector<LD> b) {
  const int n = static_cast<int>(b.size());
  for (int col = 0; col < n; ++col) {
    int piv = col;
    for (int r = col + 1; r < n; ++r)
      if (std::fabs(A[r][col]) > std::fabs(A[piv][col])) piv = r;
    std::swap(A[col], A[piv]);
    std::swap(b[col], b[piv]);
    for (int r = col + 1; r < n; ++r) {
      const LD f = A[r][col] / A[col][col];
      for (int k = col; k < n; ++k) A[r][k] -= f * A[col][k];
      b[r] -= f * b[col];
    }
  }
  std::vector<LD> x(n);
  for (int r = n - 1; r >= 0; --r) {
    LD s = b[r];
    for (int k = r + 1; k < n; ++k) s -= A[r][k] * x[k];
    x[r] = s / A[r][r];
  }
  return x;
}

LD horner(const std::vector<LD>& a, LD s) {
  LD p = 0;
  for (size_t k = a.size(); k-- > 0;) p = p * s + a[k];
  return p;
}

// Coefficients of the degree-n polynomial in y over [lo, hi] that minimises the largest relative
// error against g, in the monomial basis of y. The exchange works on s in [-1, 1].
std::vector<LD> minimax(const std::function<LD(LD)>& g, LD lo, LD hi, int n) {
  const LD mid = (lo + hi) / 2, half = (hi - lo) / 2;
  auto G = [&](LD s) { return g(mid + half * s); };
  const int N = n + 2;
  std::vector<LD> ref(N);
  for (int i = 0; i < N; ++i) ref[i] = chebyshev_point(i, N);
  auto rel = [&](const std::vector<LD>& a, LD s) {
    const LD f = G(s);
    return (horner(a, s) - f) / f;
  };
  std::vector<LD> best;
  LD best_err = std::numeric_limits<LD>::infinity();
  const int M = 1200;
  std::vector<LD> grid(M);
  for (int j = 0; j < M; ++j) grid[j] = chebyshev_point(j, M);
  // The polynomial whose relative error alternates with equal size on the reference points.
  auto levelled = [&] {
    std::vector<std::vector<LD>> A(N, std::vector<LD>(N));
    std::vector<LD> b(N);
    for (int i = 0; i < N; ++i) {
      const LD f = G(ref[i]);
      LD pw = 1;
      for (int k = 0; k <= n; ++k) A[i][k] = pw, pw *= ref[i];
      A[i][n + 1] = (i % 2 ? -1 : 1) * f;
      b[i] = f;
    }
    std::vector<LD> a = solve(A, b);
    a.resize(n + 1);
    return a;
  };
  for (int it = 0; it < 40; ++it) {
    const std::vector<LD> a = levelled();
    // Extrema of the error: the largest point of every run of one sign, refined locally.
    std::vector<LD> e(M);
    LD worst = 0;
    for (int j = 0; j < M; ++j) e[j] = rel(a, grid[j]), worst = std::max(worst, std::fabs(e[j]));
    if (worst < best_err) best_err = worst, best = a;
    if (worst < std::ldexp(1.0L, -58)) break;  // at the noise of the arithmetic
    std::vector<int> runs;
    for (int j = 0; j < M; ++j) {
      if (runs.empty() || (e[j] < 0) != (e[runs.back()] < 0)) runs.push_back(j);
      else if (std::fabs(e[j]) > std::fabs(e[runs.back()])) runs.back() = j;
    }
    if (static_cast<int>(runs.size()) < N) break;
    std::vector<LD> ext(runs.size()), mag(runs.size());
    for (size_t r = 0; r < runs.size(); ++r) {
      const int j = runs[r];
      LD l = grid[std::max(0, j - 1)], h = grid[std::min(M - 1, j + 1)];
      const bool neg = e[j] < 0;
      auto score = [&](LD s) { const LD v = rel(a, s); return neg ? -v : v; };
      for (int k = 0; k < 60; ++k) {
        const LD m1 = l + (h - l) / 3, m2 = h - (h - l) / 3;
        if (score(m1) < score(m2)) l = m1;
        else h = m2;
      }
      ext[r] = (l + h) / 2;
      if (score(ext[r]) < score(grid[j])) ext[r] = grid[j];
      mag[r] = std::fabs(rel(a, ext[r]));
    }
    // The window of N consecutive runs whose smallest extremum is largest.
    size_t start = 0;
    LD start_min = -1;
    for (size_t w = 0; w + N <= runs.size(); ++w) {
      LD mn = mag[w];
      for (int i = 1; i < N; ++i) mn = std::min(mn, mag[w + i]);
      if (mn > start_min) start_min = mn, start = w;
    }
    LD mx = 0;
    for (int i = 0; i < N; ++i) ref[i] = ext[start + i], mx = std::max(mx, mag[start + i]);
    if (mx - start_min <= mx * 1e-4L) {
      // Levelled: one more solve on this reference finishes the exchange.
      if (it > 0) {
        const std::vector<LD> fin = levelled();
        LD w = 0;
        for (int j = 0; j < M; ++j) w = std::max(w, std::fabs(rel(fin, grid[j])));
        if (w < best_err) best_err = w, best = fin;
        break;
      }
    }
  }
  // Back to powers of y: s = (y - mid) / half.
  const LD w = 1 / half, u = -mid / half;
  std::vector<LD> wp(n + 1, 1), up(n + 1, 1);  // powers by products, not pow
  for (int j = 1; j <= n; ++j) wp[j] = wp[j - 1] * w, up[j] = up[j - 1] * u;
  std::vector<LD> c(n + 1, 0);
  for (int k = 0; k <= n; ++k) {
    LD binom = 1;
    for (int j = 0; j <= k; ++j) {
      c[j] += best[k] * binom * wp[j] * up[k - j];
      binom = binom * (k - j) / (j + 1);
    }
  }
  return c;
}

// The rows of one variant for piece p.
std::vector<uint64_t> fit_piece(const CoeffTable& t, const Variant& v, int p) {
  const int R = variant_rows(t);
  std::vector<uint64_t> rows(R, kZeroWord);
  const PieceArgs a = piece_args(t, v, p);
  if (a.empty) return rows;  // no argument reaches these rows
  LD lo = a.lo, hi = a.hi;
  if (a.quantum > 0) lo = a.first, hi = a.last;
  if (lo == hi) {
    rows[0] = pack(v.f(lo));
    return rows;
  }
  std::vector<LD> c;
  if (t.odd)
    c = minimax([&](LD y) { const LD x = std::sqrt(y); return v.f(x) / x; }, lo * lo, hi * hi, R - 1);
  else
    c = minimax(v.f, lo, hi, R - 1);
  for (int r = 0; r < R; ++r) rows[r] = c[r] == 0 ? kZeroWord : pack(c[r]);
  return rows;
}

std::vector<std::vector<uint64_t>> coeff_table(const CoeffTable& t) {
  const int P = pieces_of(t), R = variant_rows(t);
  std::vector<std::vector<uint64_t>> rows(t.rows, std::vector<uint64_t>(P));
  for (int p = 0; p < P; ++p)
    for (const Variant& v : t.variants) {
      const std::vector<uint64_t> w = fit_piece(t, v, p);
      for (int r = 0; r < R; ++r) rows[v.first_row + r][p] = w[r];
    }
  for (const Telling& k : t.telling)
    for (int r = 0; r < t.rows; ++r) rows[r][k.piece] = k.rows[r];
  return rows;
}

// ---- output -----------------------------------------------------------------------------------------

std::string words(const std::vector<uint64_t>& w, const char* indent, int per_line) {
  std::string s;
  char buf[32];
  for (size_t i = 0; i < w.size(); ++i) {
    if (i % per_line == 0) s += indent;
    std::snprintf(buf, sizeof buf, "0x%" PRIx64 ",", w[i]);
    s += buf;
    s += (i % per_line == static_cast<size_t>(per_line - 1) || i + 1 == w.size()) ? "\n" : " ";
  }
  return s;
}

std::string vector_def(const std::string& name, const std::vector<uint64_t>& w, int per_line) {
  return "const std::vector<uint64_t> " + name + " = {\n" + words(w, "    ", per_line) + "};\n\n";
}

std::string table_def(const std::string& name, const std::vector<std::vector<uint64_t>>& rows) {
  std::string s = "const std::vector<std::vector<uint64_t>> " + name + " = {\n";
  for (size_t r = 0; r < rows.size(); ++r) {
    s += "    {  // row " + std::to_string(r) + "\n";
    s += words(rows[r], "        ", 6);
    s += "    },\n";
  }
  return s + "};\n\n";
}

const CoeffTable& coeffs_named(const std::string& name) {
  for (const CoeffTable& t : coeff_tables())
    if (t.name == name) return t;
  fail("no table " + name);
}

std::string generate() {
  std::string s =
      "// Generated by tests/FloatingPoint/fp_table_gen.cpp (built with the tests); do not edit. To\n"
      "// regenerate after changing the generator or its model (tests/FloatingPoint/fp_table_model.h):\n"
      "//   cmake --build build --target fp_table_gen\n"
      "//   build/tests/FloatingPoint/fp_table_gen src/FloatingPoint/fp-tables-data.cpp\n"
      "// The tables, built at load in this order: packed (27, 8) words unless noted, coefficient\n"
      "// tables as rows of one coefficient per piece.\n"
      "#include \"FloatingPoint/fp-tables-internal.h\"\n"
      "#include \"FloatingPoint/fp-tables.h\"\n\n";
  // The order of the definitions is the order of construction.
  const char* order[] = {"tan_N", "trig_knots_bits", "tan_coeffs", "exp2_knots_bits", "exp2_coeffs",
                         "log_knots_bits_1", "log2_coeffs_1", "ln_coeffs_1", "log_knots_bits_2", "log2_coeffs_2",
                         "ln_coeffs_2", "log2_int_to_float", "ln_int_to_float", "sin_knots_bits_1", "sin_coeffs_1",
                         "cos_coeffs_1", "sin_knots_bits_2", "sin_coeffs_2", "cos_coeffs_2", "exp_knots_bits_1",
                         "exp_coeffs_1", "exp_knots_bits_2", "exp_coeffs_2", "erf_knots_bits_1", "erf_coeffs_1",
                         "erf_knots_bits_2", "erf_coeffs_2", "sigmoid_bfloat16"};
  for (const char* n : order) {
    const std::string name = n;
    if (name == "tan_N") {
      s += "// tan(pi i / 512)\n" + vector_def(name, tan_table(), 6);
    } else if (name == "ln_int_to_float") {
      s += "// (i - 127) ln 2\n" + vector_def(name, ln_int_table(), 6);
    } else if (name == "log2_int_to_float") {
      s += "// i - 127, packed (6, 8)\n" + vector_def(name, log2_int_table(), 8);
    } else if (name == "sigmoid_bfloat16") {
      s += "namespace flp_detail {\n\n// bfloat16 patterns of sigmoid((-1)^s (1 + f/128) 2^(g - 8)), j = s 2^11 + g 2^7 + f\n";
      s += vector_def(name, sigmoid_table(), 12);
      s += "}  // namespace flp_detail\n";
    } else if (name.find("knots") != std::string::npos) {
      s += vector_def(name, knots_named(name), 16);
    } else {
      const CoeffTable& t = coeffs_named(name);
      std::string what;
      for (const Variant& v : t.variants)
        what += (what.empty() ? "" : ", ") + std::string("rows ") + std::to_string(v.first_row) + "-" +
                std::to_string(v.first_row + variant_rows(t) - 1) + " " + v.what;
      s += "// " + std::to_string(pieces_of(t)) + " pieces; " + what + (t.odd ? ", as t sum c_r t^(2r)" : "") + "\n";
      s += table_def(name, coeff_table(t));
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fprintf(stderr, "usage: fp_table_gen [output]\n");
    return 2;
  }
  const std::string text = generate();
  FILE* out = argc == 2 ? std::fopen(argv[1], "wb") : stdout;
  if (out == nullptr) fail(std::string("cannot write ") + argv[1]);
  const bool ok = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  if ((argc == 2 ? std::fclose(out) : std::fflush(out)) != 0 || !ok) fail("write failed");
  return 0;
}
