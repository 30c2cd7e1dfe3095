/*
 * Tests the BFV scheme from encoding to key generation. Most tests encrypt known slots, apply an
 * evaluator operation and compare the decryption with the same operation done on plain vectors,
 * for which rotate_slots and swap_rows are the reference. Others check which exception a bad
 * argument raises and, in places, that the destination is left alone. The shared key sets are read
 * only; a test that needs special parameters, a seeded generator or few keys builds its own
 * context.
 */
#include "bfv_test_util.h"
#include "support/address_limit.h"
#include "support/refused_allocation.h"
#include "support/sanitizer.h"
#include "support/two_party.h"
#include <gtest/gtest.h>
#include <iostream>
#include <sstream>
#include <thread>

using namespace bfv;
using namespace bfv_test;

namespace
{
    // Turns each half of the vector left by steps. Adding hs before the second remainder handles
    // negative steps: with h = 4096, steps = -3 and i = 0, the source is slot 4093.
    std::vector<std::uint64_t> rotate_slots(const std::vector<std::uint64_t> &v, int steps)
    {
        const std::size_t h = v.size() / 2;
        std::vector<std::uint64_t> out(v.size());
        const long long hs = static_cast<long long>(h);
        for (std::size_t row = 0; row < 2; row++)
            for (std::size_t i = 0; i < h; i++)
            {
                long long src = ((static_cast<long long>(i) + steps) % hs + hs) % hs;
                out[row * h + i] = v[row * h + static_cast<std::size_t>(src)];
            }
        return out;
    }

    std::vector<std::uint64_t> swap_rows(const std::vector<std::uint64_t> &v)
    {
        const std::size_t h = v.size() / 2;
        std::vector<std::uint64_t> out(v.begin() + static_cast<std::ptrdiff_t>(h), v.end());
        out.insert(out.end(), v.begin(), v.begin() + static_cast<std::ptrdiff_t>(h));
        return out;
    }

    // Requires std::invalid_argument with exactly this text. Other exception types are not caught
    // here and fail the test through gtest.
    template <typename F>
    void expect_throw_text(F f, const char *text)
    {
        try
        {
            f();
            ADD_FAILURE() << "no exception, expected: " << text;
        }
        catch (const std::invalid_argument &e)
        {
            EXPECT_STREQ(e.what(), text);
        }
    }
} // namespace

TEST(BfvEncoder, RoundTripAndLimits)
{
    std::mt19937_64 rng(1);
    for (const KeySet *ks : { &small_keys(), &main_keys() })
    {
        const auto &enc = *ks->encoder;
        auto v = ks->random_slots(rng);
        Plaintext pt;
        enc.encode(v, pt);
        EXPECT_EQ(pt.coeff_count(), ks->n());
        // A zero id marks a plaintext in coefficient form; transform_to_ntt gives it the id of a
        // level.
        EXPECT_EQ(pt.parms_id(), parms_id_zero);
        std::vector<std::uint64_t> back;
        enc.decode(pt, back);
        EXPECT_EQ(back, v);

        std::vector<std::uint64_t> shortv = { 1, 2, 3 };
        enc.encode(shortv, pt);
        enc.decode(pt, back);
        ASSERT_EQ(back.size(), ks->n());
        // Slots that were not given are encoded as zero, so the expected vector is padded before
        // the comparison.
        shortv.resize(ks->n(), 0);
        EXPECT_EQ(back, shortv);

        // Slots must be below t, so t itself is the smallest value refused.
        EXPECT_THROW(enc.encode(std::vector<std::uint64_t>{ ks->t() }, pt), std::invalid_argument);
        EXPECT_THROW(enc.encode(std::vector<std::uint64_t>(ks->n() + 1, 0), pt), std::invalid_argument);

        enc.encode(std::vector<std::uint64_t>(ks->n(), 0), pt);
        EXPECT_TRUE(pt.is_zero());
        std::vector<std::uint64_t> one(ks->n(), 0);
        one[ks->n() - 1] = 1;
        enc.encode(one, pt);
        EXPECT_FALSE(pt.is_zero());

        // A constant vector is the constant polynomial.
        enc.encode(std::vector<std::uint64_t>(ks->n(), 7), pt);
        EXPECT_EQ(pt.significant_coeff_count(), 1u);
        EXPECT_EQ(pt[0], 7u);

        // The last entry is the lowest value of the centred range. As t is odd, t / 2 is (t - 1) /
        // 2, and its negative is stored as (t + 1) / 2, which is just above t / 2 and so decodes
        // as negative again.
        std::vector<std::int64_t> sv = { -1, 5, -static_cast<std::int64_t>(ks->t() / 2) }, sback;
        enc.encode(sv, pt);
        enc.decode(pt, sback);
        // Decoding returns all n slots, of which only the first three were given.
        EXPECT_EQ(std::vector<std::int64_t>(sback.begin(), sback.begin() + 3), sv);
    }
}

TEST(BfvEncoder, RoundTripAt65536)
{
    // Encoding needs a context and no keys, so this does without the cost of a full key set at
    // this degree.
    SEALContext ctx(make_parms(65536, { 54, 54, 55, 55 }, t32));
    BatchEncoder enc(ctx);
    std::mt19937_64 rng(2);
    std::vector<std::uint64_t> v(65536);
    for (auto &x : v)
        x = rng() % t32;
    Plaintext pt;
    enc.encode(v, pt);
    std::vector<std::uint64_t> back;
    enc.decode(pt, back);
    EXPECT_EQ(back, v);
}

