/*
 * Modular arithmetic on 64-bit residues that avoids division when multiplying. Products of two
 * varying values go through Barrett reduction with the ratio stored in the modulus, while a factor
 * used many times carries a precomputed Shoup quotient. The lazy Shoup product stays in [0, 2q),
 * and its full counterpart adds the last subtraction.
 */
#pragma once

#include "bfv/modulus.h"
#include <cstdint>

namespace bfv
{
    namespace util
    {
        using u128 = unsigned __int128;

        inline std::uint64_t hi64(u128 x) { return static_cast<std::uint64_t>(x >> 64); }

        inline std::uint64_t add_uint_mod(std::uint64_t a, std::uint64_t b, const Modulus &q)
        {
            // Both inputs must already be below q; one subtraction then suffices.
            std::uint64_t s = a + b;
            return s >= q.value() ? s - q.value() : s;
        }

        inline std::uint64_t sub_uint_mod(std::uint64_t a, std::uint64_t b, const Modulus &q)
        {
            // A negative difference wraps modulo 2^64 and adding q wraps it back: 3 - 5 with q =
            // 17 gives 15.
            return a >= b ? a - b : a - b + q.value();
        }

        inline std::uint64_t negate_uint_mod(std::uint64_t a, const Modulus &q)
        {
            // Zero is kept apart because q - 0 would give q, which is not a reduced residue.
            return a == 0 ? 0 : q.value() - a;
        }

        // x mod q for any 64-bit x.
        inline std::uint64_t barrett_reduce_64(std::uint64_t x, const Modulus &q)
        {
            // The estimate is at most one below the true quotient, so r is under 2q before the
            // final subtraction.
            std::uint64_t est = hi64(static_cast<u128>(x) * q.const_ratio()[1]);
            std::uint64_t r = x - est * q.value();
            return r >= q.value() ? r - q.value() : r;
        }

        // z mod q for z < 2^124 (any z when q < 2^61 and z < q^2 * 4).
        inline std::uint64_t barrett_reduce_128(u128 z, const Modulus &q)
        {
            const std::uint64_t lo = static_cast<std::uint64_t>(z);
            const std::uint64_t hi = hi64(z);
            const std::uint64_t c0 = q.const_ratio()[0];
            const std::uint64_t c1 = q.const_ratio()[1];
            u128 mid = static_cast<u128>(lo) * c1 + static_cast<u128>(hi) * c0 + hi64(static_cast<u128>(lo) * c0);
            // The low 64 bits of the quotient are enough, because the remainder is small and is
            // recovered modulo 2^64.
            std::uint64_t est = hi * c1 + hi64(mid);
            std::uint64_t r = lo - est * q.value();
            if (r >= q.value())
                r -= q.value();
            if (r >= q.value())
                r -= q.value();
            return r;
        }

        inline std::uint64_t multiply_uint_mod(std::uint64_t a, std::uint64_t b, const Modulus &q)
        {
            return barrett_reduce_128(static_cast<u128>(a) * b, q);
        }

        // A fixed operand w < q with its Shoup quotient floor(w * 2^64 / q).
        struct MultiplyUIntModOperand
        {
            std::uint64_t operand = 0;
            std::uint64_t quotient = 0;

            void set_quotient(const Modulus &q)
            {
                // The operand must be below q, or the quotient would not fit in 64 bits.
                quotient = static_cast<std::uint64_t>((static_cast<u128>(operand) << 64) / q.value());
            }
            void set(std::uint64_t w, const Modulus &q)
            {
                operand = w;
                set_quotient(q);
            }
        };

        // x * w mod q in [0, 2q) for any 64-bit x.
        inline std::uint64_t multiply_uint_mod_lazy(std::uint64_t x, MultiplyUIntModOperand w, std::uint64_t q)
        {
            // The estimate is floor(x * w / q) or one less. Both products below may wrap, but
            // their difference is the exact value below 2q.
            std::uint64_t est = hi64(static_cast<u128>(x) * w.quotient);
            return x * w.operand - est * q;
        }

        inline std::uint64_t multiply_uint_mod(std::uint64_t x, MultiplyUIntModOperand w, const Modulus &q)
        {
            std::uint64_t r = multiply_uint_mod_lazy(x, w, q.value());
            return r >= q.value() ? r - q.value() : r;
        }

        std::uint64_t exponentiate_uint_mod(std::uint64_t base, std::uint64_t exp, const Modulus &q);

        // Inverse of a modulo q, false if none exists.
        bool try_invert_uint_mod(std::uint64_t a, std::uint64_t q, std::uint64_t &result);
    } // namespace util
} // namespace bfv
