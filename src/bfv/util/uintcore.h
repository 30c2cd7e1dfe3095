/*
 * Basic arithmetic on integers held as arrays of 64-bit words, word 0 the least significant.
 * Addition, subtraction and multiplication walk upwards and hand a carry or borrow to the next
 * word; comparison, division and bit counting walk down from the top. The caller owns every buffer
 * and passes its length. Overflow is reported through the return value or an extra top word.
 */
#pragma once

#include "bfv/util/modarith.h"
#include <cstddef>
#include <cstdint>
#include <immintrin.h>

namespace bfv
{
    namespace util
    {
        // Little-endian multiword integers of a fixed word count.

        inline int compare_uint(const std::uint64_t *a, const std::uint64_t *b, std::size_t n)
        {
            // The highest differing word decides, whatever lies below it. The i-- > 0 form lets an
            // unsigned index stop after word 0.
            for (std::size_t i = n; i-- > 0;)
            {
                if (a[i] != b[i])
                    return a[i] < b[i] ? -1 : 1;
            }
            return 0;
        }

        // r = a + b, returns the carry.
        inline unsigned add_uint(const std::uint64_t *a, const std::uint64_t *b, std::size_t n, std::uint64_t *r)
        {
            unsigned char c = 0;
            for (std::size_t i = 0; i < n; i++)
            {
                // The intrinsic wants an unsigned long long pointer, which need not be the type
                // behind uint64_t, hence the temporary. Both inputs are read before r[i] is
                // written, so r may be a or b.
                unsigned long long out;
                c = _addcarry_u64(c, a[i], b[i], &out);
                r[i] = out;
            }
            return c;
        }

        // r = a - b, returns the borrow.
        inline unsigned sub_uint(const std::uint64_t *a, const std::uint64_t *b, std::size_t n, std::uint64_t *r)
        {
            unsigned char c = 0;
            for (std::size_t i = 0; i < n; i++)
            {
                unsigned long long out;
                // A final borrow of 1 means a < b, and r then holds a - b + 2^(64n).
                c = _subborrow_u64(c, a[i], b[i], &out);
                r[i] = out;
            }
            return c;
        }

        // r (n + 1 words) = a (n words) * w.
        inline void multiply_uint_word(const std::uint64_t *a, std::size_t n, std::uint64_t w, std::uint64_t *r)
        {
            std::uint64_t carry = 0;
            for (std::size_t i = 0; i < n; i++)
            {
                // The largest value, (2^64 - 1)^2 + 2^64 - 1, is below 2^128, so the sum cannot
                // overflow.
                u128 p = static_cast<u128>(a[i]) * w + carry;
                r[i] = static_cast<std::uint64_t>(p);
                carry = hi64(p);
            }
            r[n] = carry;
        }

        // r += a * w over n words, returns the carry word.
        inline std::uint64_t multiply_add_uint_word(const std::uint64_t *a, std::size_t n, std::uint64_t w, std::uint64_t *r)
        {
            std::uint64_t carry = 0;
            for (std::size_t i = 0; i < n; i++)
            {
                // Even with both additions the maximum is (2^64 - 1)^2 + 2(2^64 - 1) = 2^128 - 1,
                // which just fits.
                u128 p = static_cast<u128>(a[i]) * w + carry + r[i];
                r[i] = static_cast<std::uint64_t>(p);
                carry = hi64(p);
            }
            return carry;
        }

        // quotient = a / d (n words), returns the remainder.
        inline std::uint64_t divide_uint_word(const std::uint64_t *a, std::size_t n, std::uint64_t d, std::uint64_t *quotient)
        {
            u128 rem = 0;
            for (std::size_t i = n; i-- > 0;)
            {
                // d must not be zero. Since rem < d, cur is below d * 2^64 and the quotient digit
                // fits one word. Dividing {0, 1}, which is 2^64, by 2 gives digit 0 with remainder
                // 1, then 2^63.
                u128 cur = (rem << 64) | a[i];
                quotient[i] = static_cast<std::uint64_t>(cur / d);
                rem = cur % d;
            }
            return static_cast<std::uint64_t>(rem);
        }

        inline int significant_bit_count_uint(const std::uint64_t *a, std::size_t n)
        {
            for (std::size_t i = n; i-- > 0;)
            {
                // The test also keeps zero away from __builtin_clzll, which is undefined there.
                // For {0, 5} the result is 64 + 64 - 61 = 67.
                if (a[i])
                    return static_cast<int>(64 * i) + 64 - __builtin_clzll(a[i]);
            }
            return 0;
        }
    } // namespace util
} // namespace bfv
