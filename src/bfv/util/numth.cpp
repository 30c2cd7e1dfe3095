/*
 * Provides modular powers and inverses, a primality test, a prime search and a search for roots of
 * unity of power-of-two order. Functions on bare 64-bit moduli take wide remainders, while those
 * given a Modulus use its Barrett routines. The prime search filters candidates through the
 * primality test, and the root search builds and checks candidates with the modular power.
 */
#include "bfv/util/numth.h"
#include "bfv/util/modarith.h"
#include <algorithm>
#include <stdexcept>

namespace bfv
{
    namespace util
    {
        namespace
        {
            std::uint64_t mulmod(std::uint64_t a, std::uint64_t b, std::uint64_t m)
            {
                return static_cast<std::uint64_t>(static_cast<u128>(a) * b % m);
            }

            std::uint64_t powmod(std::uint64_t b, std::uint64_t e, std::uint64_t m)
            {
                std::uint64_t r = 1 % m;
                b %= m;
                while (e)
                {
                    if (e & 1)
                        r = mulmod(r, b, m);
                    b = mulmod(b, b, m);
                    e >>= 1;
                }
                return r;
            }
        } // namespace

        // Square-and-multiply: base runs through successive squares, and the set bits of exp
        // choose which enter r. For exp = 13, binary 1101, r collects base^1, base^4 and base^8.
        std::uint64_t exponentiate_uint_mod(std::uint64_t base, std::uint64_t exp, const Modulus &q)
        {
            std::uint64_t r = 1 % q.value();
            base = barrett_reduce_64(base, q);
            while (exp)
            {
                if (exp & 1)
                    r = multiply_uint_mod(r, base, q);
                base = multiply_uint_mod(base, base, q);
                exp >>= 1;
            }
            return r;
        }

        // Leaves result untouched on failure: q below 2, or a sharing a factor with q, including a
        // = 0 mod q.
        bool try_invert_uint_mod(std::uint64_t a, std::uint64_t q, std::uint64_t &result)
        {
            if (q < 2)
                return false;
            a %= q;
            if (a == 0)
                return false;
            // Extended Euclid on signed 128-bit values.
            __int128 r0 = q, r1 = a, t0 = 0, t1 = 1;
            // Each pass keeps r0 = t0 * a and r1 = t1 * a modulo q, so once r0 ends as 1, t0 is
            // the inverse. For a = 3, q = 7, t0 ends at -2 and becomes 5; 3 * 5 = 15 = 1 mod 7.
            while (r1 != 0)
            {
                __int128 quo = r0 / r1;
                __int128 tmp = r0 - quo * r1;
                r0 = r1;
                r1 = tmp;
                tmp = t0 - quo * t1;
                t0 = t1;
                t1 = tmp;
            }
            if (r0 != 1)
                return false;
            if (t0 < 0)
                t0 += q;
            result = static_cast<std::uint64_t>(t0);
            return true;
        }

        bool is_prime(std::uint64_t n)
        {
            if (n < 2)
                return false;
            static const std::uint64_t bases[] = { 2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37 };
            for (std::uint64_t p : bases)
            {
                // Settles small n and multiples of the bases, so past this loop n is odd and no
                // base is 0 modulo n.
                if (n % p == 0)
                    return n == p;
            }
            std::uint64_t d = n - 1;
            int s = 0;
            while ((d & 1) == 0)
            {
                d >>= 1;
                s++;
            }
            for (std::uint64_t a : bases)
            {
                std::uint64_t x = powmod(a, d, n);
                if (x == 1 || x == n - 1)
                    continue;
                bool composite = true;
                // Modulo a prime, 1 has only the square roots 1 and -1, so a chain starting at
                // neither must reach n - 1 within these s - 1 squarings.
                for (int i = 1; i < s; i++)
                {
                    x = mulmod(x, x, n);
                    if (x == n - 1)
                    {
                        composite = false;
                        break;
                    }
                }
                if (composite)
                    return false;
            }
            return true;
        }

        std::vector<Modulus> get_primes(std::uint64_t factor, int bit_size, std::size_t count)
        {
            std::vector<Modulus> out;
            if (bit_size < 2 || bit_size > 61 || factor == 0)
                throw std::invalid_argument("bit_sizes is invalid");
            const std::uint64_t top = std::uint64_t(1) << bit_size;
            const std::uint64_t lower = top >> 1;
            if (factor >= top)
                throw std::logic_error("failed to find enough qualifying primes");
            // Stepping by factor keeps the residue of top + 1, which is 1 when factor divides top.
            // With factor = 8 and bit_size = 5 the candidates are 25 and 17, and 17 is kept.
            std::uint64_t v = top + 1 - factor;
            while (out.size() < count && v > lower)
            {
                if (is_prime(v))
                    out.emplace_back(v);
                // Stops before the unsigned subtraction would wrap.
                if (v < factor)
                    break;
                v -= factor;
            }
            if (out.size() < count)
                throw std::logic_error("failed to find enough qualifying primes");
            return out;
        }

        bool try_minimal_primitive_root(std::uint64_t degree, const Modulus &q, std::uint64_t &root)
        {
            const std::uint64_t qv = q.value();
            if (degree < 2 || (degree & (degree - 1)) != 0 || (qv - 1) % degree != 0)
                return false;
            const std::uint64_t cofactor = (qv - 1) / degree;
            std::uint64_t r = 0;
            bool found = false;
            // Deterministic scan so both parties derive the same root.
            for (std::uint64_t x = 2; x < qv && x < 1000000; x++)
            {
                r = exponentiate_uint_mod(x, cofactor, q);
                // For prime q, r^degree = 1 by Fermat. Since degree is a power of two,
                // r^(degree/2) = -1 then proves the order is exactly degree.
                if (exponentiate_uint_mod(r, degree / 2, q) == qv - 1)
                {
                    found = true;
                    break;
                }
            }
            if (!found)
                return false;
            // The primitive roots are the odd powers of r, so steps of r^2 visit all degree / 2 of
            // them. For q = 17, degree = 8, the walk 9, 15, 8, 2 yields 2.
            std::uint64_t sq = multiply_uint_mod(r, r, q);
            std::uint64_t cur = r, best = r;
            for (std::uint64_t i = 0; i < degree / 2; i++)
            {
                best = std::min(best, cur);
                cur = multiply_uint_mod(cur, sq, q);
            }
            root = best;
            return true;
        }
    } // namespace util
} // namespace bfv
