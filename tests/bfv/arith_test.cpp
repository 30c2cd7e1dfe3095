/*
 * Checks the arithmetic under the BFV scheme by setting fast routines beside a slower or
 * independent calculation: a 128-bit remainder, a schoolbook product, a direct evaluation or a
 * published value. It starts with word-sized modular products and the choice of primes, goes on to
 * the negacyclic transform that multiplies polynomials with them, and ends with random streams,
 * allocation, decryption scaling and the samplers. The tests share helpers but no variables, so
 * their order does not matter. Apart from the default generator factory, the random numbers drawn
 * here come from fixed seeds, so a failure repeats.
 */
#include "bfv_test_util.h"
#include "bfv/util/aes128.h"
#include "bfv/util/modarith.h"
#include "bfv/util/ntt.h"
#include "bfv/util/numth.h"
#include "bfv/util/sampler.h"
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <random>

using namespace bfv;
using namespace bfv::util;

namespace
{
    // Multiplies a and b modulo X^n + 1 and q by adding up all n * n products, as the reference
    // for the transform. Both vectors need the same length. With n = 2 and q = 97, X times X gives
    // {96, 0}, since X^2 is -1.
    std::vector<std::uint64_t> schoolbook_negacyclic(const std::vector<std::uint64_t> &a, const std::vector<std::uint64_t> &b, std::uint64_t q)
    {
        const std::size_t n = a.size();
        std::vector<std::uint64_t> c(n, 0);
        for (std::size_t i = 0; i < n; i++)
            for (std::size_t j = 0; j < n; j++)
            {
                std::uint64_t p = static_cast<std::uint64_t>(static_cast<u128>(a[i]) * b[j] % q);
                std::size_t k = i + j;
                // A term at k >= n drops to k - n with its sign turned. Adding q first keeps the
                // unsigned subtraction from going below zero.
                if (k < n)
                    c[k] = (c[k] + p) % q;
                else
                    c[k - n] = (c[k - n] + q - p) % q;
            }
        return c;
    }
} // namespace

TEST(BfvModulus, ConstructionRules)
{
    EXPECT_NO_THROW(Modulus(0));
    EXPECT_THROW(Modulus(1), std::invalid_argument);
    // 2^61 needs 62 bits and is the first value refused for its size; 2^61 - 1 below is the
    // largest accepted, and is prime.
    EXPECT_THROW(Modulus(std::uint64_t(1) << 61), std::invalid_argument);
    Modulus m((std::uint64_t(1) << 61) - 1);
    EXPECT_EQ(m.bit_count(), 61);
    EXPECT_TRUE(m.is_prime());
    EXPECT_FALSE(Modulus(1ULL << 40).is_prime());
}

TEST(BfvArith, BarrettAndShoupMatchWideRemainder)
{
    std::mt19937_64 rng(7);
    const std::uint64_t moduli[] = { 2, 3, 17, 4293918721ULL, 0x3fffffffeb8001ULL, 0x7ffffffffb4001ULL, 0xfffffffffffc001ULL,
                                     (1ULL << 61) - 1 };
    for (std::uint64_t qv : moduli)
    {
        Modulus q(qv);
        std::vector<std::uint64_t> edge = { 0, 1, qv - 1, qv / 2, qv > 2 ? qv - 2 : 0 };
        for (int i = 0; i < 200; i++)
            edge.push_back(rng() % qv);
        for (std::uint64_t a : edge)
        {
            // raw may be any 64-bit value, far above q: the single-word reduction and the lazy
            // product must both take unreduced input.
            std::uint64_t raw = rng();
            EXPECT_EQ(barrett_reduce_64(raw, q), raw % qv);
            for (std::uint64_t b : { qv - 1, a, static_cast<std::uint64_t>(rng() % qv) })
            {
                u128 z = static_cast<u128>(a) * b;
                EXPECT_EQ(multiply_uint_mod(a, b, q), static_cast<std::uint64_t>(z % qv)) << qv;
                MultiplyUIntModOperand w;
                w.set(b, q);
                EXPECT_EQ(multiply_uint_mod(a, w, q), static_cast<std::uint64_t>(z % qv));
                // The lazy product may leave one q too many, so it is only known to be below 2q:
                // with q = 17 a result of 20 stands for 3.
                std::uint64_t lazy = multiply_uint_mod_lazy(raw, w, qv);
                EXPECT_LT(lazy, 2 * qv);
                EXPECT_EQ(lazy % qv, static_cast<std::uint64_t>(static_cast<u128>(raw) * b % qv));
            }
        }
        // Lazy key-switch sums: three products of (q - 1)^2 when it fits 124 bits.
        if (q.bit_count() <= 60)
        {
            u128 z = static_cast<u128>(qv - 1) * (qv - 1) * 3;
            if (z >> 124 == 0)
            {
                EXPECT_EQ(barrett_reduce_128(z, q), static_cast<std::uint64_t>(z % qv));
            }
        }
    }
}

