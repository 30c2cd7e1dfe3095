/*
 * Builds the twiddle tables of the negacyclic NTT and runs the forward and inverse transforms in
 * place. The constructor finds a 2N-th root of unity and stores its powers in bit-reversed order,
 * which lets each stage read its twiddles from consecutive entries. The forward transform lets
 * values grow to 4q between stages and the inverse to 2q, and both reduce fully at the end. Two
 * dispatchers choose between the scalar loops here and the AVX-512 versions, which give the same
 * results.
 */
#include "bfv/util/ntt.h"
#include "bfv/util/numth.h"
#include <cstdlib>
#include <stdexcept>

namespace bfv
{
    namespace util
    {
        NTTTables::NTTTables(int coeff_count_power, const Modulus &modulus)
            : coeff_count_power_(coeff_count_power), coeff_count_(std::size_t(1) << coeff_count_power), modulus_(modulus)
        {
            if (coeff_count_power < 1 || coeff_count_power > 17)
                throw std::invalid_argument("coeff_count_power is invalid");
            // At 61 bits or fewer, 4q still fits in a word, which the unreduced butterfly values
            // depend on. A prime modulus also guarantees the inverses taken below.
            if (modulus.bit_count() > 61 || !modulus.is_prime())
                throw std::invalid_argument("modulus is invalid");
            const std::size_t n = coeff_count_;
            // A primitive 2N-th root exists only when 2N divides q - 1, so a prime without that
            // property is rejected here.
            if (!try_minimal_primitive_root(2 * n, modulus_, root_))
                throw std::invalid_argument("invalid modulus: no primitive root");
            std::uint64_t inv_root;
            try_invert_uint_mod(root_, modulus_.value(), inv_root);

            root_powers_.resize(n);
            inv_root_powers_.resize(n);
            std::uint64_t p = 1, ip = 1;
            for (std::size_t i = 0; i < n; i++)
            {
                // Power i goes to index bitrev(i): for N = 8, root^1 is stored at index 4 and
                // root^4 at index 1.
                std::size_t r = reverse_bits(i, coeff_count_power);
                root_powers_[r].set(p, modulus_);
                inv_root_powers_[r].set(ip, modulus_);
                p = multiply_uint_mod(p, root_, modulus_);
                ip = multiply_uint_mod(ip, inv_root, modulus_);
            }
            std::uint64_t inv_n;
            try_invert_uint_mod(n, modulus_.value(), inv_n);
            inv_degree_.set(inv_n, modulus_);
            // Entry 1 is the single twiddle of the last inverse stage. Multiplying it by N^-1 here
            // saves a separate scaling pass, and it must come after the loop that fills the table.
            inv_root_n_.set(multiply_uint_mod(inv_root_powers_[1].operand, inv_n, modulus_), modulus_);
            // Four arrays of n words lie back to back in the order the accessors expect: operands,
            // quotients, inverse operands, inverse quotients.
            split_.resize(4 * n);
            for (std::size_t i = 0; i < n; i++)
            {
                split_[i] = root_powers_[i].operand;
                split_[n + i] = root_powers_[i].quotient;
                split_[2 * n + i] = inv_root_powers_[i].operand;
                split_[3 * n + i] = inv_root_powers_[i].quotient;
            }
        }

        void ntt_negacyclic_harvey_scalar(std::uint64_t *a, const NTTTables &tables)
        {
            const std::uint64_t q = tables.modulus().value();
            const std::uint64_t two_q = q << 1;
            const std::size_t n = tables.coeff_count();
            const MultiplyUIntModOperand *w = tables.root_powers();
            std::size_t t = n >> 1;
            // A stage has m blocks of 2t words, and block i uses twiddle m + i. For N = 8 the
            // pairs (m, t) are (1, 4), (2, 2), (4, 1).
            for (std::size_t m = 1; m < n; m <<= 1, t >>= 1)
            {
                // Both branches compute the same butterfly and differ only in how the upper half
                // is addressed.
                if (t >= 4)
                {
                    for (std::size_t i = 0; i < m; i++)
                    {
                        const MultiplyUIntModOperand W = w[m + i];
                        std::uint64_t *x = a + 2 * i * t;
                        std::uint64_t *y = x + t;
                        for (std::size_t j = 0; j < t; j++)
                        {
                            std::uint64_t X = x[j];
                            // X drops from [0, 4q) to [0, 2q). As T is also below 2q, X + T and X
                            // - T + 2q stay below 4q, the range the next stage accepts.
                            X -= (X >= two_q) ? two_q : 0;
                            std::uint64_t T = multiply_uint_mod_lazy(y[j], W, q);
                            x[j] = X + T;
                            y[j] = X - T + two_q;
                        }
                    }
                }
                else
                {
                    for (std::size_t i = 0; i < m; i++)
                    {
                        const MultiplyUIntModOperand W = w[m + i];
                        std::uint64_t *x = a + 2 * i * t;
                        for (std::size_t j = 0; j < t; j++)
                        {
                            std::uint64_t X = x[j];
                            X -= (X >= two_q) ? two_q : 0;
                            std::uint64_t T = multiply_uint_mod_lazy(x[j + t], W, q);
                            x[j] = X + T;
                            x[j + t] = X - T + two_q;
                        }
                    }
                }
            }
            for (std::size_t i = 0; i < n; i++)
            {
                std::uint64_t v = a[i];
                // Values are below 4q here, so subtracting 2q and then q, each when possible,
                // reaches [0, q).
                v -= (v >= two_q) ? two_q : 0;
                v -= (v >= q) ? q : 0;
                a[i] = v;
            }
        }

