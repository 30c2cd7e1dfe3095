/*
 * Turns ciphertexts, public keys and key-switching key sets into self-contained binary frames and
 * back. On saving, frame() packs residues at the bit width of their modulus, and write_frame puts
 * a header, an optional entry table and two sizes before the payload, compressed with zstd if
 * asked. On loading, parse_header checks the structure, load() compares it with the context, and
 * Payload hands out the raw bytes in order. A polynomial known by its seed is stored as 16 bytes
 * and sampled again on load. The output object is assigned only after the checks have passed.
 */
#include "bfv/serialization.h"
#include "bfv/ciphertext.h"
#include "bfv/context.h"
#include "bfv/kswitchkeys.h"
#include "bfv/publickey.h"
#include "bfv/util/numth.h"
#include "bfv/util/sampler.h"
#include "bfv/valcheck.h"
#include <cstring>
#include <istream>
#include <ostream>
#include <mutex>
#include <stdexcept>
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

namespace bfv
{
    namespace
    {
        // header_invalid and mismatch are thrown as std::invalid_argument, data_invalid as
        // std::logic_error. The first type derives from the second, so a caller that tells them
        // apart must catch std::invalid_argument first.
        const char *const header_invalid = "loaded object header is invalid";
        const char *const mismatch = "loaded object does not match the context";
        const char *const data_invalid = "loaded object data is invalid";

        // memcpy lets these four helpers work at unaligned addresses, such as a frame that starts
        // anywhere in the caller's buffer.
        void put_u32(std::uint8_t *p, std::uint32_t v) { std::memcpy(p, &v, 4); }
        void put_u64(std::uint8_t *p, std::uint64_t v) { std::memcpy(p, &v, 8); }
        std::uint32_t get_u32(const std::uint8_t *p)
        {
            std::uint32_t v;
            std::memcpy(&v, p, 4);
            return v;
        }
        std::uint64_t get_u64(const std::uint8_t *p)
        {
            std::uint64_t v;
            std::memcpy(&v, p, 8);
            return v;
        }

        // Rounds up to whole 64-bit words. 10 residues of 7 bits are 70 bits, so 2 words or 16
        // bytes; 4096 residues of 36 bits are 147456 bits, exactly 2304 words or 18432 bytes.
        std::size_t packed_block_bytes(int width, std::size_t n) { return ((n * static_cast<std::size_t>(width) + 63) / 64) * 8; }

        // Appends n residues of `width` bits, least significant bit first, padded to 8 bytes.
        void pack_block(const std::uint64_t *in, std::size_t n, int width, util::PoolBytes &out)
        {
            std::size_t start = out.size();
            std::size_t bytes = packed_block_bytes(width, n);
            out.resize(start + bytes);
            std::uint8_t *dst = out.data() + start;
            // Needs width < 64, since shifting a 64-bit value by 64 is undefined.
            const std::uint64_t mask = (std::uint64_t(1) << width) - 1;
            unsigned __int128 acc = 0;
            int bits = 0;
            for (std::size_t i = 0; i < n; i++)
            {
                // bits is below 64 here, so adding one residue stays within the 128-bit
                // accumulator. With a width of 36 the second residue brings bits to 72: one word
                // is written and the top 8 bits stay in acc for the next.
                acc |= static_cast<unsigned __int128>(in[i] & mask) << bits;
                bits += width;
                if (bits >= 64)
                {
                    put_u64(dst, static_cast<std::uint64_t>(acc));
                    dst += 8;
                    acc >>= 64;
                    bits -= 64;
                }
            }
            // The last partial word is written whole. Its unused high bits are zero, which
            // unpack_block insists on.
            if (bits > 0)
                put_u64(dst, static_cast<std::uint64_t>(acc));
        }

        // Reads one block; rejects residues >= q and non-zero padding.
        void unpack_block(const std::uint8_t *src, std::size_t n, const Modulus &q, std::uint64_t *out)
        {
            const int width = q.bit_count();
            const std::size_t words = packed_block_bytes(width, n) / 8;
            const std::uint64_t mask = (std::uint64_t(1) << width) - 1;
            unsigned __int128 acc = 0;
            int bits = 0;
            std::size_t w = 0;
            // Range failures are gathered here and tested once after the loop, so out may already
            // hold rejected values when the exception is thrown.
            std::uint64_t bad = 0;
            for (std::size_t i = 0; i < n; i++)
            {
                // A word is read only when the bits at hand do not cover a residue. At most width
                // - 1 old bits then lie below the 64 new ones, which fits the accumulator.
                if (bits < width)
                {
                    acc |= static_cast<unsigned __int128>(get_u64(src + 8 * w)) << bits;
                    w++;
                    bits += 64;
                }
                std::uint64_t v = static_cast<std::uint64_t>(acc) & mask;
                acc >>= width;
                bits -= width;
                bad |= static_cast<std::uint64_t>(v >= q.value());
                out[i] = v;
            }
            // After n residues acc holds just the padding of the last word. Requiring zero there,
            // and residues below q, leaves one accepted encoding for each polynomial; w must match
            // so that the block was read to its end.
            if (bad || acc != 0 || w != words)
                throw std::logic_error(data_invalid);
        }

        // poly holds n residues per modulus, one run after another. Run j is written at widths[j]
        // bits, so the blocks of one polynomial can differ in length.
        void pack_poly(const std::uint64_t *poly, const std::vector<std::uint8_t> &widths, std::size_t n, util::PoolBytes &out)
        {
            for (std::size_t j = 0; j < widths.size(); j++)
                pack_block(poly + j * n, n, widths[j], out);
        }

        // Must agree with what pack_poly appends, because frame() reserves by this sum and
        // save_size() builds its bound on it.
        std::size_t packed_bytes(const std::vector<std::uint8_t> &widths, std::size_t n)
        {
            std::size_t total = 0;
            for (auto w : widths)
                total += packed_block_bytes(w, n);
            return total;
        }

        // Source: anything with take(bytes) returning the next bytes (the payload).
        template <typename Source>
        void unpack_poly(Source &c, const std::vector<Modulus> &q, std::size_t n, std::uint64_t *out)
        {
            // Widths come from the moduli of the context and not from the frame. take() throws if
            // the block is not there in full, before unpack_block touches it.
            for (std::size_t j = 0; j < q.size(); j++)
                unpack_block(c.take(packed_block_bytes(q[j].bit_count(), n)), n, q[j], out + j * n);
        }

