/*
 * Encrypts plaintexts under a public or a secret key. The public path makes an encryption of zero
 * at the key level, brings it down to the first data level and then adds the scaled message. The
 * symmetric path works at the first level from the start and records the seed of its uniform part.
 * Both build the result in a temporary and share add_scaled_plain, which expects c0 in coefficient
 * form at the first level.
 */
#include "bfv/encryptor.h"
#include "bfv/util/sampler.h"
#include "bfv/valcheck.h"
#include <stdexcept>

namespace bfv
{
    using namespace util;

    // The setters validate the key against the context, so the context itself has to be found
    // usable first.
    Encryptor::Encryptor(const SEALContext &context, const PublicKey &public_key) : context_(context)
    {
        if (!context_.parameters_set())
            throw std::invalid_argument("encryption parameters are not set correctly");
        set_public_key(public_key);
    }

    Encryptor::Encryptor(const SEALContext &context, const SecretKey &secret_key) : context_(context)
    {
        if (!context_.parameters_set())
            throw std::invalid_argument("encryption parameters are not set correctly");
        set_secret_key(secret_key);
    }

    Encryptor::Encryptor(const SEALContext &context, const PublicKey &public_key, const SecretKey &secret_key)
        : context_(context)
    {
        if (!context_.parameters_set())
            throw std::invalid_argument("encryption parameters are not set correctly");
        set_public_key(public_key);
        set_secret_key(secret_key);
    }

    // A key that fails the check leaves the previous key and its flag in place, so the object goes
    // on working with the old one.
    void Encryptor::set_public_key(const PublicKey &public_key)
    {
        if (!is_valid_for(public_key, context_))
            throw std::invalid_argument("public key is not valid for encryption parameters");
        public_key_ = public_key;
        has_public_key_ = true;
    }

    void Encryptor::set_secret_key(const SecretKey &secret_key)
    {
        if (!is_valid_for(secret_key, context_))
            throw std::invalid_argument("secret key is not valid for encryption parameters");
        secret_key_ = secret_key;
        has_secret_key_ = true;
    }

    // The plaintext has to be in coefficient form because add_scaled_plain scales coefficients,
    // not NTT values.
    void Encryptor::check_plain(const Plaintext &plain) const
    {
        if (context_.first_context_data()->parms().scheme() != scheme_type::bfv)
            throw std::invalid_argument("unsupported scheme");
        if (plain.is_ntt_form())
            throw std::invalid_argument("plain cannot be in NTT form");
        if (!is_valid_for(plain, context_))
            throw std::invalid_argument("plain is not valid for encryption parameters");
    }

