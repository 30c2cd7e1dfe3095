// Noise budget along the HE layers' operation sequences, with the noise flooding the layers apply
// (uniform values of 100 - bitlength bits added to the first polynomial before the last switch).
#include "bfv_test_util.h"
#include <gtest/gtest.h>
#include <iostream>

using namespace bfv;
using namespace bfv_test;

namespace
{
    using Slots = std::vector<std::uint64_t>;

    // Reference model of rotate_rows: each half of the slots turns left by s on its own. The
    // double remainder keeps the index in range for negative s: with h = 4096, s = -2048 and i =
    // 0, the remainder is -2048 and the source slot is 2048.
    Slots rot(const Slots &v, int s)
    {
        const long long h = static_cast<long long>(v.size() / 2);
        Slots out(v.size());
        for (long long row = 0; row < 2; row++)
            for (long long i = 0; i < h; i++)
                out[static_cast<std::size_t>(row * h + i)] = v[static_cast<std::size_t>(row * h + (((i + s) % h) + h) % h)];
        return out;
    }

    // Reference model of rotate_columns: the two halves change places.
    Slots swap_rows(const Slots &v)
    {
        Slots out(v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
        out.insert(out.end(), v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2));
        return out;
    }

    // The 128-bit product is needed because two 41-bit slots multiply to as many as 82 bits.
    Slots mul(const Slots &a, const Slots &b, std::uint64_t t)
    {
        Slots r(a.size());
        for (std::size_t i = 0; i < a.size(); i++)
            r[i] = static_cast<std::uint64_t>(static_cast<unsigned __int128>(a[i]) * b[i] % t);
        return r;
    }

    // Slots are below t, at most 41 bits here, so the sum cannot overflow 64 bits before it is
    // reduced.
    Slots add(const Slots &a, const Slots &b, std::uint64_t t)
    {
        Slots r(a.size());
        for (std::size_t i = 0; i < a.size(); i++)
            r[i] = (a[i] + b[i]) % t;
        return r;
    }

    // Adds uniform `bits`-bit values to polynomial `poly` of ct, as the layers' flooding does.
    void flood(Ciphertext &ct, const SEALContext &ctx, int bits, std::size_t poly, std::mt19937_64 &rng)
    {
        auto cd = ctx.get_context_data(ct.parms_id());
        const auto &q = cd->parms().coeff_modulus();
        const std::size_t n = cd->parms().poly_modulus_degree();
        std::uint64_t *c = ct.data(poly);
        for (std::size_t i = 0; i < n; i++)
        {
            // Two draws fill 128 bits, since the flooding value can be wider than 64 bits: 68 bits
            // for a 32-bit t.
            unsigned __int128 v = (static_cast<unsigned __int128>(rng()) << 64) | rng();
            v &= (static_cast<unsigned __int128>(1) << bits) - 1;
            // The same v is reduced modulo each prime, so the residues stand for one small
            // integer. Separate draws per prime would amount to a value spread over the whole
            // modulus and destroy the message.
            for (std::size_t j = 0; j < q.size(); j++)
            {
                std::uint64_t r = static_cast<std::uint64_t>(v % q[j].value());
                std::uint64_t &x = c[j * n + i];
                // One conditional subtraction keeps the residue in [0, q): both terms are below q,
                // and with primes of at most 55 bits the sum fits in 64 bits. Residues of prime j
                // occupy n consecutive words from c + j * n.
                x = x + r >= q[j].value() ? x + r - q[j].value() : x + r;
            }
        }
    }

    // Prints the remaining budget at named points of a sequence. It asserts nothing; the sequences
    // do that at their end.
    struct Stage
    {
        const KeySet &ks;
        const char *name;
        void log(const char *stage, const Ciphertext &ct) const
        {
            std::cout << name << " N=" << ks.n() << " t bits=" << 64 - __builtin_clzll(ks.t()) << " " << stage << ": "
                      << ks.decryptor->invariant_noise_budget(ct) << " bits\n";
        }
    };

    // Gives 59 bits for t41 and 68 for t32. Flooding happens at {54,54}, where Q / t is about 2^67
    // or 2^76, so either way the added value stays about 8 bits below the message scale.
    int smudging_bits(const KeySet &ks) { return 100 - (64 - __builtin_clzll(ks.t())); }

