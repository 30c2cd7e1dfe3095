// Share conversion, local arithmetic, revealing to BOB and the share file of the uniform interface.
#include <fstream>
#include <iostream>
#include <vector>

#include "uniform/layer_frame.h"
#include "uniform/uniform_api.h"
#include "utils/error.h"

using uniform_detail::signed_reduce;

namespace {
int64_t P() { return static_cast<int64_t>(prime_mod); }

// BOB's reconstruction of one element from ALICE's word and his own.
int64_t reconstruct(uint64_t alice, uint64_t bob) {
  const int64_t s = static_cast<int64_t>(alice + bob);
  return getAnyRingSignedVal(static_cast<uint64_t>(((s % P()) + P()) % P()));
}
}  // namespace

// ALICE holds the constant, BOB zero. The constant is reduced into the field so that later layers
// never see a word outside [0, p) (a negative constant becomes p - |x|).
uint64_t funcSSCons(int x) { return funcSSCons(static_cast<long>(x)); }
uint64_t funcSSCons(long x) { return party == ALICE ? signed_reduce(static_cast<uint64_t>(x)) : 0; }

uint64_t getRingElt(long x) {
  if (x > 0) return static_cast<uint64_t>(x % P());
  return static_cast<uint64_t>(((x + P()) % P() + P()) % P());
}

long getAnyRingSignedVal(uint64_t x) {
  return x > prime_mod / 2 ? static_cast<long>(x) - static_cast<long>(prime_mod) : static_cast<long>(x);
}

uint64_t SecretAdd(uint64_t a, uint64_t b) {
  const int64_t s = static_cast<int64_t>(a + b);
  return static_cast<uint64_t>((s % P() + P()) % P());
}

uint64_t SecretSub(uint64_t a, uint64_t b) {
  const int64_t s = static_cast<int64_t>(a - b);
  return static_cast<uint64_t>((s % P() + P()) % P());
}

// No protocol multiplies two shares in this interface; the product of the words is returned.
uint64_t SecretMult(uint64_t a, uint64_t b) {
  return static_cast<uint64_t>((static_cast<unsigned __int128>(a) * b) % prime_mod);
}

void ScaleUp(int size, uint64_t* arr, int s) {
  for (int i = 0; i < size; ++i) arr[i] = signed_reduce(arr[i] << s);
}

void funcLocalTruncate(int size, uint64_t* arr, int s) {
  for (int i = 0; i < size; ++i) {
    const int64_t v = static_cast<int64_t>(arr[i]);
    if (party == ALICE) arr[i] = static_cast<uint64_t>(v >> s);
    else if (party == BOB) arr[i] = static_cast<uint64_t>(-((-v) >> s));
  }
}

long div_floor(long a, long b) {
  const long q = a / b, r = a % b;
  return r < 0 ? q - 1 : q;
}

void Floor(int, uint64_t*, uint64_t*, int) {}

void funcReconstruct2PCCons(long* out, const uint64_t* in, int size) {
  vesk::require_non_negative("funcReconstruct2PCCons", {{"size", size}});  // cast to size_t it would send past the buffer
  if (party == ALICE) {
    io->send_data(in, sizeof(uint64_t) * static_cast<size_t>(size));
    return;
  }
  if (party != BOB) return;
  io->recv_data(out, sizeof(uint64_t) * static_cast<size_t>(size));
  for (int i = 0; i < size; ++i) out[i] = reconstruct(static_cast<uint64_t>(out[i]), in[i]);
}

uint64_t funcReconstruct2PCCons(uint64_t share, int) {
  std::ofstream f("secret_shares.txt", std::ios::app);
  if (!f) {
    std::cerr << "error: cannot open secret_shares.txt for appending" << std::endl;
    return share;
  }
  f << share << "\n";
  if (!f) std::cerr << "error: writing secret_shares.txt failed" << std::endl;
  return share;
}

void printAllReconstructedValuesSigned(int size, uint64_t* arr) {
  vesk::require_non_negative("printAllReconstructedValuesSigned", {{"size", size}});  // cast to size_t it would send past the buffer
  if (party == ALICE) {
    io->send_data(arr, sizeof(uint64_t) * static_cast<size_t>(size));
    return;
  }
  const vesk::RefusingMemory memory("printAllReconstructedValuesSigned");
  std::vector<uint64_t> peer(static_cast<size_t>(size));
  io->recv_data(peer.data(), sizeof(uint64_t) * peer.size());
  for (int i = 0; i < size; ++i) std::cout << reconstruct(peer[i], arr[i]) << std::endl;
}

void funcTruncationIdeal(int size, uint64_t* arr, int s) {
  vesk::require_non_negative("funcTruncationIdeal", {{"size", size}});  // cast to size_t it would send past the buffer
  if (party == ALICE) {
    io->send_data(arr, sizeof(uint64_t) * static_cast<size_t>(size));
    for (int i = 0; i < size; ++i) arr[i] = 0;
    return;
  }
  const vesk::RefusingMemory memory("funcTruncationIdeal");
  std::vector<uint64_t> peer(static_cast<size_t>(size));
  io->recv_data(peer.data(), sizeof(uint64_t) * peer.size());
  for (int i = 0; i < size; ++i) arr[i] = static_cast<uint64_t>(div_floor(reconstruct(peer[i], arr[i]), 1L << s));
}

long funcSigendDivIdeal(uint64_t x, unsigned int d) {
  if (party == ALICE) {
    io->send_data(&x, 8);
    return 0;
  }
  uint64_t y = 0;
  io->recv_data(&y, 8);
  return static_cast<long>(x + y) / static_cast<long>(d);
}
