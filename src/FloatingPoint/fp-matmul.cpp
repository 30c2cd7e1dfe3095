// FPOp: floating-point matrix products. Tolvane rounds every product and adds them by a tree of
// rounded additions; Brisel takes the mantissa products from the OT matrix product and sums them
// exactly. Both batch their output elements so that a batch holds about 2^chunk_exp products.
//
// A call of more than a piece of multiply-adds (vesk::fp::kMatmulPiece) is worked through piece by
// piece, so that a party holds about one piece's products and sums at a time (and Brisel's OT
// products of a few pieces): Tolvane's products in runs of a piece, Brisel's in near-square blocks
// of output elements, and a sum longer than a piece in blocks whose sums combine as the whole sum
// would. Every output's sum adds the same products in the same order, so the pieces do not change a
// bit of the result.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <new>
#include <vector>

#include "FloatingPoint/floating-point.h"
#include "FloatingPoint/fp-products.h"
#include "utils/array_size.h"

int matmul_batch_outputs(int chunk_exp, int d2) {
  const int32_t total = static_cast<int32_t>(1u << chunk_exp);
  return static_cast<int>(std::ceil(static_cast<double>(total) / d2));
}

int matmul_rows_per_call(int chunk_exp, int d2, int d3) {
  const int32_t total = static_cast<int32_t>(1u << chunk_exp);
  return static_cast<int>(std::ceil(static_cast<double>(total) / (static_cast<double>(d2) * d3)));
}

namespace {

using vesk::fp::ProductSum;

// Brisel's OT products take blocks of this many pieces: each block pays for its operands' wrap bits
// and bit-by-bit transfers once, so smaller blocks would send more.
constexpr int64_t kBlockPieces = 4;
// At most this many output elements share the OT products of a block when their sums are longer
// than a piece.
constexpr int64_t kLongBlockOutputs = 256;
// The products a block of OT products holds.
int64_t block_products(int64_t piece) { return std::min<int64_t>(kBlockPieces * piece, INT_MAX); }

void copy_element(FPArray& to, int64_t i, const FPArray& from, int64_t j) {
  to.s[i] = from.s[j], to.z[i] = from.z[j], to.m[i] = from.m[j], to.e[i] = from.e[j];
}

// Pairs [t0, t1): A's rows side by side and B's stacked, one product computation for all of them.
void side_by_side(int party, const std::vector<FPMatrix>& As, const std::vector<FPMatrix>& Bs, int t0, int t1,
                  FPMatrix& Ah, FPMatrix& Bh) {
  const int T = t1 - t0, d1 = As[t0].dim1, d2 = As[t0].dim2, d3 = Bs[t0].dim2;
  const int mb = As[t0].m_bits, eb = As[t0].e_bits;
  Ah = FPMatrix(party, d1, T * d2, mb, eb);
  Bh = FPMatrix(party, T * d2, d3, mb, eb);
  for (int t = 0; t < T; ++t) {
    const FPMatrix &a = As[t0 + t], &b = Bs[t0 + t];
    for (int i = 0; i < d1; ++i)
      for (int k = 0; k < d2; ++k) copy_element(Ah, int64_t{i} * T * d2 + t * d2 + k, a, int64_t{i} * d2 + k);
    for (int k = 0; k < d2; ++k)
      for (int j = 0; j < d3; ++j) copy_element(Bh, (int64_t{t} * d2 + k) * d3 + j, b, int64_t{k} * d3 + j);
  }
}

// ---- products ---------------------------------------------------------------------------------------

// The rounded products A[i][k] * B[k][j] at the positions [q0, q1) of h * d2 + k (output element
// h = i * d3 + j), by one batched product.
FPArray rounded_products(FPOp* op, const FPMatrix& A, const FPMatrix& B, int64_t q0, int64_t q1) {
  const int d2 = A.dim2, d3 = B.dim2, n = vesk::int_array_size(q1 - q0);
  FPArray L(op->party, n, A.m_bits, A.e_bits), R(op->party, n, A.m_bits, A.e_bits);
  for (int64_t q = q0; q < q1; ++q) {
    const int64_t h = q / d2, k = q % d2, i = h / d3, j = h % d3;
    copy_element(L, q - q0, A, i * d2 + k);
    copy_element(R, q - q0, B, k * d3 + j);
  }
  return op->mul(L, R, true);
}

// A's rows [i0, i0 + rows) against B's columns [j0, j0 + cols) over k in [k0, k0 + len). Output
// element b = (i - i0) * cols + j - j0 of the block has its products at b * len + k - k0, the layout
// of the OT product without accumulation.
struct Block {
  int i0, rows, j0, cols, k0, len;
  int64_t i(int64_t b) const { return i0 + b / cols; }
  int64_t j(int64_t b) const { return j0 + b % cols; }
};

// A number's leading one is set exactly when it is not zero, and a zero has mantissa 0.
BoolArray top_bits(FPOp* op, const FPArray& x) { return op->bool_op->NOT(op->bool_op->input(op->party, x.size, x.z)); }

// Rows [r0, r0 + rows) and columns [c0, c0 + cols) of a row-major matrix of `stride` columns, words
// and top bits.
void take_part(const uint64_t* words, const uint8_t* top, int stride, int r0, int rows, int c0, int cols,
               std::vector<uint64_t>& words_part, std::vector<uint8_t>& top_part) {
  words_part.resize(static_cast<size_t>(rows) * cols);
  top_part.resize(words_part.size());
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      const int64_t from = (int64_t{r0} + r) * stride + c0 + c;
      words_part[static_cast<size_t>(r) * cols + c] = words[from];
      top_part[static_cast<size_t>(r) * cols + c] = top[from];
    }
}

