/*
 * Turns rotation steps into odd exponents g modulo 2N and applies x -> x^g to one residue
 * polynomial. The exponent comes first; the polynomial then goes through the routine for its form,
 * either signed coefficient moves or a permutation of NTT slots. Both write out of order while
 * still reading, so in and out must not overlap.
 */
#include "bfv/util/galoistool.h"
#include "bfv/util/numth.h"
#include <stdexcept>

namespace bfv
{
    namespace util
    {
        GaloisTool::GaloisTool(int coeff_count_power)
            : coeff_count_power_(coeff_count_power), coeff_count_(std::size_t(1) << coeff_count_power)
        {
            if (coeff_count_power < 1 || coeff_count_power > 17)
                throw std::invalid_argument("coeff_count_power out of range");
        }

        std::uint32_t GaloisTool::get_elt_from_step(int step) const
        {
            const std::uint64_t m = 2 * coeff_count_;
            if (step == 0)
                return static_cast<std::uint32_t>(m - 1);
            const std::uint64_t half = coeff_count_ >> 1;
            // Widening before the negation keeps the most negative int from overflowing.
            std::uint64_t mag = step < 0 ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(step))
                                         : static_cast<std::uint64_t>(step);
            if (mag >= half)
                throw std::invalid_argument("step count too large");
            // 3 has order N/2, so k steps back are N/2 - k forward. For N = 8 and step -1, e = 3
            // and g = 27 & 15 = 11, the inverse of 3 modulo 16.
            std::uint64_t e = step > 0 ? mag : half - mag;
            std::uint64_t g = 1, b = 3;
            while (e)
            {
                if (e & 1)
                    g = (g * b) & (m - 1);
                b = (b * b) & (m - 1);
                e >>= 1;
            }
            return static_cast<std::uint32_t>(g);
        }

        std::vector<std::uint32_t> GaloisTool::get_elts_from_steps(const std::vector<int> &steps) const
        {
            std::vector<std::uint32_t> out;
            for (int s : steps)
                out.push_back(get_elt_from_step(s));
            return out;
        }

        std::vector<std::uint32_t> GaloisTool::get_elts_all() const
        {
            const std::uint64_t m = 2 * coeff_count_;
            std::vector<std::uint32_t> out{ static_cast<std::uint32_t>(m - 1) };
            std::uint64_t pos = 3;
            // 3^-1 mod 2N: 3 has order N/2, so 3^(N/2 - 1).
            std::uint64_t neg = get_elt_from_step(-1);
            // The last pair is two equal elements, as 3^(N/4) is its own inverse: N = 8 gives 15,
            // 3, 11, 9, 9.
            for (int i = 0; i + 1 < coeff_count_power_; i++)
            {
                out.push_back(static_cast<std::uint32_t>(pos));
                pos = (pos * pos) & (m - 1);
                out.push_back(static_cast<std::uint32_t>(neg));
                neg = (neg * neg) & (m - 1);
            }
            return out;
        }

        void GaloisTool::apply_galois(const std::uint64_t *in, std::uint32_t g, const Modulus &q, std::uint64_t *out) const
        {
            const std::uint64_t n = coeff_count_;
            const std::uint64_t mask = 2 * n - 1;
            const std::uint64_t qv = q.value();
            std::uint64_t e = 0;
            // e tracks i * g mod 2N. Since x^N = -1, exponents from N up wrap with a sign change:
            // for N = 8, g = 3, coefficient 3 lands negated in slot 1. An odd g makes this hit
            // each slot once.
            for (std::uint64_t i = 0; i < n; i++, e = (e + g) & mask)
            {
                std::uint64_t v = in[i];
                if (e < n)
                    out[e] = v;
                else
                    out[e - n] = v ? qv - v : 0;
            }
        }

        void GaloisTool::apply_galois_ntt(const std::uint64_t *in, std::uint32_t g, std::uint64_t *out) const
        {
            const std::uint64_t n = coeff_count_;
            const std::uint64_t mask = 2 * n - 1;
            const int bits = coeff_count_power_;
            for (std::uint64_t j = 0; j < n; j++)
            {
                // Slot j must receive the input's value at the root with exponent (2 * bitrev(j) +
                // 1) * g. For N = 8, g = 3, j = 1 that is 27 & 15 = 11, found in slot bitrev(5) =
                // 5.
                std::uint64_t odd = (2 * reverse_bits(j, bits) + 1) * g & mask;
                out[j] = in[reverse_bits((odd - 1) >> 1, bits)];
            }
        }
    } // namespace util
} // namespace bfv
