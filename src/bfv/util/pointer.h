#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

namespace bfv
{
    namespace util
    {
        struct AlignedFree
        {
            void operator()(void *p) const noexcept { std::free(p); }
        };

        // Owning pointer to a 64-byte aligned array of T (trivial types only).
        template <typename T>
        class Pointer
        {
        public:
            Pointer() = default;
            explicit Pointer(std::size_t count)
            {
                if (count == 0)
                    return;
                std::size_t bytes = (count * sizeof(T) + 63) & ~std::size_t(63);
                void *p = std::aligned_alloc(64, bytes);
                if (!p)
                    throw std::bad_alloc();
                ptr_.reset(p);
            }
            T *get() const noexcept { return static_cast<T *>(ptr_.get()); }
            T &operator[](std::size_t i) const noexcept { return get()[i]; }
            explicit operator bool() const noexcept { return static_cast<bool>(ptr_); }

        private:
            std::unique_ptr<void, AlignedFree> ptr_;
        };

        // 64-byte aligned allocator so that polynomial buffers suit vector loads.
        template <typename T>
        struct AlignedAllocator
        {
            using value_type = T;
            AlignedAllocator() = default;
            template <typename U>
            AlignedAllocator(const AlignedAllocator<U> &) noexcept
            {}
            T *allocate(std::size_t n)
            {
                if (n > (std::size_t(-1) >> 1) / sizeof(T))
                    throw std::bad_alloc();
                std::size_t bytes = (n * sizeof(T) + 63) & ~std::size_t(63);
                void *p = std::aligned_alloc(64, bytes == 0 ? 64 : bytes);
                if (!p)
                    throw std::bad_alloc();
                return static_cast<T *>(p);
            }
            void deallocate(T *p, std::size_t) noexcept { std::free(p); }
            template <typename U>
            bool operator==(const AlignedAllocator<U> &) const noexcept
            {
                return true;
            }
            template <typename U>
            bool operator!=(const AlignedAllocator<U> &) const noexcept
            {
                return false;
            }
        };
    } // namespace util
} // namespace bfv