TEST(BfvArith, InverseAndPrimality)
{
    std::uint64_t inv = 0;
    // 3 * 5 = 15 = 1 mod 7. Below, 6 and 9 share the factor 3, and 0 has no inverse modulo 7.
    ASSERT_TRUE(try_invert_uint_mod(3, 7, inv));
    EXPECT_EQ(inv, 5u);
    EXPECT_FALSE(try_invert_uint_mod(6, 9, inv));
    EXPECT_FALSE(try_invert_uint_mod(0, 7, inv));
    // Carmichael number and strong pseudoprimes to the first 4 and first 9 prime bases.
    for (std::uint64_t c : { 561ULL, 3215031751ULL, 3825123056546413051ULL, 0x3fffffffeb8001ULL * 3 })
        EXPECT_FALSE(is_prime(c)) << c;
    EXPECT_TRUE(is_prime(2));
    EXPECT_TRUE(is_prime(0xffffffffffffffc5ULL));
    EXPECT_FALSE(is_prime(1));
}

TEST(BfvCoeffModulus, KnownAnswers)
{
    struct Case
    {
        std::size_t n;
        std::vector<int> bits;
        std::vector<std::uint64_t> primes;
    };
    // Primes of equal size come smallest first, and a shorter request keeps the largest: at 8192
    // two 54-bit primes give 0x3fffffffeb8001 then 0x3fffffffef8001, while one gives only
    // 0x3fffffffef8001. Across sizes the order of the request holds, as in the row with 60 and 49
    // bits.
    const std::vector<Case> cases = {
        { 8192, { 54, 54, 55, 55 }, { 0x3fffffffeb8001, 0x3fffffffef8001, 0x7fffffffeac001, 0x7ffffffffb4001 } },
        { 16384, { 54, 54, 55, 55 }, { 0x3fffffffeb8001, 0x3fffffffef8001, 0x7fffffffd58001, 0x7fffffffe90001 } },
        { 32768, { 54, 54, 55, 55 }, { 0x3fffffffca0001, 0x3fffffffd60001, 0x7fffffffbf0001, 0x7fffffffe90001 } },
        { 65536, { 54, 54, 55, 55 }, { 0x3fffffffca0001, 0x3fffffffd60001, 0x7fffffffaa0001, 0x7fffffffba0001 } },
        { 131072, { 54, 54, 55, 55 }, { 0x3ffffffef40001, 0x3fffffff000001, 0x7ffffffef00001, 0x7fffffff380001 } },
        { 8192, { 54, 55 }, { 0x3fffffffef8001, 0x7ffffffffb4001 } },
        { 8192, { 60, 49 }, { 0xfffffffffffc001, 0x1fffffff74001 } },
    };
    for (const auto &c : cases)
    {
        auto primes = CoeffModulus::Create(c.n, c.bits);
        ASSERT_EQ(primes.size(), c.primes.size());
        for (std::size_t i = 0; i < primes.size(); i++)
        {
            EXPECT_EQ(primes[i].value(), c.primes[i]) << "N=" << c.n << " i=" << i;
            EXPECT_EQ(primes[i].bit_count(), c.bits[i]);
            // The transform needs a primitive 2N-th root of unity modulo the prime, which exists
            // only if 2N divides p - 1.
            EXPECT_EQ(primes[i].value() % (2 * c.n), 1u);
            EXPECT_TRUE(is_prime(primes[i].value()));
        }
    }
}

