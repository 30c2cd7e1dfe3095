/*
 * Converts between residues modulo several primes and the value they stand for, and scales and
 * rounds such values without forming t * x. The constructor derives tables from the base and t,
 * and the other methods only read them. Polynomials are stored block by block, with residue j of
 * coefficient i at j * n_ + i, whereas compose takes the l residues of a single value. Multiword
 * integers are little-endian arrays of l words, with an extra word where a sum can overflow.
 */
#include "bfv/util/rnstool.h"
#include "bfv/util/uintcore.h"
#include <cmath>
#include <stdexcept>

namespace bfv
{
    namespace util
    {
        // Throws std::invalid_argument for an empty base or one whose moduli are not pairwise
        // coprime. A zero t skips the t tables, so decrypt_scale_and_round needs a nonzero t.
        RNSTool::RNSTool(std::size_t n, const std::vector<Modulus> &base, const Modulus &t) : n_(n), base_(base), t_(t)
        {
            const std::size_t l = base_.size();
            if (l == 0)
                throw std::invalid_argument("base is empty");
            prod_.assign(l, 0);
            prod_[0] = 1;
            std::vector<std::uint64_t> tmp(l + 1);
            for (std::size_t j = 0; j < l; j++)
            {
                // The product goes through tmp because it carries one word more than prod_.
                // Dropping that word loses nothing, since a product of at most l 64-bit moduli
                // fits in l words.
                multiply_uint_word(prod_.data(), l, base_[j].value(), tmp.data());
                std::copy(tmp.begin(), tmp.begin() + static_cast<std::ptrdiff_t>(l), prod_.begin());
            }
            punctured_.assign(l * l, 0);
            inv_punctured_.resize(l);
            t_mod_q_.resize(l);
            t_div_q_mod_t_.resize(l);
            inv_q_.resize(l);
            for (std::size_t j = 0; j < l; j++)
            {
                // Builds Q / q_j in full and, alongside, its residue modulo q_j, so the inverse
                // needs no multiword reduction. For the base 3, 5, 7 the rows are 35, 21, 15 and
                // the inverses 2, 1, 1.
                std::uint64_t *p = punctured_.data() + j * l;
                p[0] = 1;
                std::uint64_t inv_mod = 1;
                for (std::size_t i = 0; i < l; i++)
                {
                    if (i == j)
                        continue;
                    multiply_uint_word(p, l, base_[i].value(), tmp.data());
                    std::copy(tmp.begin(), tmp.begin() + static_cast<std::ptrdiff_t>(l), p);
                    inv_mod = multiply_uint_mod(inv_mod, barrett_reduce_64(base_[i].value(), base_[j]), base_[j]);
                }
                std::uint64_t inv;
                if (!try_invert_uint_mod(inv_mod, base_[j].value(), inv))
                    throw std::invalid_argument("base is not coprime");
                inv_punctured_[j].set(inv, base_[j]);
                if (!t.is_zero())
                {
                    t_mod_q_[j].set(barrett_reduce_64(t.value(), base_[j]), base_[j]);
                    // Keeps the whole part that reducing t modulo q_j discards; it is zero when t
                    // < q_j. For t = 17, q_j = 5, t * y / 5 = 3y + 2y / 5.
                    t_div_q_mod_t_[j] = (t.value() / base_[j].value()) % t.value();
                }
                inv_q_[j] = 1.0 / static_cast<double>(base_[j].value());
            }
            if (l >= 2)
            {
                const Modulus &last = base_[l - 1];
                inv_q_last_mod_q_.resize(l - 1);
                half_q_last_mod_q_.resize(l - 1);
                for (std::size_t i = 0; i + 1 < l; i++)
                {
                    std::uint64_t inv;
                    if (!try_invert_uint_mod(last.value(), base_[i].value(), inv))
                        throw std::invalid_argument("base is not coprime");
                    inv_q_last_mod_q_[i].set(inv, base_[i]);
                    half_q_last_mod_q_[i] = barrett_reduce_64(last.value() >> 1, base_[i]);
                }
            }
        }

        // Sums y_j * Q / q_j, then removes multiples of Q. Residues 2, 3, 2 modulo 3, 5, 7 give 35
        // + 63 + 30 = 128, and 128 - 105 = 23. out must not overlap r, because it is cleared
        // before r is read.
        void RNSTool::compose(const std::uint64_t *r, std::uint64_t *out) const
        {
            const std::size_t l = base_.size();
            for (std::size_t i = 0; i < l; i++)
                out[i] = 0;
            std::uint64_t carry = 0;
            for (std::size_t j = 0; j < l; j++)
            {
                std::uint64_t y = multiply_uint_mod(r[j], inv_punctured_[j], base_[j]);
                carry += multiply_add_uint_word(punctured_.data() + j * l, l, y, out);
            }
            // The sum is below l * Q; subtract Q until reduced (with the overflow word).
            while (carry || compare_uint(out, prod_.data(), l) >= 0)
            {
                // When out is below Q but carry is set, the subtraction wraps and its borrow
                // cancels one unit of carry.
                carry -= sub_uint(out, prod_.data(), l, out);
            }
        }

