// Reductions, softmax and loss of the back end. The calling thread gathers the terms of every unit
// (one output, or one softmax row) into buffers, the units are split over the worker threads, each
// worker enters its units as arrays on its own thread's objects and makes one batched call of the
// back end's variant, and after the join the calling thread writes the results out.
#include <string>

#include "flp/backend_units.h"
#include "flp/backend_variant.h"
#include "utils/error.h"

using namespace flp_backend;

namespace {

// One sum per unit into element 0 of out[j].
void sum_units(Units& u, std::vector<FPArray>& out) {
  // Without units there is no output to write, so this test comes before the one on the length.
  if (u.count == 0) return;
  // Units without terms never go through add, so u.f has taken no format from an element; the
  // zeros use the widths of the output elements instead.
  if (u.len == 0) return write_empty_sums(out, u.count);
  u.gather();
  FPBuffers o;
  o.resize(u.count);
  // Sum j lands at position j of o: a worker starting at unit j0 fills the n positions from j0 on,
  // apart from the other workers' stretches.
  flp_detail::for_each_chunk(u.count, [&](int t, int j0, int n) {
    auto [os, oz, om, oe] = o.at(j0);
    vectorSum_thread(t, n, u.len, u.f.m_bits, u.f.e_bits, u.S.data() + j0, u.Z.data() + j0, u.M.data() + j0,
                     u.E.data() + j0, os, oz, om, oe);
  });
  o.scatter(out, u.count, u.f);
}

}  // namespace

// Takes the rows as units, so out[i] is the sum of M[i][0] to M[i][s2 - 1]. With s2 = 0 the first
// s1 outputs become zero.
void vectorSum2(int s1, int s2, Tensor2& M, std::vector<FPArray>& out) {
  const vesk::RefusingMemory memory("vectorSum2");
  const char* fn = "vectorSum2";
  // Negative extents must be refused first: the output check and the Units constructor cast sizes
  // to size_t, where a negative value would turn huge.
  check_dims(fn, {s1, s2});
  check_rows(fn, "M", M, s1, s2);
  check_outputs(fn, out, s1);
  Units u(s1, s2);
  u.add_matrix(fn, M, s1, s2, false);
  sum_units(u, out);
}

// Sums down the columns, so the extents swap places: s2 units of s1 terms. For a 2 x 3 D, unit 1
// holds D[0][1] and D[1][1] at positions 2 and 3 of the term list.
void getBiasDer(int s1, int s2, Tensor2& D, std::vector<FPArray>& out) {
  const vesk::RefusingMemory memory("getBiasDer");
  const char* fn = "getBiasDer";
  check_dims(fn, {s1, s2});
  check_rows(fn, "D", D, s1, s2);
  check_outputs(fn, out, s2);
  Units u(s2, s1);
  u.add_matrix(fn, D, s1, s2, true);
  sum_units(u, out);
}

// Gives one sum per channel over all images, rows and columns. With N = 2, H = W = 3 and C = 4
// that is 4 units of 18 terms; if N, H or W is 0, the C outputs become zero.
void ConvBiasDer(int N, int H, int W, int C, Tensor4& D, std::vector<FPArray>& out) {
  const vesk::RefusingMemory memory("ConvBiasDer");
  const char* fn = "ConvBiasDer";
  check_dims(fn, {N, H, W, C});
  const std::string shape = "D is not " + dims({N, H, W, C});
  if (D.size() < static_cast<size_t>(N)) refuse(fn, shape);
  for (int n = 0; n < N; ++n) {
    if (D[n].size() < static_cast<size_t>(H)) refuse(fn, shape);
    for (int h = 0; h < H; ++h) check_rows(fn, "D", D[n][h], W, C);
  }
  check_outputs(fn, out, C);
  // The cast makes the whole product 64-bit. As int, 2048 * 1024 * 1024 = 2^31 would already
  // overflow before the limit below could refuse it.
  const long long terms = static_cast<long long>(N) * H * W;
  // Units keeps its length in an int, so the count has to be bounded before the narrowing cast
  // below; exactly 2^30 terms still pass.
  if (terms > (1 << 30)) refuse(fn, "too many terms per channel: " + dims({N, H, W}));
  Units u(C, static_cast<int>(terms));
  // The channel loop must stay outermost, because Units expects the terms of one unit side by
  // side. The order inside a channel decides which terms Tolvane's rounded tree adds together, so
  // changing it can change the last bits of the result.
  for (int c = 0; c < C; ++c)
    for (int h = 0; h < H; ++h)
      for (int w = 0; w < W; ++w)
        for (int n = 0; n < N; ++n) u.add(fn, D[n][h][w][c]);
  sum_units(u, out);
}

