#pragma once

#include "bfv/context.h"
#include "bfv/galoiskeys.h"
#include "bfv/publickey.h"
#include "bfv/relinkeys.h"
#include "bfv/secretkey.h"
#include <vector>

namespace bfv
{
    // All keys live at the key level in NTT form. Galois and relinearisation keys use the last
    // prime as the special prime of hybrid key switching.
    class KeyGenerator
    {
    public:
        // Draws a fresh secret key.
        explicit KeyGenerator(const SEALContext &context);
        KeyGenerator(const SEALContext &context, const SecretKey &secret_key);

        const SecretKey &secret_key() const noexcept { return secret_key_; }

        void create_public_key(PublicKey &destination) const;
        void create_relin_keys(RelinKeys &destination) const;
        // The default set: the column swap and every power-of-two row rotation in both directions.
        void create_galois_keys(GaloisKeys &destination) const;
        void create_galois_keys(const std::vector<std::uint32_t> &galois_elts, GaloisKeys &destination) const;
        void create_galois_keys(const std::vector<int> &steps, GaloisKeys &destination) const;

    private:
        // One key-switching key from the key-level NTT polynomial `target` to the secret key.
        void create_kswitch_key(const std::uint64_t *target, std::vector<PublicKey> &destination) const;
        // (b, a) with b = -(a s + e), a drawn from a fresh seed kept in the key.
        void encrypt_zero(PublicKey &destination) const;

        SEALContext context_;
        SecretKey secret_key_;
    };
} // namespace bfv
