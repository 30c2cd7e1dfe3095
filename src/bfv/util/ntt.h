#pragma once

#include "bfv/modulus.h"
#include "bfv/util/modarith.h"
#include <cstdint>
#include <vector>

namespace bfv
{
    namespace util
    {
        // Twiddle tables of the negacyclic NTT of size 2^coeff_count_power modulo one prime.
        class NTTTables
        {
        public:
            NTTTables(int coeff_count_power, const Modulus &modulus);

            std::uint64_t get_root() const noexcept { return root_; }
            int coeff_count_power() const noexcept { return coeff_count_power_; }
            std::size_t coeff_count() const noexcept { return coeff_count_; }
            const Modulus &modulus() const noexcept { return modulus_; }
            // psi^bitrev(k), k = 0..N-1.
            const MultiplyUIntModOperand *root_powers() const noexcept { return root_powers_.data(); }
            // psi^-bitrev(k), k = 0..N-1.
            const MultiplyUIntModOperand *inv_root_powers() const noexcept { return inv_root_powers_.data(); }
            MultiplyUIntModOperand inv_degree_modulo() const noexcept { return inv_degree_; }
            // psi^-bitrev(1) * N^-1, for the folded last inverse stage.
            MultiplyUIntModOperand inv_root_times_inv_degree() const noexcept { return inv_root_n_; }
            // The same twiddles split into operand and quotient arrays, for vector loads.
            const std::uint64_t *root_operands() const noexcept { return split_.data(); }
            const std::uint64_t *root_quotients() const noexcept { return split_.data() + coeff_count_; }
            const std::uint64_t *inv_root_operands() const noexcept { return split_.data() + 2 * coeff_count_; }
            const std::uint64_t *inv_root_quotients() const noexcept { return split_.data() + 3 * coeff_count_; }

        private:
            int coeff_count_power_;
            std::size_t coeff_count_;
            Modulus modulus_;
            std::uint64_t root_ = 0;
            std::vector<MultiplyUIntModOperand> root_powers_;
            std::vector<MultiplyUIntModOperand> inv_root_powers_;
            MultiplyUIntModOperand inv_degree_;
            MultiplyUIntModOperand inv_root_n_;
            std::vector<std::uint64_t> split_;
        };

        // In place; input in [0, 4q), output in [0, q). Output j holds A(psi^(2 bitrev(j) + 1)).
        void ntt_negacyclic_harvey(std::uint64_t *operand, const NTTTables &tables);

        // In place; input in [0, 2q), output in [0, q).
        void inverse_ntt_negacyclic_harvey(std::uint64_t *operand, const NTTTables &tables);

        // The portable versions, always available (used to check the vector path).
        void ntt_negacyclic_harvey_scalar(std::uint64_t *operand, const NTTTables &tables);
        void inverse_ntt_negacyclic_harvey_scalar(std::uint64_t *operand, const NTTTables &tables);

        // The AVX-512 (F, DQ) versions; only call them when ntt_avx512_available().
        void ntt_negacyclic_harvey_avx512(std::uint64_t *operand, const NTTTables &tables);
        void inverse_ntt_negacyclic_harvey_avx512(std::uint64_t *operand, const NTTTables &tables);

        // True when the CPU runs the AVX-512 path (and BFV_NTT_SCALAR is not set in the environment).
        bool ntt_avx512_available();
    } // namespace util
} // namespace bfv