        // The seed is appended as its 16 bytes in memory, the amount that the size formulas below
        // count for a seeded polynomial.
        void append_seed(const prng_seed_type &seed, util::PoolBytes &out)
        {
            const auto *p = reinterpret_cast<const std::uint8_t *>(seed.data());
            out.insert(out.end(), p, p + sizeof(seed));
        }

        template <typename Source>
        prng_seed_type read_seed(Source &c)
        {
            prng_seed_type seed;
            // Copied at once, because a later take() may overwrite the window that the pointer
            // refers to.
            std::memcpy(seed.data(), c.take(sizeof(seed)), sizeof(seed));
            return seed;
        }

        // The parsed fields of a frame. payload points into the caller's input and owns nothing,
        // so a Header is usable only as long as that buffer lives.
        struct Header
        {
            std::uint8_t type = 0;
            std::uint8_t compression = 0;
            std::uint8_t flags = 0;
            std::uint64_t total_size = 0;
            parms_id_type parms_id{};
            std::uint32_t n = 0, k = 0, count = 0;
            std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;
            // Payload bytes before compression and as they lie in the frame; the two must be equal
            // when the mode is none.
            std::uint64_t raw_size = 0, stored_size = 0;
            const std::uint8_t *payload = nullptr;
        };

        void check_mode(compr_mode_type mode)
        {
            // Must run before write_frame, which treats any mode other than zstd as uncompressed
            // and would store an unknown value in the header.
            if (mode == compr_mode_type::zlib || (mode != compr_mode_type::none && mode != compr_mode_type::zstd))
                throw std::invalid_argument("unsupported compression mode");
        }

        // zstd's result, with its report of memory refused as std::bad_alloc: this party's memory,
        // not a fault of the frame.
        std::size_t zstd_result(std::size_t r)
        {
            if (ZSTD_isError(r) && ZSTD_getErrorCode(r) == ZSTD_error_memory_allocation)
                throw std::bad_alloc();
            return r;
        }

        // zstd's memory in pool blocks, each touched whole when handed out: a workspace is used in
        // part, and a page first touched in the middle of a save costs more than the save's work
        // on it (touching a page already in place costs next to nothing).
        constexpr std::size_t zstd_head = 64;

        // zstd takes a null pointer for memory refused: an exception must not cross its C frames.
        void *zstd_alloc(void *, std::size_t size)
        {
            std::uint8_t *p;
            try
            {
                // The extra 64 bytes in front record the size: zstd does not pass it to zstd_free,
                // but the pool's release needs it. Using 64 rather than 8 keeps any alignment up
                // to 64 that the pool's block has.
                p = static_cast<std::uint8_t *>(util::global_pool().allocate(size + zstd_head));
            }
            catch (const std::bad_alloc &)
            {
                return nullptr;
            }
            std::memcpy(p, &size, sizeof(size));
            // volatile keeps the compiler from removing stores whose only effect is to bring the
            // pages in.
            for (std::size_t off = zstd_head; off < size + zstd_head; off += 4096)
                static_cast<volatile std::uint8_t *>(p)[off] = 0;
            return p + zstd_head;
        }

        void zstd_free(void *, void *address)
        {
            if (!address)
                return;
            // Steps back to the hidden head and releases the block with the same total size that
            // zstd_alloc requested.
            auto *p = static_cast<std::uint8_t *>(address) - zstd_head;
            std::size_t size;
            std::memcpy(&size, p, sizeof(size));
            util::global_pool().release(p, size + zstd_head);
        }

        // Compression contexts kept between saves: a new one would allocate its workspace again
        // on every save. A save takes one (or makes one) and gives it back.
        class Compressors
        {
        public:
            static Compressors &get()
            {
                // Never destroyed: a save during static destruction still finds it.
                static Compressors *c = new Compressors;
                return *c;
            }

            ZSTD_CCtx *take()
            {
                {
                    // The lock covers the list alone. A new context is created after it is
                    // released, so that a slow allocation does not hold up other saves.
                    std::lock_guard<std::mutex> lock(mutex_);
                    if (!kept_.empty())
                    {
                        ZSTD_CCtx *c = kept_.back();
                        kept_.pop_back();
                        return c;
                    }
                }
                ZSTD_CCtx *c = ZSTD_createCCtx_advanced(ZSTD_customMem{ zstd_alloc, zstd_free, nullptr });
                if (!c)
                    throw std::bad_alloc();
                return c;
            }

            void give(ZSTD_CCtx *c) noexcept
            {
                // Reset before other threads can take it: the next save finds default parameters
                // and no unfinished frame, even if this one failed, while the workspace stays
                // allocated.
                ZSTD_CCtx_reset(c, ZSTD_reset_session_and_parameters);
                std::lock_guard<std::mutex> lock(mutex_);
                // push_back may throw when the list grows, which must not leave a noexcept
                // function. A context that cannot be kept is freed below, like one beyond the
                // limit of 64.
                try
                {
                    if (kept_.size() < max_kept)
                    {
                        kept_.push_back(c);
                        return;
                    }
                }
                catch (...)
                {
                }
                ZSTD_freeCCtx(c);
            }

        private:
            static constexpr std::size_t max_kept = 64;
            std::mutex mutex_;
            std::vector<ZSTD_CCtx *> kept_;
        };

