#pragma once

#include "bfv/ciphertext.h"
#include "bfv/context.h"
#include "bfv/galoiskeys.h"
#include "bfv/kswitchkeys.h"
#include "bfv/plaintext.h"
#include "bfv/publickey.h"
#include "bfv/relinkeys.h"
#include "bfv/secretkey.h"

namespace bfv
{
    // Metadata, then buffer size, then every residue below its prime.
    bool is_metadata_valid_for(const Plaintext &in, const SEALContext &context);
    bool is_metadata_valid_for(const Ciphertext &in, const SEALContext &context);
    bool is_valid_for(const Plaintext &in, const SEALContext &context);
    bool is_valid_for(const Ciphertext &in, const SEALContext &context);
    bool is_valid_for(const SecretKey &in, const SEALContext &context);
    bool is_valid_for(const PublicKey &in, const SEALContext &context);
    bool is_valid_for(const KSwitchKeys &in, const SEALContext &context);
    bool is_valid_for(const GaloisKeys &in, const SEALContext &context);
    bool is_valid_for(const RelinKeys &in, const SEALContext &context);

    namespace util
    {
        // Every block j of `blocks` polynomials has residues below q_j.
        bool residues_below(const std::uint64_t *data, std::size_t polys, std::size_t n, const std::vector<Modulus> &q);
    } // namespace util
} // namespace bfv
