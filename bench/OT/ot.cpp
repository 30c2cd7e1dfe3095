// OT throughput and set-up cost, ALICE and BOB as two threads of this process over loopback.
// Inputs are allocated and written before the clock starts; a rate counts pre and post steps.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "OT/iknp.h"
#include "OT/kkot.h"
#include "OT/ot-pack.h"
#include "bench_util.h"
#include "utils/io_pack.h"

using namespace vesk;
using vesk_bench::Barrier;
using vesk_bench::now_s;
using vesk_bench::PortLease;
using vesk_bench::report;

namespace {


struct Timing {
  double seconds;
  uint64_t bytes;     // both parties, all channels
  uint64_t syscalls;  // reads, looks ahead and writes of both parties' channels
};

// System calls a party's channels have made so far.
uint64_t io_calls(const IOPack& io) { return io.io->io_calls + io.io_rev->io_calls + io.io_GC->io_calls; }

// Runs body(party, iopack) for both parties `reps` times after `prepare`; returns the fastest
// round, timed from a common start to the later party's end.
Timing two_party(int reps, const std::function<void(int, IOPack&)>& prepare,
                 const std::function<void(int, IOPack&)>& body) {
  const PortLease ports;
  const int port = ports.base();
  Barrier bar;
  double t0 = 0, end[2] = {0, 0}, best = 1e30;
  uint64_t bytes[2] = {0, 0}, calls[2] = {0, 0}, best_bytes = 0, best_calls = 0;
  auto party_fn = [&](int party) {
    IOPack io(party, port);
    prepare(party, io);
    for (int r = 0; r < reps; ++r) {
      bar.wait();
      const uint64_t b0 = io.get_comm();
      const uint64_t c0 = io_calls(io);
      if (party == ALICE) t0 = now_s();
      bar.wait();
      body(party, io);
      io.io->flush();
      io.io_rev->flush();
      end[party - 1] = now_s();
      bytes[party - 1] = io.get_comm() - b0;
      calls[party - 1] = io_calls(io) - c0;
      bar.wait();
      if (party == ALICE) {
        const double t = std::max(end[0], end[1]) - t0;
        if (t < best) best = t, best_bytes = bytes[0] + bytes[1], best_calls = calls[0] + calls[1];
      }
    }
  };
  std::thread a(party_fn, ALICE), b(party_fn, BOB);
  a.join();
  b.join();
  return {best, best_bytes, best_calls};
}

void rate_lines(const char* name, double n, const Timing& t) {
  std::string s(name);
  report((s + ".rate").c_str(), n / t.seconds, "ot/s");
  report((s + ".bytes_per_ot").c_str(), static_cast<double>(t.bytes) / n, "B");
}

}  // namespace

