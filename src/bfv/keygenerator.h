#pragma once

#include "bfv/context.h"
#include "bfv/galoiskeys.h"
#include "bfv/publickey.h"
#include "bfv/relinkeys.h"
#include "bfv/secretkey.h"
#include <memory>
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
        // The keys of a set are made on several threads; every generator is drawn up front in
        // one fixed order, so a seeded factory still gives the same keys.
        void create_galois_keys(GaloisKeys &destination) const;
        void create_galois_keys(const std::vector<std::uint32_t> &galois_elts, GaloisKeys &destination) const;
        void create_galois_keys(const std::vector<int> &steps, GaloisKeys &destination) const;

    private:
        using Generator = std::shared_ptr<UniformRandomGenerator>;

        // One key-switching key from the key-level NTT polynomial `target` to the secret key;
        // gens holds two generators (uniform part, noise) per component.
        void create_kswitch_key(const std::uint64_t *target, const Generator *gens, std::vector<PublicKey> &destination) const;
        // Generators for `components` key components, in the order they are used.
        std::vector<Generator> draw_generators(std::size_t components) const;
        // (b, a) with b = -(a s + e), a drawn from the seed of `uniform`, kept in the key.
        void encrypt_zero(PublicKey &destination, UniformRandomGenerator &uniform, UniformRandomGenerator &noise) const;

        SEALContext context_;
        SecretKey secret_key_;
    };
} // namespace bfv
