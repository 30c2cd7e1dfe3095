/*
 * Supplies seeds and the deterministic byte streams expanded from them. A factory obtains a seed,
 * either from the system source or by running its own counter through AES under a key made from
 * the default seed, and passes it to a new generator. The generator keys AES with that seed and
 * serves bytes from a buffer that it refills in counter order, so equal seeds give equal streams.
 */
#include "bfv/randomgen.h"
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/random.h>

namespace bfv
{
    prng_seed_type random_seed()
    {
        prng_seed_type seed;
        auto *p = reinterpret_cast<unsigned char *>(seed.data());
        std::size_t got = 0;
        while (got < sizeof(seed))
        {
            // getrandom may return fewer bytes than asked for, so the loop resumes at got; a call
            // interrupted by a signal is simply repeated.
            ssize_t r = getrandom(p + got, sizeof(seed) - got, 0);
            if (r < 0)
            {
                if (errno == EINTR)
                    continue;
                throw std::runtime_error("failed to read the system random source");
            }
            got += static_cast<std::size_t>(r);
        }
        return seed;
    }

    UniformRandomGenerator::UniformRandomGenerator(prng_seed_type seed) : seed_(seed)
    {
        aes_.set_key(reinterpret_cast<const std::uint8_t *>(seed_.data()));
    }

    void UniformRandomGenerator::refill()
    {
        aes_.counter_blocks(counter_, buffer_size_ / 16, buffer_);
        // Each refill uses 4096 / 16 = 256 blocks, so the next one starts where this one ended.
        counter_ += buffer_size_ / 16;
        pos_ = 0;
    }

    void UniformRandomGenerator::refresh()
    {
        pos_ = buffer_size_;
    }

    void UniformRandomGenerator::generate(std::size_t byte_count, seal_byte *destination)
    {
        auto *out = reinterpret_cast<std::uint8_t *>(destination);
        while (byte_count)
        {
            if (pos_ == buffer_size_)
                refill();
            std::size_t take = std::min(byte_count, buffer_size_ - pos_);
            std::memcpy(out, buffer_ + pos_, take);
            pos_ += take;
            out += take;
            byte_count -= take;
        }
    }

    UniformRandomGeneratorFactory::UniformRandomGeneratorFactory(prng_seed_type default_seed)
        : use_random_seed_(false), default_seed_(default_seed)
    {
        derive_.set_key(reinterpret_cast<const std::uint8_t *>(default_seed_.data()));
    }

    prng_seed_type UniformRandomGeneratorFactory::next_seed()
    {
        if (use_random_seed_)
            return random_seed();
        prng_seed_type seed;
        // fetch_add gives concurrent callers different counter values, so two calls do not derive
        // their seeds from the same block.
        derive_.counter_blocks(counter_.fetch_add(1), 1, reinterpret_cast<std::uint8_t *>(seed.data()));
        return seed;
    }

    std::shared_ptr<UniformRandomGenerator> UniformRandomGeneratorFactory::create()
    {
        return std::make_shared<UniformRandomGenerator>(next_seed());
    }

    std::shared_ptr<UniformRandomGeneratorFactory> UniformRandomGeneratorFactory::DefaultFactory()
    {
        static auto factory = std::make_shared<UniformRandomGeneratorFactory>();
        return factory;
    }
} // namespace bfv
