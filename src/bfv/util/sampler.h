#pragma once

#include "bfv/modulus.h"
#include "bfv/randomgen.h"
#include <cstdint>
#include <vector>

namespace bfv
{
    namespace util
    {
        // Uniform residues, prime by prime, coefficient by coefficient (k blocks of N).
        void sample_poly_uniform(UniformRandomGenerator &prng, const std::vector<Modulus> &q, std::size_t n, std::uint64_t *out);

        // Ternary coefficients in {-1, 0, 1}, the same value in every prime.
        void sample_poly_ternary(UniformRandomGenerator &prng, const std::vector<Modulus> &q, std::size_t n, std::uint64_t *out);

        // Centred binomial coefficients in [-21, 21] (sigma about 3.24), the same in every prime.
        void sample_poly_cbd(UniformRandomGenerator &prng, const std::vector<Modulus> &q, std::size_t n, std::uint64_t *out);
    } // namespace util
} // namespace bfv
