/*
 * Decides whether plaintexts, ciphertexts and keys fit a given context before their data is used.
 * Each check first settles the parameter level and the shape, and only then lets residues_below
 * walk the raw buffer, because that walk trusts the sizes it is given. Plaintexts and ciphertexts
 * must belong to a data level, keys to the key level. Key-switching keys are checked through the
 * public keys they hold, and Galois and relinearization keys build on that check.
 */
#include "bfv/valcheck.h"

namespace bfv
{
    namespace util
    {
        // Reads polys * q.size() * n words, so callers must have matched the buffer size first.
        // With polys = 0 it reads nothing and returns true.
        bool residues_below(const std::uint64_t *data, std::size_t polys, std::size_t n, const std::vector<Modulus> &q)
        {
            const std::size_t k = q.size();
            for (std::size_t p = 0; p < polys; p++)
            {
                for (std::size_t j = 0; j < k; j++)
                {
                    const std::uint64_t qv = q[j].value();
                    // Blocks run modulus by modulus within each polynomial: with k = 3, polynomial
                    // 1 and modulus 2 start at word 5 * n.
                    const std::uint64_t *b = data + (p * k + j) * n;
                    // Failures are gathered over the whole block and tested once after it, so the
                    // inner loop has no early exit.
                    std::uint64_t bad = 0;
                    for (std::size_t i = 0; i < n; i++)
                        bad |= static_cast<std::uint64_t>(b[i] >= qv);
                    if (bad)
                        return false;
                }
            }
            return true;
        }
    } // namespace util

    namespace
    {
        // Accepts the first data level and levels with a smaller chain index; a level above the
        // first, such as one reserved for keys, is refused.
        bool is_data_level(const SEALContext &context, const SEALContext::ContextData &cd)
        {
            auto first = context.first_context_data();
            return first && cd.chain_index() <= first->chain_index();
        }
    } // namespace

    bool is_metadata_valid_for(const Plaintext &in, const SEALContext &context)
    {
        if (!context.parameters_set())
            return false;
        // Outside NTT form the plaintext is not tied to a level: its parms_id is not consulted,
        // and fewer than N coefficients, even none, are accepted.
        if (!in.is_ntt_form())
        {
            auto cd = context.first_context_data();
            return in.coeff_count() <= cd->parms().poly_modulus_degree();
        }
        // In NTT form the level fixes the moduli, so the count must be exactly N times their
        // number.
        auto cd = context.get_context_data(in.parms_id());
        if (!cd || !is_data_level(context, *cd))
            return false;
        return in.coeff_count() == cd->parms().poly_modulus_degree() * cd->parms().coeff_modulus().size();
    }

    bool is_valid_for(const Plaintext &in, const SEALContext &context)
    {
        if (!is_metadata_valid_for(in, context))
            return false;
        if (!in.is_ntt_form())
        {
            // Coefficients here are integers modulo the plain modulus, not residues of the
            // ciphertext primes, so t is the only limit.
            const std::uint64_t t = context.first_context_data()->parms().plain_modulus().value();
            for (std::size_t i = 0; i < in.coeff_count(); i++)
                if (in[i] >= t)
                    return false;
            return true;
        }
        // The metadata check has already shown that this lookup succeeds and that the buffer holds
        // one full polynomial.
        auto cd = context.get_context_data(in.parms_id());
        return util::residues_below(in.data(), 1, cd->parms().poly_modulus_degree(), cd->parms().coeff_modulus());
    }

    bool is_metadata_valid_for(const Ciphertext &in, const SEALContext &context)
    {
        if (!context.parameters_set())
            return false;
        auto cd = context.get_context_data(in.parms_id());
        if (!cd || !is_data_level(context, *cd))
            return false;
        // Size 0 is an empty ciphertext and size 2 the usual pair; sizes such as 1 or 3 are
        // refused. The NTT flag is not examined.
        const auto &p = cd->parms();
        return in.poly_modulus_degree() == p.poly_modulus_degree() && in.coeff_modulus_size() == p.coeff_modulus().size() &&
               (in.size() == 0 || in.size() == 2);
    }

    bool is_valid_for(const Ciphertext &in, const SEALContext &context)
    {
        if (!is_metadata_valid_for(in, context))
            return false;
        auto cd = context.get_context_data(in.parms_id());
        const auto &p = cd->parms();
        // The recorded dimensions are compared with the real word count, since residues_below
        // relies on them for its reads. An empty ciphertext passes only with an empty buffer.
        if (in.uint64_count() != in.size() * p.poly_modulus_degree() * p.coeff_modulus().size())
            return false;
        return util::residues_below(in.data(), in.size(), p.poly_modulus_degree(), p.coeff_modulus());
    }

    bool is_valid_for(const SecretKey &in, const SEALContext &context)
    {
        // Keys live at the key level alone, so the id must match exactly instead of being looked
        // up in the chain.
        if (!context.parameters_set() || in.parms_id() != context.key_parms_id())
            return false;
        auto cd = context.key_context_data();
        const auto &p = cd->parms();
        if (in.data().coeff_count() != p.poly_modulus_degree() * p.coeff_modulus().size())
            return false;
        return util::residues_below(in.data().data(), 1, p.poly_modulus_degree(), p.coeff_modulus());
    }

    bool is_valid_for(const PublicKey &in, const SEALContext &context)
    {
        if (!context.parameters_set() || in.parms_id() != context.key_parms_id())
            return false;
        const Ciphertext &ct = in.data();
        auto cd = context.key_context_data();
        const auto &p = cd->parms();
        // The key must be a pair in NTT form over all key-level primes, and the word count must
        // agree before two polynomials are read.
        if (!ct.is_ntt_form() || ct.size() != 2 || ct.poly_modulus_degree() != p.poly_modulus_degree() ||
            ct.coeff_modulus_size() != p.coeff_modulus().size() ||
            ct.uint64_count() != 2 * p.poly_modulus_degree() * p.coeff_modulus().size())
            return false;
        return util::residues_below(ct.data(), 2, p.poly_modulus_degree(), p.coeff_modulus());
    }

    bool is_valid_for(const KSwitchKeys &in, const SEALContext &context)
    {
        if (!context.parameters_set() || in.parms_id() != context.key_parms_id() || !context.using_keyswitching())
            return false;
        // One key per prime of the first data level: with three such primes, every non-empty entry
        // needs exactly three.
        const std::size_t decomp = context.first_context_data()->parms().coeff_modulus().size();
        for (const auto &key : in.data())
        {
            // An empty slot marks a key that was not generated, which is allowed because entries
            // are found by index.
            if (key.empty())
                continue;
            if (key.size() != decomp)
                return false;
            for (const auto &pk : key)
                if (!is_valid_for(pk, context))
                    return false;
        }
        return true;
    }

    bool is_valid_for(const GaloisKeys &in, const SEALContext &context)
    {
        // The cast selects the KSwitchKeys overload; without it the call would resolve to this
        // function and recurse forever. With N = 8 the last slot, 7, stands for element 15, below
        // 16.
        if (!is_valid_for(static_cast<const KSwitchKeys &>(in), context))
            return false;
        // Index i stands for element 2i + 1, which must be below 2N.
        return in.data().size() <= context.key_context_data()->parms().poly_modulus_degree();
    }

    bool is_valid_for(const RelinKeys &in, const SEALContext &context)
    {
        // The same cast avoids self-recursion here; no limit on the number of entries is added.
        return is_valid_for(static_cast<const KSwitchKeys &>(in), context);
    }
} // namespace bfv