TEST(BfvEncryption, EveryLevelAndEdgeSlots)
{
    std::mt19937_64 rng(3);
    for (const KeySet *ks : { &small_keys(), &main_keys() })
    {
        // Random slots, all zeros, and all t - 1, the largest value a slot can hold.
        const std::vector<std::vector<std::uint64_t>> inputs = {
            ks->random_slots(rng), std::vector<std::uint64_t>(ks->n(), 0), std::vector<std::uint64_t>(ks->n(), ks->t() - 1)
        };
        for (const auto &v : inputs)
        {
            Ciphertext ct = ks->encrypt(v);
            EXPECT_EQ(ct.parms_id(), ks->context->first_parms_id());
            EXPECT_EQ(ct.size(), 2u);
            EXPECT_FALSE(ct.is_ntt_form());
            // Decrypts before each switch, so the check runs at every data level, the last one
            // included.
            for (;;)
            {
                EXPECT_EQ(ks->decrypt(ct), v) << "level " << ks->context->get_context_data(ct.parms_id())->chain_index();
                EXPECT_GT(ks->decryptor->invariant_noise_budget(ct), 0);
                if (ct.parms_id() == ks->context->last_parms_id())
                    break;
                ks->evaluator->mod_switch_to_next_inplace(ct);
            }
            // The loop ends at the last level, where no prime is left to drop.
            EXPECT_THROW(ks->evaluator->mod_switch_to_next_inplace(ct), std::invalid_argument);
        }
    }
}

TEST(BfvEncryption, SymmetricEncryptionAtEveryLevel)
{
    const auto &ks = small_keys();
    Encryptor sym(*ks.context, ks.keygen->secret_key());
    Encryptor pub_only(*ks.context, ks.pk);
    std::mt19937_64 rng(12);
    auto v = ks.random_slots(rng);
    Plaintext pt;
    ks.encoder->encode(v, pt);
    Ciphertext ct;
    sym.encrypt_symmetric(pt, ct);
    EXPECT_THROW(sym.encrypt(pt, ct), std::logic_error);
    EXPECT_THROW(pub_only.encrypt_symmetric(pt, ct), std::logic_error);
    // ct was the destination of two calls that threw, so it is encrypted afresh before it is used
    // further.
    sym.encrypt_symmetric(pt, ct);
    EXPECT_GT(ks.decryptor->invariant_noise_budget(ct), 100);
    // Three data levels, hence two switches between the three checks.
    for (int level = 0; level < 3; level++)
    {
        EXPECT_EQ(ks.decrypt(ct), v) << level;
        if (level < 2)
            ks.evaluator->mod_switch_to_next_inplace(ct);
    }
    // Both keys in one encryptor.
    Encryptor both(*ks.context, ks.pk, ks.keygen->secret_key());
    both.encrypt(pt, ct);
    EXPECT_EQ(ks.decrypt(ct), v);
}

TEST(BfvEncryption, FreshNoiseBudget)
{
    const auto &ks = main_keys();
    Ciphertext ct = ks.encrypt({ 1, 2, 3 });
    int budget = ks.decryptor->invariant_noise_budget(ct);
    std::cout << "fresh noise budget (N=8192, 41-bit t): " << budget << " bits\n";
    // 163-bit Q, 41-bit t: about 100 bits of headroom.
    EXPECT_GE(budget, 90);
    // The ceiling is one below 163 - 41 = 122, the bits of Q left over once t is accounted for.
    EXPECT_LE(budget, 121);
}

TEST(BfvEncryption, LoadedPublicKeyEncryptsForTheKeyOwner)
{
    const auto &bob = small_keys();
    std::stringstream ss;
    bob.pk.save(ss);
    // ALICE has only the parameters and the received key.
    SEALContext alice_ctx(make_parms(4096, { 54, 54, 55, 55 }, t32), true, sec_level_type::none);
    PublicKey pk;
    pk.load(alice_ctx, ss);
    Encryptor alice(alice_ctx, pk);
    BatchEncoder enc(alice_ctx);
    // The largest value is 4095 * 977 = 4000815, well below t32, so no slot needs reducing.
    std::vector<std::uint64_t> v(4096);
    for (std::size_t i = 0; i < v.size(); i++)
        v[i] = i * 977;
    Plaintext pt;
    enc.encode(v, pt);
    Ciphertext ct;
    alice.encrypt(pt, ct);
    EXPECT_EQ(bob.decrypt(ct), v);
    // Encrypting an empty plaintext gives zero.
    alice.encrypt(Plaintext(), ct);
    EXPECT_EQ(bob.decrypt(ct), std::vector<std::uint64_t>(4096, 0));
}

