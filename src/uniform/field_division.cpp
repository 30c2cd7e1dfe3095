// Division of field shares by a public positive divisor d, rounding towards minus infinity. Each
// party divides its own share; one 1-out-of-4 OT per element corrects the wrap-around of the two
// shares, and comparisons on a short ring give the small carry term, turned into field shares by
// one OT per comparison bit.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "Millionaire/millionaire.h"
#include "uniform/correction_ot.h"
#include "uniform/layer_frame.h"
#include "uniform/uniform_api.h"
#include "utils/error.h"

using uniform_detail::LayerFrame;
using uniform_detail::signed_reduce;
using uniform_detail::split_over_threads;

namespace {

int64_t floor_div(int64_t a, int64_t b) {
  const int64_t q = a / b, r = a % b;
  return r < 0 ? q - 1 : q;
}

uint64_t mod_p(int64_t v, uint64_t p) {
  const int64_t P = static_cast<int64_t>(p);
  return static_cast<uint64_t>(((v % P) + P) % P);
}

uint64_t mask_bits(int b) { return b >= 64 ? ~0ULL : (1ULL << b) - 1; }

}  // namespace

void funcFieldDiv(int party, vesk::IOPack* iopack, vesk::OTPack* otpack, vesk::IKNP<vesk::NetIO>* iknp,
                  vesk::KKOT<vesk::NetIO>* kkot, uniform_relu_t* relu, vesk::PRG128* prg, int size, uint64_t* inp,
                  uint64_t* outp, uint64_t divisor, uint8_t* msbShare) {
  const uint64_t p = prime_mod, d = divisor;
  const uint64_t p_quo = p / d, p_rem = p % d;
  const size_t n = static_cast<size_t>(size);
  std::vector<uint8_t> w(n);

  // 1. Local quotient of the party's own signed share.
  for (size_t i = 0; i < n; ++i) {
    const uint64_t x = inp[i];
    w[i] = x > p / 2;
    const int64_t s = w[i] ? static_cast<int64_t>(x) - static_cast<int64_t>(p) : static_cast<int64_t>(x);
    const int64_t t = static_cast<int64_t>(x % d) - static_cast<int64_t>(w[i] * p_rem);
    outp[i] = mod_p(floor_div(s, static_cast<int64_t>(d)) - floor_div(t, static_cast<int64_t>(d)) + (party == BOB ? 1 : 0), p);
  }

  // 2. Sign bits.
  std::vector<uint8_t> own_msb;
  uint8_t* msb = msbShare;
  if (msb == nullptr) {
    own_msb.resize(n);
    msb = own_msb.data();
    relu->relu(nullptr, inp, size, msb, true);
  }

  // 3. Widths.
  static const int fieldBits = static_cast<int>(std::ceil(std::log2(static_cast<double>(prime_mod))));
  const int bitsA = static_cast<int>(std::ceil(std::log2(6.0 * static_cast<double>(d))));
  const uint64_t maskA = mask_bits(bitsA);

  // 4. Wrap correction: field share corr_P and ring share corr_A (mod 2^bitsA) of corr.
  std::vector<uint64_t> corr_P(n), corr_A(n);
  if (party == ALICE) {
    prg->random_mod_p<uint64_t>(corr_P.data(), n, p);
    prg->random_data(corr_A.data(), sizeof(uint64_t) * n);
    std::vector<uint64_t> field_part(4 * n), ring_part(4 * n);
    for (size_t i = 0; i < n; ++i) {
      corr_A[i] &= maskA;
      for (int k = 0; k < 4; ++k) {
        const int m_B = k >> 1, w_B = k & 1;
        const int m = msb[i] ^ m_B;
        const int64_t corr = (m == 1 && w[i] == 0 && w_B == 0) ? -1 : (m == 0 && w[i] == 1 && w_B == 1) ? 1 : 0;
        field_part[4 * i + k] = mod_p(corr - static_cast<int64_t>(corr_P[i]), p);
        ring_part[4 * i + k] = (static_cast<uint64_t>(corr) - corr_A[i]) & maskA;
      }
    }
    uniform_detail::send_correction(otpack, kkot, field_part.data(), ring_part.data(), size, fieldBits, bitsA);
  } else {
    std::vector<uint8_t> choice(n);
    for (size_t i = 0; i < n; ++i) choice[i] = static_cast<uint8_t>(2 * msb[i] + w[i]);
    uniform_detail::recv_correction(otpack, kkot, choice.data(), corr_P.data(), corr_A.data(), size, fieldBits, bitsA);
  }

  // 5. Add p_quo * corr.
  for (size_t i = 0; i < n; ++i)
    outp[i] = static_cast<uint64_t>((static_cast<unsigned __int128>(outp[i]) +
                                     static_cast<unsigned __int128>(p_quo % p) * corr_P[i]) % p);

  // 6-7. Carry: the signs of A - d, A (and A + d) on bitsA bits, by one comparison of the low bits.
  const int numCmp = 2 * p_rem < d ? 2 : 3;
  const size_t items = static_cast<size_t>(numCmp) * n;
  const int L = bitsA - 1;
  const uint64_t maskL = mask_bits(L);
  std::vector<uint64_t> cmp_in(items);
  std::vector<uint8_t> top(items), bits(items);
  for (size_t i = 0; i < n; ++i) {
    const uint64_t a = (inp[i] % d) - (static_cast<uint64_t>(w[i]) - corr_A[i]) * p_rem;
    for (int j = 0; j < numCmp; ++j) {
      const uint64_t u = (party == ALICE ? a + static_cast<uint64_t>(j - 1) * d : a) & maskA;
      top[i * numCmp + j] = static_cast<uint8_t>((u >> L) & 1);
      cmp_in[i * numCmp + j] = party == ALICE ? (u & maskL) : (~u & maskL);
    }
  }
  {
    MillionaireProtocol mill(party, iopack, otpack);
    mill.compare(bits.data(), cmp_in.data(), static_cast<int64_t>(items), L, true, false, 4);
  }
  for (size_t k = 0; k < items; ++k) bits[k] ^= top[k];

  // 8. Bits to field shares: ALICE offers (b - r, (1 - b) - r), BOB chooses with his bit.
  std::vector<uint64_t> bit_share(items);
  iknp->l = fieldBits;
  if (party == ALICE) {
    prg->random_mod_p<uint64_t>(bit_share.data(), items, p);
    std::vector<uint64_t> pairs(2 * items);
    std::vector<uint64_t*> msgs(items);
    for (size_t k = 0; k < items; ++k) {
      pairs[2 * k] = mod_p(static_cast<int64_t>(bits[k]) - static_cast<int64_t>(bit_share[k]), p);
      pairs[2 * k + 1] = mod_p(static_cast<int64_t>(1 - bits[k]) - static_cast<int64_t>(bit_share[k]), p);
      msgs[k] = pairs.data() + 2 * k;
    }
    iknp->send_pre(static_cast<int64_t>(items));
    iknp->got_send_post(msgs.data(), static_cast<int64_t>(items));
  } else {
    const bool* choice = reinterpret_cast<const bool*>(bits.data());
    iknp->recv_pre(choice, static_cast<int64_t>(items));
    iknp->got_recv_post(bit_share.data(), choice, static_cast<int64_t>(items));
  }

  // 9. Subtract the carry term.
  for (size_t i = 0; i < n; ++i) {
    uint64_t c = 0;
    for (int j = 0; j < numCmp; ++j) c = (c + bit_share[i * numCmp + j]) % p;
    outp[i] = (outp[i] + p - c) % p;
  }
}

