/*
 * Checks the binary format of ciphertexts and keys by saving objects to bytes, loading them back
 * and comparing contents, exact sizes and decrypted values. Two generic helpers turn an object
 * into a byte vector and back, and the comparison helpers decide whether the result equals the
 * source. The rejection tests take one good byte vector, damage a single aspect of it per case and
 * require the load to throw while the target keeps its earlier value. Those cases write at fixed
 * byte offsets, so a change to the header layout, the key table or the flag bits has to be carried
 * through here as well.
 */
#include "bfv_test_util.h"
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <utility>

using namespace bfv;
using namespace bfv_test;

namespace
{
    using Bytes = std::vector<std::uint8_t>;

    // Saves through a stream and checks that the returned count equals the bytes really written.
    // The check uses EXPECT rather than ASSERT because gtest's fatal assertions cannot be used in
    // a function that returns a value.
    template <typename T>
    Bytes save_bytes(const T &obj, compr_mode_type mode = compr_mode_type::zstd)
    {
        std::stringstream ss;
        std::streamoff n = obj.save(ss, mode);
        std::string s = ss.str();
        EXPECT_EQ(static_cast<std::size_t>(n), s.size());
        return Bytes(s.begin(), s.end());
    }

    // Loads from memory and returns the number of bytes consumed, which may be less than b.size()
    // when other data follows the object. Exceptions pass straight through, which the rejection
    // tests rely on.
    template <typename T>
    std::streamoff load_bytes(T &obj, const SEALContext &ctx, const Bytes &b)
    {
        return obj.load(ctx, reinterpret_cast<const seal_byte *>(b.data()), b.size());
    }

    // Compares metadata first, so std::equal runs only when both word counts match and cannot read
    // past b. Seeds are not compared: a seeded and an unseeded ciphertext with equal words count
    // as the same. Taking const references matters too, since mutable access to the data drops a
    // seed.
    bool same(const Ciphertext &a, const Ciphertext &b)
    {
        return a.parms_id() == b.parms_id() && a.size() == b.size() && a.is_ntt_form() == b.is_ntt_form() &&
               a.uint64_count() == b.uint64_count() && std::equal(a.data(), a.data() + a.uint64_count(), b.data());
    }

    // Serves Galois and relinearisation keys alike. Inner sizes are compared before the elements,
    // so the index j stays valid in both operands and a key present on one side only counts as a
    // difference.
    bool same(const KSwitchKeys &a, const KSwitchKeys &b)
    {
        if (a.parms_id() != b.parms_id() || a.data().size() != b.data().size())
            return false;
        for (std::size_t i = 0; i < a.data().size(); i++)
        {
            if (a.data()[i].size() != b.data()[i].size())
                return false;
            for (std::size_t j = 0; j < a.data()[i].size(); j++)
                if (!same(a.data()[i][j].data(), b.data()[i][j].data()))
                    return false;
        }
        return true;
    }

    // These helpers copy values in the host's byte order and work at unaligned offsets. They do no
    // bounds check and never grow the vector, so the caller must keep off plus the width within
    // b.size().
    void put32(Bytes &b, std::size_t off, std::uint32_t v) { std::memcpy(b.data() + off, &v, 4); }
    void put64(Bytes &b, std::size_t off, std::uint64_t v) { std::memcpy(b.data() + off, &v, 8); }
    std::uint64_t get64(const Bytes &b, std::size_t off)
    {
        std::uint64_t v;
        std::memcpy(&v, b.data() + off, 8);
        return v;
    }

    // One named way to damage a saved object. The function may change the length as well as the
    // contents, and the name appears in failure messages to tell the cases apart.
    struct Mutation
    {
        std::string name;
        std::function<void(Bytes &)> apply;
    };

