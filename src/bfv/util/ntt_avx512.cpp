// AVX-512 Harvey NTT, 8 residues per vector. Bit-identical to the scalar version. Only the
// functions below carry the AVX-512 target, so the rest of the library runs on AVX2 machines.
#include "bfv/util/ntt.h"
// GCC 12's AVX-512 headers trip -Wmaybe-uninitialized on their own placeholder operands.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

// The helpers need this attribute as well as the two transforms, because the intrinsics are
// inlined and require a caller with the same target features.
#define BFV_AVX512 __attribute__((target("avx512f,avx512dq")))

namespace bfv
{
    namespace util
    {
        namespace
        {
            // High 64 bits of the 64 x 64 product, from four 32 x 32 products.
            BFV_AVX512 inline __m512i mulhi64(__m512i a, __m512i b)
            {
                const __m512i lo32 = _mm512_set1_epi64(0xffffffffLL);
                __m512i a_hi = _mm512_srli_epi64(a, 32);
                __m512i b_hi = _mm512_srli_epi64(b, 32);
                // mul_epu32 reads only the low 32 bits of each lane, so a and b need no masking
                // here.
                __m512i lolo = _mm512_mul_epu32(a, b);
                __m512i hilo = _mm512_mul_epu32(a_hi, b);
                __m512i lohi = _mm512_mul_epu32(a, b_hi);
                __m512i hihi = _mm512_mul_epu32(a_hi, b_hi);
                // The middle terms are added in two steps so that no carry is lost. A 32 x 32
                // product plus a 32-bit value is still below 2^64, which holds for both mid and
                // mid2; their upper halves then go into the high word.
                __m512i mid = _mm512_add_epi64(hilo, _mm512_srli_epi64(lolo, 32));
                __m512i mid2 = _mm512_add_epi64(lohi, _mm512_and_si512(mid, lo32));
                return _mm512_add_epi64(_mm512_add_epi64(hihi, _mm512_srli_epi64(mid, 32)), _mm512_srli_epi64(mid2, 32));
            }

            // x * w mod q in [0, 2q), w with its Shoup quotient wq.
            BFV_AVX512 inline __m512i mul_shoup_lazy(__m512i x, __m512i w, __m512i wq, __m512i q)
            {
                // The estimate may be one too small, which gives the 2q bound. The low products
                // wrap modulo 2^64 and the subtraction cancels the wrap, as in the scalar version.
                __m512i est = mulhi64(x, wq);
                return _mm512_sub_epi64(_mm512_mullo_epi64(x, w), _mm512_mullo_epi64(est, q));
            }

            // v >= b ? v - b : v, for v < 2b.
            BFV_AVX512 inline __m512i csub(__m512i v, __m512i b)
            {
                // When v is below b the subtraction wraps to a huge value, so the unsigned minimum
                // keeps v. With b = 10, 13 becomes 3, and 7 stays 7.
                return _mm512_min_epu64(v, _mm512_sub_epi64(v, b));
            }

            // Unaligned loads and stores, so neither the operand nor the twiddle tables need
            // 64-byte alignment.
            BFV_AVX512 inline __m512i ld(const std::uint64_t *p) { return _mm512_loadu_si512(reinterpret_cast<const void *>(p)); }
            BFV_AVX512 inline void st(std::uint64_t *p, __m512i v) { _mm512_storeu_si512(reinterpret_cast<void *>(p), v); }

            // Forward butterfly, taking x below 4q and leaving both outputs below 4q. The reduced
            // x feeds both results, so y is written before x is overwritten.
            BFV_AVX512 inline void ct_butterfly(__m512i &x, __m512i &y, __m512i w, __m512i wq, __m512i q, __m512i q2)
            {
                x = csub(x, q2);
                __m512i t = mul_shoup_lazy(y, w, wq, q);
                y = _mm512_add_epi64(_mm512_sub_epi64(x, t), q2);
                x = _mm512_add_epi64(x, t);
            }

            // Inverse butterfly, with inputs and outputs below 2q. The sum waits in s because y
            // still needs the old x.
            BFV_AVX512 inline void gs_butterfly(__m512i &x, __m512i &y, __m512i w, __m512i wq, __m512i q, __m512i q2)
            {
                __m512i s = csub(_mm512_add_epi64(x, y), q2);
                y = mul_shoup_lazy(_mm512_add_epi64(_mm512_sub_epi64(x, y), q2), w, wq, q);
                x = s;
            }

