/*
 * Runs homomorphic operations on two-polynomial BFV ciphertexts: addition, plaintext products, NTT
 * conversion, modulus switching and slot rotation. Each polynomial is stored as one block of n
 * residues per coefficient prime, so the loops index by polynomial r, prime j and offset j * n.
 * Public operations check level, form and size first, because the inner loops rely on those
 * checks. Most copying variants work on a temporary and move it into the destination last; modulus
 * switching reverses this, with the in-place form calling the copying one. Rotations go from
 * rotate_internal to apply_galois_inplace, which permutes the polynomials and then calls
 * switch_key_inplace to return to the original secret key.
 */
#include "bfv/evaluator.h"
#include "bfv/util/numth.h"
#include "bfv/valcheck.h"
#include <algorithm>
#include <stdexcept>

namespace bfv
{
    using namespace util;

    namespace
    {
        // A transparent ciphertext can be read without the secret key, because the part that is
        // multiplied by the key is zero. The callers run this on a finished result, so their
        // output has already been written when it throws.
        void throw_if_transparent(const Ciphertext &ct)
        {
            if (ct.is_transparent())
                throw std::logic_error("result ciphertext is transparent");
        }

        // Multiplies into a. On values in NTT form this slot-by-slot product equals polynomial
        // multiplication modulo X^n + 1, so both operands must have been transformed with the
        // tables of the same prime q.
        void multiply_poly_pointwise(std::uint64_t *a, const std::uint64_t *b, std::size_t n, const Modulus &q)
        {
            for (std::size_t i = 0; i < n; i++)
                a[i] = multiply_uint_mod(a[i], b[i], q);
        }
    } // namespace

    // Refusing bad parameters here lets the other methods dereference first_context_data() without
    // a null check.
    Evaluator::Evaluator(const SEALContext &context) : context_(context)
    {
        if (!context_.parameters_set())
            throw std::invalid_argument("encryption parameters are not set correctly");
    }

    // Full validation for operations that go on to transform, multiply or switch residues. The
    // size test matters to the loops, which visit exactly polynomials 0 and 1.
    void Evaluator::check_ciphertext(const Ciphertext &encrypted) const
    {
        if (!is_valid_for(encrypted, context_))
            throw std::invalid_argument("encrypted is not valid for encryption parameters");
        if (context_.first_context_data()->parms().scheme() != scheme_type::bfv)
            throw std::invalid_argument("unsupported scheme");
        if (encrypted.size() != 2)
            throw std::invalid_argument("encrypted size must be 2");
    }

    // Cheaper counterpart of check_ciphertext: it compares metadata and buffer length without
    // looking at the residues. The length must be size * n * k words; for size 2, n = 4096 and two
    // primes that is 16384.
    void Evaluator::check_ciphertext_shape(const Ciphertext &encrypted) const
    {
        auto cd = context_.get_context_data(encrypted.parms_id());
        // The metadata test has to stay first: cd is dereferenced only when it has passed, which
        // keeps an unknown parms_id from reaching cd->parms().
        if (!is_metadata_valid_for(encrypted, context_) ||
            encrypted.uint64_count() != encrypted.size() * cd->parms().poly_modulus_degree() * cd->parms().coeff_modulus().size())
            throw std::invalid_argument("encrypted is not valid for encryption parameters");
        if (context_.first_context_data()->parms().scheme() != scheme_type::bfv)
            throw std::invalid_argument("unsupported scheme");
        if (encrypted.size() != 2)
            throw std::invalid_argument("encrypted size must be 2");
    }