// Pairs row i of X with row i of Y, giving out[i] as the sum over j of X[i][j] * Y[i][j]. Two
// Units objects of equal shape keep the operands aligned.
void dotProduct2(int s1, int s2, Tensor2& X, Tensor2& Y, std::vector<FPArray>& out) {
  const vesk::RefusingMemory memory("dotProduct2");
  const char* fn = "dotProduct2";
  check_dims(fn, {s1, s2});
  check_rows(fn, "X", X, s1, s2);
  check_rows(fn, "Y", Y, s1, s2);
  check_outputs(fn, out, s1);
  if (s1 == 0) return;
  // This has to return before the terms are gathered: a row without terms supplies no format, so
  // the zeros take the output's.
  if (s2 == 0) return write_empty_sums(out, s1);
  Units x(s1, s2), y(s1, s2);
  x.add_matrix(fn, X, s1, s2, false);
  // Y starts from X's format, so its elements are checked against it. Otherwise Y would settle on
  // a format of its own, while the workers receive X's widths alone and apply them to both
  // operands.
  y.f = x.f;
  y.add_matrix(fn, Y, s1, s2, false);
  x.gather();
  y.gather();
  FPBuffers o;
  o.resize(s1);
  // The same j0 offsets both operands and the result, which keeps unit j of X with unit j of Y.
  flp_detail::for_each_chunk(s1, [&](int t, int j0, int n) {
    auto [os, oz, om, oe] = o.at(j0);
    dotProduct_thread(t, n, s2, x.f.m_bits, x.f.e_bits, x.S.data() + j0, x.Z.data() + j0, x.M.data() + j0,
                      x.E.data() + j0, y.S.data() + j0, y.Z.data() + j0, y.M.data() + j0, y.E.data() + j0, os, oz,
                      om, oe);
  });
  o.scatter(out, s1, x.f);
}

// Treats a row as one unit but, unlike the sums, returns s2 values for it, so the workers get one
// output pointer per row instead of one run of single results.
void Softmax2(int s1, int s2, Tensor2& in, Tensor2& out) {
  const vesk::RefusingMemory memory("Softmax2");
  const char* fn = "Softmax2";
  check_dims(fn, {s1, s2});
  check_rows(fn, "in", in, s1, s2);
  check_rows(fn, "out", out, s1, s2);
  for (int i = 0; i < s1; ++i) check_outputs(fn, out[i], s2);
  if (s1 == 0 || s2 == 0) return;
  Units u(s1, s2);
  u.add_matrix(fn, in, s1, s2, false);
  // The format is known once add_matrix has seen the elements, so the softmax's own domain can be
  // checked here at the earliest, still before a worker starts.
  flp_detail::check_domain(fn, flp_formats::kSoftmax, u.f.m_bits, u.f.e_bits);
  u.gather();
  FPBuffers ob;
  ob.resize(static_cast<size_t>(s1) * s2);
  std::vector<uint8_t*> OS(s1), OZ(s1);
  std::vector<uint64_t*> OM(s1), OE(s1);
  // Row j starts at j * s2 in the result buffers; with s2 = 10, row 3 starts at 30.
  for (int j = 0; j < s1; ++j) std::tie(OS[j], OZ[j], OM[j], OE[j]) = ob.at(j * s2);
  flp_detail::for_each_chunk(s1, [&](int t, int j0, int n) {
    Softmax2_thread(t, n, s2, u.f.m_bits, u.f.e_bits, u.S.data() + j0, u.Z.data() + j0, u.M.data() + j0,
                    u.E.data() + j0, OS.data() + j0, OZ.data() + j0, OM.data() + j0, OE.data() + j0);
  });
  // The output addresses are listed row by row, the same order as in ob, so entry i * s2 + j of
  // both belongs to out[i][j].
  std::vector<FPArray*> p;
  p.reserve(static_cast<size_t>(s1) * s2);
  for (int i = 0; i < s1; ++i)
    for (int j = 0; j < s2; ++j) p.push_back(&out[i][j]);
  ob.scatter(p.data(), p.size(), u.f);
}

