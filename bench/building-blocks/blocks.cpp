// The fixed-point building blocks over loopback, both parties in this process on one thread pair:
// elements per second (best of a few runs after a warm-up that also runs the base OTs) and bytes
// sent per element by both parties, beside the figure the message sequence implies.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <optional>
#include <string>
#include <vector>

#include "bench_util.h"
#include "block_costs.h"
#include "building-blocks/aux-protocols.h"
#include "building-blocks/truncation.h"
#include "building-blocks/value-extension.h"

using vesk_bench::now_s;
using vesk_bench::report;

namespace {

// 65536 is 64 * 1024, a multiple of 1024 as the formulas in block_costs.h assume, so measured and
// implied bytes can be compared.
constexpr int kElems = 1 << 16;
constexpr int kReps = 3;

// A shift by 64 is undefined, so full width gets its own case; mask(16) is 0xFFFF.
uint64_t mask(int bw) { return bw >= 64 ? ~0ULL : (1ULL << bw) - 1; }

// One party's objects and inputs: random shares at 64 bits and random bit shares.
struct Party {
  // Raw pointers that the party's thread creates and deletes itself.
  AuxProtocols* aux;
  XTProtocol* xt;
  Truncation* trunc;
  std::vector<uint64_t> x, y;
  std::vector<uint8_t> bits, bits2, out_bits;
};

// Both party threads call the same `run` at once, so everything it changes has to live in the
// Party passed in.
struct Bench {
  std::string name;
  double analytic;
  std::function<void(Party&)> run;
};

std::vector<Bench> benches() {
  using namespace block_costs;
  const int n = kElems;
  // Cuts the 64-bit random shares to the operand width, in place, so x must be restored before the
  // next run. The entries capture by value because they outlive this function.
  auto reduced = [](Party& p, int bw) {
    for (auto& v : p.x) v &= mask(bw);
  };
  return {
      {"b2a.l32", b2a(32), [=](Party& p) { p.aux->B2A(p.bits.data(), p.y.data(), n, 32); }},
      {"and", and_gate(), [=](Party& p) { p.aux->AND(p.bits.data(), p.bits2.data(), p.out_bits.data(), n); }},
      {"mux.l32", mux(32), [=](Party& p) { p.aux->multiplexer(p.bits.data(), p.x.data(), p.y.data(), n, 32, 32); }},
      {"msb_to_wrap", msb_to_wrap(),
       [=](Party& p) { p.aux->MSB_to_Wrap(p.x.data(), p.bits.data(), p.out_bits.data(), n, 32); }},
      {"ext.z.l32_64", z_extend(32, 64, false),
       [=](Party& p) {
         reduced(p, 32);
         p.xt->z_extend(n, p.x.data(), p.y.data(), 32, 64);
       }},
      {"ext.z.l32_64.hint", z_extend(32, 64, true),
       [=](Party& p) {
         reduced(p, 32);
         // The hint bits are random and unrelated to x, so only the cost is meaningful here: 32.5
         // + 20 = 52.5 bytes implied, against 491.5 + 20 = 511.5 without a hint.
         p.xt->z_extend(n, p.x.data(), p.y.data(), 32, 64, p.bits.data());
       }},
      {"ext.s.l16_32", z_extend(16, 32, false),
       [=](Party& p) {
         reduced(p, 16);
         // Sign extension is set beside the zero-extension formula: cmp(16) = 218 plus b2a(16) =
         // 18 gives 236 bytes.
         p.xt->s_extend(n, p.x.data(), p.y.data(), 16, 32);
       }},
      {"trunc.signed.l32.s12", truncate(32, 12, false),
       [=](Party& p) { p.trunc->truncate(n, p.x.data(), p.y.data(), 12, 32, true); }},
      {"trunc.signed.l64.s12", truncate(64, 12, false),
       [=](Party& p) { p.trunc->truncate(n, p.x.data(), p.y.data(), 12, 64, true); }},
      {"trunc_reduce.l32.s12", truncate_and_reduce(32, 12),
       [=](Party& p) { p.trunc->truncate_and_reduce(n, p.x.data(), p.y.data(), 12, 32); }},
      {"divpow2.signed.l32.s12", div_pow2_signed(32, 12),
       [=](Party& p) { p.trunc->div_pow2(n, p.x.data(), p.y.data(), 12, 32, true); }},
      {"divpow2.signed.l64.s12", div_pow2_signed(64, 12),
       [=](Party& p) { p.trunc->div_pow2(n, p.x.data(), p.y.data(), 12, 64, true); }},
  };
}

}  // namespace

int main() {
  const std::vector<Bench> list = benches();
  std::vector<double> best(list.size(), 1e300);
  // Indexed by party, 1 or 2, so each thread appends to its own vector and no lock is needed; slot
  // 0 stays empty.
  std::vector<uint64_t> bytes[3];
  vesk_bench::Barrier barrier;

  const vesk_bench::PortLease ports;
  std::optional<vesk_bench::StdoutToLog> quiet;
  quiet.emplace("bench_building_blocks");

  vesk_bench::run_two_parties([&](int party) {
    vesk::IOPack io(party, ports.base(), "127.0.0.1");
    vesk::OTPack ot(&io, party, true);
    // The protocol objects keep using io and ot, which therefore have to be built first. x, bits
    // and bits2 start empty and are filled below; y and out_bits are outputs at full size.
    Party p{new AuxProtocols(party, &io, &ot), new XTProtocol(party, &io, &ot), new Truncation(party, &io, &ot),
            {}, std::vector<uint64_t>(kElems), {}, {}, std::vector<uint8_t>(kElems)};
    std::mt19937_64 rng(party);
    for (int i = 0; i < kElems; ++i) {
      p.x.push_back(rng());
      p.bits.push_back(rng() & 1);
      p.bits2.push_back(rng() & 1);
    }
    const std::vector<uint64_t> x0 = p.x;
    for (size_t k = 0; k < list.size(); ++k) {
      for (int rep = 0; rep <= kReps; ++rep) {  // rep 0 is the warm-up
        p.x = x0;
        // Waiting after x is restored keeps that copy out of the timing.
        barrier.wait();
        const uint64_t b0 = io.get_comm();
        const double t0 = now_s();
        list[k].run(p);
        // The clock stops once both parties are done, so the time covers the slower one.
        barrier.wait();
        const double t = now_s() - t0;
        // One entry per benchmark, from the last repetition, keeps the index equal to k and leaves
        // out the warm-up's base OT traffic.
        if (rep == kReps) bytes[party].push_back(io.get_comm() - b0);
        if (party == vesk::ALICE && rep > 0 && t < best[k]) best[k] = t;
      }
    }
    // Deleted while io and ot are still alive.
    delete p.trunc;
    delete p.xt;
    delete p.aux;
  });

  std::fflush(stdout);
  const std::string log = quiet->path();
  // Standard output must be restored before the reports below, or they would land in the log; the
  // path is copied first because this destroys its owner.
  quiet.reset();
  unlink(log.c_str());
  for (size_t k = 0; k < list.size(); ++k) {
    const std::string& name = list[k].name;
    report((name + ".rate").c_str(), kElems / best[k], "elem/s");
    report((name + ".bytes_per_elem").c_str(), static_cast<double>(bytes[1][k] + bytes[2][k]) / kElems, "B");
    report((name + ".bytes_per_elem.analytic").c_str(), list[k].analytic, "B");
  }
  return 0;
}
