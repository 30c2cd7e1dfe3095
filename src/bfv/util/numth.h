#pragma once

#include "bfv/modulus.h"
#include <cstdint>
#include <vector>

namespace bfv
{
    namespace util
    {
        // Deterministic Miller-Rabin, exact for every 64-bit input.
        bool is_prime(std::uint64_t n);

        // The first `count` primes = 1 mod factor with exactly bit_size bits, descending from 2^bit_size.
        std::vector<Modulus> get_primes(std::uint64_t factor, int bit_size, std::size_t count);

        // The smallest primitive degree-th root of unity mod q (degree a power of two dividing q - 1).
        bool try_minimal_primitive_root(std::uint64_t degree, const Modulus &q, std::uint64_t &root);

        inline int get_power_of_two(std::uint64_t v)
        {
            if (v == 0 || (v & (v - 1)) != 0)
                return -1;
            return __builtin_ctzll(v);
        }

        inline std::uint64_t reverse_bits(std::uint64_t v, int bits)
        {
            if (bits == 0)
                return 0;
            v = ((v & 0x5555555555555555ULL) << 1) | ((v >> 1) & 0x5555555555555555ULL);
            v = ((v & 0x3333333333333333ULL) << 2) | ((v >> 2) & 0x3333333333333333ULL);
            v = ((v & 0x0F0F0F0F0F0F0F0FULL) << 4) | ((v >> 4) & 0x0F0F0F0F0F0F0F0FULL);
            v = __builtin_bswap64(v);
            return v >> (64 - bits);
        }

        inline int significant_bits(std::uint64_t v) { return v == 0 ? 0 : 64 - __builtin_clzll(v); }
    } // namespace util
} // namespace bfv