    // Adds residue by residue, prime by prime. Both operands must be at the same level and in the
    // same form, since otherwise equal positions would belong to different primes or
    // representations. Passing the same object twice doubles it, because each pair is read before
    // its slot is written.
    void Evaluator::add_inplace(Ciphertext &encrypted1, const Ciphertext &encrypted2) const
    {
        // Addition is linear work on reduced residues; the residue scan would double its cost,
        // so only the shape is checked here (residues >= q would only give an invalid result).
        check_ciphertext_shape(encrypted1);
        check_ciphertext_shape(encrypted2);
        if (encrypted1.parms_id() != encrypted2.parms_id())
            throw std::invalid_argument("encrypted1 and encrypted2 parameter mismatch");
        if (encrypted1.is_ntt_form() != encrypted2.is_ntt_form())
            throw std::invalid_argument("NTT form mismatch");
        auto cd = context_.get_context_data(encrypted1.parms_id());
        const auto &q = cd->parms().coeff_modulus();
        const std::size_t n = cd->parms().poly_modulus_degree();
        for (std::size_t r = 0; r < 2; r++)
        {
            for (std::size_t j = 0; j < q.size(); j++)
            {
                std::uint64_t *a = encrypted1.data(r) + j * n;
                const std::uint64_t *b = encrypted2.data(r) + j * n;
                const std::uint64_t qv = q[j].value();
                for (std::size_t i = 0; i < n; i++)
                {
                    // Reduced inputs give s < 2q, so one conditional subtraction is enough. With q
                    // = 97, 60 + 50 = 110 becomes 13, while 40 + 50 = 90 stays as it is.
                    std::uint64_t s = a[i] + b[i];
                    a[i] = s >= qv ? s - qv : s;
                }
            }
        }
        throw_if_transparent(encrypted1);
    }

    void Evaluator::add(const Ciphertext &encrypted1, const Ciphertext &encrypted2, Ciphertext &destination) const
    {
        // Addition commutes, so when the second operand is the destination the first can be added
        // straight into it without a temporary copy.
        if (&encrypted2 == &destination)
        {
            add_inplace(destination, encrypted1);
            return;
        }
        Ciphertext tmp = encrypted1;
        add_inplace(tmp, encrypted2);
        destination = std::move(tmp);
    }

    // Writes the plaintext as residues modulo prime j of the given level, with coefficients from
    // the threshold upwards standing for negative numbers. This keeps the multiplier small, and so
    // the noise growth of a product. For t = 17, threshold 9, q = 97 and increment 80, the
    // coefficient 16 becomes 96, which is -1 modulo 97, while 3 stays 3.
    void Evaluator::lift_plain(const Plaintext &plain, const SEALContext::ContextData &cd, std::size_t j, std::uint64_t *out) const
    {
        const Modulus &q = cd.parms().coeff_modulus()[j];
        const std::size_t n = cd.parms().poly_modulus_degree();
        const std::uint64_t threshold = cd.plain_upper_half_threshold();
        const std::uint64_t increment = cd.plain_upper_half_increment()[j];
        const std::size_t count = std::min(plain.coeff_count(), n);
        // Coefficients of a valid plaintext are below t, so t <= q means they are already reduced
        // and the Barrett step can be skipped.
        const bool small = cd.parms().plain_modulus().value() <= q.value();
        for (std::size_t i = 0; i < count; i++)
        {
            std::uint64_t u = plain[i];
            std::uint64_t v = small ? u : barrett_reduce_64(u, q);
            // The comparison uses u, not v: the threshold applies to the coefficient modulo t, and
            // reduction modulo a smaller q could move it to the other side.
            out[i] = u >= threshold ? add_uint_mod(v, increment, q) : v;
        }
        // A plaintext may hold fewer than n coefficients. The output buffer is not cleared
        // beforehand, and the NTT reads all n words, so the tail must be zeroed.
        std::fill(out + count, out + n, 0);
    }

