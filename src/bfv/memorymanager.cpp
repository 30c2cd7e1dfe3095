/*
 * Implements the process-wide pool handle and the word and polynomial allocators built on it. The
 * polynomial functions turn their two dimensions into a word count through poly_words, and every
 * request ends in allocate_words, which refuses an empty handle or an oversized count.
 */
#include "bfv/memorymanager.h"
#include <cstring>
#include <stdexcept>

namespace bfv
{
    MemoryPoolHandle MemoryPoolHandle::Global()
    {
        // Never destroyed: blocks released during static destruction still find their pool.
        static const MemoryPoolHandle *global =
            new MemoryPoolHandle(std::shared_ptr<MemoryPool>(&util::global_pool(), [](MemoryPool *) {}));
        return *global;
    }

    MemoryPool &MemoryPoolHandle::pool() const
    {
        if (!pool_)
            throw std::logic_error("pool not initialized");
        return *pool_;
    }

    util::Pointer<std::uint64_t> allocate_words(std::size_t count, const MemoryPoolHandle &pool)
    {
        if (!pool)
            throw std::logic_error("pool not initialized");
        // With a 64-bit size_t the limit is 2^60 - 1 words, so the byte count, eight times larger,
        // cannot wrap here or in the memset of allocate_zero_uint.
        if (count > (std::size_t(-1) >> 4))
            throw std::logic_error("unsigned overflow");
        return util::Pointer<std::uint64_t>(pool.pool_, count);
    }

    namespace util
    {
        namespace
        {
            std::size_t poly_words(std::size_t coeff_count, std::size_t coeff_modulus_size, const MemoryPoolHandle &pool)
            {
                if (!pool)
                    throw std::logic_error("pool not initialized");
                // Dividing the limit avoids forming a product that might already have wrapped; the
                // zero test guards that division.
                if (coeff_modulus_size != 0 && coeff_count > (std::size_t(-1) >> 4) / coeff_modulus_size)
                    throw std::logic_error("unsigned overflow");
                return coeff_count * coeff_modulus_size;
            }
        } // namespace

        Pointer<std::uint64_t> allocate_uint(std::size_t count, MemoryPoolHandle pool)
        {
            return allocate_words(count, pool);
        }

        Pointer<std::uint64_t> allocate_zero_uint(std::size_t count, MemoryPoolHandle pool)
        {
            auto p = allocate_words(count, pool);
            // Skipped for an empty request, since memset must not be given a null pointer even for
            // length zero.
            if (count)
                std::memset(p.get(), 0, count * sizeof(std::uint64_t));
            return p;
        }

        Pointer<std::uint64_t> allocate_poly(std::size_t coeff_count, std::size_t coeff_modulus_size, MemoryPoolHandle pool)
        {
            return allocate_words(poly_words(coeff_count, coeff_modulus_size, pool), pool);
        }

        Pointer<std::uint64_t> allocate_zero_poly(std::size_t coeff_count, std::size_t coeff_modulus_size, MemoryPoolHandle pool)
        {
            return allocate_zero_uint(poly_words(coeff_count, coeff_modulus_size, pool), pool);
        }
    } // namespace util
} // namespace bfv
