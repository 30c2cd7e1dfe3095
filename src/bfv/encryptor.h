#pragma once

#include "bfv/ciphertext.h"
#include "bfv/context.h"
#include "bfv/memorymanager.h"
#include "bfv/plaintext.h"
#include "bfv/publickey.h"

namespace bfv
{
    // Public-key BFV encryption: the result is at the first data level, size 2, coefficient form.
    class Encryptor
    {
    public:
        Encryptor(const SEALContext &context, const PublicKey &public_key);

        void set_public_key(const PublicKey &public_key);

        void encrypt(const Plaintext &plain, Ciphertext &destination, MemoryPoolHandle pool = MemoryManager::GetPool()) const;
        void encrypt_zero(Ciphertext &destination, MemoryPoolHandle pool = MemoryManager::GetPool()) const;

    private:
        // u * pk + (e0, e1) at the key level, divided by the special prime.
        void encrypt_zero_internal(Ciphertext &destination, MemoryPoolHandle pool) const;

        SEALContext context_;
        PublicKey public_key_;
    };
} // namespace bfv
