#pragma once

#include "bfv/ciphertext.h"
#include <ios>
#include <iosfwd>

namespace bfv
{
    class SEALContext;

    // (b, a) in NTT form at the key level. A generated key remembers the seed of a so that it
    // serialises in half the space; any non-const access to the data drops the seed.
    class PublicKey
    {
    public:
        PublicKey() = default;

        Ciphertext &data() noexcept
        {
            drop_seed();
            return pk_;
        }
        const Ciphertext &data() const noexcept { return pk_; }
        parms_id_type &parms_id() noexcept { return pk_.parms_id(); }
        const parms_id_type &parms_id() const noexcept { return pk_.parms_id(); }

        bool has_seed() const noexcept { return has_seed_; }
        const prng_seed_type &seed() const noexcept { return seed_; }
        void set_seed(const prng_seed_type &seed) noexcept
        {
            seed_ = seed;
            has_seed_ = true;
        }

        std::streamoff save_size(compr_mode_type compr_mode = compr_mode_type::zstd) const;
        std::streamoff save(std::ostream &stream, compr_mode_type compr_mode = compr_mode_type::zstd) const;
        std::streamoff save(seal_byte *out, std::size_t size, compr_mode_type compr_mode = compr_mode_type::zstd) const;
        std::streamoff load(const SEALContext &context, std::istream &stream);
        std::streamoff load(const SEALContext &context, const seal_byte *in, std::size_t size);

    private:
        void drop_seed() noexcept
        {
            if (has_seed_)
                has_seed_ = false;
        }

        Ciphertext pk_;
        bool has_seed_ = false;
        prng_seed_type seed_{ 0, 0 };
    };
} // namespace bfv