    // FC: row rotations by k and diagonal products at {54,54,55}, switch, fold rotations at {54,54}
    // (the last one a column rotation), mask, flood, switch.
    void fc_sequence(const KeySet &ks, int inp_ct, int folds)
    {
        // The fixed seed makes the slots and flooding values repeat from run to run. Encryption
        // draws its own randomness.
        std::mt19937_64 rng(21);
        const std::uint64_t t = ks.t();
        Stage st{ ks, "fc" };
        Slots x = ks.random_slots(rng);
        Ciphertext X = ks.encrypt(x);
        st.log("fresh", X);
        Ciphertext Y;
        Slots y(ks.n(), 0);
        for (int k = 0; k < inp_ct; k++)
        {
            Slots d = ks.random_slots(rng);
            Plaintext D;
            ks.encoder->encode(d, D);
            Ciphertext T;
            ks.evaluator->rotate_rows(X, k, ks.gk, T);
            ks.evaluator->multiply_plain_inplace(T, D);
            // Y has no level or size until it receives the first product, so that one is assigned
            // and the rest are added.
            if (k == 0)
                Y = T;
            else
                ks.evaluator->add_inplace(Y, T);
            // y follows each homomorphic step on plain slots, so the final decryption can be
            // compared exactly.
            y = add(y, mul(rot(x, k), d, t), t);
        }
        st.log("after products", Y);
        Slots e = ks.random_slots(rng);
        Ciphertext E = ks.encrypt(e);
        ks.evaluator->mod_switch_to_next_inplace(Y);
        // The mask is encrypted at the top level and must come down with Y, because adding
        // ciphertexts of different levels throws.
        ks.evaluator->mod_switch_to_next_inplace(E);
        st.log("after switch", Y);
        // The fold step doubles each time and the last fold swaps the rows. With 8 inputs and 3
        // folds the steps are 8, 16, then the column rotation.
        int s = inp_ct;
        for (int f = 0; f < folds; f++, s *= 2)
        {
            Ciphertext T;
            if (f == folds - 1)
            {
                ks.evaluator->rotate_columns(Y, ks.gk, T);
                y = add(y, swap_rows(y), t);
            }
            else
            {
                ks.evaluator->rotate_rows(Y, s, ks.gk, T);
                y = add(y, rot(y, s), t);
            }
            ks.evaluator->add_inplace(Y, T);
        }
        ks.evaluator->add_inplace(Y, E);
        y = add(y, e, t);
        st.log("after folds and mask", Y);
        // Adding to the first polynomial only adds noise, so y does not change.
        flood(Y, *ks.context, smudging_bits(ks), 0, rng);
        st.log("after flooding c0", Y);
        ks.evaluator->mod_switch_to_next_inplace(Y);
        int budget = ks.decryptor->invariant_noise_budget(Y);
        st.log("at {54}", Y);
        EXPECT_GT(budget, 0);
        // A positive budget alone does not show that the right slots came out, so the whole vector
        // is compared as well.
        EXPECT_EQ(ks.decrypt(Y), y);
    }

    void elementwise_sequence(const KeySet &ks)
    {
        std::mt19937_64 rng(22);
        const std::uint64_t t = ks.t();
        Stage st{ ks, "elementwise" };
        Slots x = ks.random_slots(rng), m = ks.random_slots(rng), r = ks.random_slots(rng);
        Ciphertext X = ks.encrypt(x), E = ks.encrypt(r);
        Plaintext M;
        ks.encoder->encode(m, M);
        ks.evaluator->multiply_plain_inplace(X, M);
        // Product and mask are both still at the top level here, so a single switch brings down
        // their sum.
        ks.evaluator->add_inplace(X, E);
        ks.evaluator->mod_switch_to_next_inplace(X);
        st.log("after product, mask and switch", X);
        flood(X, *ks.context, smudging_bits(ks), 0, rng);
        ks.evaluator->mod_switch_to_next_inplace(X);
        st.log("at {54}", X);
        EXPECT_GT(ks.decryptor->invariant_noise_budget(X), 0);
        EXPECT_EQ(ks.decrypt(X), add(mul(x, m, t), r, t));
    }