TEST(BfvEncryption, PlaintextChecks)
{
    const auto &ks = small_keys();
    Ciphertext ct;
    // One coefficient more than the degree allows.
    Plaintext big(ks.n() + 1);
    EXPECT_THROW(ks.encryptor->encrypt(big, ct), std::invalid_argument);
    Plaintext over(4);
    // Coefficients must be below t, so t itself is refused.
    over[2] = ks.t();
    EXPECT_THROW(ks.encryptor->encrypt(over, ct), std::invalid_argument);
    Plaintext ntt(4);
    // Giving the plaintext a level's id marks it as being in NTT form, which encryption does not
    // take.
    ntt.parms_id() = ks.context->first_parms_id();
    EXPECT_THROW(ks.encryptor->encrypt(ntt, ct), std::invalid_argument);
    // ct was the destination of each refused call and must still be empty.
    EXPECT_EQ(ct.size(), 0u);
    PublicKey bad;
    EXPECT_THROW(Encryptor(*ks.context, bad), std::invalid_argument);
}

TEST(BfvDecryptor, KeepZeroCoefficients)
{
    const auto &ks = small_keys();
    const std::size_t n = ks.n();
    Plaintext zero_pt;
    Ciphertext zero_ct;
    ks.encryptor->encrypt(zero_pt, zero_ct);
    Plaintext out;
    ks.decryptor->decrypt_keep_zero_coeff(zero_ct, out);
    // Keeps all n coefficients even for a zero message, whereas plain decrypt trims leading zeros
    // down to a single coefficient.
    EXPECT_EQ(out.coeff_count(), n);
    EXPECT_EQ(out.parms_id(), parms_id_zero);
    EXPECT_TRUE(out.is_zero());
    ks.decryptor->decrypt(zero_ct, out);
    EXPECT_EQ(out.coeff_count(), 1u);

    // Top coefficient non-zero: both decryptions agree.
    Plaintext top(n);
    top[0] = 5;
    top[n - 1] = ks.t() - 1;
    Ciphertext ct;
    ks.encryptor->encrypt(top, ct);
    Plaintext a, b;
    ks.decryptor->decrypt_keep_zero_coeff(ct, a);
    ks.decryptor->decrypt(ct, b);
    EXPECT_EQ(a.coeff_count(), n);
    // Reading n coefficients from b is valid because the top one is non-zero, so decrypt trimmed
    // nothing.
    EXPECT_TRUE(std::equal(a.data(), a.data() + n, b.data()));
    EXPECT_EQ(a[n - 1], ks.t() - 1);

    // Error table; the destination must stay untouched.
    Plaintext sentinel(3);
    sentinel[0] = 9;
    // The sentinel has a size, a value and an id to compare, so a partial write or a resize before
    // the exception would show.
    auto untouched = [&](const Plaintext &p) { return p.coeff_count() == 3 && p[0] == 9 && p.parms_id() == parms_id_zero; };

    Ciphertext ntt_ct = ct;
    // Only the flag changes; the residues are those of a valid ciphertext.
    ntt_ct.is_ntt_form() = true;
    Plaintext dst = sentinel;
    expect_throw_text([&] { ks.decryptor->bfv_decrypt_keep_zero_coeff(ntt_ct, dst, MemoryManager::GetPool()); },
                      "encrypted cannot be in NTT form");
    EXPECT_TRUE(untouched(dst));

    Ciphertext empty;
    // Valid parameters but no polynomials, so emptiness is the only thing wrong.
    empty.resize(*ks.context, ks.context->first_parms_id(), 0);
    expect_throw_text([&] { ks.decryptor->decrypt_keep_zero_coeff(empty, dst); }, "encrypted is empty");
    EXPECT_TRUE(untouched(dst));

    Ciphertext corrupted = ct;
    // All ones is larger than any of the primes, so the residue is out of range.
    corrupted.data(1)[5] = ~0ULL;
    expect_throw_text([&] { ks.decryptor->decrypt_keep_zero_coeff(corrupted, dst); },
                      "encrypted is not valid for encryption parameters");
    EXPECT_TRUE(untouched(dst));
    // A ciphertext of another context.
    const auto &other = main_keys();
    Ciphertext foreign = other.encrypt({ 1 });
    expect_throw_text([&] { ks.decryptor->decrypt_keep_zero_coeff(foreign, dst); },
                      "encrypted is not valid for encryption parameters");
    EXPECT_TRUE(untouched(dst));

    // An empty pool handle raises std::logic_error itself, which expect_throw_text would not
    // catch, so the text is compared by hand.
    try
    {
        ks.decryptor->bfv_decrypt_keep_zero_coeff(ct, dst, MemoryPoolHandle());
        ADD_FAILURE();
    }
    catch (const std::logic_error &e)
    {
        EXPECT_STREQ(e.what(), "pool not initialized");
    }
    EXPECT_TRUE(untouched(dst));

    // Same primes under the BGV scheme: a valid ciphertext is refused for its scheme.
    auto bgv_parms = make_parms(4096, { 36, 36, 37 }, t32, scheme_type::bgv);
    SEALContext bgv(bgv_parms);
    ASSERT_TRUE(bgv.parameters_set());
    KeyGenerator bgv_keys(bgv);
    Decryptor bgv_dec(bgv, bgv_keys.secret_key());
    Ciphertext bgv_ct;
    bgv_ct.resize(bgv, bgv.first_parms_id(), 2);
    // Resizing leaves zeros; a non-zero word in the second polynomial makes the ciphertext
    // non-transparent.
    bgv_ct.data(1)[0] = 1;
    expect_throw_text([&] { bgv_dec.decrypt_keep_zero_coeff(bgv_ct, dst); }, "unsupported scheme");
    EXPECT_TRUE(untouched(dst));
    // An evaluator can be built for a BGV context, but its operations refuse the scheme.
    Evaluator bgv_eval(bgv);
    EXPECT_THROW(bgv_eval.add_inplace(bgv_ct, bgv_ct), std::invalid_argument);
}

