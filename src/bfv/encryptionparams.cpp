/*
 * Builds an encryption parameter set and gives it an identity. The constructor and each setter
 * here check the value against the scheme, store it and end by hashing the scheme, degree, primes
 * and plain modulus into parms_id_. Other code uses that id to find levels and to compare
 * parameter sets.
 */
#include "bfv/encryptionparams.h"
#include <cstring>
#include <openssl/evp.h>
#include <stdexcept>
#include "utils/openssl_reason.h"

namespace bfv
{
    EncryptionParameters::EncryptionParameters(scheme_type scheme) : scheme_(scheme)
    {
        // An enum class can hold an integer cast from outside, so values that match no enumerator
        // are refused here.
        switch (scheme)
        {
        case scheme_type::none:
        case scheme_type::bfv:
        case scheme_type::ckks:
        case scheme_type::bgv:
            break;
        default:
            throw std::invalid_argument("unsupported scheme");
        }
        compute_parms_id();
    }

    void EncryptionParameters::set_poly_modulus_degree(std::size_t n)
    {
        // Zero is accepted even without a scheme, since it equals the unset state.
        if (scheme_ == scheme_type::none && n)
            throw std::logic_error("poly_modulus_degree is not supported for this scheme");
        poly_modulus_degree_ = n;
        compute_parms_id();
    }

    void EncryptionParameters::set_coeff_modulus(const std::vector<Modulus> &coeff_modulus)
    {
        if (scheme_ == scheme_type::none && !coeff_modulus.empty())
            throw std::logic_error("coeff_modulus is not supported for this scheme");
        // Tested before the assignment, so a refused list leaves the primes and the id as they
        // were.
        if (coeff_modulus.size() > 64)
            throw std::invalid_argument("coeff_modulus is invalid");
        coeff_modulus_ = coeff_modulus;
        compute_parms_id();
    }

    void EncryptionParameters::set_plain_modulus(const Modulus &plain_modulus)
    {
        // Under ckks or none only a zero modulus passes.
        if (scheme_ != scheme_type::bfv && scheme_ != scheme_type::bgv && !plain_modulus.is_zero())
            throw std::logic_error("plain_modulus is not supported for this scheme");
        plain_modulus_ = plain_modulus;
        compute_parms_id();
    }

    void EncryptionParameters::compute_parms_id()
    {
        std::vector<std::uint64_t> words;
        words.push_back(static_cast<std::uint64_t>(scheme_));
        words.push_back(poly_modulus_degree_);
        // Writing the count before the primes keeps the layout unambiguous: two primes give six
        // words, 48 bytes, with the plain modulus last. The order of the primes matters, so a
        // reordered list gets another id.
        words.push_back(coeff_modulus_.size());
        for (const auto &q : coeff_modulus_)
            words.push_back(q.value());
        words.push_back(plain_modulus_.value());
        unsigned char digest[32];
        unsigned int len = 0;
        ERR_clear_error(); // a failure's reason is then the digest's own
        if (EVP_Digest(words.data(), words.size() * sizeof(std::uint64_t), digest, &len, EVP_sha256(), nullptr) != 1)
        {
            // The digest allocates its context: memory refused there is std::bad_alloc.
            (void)vesk::reason_unless_memory();
            throw std::runtime_error("SHA-256 failed");
        }
        if (len != 32)
            throw std::runtime_error("SHA-256 failed");
        std::memcpy(parms_id_.data(), digest, 32);
        // Zero is reserved as the mark for no level, so a digest of all zeros is moved off it.
        if (parms_id_ == parms_id_zero)
            parms_id_[0] = 1;
    }
} // namespace bfv