    void Evaluator::multiply_plain_inplace(Ciphertext &encrypted, const Plaintext &plain, MemoryPoolHandle pool) const
    {
        check_ciphertext(encrypted);
        if (encrypted.is_ntt_form() != plain.is_ntt_form())
            throw std::invalid_argument("NTT form mismatch");
        if (!is_valid_for(plain, context_))
            throw std::invalid_argument("plain is not valid for encryption parameters");
        // An NTT plaintext holds residues for the primes of one particular level, so it can only
        // meet a ciphertext at that level. A coefficient-form plaintext has no such tie, as it is
        // lifted to the ciphertext's level below.
        if (plain.is_ntt_form() && plain.parms_id() != encrypted.parms_id())
            throw std::invalid_argument("encrypted and plain parameter mismatch");
        // Tested before any residue changes, so a zero plaintext leaves the ciphertext as it was.
        if (plain.is_zero())
            throw std::logic_error("result ciphertext is transparent");
        auto cd = context_.get_context_data(encrypted.parms_id());
        const auto &q = cd->parms().coeff_modulus();
        const std::size_t n = cd->parms().poly_modulus_degree();
        // In place: the plaintext is non-zero, so only a product that vanishes slot by slot (NTT
        // zeros of c1 meeting those of the plaintext) can still be transparent below.
        Ciphertext &result = encrypted;
        if (encrypted.is_ntt_form())
        {
            for (std::size_t r = 0; r < 2; r++)
                for (std::size_t j = 0; j < q.size(); j++)
                    multiply_poly_pointwise(result.data(r) + j * n, plain.data() + j * n, n, q[j]);
        }
        else
        {
            // One n-word buffer serves all primes, since the plaintext is lifted and transformed
            // afresh for each. Both ciphertext polynomials then reuse that transform, giving five
            // transforms per prime: one for the plaintext, two forward and two inverse.
            auto lifted = allocate_poly(n, 1, pool);
            for (std::size_t j = 0; j < q.size(); j++)
            {
                const NTTTables &tables = cd->small_ntt_tables()[j];
                lift_plain(plain, *cd, j, lifted.get());
                ntt_negacyclic_harvey(lifted.get(), tables);
                for (std::size_t r = 0; r < 2; r++)
                {
                    std::uint64_t *c = result.data(r) + j * n;
                    ntt_negacyclic_harvey(c, tables);
                    multiply_poly_pointwise(c, lifted.get(), n, q[j]);
                    inverse_ntt_negacyclic_harvey(c, tables);
                }
            }
        }
        throw_if_transparent(result);
    }

    void Evaluator::multiply_plain(const Ciphertext &encrypted, const Plaintext &plain, Ciphertext &destination, MemoryPoolHandle pool) const
    {
        Ciphertext tmp = encrypted;
        multiply_plain_inplace(tmp, plain, std::move(pool));
        destination = std::move(tmp);
    }

    // Turns a plaintext modulo t into one block of n residues per prime of the chosen level, ready
    // for products with NTT ciphertexts at that level. The input must be in coefficient form,
    // because lift_plain interprets coefficients, not NTT values.
    void Evaluator::transform_to_ntt_inplace(Plaintext &plain, parms_id_type parms_id, MemoryPoolHandle pool) const
    {
        if (!is_valid_for(plain, context_))
            throw std::invalid_argument("plain is not valid for encryption parameters");
        if (plain.is_ntt_form())
            throw std::invalid_argument("plain is already in NTT form");
        auto cd = context_.get_context_data(parms_id);
        // Chain indices fall as primes are dropped, so an index above the first data level belongs
        // to the key level, which also contains the special prime and carries no data.
        if (!cd || cd->chain_index() > context_.first_context_data()->chain_index())
            throw std::invalid_argument("parms_id is not valid for the current context");
        if (!pool)
            throw std::logic_error("pool not initialized");
        const auto &q = cd->parms().coeff_modulus();
        const std::size_t n = cd->parms().poly_modulus_degree();
        // The result takes n * k words and the lift for each prime reads the original coefficients
        // again, so it cannot be built over the source. The buffer needs no clearing because
        // lift_plain fills each block completely.
        Plaintext result;
        result.resize_for_overwrite(n * q.size());
        for (std::size_t j = 0; j < q.size(); j++)
        {
            lift_plain(plain, *cd, j, result.data() + j * n);
            ntt_negacyclic_harvey(result.data() + j * n, cd->small_ntt_tables()[j]);
        }
        // Records the level whose primes were used; multiply_plain_inplace compares this id with
        // the ciphertext's.
        result.parms_id() = parms_id;
        plain = std::move(result);
    }

