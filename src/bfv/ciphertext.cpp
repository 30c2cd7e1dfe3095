/*
 * Sets the shape of a ciphertext and gives bounds-checked access to its polynomials. The level,
 * found through its parms_id in the context, fixes the degree and the prime count, and together
 * with the number of polynomials these fix the length of one flat buffer. The reshaping methods
 * check their arguments before changing anything, then drop the seed, because a changed buffer may
 * no longer match it.
 */
#include "bfv/ciphertext.h"
#include "bfv/context.h"
#include <algorithm>
#include <stdexcept>

namespace bfv
{
    Ciphertext::Ciphertext(const SEALContext &context) : Ciphertext(context, context.first_parms_id()) {}

    Ciphertext::Ciphertext(const SEALContext &context, parms_id_type parms_id) : Ciphertext(context, parms_id, 2) {}

    // Only capacity is set aside: size_ starts at 0, so the new object holds no polynomials until
    // a resize.
    Ciphertext::Ciphertext(const SEALContext &context, parms_id_type parms_id, std::size_t size_capacity)
    {
        reserve(context, parms_id, size_capacity);
    }

    void Ciphertext::reserve(const SEALContext &context, parms_id_type parms_id, std::size_t size_capacity)
    {
        auto cd = context.get_context_data(parms_id);
        if (!context.parameters_set() || !cd)
            throw std::invalid_argument("parms_id is not valid for encryption parameters");
        if (size_capacity < 2 || size_capacity > 16)
            throw std::invalid_argument("invalid size_capacity");
        drop_seed();
        const std::size_t n = cd->parms().poly_modulus_degree();
        const std::size_t k = cd->parms().coeff_modulus().size();
        parms_id_ = parms_id;
        poly_modulus_degree_ = n;
        coeff_modulus_size_ = k;
        widths_.clear();
        for (const auto &q : cd->parms().coeff_modulus())
            widths_.push_back(static_cast<std::uint8_t>(q.bit_count()));
        // A capacity below the current size cuts polynomials off the end; a larger one leaves the
        // size alone. The buffer length is set before the reserve, so it keeps matching size_.
        size_ = std::min(size_, size_capacity);
        data_.resize(size_ * n * k, 0);
        data_.reserve(size_capacity * n * k);
    }

    // Size 0 is allowed and means no polynomials; otherwise 2 to 16. Old words keep their flat
    // positions, so after a change of degree or prime count they no longer line up with the same
    // polynomial and prime. The NTT flag is left as it was.
    void Ciphertext::set_shape(const SEALContext &context, parms_id_type parms_id, std::size_t size, bool zero_new)
    {
        auto cd = context.get_context_data(parms_id);
        if (!context.parameters_set() || !cd)
            throw std::invalid_argument("parms_id is not valid for encryption parameters");
        if (size != 0 && (size < 2 || size > 16))
            throw std::invalid_argument("invalid size");
        drop_seed();
        const std::size_t n = cd->parms().poly_modulus_degree();
        const std::size_t k = cd->parms().coeff_modulus().size();
        parms_id_ = parms_id;
        poly_modulus_degree_ = n;
        coeff_modulus_size_ = k;
        widths_.clear();
        for (const auto &q : cd->parms().coeff_modulus())
            widths_.push_back(static_cast<std::uint8_t>(q.bit_count()));
        size_ = size;
        if (zero_new)
            data_.resize(size * n * k, 0);
        else
            data_.resize(size * n * k);
    }

    void Ciphertext::resize(const SEALContext &context, parms_id_type parms_id, std::size_t size)
    {
        set_shape(context, parms_id, size, true);
    }

    void Ciphertext::resize_for_overwrite(const SEALContext &context, parms_id_type parms_id, std::size_t size)
    {
        set_shape(context, parms_id, size, false);
    }

    void Ciphertext::resize(const SEALContext &context, std::size_t size)
    {
        // An object without a level gets the first data level; one with a level stays there.
        resize(context, parms_id_ == parms_id_zero ? context.first_parms_id() : parms_id_, size);
    }

    // Takes the degree and prime count already stored, so a level must have been set before.
    void Ciphertext::resize(std::size_t size)
    {
        if (size != 0 && (size < 2 || size > 16))
            throw std::invalid_argument("invalid size");
        drop_seed();
        size_ = size;
        data_.resize(size * poly_modulus_degree_ * coeff_modulus_size_, 0);
    }

    void Ciphertext::release() noexcept
    {
        *this = Ciphertext();
    }

    Ciphertext::ct_coeff_type *Ciphertext::data(std::size_t poly_index)
    {
        if (poly_index >= size_)
            throw std::out_of_range("poly_index must be within [0, size)");
        // The seed is dropped only after the bounds check, so a failed call keeps it. With N =
        // 4096 and two primes, polynomial 1 starts at word 8192.
        drop_seed();
        return data_.data() + poly_index * poly_modulus_degree_ * coeff_modulus_size_;
    }

    const Ciphertext::ct_coeff_type *Ciphertext::data(std::size_t poly_index) const
    {
        if (poly_index >= size_)
            throw std::out_of_range("poly_index must be within [0, size)");
        return data_.data() + poly_index * poly_modulus_degree_ * coeff_modulus_size_;
    }

    // True when every polynomial after the first is zero, or there is no second one: the message
    // can then be read without the secret key.
    bool Ciphertext::is_transparent() const noexcept
    {
        if (size_ < 2)
            return true;
        const std::size_t poly = poly_modulus_degree_ * coeff_modulus_size_;
        return std::all_of(data_.begin() + static_cast<std::ptrdiff_t>(poly), data_.end(), [](std::uint64_t v) { return v == 0; });
    }
} // namespace bfv
