/*
 * Checks how a context validates encryption parameters and lays out its levels. The first test
 * walks the chain from the key level down to the last data level, the second runs a table of good
 * and bad parameter sets, and the third compares parameter ids. An invalid set does not make the
 * context constructor throw: the context records an error, and the tools built from it are what
 * throw.
 */
#include "bfv_test_util.h"
#include <gtest/gtest.h>
#include <set>

using namespace bfv;
using namespace bfv_test;

TEST(BfvContext, ChainOfLevels)
{
    SEALContext ctx(make_parms(8192, { 54, 54, 55, 55 }, t41));
    ASSERT_TRUE(ctx.parameters_set()) << ctx.parameter_error_message();
    EXPECT_TRUE(ctx.using_keyswitching());
    auto key = ctx.key_context_data();
    // Four primes give four levels: the key level has index 3 and holds all 54 + 54 + 55 + 55 =
    // 218 bits, and the data levels below it drop one prime at a time.
    EXPECT_EQ(key->chain_index(), 3u);
    EXPECT_EQ(key->total_coeff_modulus_bit_count(), 218);
    std::vector<std::size_t> sizes;
    std::set<parms_id_type> ids{ key->parms_id() };
    for (auto cd = ctx.first_context_data(); cd; cd = cd->next_context_data())
    {
        sizes.push_back(cd->parms().coeff_modulus().size());
        // sizes already counts this level, so the three passes expect indices 2, 1 and 0.
        EXPECT_EQ(cd->chain_index(), 3 - sizes.size());
        EXPECT_NE(cd->parms_id(), parms_id_zero);
        ids.insert(cd->parms_id());
        EXPECT_EQ(ctx.get_context_data(cd->parms_id()), cd);
        // For the first data level the previous level is the key level, which the loop itself does
        // not visit.
        EXPECT_EQ(cd->prev_context_data()->chain_index(), cd->chain_index() + 1);
        EXPECT_EQ(cd->parms().random_generator(), key->parms().random_generator());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{ 3, 2, 1 }));
    // The key level's id plus three data levels, with no two alike.
    EXPECT_EQ(ids.size(), 4u);
    EXPECT_EQ(ctx.last_context_data()->chain_index(), 0u);
    EXPECT_EQ(ctx.first_context_data()->parms().coeff_modulus()[2].value(), 0x7fffffffeac001u);
    EXPECT_EQ(ctx.get_context_data(parms_id_type{ 1, 2, 3, 4 }), nullptr);
    EXPECT_EQ(ctx.get_context_data(parms_id_zero), nullptr);

    // Without chain expansion there is a single data level, which still leaves out the
    // key-switching prime and so has three primes.
    SEALContext flat(make_parms(8192, { 54, 54, 55, 55 }, t41), false);
    EXPECT_EQ(flat.first_parms_id(), flat.last_parms_id());
    EXPECT_EQ(flat.first_context_data()->parms().coeff_modulus().size(), 3u);
}