// The exact 2m + 2-bit mantissa products of a block, by OT products of at most per_call rows of A.
FixArray mantissa_products(FPOp* op, const FPMatrix& A, const FPMatrix& B, const BoolArray& msbA, const BoolArray& msbB,
                           const Block& k, int per_call) {
  const int d2 = A.dim2, d3 = B.dim2, m = A.m_bits;
  FixArray P(op->party, vesk::int_array_size(int64_t{k.rows} * k.cols, k.len), false, 2 * m + 2, 2 * m);
  uint64_t *am = A.m + int64_t{k.i0} * d2, *bm = B.m;
  uint8_t *at = msbA.data + int64_t{k.i0} * d2, *bt = msbB.data;
  // Short of whole rows of A against all of B, the block's parts of the operands are copied.
  std::vector<uint64_t> a_part, b_part;
  std::vector<uint8_t> at_part, bt_part;
  if (k.j0 != 0 || k.cols != d3 || k.k0 != 0 || k.len != d2) {
    take_part(A.m, msbA.data, d2, k.i0, k.rows, k.k0, k.len, a_part, at_part);
    take_part(B.m, msbB.data, d3, k.k0, k.len, k.j0, k.cols, b_part, bt_part);
    am = a_part.data(), bm = b_part.data(), at = at_part.data(), bt = bt_part.data();
  }
  for (int J = 0; J < k.rows; J += per_call) {
    const int rows = std::min(per_call, k.rows - J);
    op->fix->mult->matrix_multiplication(rows, k.len, k.cols, am + int64_t{J} * k.len, bm,
                                         P.data + int64_t{J} * k.cols * k.len, m + 1, m + 1, 2 * m + 2, false, false,
                                         false, MultMode::None, at + int64_t{J} * k.len, bt);
  }
  return P;
}

// The product arrays of the block's output elements [b0, b0 + count), P holding their mantissas.
// Exponents and signs are local on the shares; then the product rule and the flush of exponents
// below 1.
std::vector<FPArray> exact_product_arrays(FPOp* op, const FPMatrix& A, const FPMatrix& B, FixArray P, const Block& k,
                                          int64_t b0, int64_t count) {
  const int d2 = A.dim2, d3 = B.dim2, e = A.e_bits;
  FixArray E(op->party, P.size, true, e + 2, 0);
  BoolArray S(op->party, P.size);
  const uint64_t me = ring_mask(e + 2);
  for (int64_t c = 0; c < count; ++c) {
    const int64_t i = k.i(b0 + c), j = k.j(b0 + c);
    for (int x = 0; x < k.len; ++x) {
      const int64_t at = c * k.len + x, a = i * d2 + k.k0 + x, b = (int64_t{k.k0} + x) * d3 + j;
      E.data[at] = (A.e[a] + B.e[b]) & me;
      S.data[at] = (A.s[a] ^ B.s[b]) & 1;
    }
  }
  E = op->fix->sub(E, static_cast<uint64_t>(A.ebias()));
  const ProductSum ps = vesk::fp::apply_product_rule(op->fix, P, E, A.m_bits, e);
  return vesk::fp::product_arrays(op, S, P, E, ps.m_label, e, static_cast<int>(count), k.len);
}