    // Every mutation must be refused with a standard exception and leave the target unchanged.
    template <typename T>
    void expect_all_rejected(const SEALContext &ctx, const Bytes &good, const std::vector<Mutation> &mutations, const T &prior,
                             std::function<bool(const T &, const T &)> equal)
    {
        for (const auto &m : mutations)
        {
            // Each case starts from a fresh copy, so damage does not build up from one mutation to
            // the next.
            Bytes b = good;
            m.apply(b);
            // The target begins with valid contents instead of being empty, so a load that
            // overwrites part of it before throwing is noticed below.
            T target = prior;
            bool threw = false;
            try
            {
                // Only the logic_error and runtime_error families count as a refusal. Something
                // else, such as std::bad_alloc from trusting a huge size field, is not caught here
                // and fails the test.
                load_bytes(target, ctx, b);
            }
            catch (const std::invalid_argument &)
            {
                threw = true;
            }
            catch (const std::logic_error &)
            {
                threw = true;
            }
            catch (const std::runtime_error &)
            {
                threw = true;
            }
            EXPECT_TRUE(threw) << m.name;
            EXPECT_TRUE(equal(target, prior)) << m.name << ": target changed";
            // The stream form must agree.
            std::stringstream ss(std::string(b.begin(), b.end()));
            T streamed = prior;
            EXPECT_ANY_THROW(streamed.load(ctx, ss)) << m.name << " (stream)";
        }
    }
} // namespace

TEST(BfvSerialization, CiphertextRoundTripAtEveryLevel)
{
    const auto &ks = main_keys();
    std::mt19937_64 rng(1);
    auto v = ks.random_slots(rng);
    Ciphertext ct = ks.encrypt(v);
    // Payload bytes for two polynomials of 8192 coefficients, bit-packed: 2 * 8192 * bits / 8. The
    // total modulus widths of 163, 108 and 54 bits give 333824, 221184 and 110592.
    const std::vector<std::size_t> expected_raw = { 333824, 221184, 110592 };
    for (std::size_t level = 0; level < 3; level++)
    {
        for (auto mode : { compr_mode_type::none, compr_mode_type::zstd })
        {
            Bytes b = save_bytes(ct, mode);
            // save_size is treated as an upper bound, not as the exact size, because the
            // compressed length depends on the data.
            EXPECT_LE(static_cast<std::streamoff>(b.size()), ct.save_size(mode));
            if (mode == compr_mode_type::none)
            {
                // The exact size is known only without compression: a 64-byte header, two 8-byte
                // size fields, then the packed residues.
                EXPECT_EQ(b.size(), 64 + 16 + expected_raw[level]);
            }
            Ciphertext back;
            EXPECT_EQ(load_bytes(back, *ks.context, b), static_cast<std::streamoff>(b.size()));
            EXPECT_TRUE(same(back, ct));
            EXPECT_EQ(ks.decrypt(back), v);
            // Trailing bytes after the object are not consumed.
            Bytes longer = b;
            longer.resize(b.size() + 100, 0xAB);
            EXPECT_EQ(load_bytes(back, *ks.context, longer), static_cast<std::streamoff>(b.size()));
        }
        // There are three data levels, so switching happens only twice; after the last pass no
        // lower level is left to switch to.
        if (level < 2)
            ks.evaluator->mod_switch_to_next_inplace(ct);
    }
    // The buffer form refuses a short buffer, zlib is not offered.
    std::vector<seal_byte> small(100);
    EXPECT_THROW(ct.save(small.data(), small.size()), std::logic_error);
    std::vector<seal_byte> big(static_cast<std::size_t>(ct.save_size()));
    std::streamoff n = ct.save(big.data(), big.size());
    Ciphertext back;
    // Only the n bytes really written are passed on, since the buffer was sized by the upper bound
    // and may have unused space at its end.
    EXPECT_EQ(back.load(*ks.context, big.data(), static_cast<std::size_t>(n)), n);
    std::stringstream ss;
    EXPECT_THROW(ct.save(ss, compr_mode_type::zlib), std::invalid_argument);
}

