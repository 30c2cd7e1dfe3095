#include "bfv/util/mempool.h"
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <sys/mman.h>

#if defined(__SANITIZE_ADDRESS__)
#define BFV_POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BFV_POOL_ASAN 1
#endif
#endif

#ifdef BFV_POOL_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace bfv
{
    namespace
    {
        constexpr std::size_t block_align = 64;
        constexpr std::size_t huge_page = std::size_t(2) << 20;
        constexpr std::size_t arena_bytes = std::size_t(64) << 20;

        std::size_t round_up(std::size_t v, std::size_t to) { return (v + to - 1) & ~(to - 1); }

        // `bytes` (a multiple of the huge page) of fresh address space at a huge-page boundary.
        void *map_aligned(std::size_t bytes)
        {
            const std::size_t span = bytes + huge_page;
            void *raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (raw == MAP_FAILED)
                throw std::bad_alloc();
            const auto start = reinterpret_cast<std::uintptr_t>(raw);
            const std::uintptr_t aligned = round_up(start, huge_page);
            if (aligned > start)
                munmap(raw, aligned - start);
            const std::uintptr_t tail = aligned + bytes;
            if (start + span > tail)
                munmap(reinterpret_cast<void *>(tail), start + span - tail);
            void *p = reinterpret_cast<void *>(aligned);
#ifdef MADV_HUGEPAGE
            // Advice only: without huge pages the mapping still works with small ones.
            madvise(p, bytes, MADV_HUGEPAGE);
#endif
            return p;
        }
    } // namespace

    MemoryPool::~MemoryPool()
    {
#ifdef BFV_POOL_ASAN
        for (auto &entry : free_)
            for (void *p : entry.second)
            {
                ASAN_UNPOISON_MEMORY_REGION(p, entry.first);
                std::free(p);
            }
#endif
        for (const auto &a : arenas_)
            munmap(a.first, a.second);
    }

    // Sizes up to 64 KiB round to 64 bytes; larger ones to an eighth of their power of two, so
    // that buffers of varying size (received frames) share a few classes instead of each adding
    // one. Polynomial sizes (N * k words, N a power of two, k <= 8) stay exact.
    std::size_t MemoryPool::rounded(std::size_t bytes)
    {
        if (bytes > (std::size_t(-1) >> 2))
            throw std::bad_alloc();
        if (bytes <= (std::size_t(64) << 10))
            return bytes == 0 ? block_align : round_up(bytes, block_align);
        const int top = 63 - __builtin_clzll(static_cast<unsigned long long>(bytes));
        return round_up(bytes, std::size_t(1) << (top - 3));
    }

    // Called with the lock held.
    void *MemoryPool::carve(std::size_t size)
    {
#ifdef BFV_POOL_ASAN
        // Under the sanitizer every block is its own heap allocation, so that its redzones still
        // catch overruns into a neighbour.
        void *p = std::aligned_alloc(block_align, size);
        if (!p)
            throw std::bad_alloc();
        held_bytes_ += size;
        return p;
#else
        if (static_cast<std::size_t>(end_ - cursor_) < size)
        {
            const std::size_t bytes = std::max(arena_bytes, round_up(size, huge_page));
            char *a = static_cast<char *>(map_aligned(bytes));
            arenas_.emplace_back(a, bytes);
            cursor_ = a;
            end_ = a + bytes;
            held_bytes_ += bytes;
        }
        void *p = cursor_;
        cursor_ += size;
        return p;
#endif
    }

    void *MemoryPool::allocate(std::size_t bytes)
    {
        const std::size_t size = rounded(bytes);
        if (size >= large_block_bytes)
        {
            void *p = map_aligned(round_up(size, huge_page));
            std::lock_guard<std::mutex> lock(mutex_);
            held_bytes_ += round_up(size, huge_page);
            fresh_++;
            return p;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = free_.find(size);
        if (it != free_.end() && !it->second.empty())
        {
            void *p = it->second.back();
            it->second.pop_back();
            free_count_--;
            reused_++;
#ifdef BFV_POOL_ASAN
            ASAN_UNPOISON_MEMORY_REGION(p, size);
#endif
            return p;
        }
        void *p = carve(size);
        fresh_++;
        return p;
    }

    void MemoryPool::release(void *p, std::size_t bytes) noexcept
    {
        if (!p)
            return;
        const std::size_t size = rounded(bytes);
        if (size >= large_block_bytes)
        {
            munmap(p, round_up(size, huge_page));
            std::lock_guard<std::mutex> lock(mutex_);
            held_bytes_ -= round_up(size, huge_page);
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        try
        {
            free_[size].push_back(p);
        }
        catch (...)
        {
            // No room to record the block: it stays unused until the pool goes.
            return;
        }
        free_count_++;
#ifdef BFV_POOL_ASAN
        // A released block is off limits until it is handed out again.
        ASAN_POISON_MEMORY_REGION(p, size);
#endif
    }

    void MemoryPool::reserve(std::size_t bytes, std::size_t count)
    {
        const std::size_t size = rounded(bytes);
        if (size >= large_block_bytes || count == 0)
            return;
        std::vector<void *> blocks;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = free_.find(size);
            const std::size_t have = it == free_.end() ? 0 : it->second.size();
            for (std::size_t i = have; i < count; i++)
                blocks.push_back(carve(size));
        }
        // The faults outside the lock; one write per small page also maps a huge one.
        for (void *b : blocks)
            for (std::size_t off = 0; off < size; off += 4096)
                static_cast<volatile char *>(b)[off] = 0;
        for (void *b : blocks)
            release(b, size);
    }

    std::size_t MemoryPool::alloc_byte_count() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return held_bytes_;
    }

    std::size_t MemoryPool::fresh_block_count() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return fresh_;
    }

    std::size_t MemoryPool::reused_block_count() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return reused_;
    }

    std::size_t MemoryPool::free_block_count() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return free_count_;
    }

    namespace util
    {
        MemoryPool &global_pool() noexcept
        {
            // In storage of its own, never destroyed: making it allocates nothing, so that its
            // first use, inside a call that memory refuses, does not end in terminate.
            alignas(MemoryPool) static unsigned char storage[sizeof(MemoryPool)];
            static MemoryPool *pool = new (storage) MemoryPool;
            return *pool;
        }
    } // namespace util
} // namespace bfv