// ---- sums -------------------------------------------------------------------------------------------

using BatchSum = std::function<FPArray(std::vector<FPArray>& batch)>;

BatchSum batch_sum(FPOp* op, bool brisel, int m, int e) {
  if (!brisel) return [op](std::vector<FPArray>& b) { return op->treesum(b); };
  const ProductSum ps = vesk::fp::product_sum(m, e);
  return [op, ps, m, e](std::vector<FPArray>& b) { return op->general_vector_sum(b, ps.frac_bits, ps.scale_bits, m, e); };
}

// The sums of P[x] elements from .. from + d2 for x in [0, count), in batches of g consecutive x,
// written to C at(x).
void sum_in_batches(const std::vector<FPArray>& P, int from, int d2, int64_t count, int g, const BatchSum& sum,
                    const std::function<int64_t(int64_t)>& at, FPMatrix& C) {
  for (int64_t x0 = 0; x0 < count; x0 += g) {
    const int64_t x1 = std::min(count, x0 + g);
    std::vector<FPArray> batch;
    batch.reserve(x1 - x0);
    for (int64_t x = x0; x < x1; ++x) batch.push_back(from == 0 && P[x].size == d2 ? P[x] : P[x].subset(from, from + d2));
    const FPArray S = sum(batch);
    for (int64_t x = x0; x < x1; ++x) copy_element(C, at(x), S, x - x0);
  }
}

// Rows and columns of a block of about `outputs` output elements, as near square as the matrices let
// it be: the OT product pays once per block for each row of A and each column of B.
std::pair<int, int> block_shape(int64_t outputs, int max_rows, int d3) {
  int rows = static_cast<int>(std::clamp<int64_t>(std::llround(std::sqrt(static_cast<double>(outputs))), 1, max_rows));
  const int cols = static_cast<int>(std::clamp<int64_t>(outputs / rows, 1, d3));
  if (cols == d3) rows = static_cast<int>(std::clamp<int64_t>(outputs / d3, 1, max_rows));  // whole rows
  return {rows, cols};
}

// ---- whole products and pieces ---------------------------------------------------------------------

// Pairs [t0, t1) whose products all fit a piece: all products at once over the big operands, then
// each pair's sums in batches of g.
std::vector<FPMatrix> products_at_once(FPOp* op, const std::vector<FPMatrix>& As, const std::vector<FPMatrix>& Bs,
                                       int t0, int t1, int chunk_exp, bool brisel) {
  const int d1 = As[t0].dim1, d2 = As[t0].dim2, d3 = Bs[t0].dim2, m = As[t0].m_bits, e = As[t0].e_bits;
  auto products = [&](const FPMatrix& A, const FPMatrix& B) {
    return brisel ? matmul_intermediate_products_brisel(op, A, B, chunk_exp) : matmul_intermediate_products_tolvane(op, A, B);
  };
  std::vector<FPArray> P;
  if (t1 - t0 == 1) {
    P = products(As[t0], Bs[t0]);
  } else {
    FPMatrix Ah, Bh;
    side_by_side(op->party, As, Bs, t0, t1, Ah, Bh);
    P = products(Ah, Bh);
  }
  const int g = matmul_batch_outputs(chunk_exp, d2);
  const BatchSum sum = batch_sum(op, brisel, m, e);
  std::vector<FPMatrix> C;
  for (int t = t0; t < t1; ++t) {
    C.emplace_back(op->party, d1, d3, m, e);
    sum_in_batches(P, (t - t0) * d2, d2, int64_t{d1} * d3, g, sum, [](int64_t h) { return h; }, C.back());
  }
  return C;
}

// Tolvane, outputs longer than a piece, one at a time. The tree pairs an output's products counted
// from the last, so blocks of a power of two taken from the end are whole subtrees of it, and the
// tree over the blocks' sums is the rest.
void long_sums_tolvane(FPOp* op, const FPMatrix& A, const FPMatrix& B, int64_t piece, FPMatrix& C) {
  const int d2 = A.dim2;
  int64_t block = 1;
  while (block * 2 <= piece) block *= 2;
  const int parts = static_cast<int>((d2 + block - 1) / block);
  for (int64_t h = 0; h < C.size; ++h) {
    std::vector<FPArray> sums{FPArray(op->party, parts, A.m_bits, A.e_bits)};
    for (int q = 0; q < parts; ++q) {
      const int k1 = static_cast<int>(d2 - (parts - 1 - q) * block), k0 = static_cast<int>(std::max<int64_t>(0, k1 - block));
      std::vector<FPArray> one{rounded_products(op, A, B, h * d2 + k0, h * d2 + k1)};
      copy_element(sums[0], q, op->treesum(one), 0);
    }
    copy_element(C, h, op->treesum(sums), 0);
  }
}