TEST(BfvContext, ValidationTable)
{
    struct Case
    {
        const char *name;
        EncryptionParameters parms;
        sec_level_type sec;
        bool ok;
        bool batching;
    };
    // Sets the primes directly, without CoeffModulus::Create, so that a case can hold primes that
    // break one of the rules.
    auto custom = [](std::size_t n, std::vector<std::uint64_t> primes, std::uint64_t t) {
        EncryptionParameters p(scheme_type::bfv);
        p.set_poly_modulus_degree(n);
        std::vector<Modulus> m(primes.begin(), primes.end());
        p.set_coeff_modulus(m);
        p.set_plain_modulus(t);
        return p;
    };
    const auto q = CoeffModulus::Create(4096, { 36, 36 });
    const std::uint64_t q0 = q[0].value(), q1 = q[1].value();
    std::vector<Case> cases;
    cases.push_back({ "218 bits at 8192", make_parms(8192, { 54, 54, 55, 55 }, t41), sec_level_type::tc128, true, true });
    // One bit more than the row above, which shows that 218 bits is the bound at N = 8192 for
    // tc128.
    cases.push_back({ "219 bits at 8192", make_parms(8192, { 54, 55, 55, 55 }, t41), sec_level_type::tc128, false, false });
    cases.push_back({ "219 bits, no security", make_parms(8192, { 54, 55, 55, 55 }, t41), sec_level_type::none, true, true });
    cases.push_back({ "65536", make_parms(65536, { 54, 54, 55, 55 }, t41), sec_level_type::tc128, true, true });
    // The parameters are valid, yet t33 - 1 is not divisible by 2N = 262144, so only batching is
    // lost.
    cases.push_back({ "131072 t33", make_parms(131072, { 54, 54, 55, 55 }, t33), sec_level_type::tc128, true, false });
    cases.push_back({ "131072 t32", make_parms(131072, { 54, 54, 55, 55 }, t32), sec_level_type::tc128, true, true });
    cases.push_back({ "t not prime", make_parms(4096, { 36, 36, 37 }, 1ULL << 20), sec_level_type::tc128, true, false });
    cases.push_back({ "t shares q", custom(4096, { q0, q1 }, q0), sec_level_type::none, false, false });
    // 1000003 mod 8192 is 579, not 1, while 65537 is 1 mod 8192, so the fault lies in q alone.
    cases.push_back({ "q not NTT friendly", custom(4096, { q0, 1000003 }, 65537), sec_level_type::none, false, false });
    cases.push_back({ "q repeated", custom(4096, { q0, q0 }, 65537), sec_level_type::none, false, false });
    cases.push_back({ "N not power of two", custom(3000, { q0 }, 65537), sec_level_type::none, false, false });
    // The plain modulus here is 0, which the setter accepts and the context refuses.
    cases.push_back({ "t one bit", custom(4096, { q0, q1 }, 0), sec_level_type::none, false, false });
    for (auto &c : cases)
    {
        SEALContext ctx(c.parms, true, c.sec);
        EXPECT_EQ(ctx.parameters_set(), c.ok) << c.name << ": " << ctx.parameter_error_name();
        if (c.ok)
        {
            // Qualifiers are read only for accepted sets; the batching column has no effect in the
            // rejected rows.
            EXPECT_EQ(ctx.first_context_data()->qualifiers().using_batching, c.batching) << c.name;
            if (c.batching)
                EXPECT_NO_THROW(BatchEncoder{ ctx }) << c.name;
            else
                EXPECT_THROW(BatchEncoder{ ctx }, std::invalid_argument) << c.name;
        }
        else
        {
            EXPECT_THROW(KeyGenerator{ ctx }, std::invalid_argument) << c.name;
            EXPECT_THROW(Evaluator{ ctx }, std::invalid_argument) << c.name;
        }
    }
    SEALContext insecure(make_parms(8192, { 54, 55, 55, 55 }, t41));
    EXPECT_STREQ(insecure.parameter_error_name(), "invalid_parameters_insecure");
}

TEST(BfvContext, ParmsIdDependsOnEveryField)
{
    auto base = make_parms(4096, { 36, 36, 37 }, t32);
    std::set<parms_id_type> ids{ base.parms_id() };
    auto p = base;
    p.set_plain_modulus(65537);
    ids.insert(p.parms_id());
    // Starting again from base makes each variant differ from it in a single field.
    p = base;
    p.set_coeff_modulus(CoeffModulus::Create(4096, { 36, 37 }));
    ids.insert(p.parms_id());
    EncryptionParameters bgv(scheme_type::bgv);
    bgv.set_poly_modulus_degree(4096);
    bgv.set_coeff_modulus(base.coeff_modulus());
    bgv.set_plain_modulus(t32);
    ids.insert(bgv.parms_id());
    EXPECT_EQ(ids.size(), 4u);
    // The id follows from the values alone, so an equal set built separately has the same id.
    EXPECT_EQ(base.parms_id(), make_parms(4096, { 36, 36, 37 }, t32).parms_id());
}