    void Evaluator::transform_to_ntt(const Plaintext &plain, parms_id_type parms_id, Plaintext &destination, MemoryPoolHandle pool) const
    {
        Plaintext tmp = plain;
        transform_to_ntt_inplace(tmp, parms_id, std::move(pool));
        destination = std::move(tmp);
    }

    void Evaluator::transform_to_ntt_inplace(Ciphertext &encrypted) const
    {
        check_ciphertext(encrypted);
        if (encrypted.is_ntt_form())
            throw std::invalid_argument("encrypted is already in NTT form");
        auto cd = context_.get_context_data(encrypted.parms_id());
        const std::size_t n = cd->parms().poly_modulus_degree();
        const std::size_t k = cd->parms().coeff_modulus().size();
        for (std::size_t r = 0; r < 2; r++)
            for (std::size_t j = 0; j < k; j++)
                ntt_negacyclic_harvey(encrypted.data(r) + j * n, cd->small_ntt_tables()[j]);
        // The flag changes only after both polynomials are transformed for all primes, so it
        // describes the whole ciphertext. The other methods choose their branch, or refuse the
        // input, by this flag.
        encrypted.is_ntt_form() = true;
    }

    void Evaluator::transform_to_ntt(const Ciphertext &encrypted, Ciphertext &destination) const
    {
        Ciphertext tmp = encrypted;
        transform_to_ntt_inplace(tmp);
        destination = std::move(tmp);
    }

    void Evaluator::transform_from_ntt_inplace(Ciphertext &encrypted) const
    {
        check_ciphertext(encrypted);
        if (!encrypted.is_ntt_form())
            throw std::invalid_argument("encrypted is not in NTT form");
        auto cd = context_.get_context_data(encrypted.parms_id());
        const std::size_t n = cd->parms().poly_modulus_degree();
        const std::size_t k = cd->parms().coeff_modulus().size();
        for (std::size_t r = 0; r < 2; r++)
            for (std::size_t j = 0; j < k; j++)
                inverse_ntt_negacyclic_harvey(encrypted.data(r) + j * n, cd->small_ntt_tables()[j]);
        encrypted.is_ntt_form() = false;
    }

    void Evaluator::transform_from_ntt(const Ciphertext &encrypted, Ciphertext &destination) const
    {
        Ciphertext tmp = encrypted;
        transform_from_ntt_inplace(tmp);
        destination = std::move(tmp);
    }

    // Drops the last prime of the current level by dividing both polynomials by it with rounding.
    // The message survives because BFV scales it by Q / t, and Q shrinks by the same factor.
    // Coefficient form is required since rounding acts on coefficient values, not on NTT values.
    void Evaluator::mod_switch_to_next(const Ciphertext &encrypted, Ciphertext &destination, MemoryPoolHandle pool) const
    {
        check_ciphertext(encrypted);
        if (encrypted.is_ntt_form())
            throw std::invalid_argument("BFV encrypted cannot be in NTT form");
        auto cd = context_.get_context_data(encrypted.parms_id());
        auto next = cd->next_context_data();
        if (!next)
            throw std::invalid_argument("end of modulus switching chain reached");
        if (!pool)
            throw std::logic_error("pool not initialized");
        // Building the result separately allows encrypted and destination to be the same object,
        // which mod_switch_to_next_inplace and the loop in mod_switch_to depend on.
        Ciphertext result;
        result.resize_for_overwrite(context_, next->parms_id(), 2);
        for (std::size_t r = 0; r < 2; r++)
            cd->rns_tool()->divide_and_round_q_last(encrypted.data(r), result.data(r));
        destination = std::move(result);
    }

