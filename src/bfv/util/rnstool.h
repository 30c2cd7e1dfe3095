#pragma once

#include "bfv/modulus.h"
#include "bfv/util/modarith.h"
#include <cstdint>
#include <vector>

namespace bfv
{
    namespace util
    {
        // Precomputation for one RNS base q_0..q_{l-1} with plain modulus t: exact BFV
        // scale-and-round, rounding division by the last prime, and CRT composition.
        class RNSTool
        {
        public:
            RNSTool(std::size_t poly_modulus_degree, const std::vector<Modulus> &base, const Modulus &plain_modulus);

            std::size_t base_size() const noexcept { return base_.size(); }
            const std::vector<Modulus> &base() const noexcept { return base_; }
            // Q as base_size() words.
            const std::vector<std::uint64_t> &base_prod() const noexcept { return prod_; }

            // dest[i] = round(t * x_i / Q) mod t, x_i the CRT value of the residues at coefficient i
            // (input: base_size() blocks of N residues). Exact for every input.
            void decrypt_scale_and_round(const std::uint64_t *input, std::uint64_t *dest) const;

            // Replaces the first l - 1 blocks by round(x / q_last) mod q_i; the last block is read.
            void divide_and_round_q_last_inplace(std::uint64_t *poly) const { divide_and_round_q_last(poly, poly); }
            // The same from `in` (l blocks) into `out` (l - 1 blocks); out may equal in.
            void divide_and_round_q_last(const std::uint64_t *in, std::uint64_t *out) const;

            const std::vector<MultiplyUIntModOperand> &inv_q_last_mod_q() const noexcept { return inv_q_last_mod_q_; }
            const std::vector<std::uint64_t> &half_q_last_mod_q() const noexcept { return half_q_last_mod_q_; }

            // CRT value (base_size() words) of the residues r_j.
            void compose(const std::uint64_t *residues, std::uint64_t *out) const;

        private:
            std::size_t n_;
            std::vector<Modulus> base_;
            Modulus t_;
            std::vector<std::uint64_t> prod_;             // Q
            std::vector<std::uint64_t> punctured_;        // Q / q_j, base_size() words each
            std::vector<MultiplyUIntModOperand> inv_punctured_; // (Q / q_j)^-1 mod q_j
            std::vector<MultiplyUIntModOperand> t_mod_q_;       // t mod q_j
            std::vector<std::uint64_t> t_div_q_mod_t_;          // floor(t / q_j) mod t
            std::vector<double> inv_q_;
            std::vector<MultiplyUIntModOperand> inv_q_last_mod_q_;
            std::vector<std::uint64_t> half_q_last_mod_q_;
        };
    } // namespace util
} // namespace bfv