// Brisel, outputs longer than a piece. The exact sum adds chunks of its products first and then
// their sums; with chunks that fit a piece, a block of output elements (sharing their OT products)
// takes its products in runs of whole chunks and keeps the chunks' sums. Chunks longer than a piece
// (the narrow formats) keep each output's products and sum them in pieces.
void long_sums_brisel(FPOp* op, const FPMatrix& A, const FPMatrix& B, int64_t piece, FPMatrix& C) {
  const int d1 = A.dim1, d2 = A.dim2, d3 = B.dim2, m = A.m_bits, e = A.e_bits;
  const ProductSum ps = vesk::fp::product_sum(m, e);
  const int chunk = vesk::fp::exact_chunk(d2, ps.m_label, ps.frac_bits, ps.scale_bits);
  const int64_t block = block_products(piece);
  const BoolArray msbA = top_bits(op, A), msbB = top_bits(op, B);
  if (chunk > piece) {
    for (int64_t h = 0; h < C.size; ++h) {
      std::vector<FPArray> x{FPArray(op->party, d2, ps.m_label, e)};
      for (int64_t k0 = 0; k0 < d2; k0 += block) {
        const Block k{static_cast<int>(h / d3), 1, static_cast<int>(h % d3), 1, static_cast<int>(k0),
                      static_cast<int>(std::min<int64_t>(block, d2 - k0))};
        const FixArray P = mantissa_products(op, A, B, msbA, msbB, k, 1);
        for (int64_t s = 0; s < k.len; s += piece) {
          const int n = static_cast<int>(std::min<int64_t>(piece, k.len - s));
          const Block part{k.i0, 1, k.j0, 1, static_cast<int>(k.k0 + s), n};
          const std::vector<FPArray> p = exact_product_arrays(op, A, B, P.subset(static_cast<int>(s), static_cast<int>(s) + n), part, 0, 1);
          for (int y = 0; y < n; ++y) copy_element(x[0], part.k0 + y, p[0], y);
        }
      }
      copy_element(C, h, vesk::fp::exact_sum(op, x, ps.frac_bits, ps.scale_bits, m, e, piece), 0);
    }
    return;
  }
  const int u = (d2 + chunk - 1) / chunk;
  // Output elements per block: their chunks' sums within a piece, their OT products at least a chunk long.
  const int64_t outputs = std::clamp<int64_t>(std::min(piece / u, block / chunk), 1, kLongBlockOutputs);
  const auto [rows, cols] = block_shape(outputs, d1, d3);
  // Whole chunks per OT product, at most a piece for one output's product arrays.
  const int len = static_cast<int>(std::max<int64_t>(1, std::min(block / (int64_t{rows} * cols), piece) / chunk) * chunk);
  const int per = static_cast<int>(std::max<int64_t>(1, piece / len));  // output elements per piece
  for (int i0 = 0; i0 < d1; i0 += rows)
    for (int j0 = 0; j0 < d3; j0 += cols) {
      const int r = std::min(rows, d1 - i0), c = std::min(cols, d3 - j0), n = r * c;
      std::vector<FPArray> sums;
      for (int b = 0; b < n; ++b) sums.emplace_back(op->party, u, m, e);
      for (int64_t k0 = 0; k0 < d2; k0 += len) {
        const Block k{i0, r, j0, c, static_cast<int>(k0), static_cast<int>(std::min<int64_t>(len, d2 - k0))};
        const FixArray P = mantissa_products(op, A, B, msbA, msbB, k, r);
        for (int b0 = 0; b0 < n; b0 += per) {
          const int count = std::min(per, n - b0);
          const std::vector<FPArray> p =
              exact_product_arrays(op, A, B, P.subset(b0 * k.len, (b0 + count) * k.len), k, b0, count);
          // Chunk q of output b, elements [q * chunk, ...) of its sum, goes to sums[b][q]; a short last
          // chunk has a pass of its own.
          std::vector<FPArray> full, last;
          std::vector<std::pair<int, int>> full_at, last_at;
          for (int x = 0; x < count; ++x)
            for (int s = 0; s < k.len; s += chunk) {
              const int end = std::min(k.len, s + chunk);
              (end - s == chunk ? full : last).push_back(p[x].subset(s, end));
              (end - s == chunk ? full_at : last_at).emplace_back(b0 + x, (k.k0 + s) / chunk);
            }
          for (auto [x, at] : {std::pair{&full, &full_at}, std::pair{&last, &last_at}}) {
            if (x->empty()) continue;
            const FPArray S = vesk::fp::exact_pass(op, x->data(), static_cast<int>(x->size()), ps.frac_bits,
                                                   ps.scale_bits, m, e, piece);
            for (size_t y = 0; y < at->size(); ++y) copy_element(sums[(*at)[y].first], (*at)[y].second, S, y);
          }
        }
      }
      const FPArray S = vesk::fp::exact_sum(op, sums, m, m, m, e, piece);
      for (int b = 0; b < n; ++b) copy_element(C, (int64_t{i0} + b / c) * d3 + j0 + b % c, S, b);
    }
}

