#pragma once

#include "bfv/util/mempool.h"
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace bfv
{
    namespace util
    {
        // Owning pointer to a 64-byte aligned array of T (trivial types only) from a pool; the
        // block goes back to that pool when the pointer is reset or destroyed.
        template <typename T>
        class Pointer
        {
            static_assert(std::is_trivial<T>::value, "pool blocks hold trivial types only");

        public:
            Pointer() = default;
            // `count` elements with unspecified contents.
            Pointer(std::shared_ptr<MemoryPool> pool, std::size_t count)
            {
                if (count == 0)
                    return;
                if (count > (std::size_t(-1) >> 2) / sizeof(T))
                    throw std::bad_alloc();
                bytes_ = count * sizeof(T);
                ptr_ = static_cast<T *>(pool->allocate(bytes_));
                pool_ = std::move(pool);
            }
            ~Pointer() { reset(); }
            Pointer(Pointer &&o) noexcept : ptr_(o.ptr_), bytes_(o.bytes_), pool_(std::move(o.pool_)) { o.ptr_ = nullptr; }
            Pointer &operator=(Pointer &&o) noexcept
            {
                if (this != &o)
                {
                    reset();
                    ptr_ = o.ptr_;
                    bytes_ = o.bytes_;
                    pool_ = std::move(o.pool_);
                    o.ptr_ = nullptr;
                }
                return *this;
            }
            Pointer(const Pointer &) = delete;
            Pointer &operator=(const Pointer &) = delete;

            void reset() noexcept
            {
                if (ptr_)
                    pool_->release(ptr_, bytes_);
                ptr_ = nullptr;
                pool_.reset();
            }
            T *get() const noexcept { return ptr_; }
            T &operator[](std::size_t i) const noexcept { return ptr_[i]; }
            explicit operator bool() const noexcept { return ptr_ != nullptr; }

        private:
            T *ptr_ = nullptr;
            std::size_t bytes_ = 0;
            std::shared_ptr<MemoryPool> pool_;
        };

        // Allocator of 64-byte aligned blocks from the process-wide pool, so that polynomial
        // buffers suit vector loads and copies of ciphertexts reuse memory. Elements inserted
        // without a value are left unset (std::vector::resize(n) does not zero); pass a value
        // where zeros are needed.
        template <typename T>
        struct PoolAllocator
        {
            using value_type = T;
            PoolAllocator() = default;
            template <typename U>
            PoolAllocator(const PoolAllocator<U> &) noexcept
            {}
            T *allocate(std::size_t n)
            {
                if (n > (std::size_t(-1) >> 2) / sizeof(T))
                    throw std::bad_alloc();
                return static_cast<T *>(global_pool().allocate(n * sizeof(T)));
            }
            void deallocate(T *p, std::size_t n) noexcept { global_pool().release(p, n * sizeof(T)); }
            template <typename U>
            void construct(U *p) noexcept(std::is_nothrow_default_constructible<U>::value)
            {
                ::new (static_cast<void *>(p)) U;
            }
            template <typename U, typename... Args>
            void construct(U *p, Args &&...args)
            {
                ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
            }
            template <typename U>
            bool operator==(const PoolAllocator<U> &) const noexcept
            {
                return true;
            }
            template <typename U>
            bool operator!=(const PoolAllocator<U> &) const noexcept
            {
                return false;
            }
        };

        // Bytes in pool blocks, for serialisation scratch.
        using PoolBytes = std::vector<std::uint8_t, PoolAllocator<std::uint8_t>>;
    } // namespace util
} // namespace bfv
