/*
 * Checks how the memory pool hands out, reuses and clears blocks, and that ciphertexts, plaintexts
 * and the encoder work properly on top of it. Blocks go back when their Pointer is reset or leaves
 * scope, and the counters for fresh, reused and free blocks show where an allocation came from.
 * Tests that need exact counts make their own pool with MemoryPoolHandle::New. The process-wide
 * pool carries blocks over from earlier tests, so there the code compares counts before and after,
 * or runs in a new process.
 */
#include "bfv_test_util.h"
#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

using namespace bfv;
using namespace bfv::util;
using namespace bfv_test;

TEST(BfvPool, ReleasedBlockIsReusedBySize)
{
    auto pool = MemoryPoolHandle::New();
    MemoryPool &p = pool.pool();
    const std::uint64_t *first;
    {
        auto a = allocate_poly(4096, 3, pool);
        first = a.get();
        // Blocks start on a 64-byte boundary.
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % 64, 0u);
        EXPECT_EQ(p.fresh_block_count(), 1u);
        EXPECT_EQ(p.free_block_count(), 0u);
    }
    // Leaving the scope put the block on the free list; it was not returned to the system.
    EXPECT_EQ(p.free_block_count(), 1u);
    const std::size_t held = p.alloc_byte_count();

    // Same size: the same block, nothing new from the system.
    auto b = allocate_poly(4096, 3, pool);
    EXPECT_EQ(b.get(), first);
    EXPECT_EQ(p.fresh_block_count(), 1u);
    EXPECT_EQ(p.reused_block_count(), 1u);
    EXPECT_EQ(p.free_block_count(), 0u);
    EXPECT_EQ(p.alloc_byte_count(), held);
    // Another size, and a second block of the size in use, are new blocks.
    auto c = allocate_poly(4096, 2, pool);
    // 4096 * 3 words is the size of b, but b still holds that block, so a third fresh one is
    // needed.
    auto d = allocate_uint(4096 * 3, pool);
    EXPECT_NE(c.get(), first);
    EXPECT_NE(d.get(), first);
    EXPECT_EQ(p.fresh_block_count(), 3u);

    // A moved pointer releases once.
    Pointer<std::uint64_t> moved = std::move(d);
    EXPECT_FALSE(d);
    moved.reset();
    // d gave up its block in the move, so this reset does nothing. Only one block is free, as b
    // and c are still held.
    d.reset();
    EXPECT_EQ(p.free_block_count(), 1u);
    // A request for zero words gives a null pointer and not an empty block.
    EXPECT_TRUE(allocate_uint(0, pool).get() == nullptr);
}

TEST(BfvPool, ZeroingVariantsClearADirtyBlock)
{
    auto pool = MemoryPoolHandle::New();
    // Equal to 8192 coefficients times 3 primes, so the allocate_zero_poly call below asks for the
    // same size and gets the same block.
    const std::size_t words = 3 * 8192;
    const std::uint64_t *dirty;
    {
        auto a = allocate_uint(words, pool);
        std::fill(a.get(), a.get() + words, ~std::uint64_t(0));
        dirty = a.get();
    }
    auto z = allocate_zero_uint(words, pool);
    // Must hold for the zero check to mean anything: a different block might have been zero
    // already.
    ASSERT_EQ(z.get(), dirty);
    EXPECT_TRUE(std::all_of(z.get(), z.get() + words, [](std::uint64_t v) { return v == 0; }));
    std::fill(z.get(), z.get() + words, 7);
    z.reset();
    auto zp = allocate_zero_poly(8192, 3, pool);
    ASSERT_EQ(zp.get(), dirty);
    EXPECT_TRUE(std::all_of(zp.get(), zp.get() + words, [](std::uint64_t v) { return v == 0; }));
}

// Ciphertexts draw from the process-wide pool: a resize still gives zeros where the block it
// reuses held another ciphertext's residues.
TEST(BfvPool, CiphertextResizeZerosReusedMemory)
{
    auto parms = make_parms(4096, { 36, 36, 37 }, t32);
    SEALContext ctx(parms);
    ASSERT_TRUE(ctx.parameters_set());
    MemoryPool &global = MemoryManager::GetPool().pool();
    const std::uint64_t *old;
    {
        Ciphertext dirty;
        dirty.resize(ctx, ctx.first_parms_id(), 2);
        std::fill(dirty.data(), dirty.data() + dirty.uint64_count(), 12345);
        old = dirty.data();
    }
    // Earlier tests may have used this pool, so only the change in the count is meaningful.
    const std::size_t reused = global.reused_block_count();
    Ciphertext ct;
    ct.resize(ctx, ctx.first_parms_id(), 2);
    // ct has the same shape as dirty and so must get the block dirty has just released, still full
    // of 12345.
    EXPECT_EQ(static_cast<const Ciphertext &>(ct).data(), old);
    EXPECT_GT(global.reused_block_count(), reused);
    EXPECT_TRUE(ct.is_transparent());
    EXPECT_TRUE(std::all_of(ct.data(), ct.data() + ct.uint64_count(), [](std::uint64_t v) { return v == 0; }));

    // Growing keeps the old words and zeros the new ones.
    std::fill(ct.data(), ct.data() + ct.uint64_count(), 9);
    const std::size_t before = ct.uint64_count();
    // Grows from 2 to 3 polynomials: with 2 data primes and N = 4096 that is from 16384 to 24576
    // words.
    ct.resize(3);
    EXPECT_TRUE(std::all_of(ct.data(), ct.data() + before, [](std::uint64_t v) { return v == 9; }));
    EXPECT_TRUE(std::all_of(ct.data() + before, ct.data() + ct.uint64_count(), [](std::uint64_t v) { return v == 0; }));

    Plaintext pt(4096);
    std::fill(pt.data(), pt.data() + 4096, 5);
    pt.release();
    Plaintext again(4096);
    EXPECT_TRUE(again.is_zero());
}

