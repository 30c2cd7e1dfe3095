#pragma once

#include "bfv/ciphertext.h"
#include "bfv/context.h"
#include "bfv/galoiskeys.h"
#include "bfv/memorymanager.h"
#include "bfv/plaintext.h"

namespace bfv
{
    // Homomorphic operations on size-2 BFV ciphertexts. Every member is const and re-entrant.
    class Evaluator
    {
    public:
        explicit Evaluator(const SEALContext &context);

        void add_inplace(Ciphertext &encrypted1, const Ciphertext &encrypted2) const;
        void add(const Ciphertext &encrypted1, const Ciphertext &encrypted2, Ciphertext &destination) const;

        // Slot-wise product. Coefficient-form ciphertexts take coefficient-form plaintexts;
        // NTT-form ciphertexts take plaintexts transformed to the same level.
        void multiply_plain_inplace(Ciphertext &encrypted, const Plaintext &plain, MemoryPoolHandle pool = MemoryManager::GetPool()) const;
        void multiply_plain(
            const Ciphertext &encrypted, const Plaintext &plain, Ciphertext &destination,
            MemoryPoolHandle pool = MemoryManager::GetPool()) const;

        void transform_to_ntt_inplace(Plaintext &plain, parms_id_type parms_id, MemoryPoolHandle pool = MemoryManager::GetPool()) const;
        void transform_to_ntt(
            const Plaintext &plain, parms_id_type parms_id, Plaintext &destination,
            MemoryPoolHandle pool = MemoryManager::GetPool()) const;
        void transform_to_ntt_inplace(Ciphertext &encrypted) const;
        void transform_to_ntt(const Ciphertext &encrypted, Ciphertext &destination) const;
        void transform_from_ntt_inplace(Ciphertext &encrypted) const;
        void transform_from_ntt(const Ciphertext &encrypted, Ciphertext &destination) const;

        // Drops the last prime of the level with rounding; the message is kept.
        void mod_switch_to_next_inplace(Ciphertext &encrypted, MemoryPoolHandle pool = MemoryManager::GetPool()) const;
        void mod_switch_to_next(
            const Ciphertext &encrypted, Ciphertext &destination, MemoryPoolHandle pool = MemoryManager::GetPool()) const;
        void mod_switch_to_inplace(Ciphertext &encrypted, parms_id_type parms_id, MemoryPoolHandle pool = MemoryManager::GetPool()) const;
        void mod_switch_to(
            const Ciphertext &encrypted, parms_id_type parms_id, Ciphertext &destination,
            MemoryPoolHandle pool = MemoryManager::GetPool()) const;

        void apply_galois_inplace(
            Ciphertext &encrypted, std::uint32_t galois_elt, const GaloisKeys &galois_keys,
            MemoryPoolHandle pool = MemoryManager::GetPool()) const;
        void apply_galois(
            const Ciphertext &encrypted, std::uint32_t galois_elt, const GaloisKeys &galois_keys, Ciphertext &destination,
            MemoryPoolHandle pool = MemoryManager::GetPool()) const;

        // Within each half of N/2 slots, slot i receives slot (i + steps) mod N/2.
        void rotate_rows_inplace(
            Ciphertext &encrypted, int steps, const GaloisKeys &galois_keys, MemoryPoolHandle pool = MemoryManager::GetPool()) const;
        void rotate_rows(
            const Ciphertext &encrypted, int steps, const GaloisKeys &galois_keys, Ciphertext &destination,
            MemoryPoolHandle pool = MemoryManager::GetPool()) const;
        // Swaps the two halves.
        void rotate_columns_inplace(
            Ciphertext &encrypted, const GaloisKeys &galois_keys, MemoryPoolHandle pool = MemoryManager::GetPool()) const;
        void rotate_columns(
            const Ciphertext &encrypted, const GaloisKeys &galois_keys, Ciphertext &destination,
            MemoryPoolHandle pool = MemoryManager::GetPool()) const;

    private:
        void check_ciphertext(const Ciphertext &encrypted) const;
        void check_ciphertext_shape(const Ciphertext &encrypted) const;
        void check_galois_keys(const GaloisKeys &galois_keys) const;
        // Replaces (c0, c1) by (c0 + k0, k1) with k0 + k1 s = c1 s'.
        void switch_key_inplace(Ciphertext &encrypted, const std::vector<PublicKey> &key, MemoryPoolHandle pool) const;
        void rotate_internal(Ciphertext &encrypted, int steps, const GaloisKeys &galois_keys, MemoryPoolHandle pool) const;
        // Centred lift of a coefficient-form plaintext to prime j of the level.
        void lift_plain(const Plaintext &plain, const SEALContext::ContextData &cd, std::size_t j, std::uint64_t *out) const;

        SEALContext context_;
    };
} // namespace bfv