    void Evaluator::mod_switch_to_next_inplace(Ciphertext &encrypted, MemoryPoolHandle pool) const
    {
        mod_switch_to_next(encrypted, encrypted, std::move(pool));
    }

    // Walks down the chain one prime at a time until the requested level is reached. Dropped
    // primes cannot be restored, so a target with a higher chain index is refused.
    void Evaluator::mod_switch_to(const Ciphertext &encrypted, parms_id_type parms_id, Ciphertext &destination, MemoryPoolHandle pool) const
    {
        auto from = context_.get_context_data(encrypted.parms_id());
        auto to = context_.get_context_data(parms_id);
        if (!from || !to)
            throw std::invalid_argument("parms_id is not valid for encryption parameters");
        if (from->chain_index() < to->chain_index())
            throw std::invalid_argument("cannot switch to higher level modulus");
        Ciphertext tmp = encrypted;
        while (tmp.parms_id() != parms_id)
            mod_switch_to_next(tmp, tmp, pool);
        // When the ciphertext is already at the target level the loop does not run, and this is
        // then the only full validation it gets.
        check_ciphertext(tmp);
        destination = std::move(tmp);
    }

    void Evaluator::mod_switch_to_inplace(Ciphertext &encrypted, parms_id_type parms_id, MemoryPoolHandle pool) const
    {
        mod_switch_to(encrypted, parms_id, encrypted, std::move(pool));
    }

    // Checks only the key set as a whole. The shape of the key actually used is checked in
    // switch_key_inplace.
    void Evaluator::check_galois_keys(const GaloisKeys &galois_keys) const
    {
        if (galois_keys.parms_id() != context_.key_parms_id() || !context_.using_keyswitching())
            throw std::invalid_argument("galois_keys is not valid for encryption parameters");
    }

