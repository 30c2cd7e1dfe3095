#pragma once

#include "bfv/types.h"
#include "bfv/util/aes128.h"
#include <atomic>
#include <cstdint>
#include <memory>

namespace bfv
{
    // AES-128 in counter mode keyed by the seed: a deterministic stream for a given seed.
    // One thread per instance.
    class UniformRandomGenerator
    {
    public:
        explicit UniformRandomGenerator(prng_seed_type seed);

        prng_seed_type seed() const noexcept { return seed_; }

        void generate(std::size_t byte_count, seal_byte *destination);

        // The next 4 bytes of the stream, little-endian.
        std::uint32_t generate()
        {
            std::uint32_t v;
            generate(sizeof(v), reinterpret_cast<seal_byte *>(&v));
            return v;
        }

        std::uint64_t generate_u64()
        {
            std::uint64_t v;
            generate(sizeof(v), reinterpret_cast<seal_byte *>(&v));
            return v;
        }

        // Drops the buffered bytes; the stream continues with the next unused block.
        void refresh();

    private:
        void refill();

        static constexpr std::size_t buffer_size_ = 4096;
        prng_seed_type seed_;
        util::AES128 aes_;
        std::uint64_t counter_ = 0;
        std::size_t pos_ = buffer_size_;
        alignas(64) std::uint8_t buffer_[buffer_size_];
    };

    class UniformRandomGeneratorFactory
    {
    public:
        // Every create() seeds from the operating system.
        UniformRandomGeneratorFactory() = default;

        // Reproducible: the n-th create() gets a seed derived from default_seed and n.
        explicit UniformRandomGeneratorFactory(prng_seed_type default_seed);

        virtual ~UniformRandomGeneratorFactory() = default;

        std::shared_ptr<UniformRandomGenerator> create();
        std::shared_ptr<UniformRandomGenerator> create(prng_seed_type seed) const
        {
            return std::make_shared<UniformRandomGenerator>(seed);
        }

        bool use_random_seed() const noexcept { return use_random_seed_; }
        prng_seed_type default_seed() const noexcept { return default_seed_; }

        static std::shared_ptr<UniformRandomGeneratorFactory> DefaultFactory();

    protected:
        virtual prng_seed_type next_seed();

    private:
        bool use_random_seed_ = true;
        prng_seed_type default_seed_{ 0, 0 };
        util::AES128 derive_;
        std::atomic<std::uint64_t> counter_{ 0 };
    };

    // 16 bytes from the operating system's random source; std::runtime_error if it fails.
    prng_seed_type random_seed();
} // namespace bfv
