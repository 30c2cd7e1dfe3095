#pragma once

#include "bfv/modulus.h"
#include <cstdint>
#include <vector>

namespace bfv
{
    namespace util
    {
        // Galois automorphisms x -> x^g of Z[x]/(x^N + 1) and the slot rotations they give.
        class GaloisTool
        {
        public:
            explicit GaloisTool(int coeff_count_power);

            // 3^steps (steps > 0), 3^(N/2 - |steps|) (steps < 0), 2N - 1 (steps = 0), mod 2N.
            std::uint32_t get_elt_from_step(int step) const;
            std::vector<std::uint32_t> get_elts_from_steps(const std::vector<int> &steps) const;
            // 2N - 1, then 3^(2^i) and 3^(-2^i) for i = 0 .. log2(N) - 2.
            std::vector<std::uint32_t> get_elts_all() const;

            static std::size_t get_index_from_elt(std::uint32_t galois_elt) { return (galois_elt - 1) >> 1; }

            bool is_valid_elt(std::uint32_t galois_elt) const
            {
                return (galois_elt & 1) && galois_elt < 2 * coeff_count_ && galois_elt > 1;
            }

            // Coefficient form, one prime.
            void apply_galois(const std::uint64_t *in, std::uint32_t galois_elt, const Modulus &q, std::uint64_t *out) const;

            // NTT form (the slot order of the forward NTT), one prime.
            void apply_galois_ntt(const std::uint64_t *in, std::uint32_t galois_elt, std::uint64_t *out) const;

            std::size_t coeff_count() const noexcept { return coeff_count_; }

        private:
            int coeff_count_power_;
            std::size_t coeff_count_;
        };
    } // namespace util
} // namespace bfv