TEST(BfvCoeffModulus, Errors)
{
    struct Case
    {
        std::size_t n;
        std::vector<int> bits;
        bool logic;
    };
    // At N = 131072 a prime has to be 1 mod 262144. The only such number below 2^18 is 1, so no
    // 18-bit prime exists.
    const std::vector<Case> cases = {
        { 3, { 40 }, false },     { 262144, { 40 }, false }, { 8192, { 61 }, false }, { 8192, { 1 }, false },
        { 8192, {}, false },      { 131072, { 18 }, true },  { 1024, std::vector<int>(65, 40), false },
        { 4096, std::vector<int>(2000, 20), true },
    };
    for (const auto &c : cases)
    {
        if (c.logic)
            EXPECT_THROW(CoeffModulus::Create(c.n, c.bits), std::logic_error) << c.n;
        else
            EXPECT_THROW(CoeffModulus::Create(c.n, c.bits), std::invalid_argument) << c.n;
    }
    EXPECT_EQ(CoeffModulus::MaxBitCount(8192), 218);
    EXPECT_EQ(CoeffModulus::MaxBitCount(65536), 881);
    EXPECT_EQ(CoeffModulus::MaxBitCount(131072), 881);
}

TEST(BfvNtt, RoundTripAndNegacyclicProduct)
{
    std::mt19937_64 rng(11);
    for (int logn : { 1, 2, 4, 6, 10, 13 })
    {
        const std::size_t n = std::size_t(1) << logn;
        for (std::uint64_t qv : { 97ULL, 0x3fffffffeb8001ULL, 0xfffffffffffc001ULL })
        {
            // Skips pairs without a primitive 2n-th root: 96 is divisible by 32 but not by 128, so
            // 97 is used up to n = 16 and skipped from 64 on.
            if ((qv - 1) % (2 * n) != 0)
                continue;
            Modulus q(qv);
            NTTTables tables(logn, q);
            std::vector<std::vector<std::uint64_t>> inputs = { std::vector<std::uint64_t>(n, 0), std::vector<std::uint64_t>(n, qv - 1) };
            std::vector<std::uint64_t> r(n);
            for (auto &x : r)
                x = rng() % qv;
            inputs.push_back(r);
            for (const auto &in : inputs)
            {
                auto a = in;
                ntt_negacyclic_harvey(a.data(), tables);
                for (auto v : a)
                    ASSERT_LT(v, qv);
                inverse_ntt_negacyclic_harvey(a.data(), tables);
                EXPECT_EQ(a, in) << "n=" << n << " q=" << qv;
            }
            // The reference takes n * n steps, so only small sizes are compared with it.
            if (n <= 64)
            {
                std::vector<std::uint64_t> a(n), b(n);
                for (std::size_t i = 0; i < n; i++)
                {
                    a[i] = rng() % qv;
                    b[i] = rng() % qv;
                }
                // Must be computed before the transforms, which overwrite a and b in place.
                auto expect = schoolbook_negacyclic(a, b, qv);
                ntt_negacyclic_harvey(a.data(), tables);
                ntt_negacyclic_harvey(b.data(), tables);
                for (std::size_t i = 0; i < n; i++)
                    a[i] = multiply_uint_mod(a[i], b[i], q);
                inverse_ntt_negacyclic_harvey(a.data(), tables);
                EXPECT_EQ(a, expect) << "n=" << n;
            }
        }
    }
}

TEST(BfvNtt, VectorPathMatchesScalar)
{
    if (!ntt_avx512_available())
        GTEST_SKIP() << "no AVX-512 on this CPU";
    std::mt19937_64 rng(12);
    for (int logn : { 6, 7, 13, 16 })
        for (std::uint64_t qv : { 0x3fffffffeb8001ULL, 0xfffffffffffc001ULL, 2198100901889ULL })
        {
            const std::size_t n = std::size_t(1) << logn;
            // At n = 65536 only 2198100901889 is 1 mod 131072, so that size runs with one modulus.
            if ((qv - 1) % (2 * n) != 0)
                continue;
            Modulus q(qv);
            NTTTables tables(logn, q);
            std::vector<std::uint64_t> a(n);
            // Forward accepts [0, 4q), inverse [0, 2q): test the lazy ranges too.
            for (auto &x : a)
                x = rng() % (4 * qv);
            // A random draw would hardly ever hit the top of the range, so the largest accepted
            // input is set by hand. 4q stays below 2^62 for these moduli.
            a[0] = 4 * qv - 1;
            auto b = a;
            ntt_negacyclic_harvey_scalar(a.data(), tables);
            ntt_negacyclic_harvey_avx512(b.data(), tables);
            // Compares words, not residues: both paths must end on the same representative, even
            // after lazy input.
            ASSERT_EQ(a, b) << "forward n=" << n << " q=" << qv;
            for (auto &x : a)
                x = rng() % (2 * qv);
            a[1] = 2 * qv - 1;
            b = a;
            inverse_ntt_negacyclic_harvey_scalar(a.data(), tables);
            inverse_ntt_negacyclic_harvey_avx512(b.data(), tables);
            ASSERT_EQ(a, b) << "inverse n=" << n << " q=" << qv;
        }
}

