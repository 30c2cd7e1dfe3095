#pragma once

#include "bfv/util/mempool.h"
#include "bfv/util/pointer.h"
#include <cstddef>
#include <cstdint>
#include <memory>

namespace bfv
{
    // A copyable handle to a pool; an empty handle refuses to allocate. Every handle from
    // Global() names the process-wide pool, New() makes a pool of its own, freed with the last
    // handle and the last block drawn from it.
    class MemoryPoolHandle
    {
    public:
        MemoryPoolHandle() = default;
        explicit MemoryPoolHandle(std::shared_ptr<MemoryPool> pool) : pool_(std::move(pool)) {}

        static MemoryPoolHandle Global();
        static MemoryPoolHandle New() { return MemoryPoolHandle(std::make_shared<MemoryPool>()); }

        explicit operator bool() const noexcept { return static_cast<bool>(pool_); }
        MemoryPool &pool() const;
        bool operator==(const MemoryPoolHandle &o) const noexcept { return pool_ == o.pool_; }
        bool operator!=(const MemoryPoolHandle &o) const noexcept { return pool_ != o.pool_; }

        // Bytes the pool holds from the system.
        std::size_t alloc_byte_count() const { return pool().alloc_byte_count(); }

    private:
        friend util::Pointer<std::uint64_t> allocate_words(std::size_t, const MemoryPoolHandle &);
        std::shared_ptr<MemoryPool> pool_;
    };

    class MemoryManager
    {
    public:
        MemoryManager() = delete;
        static MemoryPoolHandle GetPool() { return MemoryPoolHandle::Global(); }
    };

    namespace util
    {
        // N * k words from the pool, contents unspecified (for buffers the caller overwrites).
        Pointer<std::uint64_t> allocate_poly(std::size_t coeff_count, std::size_t coeff_modulus_size, MemoryPoolHandle pool);
        // The same, zeroed.
        Pointer<std::uint64_t> allocate_zero_poly(std::size_t coeff_count, std::size_t coeff_modulus_size, MemoryPoolHandle pool);

        // Words from the pool, contents unspecified.
        Pointer<std::uint64_t> allocate_uint(std::size_t count, MemoryPoolHandle pool);
        // The same, zeroed.
        Pointer<std::uint64_t> allocate_zero_uint(std::size_t count, MemoryPoolHandle pool);
    } // namespace util
} // namespace bfv
