/*
 * Computes the expected outputs of a cross-check case and, for each output, the magnitude its
 * error is judged against. twin_expected switches on the case's kind, shapes the flat inputs into
 * the matrices and tensors plain_flp_api takes, calls the function and flattens the result
 * row-major into values. Where outputs are plain sums of products, of_sums gets the scale by
 * running the same function again on absolute values; the other kinds build it by hand. Either way
 * values and scale must stay parallel, entry for entry.
 */
#include "flp_crosscheck_twin.h"

#include <cmath>

#include "cleartext/plain_flp_api.h"

namespace flp_cross {

namespace {

using Flat = std::vector<float>;

// The cast comes before the product so that the index is formed in size_t, not int. v must hold at
// least rows * cols values; nothing here checks it.
FlpMat mat(const Flat& v, int rows, int cols) {
  FlpMat m(rows, FlpVec(cols));
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) m[i][j] = v[static_cast<size_t>(i) * cols + j];
  return m;
}

// Reads v in one pass with the last index running fastest, the order in which append writes a
// tensor back, so the two must change together.
FlpTensor4 t4(const Flat& v, int a, int b, int c, int d) {
  FlpTensor4 t(a, std::vector<FlpMat>(b, FlpMat(c, FlpVec(d))));
  size_t k = 0;
  for (auto& x : t)
    for (auto& y : x)
      for (auto& z : y)
        for (float& e : z) e = v[k++];
  return t;
}

// Zero of either sign is false and every other value is true.
FlpMask bools(const Flat& v) {
  FlpMask m(v.size());
  for (size_t i = 0; i < v.size(); ++i) m[i] = v[i] != 0.0f;
  return m;
}

FlpMask2 bools2(const Flat& v, int rows, int cols) {
  FlpMask2 m(rows, FlpMask(cols));
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) m[i][j] = v[static_cast<size_t>(i) * cols + j] != 0.0f;
  return m;
}

Flat absolute(Flat v) {
  for (float& x : v) x = std::fabs(x);
  return v;
}

// Each overload peels off outer dimensions and hands the rest to one declared above it, which
// gives row-major order and fixes the order of the declarations.
void append(Flat& out, const FlpVec& v) { out.insert(out.end(), v.begin(), v.end()); }
void append(Flat& out, const FlpMat& m) {
  for (const auto& r : m) append(out, r);
}
void append(Flat& out, const FlpTensor4& t) {
  for (const auto& a : t)
    for (const auto& b : a) append(out, b);
}
void append(Flat& out, const FlpMask4& t) {
  for (const auto& a : t)
    for (const auto& b : a)
      for (const auto& c : b)
        for (bool x : c) out.push_back(x ? 1.0f : 0.0f);
}

void append_scale(std::vector<double>& scale, const Flat& magnitudes) {
  for (float m : magnitudes) scale.push_back(m);
}

// A case whose outputs are sums of products: the same function of the inputs' absolute values is
// the sum of the terms' magnitudes.
template <typename F>
Expected of_sums(const std::vector<Flat>& in, F f) {
  // f runs twice, so it must build its buffers afresh and leave its argument alone. For the terms
  // 3 * 2 and -1 * 5 the value is 1 but the scale is 6 + 5 = 11, so cancellation does not shrink
  // the allowed error.
  Expected e;
  e.values = f(in);
  std::vector<Flat> mags;
  for (const auto& v : in) mags.push_back(absolute(v));
  append_scale(e.scale, f(mags));
  return e;
}

}  // namespace

