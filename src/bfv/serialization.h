#pragma once

#include "bfv/modulus.h"
#include "bfv/types.h"
#include "bfv/util/pointer.h"
#include <cstdint>
#include <functional>
#include <ios>
#include <iosfwd>
#include <utility>
#include <vector>

namespace bfv
{
    class SEALContext;
    class Ciphertext;
    class PublicKey;
    class KSwitchKeys;

    // The library's compact format: a 64-byte header, the key entry table, then the residues
    // bit-packed to each prime's width (seeds instead of uniform polynomials) in one zstd frame.
    class Serialization
    {
    public:
        static constexpr std::uint32_t magic = 0x4c564642; // "BFVL"
        static constexpr std::uint8_t version = 1;
        static constexpr std::size_t header_size = 64;
        static constexpr std::uint8_t flag_ntt = 1;
        static constexpr std::uint8_t flag_seeded = 2;

        enum object_type : std::uint8_t
        {
            ciphertext = 1,
            public_key = 2,
            galois_keys = 3,
            relin_keys = 4,
            secret_key = 5,
            plaintext = 6,
            kswitch_keys = 7
        };

        static util::PoolBytes save(const Ciphertext &in, compr_mode_type mode);
        static util::PoolBytes save(const PublicKey &in, compr_mode_type mode);
        static util::PoolBytes save(const KSwitchKeys &in, compr_mode_type mode);
        // Into a caller's buffer; with at least save_size bytes there, without a copy.
        static std::streamoff save(const Ciphertext &in, compr_mode_type mode, seal_byte *out, std::size_t size);
        static std::streamoff save(const PublicKey &in, compr_mode_type mode, seal_byte *out, std::size_t size);
        static std::streamoff save(const KSwitchKeys &in, compr_mode_type mode, seal_byte *out, std::size_t size);
        static std::streamoff save_size(const Ciphertext &in, compr_mode_type mode);
        static std::streamoff save_size(const PublicKey &in, compr_mode_type mode);
        static std::streamoff save_size(const KSwitchKeys &in, compr_mode_type mode);

        // Parse and validate; the result replaces `out` only on success. Returns the bytes used.
        static std::streamoff load(const SEALContext &context, const seal_byte *in, std::size_t size, Ciphertext &out);
        static std::streamoff load(const SEALContext &context, const seal_byte *in, std::size_t size, PublicKey &out);
        static std::streamoff load(const SEALContext &context, const seal_byte *in, std::size_t size, KSwitchKeys &out);

        // Stream helpers: write bytes; read exactly one object's bytes, then parse them.
        static std::streamoff write(std::ostream &stream, const util::PoolBytes &bytes);
        static std::streamoff write(seal_byte *out, std::size_t size, const util::PoolBytes &bytes);
        // `max_size` bounds the object's total size before anything beyond the header is read.
        static std::streamoff read(
            std::istream &stream, std::uint64_t max_size, const std::function<std::streamoff(const seal_byte *, std::size_t)> &parse);

        // Largest valid serialisation of each kind of object for this context.
        static std::uint64_t max_size(const SEALContext &context, const Ciphertext &);
        static std::uint64_t max_size(const SEALContext &context, const PublicKey &);
        static std::uint64_t max_size(const SEALContext &context, const KSwitchKeys &);

        // Bytes of one polynomial bit-packed at the primes' widths.
        static std::size_t packed_poly_bytes(const std::vector<Modulus> &q, std::size_t n);
        // The buffer a zstd frame of `raw` payload bytes (no key table) is built in.
        static std::size_t frame_room(std::size_t raw);
        // Makes a kept compression context ready for payloads of `raw` bytes.
        static void ready_compressor(std::size_t raw);

    private:
        // An object's header fields and raw payload, before compression.
        struct Frame
        {
            std::uint8_t type = 0;
            std::uint8_t flags = 0;
            parms_id_type parms_id{};
            std::uint32_t n = 0, k = 0, count = 0;
            std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;
            util::PoolBytes raw;
        };
        static Frame frame(const Ciphertext &in);
        static Frame frame(const PublicKey &in);
        static Frame frame(const KSwitchKeys &in);
    };
} // namespace bfv
