/*
 * Converts vectors of integers modulo t to plaintext polynomials and back, so that one polynomial
 * operation acts on all slots at once. Encoding scatters the values through a fixed permutation
 * and applies an inverse negacyclic NTT; decoding applies the forward NTT and gathers through the
 * same permutation. The constructor builds that permutation and refuses contexts without batching,
 * since both directions need the NTT tables for t. The signed overloads add only a mapping between
 * centred values and residues around this shared path.
 */
#include "bfv/batchencoder.h"
#include "bfv/memorymanager.h"
#include "bfv/util/numth.h"
#include "bfv/valcheck.h"
#include <stdexcept>

namespace bfv
{
    using namespace util;

    BatchEncoder::BatchEncoder(const SEALContext &context) : context_(context)
    {
        // This test comes first because first_context_data() can be null for an empty context, and
        // the result is dereferenced below.
        if (!context_.parameters_set())
            throw std::invalid_argument("encryption parameters are not set correctly");
        auto cd = context_.first_context_data();
        if (cd->parms().scheme() != scheme_type::bfv && cd->parms().scheme() != scheme_type::bgv)
            throw std::invalid_argument("unsupported scheme");
        if (!cd->qualifiers().using_batching)
            throw std::invalid_argument("encryption parameters are not valid for batching");
        slots_ = cd->parms().poly_modulus_degree();
        const int logn = get_power_of_two(slots_);
        const std::size_t half = slots_ >> 1;
        const std::uint64_t m = 2 * static_cast<std::uint64_t>(slots_);
        index_map_.resize(slots_);
        // With N = 8 and m = 16, pos takes the powers of 3: 1, 3, 9, 11. Then (pos - 1) / 2 is 0,
        // 1, 4, 5, which bit-reverses to 0, 4, 1, 5. The second row uses the negated exponents 15,
        // 13, 7, 5 and gets 7, 3, 6, 2. Together they reach each index once.
        std::uint64_t pos = 1;
        for (std::size_t i = 0; i < half; i++)
        {
            index_map_[i] = reverse_bits((pos - 1) >> 1, logn);
            index_map_[half + i] = reverse_bits((m - pos - 1) >> 1, logn);
            // m is a power of two, so the mask reduces modulo m.
            pos = (pos * 3) & (m - 1);
        }
    }

    // Requires count <= slots_, which both encode overloads check. The work is done in a local
    // plaintext, so destination is replaced only after the transform.
    void BatchEncoder::encode_internal(const std::uint64_t *values, std::size_t count, Plaintext &destination) const
    {
        auto cd = context_.first_context_data();
        Plaintext result(slots_);
        for (std::size_t i = 0; i < count; i++)
            result[index_map_[i]] = values[i];
        inverse_ntt_negacyclic_harvey(result.data(), *cd->plain_ntt_tables());
        destination = std::move(result);
    }

    void BatchEncoder::encode(const std::vector<std::uint64_t> &values, Plaintext &destination) const
    {
        if (values.size() > slots_)
            throw std::invalid_argument("values_matrix size is too large");
        const std::uint64_t t = context_.first_context_data()->parms().plain_modulus().value();
        for (std::uint64_t v : values)
            if (v >= t)
                throw std::invalid_argument("input value is larger than plain_modulus");
        encode_internal(values.data(), values.size(), destination);
    }

    void BatchEncoder::encode(const std::vector<std::int64_t> &values, Plaintext &destination) const
    {
        if (values.size() > slots_)
            throw std::invalid_argument("values_matrix size is too large");
        const std::uint64_t t = context_.first_context_data()->parms().plain_modulus().value();
        // For t = 17 the bound is 8, and -3 is stored as 14. The range check precedes the
        // negation, so -v cannot overflow.
        const std::int64_t bound = static_cast<std::int64_t>(t >> 1);
        std::vector<std::uint64_t> tmp(values.size());
        for (std::size_t i = 0; i < values.size(); i++)
        {
            std::int64_t v = values[i];
            if (v > bound || v < -bound)
                throw std::invalid_argument("input value is larger than plain_modulus");
            tmp[i] = v < 0 ? t - static_cast<std::uint64_t>(-v) : static_cast<std::uint64_t>(v);
        }
        encode_internal(tmp.data(), tmp.size(), destination);
    }

    void BatchEncoder::check_decodable(const Plaintext &plain) const
    {
        if (plain.is_ntt_form())
            throw std::invalid_argument("plain cannot be in NTT form");
        if (!is_valid_for(plain, context_))
            throw std::invalid_argument("plain is not valid for encryption parameters");
    }

    // The NTT runs in a pool block; the destination keeps its memory from one call to the next.
    void BatchEncoder::decode_internal(const Plaintext &plain, std::uint64_t *slots) const
    {
        auto cd = context_.first_context_data();
        auto tmp = allocate_poly(slots_, 1, MemoryManager::GetPool());
        std::copy(plain.data(), plain.data() + plain.coeff_count(), tmp.get());
        // The transform reads all slots_ words, so coefficients the plaintext does not store must
        // be zeroed. The copy above needs coeff_count() <= slots_.
        std::fill(tmp.get() + plain.coeff_count(), tmp.get() + slots_, 0);
        ntt_negacyclic_harvey(tmp.get(), *cd->plain_ntt_tables());
        for (std::size_t i = 0; i < slots_; i++)
            slots[i] = tmp[index_map_[i]];
    }

    void BatchEncoder::decode(const Plaintext &plain, std::vector<std::uint64_t> &destination) const
    {
        check_decodable(plain);
        destination.resize(slots_);
        decode_internal(plain, destination.data());
    }

    void BatchEncoder::decode(const Plaintext &plain, std::vector<std::int64_t> &destination) const
    {
        check_decodable(plain);
        auto tmp = allocate_poly(slots_, 1, MemoryManager::GetPool());
        decode_internal(plain, tmp.get());
        const std::uint64_t t = context_.first_context_data()->parms().plain_modulus().value();
        destination.resize(slots_);
        // Residues above t / 2 stand for negative values: with t = 17, 8 stays 8 and 9 becomes -8.
        for (std::size_t i = 0; i < slots_; i++)
            destination[i] = tmp[i] > (t >> 1) ? -static_cast<std::int64_t>(t - tmp[i]) : static_cast<std::int64_t>(tmp[i]);
    }
} // namespace bfv
