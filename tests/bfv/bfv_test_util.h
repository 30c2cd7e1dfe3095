/*
 * Builds parameter sets, keys and tools for the BFV tests. A KeySet takes a degree, prime sizes
 * and a plain modulus, makes the context first and derives keys, encryptor, decryptor, evaluator
 * and encoder from it; its encrypt and decrypt then go straight from slots to ciphertext and back.
 * The accessor functions hold one KeySet each in a function-local static, so key generation runs
 * on first use and later callers share the same const object.
 */
#pragma once

#include "bfv/bfv.h"
#include <memory>
#include <random>
#include <vector>

namespace bfv_test
{
    // Batching needs t = 1 mod 2N. This one is 2^32 - 2^20 + 1, so it still batches at N = 131072,
    // where 2N = 2^18.
    inline constexpr std::uint64_t t32 = 4293918721ULL;
    // This value and t41 are 1 mod 2^17 but not mod 2^18, so they batch up to N = 65536 and not at
    // 131072.
    inline constexpr std::uint64_t t33 = 8585084929ULL;
    inline constexpr std::uint64_t t41 = 2198100901889ULL;

    inline bfv::EncryptionParameters make_parms(std::size_t n, const std::vector<int> &bits, std::uint64_t t,
                                                bfv::scheme_type scheme = bfv::scheme_type::bfv)
    {
        bfv::EncryptionParameters parms(scheme);
        parms.set_poly_modulus_degree(n);
        parms.set_coeff_modulus(bfv::CoeffModulus::Create(n, bits));
        parms.set_plain_modulus(t);
        return parms;
    }

    // One context with every key and tool, built once per parameter set and shared by tests.
    struct KeySet
    {
        std::shared_ptr<bfv::SEALContext> context;
        std::unique_ptr<bfv::KeyGenerator> keygen;
        bfv::PublicKey pk;
        bfv::GaloisKeys gk;
        bfv::RelinKeys rk;
        std::unique_ptr<bfv::Encryptor> encryptor;
        std::unique_ptr<bfv::Decryptor> decryptor;
        std::unique_ptr<bfv::Evaluator> evaluator;
        std::unique_ptr<bfv::BatchEncoder> encoder;

        // The order matters: the keys need the context, and pk must be filled before the encryptor
        // is built from it. The plain modulus must allow batching, or the BatchEncoder constructor
        // throws.
        KeySet(std::size_t n, const std::vector<int> &bits, std::uint64_t t, bfv::sec_level_type sec = bfv::sec_level_type::tc128)
        {
            context = std::make_shared<bfv::SEALContext>(make_parms(n, bits, t), true, sec);
            keygen = std::make_unique<bfv::KeyGenerator>(*context);
            keygen->create_public_key(pk);
            keygen->create_galois_keys(gk);
            keygen->create_relin_keys(rk);
            encryptor = std::make_unique<bfv::Encryptor>(*context, pk);
            decryptor = std::make_unique<bfv::Decryptor>(*context, keygen->secret_key());
            evaluator = std::make_unique<bfv::Evaluator>(*context);
            encoder = std::make_unique<bfv::BatchEncoder>(*context);
        }

        std::uint64_t t() const { return context->first_context_data()->parms().plain_modulus().value(); }
        std::size_t n() const { return encoder->slot_count(); }

        bfv::Ciphertext encrypt(const std::vector<std::uint64_t> &slots) const
        {
            bfv::Plaintext pt;
            encoder->encode(slots, pt);
            bfv::Ciphertext ct;
            encryptor->encrypt(pt, ct);
            return ct;
        }

        std::vector<std::uint64_t> decrypt(const bfv::Ciphertext &ct) const
        {
            bfv::Plaintext pt;
            decryptor->decrypt(ct, pt);
            std::vector<std::uint64_t> out;
            encoder->decode(pt, out);
            return out;
        }

        std::vector<std::uint64_t> random_slots(std::mt19937_64 &rng) const
        {
            // Slots are reduced below t because the encoder refuses larger values.
            std::vector<std::uint64_t> v(n());
            for (auto &x : v)
                x = rng() % t();
            return v;
        }
    };

    // Small and fast: the layers' chain at N = 4096 (below the security bound, fine for tests).
    inline const KeySet &small_keys()
    {
        static KeySet ks(4096, { 54, 54, 55, 55 }, t32, bfv::sec_level_type::none);
        return ks;
    }

    // The layers' chain at N = 8192 with a 41-bit t.
    inline const KeySet &main_keys()
    {
        static KeySet ks(8192, { 54, 54, 55, 55 }, t41);
        return ks;
    }

    inline const KeySet &large_keys()
    {
        // 2N = 2^17 here, the largest size at which t41 still batches.
        static KeySet ks(65536, { 54, 54, 55, 55 }, t41);
        return ks;
    }
} // namespace bfv_test