TEST(BfvPool, ConcurrentAllocateAndReleaseAreSafe)
{
    auto pool = MemoryPoolHandle::New();
    const std::size_t sizes[] = { 1, 100, 4096, 3 * 4096, 65536 };
    const int threads = 6, rounds = 400, live = 4;
    std::vector<std::thread> workers;
    // One int per thread, so the workers write to separate elements and need no lock; the values
    // are read after the joins.
    std::vector<int> bad(threads, 0);
    for (int t = 0; t < threads; t++)
    {
        workers.emplace_back([&, t] {
            std::vector<Pointer<std::uint64_t>> held(live);
            std::vector<std::size_t> held_words(live, 0);
            for (int r = 0; r < rounds; r++)
            {
                // Each slot is filled again every 4 rounds, so the block in it was marked in round
                // r - 4. Thread 2 in round 9 looks at slot 1 and expects (2 << 32) | 5. In the
                // first 4 rounds the slot is empty and the mark is not used.
                const int slot = r % live;
                // Before giving a block back, check that no other thread wrote into it.
                const std::uint64_t mark = (static_cast<std::uint64_t>(t) << 32) | static_cast<std::uint64_t>(r - live);
                if (held[slot] &&
                    !std::all_of(held[slot].get(), held[slot].get() + held_words[slot], [&](std::uint64_t v) { return v == mark; }))
                    bad[t]++;
                // 7 and 5 share no factor, so five consecutive rounds visit all five sizes; thread
                // 0 takes indices 0, 2, 4, 1, 3.
                const std::size_t words = sizes[(r * 7 + t) % 5];
                // The new block is drawn before the assignment releases the old one, so a thread
                // briefly holds one block more than live.
                held[slot] = allocate_uint(words, pool);
                held_words[slot] = words;
                std::fill(held[slot].get(), held[slot].get() + words,
                          (static_cast<std::uint64_t>(t) << 32) | static_cast<std::uint64_t>(r));
                // The process-wide pool behind the containers, from several threads at once.
                std::vector<std::uint64_t, PoolAllocator<std::uint64_t>> v(words, static_cast<std::uint64_t>(r));
                if (v.back() != static_cast<std::uint64_t>(r))
                    bad[t]++;
            }
        });
    }
    for (auto &w : workers)
        w.join();
    for (int t = 0; t < threads; t++)
        EXPECT_EQ(bad[t], 0) << "thread " << t;
    MemoryPool &p = pool.pool();
    // The workers' vectors are gone after the joins, so every block drawn from this pool must be
    // free again.
    EXPECT_EQ(p.free_block_count(), p.fresh_block_count());
    // Reuse bounds the blocks: at most (live + 1) per thread and size, far below one per call.
    EXPECT_LE(p.fresh_block_count(), static_cast<std::size_t>(threads * (live + 1) * 5));
    // Each of the 6 * 400 = 2400 calls is counted once, either as fresh or as reused.
    EXPECT_EQ(p.fresh_block_count() + p.reused_block_count(), static_cast<std::size_t>(threads * rounds));
}

TEST(BfvPool, ReservedBlocksServeLaterAllocations)
{
    auto pool = MemoryPoolHandle::New();
    MemoryPool &p = pool.pool();
    // The size is in bytes: 196608, which is what allocate_poly(4096, 6) needs at 8 bytes a word.
    p.reserve(2 * 3 * 4096 * 8, 3);
    EXPECT_EQ(p.free_block_count(), 3u);
    // The count is a target for free blocks and not an amount to add, so asking for 2 when 3 are
    // free changes nothing.
    p.reserve(2 * 3 * 4096 * 8, 2); // already there
    EXPECT_EQ(p.free_block_count(), 3u);
    const std::size_t held = p.alloc_byte_count();
    {
        std::vector<Pointer<std::uint64_t>> blocks;
        for (int i = 0; i < 3; i++)
            blocks.push_back(allocate_poly(4096, 6, pool));
        // Reserved blocks do not count as fresh, and handing them out counts as reuse.
        EXPECT_EQ(p.fresh_block_count(), 0u);
        EXPECT_EQ(p.reused_block_count(), 3u);
    }
    EXPECT_EQ(p.alloc_byte_count(), held);
    EXPECT_EQ(p.free_block_count(), 3u);
}

