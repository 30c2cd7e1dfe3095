/*
 * Builds moduli with precomputed Barrett constants and selects prime chains for the coefficient
 * modulus. The constructor does the one costly 128-bit division and the primality test, so that
 * later reductions can reuse the stored ratio. CoeffModulus bounds the total bit count by degree
 * and security level and generates distinct primes in the order requested.
 */
#include "bfv/modulus.h"
#include "bfv/util/modarith.h"
#include "bfv/util/numth.h"
#include <map>
#include <stdexcept>

namespace bfv
{
    Modulus::Modulus(std::uint64_t value)
    {
        // Zero is allowed and leaves the default members, a placeholder that reduce refuses.
        if (value == 0)
            return;
        if (value == 1)
            throw std::invalid_argument("value can be at most 61-bit and cannot be 1");
        int bits = util::significant_bits(value);
        if (bits > 61)
            throw std::invalid_argument("value can be at most 61-bit and cannot be 1");
        value_ = value;
        bit_count_ = bits;
        // 2^128 does not fit in 128 bits, so 2^128 - 1 is divided and the result corrected by one.
        // For 5 the remainder 0 becomes 1 and the quotient stands; for 4 the remainder 3 would
        // become 4, so the quotient goes up and the remainder is 0.
        util::u128 all = ~static_cast<util::u128>(0);
        util::u128 quo = all / value;
        std::uint64_t rem = static_cast<std::uint64_t>(all % value);
        if (rem + 1 == value)
        {
            quo++;
            rem = 0;
        }
        else
            rem++;
        const_ratio_ = { static_cast<std::uint64_t>(quo), util::hi64(quo), rem };
        is_prime_ = util::is_prime(value);
    }

    std::uint64_t Modulus::reduce(std::uint64_t value) const
    {
        if (value_ == 0)
            throw std::invalid_argument("cannot reduce modulo a zero modulus");
        return util::barrett_reduce_64(value, *this);
    }

    int CoeffModulus::MaxBitCount(std::size_t n, sec_level_type sec_level)
    {
        if (sec_level == sec_level_type::none)
            return 0x7fffffff;
        // 128/192/256-bit classical tables; above 32768 the 32768 bound applies, which is
        // conservative since security grows with N at a fixed modulus.
        static const std::map<std::size_t, std::array<int, 3>> table = {
            { 1024, { 27, 19, 14 } },   { 2048, { 54, 37, 29 } },    { 4096, { 109, 75, 58 } },
            { 8192, { 218, 152, 118 } }, { 16384, { 438, 305, 237 } }, { 32768, { 881, 611, 476 } },
        };
        int col = sec_level == sec_level_type::tc128 ? 0 : sec_level == sec_level_type::tc192 ? 1 : 2;
        if (n > 32768 && util::get_power_of_two(n) > 0)
            return table.at(32768)[col];
        auto it = table.find(n);
        // A degree that is not in the table gets 0, meaning no modulus is acceptable; 4096 at
        // tc192 gives 75.
        return it == table.end() ? 0 : it->second[col];
    }

    std::vector<Modulus> CoeffModulus::Create(std::size_t n, std::vector<int> bit_sizes)
    {
        if (n < 2 || n > 131072 || util::get_power_of_two(n) < 0)
            throw std::invalid_argument("poly_modulus_degree is invalid");
        if (bit_sizes.empty() || bit_sizes.size() > 64)
            throw std::invalid_argument("bit_sizes is invalid");
        // Repeated sizes are counted so that each size is requested once for all its primes;
        // separate requests could return the same prime twice.
        std::map<int, std::size_t> counts;
        for (int b : bit_sizes)
        {
            if (b < 2 || b > 60)
                throw std::invalid_argument("bit_sizes is invalid");
            counts[b]++;
        }
        std::map<int, std::vector<Modulus>> found;
        for (auto &kv : counts)
            found[kv.first] = util::get_primes(2 * static_cast<std::uint64_t>(n), kv.first, kv.second);
        // Each occurrence takes the smallest remaining prime of its size.
        std::vector<Modulus> out;
        for (int b : bit_sizes)
        {
            // For {60, 40, 60} the first entry takes the last 60-bit prime found and the third
            // takes the one before it, so none is reused.
            out.push_back(found[b].back());
            found[b].pop_back();
        }
        return out;
    }
} // namespace bfv