        void inverse_ntt_negacyclic_harvey_scalar(std::uint64_t *a, const NTTTables &tables)
        {
            const std::uint64_t q = tables.modulus().value();
            const std::uint64_t two_q = q << 1;
            const std::size_t n = tables.coeff_count();
            const MultiplyUIntModOperand *w = tables.inv_root_powers();
            std::size_t t = 1;
            // Runs the stages in the opposite order, from neighbouring words outwards. It stops
            // before m = 1, leaving t = N/2 for the separate last stage.
            for (std::size_t m = n >> 1; m > 1; m >>= 1, t <<= 1)
            {
                for (std::size_t i = 0; i < m; i++)
                {
                    const MultiplyUIntModOperand W = w[m + i];
                    std::uint64_t *x = a + 2 * i * t;
                    std::uint64_t *y = x + t;
                    for (std::size_t j = 0; j < t; j++)
                    {
                        std::uint64_t X = x[j], Y = y[j];
                        // Inputs are below 2q, so the sum is below 4q and one subtraction restores
                        // the bound. The added 2q keeps the difference from going negative, and
                        // the lazy product brings it back below 2q.
                        std::uint64_t s = X + Y;
                        s -= (s >= two_q) ? two_q : 0;
                        x[j] = s;
                        y[j] = multiply_uint_mod_lazy(X - Y + two_q, W, q);
                    }
                }
            }
            // Last stage with N^-1 folded in.
            const MultiplyUIntModOperand ninv = tables.inv_degree_modulo();
            const MultiplyUIntModOperand wn = tables.inv_root_times_inv_degree();
            std::uint64_t *x = a;
            std::uint64_t *y = a + t;
            for (std::size_t j = 0; j < t; j++)
            {
                std::uint64_t X = x[j], Y = y[j];
                std::uint64_t s = X + Y;
                s -= (s >= two_q) ? two_q : 0;
                std::uint64_t u = multiply_uint_mod_lazy(s, ninv, q);
                std::uint64_t v = multiply_uint_mod_lazy(X - Y + two_q, wn, q);
                x[j] = u >= q ? u - q : u;
                y[j] = v >= q ? v - q : v;
            }
        }

        bool ntt_avx512_available()
        {
            // The result is computed once, on the first call, so changing the environment variable
            // afterwards has no effect.
            static const bool available = [] {
                __builtin_cpu_init();
                return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                       std::getenv("BFV_NTT_SCALAR") == nullptr;
            }();
            return available;
        }

        void ntt_negacyclic_harvey(std::uint64_t *operand, const NTTTables &tables)
        {
            // Small sizes stay scalar: the vector loops handle 16 words at a time and could not
            // process N below 16.
            if (tables.coeff_count() >= 64 && ntt_avx512_available())
                ntt_negacyclic_harvey_avx512(operand, tables);
            else
                ntt_negacyclic_harvey_scalar(operand, tables);
        }

        void inverse_ntt_negacyclic_harvey(std::uint64_t *operand, const NTTTables &tables)
        {
            if (tables.coeff_count() >= 64 && ntt_avx512_available())
                inverse_ntt_negacyclic_harvey_avx512(operand, tables);
            else
                inverse_ntt_negacyclic_harvey_scalar(operand, tables);
        }
    } // namespace util
} // namespace bfv
