/*
 * Expands a 128-bit key into eleven round keys and encrypts 16-byte blocks with them through
 * AES-NI instructions. A key must be set before encrypting, since default construction leaves the
 * round keys uninitialised. Encryption only reads those keys, so equal counters under one key give
 * equal blocks.
 */
#include "bfv/util/aes128.h"
#include <cstring>

namespace bfv
{
    namespace util
    {
        namespace
        {
            inline __m128i expand_step(__m128i key, __m128i gen)
            {
                // The useful word of the key assist result is the top one, so 0xff copies it into
                // all four lanes.
                gen = _mm_shuffle_epi32(gen, 0xff);
                // Three shift-and-xor steps build a running xor: words a, b, c, d, lowest first,
                // become a, a^b, a^b^c, a^b^c^d.
                key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
                key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
                key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
                return _mm_xor_si128(key, gen);
            }
        } // namespace

// The round constant must be a compile-time immediate, hence a macro instead of a loop. Each key
// is derived from the one before, so the order matters.
#define BFV_AES_EXPAND(i, rcon) round_keys_[i] = expand_step(round_keys_[i - 1], _mm_aeskeygenassist_si128(round_keys_[i - 1], rcon))

        void AES128::set_key(const std::uint8_t key[16])
        {
            round_keys_[0] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(key));
            BFV_AES_EXPAND(1, 0x01);
            BFV_AES_EXPAND(2, 0x02);
            BFV_AES_EXPAND(3, 0x04);
            BFV_AES_EXPAND(4, 0x08);
            BFV_AES_EXPAND(5, 0x10);
            BFV_AES_EXPAND(6, 0x20);
            BFV_AES_EXPAND(7, 0x40);
            BFV_AES_EXPAND(8, 0x80);
            BFV_AES_EXPAND(9, 0x1b);
            BFV_AES_EXPAND(10, 0x36);
        }
#undef BFV_AES_EXPAND

        // The input is loaded before the output is stored, so both may be the same buffer, and
        // neither needs alignment.
        void AES128::encrypt_block(const std::uint8_t in[16], std::uint8_t out[16]) const
        {
            __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in)), round_keys_[0]);
            for (int r = 1; r < 10; r++)
                x = _mm_aesenc_si128(x, round_keys_[r]);
            x = _mm_aesenclast_si128(x, round_keys_[10]);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out), x);
        }

        void AES128::counter_blocks(std::uint64_t counter, std::size_t block_count, std::uint8_t *out) const
        {
            std::size_t i = 0;
            // Independent blocks share each round so their instructions can overlap. With 20
            // blocks, two batches cover 0 to 15 and the tail loop does 16 to 19.
            for (; i + 8 <= block_count; i += 8)
            {
                __m128i x[8];
                // The counter fills the low 64 bits and wraps there without carrying into the zero
                // upper half.
                for (int b = 0; b < 8; b++)
                    x[b] = _mm_xor_si128(_mm_set_epi64x(0, static_cast<long long>(counter + i + b)), round_keys_[0]);
                for (int r = 1; r < 10; r++)
                    for (int b = 0; b < 8; b++)
                        x[b] = _mm_aesenc_si128(x[b], round_keys_[r]);
                for (int b = 0; b < 8; b++)
                {
                    x[b] = _mm_aesenclast_si128(x[b], round_keys_[10]);
                    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16 * (i + b)), x[b]);
                }
            }
            for (; i < block_count; i++)
            {
                __m128i x = _mm_xor_si128(_mm_set_epi64x(0, static_cast<long long>(counter + i)), round_keys_[0]);
                for (int r = 1; r < 10; r++)
                    x = _mm_aesenc_si128(x, round_keys_[r]);
                x = _mm_aesenclast_si128(x, round_keys_[10]);
                _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16 * i), x);
            }
        }
    } // namespace util
} // namespace bfv