int main() {
  // 128 base OTs of 128-bit messages: the fastest of many runs, each a few milliseconds, so that
  // a loaded machine still shows what one costs.
  {
    std::vector<block128> m0(128), m1(128), out(128);
    bool b[128];
    for (int i = 0; i < 128; ++i) b[i] = i & 1;
    std::vector<OTNP<NetIO>*> ots(2);
    const Timing t = two_party(
        40, [&](int party, IOPack& io) { ots[party - 1] = new OTNP<NetIO>(io.io); },
        [&](int party, IOPack&) {
          if (party == ALICE) ots[0]->send_impl(m0.data(), m1.data(), 128);
          else ots[1]->recv_impl(out.data(), b, 128);
        });
    report("ot.base.n128.time", t.seconds * 1e3, "ms");
    report("ot.base.n128.syscalls", static_cast<double>(t.syscalls), "calls");
    delete ots[0];
    delete ots[1];
  }

  // Eager OT pack: all ten set-ups.
  {
    std::vector<OTPack*> packs(2, nullptr);
    const Timing t = two_party(
        3, [](int, IOPack&) {},
        [&](int party, IOPack& io) {
          delete packs[party - 1];
          packs[party - 1] = new OTPack(&io, party, true);
        });
    report("ot.pack.eager_setup.time", t.seconds, "s");
    report("ot.pack.eager_setup.bytes", static_cast<double>(t.bytes), "B");
    delete packs[0];
    delete packs[1];
  }

  // Split IKNP chosen OTs: 64-bit messages and 128-bit blocks; correlated 64-bit.
  {
    const int n = 1 << 22;
    std::vector<uint64_t> msgs(2 * static_cast<size_t>(n)), out(n), corr(n);
    std::vector<uint64_t*> ptrs(n);
    std::vector<uint8_t> r(n);
    std::vector<block128> b0(n), b1(n), bout(n);
    PRG128 prg;
    prg.random_data(msgs.data(), static_cast<int>(8 * msgs.size()));
    prg.random_data(corr.data(), 8 * n);
    prg.random_block(b0.data(), n);
    prg.random_block(b1.data(), n);
    prg.random_bool(reinterpret_cast<bool*>(r.data()), n);
    for (int i = 0; i < n; ++i) ptrs[i] = msgs.data() + 2 * static_cast<size_t>(i);
    std::vector<SplitIKNP<NetIO>*> ots(2);
    auto prepare = [&](int party, IOPack& io) {
      ots[party - 1] = new SplitIKNP<NetIO>(party, io.io);
      if (party == ALICE) ots[0]->setup_send();
      else ots[1]->setup_recv();
    };
    Timing t = two_party(5, prepare, [&](int party, IOPack&) {
      if (party == ALICE) ots[0]->send_impl(ptrs.data(), n, 64);
      else ots[1]->recv_impl(out.data(), r.data(), n, 64);
    });
    rate_lines("ot.split_iknp.l64", n, t);
    delete ots[0], delete ots[1];

    t = two_party(5, prepare, [&](int party, IOPack&) {
      const bool* rb = reinterpret_cast<const bool*>(r.data());
      if (party == ALICE) ots[0]->send_pre(n), ots[0]->got_send_post(b0.data(), b1.data(), n);
      else ots[1]->recv_pre(rb, n), ots[1]->got_recv_post(bout.data(), rb, n);
    });
    rate_lines("ot.split_iknp.l128", n, t);
    delete ots[0], delete ots[1];

    t = two_party(5, prepare, [&](int party, IOPack&) {
      const bool* rb = reinterpret_cast<const bool*>(r.data());
      ots[party - 1]->l = 64;
      if (party == ALICE) ots[0]->send_pre(n), ots[0]->cot_send_post(out.data(), corr.data(), n);
      else ots[1]->recv_pre(rb, n), ots[1]->cot_recv_post(bout.empty() ? nullptr : msgs.data(), rb, n);
    });
    rate_lines("ot.split_iknp.cot64", n, t);
    delete ots[0], delete ots[1];
  }

  // Split 1-out-of-16 OTs of 4-bit messages.
  {
    const int n = 1 << 20, N = 16;
    std::vector<uint8_t> flat(static_cast<size_t>(n) * N), out(n), ch(n);
    std::vector<uint8_t*> ptrs(n);
    PRG128 prg;
    prg.random_data(flat.data(), static_cast<int>(flat.size()));
    prg.random_data(ch.data(), n);
    for (int i = 0; i < n; ++i) ptrs[i] = flat.data() + static_cast<size_t>(i) * N, ch[i] %= N;
    std::vector<SplitKKOT<NetIO>*> ots(2);
    const Timing t = two_party(
        5,
        [&](int party, IOPack& io) {
          ots[party - 1] = new SplitKKOT<NetIO>(party, io.io, N);
          if (party == ALICE) ots[0]->setup_send();
          else ots[1]->setup_recv();
        },
        [&](int party, IOPack&) {
          if (party == ALICE) ots[0]->send_impl(ptrs.data(), n, 4);
          else ots[1]->recv_impl(out.data(), ch.data(), n, 4);
        });
    rate_lines("ot.split_kkot.n16.l4", n, t);
    delete ots[0], delete ots[1];
  }
  // The plain classes of the uniform interface: chosen 64-bit IKNP OTs and 1-out-of-4 KKOT OTs
  // of 128-bit messages.
  {
    const int n = 1 << 21, N = 4;
    std::vector<uint64_t> msgs(2 * static_cast<size_t>(n)), out(n);
    std::vector<uint64_t*> ptrs(n);
    std::vector<uint8_t> r(n), ch(n);
    std::vector<block128> m4(static_cast<size_t>(n) * N), bout(n);
    std::vector<block128*> p4(n);
    PRG128 prg;
    prg.random_data(msgs.data(), static_cast<int>(8 * msgs.size()));
    prg.random_bool(reinterpret_cast<bool*>(r.data()), n);
    prg.random_block(m4.data(), n * N);
    prg.random_data(ch.data(), n);
    for (int i = 0; i < n; ++i) {
      ptrs[i] = msgs.data() + 2 * static_cast<size_t>(i);
      p4[i] = m4.data() + static_cast<size_t>(i) * N;
      ch[i] %= N;
    }
    std::vector<IKNP<NetIO>*> iknp(2);
    Timing t = two_party(
        5,
        [&](int party, IOPack& io) {
          iknp[party - 1] = new IKNP<NetIO>(io.io);
          iknp[party - 1]->l = 64;
          if (party == ALICE) iknp[0]->setup_send();
          else iknp[1]->setup_recv();
        },
        [&](int party, IOPack&) {
          const bool* rb = reinterpret_cast<const bool*>(r.data());
          if (party == ALICE) iknp[0]->send_pre(n), iknp[0]->got_send_post(ptrs.data(), n);
          else iknp[1]->recv_pre(rb, n), iknp[1]->got_recv_post(out.data(), rb, n);
        });
    rate_lines("ot.iknp.l64", n, t);
    delete iknp[0], delete iknp[1];

    std::vector<KKOT<NetIO>*> kk(2);
    t = two_party(
        5, [&](int party, IOPack& io) { kk[party - 1] = new KKOT<NetIO>(io.io); },
        [&](int party, IOPack&) {
          // Only the first round carries the base OTs; the fastest round is the extension alone.
          if (party == ALICE) kk[0]->send_impl(p4.data(), n, N);
          else kk[1]->recv_impl(bout.data(), ch.data(), n, N);
        });
    rate_lines("ot.kkot.n4.l128", n, t);
    delete kk[0], delete kk[1];
  }
  return 0;
}
