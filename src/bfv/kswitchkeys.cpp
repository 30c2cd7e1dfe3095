/*
 * Counts the keys present and gives checked access to single slots, treating an empty slot like an
 * index out of range.
 */
#include "bfv/kswitchkeys.h"
#include <stdexcept>

namespace bfv
{
    std::size_t KSwitchKeys::size() const noexcept
    {
        std::size_t n = 0;
        // The comparison adds 0 or 1, so 4096 slots with three filled give 3.
        for (const auto &k : keys_)
            n += !k.empty();
        return n;
    }

    std::vector<PublicKey> &KSwitchKeys::data(std::size_t index)
    {
        if (index >= keys_.size() || keys_[index].empty())
            throw std::invalid_argument("key switching key does not exist");
        return keys_[index];
    }

    const std::vector<PublicKey> &KSwitchKeys::data(std::size_t index) const
    {
        if (index >= keys_.size() || keys_[index].empty())
            throw std::invalid_argument("key switching key does not exist");
        return keys_[index];
    }
} // namespace bfv