TEST(BfvPool, BlocksOutliveTheirHandleAndLargeOnesGoBack)
{
    Pointer<std::uint64_t> kept;
    {
        auto pool = MemoryPoolHandle::New();
        // The handle dies at the end of this scope while kept still points into its pool.
        kept = allocate_zero_uint(1000, pool);
    }
    // The pool lives as long as a block drawn from it.
    kept[999] = 1;
    EXPECT_EQ(kept[0], 0u);
    kept.reset();

    auto pool = MemoryPoolHandle::New();
    // Exactly the threshold size, which already counts as large: on release the block goes back to
    // the system and leaves nothing on the free list.
    const std::size_t words = MemoryPool::large_block_bytes / 8;
    {
        auto big = allocate_uint(words, pool);
        big[words - 1] = 1;
        EXPECT_GE(pool.alloc_byte_count(), MemoryPool::large_block_bytes);
    }
    EXPECT_EQ(pool.alloc_byte_count(), 0u);
    EXPECT_EQ(pool.pool().free_block_count(), 0u);
}

namespace
{
    // Exit status 0 when, once the context and its keys are made, the first run of each
    // operation draws no fresh block and the slots come back rotated.
    [[noreturn]] void run_first_operations()
    {
        KeySet ks(8192, { 54, 54, 55, 55 }, t41);
        const MemoryPool &global = MemoryManager::GetPool().pool();
        std::vector<std::uint64_t> slots(ks.n()), back(ks.n());
        for (std::size_t i = 0; i < slots.size(); i++)
            slots[i] = (i * 7919) % ks.t();
        Plaintext pt, ntt_pt, dec;
        // Read after the keys are made, so only blocks drawn by the operations below can raise it.
        const std::size_t fresh = global.fresh_block_count();
        ks.encoder->encode(slots, pt);
        Ciphertext ct;
        ks.encryptor->encrypt(pt, ct);
        ks.evaluator->transform_to_ntt(pt, ct.parms_id(), ntt_pt);
        ks.evaluator->rotate_rows_inplace(ct, 1, ks.gk);
        std::vector<seal_byte> saved(static_cast<std::size_t>(ct.save_size()));
        ct.save(saved.data(), saved.size());
        ks.decryptor->decrypt(ct, dec);
        ks.encoder->decode(dec, back);
        const bool none_fresh = global.fresh_block_count() == fresh;
        // A left rotation by 1 brings slot 1 to the front of the first row and wraps slot 0 round
        // to its end. The slot values are i * 7919 and stay below t, so they are all distinct.
        const bool rotated = back[0] == slots[1] && back[ks.n() / 2 - 1] == slots[0];
        std::exit(none_fresh && rotated ? 0 : 1);
    }
} // namespace

// In a fresh process, so that no earlier test has left blocks in the process-wide pool.
TEST(BfvPoolDeathTest, FirstOperationsOfAContextDrawNoFreshBlock)
{
    // The threadsafe style runs the test binary again for the child instead of only forking, so
    // the child starts with an empty pool.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_first_operations(), ::testing::ExitedWithCode(0), "");
}

TEST(BfvPool, DecodingKeepsTheDestinationsMemory)
{
    KeySet ks(4096, { 36, 36, 37 }, t32);
    std::vector<std::uint64_t> slots(ks.n());
    for (std::size_t i = 0; i < slots.size(); i++)
        slots[i] = (3 * i + 1) % ks.t();
    Plaintext pt;
    ks.encoder->encode(slots, pt);
    // Already of the right size, so decoding can write in place; the pointer check fails if the
    // vector is reallocated.
    std::vector<std::uint64_t> out(ks.n(), 7);
    const std::uint64_t *kept = out.data();
    ks.encoder->decode(pt, out);
    EXPECT_EQ(out.data(), kept);
    EXPECT_EQ(out, slots);
    std::vector<std::int64_t> signed_out;
    ks.encoder->decode(pt, signed_out);
    ASSERT_EQ(signed_out.size(), ks.n());
    // Signed decoding is centred: a slot above t / 2 stands for slot - t, so t - 1 reads as -1.
    for (std::size_t i = 0; i < slots.size(); i++)
        EXPECT_EQ(signed_out[i], slots[i] > ks.t() / 2 ? static_cast<std::int64_t>(slots[i]) - static_cast<std::int64_t>(ks.t())
                                                      : static_cast<std::int64_t>(slots[i]));
}