TEST(BfvEvaluator, MultiplyPlainAndAdd)
{
    std::mt19937_64 rng(4);
    for (const KeySet *ks : { &small_keys(), &main_keys() })
    {
        const std::uint64_t t = ks->t();
        auto x = ks->random_slots(rng);
        auto m = ks->random_slots(rng);
        Ciphertext ct = ks->encrypt(x);
        Plaintext mp;
        ks->encoder->encode(m, mp);
        Ciphertext prod;
        ks->evaluator->multiply_plain(ct, mp, prod);
        std::vector<std::uint64_t> expect(ks->n());
        for (std::size_t i = 0; i < expect.size(); i++)
            expect[i] = static_cast<std::uint64_t>(static_cast<unsigned __int128>(x[i]) * m[i] % t);
        EXPECT_EQ(ks->decrypt(prod), expect);

        // Plaintexts whose coefficients sit at the centred-lift edges.
        for (std::uint64_t c : { (t - 1) / 2, (t + 1) / 2, t - 1 })
        {
            Plaintext edge(ks->n());
            edge[0] = c;
            edge[ks->n() - 1] = c;
            Ciphertext r;
            ks->evaluator->multiply_plain(ct, edge, r);
            std::vector<std::uint64_t> em;
            // The edge polynomial was written as coefficients, so it is decoded to learn which
            // slot values the product must show.
            ks->encoder->decode(edge, em);
            for (std::size_t i = 0; i < expect.size(); i++)
                expect[i] = static_cast<std::uint64_t>(static_cast<unsigned __int128>(x[i]) * em[i] % t);
            EXPECT_EQ(ks->decrypt(r), expect) << "coefficient " << c;
        }

        Plaintext zero;
        ks->encoder->encode(std::vector<std::uint64_t>(ks->n(), 0), zero);
        Ciphertext before = ct;
        // A zero plaintext would make the product transparent, so it is refused, and ct must keep
        // its words.
        EXPECT_THROW(ks->evaluator->multiply_plain_inplace(ct, zero), std::logic_error);
        EXPECT_THROW(ks->evaluator->multiply_plain_inplace(ct, Plaintext()), std::logic_error);
        EXPECT_TRUE(std::equal(ct.data(), ct.data() + ct.uint64_count(), before.data()));

        auto y = ks->random_slots(rng);
        Ciphertext sum;
        ks->evaluator->add(ct, ks->encrypt(y), sum);
        for (std::size_t i = 0; i < expect.size(); i++)
            expect[i] = (x[i] + y[i]) % t;
        EXPECT_EQ(ks->decrypt(sum), expect);
        Ciphertext lower;
        ks->evaluator->mod_switch_to_next(ct, lower);
        // sum is still at the top level and lower is one below, and operands must share a level.
        EXPECT_THROW(ks->evaluator->add_inplace(sum, lower), std::invalid_argument);
        // x + (-x) has a zero second polynomial only by accident; adding a ciphertext to its
        // negation through slots gives a non-transparent result.
    }
}

TEST(BfvEvaluator, NttFormMatchesCoefficientForm)
{
    const auto &ks = main_keys();
    std::mt19937_64 rng(5);
    std::vector<Ciphertext> in;
    std::vector<Plaintext> pts;
    for (int i = 0; i < 3; i++)
    {
        in.push_back(ks.encrypt(ks.random_slots(rng)));
        Plaintext p;
        ks.encoder->encode(ks.random_slots(rng), p);
        pts.push_back(p);
    }
    // Coefficient-form sum of products, then a modulus switch.
    Ciphertext coeff;
    for (int i = 0; i < 3; i++)
    {
        Ciphertext t;
        ks.evaluator->multiply_plain(in[i], pts[i], t);
        if (i == 0)
            coeff = t;
        else
            ks.evaluator->add_inplace(coeff, t);
    }
    ks.evaluator->mod_switch_to_next_inplace(coeff);
    // The same in the NTT domain.
    Ciphertext ntt;
    for (int i = 0; i < 3; i++)
    {
        Ciphertext t;
        ks.evaluator->transform_to_ntt(in[i], t);
        Plaintext p;
        // The plaintext is transformed for the primes of one level, so it needs the id of the
        // ciphertext it will multiply.
        ks.evaluator->transform_to_ntt(pts[i], in[i].parms_id(), p);
        EXPECT_TRUE(p.is_ntt_form());
        // An NTT-form ciphertext and a coefficient-form plaintext cannot be combined.
        EXPECT_THROW(ks.evaluator->multiply_plain_inplace(t, pts[i]), std::invalid_argument);
        ks.evaluator->multiply_plain_inplace(t, p);
        if (i == 0)
            ntt = t;
        else
            ks.evaluator->add_inplace(ntt, t);
    }
    // Modulus switching and rotation work on coefficients only, so the sum has to be transformed
    // back first.
    EXPECT_THROW(ks.evaluator->mod_switch_to_next_inplace(ntt), std::invalid_argument);
    EXPECT_THROW(ks.evaluator->rotate_rows_inplace(ntt, 1, ks.gk), std::invalid_argument);
    ks.evaluator->transform_from_ntt_inplace(ntt);
    ks.evaluator->mod_switch_to_next_inplace(ntt);
    ASSERT_EQ(ntt.uint64_count(), coeff.uint64_count());
    // Compares words and not just decryptions: the transform is exact and linear, so both routes
    // must give identical residues.
    EXPECT_TRUE(std::equal(ntt.data(), ntt.data() + ntt.uint64_count(), coeff.data()));
}

