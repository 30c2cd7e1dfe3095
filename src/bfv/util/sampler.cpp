/*
 * Turns bytes from the caller's generator into polynomial coefficients stored as residues.
 * Coefficient i for modulus j sits at out[j * n + i], so the caller supplies q.size() * n words.
 * The uniform sampler draws separately for each modulus, while the other two draw one small signed
 * integer per coefficient and write its residue into every block, with -1 stored as q - 1.
 */
#include "bfv/util/sampler.h"
#include "bfv/util/modarith.h"
#include <algorithm>
#include <cstring>

namespace bfv
{
    namespace util
    {
        void sample_poly_uniform(UniformRandomGenerator &prng, const std::vector<Modulus> &q, std::size_t n, std::uint64_t *out)
        {
            constexpr std::size_t chunk = 512;
            std::uint64_t buf[chunk];
            for (std::size_t j = 0; j < q.size(); j++)
            {
                // With 3-bit words and qv = 3 the same formula gives 7 / 3 * 3 = 6: words 0 to 5
                // hit each residue twice, 6 and 7 are dropped.
                const std::uint64_t qv = q[j].value();
                // Reject the top partial interval so every residue is equally likely.
                const std::uint64_t bound = (~std::uint64_t(0) / qv) * qv;
                std::uint64_t *o = out + j * n;
                std::size_t i = 0;
                // A rejected word does not advance i, so the loop draws again for the places still
                // open. As want is at most n - i, o[i++] stays inside the block.
                while (i < n)
                {
                    std::size_t want = std::min(chunk, n - i);
                    prng.generate(want * 8, reinterpret_cast<seal_byte *>(buf));
                    for (std::size_t b = 0; b < want; b++)
                    {
                        std::uint64_t w = buf[b];
                        if (w >= bound)
                            continue;
                        o[i++] = barrett_reduce_64(w, q[j]);
                    }
                }
            }
        }

        void sample_poly_ternary(UniformRandomGenerator &prng, const std::vector<Modulus> &q, std::size_t n, std::uint64_t *out)
        {
            constexpr std::size_t chunk = 1024;
            std::uint8_t buf[chunk];
            std::size_t i = 0;
            while (i < n)
            {
                std::size_t want = std::min(chunk, n - i);
                prng.generate(want, reinterpret_cast<seal_byte *>(buf));
                for (std::size_t b = 0; b < want; b++)
                {
                    // The 255 values 0 to 254 give each remainder 85 times; keeping 255 would
                    // favour remainder 0.
                    if (buf[b] == 255)
                        continue;
                    // Remainders 0, 1 and 2 stand for -1, 0 and 1.
                    int v = buf[b] % 3;
                    for (std::size_t j = 0; j < q.size(); j++)
                        out[j * n + i] = v == 0 ? q[j].value() - 1 : static_cast<std::uint64_t>(v - 1);
                    i++;
                }
            }
        }

        void sample_poly_cbd(UniformRandomGenerator &prng, const std::vector<Modulus> &q, std::size_t n, std::uint64_t *out)
        {
            constexpr std::size_t chunk = 256;
            // Two spare bytes so that every 6-byte draw can be read as one 8-byte word.
            std::uint8_t buf[chunk * 6 + 2] = {};
            const std::uint64_t mask = (std::uint64_t(1) << 21) - 1;
            for (std::size_t i = 0; i < n; i += chunk)
            {
                std::size_t want = std::min(chunk, n - i);
                prng.generate(want * 6, reinterpret_cast<seal_byte *>(buf));
                for (std::size_t b = 0; b < want; b++)
                {
                    std::uint64_t x;
                    // The last draw starts at byte 1530 and reads up to 1538, the full buffer
                    // size. Bits from the next draw land above bit 47, and only bits 0 to 41 are
                    // used.
                    std::memcpy(&x, buf + 6 * b, 8);
                    const std::int64_t v = __builtin_popcountll(x & mask) - __builtin_popcountll((x >> 21) & mask);
                    // All ones for negative v, else zero. For v = -3 the wrapped sum is q - 3;
                    // results stay below q only if q exceeds 21.
                    const std::uint64_t neg = static_cast<std::uint64_t>(-(v < 0));
                    for (std::size_t j = 0; j < q.size(); j++)
                        out[j * n + i + b] = static_cast<std::uint64_t>(v) + (q[j].value() & neg);
                }
            }
        }
    } // namespace util
} // namespace bfv
