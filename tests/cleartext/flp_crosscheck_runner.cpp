// The secure side of the floating-point cross-check, built once per back end: both parties run
// every case on ALICE's copy of the drawn inputs, the outputs are revealed to BOB, and BOB writes
// them to the reveal file that test_plain_flp_crosscheck compares with the twin.
//
//   flp_crosscheck_runner_<back end> <reveal file> r=<1|2> port=<p> [key=value ...]
//
// Outputs per case in the order flp_crosscheck_twin.cpp lists.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "flp/flp_api.h"
#include "flp_crosscheck_cases.h"

#ifndef VESK_CROSS_BACKEND
#error "the back end must be named"
#endif

namespace {

using namespace flp_cross;
using Flat = std::vector<float>;
using FpVec = std::vector<FPArray>;
using BoolVec = std::vector<BoolArray>;

// ---- ALICE's values as secure tensors, flat and row-major ------------------------------------------

FpVec vec(const Flat& v) {
  // Makes one array per float, so the library's tensors can be indexed element by element. Both
  // parties call this with the same drawn numbers and name ALICE as the owner.
  FpVec out;
  out.reserve(v.size());
  for (float x : v) out.push_back(__public_float_to_fp(x, ALICE));
  return out;
}

// Row i takes v[i * cols] up to but not including v[(i + 1) * cols], so v must hold at least rows
// * cols values.
Tensor2 mat(const Flat& v, int rows, int cols) {
  Tensor2 m(rows);
  for (int i = 0; i < rows; ++i) m[i] = vec(Flat(v.begin() + i * cols, v.begin() + (i + 1) * cols));
  return m;
}

// k walks through the flat values once while the last dimension varies fastest, the same order in
// which Revealed::add flattens a tensor again.
Tensor4 t4(const Flat& v, int a, int b, int c, int d) {
  Tensor4 t(a, Tensor3(b, Tensor2(c)));
  size_t k = 0;
  for (auto& x : t)
    for (auto& y : x)
      for (auto& z : y) {
        z = vec(Flat(v.begin() + k, v.begin() + k + d));
        k += d;
      }
  return t;
}

// A Flat built from a size alone is filled with 0.0f. The first factor is widened so that the
// product is formed in size_t.
Tensor4 zeros4(int a, int b, int c, int d) { return t4(Flat(static_cast<size_t>(a) * b * c * d), a, b, c, d); }

// Any nonzero value becomes true; the specs made by bits() supply 0.0 and 1.0.
BoolVec bools(const Flat& v) {
  BoolVec out;
  for (float x : v) out.push_back(__public_bool_to_boolean(x != 0.0f, ALICE));
  return out;
}

BoolTensor2 bools2(const Flat& v, int rows, int cols) {
  BoolTensor2 m(rows);
  for (int i = 0; i < rows; ++i) m[i] = bools(Flat(v.begin() + i * cols, v.begin() + (i + 1) * cols));
  return m;
}

// ---- outputs, revealed to BOB in order -------------------------------------------------------------

class Revealed {
 public:
  // Takes the first element of each array and joins them, so a whole tensor needs one output call
  // instead of one per value.
  void add(const FpVec& v) {
    FpVec first;
    for (const auto& x : v) first.push_back(x.subset(0, 1));
    const FPArray clear = __fp_op->output(BOB, concat(first));
    // Stands after the output call because both parties have to take part in it. ALICE leaves here
    // and her values stay empty.
    if (__party != BOB) return;
    const Flat got = clear.get_native_type<float>();
    values.insert(values.end(), got.begin(), got.end());
  }
  void add(const Tensor2& m) {  // one reveal for the whole tensor
    FpVec flat;
    for (const auto& r : m) flat.insert(flat.end(), r.begin(), r.end());
    add(flat);
  }
  // Flattens in row-major order, the last dimension fastest; expected values must be listed the
  // same way.
  void add(const Tensor4& t) {
    FpVec flat;
    for (const auto& a : t)
      for (const auto& b : a)
        for (const auto& c : b) flat.insert(flat.end(), c.begin(), c.end());
    add(flat);
  }
  // Booleans become 1.0 and 0.0 so that masks share the float list, and the file format, with the
  // numeric outputs.
  void add(const BoolVec& v) {
    BoolVec first;
    for (const auto& x : v) first.push_back(x.subset(0, 1));
    const BoolArray clear = __bool_op->output(BOB, concat(first));
    if (__party != BOB) return;
    for (int i = 0; i < clear.size; ++i) values.push_back(clear.data[i] ? 1.0f : 0.0f);
  }
  void add(const BoolTensor4& t) {
    BoolVec flat;
    for (const auto& a : t)
      for (const auto& b : a)
        for (const auto& c : b) flat.insert(flat.end(), c.begin(), c.end());
    add(flat);
  }
  // Grows with each add call, so the order of those calls is the order of the values in the file.
  // There are no marks between tensors.
  Flat values;
};

// Expects in to match input_specs for the same case, tensor by tensor. Both parties must enter
// with the same case and make the same library calls in the same order, since the protocol runs
// between them. The result is filled on BOB's side and empty on ALICE's.
Flat run_case(const Case& c, const std::vector<Flat>& in) {
  const auto& d = c.dims;
  Revealed r;
  switch (c.kind) {
    case Kind::Add:
    case Kind::Sub:
    case Kind::Mul:
    case Kind::Div: {
      FpVec a = vec(in[0]), b = vec(in[1]), out = make_vector_float(ALICE, d[0]);
      if (c.kind == Kind::Add) ElemWiseAdd(d[0], a, b, out);
      if (c.kind == Kind::Sub) ElemWiseSub(d[0], a, b, out);
      if (c.kind == Kind::Mul) ElemWiseMul(d[0], a, b, out);
      if (c.kind == Kind::Div) ElemWiseDiv(d[0], a, b, out);
      r.add(out);
      break;
    }
    case Kind::IfElseTrue:
    case Kind::IfElseFalse: {
      FpVec x = vec(in[0]), out = make_vector_float(ALICE, d[0]);
      BoolVec cond = bools(in[1]);
      // The two kinds share this code and differ in the final flag, so each branch choice is
      // tested on its own inputs.
      IfElse(d[0], x, cond, out, c.kind == Kind::IfElseTrue);
      r.add(out);
      break;
    }
    case Kind::Relu: {
      FpVec x = vec(in[0]), y = make_vector_float(ALICE, d[0]);
      BoolVec mask = make_vector_bool(ALICE, d[0]);
      Relu(d[0], x, y, mask);
      // The result comes first and the mask second: 33 + 33 = 66 values for the listed size.
      r.add(y);
      r.add(mask);
      break;
    }
    case Kind::MatMul: {
      // C is allocated with its full shape, d[0] by d[2], before the call: 5 by 3 gives 15
      // revealed values.
      Tensor2 A = mat(in[0], d[0], d[1]), B = mat(in[1], d[1], d[2]), C = make_vector_float<int>(ALICE, d[0], d[2]);
      MatMul(d[0], d[1], d[2], A, B, C);
      r.add(C);
      break;
    }
    case Kind::GemmAdd: {
      Tensor2 A = mat(in[0], d[0], d[1]), C = make_vector_float<int>(ALICE, d[0], d[1]);
      FpVec bias = vec(in[1]);
      GemmAdd(d[0], d[1], A, bias, C);
      r.add(C);
      break;
    }
    case Kind::DotProduct2: {
      Tensor2 X = mat(in[0], d[0], d[1]), Y = mat(in[1], d[0], d[1]);
      FpVec out = make_vector_float(ALICE, d[0]);
      dotProduct2(d[0], d[1], X, Y, out);
      r.add(out);
      break;
    }
    case Kind::GetBiasDer: {
      Tensor2 D = mat(in[0], d[0], d[1]);
      // Sized by the columns, d[1], because the rows are summed away; VsumIfElse below sums along
      // the other axis and has d[0] results.
      FpVec out = make_vector_float(ALICE, d[1]);
      getBiasDer(d[0], d[1], D, out);
      r.add(out);
      break;
    }
    case Kind::VsumIfElse: {
      Tensor2 X = mat(in[0], d[0], d[1]);
      BoolTensor2 cond = bools2(in[1], d[0], d[1]);
      FpVec out = make_vector_float(ALICE, d[0]);
      vsumIfElse(d[0], d[1], X, cond, out);
      r.add(out);
      break;
    }
    case Kind::Softmax2: {
      Tensor2 X = mat(in[0], d[0], d[1]), Y = make_vector_float<int>(ALICE, d[0], d[1]);
      Softmax2(d[0], d[1], X, Y);
      r.add(Y);
      break;
    }
    case Kind::Conv2D:
    case Kind::ConvDer: {
      const int N = d[0], H = d[1], W = d[2], CI = d[3], FH = d[4], FW = d[5], CO = d[6], G = d[13];
      const int oH = conv_out_h(d), oW = conv_out_w(d);
      Tensor4 input = t4(in[0], N, H, W, CI);
      if (c.kind == Kind::Conv2D) {
        // The filter's third dimension is CI / G, as in input_specs. If the two disagreed, t4
        // would cut the flat values in the wrong places.
        Tensor4 filter = t4(in[1], FH, FW, CI / G, CO), output = zeros4(N, oH, oW, CO);
        Conv2DGroupWrapper(N, H, W, CI, FH, FW, CO, d[7], d[8], d[9], d[10], d[11], d[12], G, input, filter, output);
        r.add(output);
      } else {
        Tensor4 dY = t4(in[1], N, oH, oW, CO), dW = zeros4(FH, FW, CI / G, CO);
        // Here the result dW stands before the input dY, whereas the forward call above takes its
        // output last.
        ConvDerWrapper(N, H, W, CI, FH, FW, CO, d[7], d[8], d[9], d[10], d[11], d[12], G, input, dW, dY);
        r.add(dW);
      }
      break;
    }
    case Kind::ConvAdd: {
      Tensor4 A = t4(in[0], d[0], d[1], d[2], d[3]), C = zeros4(d[0], d[1], d[2], d[3]);
      FpVec bias = vec(in[1]);
      ConvAdd(d[0], d[1], d[2], d[3], A, bias, C);
      r.add(C);
      break;
    }
    case Kind::ConvBiasDer: {
      Tensor4 D = t4(in[0], d[0], d[1], d[2], d[3]);
      FpVec out = make_vector_float(ALICE, d[3]);
      ConvBiasDer(d[0], d[1], d[2], d[3], D, out);
      r.add(out);
      break;
    }
    case Kind::GetPooledDer: {
      const int N = d[0], H = d[1], W = d[2], CI = d[3], CO = d[4], FH = d[5], FW = d[6];
      // dY has the shape of the forward output, H - FH + 1 by W - FW + 1, and dX gets the shape of
      // the forward input.
      Tensor4 Wt = t4(in[0], FH, FW, CI, CO), dY = t4(in[1], N, H - FH + 1, W - FW + 1, CO), dX = zeros4(N, H, W, CI);
      GetPooledDer(N, H, W, CI, CO, 0, 0, FH, FW, Wt, dY, dX);
      r.add(dX);
      break;
    }
    case Kind::UpdateWeights: {
      FpVec W = vec(in[0]), G = vec(in[1]);
      updateWeights(d[0], c.lr, W, G);
      // The call updates W in place, so the input tensor itself is revealed.
      r.add(W);
      break;
    }
    case Kind::UpdateWeightsMomentum: {
      FpVec W = vec(in[0]), G = vec(in[1]), Mom = vec(in[2]);
      updateWeightsMomentum(d[0], c.lr, c.beta, W, G, Mom);
      // Both W and Mom are updated in place and both are revealed, weights first: 21 + 21 = 42
      // values.
      r.add(W);
      r.add(Mom);
      break;
    }
    case Kind::MaxPoolProp: {
      const int N = d[0], C = d[1], P = d[2], k = d[3], s = d[4], A = pooled_side(d);
      Tensor4 input = t4(in[0], N, A, A, C), out = zeros4(N, P, P, C);
      // The mask has room for a separate k by k block per window, so overlapping windows need not
      // share entries. In the overlapping case it is 9 by 9 per channel while the image is 5 by 5.
      // The innermost vectors are still empty here and get their C entries in the loop below.
      BoolTensor4 mask(N, std::vector<BoolTensor2>(P * k, BoolTensor2(P * k)));
      for (auto& a : mask)
        for (auto& b : a)
          for (auto& e : b) e = make_vector_bool(ALICE, C);
      MaxPool(N, A, A, C, k, k, s, s, P, P, input, mask, out);
      Tensor4 dY = t4(in[1], N, P, P, C), dX = zeros4(N, A, A, C);
      // Must follow MaxPool, because it reads the mask which that call fills.
      PoolProp(N, C, P, 0, 0, k, s, dY, mask, dX, false);
      // The order is pooled values, mask, then gradient. The tiled case gives 24 + 96 + 96 = 216
      // values.
      r.add(out);
      r.add(mask);
      r.add(dX);
      break;
    }
    case Kind::GetLoss: {
      // The loss is a vector of length 1, so it passes through the same add as the other results.
      FpVec x = vec(in[0]), loss = make_vector_float(ALICE, 1);
      getLoss(d[0], x, loss);
      r.add(loss);
      break;
    }
    case Kind::GetOutDer: {
      Tensor2 P = mat(in[0], d[0], d[1]), T = mat(in[1], d[0], d[1]), D = make_vector_float<int>(ALICE, d[0], d[1]);
      getOutDer(d[0], d[1], P, T, D);
      r.add(D);
      break;
    }
    case Kind::ComputeMSELoss: {
      Tensor2 P = mat(in[0], d[0], d[1]), T = mat(in[1], d[0], d[1]);
      FpVec loss = make_vector_float(ALICE, 1);
      computeMSELoss(d[0], d[1], P, T, loss);
      r.add(loss);
      break;
    }
  }
  return r.values;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <reveal file> r=<1|2> port=<p> [key=value ...]\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  // Rebuilds the argument list without the reveal path, so __init sees the program name followed
  // by the key=value arguments.
  std::vector<char*> args{argv[0]};
  for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  // The closing null keeps the argv convention and is left out of the count. With a path and two
  // options, args holds 4 entries and the count passed is 3.
  __init(static_cast<int>(args.size()) - 1, args.data());

  RevealFile file{VESK_CROSS_BACKEND, __m_bits, __e_bits, {}};
  for (const Case& c : cases()) {
    // Both parties draw the inputs from the seed, so nothing has to be sent between them
    // beforehand.
    const auto inputs = draw_inputs(c);
    Flat values = run_case(c, inputs);
    // The hash is taken from the same tensors that run_case received, which ties the revealed
    // values to their inputs.
    file.cases.push_back({c.name, inputs_hash(inputs), std::move(values)});
  }
  // Comes before the party check so that both sides close the session, and before writing so that
  // a file error cannot leave it open.
  __end();
  // ALICE holds no revealed values and writes no file, although she must still give a path as the
  // first argument.
  if (__party != BOB) return 0;
  try {
    write_reveals(path, file);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    // A failed write ends with status 1, a missing argument with 2, so a calling script can tell
    // them apart.
    return 1;
  }
  std::printf("%zu cases written to %s\n", file.cases.size(), path.c_str());
  return 0;
}