#if !VESK_FLP_BRISEL
// The fixed-point softmax, built for Tolvane alone. A FixArray element has a single data word, so
// plain word buffers replace Units here.
void Softmax3(int s1, int s2, std::vector<std::vector<FixArray>>& in, std::vector<std::vector<FixArray>>& out) {
  const vesk::RefusingMemory memory("Softmax3");
  const char* fn = "Softmax3";
  check_dims(fn, {s1, s2});
  check_rows(fn, "in", in, s1, s2);
  check_rows(fn, "out", out, s1, s2);
  for (int i = 0; i < s1; ++i) check_outputs(fn, out[i], s2);
  if (s1 == 0 || s2 == 0) return;
  // The first element sets the width and scale that the others must match; the return above
  // guarantees that it exists.
  const int ell = in[0][0].ell, s = in[0][0].s;
  for (int i = 0; i < s1; ++i)
    for (int j = 0; j < s2; ++j) {
      const FixArray& x = in[i][j];
      if (x.size < 1) refuse(fn, "an input element is empty");
      if (x.party == PUBLIC) refuse(fn, "an input element is PUBLIC; the interface takes secret-shared values");
      if (x.ell != ell || x.s != s)
        refuse(fn, "inputs of mixed widths and scales (" + std::to_string(ell) + ", " + std::to_string(s) + ") and (" +
                       std::to_string(x.ell) + ", " + std::to_string(x.s) + ")");
    }
  // softmax_fix's domain: its exponential's constants are scale-12 integers, the row sums are
  // formed and divided at 19 bits, and its secret shift needs ell + 13 bits.
  if (s != 12) refuse(fn, "scale " + std::to_string(s) + "; the fixed-point softmax works at scale 12 only");
  // The upper limit follows from the 13 extra bits: 51 + 13 = 64 just fills a word.
  if (ell < 19 || ell > 51) refuse(fn, "width " + std::to_string(ell) + " outside 19..51");
  // At scale 12 the value 1.0 is 4096. A row of 127 such values sums to 520192, below 2^19 =
  // 524288, while 128 would reach it.
  if (s2 > 127)
    refuse(fn, "rows of " + std::to_string(s2) + " values can sum to 2^19 at scale 12; at most 127 per row");

  std::vector<uint64_t> words(static_cast<size_t>(s1) * s2), results(words.size());
  std::vector<uint64_t*> I(s1), O(s1);
  for (int i = 0; i < s1; ++i) {
    for (int j = 0; j < s2; ++j) words[i * s2 + j] = in[i][j].data[0];
    I[i] = words.data() + i * s2;
    O[i] = results.data() + i * s2;
  }
  flp_detail::for_each_chunk(s1, [&](int t, int j0, int n) {
    Softmax3_thread(t, n, s2, ell, s, I.data() + j0, O.data() + j0);
  });
  for (int i = 0; i < s1; ++i)
    for (int j = 0; j < s2; ++j) {
      FixArray& y = out[i][j];
      // The output takes the input's width and scale, whatever it had before; its party and size
      // stay.
      y.signed_ = true, y.ell = ell, y.s = s;
      y.data[0] = results[i * s2 + j];
    }
}

// Enters the chunk's rows with the process's own role as owner, so the words count as its shares.
// All rows go through one softmax_fix call, whose second result holds the probabilities, one array
// per row.
void Softmax3_thread(int t, int count, int len, int ell, int s, uint64_t** in, uint64_t** out) {
  FixOp* fix = fixopArr[t];
  std::vector<FixArray> rows;
  rows.reserve(count);
  for (int k = 0; k < count; ++k) rows.push_back(fix->input(fix->party, len, in[k], true, ell, s));
  const std::vector<FixArray> y = fpmathArr[t]->softmax_fix(rows).second;
  for (int k = 0; k < count; ++k) std::copy(y[k].data, y[k].data + len, out[k]);
}
#endif

