#pragma once

#include <cstddef>
#include <cstdint>
#include <immintrin.h>

namespace bfv
{
    namespace util
    {
        // AES-128 with AES-NI; only encryption is needed (counter mode).
        class AES128
        {
        public:
            AES128() = default;
            explicit AES128(const std::uint8_t key[16]) { set_key(key); }
            void set_key(const std::uint8_t key[16]);
            void encrypt_block(const std::uint8_t in[16], std::uint8_t out[16]) const;
            // Writes blocks E(counter), E(counter + 1), ... (128-bit little-endian counters).
            void counter_blocks(std::uint64_t counter, std::size_t block_count, std::uint8_t *out) const;

        private:
            __m128i round_keys_[11];
        };
    } // namespace util
} // namespace bfv