TEST(BfvSerialization, SymmetricCiphertextsAreSeeded)
{
    const auto &ks = main_keys();
    Encryptor sym(*ks.context, ks.keygen->secret_key());
    std::mt19937_64 rng(2);
    auto v = ks.random_slots(rng);
    Plaintext pt;
    ks.encoder->encode(v, pt);
    Ciphertext ct;
    sym.encrypt_symmetric(pt, ct);
    ASSERT_TRUE(ct.has_seed());
    EXPECT_EQ(ks.decrypt(ct), v);
    Bytes raw = save_bytes(ct, compr_mode_type::none);
    // A seeded ciphertext stores one polynomial and a 16-byte seed in place of the second: 80 +
    // 166912 + 16 = 167008 bytes.
    EXPECT_EQ(raw.size(), 64 + 16 + 333824 / 2 + 16);
    Bytes packed = save_bytes(ct);
    std::cout << "seeded fresh ciphertext at N=8192: " << packed.size() << " B\n";
    EXPECT_LT(packed.size(), 0.55 * 370000);
    Ciphertext back;
    load_bytes(back, *ks.context, packed);
    EXPECT_TRUE(back.has_seed());
    EXPECT_TRUE(same(back, ct));
    // Byte equality needs more than equal values: the loaded object must have kept its seed, and
    // saving the same contents must produce the same bytes.
    EXPECT_EQ(save_bytes(back), packed);

    // Any change drops the seed, so the full second polynomial is written.
    Ciphertext sum = ct;
    ks.evaluator->add_inplace(sum, ct);
    EXPECT_FALSE(sum.has_seed());
    EXPECT_EQ(save_bytes(sum, compr_mode_type::none).size(), 64 + 16 + 333824u);
    Ciphertext flooded = ct;
    // XOR with zero leaves the value alone. Asking for mutable access is what drops the seed,
    // because the object cannot tell whether the caller will write through the pointer.
    flooded.data(0)[0] ^= 0;
    EXPECT_FALSE(flooded.has_seed());
    Ciphertext lower;
    ks.evaluator->mod_switch_to_next(ct, lower);
    EXPECT_FALSE(lower.has_seed());

    // Seeded payloads are checked like the others.
    Ciphertext prior = ks.encrypt({ 1 });
    // Byte 7 holds the flags, with bit 0 for NTT form and bit 1 for seeded. Dropping the seeded
    // bit makes the header promise two full polynomials, 333824 bytes, while only 166928 are
    // present.
    std::vector<Mutation> m = {
        { "seeded and NTT", [](Bytes &b) { b[7] |= 1; } },
        { "seeded with count 0", [](Bytes &b) { put32(b, 56, 0); } },
        { "seed cut short", [](Bytes &b) { b.resize(b.size() - 4); } },
        { "seed flag dropped", [](Bytes &b) { b[7] &= static_cast<std::uint8_t>(~2); } },
    };
    expect_all_rejected<Ciphertext>(*ks.context, raw, m, prior, [](const Ciphertext &a, const Ciphertext &b) { return same(a, b); });
}

TEST(BfvSerialization, NttFormCiphertextKeepsItsForm)
{
    const auto &ks = small_keys();
    Ciphertext ct = ks.encrypt({ 3, 1, 4 });
    ks.evaluator->transform_to_ntt_inplace(ct);
    Ciphertext back;
    load_bytes(back, *ks.context, save_bytes(ct));
    EXPECT_TRUE(back.is_ntt_form());
    EXPECT_TRUE(same(back, ct));
    // The ciphertext goes back to coefficient form before decryption, so the check also shows that
    // the loaded words are usable and not merely equal.
    ks.evaluator->transform_from_ntt_inplace(back);
    auto v = ks.decrypt(back);
    EXPECT_EQ(std::vector<std::uint64_t>(v.begin(), v.begin() + 3), (std::vector<std::uint64_t>{ 3, 1, 4 }));
}