    // Computes (p0 u + e0, p1 u + e1) with a small random u, the public key being used as already
    // in NTT form. The callers make sure that a public key is set.
    void Encryptor::encrypt_zero_internal(Ciphertext &destination, MemoryPoolHandle pool) const
    {
        auto key_cd = context_.key_context_data();
        const auto &parms = key_cd->parms();
        const std::size_t n = parms.poly_modulus_degree();
        const auto &q = parms.coeff_modulus();
        const std::size_t k = q.size();
        // True when the key level has a prime that the first data level lacks. Dividing by that
        // prime also shrinks the noise just added.
        const bool divide = context_.first_parms_id() != context_.key_parms_id();

        auto u = allocate_poly(n, k, pool);
        // Holds both components one after the other, each as k blocks of n words. With k = 3,
        // component 1 for prime 2 starts at block 5.
        auto buf = allocate_poly(n, 2 * k, pool);
        auto factory = parms.random_generator();
        auto prng = factory->create();
        sample_poly_ternary(*prng, q, n, u.get());
        const Ciphertext &pk = public_key_.data();
        for (std::size_t j = 0; j < k; j++)
        {
            const Modulus &m = q[j];
            const NTTTables &tables = key_cd->small_ntt_tables()[j];
            std::uint64_t *uj = u.get() + j * n;
            // Transformed once per prime and then used for both components.
            ntt_negacyclic_harvey(uj, tables);
            for (std::size_t r = 0; r < 2; r++)
            {
                std::uint64_t *out = buf.get() + (r * k + j) * n;
                const std::uint64_t *p = pk.data(r) + j * n;
                for (std::size_t i = 0; i < n; i++)
                    out[i] = multiply_uint_mod(p[i], uj[i], m);
                inverse_ntt_negacyclic_harvey(out, tables);
            }
        }
        // Add the errors in coefficient form (same draw in every prime).
        auto e = allocate_poly(n, k, pool);
        for (std::size_t r = 0; r < 2; r++)
        {
            // Each component needs its own error. The buffer is reused, but the generator moves
            // on, so the second draw differs from the first.
            sample_poly_cbd(*prng, q, n, e.get());
            for (std::size_t j = 0; j < k; j++)
            {
                std::uint64_t *out = buf.get() + (r * k + j) * n;
                const std::uint64_t *ej = e.get() + j * n;
                for (std::size_t i = 0; i < n; i++)
                    out[i] = add_uint_mod(out[i], ej[i], q[j]);
            }
        }
        const parms_id_type target = context_.first_parms_id();
        destination.resize_for_overwrite(context_, target, 2);
        destination.is_ntt_form() = false;
        const std::size_t dk = divide ? k - 1 : k;
        for (std::size_t r = 0; r < 2; r++)
        {
            std::uint64_t *poly = buf.get() + r * k * n;
            // Has to run on all k blocks, since the last residue is needed for the rounding. The
            // result is in the first k - 1 blocks, so with k = 3 the copy below takes blocks 0 and
            // 1.
            if (divide)
                key_cd->rns_tool()->divide_and_round_q_last_inplace(poly);
            std::copy(poly, poly + dk * n, destination.data(r));
        }
    }

    void Encryptor::encrypt_zero(Ciphertext &destination, MemoryPoolHandle pool) const
    {
        auto cd = context_.first_context_data();
        if (cd->parms().scheme() != scheme_type::bfv)
            throw std::invalid_argument("unsupported scheme");
        if (!has_public_key_)
            throw std::logic_error("public key is not set");
        // Built aside and moved at the end, so an exception leaves destination as it was.
        Ciphertext tmp;
        encrypt_zero_internal(tmp, pool);
        destination = std::move(tmp);
    }

    void Encryptor::encrypt(const Plaintext &plain, Ciphertext &destination, MemoryPoolHandle pool) const
    {
        check_plain(plain);
        if (!has_public_key_)
            throw std::logic_error("public key is not set");
        if (!pool)
            throw std::invalid_argument("pool is uninitialized");
        Ciphertext tmp;
        encrypt_zero_internal(tmp, pool);
        add_scaled_plain(plain, tmp);
        destination = std::move(tmp);
    }

