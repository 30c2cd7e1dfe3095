#pragma once

#include "bfv/types.h"
#include "bfv/util/pointer.h"
#include <cstdint>
#include <ios>
#include <iosfwd>
#include <vector>

namespace bfv
{
    class SEALContext;

    // size() polynomials; polynomial i, prime j, coefficient c at [(i * k + j) * N + c].
    // A fresh symmetric encryption remembers the seed of its uniform second polynomial and then
    // serialises in half the space; every non-const access drops the seed.
    class Ciphertext
    {
    public:
        using ct_coeff_type = std::uint64_t;

        Ciphertext() = default;
        explicit Ciphertext(const SEALContext &context);
        Ciphertext(const SEALContext &context, parms_id_type parms_id);
        Ciphertext(const SEALContext &context, parms_id_type parms_id, std::size_t size_capacity);

        void reserve(const SEALContext &context, parms_id_type parms_id, std::size_t size_capacity);
        // Words added by a resize are zero.
        void resize(const SEALContext &context, parms_id_type parms_id, std::size_t size);
        void resize(const SEALContext &context, std::size_t size);
        void resize(std::size_t size);
        void release() noexcept;

        ct_coeff_type *data() noexcept
        {
            drop_seed();
            return data_.data();
        }
        const ct_coeff_type *data() const noexcept { return data_.data(); }
        // Polynomial i; std::out_of_range if i >= size().
        ct_coeff_type *data(std::size_t poly_index);
        const ct_coeff_type *data(std::size_t poly_index) const;
        ct_coeff_type &operator[](std::size_t i)
        {
            drop_seed();
            return data_[i];
        }
        const ct_coeff_type &operator[](std::size_t i) const { return data_[i]; }

        std::size_t size() const noexcept { return size_; }
        std::size_t coeff_modulus_size() const noexcept { return coeff_modulus_size_; }
        std::size_t poly_modulus_degree() const noexcept { return poly_modulus_degree_; }
        std::size_t uint64_count() const noexcept { return data_.size(); }
        bool is_transparent() const noexcept;

        bool &is_ntt_form() noexcept
        {
            drop_seed();
            return is_ntt_form_;
        }
        bool is_ntt_form() const noexcept { return is_ntt_form_; }
        parms_id_type &parms_id() noexcept
        {
            drop_seed();
            return parms_id_;
        }
        const parms_id_type &parms_id() const noexcept { return parms_id_; }

        bool has_seed() const noexcept { return has_seed_; }
        const prng_seed_type &seed() const noexcept { return seed_; }

        std::streamoff save_size(compr_mode_type compr_mode = compr_mode_type::zstd) const;
        std::streamoff save(std::ostream &stream, compr_mode_type compr_mode = compr_mode_type::zstd) const;
        std::streamoff save(seal_byte *out, std::size_t size, compr_mode_type compr_mode = compr_mode_type::zstd) const;
        // Validates everything against the context; on error *this is unchanged.
        std::streamoff load(const SEALContext &context, std::istream &stream);
        std::streamoff load(const SEALContext &context, const seal_byte *in, std::size_t size);

    private:
        friend class Serialization;
        friend class Encryptor;
        friend class Evaluator;
        friend class KeyGenerator;

        // resize for callers that write every word: added words are left unset.
        void resize_for_overwrite(const SEALContext &context, parms_id_type parms_id, std::size_t size);
        void set_shape(const SEALContext &context, parms_id_type parms_id, std::size_t size, bool zero_new);

        void set_seed(const prng_seed_type &seed) noexcept
        {
            seed_ = seed;
            has_seed_ = true;
        }
        // Writes only when there is a seed, so that unseeded objects shared between threads
        // (the layers' zero ciphertext) can be accessed without a data race.
        void drop_seed() noexcept
        {
            if (has_seed_)
                has_seed_ = false;
        }

        parms_id_type parms_id_ = parms_id_zero;
        bool is_ntt_form_ = false;
        std::size_t size_ = 0;
        std::size_t poly_modulus_degree_ = 0;
        std::size_t coeff_modulus_size_ = 0;
        // Bit widths of the level's primes, for packing without the context.
        std::vector<std::uint8_t> widths_;
        std::vector<ct_coeff_type, util::PoolAllocator<ct_coeff_type>> data_;
        bool has_seed_ = false;
        prng_seed_type seed_{ 0, 0 };
    };
} // namespace bfv