    // Expects c1 to belong to a different secret key and rewrites the pair for the usual one. The
    // residues of c1 modulo each q_j act as digits; each digit is multiplied by key entry j, and
    // the sum is kept modulo the level's primes and the special prime P. Dividing by P afterwards
    // shrinks the noise added by the keys. Input and output are in coefficient form.
    void Evaluator::switch_key_inplace(Ciphertext &encrypted, const std::vector<PublicKey> &key, MemoryPoolHandle pool) const
    {
        auto cd = context_.get_context_data(encrypted.parms_id());
        auto key_cd = context_.key_context_data();
        const auto &key_q = key_cd->parms().coeff_modulus();
        const std::size_t key_k = key_q.size();
        const std::size_t n = cd->parms().poly_modulus_degree();
        const std::size_t l = cd->parms().coeff_modulus().size();
        const std::size_t decomp = context_.first_context_data()->parms().coeff_modulus().size();
        // Keys hold one entry per prime of the first data level. A ciphertext at a lower level has
        // fewer digits and uses just the first l entries.
        if (key.size() != decomp || l > decomp)
            throw std::invalid_argument("galois_keys is not valid for encryption parameters");
        for (const auto &pk : key)
        {
            const Ciphertext &kc = pk.data();
            if (kc.size() != 2 || kc.parms_id() != context_.key_parms_id() || kc.coeff_modulus_size() != key_k ||
                kc.poly_modulus_degree() != n || kc.uint64_count() != 2 * key_k * n)
                throw std::invalid_argument("galois_keys is not valid for encryption parameters");
        }
        if (!pool)
            throw std::logic_error("pool not initialized");

        // Target primes q_0..q_{l-1}, then the special prime P (key index key_k - 1).
        const std::size_t targets = l + 1;
        // Blocks 0 to targets - 1 collect the c0 part and the next targets blocks the c1 part.
        // With l = 2 there are three targets, so the residues modulo P sit in blocks 2 and 5.
        auto out = allocate_poly(n, 2 * targets, pool);
        auto digit = allocate_poly(n, 1, pool);
        // Lazy sums: 128-bit words, reset for every target prime before use.
        auto acc = allocate_uint(4 * n, pool);
        u128 *acc0 = reinterpret_cast<u128 *>(acc.get());
        u128 *acc1 = acc0 + n;
        const std::uint64_t *c = encrypted.data(1);
        for (std::size_t ti = 0; ti < targets; ti++)
        {
            const std::size_t ki = ti < l ? ti : key_k - 1;
            const Modulus &p = key_q[ki];
            const NTTTables &tables = key_cd->small_ntt_tables()[ki];
            // Bounds the sum of l products, each below 2^(2 * bits), so that it fits in 128 bits
            // and needs a single reduction at the end. For a 60-bit prime, l = 15 gives 120 + 4 =
            // 124 and is lazy; l = 16 gives 125 and reduces at every step.
            const bool lazy = 2 * p.bit_count() + significant_bits(l) <= 124;
            std::uint64_t *r0 = out.get() + ti * n;
            std::uint64_t *r1 = out.get() + (targets + ti) * n;
            if (lazy)
            {
                std::fill(acc0, acc0 + n, u128(0));
                std::fill(acc1, acc1 + n, u128(0));
            }
            else
            {
                std::fill(r0, r0 + n, 0);
                std::fill(r1, r1 + n, 0);
            }
            for (std::size_t j = 0; j < l; j++)
            {
                const std::uint64_t *cj = c + j * n;
                std::uint64_t *d = digit.get();
                // The digit is copied because the NTT works in place and c1 is read again for each
                // target prime. Under its own prime it is already reduced; under another it may be
                // too large: with p = 97 and q_j = 113, the digit 100 becomes 3.
                if (ki == j)
                    std::copy(cj, cj + n, d);
                else
                    for (std::size_t i = 0; i < n; i++)
                        d[i] = barrett_reduce_64(cj[i], p);
                ntt_negacyclic_harvey(d, tables);
                const std::uint64_t *b = key[j].data().data(0) + ki * n;
                const std::uint64_t *a = key[j].data().data(1) + ki * n;
                if (lazy)
                {
                    for (std::size_t i = 0; i < n; i++)
                    {
                        acc0[i] += static_cast<u128>(d[i]) * b[i];
                        acc1[i] += static_cast<u128>(d[i]) * a[i];
                    }
                }
                else
                {
                    for (std::size_t i = 0; i < n; i++)
                    {
                        r0[i] = add_uint_mod(r0[i], multiply_uint_mod(d[i], b[i], p), p);
                        r1[i] = add_uint_mod(r1[i], multiply_uint_mod(d[i], a[i], p), p);
                    }
                }
            }
            if (lazy)
            {
                for (std::size_t i = 0; i < n; i++)
                {
                    r0[i] = barrett_reduce_128(acc0[i], p);
                    r1[i] = barrett_reduce_128(acc1[i], p);
                }
            }
            // The products were summed in NTT form, but the rounded division below needs real
            // coefficients, so both sums are transformed back first.
            inverse_ntt_negacyclic_harvey(r0, tables);
            inverse_ntt_negacyclic_harvey(r1, tables);
        }

        // Divide by P with rounding and add: c0 += k0, c1 = k1.
        const Modulus &special = key_q[key_k - 1];
        const std::uint64_t half = special.value() >> 1;
        const RNSTool *rns = key_cd->rns_tool();
        for (std::size_t r = 0; r < 2; r++)
        {
            const std::uint64_t *last = out.get() + (r * targets + l) * n;
            for (std::size_t i = 0; i < l; i++)
            {
                const Modulus &q = key_q[i];
                const std::uint64_t hq = rns->half_q_last_mod_q()[i];
                const MultiplyUIntModOperand inv = rns->inv_q_last_mod_q()[i];
                const std::uint64_t *src = out.get() + (r * targets + i) * n;
                std::uint64_t *dst = encrypted.data(r) + i * n;
                for (std::size_t x = 0; x < n; x++)
                {
                    // Adding half before reducing modulo P and subtracting it again modulo q gives
                    // a centred remainder tau, which turns floor division into rounding. For P =
                    // 11, q = 97 and value 105: last = 6, half = 5, v = 0, tau = -5, and (105 + 5)
                    // / 11 = 10, the nearest integer to 9.55.
                    std::uint64_t v = last[x] + half;
                    v -= v >= special.value() ? special.value() : 0;
                    std::uint64_t tau = sub_uint_mod(barrett_reduce_64(v, q), hq, q);
                    std::uint64_t k = multiply_uint_mod(sub_uint_mod(src[x], tau, q), inv, q);
                    // c0 keeps its old value and gains a correction, whereas the old c1 has been
                    // fully absorbed into the sums and is replaced.
                    dst[x] = r == 0 ? add_uint_mod(dst[x], k, q) : k;
                }
            }
        }
    }