    // Writing Q as t floor(Q / t) + (Q mod t) keeps the rounding in 128-bit arithmetic. With Q =
    // 35, t = 4 and m = 3, the parts are 8 * 3 = 24 and floor((3 * 3 + 2) / 4) = 2, so 26 is
    // added, which is 26.25 rounded.
    void Encryptor::add_scaled_plain(const Plaintext &plain, Ciphertext &ct) const
    {
        auto cd = context_.first_context_data();
        // c0 += round(Q m / t) = floor(Q / t) m + floor(((Q mod t) m + floor(t / 2)) / t).
        const auto &q = cd->parms().coeff_modulus();
        const std::size_t n = cd->parms().poly_modulus_degree();
        const std::uint64_t t = cd->parms().plain_modulus().value();
        const std::uint64_t rt = cd->coeff_modulus_mod_plain_modulus();
        const std::uint64_t half_t = t >> 1;
        // May be less than n. The missing coefficients are zero and would add nothing, so the rest
        // of c0 is left alone.
        const std::size_t count = plain.coeff_count();
        auto fix = allocate_uint(count, MemoryManager::GetPool());
        // A double carries 53 bits, so the quotient estimated from it can miss in either
        // direction; the two loops below settle it.
        const double inv_t = 1.0 / static_cast<double>(t);
        for (std::size_t i = 0; i < count; i++)
        {
            // Quotient of z < 2^(2 * 61) by t: a floating estimate, then exact correction.
            const u128 z = static_cast<u128>(rt) * plain[i] + half_t;
            std::uint64_t est = static_cast<std::uint64_t>(static_cast<double>(z) * inv_t);
            u128 prod = static_cast<u128>(est) * t;
            // Runs first so that prod is at most z; the unsigned z - prod in the next loop would
            // wrap otherwise.
            while (prod > z)
            {
                est--;
                prod -= t;
            }
            while (z - prod >= t)
            {
                est++;
                prod += t;
            }
            fix[i] = est;
        }
        std::uint64_t *c0 = ct.data(0);
        for (std::size_t j = 0; j < q.size(); j++)
        {
            const MultiplyUIntModOperand delta = cd->coeff_div_plain_modulus()[j];
            std::uint64_t *cj = c0 + j * n;
            for (std::size_t i = 0; i < count; i++)
            {
                std::uint64_t v = multiply_uint_mod(plain[i], delta, q[j]);
                // The correction is bounded by t, not by q_j, so it is reduced before the modular
                // addition.
                v = add_uint_mod(v, barrett_reduce_64(fix[i], q[j]), q[j]);
                cj[i] = add_uint_mod(cj[i], v, q[j]);
            }
        }
    }

    // Produces c1 = a and c0 = -(a s + e) plus the scaled message, so c0 + c1 s leaves the message
    // and a small error. No prime is divided out.
    void Encryptor::encrypt_symmetric(const Plaintext &plain, Ciphertext &destination, MemoryPoolHandle pool) const
    {
        check_plain(plain);
        if (!has_secret_key_)
            throw std::logic_error("secret key is not set");
        if (!pool)
            throw std::invalid_argument("pool is uninitialized");
        auto cd = context_.first_context_data();
        const auto &parms = cd->parms();
        const std::size_t n = parms.poly_modulus_degree();
        const auto &q = parms.coeff_modulus();
        const std::size_t k = q.size();
        Ciphertext ct;
        ct.resize_for_overwrite(context_, context_.first_parms_id(), 2);
        auto factory = parms.random_generator();
        auto seeded = factory->create();
        const prng_seed_type seed = seeded->seed();
        // a is uniform in coefficient form at this level, so a seed reproduces it on load.
        sample_poly_uniform(*seeded, q, n, ct.data(1));
        // The seed of the first generator is stored with the ciphertext, so the error must come
        // from another one; drawn from the same stream, it could be recomputed from the seed.
        auto noise = factory->create();
        // c0 doubles as the error buffer until the loop below folds in a s.
        sample_poly_cbd(*noise, q, n, ct.data(0));
        auto tmp = allocate_poly(n, 1, pool);
        const std::uint64_t *s = secret_key_.data().data();
        for (std::size_t j = 0; j < k; j++)
        {
            const NTTTables &tables = cd->small_ntt_tables()[j];
            const std::uint64_t *aj = ct.data(1) + j * n;
            // Works on a copy because c1 must stay in coefficient form, exactly as sampled.
            std::copy(aj, aj + n, tmp.get());
            ntt_negacyclic_harvey(tmp.get(), tables);
            const std::uint64_t *sj = s + j * n;
            for (std::size_t i = 0; i < n; i++)
                tmp[i] = multiply_uint_mod(tmp[i], sj[i], q[j]);
            inverse_ntt_negacyclic_harvey(tmp.get(), tables);
            std::uint64_t *c0 = ct.data(0) + j * n;
            // The error is negated along with a s, which does no harm since it is small with
            // either sign.
            for (std::size_t i = 0; i < n; i++)
                c0[i] = negate_uint_mod(add_uint_mod(tmp[i], c0[i], q[j]), q[j]);
        }
        add_scaled_plain(plain, ct);
        // From here the seed stands for c1, so c1 must not be changed any more without dropping
        // the seed.
        ct.set_seed(seed);
        destination = std::move(ct);
    }
} // namespace bfv