namespace
{
    // Rotates one ciphertext by each step and compares with rotate_slots. A step must be smaller
    // in size than half the degree, so h and -h are refused.
    void check_rotations(const KeySet &ks, const std::vector<int> &steps)
    {
        std::mt19937_64 rng(6);
        auto v = ks.random_slots(rng);
        Ciphertext ct = ks.encrypt(v);
        for (int s : steps)
        {
            Ciphertext r;
            ks.evaluator->rotate_rows(ct, s, ks.gk, r);
            EXPECT_EQ(ks.decrypt(r), rotate_slots(v, s)) << "N=" << ks.n() << " steps=" << s;
        }
        Ciphertext c;
        ks.evaluator->rotate_columns(ct, ks.gk, c);
        EXPECT_EQ(ks.decrypt(c), swap_rows(v));
        const int h = static_cast<int>(ks.n() / 2);
        Ciphertext dst;
        EXPECT_THROW(ks.evaluator->rotate_rows(ct, h, ks.gk, dst), std::invalid_argument);
        EXPECT_THROW(ks.evaluator->rotate_rows(ct, -h, ks.gk, dst), std::invalid_argument);
    }
} // namespace

TEST(BfvEvaluator, RotationsAt8192)
{
    const auto &ks = main_keys();
    const int h = 4096;
    // Covers zero, powers of two that use one key, sums such as 3 = 4 - 1 that chain several, and
    // both ends of the allowed range. 35 and 69 have the form 34 + 1 and 68 + 1, like the taps in
    // the convolution noise test.
    check_rotations(ks, { 0, 1, -1, 2, 3, -3, 35, 69, -2048, h / 2, h - 1, -(h - 1), 4095 });
}

TEST(BfvEvaluator, RotationsAt65536)
{
    const auto &ks = large_keys();
    check_rotations(ks, { 1, -3, 35, -(32768 - 1) });
}

TEST(BfvEvaluator, GaloisElementsAndMissingKeys)
{
    const auto &ks = small_keys();
    std::mt19937_64 rng(7);
    auto v = ks.random_slots(rng);
    Ciphertext ct = ks.encrypt(v);
    Ciphertext a, b;
    // Galois element 3 is one step to the left, so both calls must agree.
    ks.evaluator->apply_galois(ct, 3, ks.gk, a);
    ks.evaluator->rotate_rows(ct, 1, ks.gk, b);
    EXPECT_EQ(ks.decrypt(a), ks.decrypt(b));
    // 2N - 1, which is -1 modulo 2N, swaps the two rows.
    ks.evaluator->apply_galois(ct, static_cast<std::uint32_t>(2 * ks.n() - 1), ks.gk, a);
    EXPECT_EQ(ks.decrypt(a), swap_rows(v));
    // Elements must be odd and below 2N: 4 breaks the first rule and 2N + 1 only the second.
    EXPECT_THROW(ks.evaluator->apply_galois(ct, 4, ks.gk, a), std::invalid_argument);
    EXPECT_THROW(ks.evaluator->apply_galois(ct, static_cast<std::uint32_t>(2 * ks.n() + 1), ks.gk, a), std::invalid_argument);

    // Keys for steps 1 and 2 only: 3 = 4 - 1 needs the missing power 4.
    GaloisKeys few;
    ks.keygen->create_galois_keys(std::vector<int>{ 1, 2 }, few);
    EXPECT_EQ(few.size(), 2u);
    EXPECT_TRUE(few.has_key(3));
    // Step s uses element 3^s, so 81 = 3^4 belongs to step 4.
    EXPECT_FALSE(few.has_key(9 * 9));
    EXPECT_NO_THROW(ks.evaluator->rotate_rows(ct, 2, few, a));
    expect_throw_text([&] { ks.evaluator->rotate_rows(ct, 3, few, a); }, "Galois key not present");
    expect_throw_text([&] { ks.evaluator->rotate_columns(ct, few, a); }, "Galois key not present");
    EXPECT_THROW(few.key(9 * 9), std::invalid_argument);
    // A key set of another context.
    EXPECT_THROW(ks.evaluator->rotate_rows(ct, 1, main_keys().gk, a), std::invalid_argument);
    EXPECT_THROW(ks.keygen->create_galois_keys(std::vector<std::uint32_t>{ 2 }, few), std::invalid_argument);

    // Default set: 2 log2(N) - 1 elements in the documented order; 3^(N/4) = 3^(-N/4), so one
    // key fewer.
    auto elts = ks.context->key_context_data()->galois_tool()->get_elts_all();
    // For N = 4096 that is 2 * 12 - 1 = 23. The last two entries are the steps 1024 and -1024, the
    // same move in a row of 2048 slots, which leaves 22 distinct keys.
    EXPECT_EQ(elts.size(), 23u);
    EXPECT_EQ(elts[21], elts[22]);
    EXPECT_EQ(ks.gk.size(), 22u);
    auto elts8192 = main_keys().context->key_context_data()->galois_tool()->get_elts_all();
    // The row swap comes first, then each power of 3 with its inverse modulo 16384: 3 * 10923 =
    // 32769 = 2 * 16384 + 1, and 9 * 3641 gives the same.
    EXPECT_EQ(std::vector<std::uint32_t>(elts8192.begin(), elts8192.begin() + 5),
              (std::vector<std::uint32_t>{ 16383, 3, 10923, 9, 3641 }));
}

