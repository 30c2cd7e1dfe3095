/*
 * Keeps Galois keys in the slot table of KSwitchKeys and converts between odd Galois elements and
 * slots, both for lookups and for the base class's id hooks.
 */
#pragma once

#include "bfv/kswitchkeys.h"
#include <stdexcept>

namespace bfv
{
    class GaloisKeys : public KSwitchKeys
    {
    public:
        // Elements 3, 5 and 7 land in slots 1, 2 and 3.
        static std::size_t get_index(std::uint32_t galois_elt) { return (galois_elt - 1) >> 1; }

        bool has_key(std::uint32_t galois_elt) const
        {
            // An even element would alias an odd one: 4 also computes slot 1.
            if (!(galois_elt & 1))
                return false;
            std::size_t index = get_index(galois_elt);
            return index < data().size() && !data()[index].empty();
        }

        const std::vector<PublicKey> &key(std::uint32_t galois_elt) const
        {
            if (!has_key(galois_elt))
                throw std::invalid_argument("requested key not found");
            return data()[get_index(galois_elt)];
        }

    protected:
        std::uint8_t object_type() const noexcept override { return 3; }
        std::uint32_t index_to_id(std::size_t index) const noexcept override { return static_cast<std::uint32_t>(2 * index + 1); }
        bool id_to_index(std::uint32_t id, std::size_t n, std::size_t &index) const noexcept override
        {
            // Odd elements 1 < g < 2N.
            if (!(id & 1) || id <= 1 || id >= 2 * n)
                return false;
            // With n = 4096 the largest accepted id, 8191, gives slot 4095.
            index = get_index(id);
            return true;
        }
    };
} // namespace bfv