    // Convolution: 9 tap rotations of each input, 9 * inp_ct masked products summed, switch,
    // block rotations and a column rotation at {54,54}, mask, flood, switch.
    void conv_sequence(const KeySet &ks, int inp_ct)
    {
        std::mt19937_64 rng(23);
        const std::uint64_t t = ks.t();
        Stage st{ ks, "conv" };
        // The tap steps come from a row width of 34, and 2048 slots form one block, so a row of
        // 4096 slots at N = 8192 holds two blocks.
        const int image_w = 34, image_size = 2048;
        std::vector<Slots> xs;
        std::vector<Ciphertext> cts;
        for (int i = 0; i < inp_ct; i++)
        {
            xs.push_back(ks.random_slots(rng));
            cts.push_back(ks.encrypt(xs.back()));
        }
        Ciphertext S;
        Slots s(ks.n(), 0);
        bool first = true;
        for (int i = 0; i < inp_ct; i++)
            for (int f = 0; f < 9; f++)
            {
                // Walks a 3 x 3 window: f = 0 to 8 gives 0, 1, 2, 34, 35, 36, 68, 69, 70.
                const int steps = image_w * (f / 3) + f % 3;
                Ciphertext T;
                ks.evaluator->rotate_rows(cts[static_cast<std::size_t>(i)], steps, ks.gk, T);
                Slots mask = ks.random_slots(rng);
                Plaintext P;
                ks.encoder->encode(mask, P);
                ks.evaluator->multiply_plain_inplace(T, P);
                if (first)
                    S = T;
                else
                    ks.evaluator->add_inplace(S, T);
                first = false;
                s = add(s, mul(rot(xs[static_cast<std::size_t>(i)], steps), mask, t), t);
            }
        st.log("after products", S);
        ks.evaluator->mod_switch_to_next_inplace(S);
        // G collects the rotated blocks while S stays as it was, because each rotation starts from
        // S and not from the running sum.
        Ciphertext G = S;
        Slots g = s;
        // With two blocks per row, b = 1 is the only rotation left besides the unrotated copy.
        for (int b = 1; b < 2; b++)
        {
            Ciphertext T;
            ks.evaluator->rotate_rows(S, -image_size * b, ks.gk, T);
            ks.evaluator->add_inplace(G, T);
            g = add(g, rot(s, -image_size * b), t);
        }
        Ciphertext C;
        // The column rotation takes the finished block sum, so both rows end up holding the total
        // of the two.
        ks.evaluator->rotate_columns(G, ks.gk, C);
        ks.evaluator->add_inplace(G, C);
        g = add(g, swap_rows(g), t);
        Slots r = ks.random_slots(rng);
        Ciphertext E = ks.encrypt(r);
        ks.evaluator->mod_switch_to_next_inplace(E);
        ks.evaluator->add_inplace(G, E);
        g = add(g, r, t);
        st.log("after output rotations and mask", G);
        flood(G, *ks.context, smudging_bits(ks), 0, rng);
        ks.evaluator->mod_switch_to_next_inplace(G);
        st.log("at {54}", G);
        EXPECT_GT(ks.decryptor->invariant_noise_budget(G), 0);
        EXPECT_EQ(ks.decrypt(G), g);
    }

    // Same degree and primes as main_keys with a 32-bit t, which leaves more room for noise and
    // takes wider flooding.
    const KeySet &main_keys_t32()
    {
        static KeySet ks(8192, { 54, 54, 55, 55 }, t32);
        return ks;
    }
} // namespace

TEST(BfvNoise, FullyConnectedSequence)
{
    fc_sequence(main_keys(), 8, 3);
    fc_sequence(main_keys_t32(), 8, 3);
}

TEST(BfvNoise, ElementwiseSequence)
{
    elementwise_sequence(main_keys());
    elementwise_sequence(main_keys_t32());
}

TEST(BfvNoise, ConvolutionSequence)
{
    conv_sequence(main_keys(), 2);
    conv_sequence(main_keys_t32(), 2);
}

TEST(BfvNoise, SequencesAt65536)
{
    elementwise_sequence(large_keys());
    // Two inputs and two folds: one row rotation by 2, then the column rotation.
    fc_sequence(large_keys(), 2, 2);
}

TEST(BfvNoise, FloodingBothPolynomialsIsLogged)
{
    // Flooding c1 too multiplies the noise by the secret key; the budget tells how close it is.
    const auto &ks = main_keys();
    std::mt19937_64 rng(24);
    Ciphertext ct = ks.encrypt(ks.random_slots(rng));
    ks.evaluator->mod_switch_to_next_inplace(ct);
    // Copied after the switch and before any flooding, so both ciphertexts start from the same
    // noise at {54,54}.
    Ciphertext c0_only = ct;
    flood(c0_only, *ks.context, smudging_bits(ks), 0, rng);
    flood(ct, *ks.context, smudging_bits(ks), 0, rng);
    flood(ct, *ks.context, smudging_bits(ks), 1, rng);
    ks.evaluator->mod_switch_to_next_inplace(c0_only);
    ks.evaluator->mod_switch_to_next_inplace(ct);
    std::cout << "budget at {54} after flooding c0 only: " << ks.decryptor->invariant_noise_budget(c0_only)
              << " bits; after flooding c0 and c1: " << ks.decryptor->invariant_noise_budget(ct) << " bits\n";
    // Only the order of the two budgets is checked, and neither result is decrypted. How many bits
    // are left with both polynomials flooded is just printed.
    EXPECT_GT(ks.decryptor->invariant_noise_budget(c0_only), ks.decryptor->invariant_noise_budget(ct));
}
