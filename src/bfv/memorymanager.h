#pragma once

#include "bfv/util/pointer.h"
#include <cstddef>
#include <cstdint>
#include <memory>

namespace bfv
{
    class MemoryPool
    {
    public:
        // Thread-safe: allocations go to the system allocator.
        util::Pointer<std::uint64_t> allocate_words(std::size_t count) const { return util::Pointer<std::uint64_t>(count); }
    };

    // A copyable handle to a pool; an empty handle refuses to allocate.
    class MemoryPoolHandle
    {
    public:
        MemoryPoolHandle() = default;
        explicit MemoryPoolHandle(std::shared_ptr<MemoryPool> pool) : pool_(std::move(pool)) {}

        static MemoryPoolHandle Global();
        static MemoryPoolHandle New() { return MemoryPoolHandle(std::make_shared<MemoryPool>()); }

        explicit operator bool() const noexcept { return static_cast<bool>(pool_); }
        const MemoryPool &pool() const;
        bool operator==(const MemoryPoolHandle &o) const noexcept { return pool_ == o.pool_; }
        bool operator!=(const MemoryPoolHandle &o) const noexcept { return pool_ != o.pool_; }

    private:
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
        // N * k zeroed words from the pool.
        Pointer<std::uint64_t> allocate_poly(std::size_t coeff_count, std::size_t coeff_modulus_size, MemoryPoolHandle pool);

        // Zeroed words from the pool.
        Pointer<std::uint64_t> allocate_uint(std::size_t count, MemoryPoolHandle pool);
    } // namespace util
} // namespace bfv