TEST(BfvSerialization, KeysRoundTripAndWork)
{
    const auto &ks = small_keys();
    Bytes pk_b = save_bytes(ks.pk), gk_b = save_bytes(ks.gk), rk_b = save_bytes(ks.rk);
    const std::size_t n = ks.n();
    // Seeded keys: only b is stored (4 primes, 54/54/55/55 bits) plus one seed per component.
    const std::size_t poly = n * (54 + 54 + 55 + 55) / 8;
    EXPECT_EQ(save_bytes(ks.pk, compr_mode_type::none).size(), 64 + 16 + poly + 16);
    // The table adds 8 bytes per key, and each key has three components, one for each prime except
    // the last of the four. With one relinearisation key that makes 64 + 8 + 16 + 3 * 111632 =
    // 334984 bytes.
    EXPECT_EQ(save_bytes(ks.rk, compr_mode_type::none).size(), 64 + 8 + 16 + 3 * (poly + 16));
    EXPECT_EQ(save_bytes(ks.gk, compr_mode_type::none).size(), 64 + 8 * ks.gk.size() + 16 + ks.gk.size() * 3 * (poly + 16));

    // BOB writes all three into one stream; ALICE reads them back in sequence.
    std::stringstream stream;
    std::streamoff pk_size = ks.pk.save(stream);
    std::streamoff gk_size = ks.gk.save(stream);
    std::streamoff rk_size = ks.rk.save(stream);
    EXPECT_EQ(static_cast<std::size_t>(pk_size + gk_size + rk_size), stream.str().size());
    // Built separately from the same parameters, so the parms_id values stored in the keys match
    // this context although no object is shared with the saving side.
    SEALContext alice(make_parms(4096, { 54, 54, 55, 55 }, t32), true, sec_level_type::none);
    PublicKey pk;
    GaloisKeys gk;
    RelinKeys rk;
    // Loads must follow the order of the saves, and each must stop exactly at the end of its own
    // object. Reading one byte too many would misalign the next header.
    pk.load(alice, stream);
    gk.load(alice, stream);
    rk.load(alice, stream);
    // as_const selects the read-only accessor. The mutable one would drop the seed of pk, and both
    // the has_seed check and the byte comparison of the re-saved key below would fail.
    EXPECT_TRUE(same(std::as_const(pk).data(), ks.pk.data()));
    EXPECT_TRUE(same(gk, ks.gk));
    EXPECT_TRUE(same(rk, ks.rk));
    EXPECT_TRUE(rk.has_key(2));
    EXPECT_TRUE(pk.has_seed());
    // A loaded key keeps its seeds, so a re-save is as small.
    EXPECT_EQ(save_bytes(gk), gk_b);
    EXPECT_EQ(save_bytes(pk), pk_b);

    // Unseeded keys (data touched) still round-trip, at full size.
    GaloisKeys touched = ks.gk;
    // The result is discarded on purpose: the mutable accessor alone removes the seed of this one
    // component. That is enough to make the saved object larger, while the key values stay the
    // same.
    touched.data()[GaloisKeys::get_index(3)][0].data();
    Bytes unseeded = save_bytes(touched, compr_mode_type::none);
    EXPECT_GT(unseeded.size(), save_bytes(ks.gk, compr_mode_type::none).size());
    GaloisKeys back;
    load_bytes(back, alice, unseeded);
    EXPECT_TRUE(same(back, ks.gk));

    // The loaded keys work on ALICE's side.
    Evaluator eval(alice);
    Encryptor enc(alice, pk);
    BatchEncoder encoder(alice);
    std::vector<std::uint64_t> v(n);
    for (std::size_t i = 0; i < n; i++)
        v[i] = i;
    Plaintext pt;
    encoder.encode(v, pt);
    Ciphertext ct;
    enc.encrypt(pt, ct);
    // Rotating left by 7 moves slot 7 into slot 0. Rows hold n / 2 = 2048 slots, so the last slot
    // of the first row wraps round to (2047 + 7) mod 2048 = 6.
    eval.rotate_rows_inplace(ct, 7, gk);
    auto out = ks.decrypt(ct);
    EXPECT_EQ(out[0], 7u);
    EXPECT_EQ(out[n / 2 - 1], 6u);
}

TEST(BfvSerialization, SizesAgainstTargetsAt8192)
{
    const auto &ks = main_keys();
    Ciphertext ct = ks.encrypt({ 1, 2, 3 });
    std::size_t ct_size = save_bytes(ct).size(), pk_size = save_bytes(ks.pk).size(), gk_size = save_bytes(ks.gk).size();
    std::cout << "serialised sizes at N=8192: ciphertext " << ct_size << " B, public key " << pk_size << " B, Galois keys "
              << gk_size << " B\n";
    // Bit-packing is the entropy bound for a fresh ciphertext; keys drop their uniform half.
    EXPECT_LT(ct_size, 335000u);
    EXPECT_LT(pk_size, 0.55 * 494000);
    EXPECT_LT(gk_size, 0.55 * 35.5e6);
}