        // Splits each term into a whole part, summed modulo t, and a remainder over q_j, summed as
        // a double. For the base 3, 5 with t = 2, x = 8, both y_j are 1, the whole parts are 0,
        // and 2/3 + 2/5 = 1.07 rounds to 1, matching 16 / 15.
        void RNSTool::decrypt_scale_and_round(const std::uint64_t *input, std::uint64_t *dest) const
        {
            const std::size_t l = base_.size();
            const std::uint64_t t = t_.value();
            std::vector<std::uint64_t> rem(l), s(l + 1), twice(l + 1), bound(l + 2), qk(l + 2);
            for (std::size_t i = 0; i < n_; i++)
            {
                // t * x / Q = sum_j t * y_j / q_j - (multiple of t), y_j = x_j (Q/q_j)^-1 mod q_j.
                std::uint64_t int_part = 0;
                // Each term has relative error 2^-53, far inside the exact-check window below.
                double frac = 0;
                for (std::size_t j = 0; j < l; j++)
                {
                    const std::uint64_t q = base_[j].value();
                    std::uint64_t y = multiply_uint_mod(input[j * n_ + i], inv_punctured_[j], base_[j]);
                    const MultiplyUIntModOperand tw = t_mod_q_[j];
                    // The high word may fall one short of the true quotient, leaving r below 2q,
                    // so a single correction suffices. The low-word subtraction may wrap without
                    // harm, as the true difference fits.
                    std::uint64_t quo = hi64(static_cast<u128>(y) * tw.quotient);
                    std::uint64_t r = y * tw.operand - quo * q;
                    if (r >= q)
                    {
                        r -= q;
                        quo++;
                    }
                    if (t_div_q_mod_t_[j])
                        quo = static_cast<std::uint64_t>((static_cast<u128>(y) * t_div_q_mod_t_[j] + quo) % t);
                    int_part += quo % t;
                    int_part -= int_part >= t ? t : 0;
                    rem[j] = r;
                    frac += static_cast<double>(r) * inv_q_[j];
                }
                double shifted = frac + 0.5;
                double rounded = std::floor(shifted);
                double d = shifted - rounded;
                std::uint64_t k = static_cast<std::uint64_t>(rounded);
                if (d < 1e-9 || d > 1 - 1e-9)
                {
                    // Too close to a rounding boundary for the float sum: decide exactly.
                    // round(S / Q) with S = sum_j r_j Q/q_j = number of k >= 1 with 2S >= (2k - 1) Q.
                    std::fill(s.begin(), s.end(), 0);
                    for (std::size_t j = 0; j < l; j++)
                        s[l] += multiply_add_uint_word(punctured_.data() + j * l, l, rem[j], s.data());
                    twice[l] = (s[l] << 1) | (s[l - 1] >> 63);
                    for (std::size_t w = l; w-- > 1;)
                        twice[w] = (s[w] << 1) | (s[w - 1] >> 63);
                    twice[0] = s[0] << 1;
                    k = 0;
                    // S is below l * Q, so k cannot exceed l, and the first failed comparison
                    // rules out larger c. With Q = 15 and S = 8, 16 >= 15 holds but 16 >= 45 does
                    // not, so k = 1.
                    for (std::uint64_t c = 1; c <= l; c++)
                    {
                        std::fill(qk.begin(), qk.end(), 0);
                        multiply_uint_word(prod_.data(), l, 2 * c - 1, qk.data());
                        if (compare_uint(twice.data(), qk.data(), l + 1) >= 0)
                            k = c;
                        else
                            break;
                    }
                }
                // k can reach l, which may exceed a small t, so it is reduced before the single
                // conditional subtraction.
                std::uint64_t m = int_part + k % t;
                m -= m >= t ? t : 0;
                dest[i] = m;
            }
        }

        // Adding half before removing the remainder turns floor division into rounding. For q_last
        // = 7, q_j = 5, x = 25: r = (4 + 3) mod 7 = 0, and (0 + 3 + 5 - 0) * 3 mod 5 = 4, which is
        // round(25 / 7). In-place use works because the last block is never written.
        void RNSTool::divide_and_round_q_last(const std::uint64_t *in, std::uint64_t *out) const
        {
            const std::size_t l = base_.size();
            if (l < 2)
                throw std::logic_error("cannot divide by the only prime");
            const std::uint64_t lv = base_[l - 1].value();
            const std::uint64_t half = lv >> 1;
            const std::uint64_t *lp = in + (l - 1) * n_;
            for (std::size_t j = 0; j + 1 < l; j++)
            {
                const Modulus &q = base_[j];
                const std::uint64_t qv = q.value();
                const std::uint64_t hq = half_q_last_mod_q_[j];
                const MultiplyUIntModOperand inv = inv_q_last_mod_q_[j];
                const std::uint64_t *src = in + j * n_;
                std::uint64_t *dst = out + j * n_;
                // r = (c_last + half) mod q_last; out = (c - r + half) / q_last mod q_j.
                const bool few_subs = lv < 4 * qv;
                for (std::size_t i = 0; i < n_; i++)
                {
                    std::uint64_t r = lp[i] + half;
                    r -= r >= lv ? lv : 0;
                    std::uint64_t rq;
                    // Here r < lv < 4 * qv, so conditionally subtracting 2 * qv and then qv
                    // reduces it fully.
                    if (few_subs)
                    {
                        rq = r;
                        rq -= rq >= 2 * qv ? 2 * qv : 0;
                        rq -= rq >= qv ? qv : 0;
                    }
                    else
                        rq = barrett_reduce_64(r, q);
                    // Adding qv keeps the difference from going negative, since rq is below qv.
                    std::uint64_t x = src[i] + hq + qv - rq;
                    std::uint64_t v = multiply_uint_mod_lazy(x, inv, qv);
                    dst[i] = v >= qv ? v - qv : v;
                }
            }
        }
    } // namespace util
} // namespace bfv
