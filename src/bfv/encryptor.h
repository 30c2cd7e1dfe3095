#pragma once

#include "bfv/ciphertext.h"
#include "bfv/context.h"
#include "bfv/memorymanager.h"
#include "bfv/plaintext.h"
#include "bfv/publickey.h"
#include "bfv/secretkey.h"

namespace bfv
{
    // BFV encryption: the result is at the first data level, size 2, coefficient form.
    class Encryptor
    {
    public:
        Encryptor(const SEALContext &context, const PublicKey &public_key);
        Encryptor(const SEALContext &context, const SecretKey &secret_key);
        Encryptor(const SEALContext &context, const PublicKey &public_key, const SecretKey &secret_key);

        void set_public_key(const PublicKey &public_key);
        void set_secret_key(const SecretKey &secret_key);

        // With the public key.
        void encrypt(const Plaintext &plain, Ciphertext &destination, MemoryPoolHandle pool = MemoryManager::GetPool()) const;
        void encrypt_zero(Ciphertext &destination, MemoryPoolHandle pool = MemoryManager::GetPool()) const;

        // With the secret key: (-(a s + e) + Delta m, a), a drawn from a seed that the ciphertext
        // keeps until it is modified, so that it serialises in half the space.
        void encrypt_symmetric(const Plaintext &plain, Ciphertext &destination, MemoryPoolHandle pool = MemoryManager::GetPool()) const;

    private:
        void check_plain(const Plaintext &plain) const;
        // c0 += round(Q m / t) at the first data level.
        void add_scaled_plain(const Plaintext &plain, Ciphertext &ct) const;
        // u * pk + (e0, e1) at the key level, divided by the special prime.
        void encrypt_zero_internal(Ciphertext &destination, MemoryPoolHandle pool) const;

        SEALContext context_;
        PublicKey public_key_;
        SecretKey secret_key_;
        bool has_public_key_ = false;
        bool has_secret_key_ = false;
    };
} // namespace bfv
