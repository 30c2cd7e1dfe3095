// FPMath's fixed-point functions over loopback, both parties in this process on one thread pair:
// the whole function (elements per second, bytes per element of both parties) beside its steps,
// the same FixOp and building-block calls run one by one on operands of the same shapes, whose
// summed time and bytes show what composing costs. Each row runs once to warm up, then the fastest
// of three timed runs counts. Progress lines go to a log file.
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "FloatingPoint/fp-math.h"
#include "bench_util.h"
#include "whole_and_steps.h"

using vesk_bench::now_s;

namespace {

constexpr int kReps = 3;
FILE* figures = stdout;
std::string only;  // a name prefix from the command line: run only those rows

void report(const std::string& name, double value, const char* unit) {
  std::fprintf(figures, "%s %.4g %s\n", name.c_str(), value, unit);
  std::fflush(figures);
}

// One party's operands: random shares of n words at width ell (values do not change the cost).
struct Operands {
  FPMath& m;
  int n, ell, s;
  FixArray x, y;
  BoolArray bit, zero, one;
  Operands(FPMath& m, int n, int ell, int s, uint64_t seed) : m(m), n(n), ell(ell), s(s) {
    std::mt19937_64 rng(seed + m.party);
    std::vector<uint64_t> a(n), b(n);
    std::vector<uint8_t> c(n);
    for (int i = 0; i < n; ++i) a[i] = rng() & ring_mask(ell), b[i] = rng() & ring_mask(ell), c[i] = rng() & 1;
    x = m.fix->input(m.party, n, a.data(), true, ell, s);
    y = m.fix->input(m.party, n, b.data(), true, ell, s);
    bit = m.bool_op->input(m.party, n, c.data());
    zero = m.bool_op->input(ALICE, n, 0);
    one = m.bool_op->input(ALICE, n, 1);
  }
  FixArray pub() const { return m.fix->input(PUBLIC, n, uint64_t{1} << s, true, ell, s); }
};

using Call = std::function<void(Operands&)>;

// The calls a function is made of, in its order; a secret product at width ell + k and its
// truncation back by k count as two.
namespace steps {
Call lt = [](Operands& o) { o.m.fix->LT(o.x, uint64_t{0}); };
Call mux = [](Operands& o) { o.m.fix->if_else(o.bit, o.x, o.y); };
Call product(int k, bool hint_x, bool hint_y) {
  return [=](Operands& o) {
    o.m.fix->mul(o.x, o.y, o.ell + k, hint_x ? o.zero.data : nullptr, hint_y ? o.zero.data : nullptr);
  };
}
Call public_product(int k, bool hint_x) {
  return [=](Operands& o) { o.m.fix->mul(o.x, o.pub(), o.ell + k, hint_x ? o.zero.data : nullptr, o.zero.data); };
}
// The exact truncation by k of an array of width bits (by default a product's ell + k).
Call truncation(int k, int width = 0) {
  return [k, width](Operands& o) {
    FixArray w = o.m.fix->input(o.m.party, o.n, uint64_t{0}, true, width > 0 ? width : o.ell + k, 2 * o.s);
    std::copy(o.x.data, o.x.data + o.n, w.data);
    o.m.fix->truncate_reduce(w, k);
  };
}
}  // namespace steps

// A secret product and its truncation: ⊗ in the functions.
void push_product(std::vector<Call>& v, int k, bool hx, bool hy) {
  v.push_back(steps::product(k, hx, hy));
  v.push_back(steps::truncation(k));
}
void push_public_product(std::vector<Call>& v, int k, bool hx) {
  v.push_back(steps::public_product(k, hx));
  v.push_back(steps::truncation(k));
}

struct Row {
  std::string name;
  int n, ell, s;
  Call whole;
  std::vector<Call> parts;
  std::string unit = "elem/s";
};

void measure(const Row& row, int port) {
  if (row.name.compare(0, only.size(), only) != 0) return;
  vesk_bench::Barrier barrier;
  double t_whole = 0, t_steps = 0;
  uint64_t b_whole[3] = {0, 0, 0}, b_steps[3] = {0, 0, 0};
  vesk_bench::run_two_parties([&](int party) {
    vesk::IOPack iopack(party, port, "127.0.0.1");
    vesk::OTPack otpack(&iopack, party, false);
    FPMath m(party, &iopack, &otpack);
    Operands o(m, row.n, row.ell, row.s, 5);
    row.whole(o);  // warm-up: base OTs and first-touch buffers
    std::vector<std::function<void()>> parts;
    for (const Call& c : row.parts) parts.push_back([&o, &c] { c(o); });
    const vesk_bench::WholeAndSteps r =
        vesk_bench::time_whole_and_steps(barrier, iopack, kReps, [&] { row.whole(o); }, parts);
    if (party == ALICE) t_whole = r.whole_s, t_steps = r.steps_s;
    b_whole[party] = r.whole_bytes, b_steps[party] = r.steps_bytes;
  });
  const double n = row.n;
  if (row.unit == "s") {
    report(row.name + ".time", t_whole, "s");
    report(row.name + ".steps.time", t_steps, "s");
  } else {
    report(row.name + ".rate", n / t_whole, row.unit.c_str());
    report(row.name + ".steps.rate", n / t_steps, row.unit.c_str());
  }
  report(row.name + ".bytes_per_elem", (b_whole[1] + b_whole[2]) / n, "B");
  report(row.name + ".steps.bytes_per_elem", (b_steps[1] + b_steps[2]) / n, "B");
}

std::vector<Row> rows() {
  constexpr int n = 1 << 14, ell = 37, s = 12;
  std::vector<Row> r;
  {
    // |x|, four products (two secret), the cut's comparison, the ReLU branch's shift, the selection.
    Row g{"fixed.gelu_approx.l37.s12.t1", n, ell, s, [](Operands& o) { o.m.gelu_approx(o.x); }, {}};
    g.parts = {steps::lt, steps::mux};
    push_product(g.parts, s, true, true);
    push_product(g.parts, s, true, true);
    push_public_product(g.parts, s, false);
    push_public_product(g.parts, s, false);
    g.parts.push_back(steps::lt);
    g.parts.push_back([](Operands& o) { o.m.fix->right_shift(o.x, 1, o.zero.data); });
    g.parts.push_back(steps::mux);
    r.push_back(g);
  }
  {
    // Three powers and scalings, the building blocks' tanh, two more products.
    Row g{"fixed.gelu_galder.l37.s12.t1", n, ell, s, [](Operands& o) { o.m.gelu_galder(o.x); }, {}};
    push_product(g.parts, s, false, false);
    push_product(g.parts, s, false, false);
    push_public_product(g.parts, s, false);
    push_public_product(g.parts, s, false);
    g.parts.push_back([](Operands& o) { o.m.fix->tanh(o.x, o.ell, o.s); });
    push_public_product(g.parts, s, false);
    push_product(g.parts, s, false, false);
    r.push_back(g);
  }
  {
    // The sign and |x|, the sign factor, the cut, the factored polynomial, the selection and the
    // final product.
    Row t{"fixed.tanh_approx.l37.s12.t1", n, ell, s, [](Operands& o) { o.m.tanh_approx(o.x); }, {}};
    t.parts = {steps::lt, steps::mux, [](Operands& o) { o.m.fix->B2A(o.bit, true, o.ell); }};
    push_public_product(t.parts, s, true);
    t.parts.push_back(steps::lt);
    push_product(t.parts, s, true, true);
    push_product(t.parts, s, true, true);
    push_public_product(t.parts, s, true);
    push_product(t.parts, s, true, true);
    push_public_product(t.parts, s, true);
    t.parts.push_back(steps::mux);
    push_product(t.parts, s, true, false);
    r.push_back(t);
  }
  {
    // 8 rows of 768: the mean, the sign of x - mean, the squares, the variance, the inverse root
    // and the scaling by it and by w (public here, as a model's weights are).
    constexpr int M = 8, N = 768;
    Row l{"fixed.layernorm.r8_n768.l37.s12.t1", M * N, ell, s,
          [](Operands& o) {
            std::vector<FixArray> rows;
            for (int i = 0; i < M; ++i) rows.push_back(o.x.subset(i * N, (i + 1) * N));
            FixArray w = o.pub(), b = o.pub();
            o.m.layer_norm_fix(rows, w, b);
          },
          {}};
    auto on_rows = [](const Call& c) {
      return [c](Operands& o) {
        Operands few(o.m, M, o.ell, o.s, 9);
        c(few);
      };
    };
    l.parts.push_back(on_rows(steps::public_product(2 * s, false)));
    l.parts.push_back(on_rows(steps::truncation(2 * s)));
    l.parts.push_back(steps::lt);
    push_product(l.parts, s, true, true);
    l.parts.push_back(on_rows(steps::public_product(2 * s, true)));
    l.parts.push_back(on_rows(steps::truncation(2 * s)));
    l.parts.push_back(on_rows([](Operands& o) {
      FixArray r(o.m.party, o.n, true, o.ell, o.s);
      o.m.math->sqrt(o.n, o.x.data, r.data, o.ell, o.ell, o.s, o.s, true);
    }));
    push_product(l.parts, s, true, true);
    push_public_product(l.parts, s, false);
    r.push_back(l);
  }
  {
    // Two constant products, three truncations, the quadratic, the widening of q, the clamp and the
    // secret shift.
    constexpr int l = 32;
    Row e{"fixed.exp4.l32.s12.t1", n, l, s, [](Operands& o) { o.m.exp4(o.x); }, {}};
    e.parts = {steps::public_product(s, false), steps::truncation(s), steps::truncation(s, l),
               steps::public_product(s, true), steps::truncation(s)};
    e.parts.push_back([](Operands& o) { o.m.fix->poly1(o.m.fix->reduce(o.x, o.s + 2)); });
    e.parts.push_back([](Operands& o) { o.m.fix->extend(o.m.fix->reduce(o.x, o.s + 2), o.ell, o.zero.data); });
    e.parts.push_back([](Operands& o) {
      const FixArray z = o.m.fix->reduce(o.x, o.ell - o.s);
      o.m.fix->if_else(o.m.fix->GT(z, uint64_t{13}), uint64_t{13}, z);
    });
    e.parts.push_back([](Operands& o) {
      o.m.fix->right_shift(o.x, o.m.fix->reduce(o.y, o.ell - o.s), o.s + 1, o.zero.data);
    });
    r.push_back(e);
  }
  {
    // Rows of 100 (inside the 19-bit row sums): the maximum, exp4, the batched division, the widening.
    constexpr int l = 32, N = 100, M = 164;
    auto rows_of = [](const FixArray& x) {
      std::vector<FixArray> v;
      for (int i = 0; i < M; ++i) v.push_back(x.subset(i * N, (i + 1) * N));
      return v;
    };
    Row f{"fixed.softmax.l32.s12.n100.t1", M * N, l, s, [rows_of](Operands& o) { o.m.softmax_fix(rows_of(o.x)); }, {}};
    f.parts.push_back([rows_of](Operands& o) { o.m.fix->max(rows_of(o.x)); });
    f.parts.push_back([](Operands& o) { o.m.exp4(o.x); });
    f.parts.push_back([](Operands& o) {
      const FixArray E = o.m.fix->reduce(o.x, 19);
      FixArray S = o.m.fix->reduce(o.y.subset(0, M), 19);
      S.signed_ = false;
      o.m.fix->div_batch(E, S, N, 19, o.s, false);
    });
    f.parts.push_back([](Operands& o) { o.m.fix->extend(o.m.fix->reduce(o.x, 19), o.ell); });
    r.push_back(f);
  }
  {
    // 1024 keys of 32 bits, no payload: 55 steps of one comparison over 512 pairs and one selection.
    constexpr int keys = 1024;
    Row b{"fixed.bitonic.n1024.l32.t1", keys, 32, 0,
          [](Operands& o) { o.m.bitonic_sort_and_swap(o.x, FixArray(), FixArray(), false); }, {}, "s"};
    for (int i = 0; i < 55; ++i) {
      b.parts.push_back([](Operands& o) { o.m.fix->LT(o.x.subset(0, keys / 2), o.y.subset(0, keys / 2)); });
      b.parts.push_back(steps::mux);
    }
    r.push_back(b);
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) only = argv[1];
  vesk_bench::StdoutToLog quiet("bench_fpmath_fixed");
  figures = quiet.figures();
  vesk_bench::LeaseSequence leases;
  for (const Row& row : rows()) measure(row, leases.next());
  unlink(quiet.path().c_str());
  return 0;
}