TEST(BfvNtt, SparseTimesRandomAt8192)
{
    const std::size_t n = 8192;
    Modulus q(0x3fffffffeb8001ULL);
    NTTTables tables(13, q);
    std::mt19937_64 rng(3);
    std::vector<std::uint64_t> a(n, 0), b(n);
    // The coefficient q - 1 acts as -1, and the high exponents force wrapping: 42 X^8191 sends
    // b[0] to the last slot and every other b[j] to slot j - 1 with a minus sign.
    std::vector<std::pair<std::size_t, std::uint64_t>> terms = { { 0, 5 }, { 1, q.value() - 1 }, { 4097, 123456789 }, { 8191, 42 } };
    for (auto &t : terms)
        a[t.first] = t.second;
    for (auto &x : b)
        x = rng() % q.value();
    // Direct sum over the four monomials.
    std::vector<std::uint64_t> expect(n, 0);
    for (auto &t : terms)
        for (std::size_t j = 0; j < n; j++)
        {
            std::uint64_t p = multiply_uint_mod(t.second, b[j], q);
            std::size_t k = t.first + j;
            if (k < n)
                expect[k] = add_uint_mod(expect[k], p, q);
            else
                expect[k - n] = sub_uint_mod(expect[k - n], p, q);
        }
    ntt_negacyclic_harvey(a.data(), tables);
    ntt_negacyclic_harvey(b.data(), tables);
    for (std::size_t i = 0; i < n; i++)
        a[i] = multiply_uint_mod(a[i], b[i], q);
    inverse_ntt_negacyclic_harvey(a.data(), tables);
    EXPECT_EQ(a, expect);
}

TEST(BfvNtt, OutputOrderIsBitReversedOddPowers)
{
    // Forward output j is A(psi^(2 bitrev(j) + 1)).
    const int logn = 4;
    const std::size_t n = 16;
    Modulus q(97);
    NTTTables tables(logn, q);
    std::vector<std::uint64_t> a(n);
    for (std::size_t i = 0; i < n; i++)
        a[i] = (i * 7 + 3) % 97;
    auto f = a;
    ntt_negacyclic_harvey(f.data(), tables);
    for (std::size_t j = 0; j < n; j++)
    {
        // For j = 1 the four bits 0001 reverse to 1000, so the output is A at psi^17; for j = 0 it
        // is A at psi itself.
        std::uint64_t x = exponentiate_uint_mod(tables.get_root(), 2 * reverse_bits(j, logn) + 1, q);
        std::uint64_t v = 0, p = 1;
        for (std::size_t i = 0; i < n; i++)
        {
            v = add_uint_mod(v, multiply_uint_mod(a[i], p, q), q);
            p = multiply_uint_mod(p, x, q);
        }
        EXPECT_EQ(f[j], v) << j;
    }
}

TEST(BfvRandom, AesKnownAnswerAndDeterministicStreams)
{
    // FIPS-197 appendix C.1.
    std::uint8_t key[16], in[16], out[16];
    for (int i = 0; i < 16; i++)
    {
        key[i] = static_cast<std::uint8_t>(i);
        in[i] = static_cast<std::uint8_t>(0x11 * i);
    }
    AES128 aes(key);
    aes.encrypt_block(in, out);
    const std::uint8_t expect[16] = { 0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30, 0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a };
    EXPECT_EQ(0, std::memcmp(out, expect, 16));

    prng_seed_type seed{ 1, 2 };
    UniformRandomGenerator g1(seed), g2(seed);
    std::vector<std::uint32_t> a, b;
    for (int i = 0; i < 3000; i++)
        a.push_back(g1.generate());
    // Same stream whatever the read sizes.
    std::vector<std::uint8_t> bytes(12000);
    // A first read of 5 bytes makes the second start inside a word and inside a 16-byte block,
    // where a stream that dropped leftovers would differ from g1.
    g2.generate(5, reinterpret_cast<seal_byte *>(bytes.data()));
    g2.generate(bytes.size() - 5, reinterpret_cast<seal_byte *>(bytes.data() + 5));
    for (int i = 0; i < 3000; i++)
    {
        std::uint32_t v;
        std::memcpy(&v, bytes.data() + 4 * i, 4);
        b.push_back(v);
    }
    EXPECT_EQ(a, b);
    // Block 0 of the stream is AES_seed(0).
    std::uint8_t zero[16] = {}, block[16];
    AES128(reinterpret_cast<const std::uint8_t *>(seed.data())).encrypt_block(zero, block);
    EXPECT_EQ(0, std::memcmp(block, bytes.data(), 16));

    UniformRandomGeneratorFactory f1(seed), f2(seed);
    // Factories with the same seed give equal seeds at the same call, while successive calls on
    // one factory give different ones.
    EXPECT_EQ(f1.create()->seed(), f2.create()->seed());
    EXPECT_NE(f1.create()->seed(), f1.create()->seed());
    auto d = UniformRandomGeneratorFactory::DefaultFactory();
    EXPECT_TRUE(d->use_random_seed());
    EXPECT_NE(d->create()->seed(), d->create()->seed());
}