TEST(BfvEvaluator, ModSwitchAliasingAndErrors)
{
    const auto &ks = small_keys();
    // All slots are equal, so a rotation does not change the expected result at the end.
    std::vector<std::uint64_t> v(ks.n(), 12345);
    Ciphertext ct = ks.encrypt(v);
    // Source and destination are the same object, so the switch must not overwrite input it still
    // has to read.
    ks.evaluator->mod_switch_to_next(ct, ct);
    EXPECT_EQ(ct.coeff_modulus_size(), 2u);
    ks.evaluator->mod_switch_to_next(ct, ct);
    EXPECT_EQ(ct.coeff_modulus_size(), 1u);
    EXPECT_EQ(ks.decrypt(ct), v);
    EXPECT_THROW(ks.evaluator->mod_switch_to_next(ct, ct), std::invalid_argument);
    // Rotations also run at the lowest level.
    Ciphertext r;
    ks.evaluator->rotate_rows(ct, 5, ks.gk, r);
    EXPECT_EQ(ks.decrypt(r), v);
}

TEST(BfvEvaluator, SharedObjectsAcrossThreads)
{
    const auto &ks = main_keys();
    const int threads = 8;
    // Sized beforehand, so each thread writes only its own element.
    std::vector<std::vector<std::uint64_t>> serial(threads), parallel(threads);
    std::vector<std::vector<std::uint64_t>> inputs(threads);
    std::mt19937_64 rng(8);
    Plaintext mask;
    ks.encoder->encode(ks.random_slots(rng), mask);
    for (int i = 0; i < threads; i++)
        inputs[i] = ks.random_slots(rng);
    // Shared as the convolution shares it: through a non-const pointer.
    static Ciphertext zero_storage = ks.encrypt(std::vector<std::uint64_t>(ks.n(), 0));
    Ciphertext *zero = &zero_storage;
    auto work = [&](int i) {
        Plaintext pt;
        ks.encoder->encode(inputs[i], pt);
        Ciphertext ct;
        ks.encryptor->encrypt(pt, ct);
        ks.evaluator->rotate_rows_inplace(ct, i + 1, ks.gk);
        // Product in the NTT domain, summed onto a copy of the shared zero.
        Ciphertext sum = *zero;
        auto level = ks.context->get_context_data(zero->parms_id());
        // The mask is transformed in place, so each worker takes its own copy.
        Plaintext m = mask;
        ks.evaluator->transform_to_ntt_inplace(m, level->parms_id());
        ks.evaluator->transform_to_ntt_inplace(ct);
        ks.evaluator->multiply_plain_inplace(ct, m);
        ks.evaluator->transform_from_ntt_inplace(ct);
        ks.evaluator->add_inplace(sum, ct);
        ct = sum;
        ks.evaluator->mod_switch_to_next_inplace(ct);
        Plaintext out;
        ks.decryptor->decrypt(ct, out);
        std::vector<std::uint64_t> slots;
        ks.encoder->decode(out, slots);
        return slots;
    };
    // The serial pass provides the expected values. Each encryption draws new randomness, so the
    // comparison is between decrypted slots and not ciphertext words.
    for (int i = 0; i < threads; i++)
        serial[i] = work(i);
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; i++)
        pool.emplace_back([&, i] { parallel[i] = work(i); });
    for (auto &th : pool)
        th.join();
    EXPECT_EQ(serial, parallel);
}

TEST(BfvEvaluator, ShortPlaintextsAndCiphertextAccess)
{
    const auto &ks = small_keys();
    std::mt19937_64 rng(9);
    Ciphertext ct = ks.encrypt(ks.random_slots(rng));
    // A plaintext of 3 coefficients multiplies like its zero-padded copy.
    Plaintext short_pt(3), padded(ks.n());
    for (std::size_t i = 0; i < 3; i++)
        short_pt[i] = padded[i] = (i + 1) * 1000003 % ks.t();
    // t - 5 stands for -5 in the centred lift, so the short form is tested with a negative
    // coefficient too.
    padded[1] = short_pt[1] = ks.t() - 5;
    Ciphertext a, b;
    ks.evaluator->multiply_plain(ct, short_pt, a);
    ks.evaluator->multiply_plain(ct, padded, b);
    EXPECT_TRUE(std::equal(a.data(), a.data() + a.uint64_count(), b.data()));
    EXPECT_THROW(ct.data(2), std::out_of_range);
    // The polynomials lie one after another, each with one block of N words per prime: 3 * 4096 =
    // 12288 words at the top level.
    EXPECT_EQ(ct.data(1) - ct.data(0), static_cast<std::ptrdiff_t>(ct.coeff_modulus_size() * ct.poly_modulus_degree()));
    EXPECT_FALSE(ct.is_transparent());
    Ciphertext zero;
    zero.resize(*ks.context, ks.context->first_parms_id(), 2);
    EXPECT_TRUE(zero.is_transparent());
    // The sum would still have a zero second polynomial and so reveal its message without a key,
    // which the evaluator refuses.
    EXPECT_THROW(ks.evaluator->add_inplace(zero, zero), std::logic_error);
}

