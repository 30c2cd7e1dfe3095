#pragma once

#include <cstddef>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace bfv
{
    // Thread-safe pool of 64-byte aligned blocks. A released block is kept by its size and handed
    // out again for the next request of that size, so repeated operations on large parameters
    // touch no fresh pages (a first touch costs far more than the work on a polynomial). Blocks
    // are carved from large mappings that ask for transparent huge pages. Contents of a block are
    // unspecified: callers that read before writing must zero it themselves.
    class MemoryPool
    {
    public:
        // Blocks at least this large are one-off buffers (serialised key sets): they get their
        // own mapping and go back to the system at release instead of being held.
        static constexpr std::size_t large_block_bytes = std::size_t(64) << 20;

        MemoryPool() = default;
        ~MemoryPool();
        MemoryPool(const MemoryPool &) = delete;
        MemoryPool &operator=(const MemoryPool &) = delete;

        // At least `bytes`, rounded up to the size class; never null (std::bad_alloc on failure).
        void *allocate(std::size_t bytes);
        // `bytes` as given to allocate.
        void release(void *p, std::size_t bytes) noexcept;
        // Makes `count` blocks for requests of `bytes` wait in the free lists with their pages
        // already touched, so that the next allocations of that size fault no fresh pages: for
        // memory a caller knows it will need, made ready while it waits (for its peer, say).
        void reserve(std::size_t bytes, std::size_t count);

        // The size class a request of `bytes` is served from.
        static std::size_t size_class(std::size_t bytes) { return rounded(bytes); }

        // Bytes taken from the system and still held (blocks in use and free).
        std::size_t alloc_byte_count() const;
        // Blocks handed out that were new, and that came from the free lists (blocks made ready
        // by reserve count as reused).
        std::size_t fresh_block_count() const;
        std::size_t reused_block_count() const;
        // Released blocks waiting for reuse.
        std::size_t free_block_count() const;

    private:
        static std::size_t rounded(std::size_t bytes);
        void *carve(std::size_t size);

        mutable std::mutex mutex_;
        std::unordered_map<std::size_t, std::vector<void *>> free_;
        std::vector<std::pair<void *, std::size_t>> arenas_;
        char *cursor_ = nullptr;
        char *end_ = nullptr;
        std::size_t held_bytes_ = 0;
        std::size_t fresh_ = 0;
        std::size_t reused_ = 0;
        std::size_t free_count_ = 0;
    };

    namespace util
    {
        // The process-wide pool behind MemoryManager::GetPool(); it lives until exit, so that
        // objects destroyed late still have a pool to return their blocks to.
        MemoryPool &global_pool() noexcept;
    } // namespace util
} // namespace bfv