TEST(BfvSerialization, CorruptedCiphertextsAreRejected)
{
    const auto &ks = small_keys();
    const SEALContext &ctx = *ks.context;
    Ciphertext ct = ks.encrypt({ 5, 6, 7 });
    Ciphertext prior = ks.encrypt({ 9 });
    auto eq = [](const Ciphertext &a, const Ciphertext &b) { return same(a, b); };
    // The payload starts after the 64-byte header, the raw size at offset 64 and the stored size
    // at offset 72.
    const std::size_t payload = 80;
    for (auto mode : { compr_mode_type::none, compr_mode_type::zstd })
    {
        Bytes good = save_bytes(ct, mode);
        const std::size_t total = good.size();
        // Offsets used below: magic at 0, version 4, type 5, compression 6, flags 7, total size 8,
        // parms_id 16 to 47, N 48, k 52, count 56, reserved 60.
        std::vector<Mutation> m;
        for (std::size_t cut = 0; cut < total; cut += 4096)
            m.push_back({ "truncated to " + std::to_string(cut), [cut](Bytes &b) { b.resize(cut); } });
        // These cuts fall on or beside field boundaries, which the coarse 4096-byte steps above
        // skip, and end just inside the payload.
        for (std::size_t cut : { 1, 4, 7, 8, 15, 16, 47, 48, 63, 64, 71, 79, 80, 81 })
            m.push_back({ "truncated header at " + std::to_string(cut), [cut](Bytes &b) { b.resize(cut); } });
        m.push_back({ "one byte short", [](Bytes &b) { b.pop_back(); } });
        m.push_back({ "bad magic", [](Bytes &b) { b[0] ^= 1; } });
        m.push_back({ "bad version", [](Bytes &b) { b[4] = 2; } });
        m.push_back({ "type GaloisKeys", [](Bytes &b) { b[5] = 3; } });
        m.push_back({ "compression zlib", [](Bytes &b) { b[6] = 1; } });
        m.push_back({ "compression unknown", [](Bytes &b) { b[6] = 9; } });
        m.push_back({ "seeded flag", [](Bytes &b) { b[7] |= 2; } });
        m.push_back({ "unknown flag", [](Bytes &b) { b[7] |= 0x80; } });
        m.push_back({ "reserved", [](Bytes &b) { b[60] = 1; } });
        m.push_back({ "total_size + 1", [](Bytes &b) { put64(b, 8, get64(b, 8) + 1); } });
        m.push_back({ "total_size - 1", [](Bytes &b) { put64(b, 8, get64(b, 8) - 1); } });
        m.push_back({ "total_size huge", [](Bytes &b) { put64(b, 8, ~0ULL); } });
        m.push_back({ "total_size tiny", [](Bytes &b) { put64(b, 8, 64); } });
        // This identifier and the next are known to the context, so looking them up succeeds. The
        // refusal has to come from the level being wrong for a ciphertext, or from the other
        // header fields disagreeing with it.
        m.push_back({ "key level parms_id", [&ctx](Bytes &b) { std::memcpy(b.data() + 16, ctx.key_parms_id().data(), 32); } });
        m.push_back({ "lower level parms_id", [&ctx](Bytes &b) {
                         std::memcpy(b.data() + 16, ctx.first_context_data()->next_context_data()->parms_id().data(), 32);
                     } });
        // Valid in the N = 8192 context only, so this context has no matching level.
        m.push_back({ "foreign parms_id", [](Bytes &b) { std::memcpy(b.data() + 16, main_keys().context->first_parms_id().data(), 32); } });
        m.push_back({ "N + 1", [](Bytes &b) { put32(b, 48, 4097); } });
        m.push_back({ "N / 2", [](Bytes &b) { put32(b, 48, 2048); } });
        m.push_back({ "k + 1", [](Bytes &b) { put32(b, 52, 4); } });
        m.push_back({ "k - 1", [](Bytes &b) { put32(b, 52, 2); } });
        m.push_back({ "count 1", [](Bytes &b) { put32(b, 56, 1); } });
        m.push_back({ "count 3", [](Bytes &b) { put32(b, 56, 3); } });
        m.push_back({ "raw size + 8", [](Bytes &b) { put64(b, 64, get64(b, 64) + 8); } });
        m.push_back({ "raw size - 8", [](Bytes &b) { put64(b, 64, get64(b, 64) - 8); } });
        m.push_back({ "stored size - 1", [](Bytes &b) { put64(b, 72, get64(b, 72) - 1); } });
        // Stored size and total size are raised along with the data, so the outer lengths still
        // agree. Only the raw size shows that the 8 extra bytes do not belong.
        m.push_back({ "trailing bytes inside the payload", [](Bytes &b) {
                         b.insert(b.end(), 8, 0);
                         put64(b, 72, get64(b, 72) + 8);
                         put64(b, 8, get64(b, 8) + 8);
                     } });
        if (mode == compr_mode_type::none)
        {
            // Sets the first 54-bit residue to 2^54 - 1, which is above the first prime.
            m.push_back({ "residue all ones", [](Bytes &b) { put64(b, payload, ~0ULL); } });
            // Tests the exact boundary: q0 itself is the smallest value out of range. The mask
            // replaces the low 54 bits and keeps the upper 10, which belong to the next residue,
            // so nothing else becomes invalid.
            m.push_back({ "residue equal to q0", [&ctx](Bytes &b) {
                             std::uint64_t q0 = ctx.first_context_data()->parms().coeff_modulus()[0].value();
                             std::uint64_t w = get64(b, payload);
                             put64(b, payload, (w & ~((1ULL << 54) - 1)) | q0);
                         } });
            // Shows that the range check reaches the very end of the packed data.
            m.push_back({ "last residue all ones", [](Bytes &b) { put64(b, b.size() - 8, ~0ULL); } });
        }
        else
        {
            // Payload bytes 0 to 3 are the zstd frame magic, and byte 4 is the frame descriptor,
            // whose bit 2 announces a content checksum.
            m.push_back({ "flipped bit in frame magic", [](Bytes &b) { b[payload + 1] ^= 0x10; } });
            m.push_back({ "checksum flag cleared", [](Bytes &b) { b[payload + 4] ^= 0x04; } });
            // A flipped bit in the body may still decompress without error, so catching it can
            // depend on the checksum in the last four bytes of the frame. The next case damages
            // that checksum itself.
            m.push_back({ "flipped bit in frame body", [](Bytes &b) { b[b.size() / 2] ^= 0x01; } });
            m.push_back({ "flipped bit in last byte", [](Bytes &b) { b.back() ^= 0x40; } });
        }
        expect_all_rejected<Ciphertext>(ctx, good, m, prior, eq);
    }
}

