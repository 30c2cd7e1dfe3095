/*
 * Describes an encryption parameter set as a copyable value whose identity is a hash. The setters
 * for degree, primes and plain modulus refresh the hash, and comparison and level lookup then rely
 * on it alone. The random generator travels along without taking part in the identity.
 */
#pragma once

#include "bfv/modulus.h"
#include "bfv/randomgen.h"
#include "bfv/types.h"
#include <memory>
#include <vector>

namespace bfv
{
    class EncryptionParameters
    {
    public:
        explicit EncryptionParameters(scheme_type scheme = scheme_type::none);

        void set_poly_modulus_degree(std::size_t poly_modulus_degree);
        void set_coeff_modulus(const std::vector<Modulus> &coeff_modulus);
        void set_plain_modulus(const Modulus &plain_modulus);
        // Goes through the Modulus overload, so the scheme check and the new hash apply here too.
        void set_plain_modulus(std::uint64_t plain_modulus) { set_plain_modulus(Modulus(plain_modulus)); }
        // The id is not recomputed: sets that differ only in their generator compare equal and
        // name the same level.
        void set_random_generator(std::shared_ptr<UniformRandomGeneratorFactory> random_generator)
        {
            random_generator_ = std::move(random_generator);
        }

        scheme_type scheme() const noexcept { return scheme_; }
        std::size_t poly_modulus_degree() const noexcept { return poly_modulus_degree_; }
        const std::vector<Modulus> &coeff_modulus() const noexcept { return coeff_modulus_; }
        const Modulus &plain_modulus() const noexcept { return plain_modulus_; }
        // Never null: the default factory unless one was set.
        std::shared_ptr<UniformRandomGeneratorFactory> random_generator() const
        {
            return random_generator_ ? random_generator_ : UniformRandomGeneratorFactory::DefaultFactory();
        }

        // Hash of scheme, degree, primes and plain modulus; never parms_id_zero.
        const parms_id_type &parms_id() const noexcept { return parms_id_; }

        // Compares the ids instead of the fields, which avoids walking the prime lists and relies
        // on SHA-256 not colliding.
        bool operator==(const EncryptionParameters &o) const noexcept { return parms_id_ == o.parms_id_; }
        bool operator!=(const EncryptionParameters &o) const noexcept { return parms_id_ != o.parms_id_; }

    private:
        void compute_parms_id();

        scheme_type scheme_;
        std::size_t poly_modulus_degree_ = 0;
        std::vector<Modulus> coeff_modulus_;
        Modulus plain_modulus_;
        std::shared_ptr<UniformRandomGeneratorFactory> random_generator_;
        // Zero only until the constructor body runs; even a default-constructed object ends up
        // with a real id.
        parms_id_type parms_id_ = parms_id_zero;
    };
} // namespace bfv