            // Twiddles of 16 / (2t) consecutive blocks spread over the lanes of a half.
            BFV_AVX512 inline __m512i spread(const std::uint64_t *p, std::size_t t)
            {
                // A load takes just the 8 / t twiddles that 16 words need, so the last group does
                // not read past its table. For t = 1 each lane has its own twiddle; for t = 2 four
                // twiddles fill two lanes each.
                if (t == 1)
                    return ld(p);
                if (t == 2)
                    return _mm512_permutexvar_epi64(
                        _mm512_set_epi64(3, 3, 2, 2, 1, 1, 0, 0),
                        _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p))));
                // For t = 4, two twiddles fill four lanes each. The set intrinsic lists lanes from
                // the highest down, so the first twiddle lands in lanes 0 to 3.
                return _mm512_permutexvar_epi64(
                    _mm512_set_epi64(1, 1, 1, 1, 0, 0, 0, 0), _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p))));
            }

            // Lane patterns that split 16 consecutive words into butterfly halves and back.
            struct Shuffle
            {
                // Indices 0 to 7 pick from the first source vector and 8 to 15 from the second. x
                // and y gather the lower and upper butterfly halves; back0 and back1 rebuild the
                // first and second eight words from the results.
                __m512i x, y, back0, back1;
            };

            BFV_AVX512 inline Shuffle shuffle_for(std::size_t t)
            {
                // x takes words 0-3 and 8-11, y takes 4-7 and 12-15. Applying the same exchange
                // again undoes it, so these patterns also serve for the way back.
                if (t == 4)
                {
                    __m512i x = _mm512_set_epi64(11, 10, 9, 8, 3, 2, 1, 0);
                    __m512i y = _mm512_set_epi64(15, 14, 13, 12, 7, 6, 5, 4);
                    return { x, y, x, y };
                }
                // For t = 2, x holds words 0, 1, 4, 5, 8, 9, 12, 13. back0 then takes two lanes
                // from X and two from Y in turn, which restores words 0 to 7.
                if (t == 2)
                    return { _mm512_set_epi64(13, 12, 9, 8, 5, 4, 1, 0), _mm512_set_epi64(15, 14, 11, 10, 7, 6, 3, 2),
                             _mm512_set_epi64(11, 10, 3, 2, 9, 8, 1, 0), _mm512_set_epi64(15, 14, 7, 6, 13, 12, 5, 4) };
                // For t = 1, x takes the even words and y the odd ones, and the way back
                // interleaves them.
                return { _mm512_set_epi64(14, 12, 10, 8, 6, 4, 2, 0), _mm512_set_epi64(15, 13, 11, 9, 7, 5, 3, 1),
                         _mm512_set_epi64(11, 3, 10, 2, 9, 1, 8, 0), _mm512_set_epi64(15, 7, 14, 6, 13, 5, 12, 4) };
            }
        } // namespace

        // Works in place on input below 4q and needs N to be at least 16, since the closing stages
        // load 16 words at a time. Stages run from wide to narrow: paired while t is at least 16,
        // single at t = 8, then with shuffles inside the vectors for t = 4, 2 and 1. For N = 64, t
        // goes 32 and 16 in one pass, then 8, 4, 2, 1.
        BFV_AVX512 void ntt_negacyclic_harvey_avx512(std::uint64_t *a, const NTTTables &tables)
        {
            const std::uint64_t qv = tables.modulus().value();
            const std::size_t n = tables.coeff_count();
            const std::uint64_t *wop = tables.root_operands();
            const std::uint64_t *wqu = tables.root_quotients();
            const __m512i q = _mm512_set1_epi64(static_cast<long long>(qv));
            const __m512i q2 = _mm512_set1_epi64(static_cast<long long>(2 * qv));
            std::size_t m = 1, t = n >> 1;
            // Two stages per pass while both have at least 8-word halves: half the memory traffic.
            for (; t >= 16; m <<= 2, t >>= 2)
            {
                // h is the half length of the second stage; t of at least 16 keeps it at 8 or
                // more, a whole vector.
                const std::size_t h = t >> 1;
                for (std::size_t i = 0; i < m; i++)
                {
                    // Block i of this stage splits into blocks 2i and 2i + 1 of the next one,
                    // which has 2m blocks. Hence one twiddle at m + i and two at 2m + 2i and 2m +
                    // 2i + 1.
                    const __m512i w = _mm512_set1_epi64(static_cast<long long>(wop[m + i]));
                    const __m512i wq = _mm512_set1_epi64(static_cast<long long>(wqu[m + i]));
                    const __m512i w1 = _mm512_set1_epi64(static_cast<long long>(wop[2 * m + 2 * i]));
                    const __m512i wq1 = _mm512_set1_epi64(static_cast<long long>(wqu[2 * m + 2 * i]));
                    const __m512i w2 = _mm512_set1_epi64(static_cast<long long>(wop[2 * m + 2 * i + 1]));
                    const __m512i wq2 = _mm512_set1_epi64(static_cast<long long>(wqu[2 * m + 2 * i + 1]));
                    std::uint64_t *p = a + 2 * i * t;
                    for (std::size_t j = 0; j < h; j += 8)
                    {
                        __m512i x0 = ld(p + j), x1 = ld(p + j + h), x2 = ld(p + j + t), x3 = ld(p + j + t + h);
                        // The first stage pairs quarters t apart, and the second pairs quarters h
                        // apart inside each half. The second needs both results of the first, so
                        // the order of these four calls matters.
                        ct_butterfly(x0, x2, w, wq, q, q2);
                        ct_butterfly(x1, x3, w, wq, q, q2);
                        ct_butterfly(x0, x1, w1, wq1, q, q2);
                        ct_butterfly(x2, x3, w2, wq2, q, q2);
                        st(p + j, x0);
                        st(p + j + h, x1);
                        st(p + j + t, x2);
                        st(p + j + t + h, x3);
                    }
                }
            }
            // The paired loop leaves t at 8 or 4, so this one runs for a single stage or not at
            // all.
            for (; t >= 8; m <<= 1, t >>= 1)
            {
                for (std::size_t i = 0; i < m; i++)
                {
                    const __m512i w = _mm512_set1_epi64(static_cast<long long>(wop[m + i]));
                    const __m512i wq = _mm512_set1_epi64(static_cast<long long>(wqu[m + i]));
                    std::uint64_t *x = a + 2 * i * t;
                    std::uint64_t *y = x + t;
                    for (std::size_t j = 0; j < t; j += 8)
                    {
                        __m512i X = ld(x + j), Y = ld(y + j);
                        ct_butterfly(X, Y, w, wq, q, q2);
                        st(x + j, X);
                        st(y + j, Y);
                    }
                }
            }
            // The halves are now shorter than a vector, so 16 words are regrouped into X and Y
            // first. After t = 1 the shift gives 0 and ends the loop.
            for (; t >= 1; m <<= 1, t >>= 1)
            {
                const Shuffle sh = shuffle_for(t);
                // Sixteen words hold 8 / t blocks of 2t words, and b is the number of the first
                // block in the group, so it advances by that amount.
                const std::size_t blocks = 8 / t;
                for (std::size_t c = 0, b = 0; c < n; c += 16, b += blocks)
                {
                    __m512i v0 = ld(a + c), v1 = ld(a + c + 8);
                    __m512i X = _mm512_permutex2var_epi64(v0, sh.x, v1);
                    __m512i Y = _mm512_permutex2var_epi64(v0, sh.y, v1);
                    ct_butterfly(X, Y, spread(wop + m + b, t), spread(wqu + m + b, t), q, q2);
                    // The full reduction belongs to the last stage alone; earlier stages pass
                    // values below 4q on to the next butterfly.
                    if (t == 1)
                    {
                        // [0, 4q) -> [0, q)
                        X = csub(csub(X, q2), q);
                        Y = csub(csub(Y, q2), q);
                    }
                    // The words return to their original positions, so the output has the same
                    // slot order as the scalar transform.
                    st(a + c, _mm512_permutex2var_epi64(X, sh.back0, Y));
                    st(a + c + 8, _mm512_permutex2var_epi64(X, sh.back1, Y));
                }
            }
        }

        // Mirrors the forward transform on input below 2q: shuffled stages for t = 1, 2 and 4,
        // then whole-vector stages, then the scaled last one. N must again be at least 16.
        BFV_AVX512 void inverse_ntt_negacyclic_harvey_avx512(std::uint64_t *a, const NTTTables &tables)
        {
            const std::uint64_t qv = tables.modulus().value();
            const std::size_t n = tables.coeff_count();
            const std::uint64_t *wop = tables.inv_root_operands();
            const std::uint64_t *wqu = tables.inv_root_quotients();
            const __m512i q = _mm512_set1_epi64(static_cast<long long>(qv));
            const __m512i q2 = _mm512_set1_epi64(static_cast<long long>(2 * qv));
            std::size_t m = n >> 1, t = 1;
            // m * t stays equal to N/2 through the stages. This loop hands over t = 8, from which
            // point each half fills whole vectors.
            for (; t < 8; m >>= 1, t <<= 1)
            {
                const Shuffle sh = shuffle_for(t);
                const std::size_t blocks = 8 / t;
                for (std::size_t c = 0, b = 0; c < n; c += 16, b += blocks)
                {
                    __m512i v0 = ld(a + c), v1 = ld(a + c + 8);
                    __m512i X = _mm512_permutex2var_epi64(v0, sh.x, v1);
                    __m512i Y = _mm512_permutex2var_epi64(v0, sh.y, v1);
                    gs_butterfly(X, Y, spread(wop + m + b, t), spread(wqu + m + b, t), q, q2);
                    st(a + c, _mm512_permutex2var_epi64(X, sh.back0, Y));
                    st(a + c + 8, _mm512_permutex2var_epi64(X, sh.back1, Y));
                }
            }
            // Two stages per pass while the second one is not the last (which carries N^-1).
            for (; m > 2; m >>= 2, t <<= 2)
            {
                // half is the block count of the second stage in the pass.
                const std::size_t half = m >> 1;
                for (std::size_t i = 0; i < half; i++)
                {
                    // Blocks 2i and 2i + 1 of the current stage merge into block i of the next.
                    // They use their own twiddles wa and wb first, then share w2.
                    const __m512i wa = _mm512_set1_epi64(static_cast<long long>(wop[m + 2 * i]));
                    const __m512i wqa = _mm512_set1_epi64(static_cast<long long>(wqu[m + 2 * i]));
                    const __m512i wb = _mm512_set1_epi64(static_cast<long long>(wop[m + 2 * i + 1]));
                    const __m512i wqb = _mm512_set1_epi64(static_cast<long long>(wqu[m + 2 * i + 1]));
                    const __m512i w2 = _mm512_set1_epi64(static_cast<long long>(wop[half + i]));
                    const __m512i wq2 = _mm512_set1_epi64(static_cast<long long>(wqu[half + i]));
                    std::uint64_t *p = a + 4 * i * t;
                    for (std::size_t j = 0; j < t; j += 8)
                    {
                        __m512i x0 = ld(p + j), x1 = ld(p + j + t), x2 = ld(p + j + 2 * t), x3 = ld(p + j + 3 * t);
                        // The first two calls join quarters t apart, the last two join quarters 2t
                        // apart using those results.
                        gs_butterfly(x0, x1, wa, wqa, q, q2);
                        gs_butterfly(x2, x3, wb, wqb, q, q2);
                        gs_butterfly(x0, x2, w2, wq2, q, q2);
                        gs_butterfly(x1, x3, w2, wq2, q, q2);
                        st(p + j, x0);
                        st(p + j + t, x1);
                        st(p + j + 2 * t, x2);
                        st(p + j + 3 * t, x3);
                    }
                }
            }
            // The paired loop leaves m at 2 or 1. One single stage is needed for 2, as with N =
            // 128, and none for 1, as with N = 64. Either way t ends at N/2.
            for (; m > 1; m >>= 1, t <<= 1)
            {
                for (std::size_t i = 0; i < m; i++)
                {
                    const __m512i w = _mm512_set1_epi64(static_cast<long long>(wop[m + i]));
                    const __m512i wq = _mm512_set1_epi64(static_cast<long long>(wqu[m + i]));
                    std::uint64_t *x = a + 2 * i * t;
                    std::uint64_t *y = x + t;
                    for (std::size_t j = 0; j < t; j += 8)
                    {
                        __m512i X = ld(x + j), Y = ld(y + j);
                        gs_butterfly(X, Y, w, wq, q, q2);
                        st(x + j, X);
                        st(y + j, Y);
                    }
                }
            }
            // Last stage with N^-1 folded in, output reduced to [0, q).
            const MultiplyUIntModOperand ninv = tables.inv_degree_modulo();
            // This constant already combines the last stage's twiddle with N^-1, so the upper half
            // needs no further scaling.
            const MultiplyUIntModOperand wn = tables.inv_root_times_inv_degree();
            const __m512i ni = _mm512_set1_epi64(static_cast<long long>(ninv.operand));
            const __m512i niq = _mm512_set1_epi64(static_cast<long long>(ninv.quotient));
            const __m512i w = _mm512_set1_epi64(static_cast<long long>(wn.operand));
            const __m512i wq = _mm512_set1_epi64(static_cast<long long>(wn.quotient));
            std::uint64_t *x = a;
            std::uint64_t *y = a + t;
            for (std::size_t j = 0; j < t; j += 8)
            {
                __m512i X = ld(x + j), Y = ld(y + j);
                // s and d both come from the unchanged X and Y, so neither store affects the other
                // result.
                __m512i s = csub(_mm512_add_epi64(X, Y), q2);
                __m512i d = _mm512_add_epi64(_mm512_sub_epi64(X, Y), q2);
                // The lazy product is below 2q, so one conditional subtraction gives the final
                // residue.
                st(x + j, csub(mul_shoup_lazy(s, ni, niq, q), q));
                st(y + j, csub(mul_shoup_lazy(d, w, wq, q), q));
            }
        }
    } // namespace util
} // namespace bfv