// Tolvane, outputs of at most a piece: the products in runs of exactly a piece (whole chunks of the
// OT extensions, as in one product of everything), handed out output by output.
class ProductRuns {
 public:
  ProductRuns(FPOp* op, const FPMatrix& A, const FPMatrix& B, int64_t piece)
      : op_(op), A_(A), B_(B), piece_(piece), total_(static_cast<int64_t>(A.dim1) * B.dim2 * A.dim2) {}

  // The products of output element h, asked for in order.
  FPArray of(int64_t h) {
    const int64_t d2 = A_.dim2, p0 = h * d2, p1 = p0 + d2;
    for (; end_ < p1; end_ = std::min(total_, end_ + piece_))
      runs_.emplace_back(end_, rounded_products(op_, A_, B_, end_, std::min(total_, end_ + piece_)));
    while (runs_.front().first + runs_.front().second.size <= p0) runs_.pop_front();
    const auto& [s0, r0] = runs_.front();
    if (p1 <= s0 + r0.size) return r0.subset(static_cast<int>(p0 - s0), static_cast<int>(p1 - s0));
    return concat({r0.subset(static_cast<int>(p0 - s0), r0.size), runs_[1].second.subset(0, static_cast<int>(p1 - s0 - r0.size))});
  }

 private:
  FPOp* op_;
  const FPMatrix &A_, &B_;
  const int64_t piece_, total_;
  int64_t end_ = 0;                                  // products made so far
  std::deque<std::pair<int64_t, FPArray>> runs_;  // first position, products
};

// One pair of more than a piece of multiply-adds. Its sums take the whole product's batches while a
// batch is at most two pieces (the default chunk's always is), else parts of a batch of a piece each.
FPMatrix product_in_pieces(FPOp* op, const FPMatrix& A, const FPMatrix& B, int chunk_exp, bool brisel, int64_t piece) {
  const int d1 = A.dim1, d2 = A.dim2, d3 = B.dim2, m = A.m_bits, e = A.e_bits;
  FPMatrix C(op->party, d1, d3, m, e);
  if (d2 > piece) {
    if (brisel)
      long_sums_brisel(op, A, B, piece, C);
    else
      long_sums_tolvane(op, A, B, piece, C);
    return C;
  }
  const int g = matmul_batch_outputs(chunk_exp, d2);
  const int call = int64_t{g} * d2 <= 2 * piece ? g : static_cast<int>(piece / d2);  // output elements per sum
  const BatchSum sum = batch_sum(op, brisel, m, e);
  if (!brisel) {
    ProductRuns products(op, A, B, piece);
    for (int64_t h0 = 0; h0 < C.size;) {
      const int64_t h1 = std::min({int64_t{C.size}, (h0 / g + 1) * g, h0 + call});
      std::vector<FPArray> batch;
      for (int64_t h = h0; h < h1; ++h) batch.push_back(products.of(h));
      const FPArray S = sum(batch);
      for (int64_t h = h0; h < h1; ++h) copy_element(C, h, S, h - h0);
      h0 = h1;
    }
    return C;
  }
  // Blocks of the OT products as near square as the shapes allow; each block's product arrays at once.
  const BoolArray msbA = top_bits(op, A), msbB = top_bits(op, B);
  const int64_t block = block_products(piece);
  const auto [rows, cols] = block_shape(block / d2, std::min(d1, matmul_rows_per_call(chunk_exp, d2, d3)), d3);
  for (int i0 = 0; i0 < d1; i0 += rows)
    for (int j0 = 0; j0 < d3; j0 += cols) {
      const Block k{i0, std::min(rows, d1 - i0), j0, std::min(cols, d3 - j0), 0, d2};
      const int64_t outputs = int64_t{k.rows} * k.cols;
      const std::vector<FPArray> P =
          exact_product_arrays(op, A, B, mantissa_products(op, A, B, msbA, msbB, k, k.rows), k, 0, outputs);
      sum_in_batches(P, 0, d2, outputs, call, sum, [&](int64_t b) { return k.i(b) * d3 + k.j(b); }, C);
    }
  return C;
}

}  // namespace

