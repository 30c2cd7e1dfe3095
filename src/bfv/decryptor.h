#pragma once

#include "bfv/ciphertext.h"
#include "bfv/context.h"
#include "bfv/memorymanager.h"
#include "bfv/plaintext.h"
#include "bfv/secretkey.h"

namespace bfv
{
    class Decryptor
    {
    public:
        Decryptor(const SEALContext &context, const SecretKey &secret_key);

        // Exact decryption at any data level, trimmed to the significant coefficients (at least one).
        void decrypt(const Ciphertext &encrypted, Plaintext &destination);

        // The same without the trim: exactly N coefficients, parms_id_zero.
        void decrypt_keep_zero_coeff(const Ciphertext &encrypted, Plaintext &destination);
        void bfv_decrypt_keep_zero_coeff(const Ciphertext &encrypted, Plaintext &destination, MemoryPoolHandle pool);

        // Bits of noise headroom left; positive means the ciphertext decrypts correctly.
        int invariant_noise_budget(const Ciphertext &encrypted);

    private:
        void check_encrypted(const Ciphertext &encrypted) const;
        // c0 + c1 s mod each prime of the level, into `phase` (k blocks of N).
        void dot_product_ct_sk(const Ciphertext &encrypted, std::uint64_t *phase, MemoryPoolHandle pool) const;

        SEALContext context_;
        SecretKey secret_key_;
        MemoryPoolHandle pool_ = MemoryManager::GetPool();
    };
} // namespace bfv