    // Applies the automorphism X -> X^galois_elt to both polynomials. The permuted c1 then matches
    // the equally permuted secret key, so the key switch must follow before the result can be
    // used. The input is replaced only at the end and stays intact if the key switch throws.
    void Evaluator::apply_galois_inplace(Ciphertext &encrypted, std::uint32_t galois_elt, const GaloisKeys &galois_keys, MemoryPoolHandle pool) const
    {
        check_ciphertext(encrypted);
        if (encrypted.is_ntt_form())
            throw std::invalid_argument("BFV encrypted cannot be in NTT form");
        check_galois_keys(galois_keys);
        auto cd = context_.get_context_data(encrypted.parms_id());
        const GaloisTool *tool = cd->galois_tool();
        if (!tool->is_valid_elt(galois_elt))
            throw std::invalid_argument("Galois element is not valid");
        if (!galois_keys.has_key(galois_elt))
            throw std::invalid_argument("Galois key not present");
        if (!pool)
            throw std::logic_error("pool not initialized");
        const auto &q = cd->parms().coeff_modulus();
        const std::size_t n = cd->parms().poly_modulus_degree();
        // Every word of the result is written by the permutation below.
        Ciphertext result;
        result.resize_for_overwrite(context_, encrypted.parms_id(), 2);
        for (std::size_t r = 0; r < 2; r++)
            for (std::size_t j = 0; j < q.size(); j++)
                tool->apply_galois(encrypted.data(r) + j * n, galois_elt, q[j], result.data(r) + j * n);
        switch_key_inplace(result, galois_keys.key(galois_elt), pool);
        encrypted = std::move(result);
    }

    void Evaluator::apply_galois(
        const Ciphertext &encrypted, std::uint32_t galois_elt, const GaloisKeys &galois_keys, Ciphertext &destination,
        MemoryPoolHandle pool) const
    {
        Ciphertext tmp = encrypted;
        apply_galois_inplace(tmp, galois_elt, galois_keys, std::move(pool));
        destination = std::move(tmp);
    }

