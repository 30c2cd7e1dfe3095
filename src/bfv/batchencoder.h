#pragma once

#include "bfv/context.h"
#include "bfv/plaintext.h"
#include <cstdint>
#include <vector>

namespace bfv
{
    // N slots mod t as two rows of N/2: row 0 slot i is the evaluation at psi^(3^i), row 1 slot i
    // at psi^(-3^i), so that x -> x^(3^s) rotates both rows by s.
    class BatchEncoder
    {
    public:
        explicit BatchEncoder(const SEALContext &context);

        std::size_t slot_count() const noexcept { return slots_; }

        // Fewer than N values are padded with zeros; every value must be below t.
        void encode(const std::vector<std::uint64_t> &values_matrix, Plaintext &destination) const;
        // Values in (-t/2, t/2].
        void encode(const std::vector<std::int64_t> &values_matrix, Plaintext &destination) const;
        // Exactly N values.
        void decode(const Plaintext &plain, std::vector<std::uint64_t> &destination) const;
        void decode(const Plaintext &plain, std::vector<std::int64_t> &destination) const;

    private:
        void encode_internal(const std::uint64_t *values, std::size_t count, Plaintext &destination) const;
        void check_decodable(const Plaintext &plain) const;
        // slots_ values into `slots`, for a plaintext check_decodable accepts.
        void decode_internal(const Plaintext &plain, std::uint64_t *slots) const;

        SEALContext context_;
        std::size_t slots_;
        std::vector<std::size_t> index_map_;
    };
} // namespace bfv
