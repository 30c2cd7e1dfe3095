/*
 * Tests how OTPack sets up its eight KKOT and two IKNP instances, either at construction or on
 * first use, and that they then give right results. The round helpers compute messages and choices
 * from formulas that both parties know, so a receiver can check its output without shared memory,
 * even in a separate process. Traffic on each connection is compared with exact counts to show
 * when base OTs run. The last test drives both IKNP directions at once.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "OT/ot-pack.h"
#include "ot_test_util.h"
#include "support/two_party.h"
#include "utils/constants.h"
#include "utils/io_pack.h"

using namespace vesk;
using vesk_test::run_parties;
using vesk_test::run_processes;

namespace {

// One 1-out-of-N OT batch on kkot[k-1]; the pack's party ALICE sends. Returns false on a wrong
// result so that forked children can report it too.
bool kkot_round(OTPack& pack, int k, int n) {
  const int N = 1 << k;
  // The message width grows with N up to a full byte: N = 2 uses 2 bits, N = 16 uses 5, and N =
  // 128 and 256 use 8.
  const int l = std::min(8, k + 1);
  std::vector<uint8_t> flat(static_cast<size_t>(n) * N);
  for (size_t i = 0; i < flat.size(); ++i) flat[i] = static_cast<uint8_t>((i * 37 + k) & ((1 << l) - 1));
  std::vector<uint8_t> ch(n), out(n);
  // The first two OTs take the lowest and the highest choice; the rest are spread over the range.
  for (int i = 0; i < n; ++i) ch[i] = static_cast<uint8_t>(i == 0 ? 0 : i == 1 ? N - 1 : (i * 11) % N);
  if (pack.party == ALICE) {
    std::vector<uint8_t*> p(n);
    for (int i = 0; i < n; ++i) p[i] = flat.data() + static_cast<size_t>(i) * N;
    pack.kkot[k - 1]->send_impl(p.data(), n, l);
    // The sender has nothing to compare, so a wrong result shows only in the receiver's return
    // value.
    return true;
  }
  pack.kkot[k - 1]->recv_impl(out.data(), ch.data(), n, l);
  for (int i = 0; i < n; ++i)
    if (out[i] != flat[static_cast<size_t>(i) * N + ch[i]]) return false;
  return true;
}

// 64-bit chosen OTs on one of the IKNP instances, `sender` the party that sends on it.
bool iknp_round(SplitIKNP<NetIO>* ot, bool sender, int n, uint64_t salt) {
  std::vector<uint64_t> m(2 * n);
  // The salt makes the messages of different rounds differ, so data that strayed from one
  // direction into the other would not match.
  for (int i = 0; i < 2 * n; ++i) m[i] = (i + 1) * 0x9E3779B97F4A7C15ULL ^ salt;
  std::vector<uint8_t> r(n);
  for (int i = 0; i < n; ++i) r[i] = static_cast<uint8_t>((i * 7 + salt) % 3 == 0);
  if (sender) {
    std::vector<uint64_t*> p(n);
    for (int i = 0; i < n; ++i) p[i] = m.data() + 2 * i;
    ot->send_impl(p.data(), n, 64);
    return true;
  }
  std::vector<uint64_t> out(n);
  ot->recv_impl(out.data(), r.data(), n, 64);
  for (int i = 0; i < n; ++i)
    if (out[i] != m[2 * i + r[i]]) return false;
  return true;
}

uint64_t kkot_base_bytes(bool base_sender) {
  return base_sender ? ot_test::base_ot_sender_bytes(256, 32) : ot_test::base_ot_receiver_bytes(256);
}
uint64_t iknp_base_bytes(bool base_sender) {
  return base_sender ? ot_test::base_ot_sender_bytes(128, 16) : ot_test::base_ot_receiver_bytes(128);
}

// Traffic of the eager set-up for a pack of the given party: the extension receiver is the
// base-OT sender.
void expect_eager_traffic(const IOPack& io, int pack_party) {
  const bool bob = pack_party == BOB;
  // The eight KKOT instances and iknp_straight share io, where pack party BOB receives and so
  // sends in the base OTs. On io_rev the roles are the other way round, hence !bob.
  EXPECT_EQ(io.io->bytes_sent, 8 * kkot_base_bytes(bob) + iknp_base_bytes(bob));
  EXPECT_EQ(io.io_rev->bytes_sent, iknp_base_bytes(!bob));
  EXPECT_EQ(io.io_GC->bytes_sent, 0u);
}

}  // namespace

TEST(OTPack, EagerSetUpRunsEveryBaseOTAtConstruction) {
  // Process roles and pack roles both ways round: an odd thread's pack has the opposite party.
  for (bool swapped : {false, true}) {
    SCOPED_TRACE(swapped);
    run_parties([&](int party, int port) {
      IOPack io(party, port);
      // 3 - party gives the other party, since the two party numbers add up to 3.
      const int pack_party = swapped ? 3 - party : party;
      OTPack pack(&io, pack_party, true);
      io.io->flush();
      io.io_rev->flush();
      EXPECT_EQ(pack.iopack, &io);
      EXPECT_EQ(pack.party, pack_party);
      EXPECT_EQ(pack.iknp_straight->party, pack_party);
      EXPECT_EQ(pack.iknp_reversed->party, 3 - pack_party);
      EXPECT_EQ(pack.iknp_straight->io, io.io);
      EXPECT_EQ(pack.iknp_reversed->io, io.io_rev);
      for (int k = 0; k < 8; ++k) {
        EXPECT_TRUE(pack.kkot[k]->setup);
        // Instance k serves N = 2^(k+1), from 2 at k = 0 to 256 at k = 7.
        EXPECT_EQ(pack.kkot[k]->N, 2 << k);
        EXPECT_EQ(pack.kkot[k]->io, io.io);
      }
      EXPECT_TRUE(pack.iknp_straight->setup && pack.iknp_reversed->setup);
      expect_eager_traffic(io, pack_party);

      // Later use runs no base OT: only matrices and messages travel.
      const uint64_t before = io.io->bytes_sent;
      for (int k = 1; k <= 8; ++k) EXPECT_TRUE(kkot_round(pack, k, 40)) << "N=" << (1 << k);
      io.io->flush();
      uint64_t expect = 0;
      for (int k = 1; k <= 8; ++k) {
        const int l = std::min(8, k + 1);
        // The sender's messages are packed as bits over the whole batch: k = 2 gives 40 * 4 * 3 =
        // 480 bits, or 60 bytes. The receiver's matrix for 40 OTs is the same size for each N.
        expect += pack_party == ALICE ? (40 * (1 << k) * l + 7) / 8 : 8192;
      }
      EXPECT_EQ(io.io->bytes_sent - before, expect);
    });
  }
}

TEST(OTPack, ConstructedWithoutSetUpDefersEveryBaseOT) {
  run_parties([&](int party, int port) {
    IOPack io(party, port);
    OTPack pack(&io, party, false);
    EXPECT_EQ(io.io->bytes_sent + io.io_rev->bytes_sent, 0u);
    for (auto* k : pack.kkot) EXPECT_FALSE(k->setup);
    EXPECT_FALSE(pack.iknp_straight->setup || pack.iknp_reversed->setup);
    // Using N = 4 must set up kkot[1] alone; its neighbour kkot[0] stays untouched.
    EXPECT_TRUE(kkot_round(pack, 2, 5));
    EXPECT_TRUE(pack.kkot[1]->setup);
    EXPECT_FALSE(pack.kkot[0]->setup);
  });
}

TEST(OTPack, LazyFormAnnouncesItselfAndSetsUpOnFirstUse) {
  // Each party runs in its own process, so a failed check is reported as a distinct exit code,
  // which the parent prints when it is not 0.
  auto res = run_processes([](int party, int port) {
    IOPack io(party, port);
    OTPack pack(&io, party, true, OTPackSetup::Lazy);
    if (io.io->bytes_sent + io.io_rev->bytes_sent + io.io_GC->bytes_sent != 0) return 2;
    for (auto* k : pack.kkot)
      if (k->setup) return 3;
    // do_setup holds the request made at construction, not whether any instance has been set up
    // yet.
    if (!pack.do_setup) return 4;
    // First use of kkot[3]: its 256 base OTs, then the matrix of 40 OTs and their messages.
    if (!kkot_round(pack, 4, 40)) return 5;
    io.io->flush();
    // For ALICE the messages are 16 strings of 5 bits for each of 40 OTs, 400 bytes on top of the
    // base OTs.
    const uint64_t expect = party == ALICE ? kkot_base_bytes(false) + (40 * 16 * 5 + 7) / 8 : kkot_base_bytes(true) + 8192;
    if (io.io->bytes_sent != expect) return 6;
    // Both IKNP directions on first use, in the order the protocols meet them.
    if (!iknp_round(pack.iknp_straight, party == ALICE, 100, 1)) return 7;
    // BOB sends on the reversed instance, so the sender flag is the opposite of the one above.
    if (!iknp_round(pack.iknp_reversed, party == BOB, 100, 2)) return 8;
    if (!pack.iknp_straight->setup || !pack.iknp_reversed->setup || !pack.kkot[3]->setup || pack.kkot[0]->setup)
      return 9;
    return 0;
  });
  for (auto* r : {&res.alice, &res.bob}) {
    EXPECT_TRUE(r->exited(0)) << "status " << r->exit_status << " " << r->err;
    // The line must appear exactly once per process, however many instances were set up later.
    EXPECT_EQ(r->out, "do_base_ot:1\n");
  }
}

TEST(OTPack, StraightAndReversedRunAtOnceFromTwoThreads) {
  // In the lazy mode the first repetition also runs the base OTs of both directions at the same
  // time; later ones reuse that set-up.
  for (auto mode : {OTPackSetup::Eager, OTPackSetup::Lazy}) {
    testing::internal::CaptureStdout();
    run_parties([&](int party, int port) {
      IOPack io(party, port);
      OTPack pack(&io, party, true, mode);
      for (int rep = 0; rep < 3; ++rep) {
        bool ok_rev = false;
        // The two directions can overlap because each has its own connection, io_rev here and io
        // below. ok_rev is written by this thread and may be read only after the join.
        std::thread rev([&] { ok_rev = iknp_round(pack.iknp_reversed, party == BOB, 20000, 10 + rep); });
        const bool ok = iknp_round(pack.iknp_straight, party == ALICE, 20000, 20 + rep);
        rev.join();
        EXPECT_TRUE(ok && ok_rev) << "rep " << rep;
      }
    });
    const std::string out = testing::internal::GetCapturedStdout();
    // Both parties print into the one captured stream, so the lazy form leaves two lines and the
    // eager form none.
    EXPECT_EQ(out, mode == OTPackSetup::Lazy ? "do_base_ot:1\ndo_base_ot:1\n" : "");
  }
}
