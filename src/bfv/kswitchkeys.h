/*
 * Holds a table of key-switching keys together with the id of the parameter level they belong to.
 * An empty inner vector marks an absent key, so the table can be sparse. Derived classes override
 * the protected hooks to give their own object type and their own mapping between slots and
 * serialised ids.
 */
#pragma once

#include "bfv/publickey.h"
#include <ios>
#include <iosfwd>
#include <vector>

namespace bfv
{
    // Key-switching keys: for each present index, one PublicKey per decomposition prime.
    class KSwitchKeys
    {
    public:
        KSwitchKeys() = default;
        virtual ~KSwitchKeys() = default;
        // Declaring the destructor suppresses the implicit moves, so they are defaulted
        // explicitly; without them a move would copy the whole table.
        KSwitchKeys(const KSwitchKeys &) = default;
        KSwitchKeys(KSwitchKeys &&) = default;
        KSwitchKeys &operator=(const KSwitchKeys &) = default;
        KSwitchKeys &operator=(KSwitchKeys &&) = default;

        // Number of present keys.
        std::size_t size() const noexcept;
        // Unchecked access to the whole table, used to size it and fill slots; the indexed
        // overloads throw for an absent key.
        std::vector<std::vector<PublicKey>> &data() noexcept { return keys_; }
        const std::vector<std::vector<PublicKey>> &data() const noexcept { return keys_; }
        std::vector<PublicKey> &data(std::size_t index);
        const std::vector<PublicKey> &data(std::size_t index) const;
        parms_id_type &parms_id() noexcept { return parms_id_; }
        const parms_id_type &parms_id() const noexcept { return parms_id_; }

        std::streamoff save_size(compr_mode_type compr_mode = compr_mode_type::zstd) const;
        std::streamoff save(std::ostream &stream, compr_mode_type compr_mode = compr_mode_type::zstd) const;
        std::streamoff save(seal_byte *out, std::size_t size, compr_mode_type compr_mode = compr_mode_type::zstd) const;
        std::streamoff load(const SEALContext &context, std::istream &stream);
        std::streamoff load(const SEALContext &context, const seal_byte *in, std::size_t size);

    protected:
        // Serialised object type and the id written for index i.
        virtual std::uint8_t object_type() const noexcept { return 7; }
        virtual std::uint32_t index_to_id(std::size_t index) const noexcept { return static_cast<std::uint32_t>(index); }
        virtual bool id_to_index(std::uint32_t id, std::size_t n, std::size_t &index) const noexcept
        {
            // Written even when the id is out of range, so callers must test the result before
            // using index.
            index = id;
            return id < n;
        }

    private:
        friend class Serialization;
        parms_id_type parms_id_ = parms_id_zero;
        std::vector<std::vector<PublicKey>> keys_;
    };
} // namespace bfv