TEST(BfvSerialization, CorruptedKeysAreRejected)
{
    const auto &ks = small_keys();
    const SEALContext &ctx = *ks.context;
    GaloisKeys two;
    // Steps 1 and 2 give Galois elements 3 and 9. The table therefore has two 8-byte entries, each
    // an id and a component count: ids at 64 and 72, counts at 68 and 76. The size fields follow
    // at 80 and 88, and the payload at 96.
    ks.keygen->create_galois_keys(std::vector<int>{ 1, 2 }, two);
    Bytes good = save_bytes(two, compr_mode_type::none);
    const GaloisKeys &prior = ks.gk;
    auto eq = [](const GaloisKeys &a, const GaloisKeys &b) { return same(a, b); };
    // Valid ids are odd, at least 3 and below 2N = 8192, in strictly increasing order. The case
    // named "id 2N" writes 8193, so it is odd and fails on range alone.
    std::vector<Mutation> m = {
        { "id even", [](Bytes &b) { put32(b, 64, 4); } },
        { "id one", [](Bytes &b) { put32(b, 64, 1); } },
        { "id 2N", [](Bytes &b) { put32(b, 64, 8193); } },
        { "duplicate id", [](Bytes &b) { std::memcpy(b.data() + 72, b.data() + 64, 4); } },
        { "decreasing ids", [](Bytes &b) {
             std::uint32_t a, c;
             std::memcpy(&a, b.data() + 64, 4);
             std::memcpy(&c, b.data() + 72, 4);
             put32(b, 64, c);
             put32(b, 72, a);
         } },
        { "decomposition 2", [](Bytes &b) { put32(b, 68, 2); } },
        { "count 0", [](Bytes &b) { put32(b, 56, 0); } },
        { "count 3", [](Bytes &b) { put32(b, 56, 3); } },
        { "count huge", [](Bytes &b) { put32(b, 56, 0x7fffffff); } },
        { "not NTT", [](Bytes &b) { b[7] &= static_cast<std::uint8_t>(~1); } },
        { "unseeded flag on seeded data", [](Bytes &b) { b[7] &= static_cast<std::uint8_t>(~2); } },
        { "first data level", [&ctx](Bytes &b) { std::memcpy(b.data() + 16, ctx.first_parms_id().data(), 32); } },
        { "type Ciphertext", [](Bytes &b) { b[5] = 1; } },
        { "type RelinKeys", [](Bytes &b) { b[5] = 4; } },
        { "residue all ones", [](Bytes &b) { put64(b, 64 + 16 + 16, ~0ULL); } },
        { "truncated in a seed", [](Bytes &b) { b.resize(b.size() - 3); } },
    };
    expect_all_rejected<GaloisKeys>(ctx, good, m, prior, eq);

    // A small zstd frame that claims N - 1 entries (a consistent table and raw size) is refused
    // before a payload of that size is allocated.
    {
        // Keeps the real frame and its stored size but cuts out the two-entry table, so that a
        // much longer table can be put in front of them.
        Bytes b = save_bytes(two);
        const std::uint32_t n = static_cast<std::uint32_t>(ks.n());
        const std::uint32_t count = n - 1;
        Bytes rest(b.begin() + 64 + 16, b.end());
        b.resize(64);
        put32(b, 56, count);
        for (std::uint32_t i = 0; i < count; i++)
        {
            // Yields the ids 3, 5, ... 8191, which is each permitted id once and in order, with
            // the correct component count. The table itself gives no ground for refusal.
            std::uint32_t e[2] = { 2 * i + 3, 3 };
            const auto *p = reinterpret_cast<const std::uint8_t *>(e);
            b.insert(b.end(), p, p + 8);
        }
        b.insert(b.end(), rest.begin(), rest.end());
        const std::uint64_t poly = ks.n() * (54 + 54 + 55 + 55) / 8;
        // Claims 4095 * 3 * 111632 bytes, about 1.37 GB, matching the table. The stored size still
        // describes the small frame, and the total size is updated last, once the vector has its
        // final length.
        put64(b, 64 + 8 * count, std::uint64_t(count) * 3 * (poly + 16));
        put64(b, 8, b.size());
        GaloisKeys target = prior;
        try
        {
            load_bytes(target, ctx, b);
            ADD_FAILURE() << "bomb accepted";
        }
        catch (const std::logic_error &e)
        {
            // The exact message ties the refusal to the data check. A std::bad_alloc would escape
            // this handler and fail the test, which is how an attempted huge allocation could show
            // up.
            EXPECT_STREQ(e.what(), "loaded object data is invalid");
        }
        EXPECT_TRUE(same(target, prior));
    }

    // A public key that claims a data level, or a ciphertext read as a public key.
    Bytes pk = save_bytes(ks.pk, compr_mode_type::none);
    PublicKey target = ks.pk;
    Bytes wrong = pk;
    std::memcpy(wrong.data() + 16, ctx.first_parms_id().data(), 32);
    EXPECT_THROW(load_bytes(target, ctx, wrong), std::invalid_argument);
    // The ciphertext is well formed, so what has to stop it is the type recorded in its header,
    // not damaged data.
    EXPECT_THROW(load_bytes(target, ctx, save_bytes(ks.encrypt({ 1 }))), std::invalid_argument);
    EXPECT_TRUE(same(target.data(), ks.pk.data()));
    // Relinearisation powers must start at 2.
    Bytes rk = save_bytes(ks.rk, compr_mode_type::none);
    // Offset 64 is the id of the first table entry, which for relinearisation keys is the power of
    // the secret key. Changing 2 to 3 leaves the sizes consistent, so only the rule on the
    // starting power is broken.
    put32(rk, 64, 3);
    RelinKeys rtarget = ks.rk;
    EXPECT_THROW(load_bytes(rtarget, ctx, rk), std::invalid_argument);
    EXPECT_TRUE(same(rtarget, ks.rk));
}