TEST(BfvMemory, PoolErrors)
{
    // A default handle has no pool behind it. The call is made again below because EXPECT_THROW
    // checks the type but not the message.
    EXPECT_THROW(allocate_poly(8192, 3, MemoryPoolHandle()), std::logic_error);
    try
    {
        allocate_poly(8192, 3, MemoryPoolHandle());
    }
    catch (const std::logic_error &e)
    {
        EXPECT_STREQ(e.what(), "pool not initialized");
    }
    try
    {
        // 2^62 * 8 is 2^65, which wraps to 0 in 64 bits; without the check a tiny block could pass
        // for a huge one.
        allocate_poly(std::size_t(1) << 62, 8, MemoryManager::GetPool());
        FAIL();
    }
    catch (const std::logic_error &e)
    {
        EXPECT_STREQ(e.what(), "unsigned overflow");
    }
    auto p = allocate_zero_poly(16, 2, MemoryManager::GetPool());
    for (int i = 0; i < 32; i++)
        EXPECT_EQ(p[i], 0u);
    // 64 bytes is the width of an AVX-512 register.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p.get()) % 64, 0u);
}

namespace
{
    using i128 = __int128;

    // Extended Euclid, keeping t0 * a = r0 mod m at each step. a and m must be coprime. For a = 3,
    // m = 7 the pair (r0, t0) runs (7, 0), (3, 1), (1, -2), and -2 becomes 5.
    u128 inverse_mod(u128 a, u128 m)
    {
        i128 r0 = static_cast<i128>(m), r1 = static_cast<i128>(a % m), t0 = 0, t1 = 1;
        while (r1 != 0)
        {
            i128 q = r0 / r1, tmp = r0 - q * r1;
            r0 = r1;
            r1 = tmp;
            tmp = t0 - q * t1;
            t0 = t1;
            t1 = tmp;
        }
        return static_cast<u128>(t0 < 0 ? t0 + static_cast<i128>(m) : t0);
    }
} // namespace

TEST(BfvRns, ScaleAndRoundIsExactAtRoundingBoundaries)
{
    // Levels with Q < 2^73, so round(t x / Q) can be computed directly in 128 bits.
    auto parms = bfv_test::make_parms(4096, { 36, 36, 37 }, bfv_test::t32);
    SEALContext ctx(parms, true, sec_level_type::none);
    ASSERT_TRUE(ctx.parameters_set());
    const std::uint64_t t = bfv_test::t32;
    std::mt19937_64 rng(9);
    for (auto cd = ctx.first_context_data(); cd; cd = cd->next_context_data())
    {
        const auto &q = cd->parms().coeff_modulus();
        const std::size_t n = cd->parms().poly_modulus_degree();
        u128 Q = 1;
        for (const auto &m : q)
            Q *= m.value();
        // x with t x = floor(Q/2) + d (mod Q): t x / Q sits within d/Q of a half-integer.
        const u128 tinv = inverse_mod(t, Q);
        std::vector<u128> xs = { 0, 1, Q - 1, Q / 2, Q / 2 + 1 };
        // Q is odd, so t x / Q never sits exactly on a half. With d = 0 the remainder is (Q - 1) /
        // 2 and rounds down; with d = 1 it is (Q + 1) / 2 and rounds up.
        for (int d = -3; d <= 3; d++)
        {
            // Q is added to d first, so that a negative d does not wrap in the unsigned sum.
            u128 x = (Q / 2 + static_cast<u128>(static_cast<i128>(Q) + d)) % Q;
            // x = target * t^-1 mod Q, by double-and-add to stay in 128 bits.
            u128 acc = 0, base = x, e = tinv;
            while (e)
            {
                if (e & 1)
                    acc = (acc + base) % Q;
                base = (base + base) % Q;
                e >>= 1;
            }
            xs.push_back(acc);
        }
        while (xs.size() < n)
            xs.push_back(((static_cast<u128>(rng()) << 64) | rng()) % Q);
        std::vector<std::uint64_t> residues(q.size() * n), out(n);
        for (std::size_t i = 0; i < n; i++)
            for (std::size_t j = 0; j < q.size(); j++)
                residues[j * n + i] = static_cast<std::uint64_t>(xs[i] % q[j].value());
        cd->rns_tool()->decrypt_scale_and_round(residues.data(), out.data());
        // Adding Q / 2 before the division rounds to nearest. The final remainder matters for x
        // near Q: x = Q - 1 rounds to t, which has to come out as 0.
        for (std::size_t i = 0; i < n; i++)
        {
            // t x < 2^105 here, so the exact quotient fits.
            u128 expect = ((static_cast<u128>(t) * xs[i] + Q / 2) / Q) % t;
            ASSERT_EQ(out[i], static_cast<std::uint64_t>(expect)) << "level " << cd->chain_index() << " index " << i;
        }
    }
}

