#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace bfv
{
    using seal_byte = std::byte;

    // Identifies one level of the modulus chain; zero marks a coefficient-form plaintext.
    using parms_id_type = std::array<std::uint64_t, 4>;
    inline constexpr parms_id_type parms_id_zero{ 0, 0, 0, 0 };

    // AES-128 key of a seeded generator.
    using prng_seed_type = std::array<std::uint64_t, 2>;

    enum class scheme_type : std::uint8_t
    {
        none = 0,
        bfv = 1,
        ckks = 2,
        bgv = 3
    };

    enum class sec_level_type : int
    {
        none = 0,
        tc128 = 128,
        tc192 = 192,
        tc256 = 256
    };

    enum class compr_mode_type : std::uint8_t
    {
        none = 0,
        zlib = 1,
        zstd = 2
    };
} // namespace bfv
