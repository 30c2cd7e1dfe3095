/*
 * Maps key powers to slots of the key list held by KSwitchKeys: power 2 is slot 0, power 3 is slot
 * 1. The same offset of 2 links slots to the ids in saved key sets, through the overrides that the
 * serialiser calls.
 */
#pragma once

#include "bfv/kswitchkeys.h"
#include <stdexcept>

namespace bfv
{
    class RelinKeys : public KSwitchKeys
    {
    public:
        // Needs key_power >= 2: a smaller value wraps round in unsigned arithmetic, which is why
        // has_key tests it first.
        static std::size_t get_index(std::size_t key_power) { return key_power - 2; }

        bool has_key(std::size_t key_power) const
        {
            if (key_power < 2)
                return false;
            std::size_t index = get_index(key_power);
            return index < data().size() && !data()[index].empty();
        }

        const std::vector<PublicKey> &key(std::size_t key_power) const
        {
            if (!has_key(key_power))
                throw std::invalid_argument("requested key not found");
            return data()[get_index(key_power)];
        }

    protected:
        std::uint8_t object_type() const noexcept override { return 4; }
        std::uint32_t index_to_id(std::size_t index) const noexcept override { return static_cast<std::uint32_t>(index + 2); }
        bool id_to_index(std::uint32_t id, std::size_t n, std::size_t &index) const noexcept override
        {
            if (id < 2 || id >= n + 2)
                return false;
            index = id - 2;
            return true;
        }
    };
} // namespace bfv