// The default set is made on several threads; with a seeded factory it equals the keys made one
// call per element in the same order, word for word.
TEST(BfvKeys, GaloisKeysMadeOnThreadsMatchKeysMadeOneByOne)
{
    // Each call makes its own factory from the same seed, so the two generators start from the
    // same state.
    auto context_of = [] {
        auto parms = make_parms(4096, { 36, 36, 37 }, t32);
        parms.set_random_generator(std::make_shared<UniformRandomGeneratorFactory>(prng_seed_type{ 3, 9 }));
        return std::make_shared<SEALContext>(parms, true, sec_level_type::none);
    };
    auto ctx_a = context_of(), ctx_b = context_of();
    KeyGenerator kg_a(*ctx_a), kg_b(*ctx_b);
    GaloisKeys all;
    kg_a.create_galois_keys(all);
    const auto elts = ctx_a->key_context_data()->galois_tool()->get_elts_all();
    ASSERT_GT(elts.size(), 8u);
    std::vector<std::uint32_t> done;
    for (std::uint32_t g : elts)
    {
        // The list names one element twice (a quarter turn either way); a set holds it once.
        if (std::find(done.begin(), done.end(), g) != done.end())
            continue;
        done.push_back(g);
        GaloisKeys one;
        kg_b.create_galois_keys(std::vector<std::uint32_t>{ g }, one);
        ASSERT_TRUE(all.has_key(g));
        const auto &x = all.key(g), &y = one.key(g);
        ASSERT_EQ(x.size(), y.size());
        for (std::size_t j = 0; j < x.size(); j++)
        {
            const Ciphertext &cx = x[j].data(), &cy = y[j].data();
            ASSERT_EQ(cx.uint64_count(), cy.uint64_count());
            EXPECT_TRUE(std::equal(cx.data(), cx.data() + cx.uint64_count(), cy.data())) << "element " << g << ", component " << j;
            // The seeds stored with the keys must match as well as the expanded words.
            EXPECT_EQ(x[j].seed(), y[j].seed());
        }
    }
}

// With no room for another thread, or memory refused for a thread after the first has started, the
// threads that did start and the calling thread make the keys, the same keys.
TEST(BfvKeys, GaloisKeysAreMadeWhenNoThreadCanStart)
{
#ifdef VESK_SANITIZED
    GTEST_SKIP() << "the sanitizer's shadow memory does not fit under an address-space limit";
#endif
    enum class Threads { all, none, first_only };
    auto keys_of = [](Threads threads) {
        auto parms = make_parms(4096, { 36, 36, 37 }, t32);
        parms.set_random_generator(std::make_shared<UniformRandomGeneratorFactory>(prng_seed_type{ 5, 1 }));
        SEALContext ctx(parms, true, sec_level_type::none);
        // The context and generator are ready before a limit is set, so the limit bears on making
        // the Galois keys and what follows.
        KeyGenerator kg(ctx);
        if (threads == Threads::none)
            vesk_test::limit_threads(0);
        if (threads == Threads::first_only)
            vesk_test::refuse_first_allocation_after_thread_start();  // the second thread's state
        GaloisKeys gk;
        kg.create_galois_keys(gk);
        std::stringstream ss;
        gk.save(ss, compr_mode_type::none);
        return ss.str();
    };
    // The reference is made in this process with no limit set; the restricted runs compare their
    // keys with it.
    const std::string with_threads = keys_of(Threads::all);
    for (const Threads t : { Threads::none, Threads::first_only })
    {
        if (t == Threads::first_only && std::thread::hardware_concurrency() < 3)
            continue;  // one worker thread besides the caller: no second one to refuse
        // A limit stays in force for the rest of its process, so each case gets its own. Status 0
        // means equal keys and 2 different ones.
        const auto res = vesk_test::run_process([&] { return keys_of(t) == with_threads ? 0 : 2; });
        EXPECT_TRUE(res.exited(0)) << "case " << static_cast<int>(t) << ": status " << res.exit_status << ", signal "
                                   << res.signal << "\n"
                                   << res.err;
    }
}

