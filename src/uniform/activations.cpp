// ReLU-family layers of the uniform interface: Relu and the clipping activations built from it.
#include <iostream>
#include <vector>

#include "uniform/layer_frame.h"
#include "uniform/uniform_api.h"
#include "utils/error.h"

using uniform_detail::LayerFrame;
using uniform_detail::signed_reduce;
using uniform_detail::split_over_threads;

void funcReLUThread(int tid, uint64_t* result, uint64_t* share, int num_relu, uint8_t* drelu_res, bool skip_ot) {
  reluArr[tid]->relu(result, share, num_relu, drelu_res, skip_ot);
}

void Relu(int size, uint64_t* inArr, uint64_t* outArr, int sf, bool doTruncation) {
  vesk::require_positive("Relu", {{"size", size}});
  static int ctr = 1;
  LayerFrame frame("Relu");
  std::cout << "Relu " << ctr << " called size=" << size << std::endl;
  ++ctr;
  std::vector<uint8_t> msb(static_cast<size_t>(size));
  std::vector<uint64_t> result(static_cast<size_t>(size));
  split_over_threads(size, [&](int i, int start, int count) {
    funcReLUThread(i, result.data() + start, inArr + start, count, nullptr, false);
  });
  const uint64_t ms = frame.charge(ReluTimeInMilliSec, ReluCommSent);
  std::cout << "Time in sec for current relu = " << ms / 1000.0 << std::endl;

  if (doTruncation) {
    LayerFrame trunc("Relu");
    // A ReLU result is never negative: both sign-bit shares are 0.
    std::fill(msb.begin(), msb.end(), 0);
    funcFieldDivWrapper(size, result.data(), outArr, 1ULL << sf, msb.data());
    trunc.charge(TruncationTimeInMilliSec, TruncationCommSent);
  } else {
    std::copy(result.begin(), result.end(), outArr);
  }
}

namespace {

// alpha * 2^scale as a field element.
uint64_t field_constant(int64_t alpha, int scale) { return signed_reduce(static_cast<uint64_t>(alpha * (int64_t{1} << scale))); }

uint64_t add_mod(uint64_t a, uint64_t b) { return (a + b) % prime_mod; }
uint64_t sub_mod(uint64_t a, uint64_t b) { return (a % prime_mod + prime_mod - b % prime_mod) % prime_mod; }

}  // namespace

// max(x, a) = ReLU(x - a) + a, only ALICE moving the value. With truncation the input carries
// scale 2 sf, so the offset is taken at that scale and added back at the output's scale sf.
void Max(int size, uint64_t* inArr, int alpha, uint64_t* outArr, int sf, bool doTruncation) {
  vesk::require_positive("Max", {{"size", size}});
  const vesk::RefusingMemory memory("Max");
  const uint64_t off_in = field_constant(alpha, doTruncation ? 2 * sf : sf);
  const uint64_t off_out = field_constant(alpha, sf);
  std::vector<uint64_t> tmp(inArr, inArr + size), out(static_cast<size_t>(size));
  if (party == ALICE)
    for (auto& v : tmp) v = sub_mod(v, off_in);
  Relu(size, tmp.data(), out.data(), sf, doTruncation);
  for (int i = 0; i < size; ++i) outArr[i] = party == ALICE ? add_mod(out[i], off_out) : out[i];
}

// min(x, a) = a - ReLU(a - x).
void Min(int size, uint64_t* inArr, int alpha, uint64_t* outArr, int sf, bool doTruncation) {
  vesk::require_positive("Min", {{"size", size}});
  const vesk::RefusingMemory memory("Min");
  const uint64_t off_in = field_constant(alpha, doTruncation ? 2 * sf : sf);
  const uint64_t off_out = field_constant(alpha, sf);
  std::vector<uint64_t> tmp(static_cast<size_t>(size)), out(static_cast<size_t>(size));
  for (int i = 0; i < size; ++i) tmp[i] = sub_mod(party == ALICE ? off_in : 0, inArr[i]);
  Relu(size, tmp.data(), out.data(), sf, doTruncation);
  for (int i = 0; i < size; ++i) outArr[i] = sub_mod(party == ALICE ? off_out : 0, out[i]);
}

// max(min((x + 3) / 6, 1), 0) at scale sf. With truncation the input carries scale 2 sf: the
// clipping at 1 truncates once, and the clipping at 0 then works at the output's scale.
void HardSigmoid(int size, uint64_t* inArr, uint64_t* outArr, int sf, bool doTruncation) {
  vesk::require_positive("HardSigmoid", {{"size", size}});
  const vesk::RefusingMemory memory("HardSigmoid");
  const uint64_t c = field_constant(3, doTruncation ? 2 * sf : sf);
  std::vector<uint64_t> t(inArr, inArr + size), u(static_cast<size_t>(size));
  if (party == ALICE)
    for (auto& v : t) v = add_mod(v, c);
  funcFieldDivWrapper(size, t.data(), u.data(), 6, nullptr);
  Min(size, u.data(), 1, u.data(), sf, doTruncation);
  Max(size, u.data(), 0, outArr, sf, false);
}