// Multiplies the sum of x by a rounded 1/sz instead of dividing. For sz = 4 and a sum of 10,
// Tolvane gives -2.5 and Brisel 2.5. It runs on the calling thread, and sz <= 0 leaves loss
// untouched.
void getLoss(int sz, std::vector<FPArray>& x, std::vector<FPArray>& loss) {
  const vesk::RefusingMemory memory("getLoss");
  const char* fn = "getLoss";
  if (sz <= 0) return;
  flp_detail::check_length(fn, x.size(), sz);
  check_outputs(fn, loss, 1);
  Units u(1, sz);
  for (int k = 0; k < sz; ++k) u.add(fn, x[k]);
  u.gather();
  std::vector<FPArray> X = {
      __fp_op->input(__party, sz, u.S[0], u.Z[0], u.M[0], u.E[0], u.f.m_bits, u.f.e_bits)};
  const FPArray S = flp_backend::vector_sum(__fp_op, X);
  // Tolvane's factor in single precision, Brisel's rounded from double.
  const float factor = flp_backend::kBrisel ? static_cast<float>(1.0 / static_cast<double>(sz))
                                            : -1.0f / static_cast<float>(sz);
  // The factor is entered in the format of x, because it is multiplied with a sum in that format.
  const FPArray L = __fp_op->mul(S, __fp_op->input<float>(ALICE, 1, factor, u.f.m_bits, u.f.e_bits, true), true);
  flp_detail::copy_element(loss[0], L);
}

void Exp_test() {}

// ---- workers ----------------------------------------------------------------------------------------

void vectorSum_thread(int t, int count, int len, int m_bits, int e_bits, uint8_t** S, uint8_t** Z, uint64_t** M,
                      uint64_t** E, uint8_t* os, uint8_t* oz, uint64_t* om, uint64_t* oe) {
  // The count must be at least 1, as Brisel's variant reads its widths from v[0]. The result is
  // one array of count sums, stored in unit order.
  std::vector<FPArray> v = rebuild_units(t, count, len, m_bits, e_bits, S, Z, M, E);
  flp_detail::store(flp_backend::vector_sum(fpopArr[t], v), os, oz, om, oe);
}

void dotProduct_thread(int t, int count, int len, int m_bits, int e_bits, uint8_t** XS, uint8_t** XZ, uint64_t** XM,
                       uint64_t** XE, uint8_t** YS, uint8_t** YZ, uint64_t** YM, uint64_t** YE, uint8_t* os,
                       uint8_t* oz, uint64_t* om, uint64_t* oe) {
  // Both sides are rebuilt with the same widths and in the same order, so x[k] meets y[k] and
  // their dot product goes to position k.
  const std::vector<FPArray> x = rebuild_units(t, count, len, m_bits, e_bits, XS, XZ, XM, XE);
  const std::vector<FPArray> y = rebuild_units(t, count, len, m_bits, e_bits, YS, YZ, YM, YE);
  flp_detail::store(flp_backend::dot_products(fpopArr[t], x, y), os, oz, om, oe);
}

void Softmax2_thread(int t, int count, int len, int m_bits, int e_bits, uint8_t** S, uint8_t** Z, uint64_t** M,
                     uint64_t** E, uint8_t** OS, uint8_t** OZ, uint64_t** OM, uint64_t** OE) {
  const std::vector<FPArray> rows = rebuild_units(t, count, len, m_bits, e_bits, S, Z, M, E);
  const std::vector<FPArray> y = flp_backend::softmax(fpmathArr[t], rows);
  // The softmax returns one array per row, so the rows are stored one by one through their own
  // pointers.
  for (int k = 0; k < count; ++k) flp_detail::store(y[k], OS[k], OZ[k], OM[k], OE[k]);
}