TEST(BfvKeys, SeededFactoryGivesReproducibleKeys)
{
    // Everything from the factory onwards is rebuilt on each call, so nothing carries over from
    // the first run to the second.
    auto keys_of = [] {
        auto parms = make_parms(4096, { 54, 54, 55, 55 }, t32);
        parms.set_random_generator(std::make_shared<UniformRandomGeneratorFactory>(prng_seed_type{ 42, 7 }));
        SEALContext ctx(parms, true, sec_level_type::none);
        KeyGenerator kg(ctx);
        PublicKey pk;
        kg.create_public_key(pk);
        GaloisKeys gk;
        kg.create_galois_keys(std::vector<int>{ 1 }, gk);
        std::stringstream ss;
        pk.save(ss, compr_mode_type::none);
        gk.save(ss, compr_mode_type::none);
        const Plaintext &sk = kg.secret_key().data();
        return std::make_pair(std::vector<std::uint64_t>(sk.data(), sk.data() + sk.coeff_count()), ss.str());
    };
    auto a = keys_of(), b = keys_of();
    EXPECT_EQ(a.first, b.first);
    EXPECT_EQ(a.second, b.second);
    // The secret key is ternary: each coefficient is 0, 1 or q - 1 in every prime, consistently.
    const auto &ks = small_keys();
    const Plaintext &sk = ks.keygen->secret_key().data();
    std::vector<std::uint64_t> coeffs(sk.data(), sk.data() + sk.coeff_count());
    auto cd = ks.context->key_context_data();
    const std::size_t n = ks.n();
    // The secret key is stored in NTT form, one block of n words per prime, so each block is
    // transformed back with the tables of its own prime.
    for (std::size_t j = 0; j < cd->parms().coeff_modulus().size(); j++)
        bfv::util::inverse_ntt_negacyclic_harvey(coeffs.data() + j * n, cd->small_ntt_tables()[j]);
    std::size_t counts[3] = { 0, 0, 0 };
    for (std::size_t i = 0; i < n; i++)
    {
        const std::uint64_t q0 = cd->parms().coeff_modulus()[0].value();
        // 9 stands for anything that is not ternary; the assertion then stops before it could be
        // used as an index.
        int v = coeffs[i] == 0 ? 0 : coeffs[i] == 1 ? 1 : coeffs[i] == q0 - 1 ? -1 : 9;
        ASSERT_NE(v, 9) << i;
        counts[v + 1]++;
        // The first prime decides the value and the others must hold the same one: -1 appears as q
        // - 1, different in each prime.
        for (std::size_t j = 1; j < cd->parms().coeff_modulus().size(); j++)
        {
            const std::uint64_t qj = cd->parms().coeff_modulus()[j].value();
            EXPECT_EQ(coeffs[j * n + i], v == -1 ? qj - 1 : static_cast<std::uint64_t>(v));
        }
    }
    // Roughly a third each.
    for (std::size_t c : counts)
        EXPECT_GT(c, n / 4);
}

TEST(BfvEncryption, SpareParameterSets)
{
    // {54, 55} and {60, 49}: a single data prime, the second prime only for key switching.
    for (const auto &bits : { std::vector<int>{ 54, 55 }, std::vector<int>{ 60, 49 } })
    {
        SEALContext ctx(make_parms(8192, bits, t41));
        ASSERT_TRUE(ctx.parameters_set());
        EXPECT_EQ(ctx.first_parms_id(), ctx.last_parms_id());
        KeyGenerator kg(ctx);
        PublicKey pk;
        kg.create_public_key(pk);
        Encryptor enc(ctx, pk);
        Decryptor dec(ctx, kg.secret_key());
        Plaintext pt(8192), out;
        for (std::size_t i = 0; i < 8192; i++)
            pt[i] = (i * 0x9e3779b97f4a7c15ULL) % t41;
        Ciphertext ct;
        enc.encrypt(pt, ct);
        EXPECT_GT(dec.invariant_noise_budget(ct), 0) << bits[0];
        dec.decrypt(ct, out);
        // The message is written as coefficients and compared as such, so no batch encoder is
        // needed.
        EXPECT_TRUE(out == pt) << bits[0];
        // The same ciphertext and plaintext objects are used again, so leftovers of the first
        // message would show as a non-zero result.
        enc.encrypt(Plaintext(), ct);
        dec.decrypt(ct, out);
        EXPECT_TRUE(out.is_zero());
    }
    // One prime only: no key switching, no Galois keys.
    SEALContext single(make_parms(4096, { 60 }, t32), true, sec_level_type::none);
    ASSERT_TRUE(single.parameters_set());
    EXPECT_FALSE(single.using_keyswitching());
    KeyGenerator kg(single);
    GaloisKeys gk;
    EXPECT_THROW(kg.create_galois_keys(gk), std::logic_error);
}

TEST(BfvEncryption, LargestDegree131072)
{
    // 2N is 262144 here, which divides t32 - 1 but not t41 - 1, so only t32 allows the batch
    // encoder.
    SEALContext ctx(make_parms(131072, { 54, 54, 55, 55 }, t32));
    ASSERT_TRUE(ctx.parameters_set());
    KeyGenerator kg(ctx);
    PublicKey pk;
    kg.create_public_key(pk);
    GaloisKeys gk;
    // Just the key for the one rotation below, as a full set would be large at this degree.
    kg.create_galois_keys(std::vector<int>{ 1 }, gk);
    Encryptor enc(ctx, pk);
    Decryptor dec(ctx, kg.secret_key());
    Evaluator eval(ctx);
    BatchEncoder encoder(ctx);
    std::mt19937_64 rng(10);
    std::vector<std::uint64_t> v(131072), out;
    for (auto &x : v)
        x = rng() % t32;
    Plaintext pt;
    encoder.encode(v, pt);
    Ciphertext ct;
    enc.encrypt(pt, ct);
    eval.rotate_rows_inplace(ct, 1, gk);
    // Two switches take the rotated ciphertext from three data primes to the last level, where the
    // least room for noise remains.
    eval.mod_switch_to_next_inplace(ct);
    eval.mod_switch_to_next_inplace(ct);
    EXPECT_GT(dec.invariant_noise_budget(ct), 0);
    dec.decrypt(ct, pt);
    encoder.decode(pt, out);
    EXPECT_EQ(out, rotate_slots(v, 1));
}