    // Uses one key switch if a key for the exact step exists, and otherwise splits the step into
    // signed powers of two and recurses on each. It modifies its argument after every part, so a
    // key missing halfway leaves a partial rotation; rotate_rows_inplace therefore passes a
    // temporary.
    void Evaluator::rotate_internal(Ciphertext &encrypted, int steps, const GaloisKeys &galois_keys, MemoryPoolHandle pool) const
    {
        // Zero must return before the lookup, because get_elt_from_step(0) yields the element that
        // rotate_columns_inplace uses, not the identity.
        if (steps == 0)
            return;
        auto cd = context_.get_context_data(encrypted.parms_id());
        const GaloisTool *tool = cd->galois_tool();
        const std::uint32_t elt = tool->get_elt_from_step(steps);
        if (galois_keys.has_key(elt))
        {
            apply_galois_inplace(encrypted, elt, galois_keys, pool);
            return;
        }
        // Non-adjacent form of |steps|: a chain of power-of-two rotations.
        std::vector<int> naf;
        // Widened before negation, since the smallest int has no positive counterpart.
        long long v = steps < 0 ? -static_cast<long long>(steps) : steps;
        long long bit = 1;
        while (v)
        {
            if (v & 1)
            {
                // z is 1 when v ends in binary 01 and -1 when it ends in 11, so v - z is divisible
                // by 4 and no two neighbouring digits are both non-zero. For 7 this produces -1
                // and then 8, two rotations where plain binary would need three.
                long long z = 2 - (v & 3);
                naf.push_back(static_cast<int>(z * bit * (steps < 0 ? -1 : 1)));
                v -= z;
            }
            v >>= 1;
            bit <<= 1;
        }
        // A single term is the step itself, whose key was just found missing. Recursing on it
        // would never end, so this check also limits the recursion to one level of splitting.
        if (naf.size() == 1)
            throw std::invalid_argument("Galois key not present");
        const long long half = static_cast<long long>(cd->parms().poly_modulus_degree() >> 1);
        for (int z : naf)
        {
            // A row has n / 2 slots, so rotating by that amount changes nothing. With n = 16, the
            // step 7 splits into -1 and 8; the 8 is skipped and one rotation by -1 does the work.
            if (z == half || z == -half)
                continue;
            rotate_internal(encrypted, z, galois_keys, pool);
        }
    }

    // Rotates both rows of the batching matrix cyclically. Working on a copy means that encrypted
    // changes only once the whole chain of rotations has succeeded.
    void Evaluator::rotate_rows_inplace(Ciphertext &encrypted, int steps, const GaloisKeys &galois_keys, MemoryPoolHandle pool) const
    {
        check_ciphertext(encrypted);
        if (!context_.first_context_data()->qualifiers().using_batching)
            throw std::logic_error("encryption parameters do not support batching");
        check_galois_keys(galois_keys);
        if (steps == 0)
            return;
        auto cd = context_.get_context_data(encrypted.parms_id());
        cd->galois_tool()->get_elt_from_step(steps);
        Ciphertext tmp = encrypted;
        rotate_internal(tmp, steps, galois_keys, std::move(pool));
        encrypted = std::move(tmp);
    }

    void Evaluator::rotate_rows(
        const Ciphertext &encrypted, int steps, const GaloisKeys &galois_keys, Ciphertext &destination, MemoryPoolHandle pool) const
    {
        Ciphertext tmp = encrypted;
        rotate_rows_inplace(tmp, steps, galois_keys, std::move(pool));
        destination = std::move(tmp);
    }

    // Swaps the two rows of the batching matrix. Step 0 is the tool's code for this swap, and the
    // operation needs its own Galois key, as there is no fallback to a chain of other rotations.
    void Evaluator::rotate_columns_inplace(Ciphertext &encrypted, const GaloisKeys &galois_keys, MemoryPoolHandle pool) const
    {
        check_ciphertext(encrypted);
        if (!context_.first_context_data()->qualifiers().using_batching)
            throw std::logic_error("encryption parameters do not support batching");
        auto cd = context_.get_context_data(encrypted.parms_id());
        apply_galois_inplace(encrypted, cd->galois_tool()->get_elt_from_step(0), galois_keys, std::move(pool));
    }

    void Evaluator::rotate_columns(
        const Ciphertext &encrypted, const GaloisKeys &galois_keys, Ciphertext &destination, MemoryPoolHandle pool) const
    {
        Ciphertext tmp = encrypted;
        rotate_columns_inplace(tmp, galois_keys, std::move(pool));
        destination = std::move(tmp);
    }
} // namespace bfv
