/*
 * Holds the secret polynomial and overwrites its coefficients with zeros on destruction and before
 * either assignment replaces them. Assigning an object to itself is skipped, as the wipe would
 * destroy the value to be kept.
 */
#pragma once

#include "bfv/plaintext.h"
#include <algorithm>

namespace bfv
{
    // The secret polynomial in NTT form at the key level.
    class SecretKey
    {
    public:
        SecretKey() = default;
        SecretKey(const SecretKey &) = default;
        SecretKey(SecretKey &&) = default;
        SecretKey &operator=(const SecretKey &o)
        {
            if (this != &o)
            {
                wipe();
                sk_ = o.sk_;
            }
            return *this;
        }
        SecretKey &operator=(SecretKey &&o)
        {
            if (this != &o)
            {
                wipe();
                sk_ = std::move(o.sk_);
            }
            return *this;
        }
        ~SecretKey() { wipe(); }

        Plaintext &data() noexcept { return sk_; }
        const Plaintext &data() const noexcept { return sk_; }
        parms_id_type &parms_id() noexcept { return sk_.parms_id(); }
        const parms_id_type &parms_id() const noexcept { return sk_.parms_id(); }

    private:
        void wipe() noexcept
        {
            // The volatile pointer keeps the compiler from dropping these writes as stores to
            // memory that is about to be released.
            volatile std::uint64_t *p = sk_.data();
            for (std::size_t i = 0; i < sk_.coeff_count(); i++)
                p[i] = 0;
        }

        Plaintext sk_;
    };
} // namespace bfv
