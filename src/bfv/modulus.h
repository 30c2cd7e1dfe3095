#pragma once

#include "bfv/types.h"
#include <array>
#include <cstdint>
#include <vector>

namespace bfv
{
    // A modulus of at most 61 bits with its Barrett constant floor(2^128 / q).
    class Modulus
    {
    public:
        Modulus(std::uint64_t value = 0);

        std::uint64_t value() const noexcept { return value_; }
        int bit_count() const noexcept { return bit_count_; }
        std::size_t uint64_count() const noexcept { return 1; }
        bool is_zero() const noexcept { return value_ == 0; }
        bool is_prime() const noexcept { return is_prime_; }
        // [low word, high word, remainder] of 2^128 / q.
        const std::array<std::uint64_t, 3> &const_ratio() const noexcept { return const_ratio_; }

        std::uint64_t reduce(std::uint64_t value) const;

        bool operator==(const Modulus &o) const noexcept { return value_ == o.value_; }
        bool operator!=(const Modulus &o) const noexcept { return value_ != o.value_; }
        bool operator<(const Modulus &o) const noexcept { return value_ < o.value_; }

    private:
        std::uint64_t value_ = 0;
        int bit_count_ = 0;
        bool is_prime_ = false;
        std::array<std::uint64_t, 3> const_ratio_{ 0, 0, 0 };
    };

    class CoeffModulus
    {
    public:
        CoeffModulus() = delete;

        // Largest total coefficient modulus bit count for the given degree and security level.
        static int MaxBitCount(std::size_t poly_modulus_degree, sec_level_type sec_level = sec_level_type::tc128);

        // Distinct primes = 1 mod 2N of the given bit sizes, in the order of bit_sizes.
        static std::vector<Modulus> Create(std::size_t poly_modulus_degree, std::vector<int> bit_sizes);
    };
} // namespace bfv