        // One zstd frame of src into dst at level 1; the frame checksum lets load detect
        // corruption inside incompressible blocks.
        std::size_t compress(std::uint8_t *dst, std::size_t cap, const std::uint8_t *src, std::size_t size)
        {
            Compressors &all = Compressors::get();
            ZSTD_CCtx *cctx = all.take();
            ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 1);
            // Payload refuses a frame without a checksum or a recorded content size, so this flag
            // and the next are part of the format and not a matter of tuning.
            ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
            ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 1);
            const std::size_t stored = ZSTD_compress2(cctx, dst, cap, src, size);
            // Given back before the result is examined, so that the context is not lost when one
            // of the checks below throws.
            all.give(cctx);
            if (ZSTD_isError(zstd_result(stored)))
                throw std::runtime_error("compression failed");
            return stored;
        }

        // The offset at which the payload starts: header, 8 bytes per entry and two 8-byte sizes.
        // Three entries make it the header plus 24 + 16 = 40 bytes.
        std::size_t fixed_bytes(std::size_t entries) { return Serialization::header_size + 8 * entries + 16; }

        // Room a frame needs before compression tells its real size.
        std::size_t frame_bound(std::size_t entries, std::size_t raw, compr_mode_type mode)
        {
            // Data that does not compress can grow slightly in zstd form, so the compressed case
            // needs more room than raw itself.
            return fixed_bytes(entries) + (mode == compr_mode_type::zstd ? ZSTD_compressBound(raw) : raw);
        }

        // Header, entry table, sizes and (compressed) payload into dst, which holds at least
        // frame_bound bytes; returns the frame's size.
        std::size_t write_frame(
            std::uint8_t type, std::uint8_t flags, const parms_id_type &parms_id, std::uint32_t n, std::uint32_t k,
            std::uint32_t count, const std::vector<std::pair<std::uint32_t, std::uint32_t>> &entries,
            const util::PoolBytes &raw, compr_mode_type mode, std::uint8_t *dst, std::size_t cap)
        {
            // The payload goes first, straight to its final place behind the fixed part, because
            // the header and the size fields need the stored size, which is known only after
            // compression.
            const std::size_t fixed = fixed_bytes(entries.size());
            std::size_t stored;
            if (mode == compr_mode_type::zstd)
            {
                stored = compress(dst + fixed, cap - fixed, raw.data(), raw.size());
            }
            else
            {
                // An empty buffer may have a null data(), which memcpy must not be given even for
                // zero bytes.
                if (!raw.empty())
                    std::memcpy(dst + fixed, raw.data(), raw.size());
                stored = raw.size();
            }
            std::uint8_t *h = dst;
            // parse_header reads these same offsets, so the two must change together. The total at
            // offset 8 counts the fixed part too and tells read() how much to fetch from a stream.
            // The word at 60 must stay zero, as parse_header refuses anything else.
            put_u32(h, Serialization::magic);
            h[4] = Serialization::version;
            h[5] = type;
            h[6] = static_cast<std::uint8_t>(mode);
            h[7] = flags;
            put_u64(h + 8, fixed + stored);
            std::memcpy(h + 16, parms_id.data(), 32);
            put_u32(h + 48, n);
            put_u32(h + 52, k);
            put_u32(h + 56, count);
            put_u32(h + 60, 0);
            std::uint8_t *e = h + Serialization::header_size;
            for (const auto &entry : entries)
            {
                put_u32(e, entry.first);
                put_u32(e + 4, entry.second);
                e += 8;
            }
            // The two sizes follow the last entry and so have no fixed offset; without entries
            // they come directly after the header.
            put_u64(e, raw.size());
            put_u64(e + 8, stored);
            return fixed + stored;
        }

        // An upper bound for save_size(), not the exact size. For zstd it lies 4 bytes, the length
        // of a frame checksum, above what frame_bound gives, so a caller's buffer of this size
        // lets frame_into write in place.
        std::streamoff bound_size(std::size_t fixed, std::size_t raw, compr_mode_type mode)
        {
            check_mode(mode);
            return static_cast<std::streamoff>(fixed + (mode == compr_mode_type::zstd ? ZSTD_compressBound(raw) + 4 : raw));
        }

        // Structural checks of the header that need no context.
        Header parse_header(const seal_byte *in_bytes, std::size_t size, std::uint8_t expected_type, std::size_t max_entries)
        {
            const auto *in = reinterpret_cast<const std::uint8_t *>(in_bytes);
            Header h;
            // Tested first, because the fixed fields below are read without further length checks.
            if (!in || size < Serialization::header_size)
                throw std::invalid_argument(header_invalid);
            if (get_u32(in) != Serialization::magic || in[4] != Serialization::version || in[5] != expected_type)
                throw std::invalid_argument(header_invalid);
            h.type = in[5];
            h.compression = in[6];
            h.flags = in[7];
            if (h.compression != static_cast<std::uint8_t>(compr_mode_type::none) &&
                h.compression != static_cast<std::uint8_t>(compr_mode_type::zstd))
                throw std::invalid_argument(header_invalid);
            // Unknown flag bits are refused and not ignored, since a flag changes how the payload
            // has to be read.
            if (h.flags & ~(Serialization::flag_ntt | Serialization::flag_seeded))
                throw std::invalid_argument(header_invalid);
            if (get_u32(in + 60) != 0)
                throw std::invalid_argument(header_invalid);
            h.total_size = get_u64(in + 8);
            std::memcpy(h.parms_id.data(), in + 16, 32);
            h.n = get_u32(in + 48);
            h.k = get_u32(in + 52);
            h.count = get_u32(in + 56);
            // The buffer may be longer than the frame, so other data can follow it, but the frame
            // must lie inside the buffer and have room for at least the header and the two sizes.
            if (h.total_size > size || h.total_size < Serialization::header_size + 16)
                throw std::invalid_argument(header_invalid);
            // max_entries also selects the layout. Zero means that there is no entry table and
            // count is a number of polynomials; otherwise count is the number of table entries.
            const bool is_keys = max_entries > 0;
            if (is_keys && h.count > max_entries)
                throw std::invalid_argument(header_invalid);
            // count has been limited by max_entries, so the table stays small, and total_size is
            // compared with it before the entries are read.
            const std::size_t table = is_keys ? 8 * static_cast<std::size_t>(h.count) : 0;
            if (h.total_size < Serialization::header_size + table + 16)
                throw std::invalid_argument(header_invalid);
            const std::uint8_t *e = in + Serialization::header_size;
            for (std::size_t i = 0; is_keys && i < h.count; i++, e += 8)
                h.entries.emplace_back(get_u32(e), get_u32(e + 4));
            h.raw_size = get_u64(e);
            h.stored_size = get_u64(e + 8);
            h.payload = e + 16;
            // The subtraction below cannot wrap, because total_size was shown to cover everything
            // before the payload. Equality means that the payload reaches exactly to the end of
            // the frame, with no gap and no trailing bytes.
            const std::uint64_t before = static_cast<std::uint64_t>(h.payload - in);
            if (h.stored_size != h.total_size - before)
                throw std::invalid_argument(header_invalid);
            return h;
        }

        // The raw payload, which must be exactly `expected` bytes, read in order: in place when
        // stored uncompressed, else decompressed piecewise into a small window that the pool
        // keeps, so that a key set's raw form never has to exist whole. max_ratio > 0 caps
        // expected / stored before anything is allocated: key payloads are uniform residues
        // that zstd cannot shrink, so a large ratio can only be a forged size (a decompression
        // bomb).
        class Payload
        {
        public:
            Payload(const Header &h, std::size_t expected, std::uint64_t max_ratio = 0) : expected_(expected)
            {
                // The caller computes expected from the context and the checked counts. From here
                // on the frame's own claim must match it, so a size in the frame does not decide
                // how much memory is used.
                if (h.raw_size != expected)
                    throw std::invalid_argument(header_invalid);
                // With max_ratio 16, an expected size of 1600000 bytes needs at least 100000
                // stored bytes. Dividing expected avoids the overflow that multiplying stored_size
                // could cause.
                if (h.compression == static_cast<std::uint8_t>(compr_mode_type::zstd) && max_ratio &&
                    expected / max_ratio > h.stored_size)
                    throw std::logic_error(data_invalid);
                if (h.compression == static_cast<std::uint8_t>(compr_mode_type::none))
                {
                    if (h.stored_size != expected)
                        throw std::invalid_argument(header_invalid);
                    // The pointers refer to the input buffer, which must outlive this object. With
                    // no dctx_ set, a take() beyond the end goes to refill() and throws there.
                    p_ = h.payload;
                    end_ = h.payload + expected;
                    produced_ = expected;
                    return;
                }
                const std::size_t stored = static_cast<std::size_t>(h.stored_size);
                unsigned long long content = ZSTD_getFrameContentSize(h.payload, stored);
                if (content == ZSTD_CONTENTSIZE_ERROR || content == ZSTD_CONTENTSIZE_UNKNOWN || content != expected)
                    throw std::logic_error(data_invalid);
                ZSTD_frameHeader fh;
                // ZSTD_getFrameHeader returns 0 on success, a positive number when it needs more
                // input and an error code otherwise, so anything but 0 is a failure. Skippable
                // frames carry no content and are refused too.
                if (ZSTD_getFrameHeader(&fh, h.payload, stored) != 0 || fh.frameType != ZSTD_frame || !fh.checksumFlag)
                    throw std::logic_error(data_invalid);
                // The frame must fill the stored bytes exactly. This refuses a second frame or
                // stray bytes behind the first, which ZSTD_decompress would otherwise go on to
                // read.
                std::size_t frame = ZSTD_findFrameCompressedSize(h.payload, stored);
                if (ZSTD_isError(frame) || frame != stored)
                    throw std::logic_error(data_invalid);
                if (expected <= window_bytes)
                {
                    // Fits the window: one call, which also checks the checksum.
                    window_.resize(expected);
                    std::size_t got = zstd_result(ZSTD_decompress(window_.data(), window_.size(), h.payload, stored));
                    if (ZSTD_isError(got) || got != expected)
                        throw std::logic_error(data_invalid);
                    p_ = window_.data();
                    end_ = p_ + expected;
                    produced_ = expected;
                    return;
                }
                // Larger payloads are streamed. p_ and end_ both start at the front of the window,
                // so the first take() finds nothing ready and calls refill().
                dctx_ = ZSTD_createDCtx();
                if (!dctx_)
                    throw std::bad_alloc();
                in_ = { h.payload, stored, 0 };
                window_.resize(window_bytes);
                p_ = end_ = window_.data();
            }
            ~Payload()
            {
                if (dctx_)
                    ZSTD_freeDCtx(dctx_);
            }
            // A copy would free dctx_ a second time and keep pointers into the other object's
            // window.
            Payload(const Payload &) = delete;
            Payload &operator=(const Payload &) = delete;

            // The next `bytes` bytes of the payload; data_invalid past its end.
            const std::uint8_t *take(std::size_t bytes)
            {
                // The pointer returned below is good only until the next take(), because refill()
                // moves the window's contents.
                if (static_cast<std::size_t>(end_ - p_) < bytes)
                    refill(bytes);
                const std::uint8_t *r = p_;
                p_ += bytes;
                return r;
            }

            // Every byte taken, and for a compressed payload the frame ended with a matching
            // checksum.
            void finish()
            {
                // p_ == end_ alone says only that the bytes at hand are used up; produced_ shows
                // whether the whole payload came out of the decompressor.
                if (p_ != end_ || produced_ != expected_)
                    throw std::logic_error(data_invalid);
                // Payloads stored plain or decompressed in one call have no stream to close. With
                // done_ set, refill() has already seen the end of the frame.
                if (!dctx_ || done_)
                    return;
                // The content may be complete while the checksum is still unread. This call must
                // report the end of the frame with 0 and add no output; a wrong checksum comes
                // back as an error.
                std::uint8_t spare[64];
                ZSTD_outBuffer out{ spare, sizeof(spare), 0 };
                std::size_t r = zstd_result(ZSTD_decompressStream(dctx_, &out, &in_));
                if (ZSTD_isError(r) || r != 0 || out.pos != 0)
                    throw std::logic_error(data_invalid);
            }

        private:
            // Large enough for any packed block (N <= 2^17, 61-bit primes: 1 MB).
            static constexpr std::size_t window_bytes = std::size_t(4) << 20;

            void refill(std::size_t bytes)
            {
                const std::size_t left = static_cast<std::size_t>(end_ - p_);
                // take() calls this only with left < bytes, so bytes - left does not wrap. A
                // request larger than the window or than the rest of the payload is refused before
                // any work is done.
                if (!dctx_ || bytes > window_.size() || bytes - left > expected_ - produced_)
                    throw std::logic_error(data_invalid);
                // The unread tail moves to the front so that the requested block is contiguous.
                // With 0.25 MB left and 1 MB requested, 0.25 MB is moved and up to 3.75 MB of new
                // output follows it. The ranges may overlap, hence memmove.
                std::memmove(window_.data(), p_, left);
                // The output limit is cut to the bytes still expected, so the decompressor cannot
                // deliver more than the payload should hold.
                ZSTD_outBuffer out{ window_.data(), std::min(window_.size(), left + (expected_ - produced_)), left };
                while (out.pos < bytes)
                {
                    const std::size_t before = out.pos;
                    std::size_t r = zstd_result(ZSTD_decompressStream(dctx_, &out, &in_));
                    if (ZSTD_isError(r))
                        throw std::logic_error(data_invalid);
                    // Zero means that the frame is complete and its checksum matched, so finish()
                    // need not call the decompressor again.
                    if (r == 0)
                        done_ = true;
                    // Without new output, and with the frame ended or the input used up, another
                    // round could not get further. A truncated frame thus ends in an error and not
                    // in an endless loop.
                    if (out.pos == before && (done_ || in_.pos == in_.size))
                        throw std::logic_error(data_invalid);
                }
                // Only new output is added; the kept tail was counted when it was first produced.
                produced_ += out.pos - left;
                p_ = window_.data();
                end_ = window_.data() + out.pos;
            }

            std::size_t expected_;
            // Bytes made available so far, whether taken or not; it does not exceed expected_.
            std::size_t produced_ = 0;
            // The bytes from p_ up to end_ are ready to be taken. They lie in the caller's input
            // for an uncompressed payload and in window_ otherwise.
            const std::uint8_t *p_ = nullptr;
            const std::uint8_t *end_ = nullptr;
            ZSTD_DCtx *dctx_ = nullptr;
            ZSTD_inBuffer in_{ nullptr, 0, 0 };
            bool done_ = false;
            util::PoolBytes window_;
        };

        void check_level(const Header &h, const SEALContext::ContextData &cd)
        {
            // The parameter id already implies n and k. A frame that disagrees contradicts itself,
            // and sizes computed from the context would not fit its payload.
            if (h.n != cd.parms().poly_modulus_degree() || h.k != cd.parms().coeff_modulus().size())
                throw std::invalid_argument(mismatch);
        }
    } // namespace

    std::size_t Serialization::packed_poly_bytes(const std::vector<Modulus> &q, std::size_t n)
    {
        std::size_t total = 0;
        // The same sum as packed_bytes, but taken from the moduli. The two agree as long as the
        // widths stored with an object equal the bit counts of its moduli.
        for (const auto &m : q)
            total += packed_block_bytes(m.bit_count(), n);
        return total;
    }

    // Room for a frame without entries. The zstd bound is not below raw, so it covers an
    // uncompressed frame as well.
    std::size_t Serialization::frame_room(std::size_t raw) { return frame_bound(0, raw, compr_mode_type::zstd); }

    void Serialization::ready_compressor(std::size_t raw)
    {
        // A save of that size, into blocks the pool keeps for it: the kept context's workspace
        // is made and touched here.
        util::PoolBytes in(raw, 0), out(frame_room(raw));
        // compress() returns its context to the kept ones, which is what preserves the prepared
        // workspace; the compressed bytes themselves are dropped.
        compress(out.data(), out.size(), in.data(), in.size());
    }

    std::streamoff Serialization::write(std::ostream &stream, const util::PoolBytes &bytes)
    {
        // The stream's own exception mask is kept and put back after the write, whether it worked
        // or failed, so the caller's setting is not changed for good.
        auto old = stream.exceptions();
        stream.exceptions(std::ios_base::badbit | std::ios_base::failbit);
        try
        {
            stream.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        catch (const std::ios_base::failure &)
        {
            stream.exceptions(old);
            throw std::runtime_error("I/O error");
        }
        stream.exceptions(old);
        return static_cast<std::streamoff>(bytes.size());
    }

    std::streamoff Serialization::write(seal_byte *out, std::size_t size, const util::PoolBytes &bytes)
    {
        // frame_into also comes here with a null or small buffer, once the exact size of the frame
        // is known.
        if (!out || size < bytes.size())
            throw std::logic_error("insufficient buffer size");
        std::memcpy(out, bytes.data(), bytes.size());
        return static_cast<std::streamoff>(bytes.size());
    }

    namespace
    {
        std::uint64_t level_poly_bytes(const SEALContext &context, const SEALContext::ContextData *cd)
        {
            // Callers pass the result of get(), so a null level is refused here together with
            // unset parameters.
            if (!context.parameters_set() || !cd)
                throw std::invalid_argument("encryption parameters are not set correctly");
            return Serialization::packed_poly_bytes(cd->parms().coeff_modulus(), cd->parms().poly_modulus_degree());
        }

        std::uint64_t framed(std::uint64_t fixed, std::uint64_t raw)
        {
            // The mode of an incoming frame is not known when its limit is set, so the larger of
            // the plain and compressed forms counts.
            return fixed + std::max<std::uint64_t>(raw, ZSTD_compressBound(static_cast<std::size_t>(raw)) + 4);
        }
    } // namespace

    std::uint64_t Serialization::max_size(const SEALContext &context, const Ciphertext &)
    {
        // The first data level is the highest that load() accepts for a ciphertext, and two
        // unseeded polynomials are the most it reads.
        return framed(header_size + 16, 2 * level_poly_bytes(context, context.first_context_data().get()));
    }

    std::uint64_t Serialization::max_size(const SEALContext &context, const PublicKey &)
    {
        return framed(header_size + 16, 2 * level_poly_bytes(context, context.key_context_data().get()));
    }

    std::uint64_t Serialization::max_size(const SEALContext &context, const KSwitchKeys &)
    {
        // This call must come first, as it checks the context before the next lines dereference
        // its levels. The limit allows n entries, as parse_header does, each with decomp pairs of
        // full polynomials: n = 4096 and decomp = 2 give 4096 * 2 * 2 = 16384 packed polynomials.
        const std::uint64_t poly = level_poly_bytes(context, context.key_context_data().get());
        const std::uint64_t n = context.key_context_data()->parms().poly_modulus_degree();
        const std::uint64_t decomp = context.first_context_data()->parms().coeff_modulus().size();
        return framed(header_size + 8 * n + 16, n * decomp * 2 * poly);
    }

    std::streamoff Serialization::read(
        std::istream &stream, std::uint64_t max_size, const std::function<std::streamoff(const seal_byte *, std::size_t)> &parse)
    {
        // Only the header is fetched at first. Its total size tells how many more bytes belong to
        // the object, so the stream is left directly behind the frame and several objects can
        // follow one another.
        std::vector<std::uint8_t> buf(header_size);
        if (!stream.read(reinterpret_cast<char *>(buf.data()), static_cast<std::streamsize>(header_size)))
            throw std::runtime_error("I/O error");
        if (get_u32(buf.data()) != magic)
            throw std::invalid_argument(header_invalid);
        const std::uint64_t total = get_u64(buf.data() + 8);
        // total is held between the smallest possible frame and the caller's limit before it
        // steers any reading.
        if (total < header_size + 16 || total > max_size)
            throw std::invalid_argument(header_invalid);
        // Grow with the bytes that actually arrive, so a forged size cannot force a huge allocation.
        std::size_t have = header_size;
        while (have < total)
        {
            // Each step is the larger of 1 MB and what has already arrived, cut to what is
            // missing. A 10 MB frame comes in steps of about 1, 1, 2, 4 and 2 MB.
            std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(total - have, std::max<std::size_t>(have, 1 << 20)));
            buf.resize(have + step);
            if (!stream.read(reinterpret_cast<char *>(buf.data() + have), static_cast<std::streamsize>(step)))
                throw std::runtime_error("I/O error");
            have += step;
        }
        return parse(reinterpret_cast<const seal_byte *>(buf.data()), buf.size());
    }

    namespace
    {
        // The frame of `in` as a new buffer, or written straight into the caller's.
        template <typename Frame>
        util::PoolBytes frame_bytes(const Frame &f, compr_mode_type mode)
        {
            check_mode(mode);
            // write_frame needs its room before the size is known, so the buffer starts at the
            // upper bound and is then cut to the real size.
            util::PoolBytes out(frame_bound(f.entries.size(), f.raw.size(), mode));
            out.resize(write_frame(f.type, f.flags, f.parms_id, f.n, f.k, f.count, f.entries, f.raw, mode, out.data(), out.size()));
            return out;
        }

        template <typename Frame>
        std::streamoff frame_into(const Frame &f, compr_mode_type mode, seal_byte *out, std::size_t size)
        {
            check_mode(mode);
            // Writing in place needs room for the worst case. A smaller buffer may still hold the
            // real frame, so that is built aside and copied; write() throws if it does not fit or
            // out is null.
            if (!out || size < frame_bound(f.entries.size(), f.raw.size(), mode))
                return Serialization::write(out, size, frame_bytes(f, mode));
            return static_cast<std::streamoff>(write_frame(f.type, f.flags, f.parms_id, f.n, f.k, f.count, f.entries, f.raw, mode,
                                                           reinterpret_cast<std::uint8_t *>(out), size));
        }
    } // namespace

    // The overloads differ only in the frame() they select; after that the type of the object no
    // longer matters.
    util::PoolBytes Serialization::save(const Ciphertext &in, compr_mode_type mode) { return frame_bytes(frame(in), mode); }
    util::PoolBytes Serialization::save(const PublicKey &in, compr_mode_type mode) { return frame_bytes(frame(in), mode); }
    util::PoolBytes Serialization::save(const KSwitchKeys &in, compr_mode_type mode) { return frame_bytes(frame(in), mode); }

    std::streamoff Serialization::save(const Ciphertext &in, compr_mode_type mode, seal_byte *out, std::size_t size)
    {
        return frame_into(frame(in), mode, out, size);
    }

    std::streamoff Serialization::save(const PublicKey &in, compr_mode_type mode, seal_byte *out, std::size_t size)
    {
        return frame_into(frame(in), mode, out, size);
    }

    std::streamoff Serialization::save(const KSwitchKeys &in, compr_mode_type mode, seal_byte *out, std::size_t size)
    {
        return frame_into(frame(in), mode, out, size);
    }

    // Ciphertext: count polynomials at a data level.

    Serialization::Frame Serialization::frame(const Ciphertext &in)
    {
        const std::size_t n = in.poly_modulus_degree(), k = in.coeff_modulus_size();
        Frame f;
        util::PoolBytes &raw = f.raw;
        // An empty ciphertext is allowed and gives count 0 with no payload. Otherwise one width
        // per modulus is required, because pack_poly takes the number of blocks from the widths.
        if (in.size() && in.widths_.size() != k)
            throw std::logic_error("ciphertext is not valid for serialization");
        // Only a fresh symmetric encryption (size 2, coefficient form) carries a seed.
        const bool seeded = in.has_seed() && in.size() == 2 && !in.is_ntt_form();
        raw.reserve(in.size() * packed_bytes(in.widths_, n));
        for (std::size_t i = 0; i < in.size(); i++)
        {
            // Polynomial 1 is the one that load() can sample again, so the seed takes its place;
            // polynomial 0 is packed in full.
            if (i == 1 && seeded)
                append_seed(in.seed(), raw);
            else
                pack_poly(in.data(i), in.widths_, n, raw);
        }
        f.type = ciphertext;
        f.flags = static_cast<std::uint8_t>((in.is_ntt_form() ? flag_ntt : 0) | (seeded ? flag_seeded : 0));
        f.parms_id = in.parms_id();
        f.n = static_cast<std::uint32_t>(n);
        f.k = static_cast<std::uint32_t>(k);
        f.count = static_cast<std::uint32_t>(in.size());
        return f;
    }

    std::streamoff Serialization::save_size(const Ciphertext &in, compr_mode_type mode)
    {
        const std::size_t poly = packed_bytes(in.widths_, in.poly_modulus_degree());
        // Must be the same test as in frame(), or the bound would describe another layout. With n
        // = 4096 and two 36-bit moduli a polynomial takes 36864 bytes, so the payload is 36880
        // bytes seeded and 73728 in full.
        const bool seeded = in.has_seed() && in.size() == 2 && !in.is_ntt_form();
        return bound_size(header_size + 16, seeded ? poly + 16 : in.size() * poly, mode);
    }

    std::streamoff Serialization::load(const SEALContext &context, const seal_byte *in, std::size_t size, Ciphertext &out)
    {
        if (!context.parameters_set())
            throw std::invalid_argument("encryption parameters are not set correctly");
        Header h = parse_header(in, size, ciphertext, 0);
        auto cd = context.get_context_data(h.parms_id);
        // A larger chain index than that of the first data level marks a level reserved for keys,
        // where a ciphertext is not accepted.
        if (!cd || cd->chain_index() > context.first_context_data()->chain_index())
            throw std::invalid_argument(mismatch);
        check_level(h, *cd);
        if (h.count != 0 && h.count != 2)
            throw std::invalid_argument(mismatch);
        const bool seeded = (h.flags & flag_seeded) != 0;
        // The same rule as in frame(): a seed stands for polynomial 1 of a pair in coefficient
        // form. The payload size below relies on it.
        if (seeded && (h.count != 2 || (h.flags & flag_ntt)))
            throw std::invalid_argument(header_invalid);
        const auto &q = cd->parms().coeff_modulus();
        const std::size_t n = h.n;
        const std::size_t poly = packed_poly_bytes(q, n);
        Payload c(h, seeded ? poly + 16 : h.count * poly);
        // Built in a local object so that out keeps its old value if a later step throws, and
        // given storage only after Payload has accepted the sizes.
        Ciphertext ct;
        ct.resize_for_overwrite(context, h.parms_id, h.count);
        ct.is_ntt_form_ = (h.flags & flag_ntt) != 0;
        prng_seed_type seed{};
        for (std::size_t i = 0; i < h.count; i++)
        {
            if (i == 1 && seeded)
            {
                seed = read_seed(c);
                // The result depends on the generator, the order of the moduli and n. A change in
                // how the samples are drawn would make existing seeded frames load as different
                // ciphertexts.
                UniformRandomGenerator prng(seed);
                util::sample_poly_uniform(prng, q, n, ct.data(1));
            }
            else
                unpack_poly(c, q, n, ct.data(i));
        }
        // Must come before the result is used: for a streamed payload the checksum may be
        // confirmed only here, after the residues have been unpacked.
        c.finish();
        if (!is_valid_for(ct, context))
            throw std::logic_error(data_invalid);
        // With the seed kept, the loaded ciphertext can be saved in the short form again.
        if (seeded)
            ct.set_seed(seed);
        out = std::move(ct);
        return static_cast<std::streamoff>(h.total_size);
    }

    // PublicKey: b, then a or its seed, at the key level.

    namespace
    {
        // Rebuilds polynomial a of a key from its seed. A new generator is made for each call, so
        // the samples start at the first byte of the seed's stream.
        void expand_seed(const prng_seed_type &seed, const std::vector<Modulus> &q, std::size_t n, std::uint64_t *out)
        {
            UniformRandomGenerator prng(seed);
            util::sample_poly_uniform(prng, q, n, out);
        }
    } // namespace

    Serialization::Frame Serialization::frame(const PublicKey &in)
    {
        // in is const, so this selects the data() that leaves the seed in place; the other
        // overload would drop it.
        const Ciphertext &ct = in.data();
        // Unlike a ciphertext, a public key cannot be empty: both polynomials must be present,
        // with one width per modulus.
        if (ct.size() != 2 || ct.widths_.size() != ct.coeff_modulus_size())
            throw std::logic_error("public key is not valid for serialization");
        const std::size_t n = ct.poly_modulus_degree();
        Frame f;
        util::PoolBytes &raw = f.raw;
        raw.reserve(2 * packed_bytes(ct.widths_, n));
        pack_poly(ct.data(0), ct.widths_, n, raw);
        if (in.has_seed())
            append_seed(in.seed(), raw);
        else
            pack_poly(ct.data(1), ct.widths_, n, raw);
        f.type = public_key;
        // The seeded flag has to follow the same has_seed() test as the payload above, since
        // load() derives the layout and length of the payload from it.
        f.flags = static_cast<std::uint8_t>((ct.is_ntt_form() ? flag_ntt : 0) | (in.has_seed() ? flag_seeded : 0));
        f.parms_id = ct.parms_id();
        f.n = static_cast<std::uint32_t>(n);
        f.k = static_cast<std::uint32_t>(ct.coeff_modulus_size());
        f.count = 2;
        return f;
    }

    std::streamoff Serialization::save_size(const PublicKey &in, compr_mode_type mode)
    {
        const Ciphertext &ct = in.data();
        std::size_t poly = packed_bytes(ct.widths_, ct.poly_modulus_degree());
        return bound_size(header_size + 16, poly + (in.has_seed() ? 16 : poly), mode);
    }

    std::streamoff Serialization::load(const SEALContext &context, const seal_byte *in, std::size_t size, PublicKey &out)
    {
        if (!context.parameters_set())
            throw std::invalid_argument("encryption parameters are not set correctly");
        Header h = parse_header(in, size, public_key, 0);
        if (!(h.flags & flag_ntt))
            throw std::invalid_argument(header_invalid);
        // Public keys are accepted at the key level alone, so the moduli in cd are the ones the
        // residues were packed with.
        if (h.parms_id != context.key_parms_id())
            throw std::invalid_argument(mismatch);
        auto cd = context.key_context_data();
        check_level(h, *cd);
        if (h.count != 2)
            throw std::invalid_argument(mismatch);
        const bool seeded = (h.flags & flag_seeded) != 0;
        const auto &q = cd->parms().coeff_modulus();
        const std::size_t n = h.n;
        const std::size_t poly = packed_poly_bytes(q, n);
        Payload c(h, poly + (seeded ? 16 : poly));
        PublicKey pk;
        Ciphertext &ct = pk.data();
        ct.resize_for_overwrite(context, h.parms_id, 2);
        ct.is_ntt_form_ = true;
        unpack_poly(c, q, n, ct.data(0));
        prng_seed_type seed{};
        if (seeded)
        {
            seed = read_seed(c);
            expand_seed(seed, q, n, ct.data(1));
        }
        else
            unpack_poly(c, q, n, ct.data(1));
        c.finish();
        // Set after the call to data() above, which drops any seed. The loaded key then saves in
        // the short form again.
        if (seeded)
            pk.set_seed(seed);
        if (!is_valid_for(pk, context))
            throw std::logic_error(data_invalid);
        out = std::move(pk);
        return static_cast<std::streamoff>(h.total_size);
    }

    // Key-switching keys: per entry (id, decomposition count), then for each component b and a (or seed).

    Serialization::Frame Serialization::frame(const KSwitchKeys &in)
    {
        Frame f;
        auto &entries = f.entries;
        // The first pass builds the entry table, compares the shapes and looks for seeds. One
        // component without a seed makes the whole set unseeded, because the frame has a single
        // flag for all of them.
        bool seeded = true;
        const Ciphertext *shape = nullptr;
        for (std::size_t i = 0; i < in.keys_.size(); i++)
        {
            const auto &key = in.keys_[i];
            // Empty slots get no entry; the ids of the others tell load() where they belong. In a
            // RelinKeys set, slot 0 has id 2.
            if (key.empty())
                continue;
            entries.emplace_back(in.index_to_id(i), static_cast<std::uint32_t>(key.size()));
            for (const auto &pk : key)
            {
                seeded = seeded && pk.has_seed();
                const Ciphertext &ct = pk.data();
                // Each component must have the same n and widths as the one before it, because the
                // header has room for one n and one k, and load() uses one polynomial size
                // throughout.
                if (ct.size() != 2 || ct.widths_.size() != ct.coeff_modulus_size() ||
                    (shape && (ct.poly_modulus_degree() != shape->poly_modulus_degree() || ct.widths_ != shape->widths_)))
                    throw std::logic_error("keys are not valid for serialization");
                shape = &ct;
            }
        }
        // shape stays null for a set without components. Its frame has n, k and count 0, which
        // load() refuses.
        const std::size_t n = shape ? shape->poly_modulus_degree() : 0;
        const std::size_t k = shape ? shape->coeff_modulus_size() : 0;
        util::PoolBytes &raw = f.raw;
        std::size_t components = 0;
        for (const auto &e : entries)
            components += e.second;
        // With 3 components and polynomials of 36864 bytes this reserves 3 * (36864 + 16) = 110640
        // bytes when seeded and 221184 in full.
        if (shape)
            raw.reserve(components * (packed_bytes(shape->widths_, n) + (seeded ? 16 : packed_bytes(shape->widths_, n))));
        // The second pass must keep the slot order of the table. The payload has no marks of its
        // own, so load() knows only from the table whose component comes next.
        for (const auto &key : in.keys_)
        {
            for (const auto &pk : key)
            {
                const Ciphertext &ct = pk.data();
                pack_poly(ct.data(0), ct.widths_, n, raw);
                if (seeded)
                    append_seed(pk.seed(), raw);
                else
                    pack_poly(ct.data(1), ct.widths_, n, raw);
            }
        }
        f.type = in.object_type();
        // load() requires the NTT flag for key sets. seeded is still true for a set without
        // components, so shape is tested too.
        f.flags = static_cast<std::uint8_t>(flag_ntt | (seeded && shape ? flag_seeded : 0));
        f.parms_id = in.parms_id();
        f.n = static_cast<std::uint32_t>(n);
        f.k = static_cast<std::uint32_t>(k);
        f.count = static_cast<std::uint32_t>(entries.size());
        return f;
    }

    std::streamoff Serialization::save_size(const KSwitchKeys &in, compr_mode_type mode)
    {
        std::size_t entries = 0, raw = 0;
        for (const auto &key : in.keys_)
        {
            if (key.empty())
                continue;
            entries++;
            for (const auto &pk : key)
            {
                const Ciphertext &ct = pk.data();
                std::size_t poly = packed_bytes(ct.widths_, ct.poly_modulus_degree());
                raw += poly + (pk.has_seed() ? 16 : poly);
            }
        }
        // A key set that is only partly seeded is written unseeded.
        std::size_t unseeded = 0;
        for (const auto &key : in.keys_)
            for (const auto &pk : key)
                unseeded += 2 * packed_bytes(pk.data().widths_, pk.data().poly_modulus_degree());
        // The larger sum holds whichever form frame() chooses, at the price of overstating a fully
        // seeded set.
        return bound_size(header_size + 8 * entries + 16, std::max(raw, unseeded), mode);
    }

    std::streamoff Serialization::load(const SEALContext &context, const seal_byte *in, std::size_t size, KSwitchKeys &out)
    {
        if (!context.parameters_set())
            throw std::invalid_argument("encryption parameters are not set correctly");
        if (!context.using_keyswitching())
            throw std::invalid_argument(mismatch);
        auto cd = context.key_context_data();
        const std::size_t n = cd->parms().poly_modulus_degree();
        // out supplies the expected type here and the id mapping below through its virtual
        // functions, so one load() serves different kinds of key set. n limits the number of
        // entries.
        Header h = parse_header(in, size, out.object_type(), n);
        if (!(h.flags & flag_ntt) || h.count == 0)
            throw std::invalid_argument(header_invalid);
        if (h.parms_id != context.key_parms_id())
            throw std::invalid_argument(mismatch);
        check_level(h, *cd);
        const std::size_t decomp = context.first_context_data()->parms().coeff_modulus().size();
        std::size_t max_index = 0;
        for (std::size_t i = 0; i < h.entries.size(); i++)
        {
            std::size_t index;
            const std::uint32_t id = h.entries[i].first;
            // An id must map to a slot, and each key must have one component per modulus of the
            // first data level.
            if (!out.id_to_index(id, n, index) || h.entries[i].second != decomp)
                throw std::invalid_argument(mismatch);
            // Strictly rising ids rule out a repeated one, whose components would overwrite those
            // loaded before.
            if (i > 0 && id <= h.entries[i - 1].first)
                throw std::invalid_argument(mismatch);
            // Relinearisation keys must also have no gaps: entry 0 has id 2, entry 1 has id 3 and
            // so on.
            if (h.type == relin_keys && id != i + 2)
                throw std::invalid_argument(mismatch);
            max_index = std::max(max_index, index);
        }
        const bool seeded = (h.flags & flag_seeded) != 0;
        const auto &q = cd->parms().coeff_modulus();
        const std::size_t poly = packed_poly_bytes(q, n);
        // The exact size is fixed before any key is allocated: 2 entries of 3 seeded components
        // must give 6 * (poly + 16) bytes. The final 16 is the largest ratio of raw to stored size
        // that is accepted.
        Payload c(h, h.entries.size() * decomp * (poly + (seeded ? 16 : poly)), 16);
        // One slot for each index up to the highest in use; those without an entry stay empty.
        std::vector<std::vector<PublicKey>> keys(max_index + 1);
        for (const auto &entry : h.entries)
        {
            std::size_t index;
            // The result needs no test, because the same id passed in the loop above.
            out.id_to_index(entry.first, n, index);
            auto &key = keys[index];
            key.resize(decomp);
            for (auto &pk : key)
            {
                Ciphertext &ct = pk.data();
                ct.resize_for_overwrite(context, h.parms_id, 2);
                ct.is_ntt_form_ = true;
                unpack_poly(c, q, n, ct.data(0));
                if (seeded)
                {
                    prng_seed_type seed = read_seed(c);
                    expand_seed(seed, q, n, ct.data(1));
                    // Set after data() was called for this component, since that call drops the
                    // seed.
                    pk.set_seed(seed);
                }
                else
                    unpack_poly(c, q, n, ct.data(1));
            }
        }
        c.finish();
        for (const auto &key : keys)
            for (const auto &pk : key)
                if (!is_valid_for(pk, context))
                    throw std::logic_error(data_invalid);
        // Both members change only now, so a frame refused above leaves the keys already in out as
        // they were.
        out.keys_ = std::move(keys);
        out.parms_id_ = h.parms_id;
        // The keys took many blocks the operations were to find ready.
        context.ready_pool();
        return static_cast<std::streamoff>(h.total_size);
    }
} // namespace bfv
