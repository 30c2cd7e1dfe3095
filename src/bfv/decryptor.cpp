/*
 * Recovers plaintexts from ciphertexts and measures how much noise they can still take. Each
 * public path first computes the phase c0 + c1 s for every prime of the ciphertext's level.
 * Decryption passes it to the level's RNSTool for scaling and rounding, while the noise budget
 * rebuilds each coefficient as a multi-word integer and takes its size. Ciphertexts arrive in
 * coefficient form, but the secret key is used as already transformed.
 */
#include "bfv/decryptor.h"
#include "bfv/util/uintcore.h"
#include "bfv/valcheck.h"
#include <algorithm>
#include <stdexcept>

namespace bfv
{
    using namespace util;

    // Both checks precede the copy of the key, so the other methods can count on a usable context
    // and a matching key without testing them again.
    Decryptor::Decryptor(const SEALContext &context, const SecretKey &secret_key) : context_(context)
    {
        if (!context_.parameters_set())
            throw std::invalid_argument("encryption parameters are not set correctly");
        if (!is_valid_for(secret_key, context_))
            throw std::invalid_argument("secret key is not valid for encryption parameters");
        secret_key_ = secret_key;
    }

    void Decryptor::check_encrypted(const Ciphertext &encrypted) const
    {
        if (!is_valid_for(encrypted, context_))
            throw std::invalid_argument("encrypted is not valid for encryption parameters");
        // Decryption needs both c0 and c1; with fewer there is nothing to multiply by the key.
        if (encrypted.size() < 2)
            throw std::invalid_argument("encrypted is empty");
        if (context_.first_context_data()->parms().scheme() != scheme_type::bfv)
            throw std::invalid_argument("unsupported scheme");
    }

    // The product is taken pointwise in NTT form, which gives multiplication modulo x^n + 1. Only
    // c1 goes through the transform; c0 is added afterwards in coefficient form.
    void Decryptor::dot_product_ct_sk(const Ciphertext &encrypted, std::uint64_t *phase, MemoryPoolHandle pool) const
    {
        auto cd = context_.get_context_data(encrypted.parms_id());
        const auto &q = cd->parms().coeff_modulus();
        const std::size_t n = cd->parms().poly_modulus_degree();
        const std::size_t k = q.size();
        auto tmp = allocate_poly(n, 1, pool);
        // Block j of the key is used for prime j at every level, so a level's primes must be the
        // leading ones of the key's list. Lower levels just read fewer blocks.
        const std::uint64_t *s = secret_key_.data().data();
        for (std::size_t j = 0; j < k; j++)
        {
            const Modulus &m = q[j];
            // The ciphertext is const, so c1 is transformed in a scratch block, one prime at a
            // time.
            std::copy(encrypted.data(1) + j * n, encrypted.data(1) + (j + 1) * n, tmp.get());
            ntt_negacyclic_harvey(tmp.get(), cd->small_ntt_tables()[j]);
            const std::uint64_t *sj = s + j * n;
            std::uint64_t *t = tmp.get();
            for (std::size_t i = 0; i < n; i++)
                t[i] = multiply_uint_mod(t[i], sj[i], m);
            inverse_ntt_negacyclic_harvey(t, cd->small_ntt_tables()[j]);
            const std::uint64_t *c0 = encrypted.data(0) + j * n;
            std::uint64_t *w = phase + j * n;
            for (std::size_t i = 0; i < n; i++)
                w[i] = add_uint_mod(c0[i], t[i], m);
        }
    }

    // Public, so it may be called without check_encrypted and tests the form and the level itself.
    void Decryptor::bfv_decrypt_keep_zero_coeff(const Ciphertext &encrypted, Plaintext &destination, MemoryPoolHandle pool)
    {
        if (encrypted.is_ntt_form())
            throw std::invalid_argument("encrypted cannot be in NTT form");
        auto cd = context_.get_context_data(encrypted.parms_id());
        if (!cd)
            throw std::invalid_argument("encrypted is not valid for encryption parameters");
        const std::size_t n = cd->parms().poly_modulus_degree();
        const std::size_t k = cd->parms().coeff_modulus().size();
        auto phase = allocate_poly(n, k, pool);
        dot_product_ct_sk(encrypted, phase.get(), pool);
        // Clears an id left from an earlier use of destination, as the result belongs to no level.
        destination.parms_id() = parms_id_zero;
        destination.resize_for_overwrite(n);
        cd->rns_tool()->decrypt_scale_and_round(phase.get(), destination.data());
    }

    void Decryptor::decrypt_keep_zero_coeff(const Ciphertext &encrypted, Plaintext &destination)
    {
        check_encrypted(encrypted);
        bfv_decrypt_keep_zero_coeff(encrypted, destination, pool_);
    }

    void Decryptor::decrypt(const Ciphertext &encrypted, Plaintext &destination)
    {
        check_encrypted(encrypted);
        if (encrypted.is_ntt_form())
            throw std::invalid_argument("encrypted cannot be in NTT form");
        bfv_decrypt_keep_zero_coeff(encrypted, destination, pool_);
        // Coefficients 3, 0, 5, 0, 0 are cut to three. An all-zero result has a significant count
        // of zero, and the maximum keeps one coefficient.
        destination.resize(std::max<std::size_t>(1, destination.significant_coeff_count()));
    }

    // The phase is about (Q / t) m plus noise v. Multiplying by t turns the message part into a
    // multiple of Q, which vanishes mod Q and leaves about t v. The largest coefficient decides
    // the budget.
    int Decryptor::invariant_noise_budget(const Ciphertext &encrypted)
    {
        check_encrypted(encrypted);
        if (encrypted.is_ntt_form())
            throw std::invalid_argument("encrypted cannot be in NTT form");
        auto cd = context_.get_context_data(encrypted.parms_id());
        const auto &q = cd->parms().coeff_modulus();
        const std::size_t n = cd->parms().poly_modulus_degree();
        const std::size_t k = q.size();
        const std::uint64_t t = cd->parms().plain_modulus().value();
        auto phase = allocate_poly(n, k, pool_);
        dot_product_ct_sk(encrypted, phase.get(), pool_);
        // t * phase mod Q, centred; its size is the noise relative to Q.
        const std::uint64_t *prod = cd->total_coeff_modulus();
        std::vector<std::uint64_t> residues(k), z(k), neg(k);
        int max_bits = 0;
        for (std::size_t i = 0; i < n; i++)
        {
            // t is reduced first because it need not be smaller than q_j.
            for (std::size_t j = 0; j < k; j++)
                residues[j] = multiply_uint_mod(phase[j * n + i], barrett_reduce_64(t, q[j]), q[j]);
            cd->rns_tool()->compose(residues.data(), z.data());
            // The smaller of z and Q - z is the distance from zero: with Q = 35, z = 33 stands for
            // -2 and has magnitude 2.
            sub_uint(prod, z.data(), k, neg.data());
            const std::uint64_t *mag = compare_uint(z.data(), neg.data(), k) <= 0 ? z.data() : neg.data();
            max_bits = std::max(max_bits, significant_bit_count_uint(mag, k));
        }
        // The extra bit is there because rounding is right only below Q / 2. A 109-bit Q with a
        // 40-bit maximum leaves 68; exhausted budgets are reported as 0.
        return std::max(0, cd->total_coeff_modulus_bit_count() - max_bits - 1);
    }
} // namespace bfv