// Outputs per kind: the function's output tensor; Relu: y, then the mask as 0/1;
// UpdateWeightsMomentum: W, then Mom; MaxPoolProp: the maxima, the mask as 0/1, then PoolProp's dX
// for the drawn output gradient; losses: the one loss value.
Expected twin_expected(const Case& c, const std::vector<Flat>& in) {
  const auto& d = c.dims;
  switch (c.kind) {
    case Kind::Add:
    case Kind::Mul:
    case Kind::Div:
      return of_sums(in, [&](const std::vector<Flat>& x) {
        Flat a = x[0], b = x[1], out(a.size());
        const int n = d[0];
        if (c.kind == Kind::Add) ElemWiseAdd(n, a, b, out);
        if (c.kind == Kind::Mul) ElemWiseMul(n, a, b, out);
        if (c.kind == Kind::Div) ElemWiseDiv(n, a, b, out);
        return out;
      });
    case Kind::Sub: {
      // of_sums would not do here: on absolute values it gives |a| - |b|, which for a = 5, b = -5
      // is a scale of 0 beside a value of 10. The sum |a| + |b| gives 10.
      Expected e;
      Flat a = in[0], b = in[1];
      e.values.resize(a.size());
      ElemWiseSub(d[0], a, b, e.values);
      for (size_t i = 0; i < a.size(); ++i) e.scale.push_back(std::fabs(a[i]) + std::fabs(b[i]));
      return e;
    }
    case Kind::IfElseTrue:
    case Kind::IfElseFalse:
      return of_sums(in, [&](const std::vector<Flat>& x) {
        Flat v = x[0], out(v.size());
        // The condition is no term of a sum, so it comes from in and not from x; both passes then
        // select the same elements.
        FlpMask cond = bools(in[1]);
        IfElse(d[0], v, cond, out, c.kind == Kind::IfElseTrue);
        return out;
      });
    case Kind::Relu: {
      Expected e;
      Flat x = in[0], y(x.size());
      FlpMask mask(x.size());
      Relu(d[0], x, y, mask);
      e.values = y;
      append_scale(e.scale, absolute(x));
      for (bool b : mask) e.values.push_back(b ? 1.0f : 0.0f);
      // Only the entries past the end become 1.0; the |x| already stored for y stay. With 4 inputs
      // the scale grows from 4 to 8, the last 4 belonging to the mask.
      e.scale.resize(e.values.size(), 1.0);
      return e;
    }
    case Kind::MatMul:
      return of_sums(in, [&](const std::vector<Flat>& x) {
        FlpMat A = mat(x[0], d[0], d[1]), B = mat(x[1], d[1], d[2]), C(d[0], FlpVec(d[2]));
        MatMul(d[0], d[1], d[2], A, B, C);
        Flat out;
        append(out, C);
        return out;
      });
    case Kind::GemmAdd:
      return of_sums(in, [&](const std::vector<Flat>& x) {
        FlpMat A = mat(x[0], d[0], d[1]), C = A;
        Flat bias = x[1], out;
        GemmAdd(d[0], d[1], A, bias, C);
        append(out, C);
        return out;
      });
    case Kind::DotProduct2:
      return of_sums(in, [&](const std::vector<Flat>& x) {
        FlpMat A = mat(x[0], d[0], d[1]), B = mat(x[1], d[0], d[1]);
        Flat out(d[0]);
        dotProduct2(d[0], d[1], A, B, out);
        return out;
      });
    case Kind::GetBiasDer:
      return of_sums(in, [&](const std::vector<Flat>& x) {
        FlpMat D = mat(x[0], d[0], d[1]);
        Flat out(d[1]);
        getBiasDer(d[0], d[1], D, out);
        return out;
      });
    case Kind::VsumIfElse:
      return of_sums(in, [&](const std::vector<Flat>& x) {
        FlpMat X = mat(x[0], d[0], d[1]);
        FlpMask2 cond = bools2(in[1], d[0], d[1]);
        Flat out(d[0]);
        vsumIfElse(d[0], d[1], X, cond, out);
        return out;
      });
    case Kind::Softmax2: {
      Expected e;
      FlpMat X = mat(in[0], d[0], d[1]), Y = X;
      Softmax2(d[0], d[1], X, Y);
      append(e.values, Y);
      e.scale.assign(e.values.size(), 1.0);  // each row's probabilities add up to 1
      return e;
    }
    case Kind::Conv2D:
    case Kind::ConvDer: {
      // d[7] to d[10] are the paddings and d[11], d[12] the strides, passed on in the wrappers'
      // order. A filter has CI / G input channels, because each output channel sees one group.
      const int N = d[0], H = d[1], W = d[2], CI = d[3], FH = d[4], FW = d[5], CO = d[6], G = d[13];
      const int oH = conv_out_h(d), oW = conv_out_w(d);
      return of_sums(in, [&](const std::vector<Flat>& x) {
        FlpTensor4 input = t4(x[0], N, H, W, CI);
        Flat out;
        if (c.kind == Kind::Conv2D) {
          FlpTensor4 filter = t4(x[1], FH, FW, CI / G, CO), output = t4(Flat(N * oH * oW * CO), N, oH, oW, CO);
          Conv2DGroupWrapper(N, H, W, CI, FH, FW, CO, d[7], d[8], d[9], d[10], d[11], d[12], G, input, filter, output);
          append(out, output);
        } else {
          // The second input is now the output gradient, shaped like the convolution's output, and
          // the result has the filter's shape.
          FlpTensor4 dY = t4(x[1], N, oH, oW, CO), dW = t4(Flat(FH * FW * (CI / G) * CO), FH, FW, CI / G, CO);
          ConvDerWrapper(N, H, W, CI, FH, FW, CO, d[7], d[8], d[9], d[10], d[11], d[12], G, input, dW, dY);
          append(out, dW);
        }
        return out;
      });
    }
    case Kind::ConvAdd:
      return of_sums(in, [&](const std::vector<Flat>& x) {
        FlpTensor4 A = t4(x[0], d[0], d[1], d[2], d[3]), C = A;
        Flat bias = x[1], out;
        ConvAdd(d[0], d[1], d[2], d[3], A, bias, C);
        append(out, C);
        return out;
      });
    case Kind::ConvBiasDer:
      return of_sums(in, [&](const std::vector<Flat>& x) {
        FlpTensor4 D = t4(x[0], d[0], d[1], d[2], d[3]);
        Flat out(d[3]);
        ConvBiasDer(d[0], d[1], d[2], d[3], D, out);
        return out;
      });
    case Kind::GetPooledDer: {
      const int N = d[0], H = d[1], W = d[2], CI = d[3], CO = d[4], FH = d[5], FW = d[6];
      return of_sums(in, [&](const std::vector<Flat>& x) {
        // dY has one entry per filter position inside the input: H = 5 and FH = 3 give 3 rows.
        FlpTensor4 Wt = t4(x[0], FH, FW, CI, CO), dY = t4(x[1], N, H - FH + 1, W - FW + 1, CO);
        FlpTensor4 dX = t4(Flat(N * H * W * CI), N, H, W, CI);
        GetPooledDer(N, H, W, CI, CO, 0, 0, FH, FW, Wt, dY, dX);
        Flat out;
        append(out, dX);
        return out;
      });
    }
    case Kind::UpdateWeights: {
      Expected e;
      Flat W = in[0], G = in[1];
      updateWeights(d[0], c.lr, W, G);
      e.values = W;
      // W was updated in place, so the scale goes back to the drawn in[0]. The step subtracts,
      // hence the explicit sum of magnitudes.
      for (int i = 0; i < d[0]; ++i) e.scale.push_back(std::fabs(in[0][i]) + std::fabs(c.lr * in[1][i]));
      return e;
    }
    case Kind::UpdateWeightsMomentum: {
      Expected e;
      Flat W = in[0], G = in[1], Mom = in[2];
      updateWeightsMomentum(d[0], c.lr, c.beta, W, G, Mom);
      e.values = W;
      append(e.values, Mom);
      std::vector<double> mom_scale;
      for (int i = 0; i < d[0]; ++i) {
        // The weight step uses the new momentum, so its scale contains the momentum's. For W = 1,
        // G = 0.5, Mom = -2 and lr = beta = 0.5 the momentum's scale is 0.25 + 1 = 1.25 and the
        // weight's 1 + 0.625 = 1.625.
        mom_scale.push_back((1.0 - c.beta) * std::fabs(in[1][i]) + c.beta * std::fabs(in[2][i]));
        e.scale.push_back(std::fabs(in[0][i]) + c.lr * mom_scale.back());
      }
      // Added after the loop, so that the scales follow the order of values: first W, then Mom.
      e.scale.insert(e.scale.end(), mom_scale.begin(), mom_scale.end());
      return e;
    }
    case Kind::MaxPoolProp: {
      const int N = d[0], C = d[1], P = d[2], k = d[3], s = d[4], A = pooled_side(d);
      Expected e;
      FlpTensor4 input = t4(in[0], N, A, A, C), out = t4(Flat(N * P * P * C), N, P, P, C);
      // P * k rows and columns leave room for a separate k by k block per window, even where a
      // stride below k makes windows overlap in the input.
      FlpMask4 mask(N, std::vector<FlpMask2>(P * k, FlpMask2(P * k, FlpMask(C))));
      MaxPool(N, A, A, C, k, k, s, s, P, P, input, mask, out);
      append(e.values, out);
      // Must run while values holds nothing but the maxima; once the mask is appended, its entries
      // would get scales of their own here.
      append_scale(e.scale, absolute(e.values));
      append(e.values, mask);
      e.scale.resize(e.values.size(), 1.0);
      // dX, and its scale from the same routing of |dY|.
      for (int pass = 0; pass < 2; ++pass) {
        // Both passes share the mask MaxPool filled, so the magnitudes take the same routes as the
        // gradients. Where 2 and -2 meet in one input position, the value is 0 and the scale 4.
        FlpTensor4 dY = t4(pass == 0 ? in[1] : absolute(in[1]), N, P, P, C);
        FlpTensor4 dX = t4(Flat(N * A * A * C), N, A, A, C);
        PoolProp(N, C, P, 0, 0, k, s, dY, mask, dX, false);
        Flat flat;
        append(flat, dX);
        if (pass == 0) {
          append(e.values, flat);
        } else {
          append_scale(e.scale, flat);
        }
      }
      return e;
    }
    case Kind::GetLoss: {
      Expected e;
      Flat x = in[0], loss(1);
      getLoss(d[0], x, loss);
      double s = 0.0;
      for (float v : x) s += std::fabs(v);
      e.values = loss;
      e.scale = {s / d[0]};
      return e;
    }
    case Kind::GetOutDer: {
      Expected e;
      FlpMat P = mat(in[0], d[0], d[1]), T = mat(in[1], d[0], d[1]), D = P;
      getOutDer(d[0], d[1], P, T, D);
      append(e.values, D);
      // The index runs over the flat inputs in the row-major order append gives D; the divisor is
      // the row count d[0], as in the function.
      for (size_t i = 0; i < in[0].size(); ++i) e.scale.push_back((std::fabs(in[0][i]) + std::fabs(in[1][i])) / d[0]);
      return e;
    }
    case Kind::ComputeMSELoss: {
      Expected e;
      FlpMat P = mat(in[0], d[0], d[1]), T = mat(in[1], d[0], d[1]);
      Flat loss(1);
      computeMSELoss(d[0], d[1], P, T, loss);
      double s = 0.0;
      for (int i = 0; i < d[0]; ++i) {
        // Squaring |P| + |T| covers P², 2PT and T² of the expanded square. One row with P = 3, T =
        // 2 gives a loss of 0.5 and a scale of 25 / 2 = 12.5. Column 0 alone enters the loss.
        const double m = std::fabs(P[i][0]) + std::fabs(T[i][0]);
        s += m * m;
      }
      e.values = loss;
      e.scale = {s / (2.0 * d[0])};
      return e;
    }
  }
  // Reached when no label matches. Leaving out a default label lets compilers that check enum
  // switches report a kind added without a branch.
  return {};
}

}  // namespace flp_cross