void funcFieldDivWrapper(int size, uint64_t* inp, uint64_t* outp, uint64_t divisor, uint8_t* msbShare) {
  // A size of 0 runs every transfer with no items, on both parties alike.
  vesk::require_non_negative("funcFieldDivWrapper", {{"size", size}});
  if (divisor == 0 || divisor >= prime_mod)
    vesk::error_in("funcFieldDivWrapper",
                   "divisor = " + std::to_string(divisor) + " does not lie between 1 and prime_mod - 1");
  const vesk::RefusingMemory memory("funcFieldDivWrapper");
  // The protocol reads its input again after writing local quotients: keep a copy when they alias.
  std::vector<uint64_t> copy;
  if (inp == outp) {
    copy.assign(inp, inp + size);
    inp = copy.data();
  }
  split_over_threads(size, [&](int i, int start, int count) {
    funcFieldDiv(uniform_detail::role_of_thread(i), iopackArr[i], otpackArr[i], otInstanceArr[i], kkotInstanceArr[i],
                 reluArr[i], prgInstanceArr[i], count, inp + start, outp + start, divisor,
                 msbShare == nullptr ? nullptr : msbShare + start);
  });
}

void ScaleDown(int size, uint64_t* arr, int sf) {
  vesk::require_positive("ScaleDown", {{"size", size}});
  LayerFrame frame("ScaleDown");
  for (int i = 0; i < size; ++i) arr[i] = signed_reduce(arr[i]);
  std::vector<uint64_t> tmp(static_cast<size_t>(size));
  funcFieldDivWrapper(size, arr, tmp.data(), 1ULL << sf, nullptr);
  frame.charge(TruncationTimeInMilliSec, TruncationCommSent);
  std::copy(tmp.begin(), tmp.end(), arr);
}

void ElemWiseVectorPublicDiv(int size, uint64_t* inArr, int divisor, uint64_t* outArr) {
  vesk::require_positive("ElemWiseVectorPublicDiv", {{"size", size}, {"divisor", divisor}});
  const vesk::RefusingMemory memory("ElemWiseVectorPublicDiv");
  funcFieldDivWrapper(size, inArr, outArr, static_cast<uint64_t>(static_cast<int64_t>(divisor)), nullptr);
}