std::vector<FPArray> matmul_intermediate_products_tolvane(FPOp* op, const FPMatrix& A, const FPMatrix& B) {
  const int64_t outputs = int64_t{A.dim1} * B.dim2;
  return vesk::fp::cut(rounded_products(op, A, B, 0, outputs * A.dim2), outputs, A.dim2);
}

std::vector<FPArray> matmul_intermediate_products_brisel(FPOp* op, const FPMatrix& A, const FPMatrix& B, int chunk_exp) {
  const int d1 = A.dim1, d2 = A.dim2, d3 = B.dim2;
  const BoolArray msbA = top_bits(op, A), msbB = top_bits(op, B);
  const Block all{0, d1, 0, d3, 0, d2};
  FixArray P = mantissa_products(op, A, B, msbA, msbB, all, matmul_rows_per_call(chunk_exp, d2, d3));
  return exact_product_arrays(op, A, B, std::move(P), all, 0, int64_t{d1} * d3);
}

std::vector<FPMatrix> vesk::fp::matrix_products(FPOp* op, const std::vector<FPMatrix>& As,
                                                const std::vector<FPMatrix>& Bs, int chunk_exp, bool brisel,
                                                int64_t piece) {
  const int T = static_cast<int>(As.size()), d1 = As[0].dim1, d2 = As[0].dim2, d3 = Bs[0].dim2;
  // Each result is an array of d1 * d3 elements.
  vesk::int_array_size(d1, d3);
  piece = std::clamp<int64_t>(piece, 1, INT_MAX);
  const int64_t macs = int64_t{d1} * d2 * d3;
  std::vector<FPMatrix> C;
  C.reserve(T);
  if (macs > piece) {
    for (int t = 0; t < T; ++t) C.push_back(product_in_pieces(op, As[t], Bs[t], chunk_exp, brisel, piece));
    return C;
  }
  // Pairs in groups that fit a piece, all of them in one when the call does.
  const int per = static_cast<int>(std::min<int64_t>(T, piece / macs));
  for (int t0 = 0; t0 < T; t0 += per)
    for (FPMatrix& c : products_at_once(op, As, Bs, t0, std::min(T, t0 + per), chunk_exp, brisel)) C.push_back(std::move(c));
  return C;
}

FPMatrix FPOp::matrix_multiplication_tolvane(const FPMatrix& A, const FPMatrix& B, int chunk_exp) {
  return std::move(matrix_multiplication_tolvane(std::vector<FPMatrix>{A}, std::vector<FPMatrix>{B}, chunk_exp)[0]);
}

std::vector<FPMatrix> FPOp::matrix_multiplication_tolvane(const std::vector<FPMatrix>& As,
                                                          const std::vector<FPMatrix>& Bs, int chunk_exp) {
  return vesk::fp::matrix_products(this, As, Bs, chunk_exp, false, vesk::fp::kMatmulPiece);
}

FPMatrix FPOp::matrix_multiplication_brisel(const FPMatrix& A, const FPMatrix& B, int chunk_exp) {
  return std::move(matrix_multiplication_brisel(std::vector<FPMatrix>{A}, std::vector<FPMatrix>{B}, chunk_exp)[0]);
}

std::vector<FPMatrix> FPOp::matrix_multiplication_brisel(const std::vector<FPMatrix>& As,
                                                         const std::vector<FPMatrix>& Bs, int chunk_exp) {
  return vesk::fp::matrix_products(this, As, Bs, chunk_exp, true, vesk::fp::kMatmulPiece);
}