TEST(BfvSampler, Distributions)
{
    const std::vector<Modulus> q = { Modulus(0x3fffffffeb8001ULL), Modulus(0x7ffffffffb4001ULL) };
    const std::size_t n = 1 << 16;
    UniformRandomGenerator prng(prng_seed_type{ 5, 6 });
    std::vector<std::uint64_t> poly(2 * n);

    util::sample_poly_cbd(prng, q, n, poly.data());
    double sum = 0, sq = 0;
    for (std::size_t i = 0; i < n; i++)
    {
        std::uint64_t a = poly[i], b = poly[n + i];
        // A value below 64 is taken as positive, anything else as q - |v|; a wrong value lands
        // outside 21 and fails the next check.
        std::int64_t v = a < 64 ? static_cast<std::int64_t>(a) : -static_cast<std::int64_t>(q[0].value() - a);
        ASSERT_LE(std::abs(v), 21);
        // The same signed value must appear under both primes: -3 is q[0] - 3 in the first half
        // and q[1] - 3 in the second.
        ASSERT_EQ(b, v >= 0 ? static_cast<std::uint64_t>(v) : q[1].value() - static_cast<std::uint64_t>(-v));
        sum += static_cast<double>(v);
        sq += static_cast<double>(v * v);
    }
    EXPECT_NEAR(sum / n, 0.0, 0.05);
    // A centred binomial over 21 pairs of bits reaches 21 at most and has variance 21 / 2.
    EXPECT_NEAR(sq / n, 10.5, 0.3);

    util::sample_poly_ternary(prng, q, n, poly.data());
    std::size_t counts[3] = {};
    for (std::size_t i = 0; i < n; i++)
    {
        std::uint64_t a = poly[i];
        // 9 marks a value outside -1, 0 and 1; the ASSERT stops it before it could index past
        // counts.
        int v = a == 0 ? 0 : a == 1 ? 1 : a == q[0].value() - 1 ? -1 : 9;
        ASSERT_NE(v, 9);
        counts[v + 1]++;
    }
    for (std::size_t c : counts)
        EXPECT_NEAR(static_cast<double>(c) / n, 1.0 / 3, 0.01);

    util::sample_poly_uniform(prng, q, n, poly.data());
    for (std::size_t j = 0; j < 2; j++)
    {
        double mean = 0;
        for (std::size_t i = 0; i < n; i++)
        {
            ASSERT_LT(poly[j * n + i], q[j].value());
            mean += static_cast<double>(poly[j * n + i]) / static_cast<double>(q[j].value());
        }
        // Uniform residues divided by their modulus average about one half.
        EXPECT_NEAR(mean / n, 0.5, 0.01);
    }
    // A seed expands to the same polynomial everywhere.
    std::vector<std::uint64_t> a(2 * n), b(2 * n);
    UniformRandomGenerator g1(prng_seed_type{ 1, 1 }), g2(prng_seed_type{ 1, 1 });
    util::sample_poly_uniform(g1, q, n, a.data());
    util::sample_poly_uniform(g2, q, n, b.data());
    EXPECT_EQ(a, b);
}
