// Max-pool and argmax layers: a comparison object over the ring of the input width, built on
// thread 0's bundles for the call and destroyed afterwards.
#include <iostream>

#include "mixed/layer_util.h"
#include "mixed/mixed_api.h"
#include "utils/error.h"

using mixed_detail::charge;
using mixed_detail::LayerFrame;
using mixed_detail::masked;
using mixed_detail::to_signed;
using mixed_detail::Words;

namespace {

// Checked by both forms before anything is printed, allocated or sent.
void check_rows(int rows, int cols) {
  vesk::require_non_negative("MaxPool2D", {{"rows", rows}, {"cols", cols}});
  if (rows > 0 && cols == 0) vesk::error("error: MaxPool2D: a row without elements has no maximum");
}

// The elements, which the protocol counts in an int.
int64_t argmax_count(int64_t I, int64_t J) {
  const int64_t n = vesk::require_count("ArgMax", {{"I", I}, {"J", J}});
  if (n == 0) vesk::error("error: ArgMax: no elements to compare");
  return n;
}

}  // namespace

void MaxPool2D(uint64_t* A, int rows, int cols, int bwA, int bwB, uint64_t* B) {
  check_rows(rows, cols);
  LayerFrame frame("MaxPool2D");
  maxpool = new MaxPoolProtocol<uint64_t>(party, RING, iopack, bwA, 4, 0, otpack);
  Words t(static_cast<size_t>(rows));
  maxpool->funcMaxMPC(rows, cols, A, t.data(), nullptr, false);
  // A maximum is signed: widening keeps its sign, narrowing keeps the low bwB bits.
  if (bwA < bwB)
    xt->s_extend(rows, t.data(), B, bwA, bwB);
  else
    aux->reduce(rows, t.data(), B, bwA, bwB);
  delete maxpool;
  maxpool = nullptr;
  charge(frame, MaxpoolTimeInMilliSec, MaxpoolCommSent, "MaxPool");
}

void MaxPool2D(int rows, int cols, int bwA, int bwB, int64_t* A, int64_t* B) {
  check_rows(rows, cols);
  const vesk::RefusingMemory memory("MaxPool2D");
  mixed_detail::numbered_line() << "MaxPool2D (" << rows << " x " << cols << ")" << std::endl;
  Words a = masked(A, int64_t{rows} * cols, bwA), b(static_cast<size_t>(rows));
  MaxPool2D(a.data(), rows, cols, bwA, bwB, b.data());
  to_signed(b, B, bwB);
}

void ArgMax(uint64_t* A, int I, int J, int bwA, int bwB, uint64_t* out) {
  const int64_t n = argmax_count(I, J);
  LayerFrame frame("ArgMax");
  argmax = new ArgMaxProtocol<uint64_t>(party, RING, iopack, bwA, 4, 0, otpack);
  argmax->ArgMaxMPC(static_cast<int>(n), A, out, false, nullptr);
  // An index is never negative.
  if (bwA < bwB)
    xt->z_extend(1, out, out, bwA, bwB);
  else
    aux->reduce(1, out, out, bwA, bwB);
  delete argmax;
  argmax = nullptr;
  charge(frame, ArgMaxTimeInMilliSec, ArgMaxCommSent, "ArgMax");
}

void ArgMax(int64_t I, int64_t J, int bwA, int bwB, int64_t* A, int64_t* out) {
  const int64_t n = argmax_count(I, J);
  const vesk::RefusingMemory memory("ArgMax");
  std::cout << "ArgMax (" << I << " x " << J << ")" << std::endl;
  Words a = masked(A, n, bwA), index(1);
  ArgMax(a.data(), static_cast<int>(I), static_cast<int>(J), bwA, bwB, index.data());
  to_signed(index, out, bwB);
}
