// The per-thread FPMath object: what it holds and that its objects work with the peer's.
#include <gtest/gtest.h>

#include <vector>

#include "FloatingPoint/fp-math.h"
#include "support/ot_session.h"

namespace {

TEST(FPMath, HoldsFourObjectsOfItsRoleOnTheGivenPacks) {
  vesk_test::with_ot_packs([](int party, vesk::IOPack* io, vesk::OTPack* ot) {
    FPMath fm(party, io, ot);
    EXPECT_EQ(fm.party, party);
    EXPECT_EQ(fm.iopack, io);
    EXPECT_EQ(fm.otpack, ot);
    ASSERT_NE(fm.bool_op, nullptr);
    ASSERT_NE(fm.fix, nullptr);
    ASSERT_NE(fm.fp_op, nullptr);
    ASSERT_NE(fm.math, nullptr);
    for (int p : {fm.bool_op->party, fm.fix->party, fm.fp_op->party, fm.math->party}) EXPECT_EQ(p, party);
    EXPECT_EQ(fm.bool_op->iopack, io);
    EXPECT_EQ(fm.fp_op->otpack, ot);
    // The FPOp's own FixOp and BoolOp are not the ones FPMath holds beside it.
    EXPECT_NE(fm.fp_op->fix, fm.fix);
    EXPECT_NE(fm.fp_op->bool_op, fm.bool_op);
    EXPECT_NE(fm.bool_op->aux, nullptr);
  });
}

// Roles as on an odd worker thread: the listening process plays BOB. Each object of one FPMath
// meets its twin in the peer's FPMath.
TEST(FPMath, ObjectsRunTheirProtocolsWithTheSwappedRoles) {
  vesk_test::run_parties([](int party, int port) {
    vesk::IOPack io(party, port, "127.0.0.1");
    const int role = 3 - party;
    vesk::OTPack ot(&io, role, true, vesk::OTPackSetup::Lazy);
    FPMath fm(role, &io, &ot);
    const std::vector<float> x = {1.5f, -2.25f, 0.0f};
    const FPArray a = fm.fp_op->input<float>(ALICE, 3, x.data(), 23, 8);
    const FPArray sq = fm.fp_op->output(PUBLIC, fm.fp_op->mul(a, a));
    EXPECT_EQ(sq.get_native_type<float>(), (std::vector<float>{2.25f, 5.0625f, 0.0f}));
    const BoolArray b = fm.bool_op->input(BOB, 2, static_cast<uint8_t>(1));
    const BoolArray both = fm.bool_op->output(PUBLIC, fm.bool_op->AND(b, b));
    EXPECT_EQ(both.data[0] + both.data[1], 2);
    const FixArray f = fm.fix->input(ALICE, 1, uint64_t{7}, false, 8);
    EXPECT_EQ(fm.fix->output(PUBLIC, fm.fix->mul(f, f, 8)).data[0], 49u);
  });
}

}  // namespace
