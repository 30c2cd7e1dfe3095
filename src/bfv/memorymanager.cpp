#include "bfv/memorymanager.h"
#include <cstring>
#include <stdexcept>

namespace bfv
{
    MemoryPoolHandle MemoryPoolHandle::Global()
    {
        static MemoryPoolHandle global(std::make_shared<MemoryPool>());
        return global;
    }

    const MemoryPool &MemoryPoolHandle::pool() const
    {
        if (!pool_)
            throw std::logic_error("pool not initialized");
        return *pool_;
    }

    namespace util
    {
        Pointer<std::uint64_t> allocate_uint(std::size_t count, MemoryPoolHandle pool)
        {
            if (!pool)
                throw std::logic_error("pool not initialized");
            if (count > (std::size_t(-1) >> 4))
                throw std::logic_error("unsigned overflow");
            auto p = pool.pool().allocate_words(count);
            if (count)
                std::memset(p.get(), 0, count * sizeof(std::uint64_t));
            return p;
        }

        Pointer<std::uint64_t> allocate_poly(std::size_t coeff_count, std::size_t coeff_modulus_size, MemoryPoolHandle pool)
        {
            if (!pool)
                throw std::logic_error("pool not initialized");
            if (coeff_modulus_size != 0 && coeff_count > (std::size_t(-1) >> 4) / coeff_modulus_size)
                throw std::logic_error("unsigned overflow");
            return allocate_uint(coeff_count * coeff_modulus_size, std::move(pool));
        }
    } // namespace util
} // namespace bfv
