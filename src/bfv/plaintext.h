/*
 * Stores a plaintext as one flat array of words plus a level id, and the id alone decides how the
 * words are read. The public ways of growing the array fill new words with zero, while Evaluator
 * and Decryptor, as friends, can skip that fill when they overwrite everything. Element access is
 * unchecked, so callers keep indices below coeff_count().
 */
#pragma once

#include "bfv/types.h"
#include "bfv/util/pointer.h"
#include <algorithm>
#include <cstdint>
#include <vector>

namespace bfv
{
    // Coefficient form (parms_id_zero): coeff_count() values mod t. NTT form: N * k residues of
    // the level named by parms_id().
    class Plaintext
    {
    public:
        using pt_coeff_type = std::uint64_t;

        Plaintext() = default;
        explicit Plaintext(std::size_t coeff_count) : data_(coeff_count, 0) {}

        void resize(std::size_t coeff_count) { data_.resize(coeff_count, 0); }
        void reserve(std::size_t capacity) { data_.reserve(capacity); }
        std::size_t capacity() const noexcept { return data_.capacity(); }
        void release() noexcept
        {
            // clear() alone would keep the capacity; shrink_to_fit() then asks for the memory to
            // be given back.
            data_.clear();
            data_.shrink_to_fit();
        }

        void set_zero() noexcept { std::fill(data_.begin(), data_.end(), 0); }
        // Clears from start_coeff to the end; a start at or past the end does nothing.
        void set_zero(std::size_t start_coeff) noexcept
        {
            if (start_coeff < data_.size())
                std::fill(data_.begin() + static_cast<std::ptrdiff_t>(start_coeff), data_.end(), 0);
        }

        std::size_t coeff_count() const noexcept { return data_.size(); }
        pt_coeff_type *data() noexcept { return data_.data(); }
        const pt_coeff_type *data() const noexcept { return data_.data(); }
        pt_coeff_type *data(std::size_t coeff_index) { return data_.data() + coeff_index; }
        const pt_coeff_type *data(std::size_t coeff_index) const { return data_.data() + coeff_index; }
        pt_coeff_type &operator[](std::size_t i) { return data_[i]; }
        const pt_coeff_type &operator[](std::size_t i) const { return data_[i]; }

        // An empty plaintext also counts as zero.
        bool is_zero() const noexcept
        {
            return std::all_of(data_.begin(), data_.end(), [](pt_coeff_type v) { return v == 0; });
        }
        std::size_t nonzero_coeff_count() const noexcept
        {
            return static_cast<std::size_t>(std::count_if(data_.begin(), data_.end(), [](pt_coeff_type v) { return v != 0; }));
        }
        // Length without trailing zeros: {3, 0, 5, 0, 0} gives 3, and an all-zero or empty array
        // gives 0.
        std::size_t significant_coeff_count() const noexcept
        {
            std::size_t n = data_.size();
            while (n && data_[n - 1] == 0)
                n--;
            return n;
        }

        bool is_ntt_form() const noexcept { return parms_id_ != parms_id_zero; }
        parms_id_type &parms_id() noexcept { return parms_id_; }
        const parms_id_type &parms_id() const noexcept { return parms_id_; }

        // Trailing zeros are ignored, so {3, 0} equals {3}, but plaintexts at different levels
        // differ. Comparing the significant lengths first also keeps std::equal from reading past
        // the end of the other array.
        bool operator==(const Plaintext &o) const
        {
            return parms_id_ == o.parms_id_ && significant_coeff_count() == o.significant_coeff_count() &&
                   std::equal(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(significant_coeff_count()), o.data_.begin());
        }
        bool operator!=(const Plaintext &o) const { return !(*this == o); }


    private:
        friend class Evaluator;
        friend class Decryptor;

        // resize for callers that write every coefficient: added ones are left unset.
        void resize_for_overwrite(std::size_t coeff_count) { data_.resize(coeff_count); }

        parms_id_type parms_id_ = parms_id_zero;
        // With this allocator a resize without a fill value leaves new words unset, which is why
        // the constructor and the public resize pass 0 explicitly.
        std::vector<pt_coeff_type, util::PoolAllocator<pt_coeff_type>> data_;
    };
} // namespace bfv
