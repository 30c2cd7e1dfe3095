/*
 * Models a parameter set as a chain of levels, each a ContextData holding its own parameters and
 * the constants derived from them. SEALContext keeps the levels in a map keyed by parms_id and
 * remembers the ids of the key, first and last levels. A caller asks for a level by id, then reads
 * its tables through raw pointers that live as long as that level. The verdict on the parameters
 * travels in EncryptionParameterQualifiers, and parameters_set() has to be true before levels are
 * used, which is why Encryptor and Decryptor test it in their constructors.
 */
#pragma once

#include "bfv/encryptionparams.h"
#include "bfv/util/galoistool.h"
#include "bfv/util/modarith.h"
#include "bfv/util/ntt.h"
#include "bfv/util/rnstool.h"
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace bfv
{
    struct EncryptionParameterQualifiers
    {
        // Success is zero and none is -1, so a plain test for nonzero would count the state before
        // validation as an error as well.
        enum class error_type : int
        {
            none = -1,
            success = 0,
            invalid_scheme = 1,
            invalid_coeff_modulus_size = 2,
            invalid_coeff_modulus_bit_count = 3,
            invalid_coeff_modulus_no_ntt = 4,
            invalid_poly_modulus_degree = 5,
            invalid_poly_modulus_degree_non_power_of_two = 6,
            invalid_parameters_too_large = 7,
            invalid_parameters_insecure = 8,
            failed_creating_rns_base = 9,
            invalid_plain_modulus_bit_count = 10,
            invalid_plain_modulus_coprimality = 11,
            invalid_plain_modulus_too_large = 12,
            invalid_plain_modulus_nonzero = 13,
            failed_creating_rns_tool = 14,
            invalid_coeff_modulus_not_distinct = 15,
        };

        // Starts as none, so an object nobody has validated already answers false from
        // parameters_set().
        error_type parameter_error = error_type::none;
        bool using_fft = false;
        bool using_ntt = false;
        bool using_batching = false;
        bool using_fast_plain_lift = false;
        bool using_descending_modulus_chain = false;
        sec_level_type sec_level = sec_level_type::none;

        bool parameters_set() const noexcept { return parameter_error == error_type::success; }
        const char *parameter_error_name() const noexcept;
        const char *parameter_error_message() const noexcept;
    };

    // The levels are held by shared_ptr, so a copied context, such as the one inside Decryptor,
    // points at the same ContextData objects instead of duplicating their tables.
    class SEALContext
    {
    public:
        // One level of the modulus chain with everything precomputed for it.
        class ContextData
        {
            // The constructor is private and fills in only the parameters. The other fields have
            // no setters, so SEALContext needs this access to complete a level before handing it
            // out as const.
            friend class SEALContext;

        public:
            // Deleting the copy operations also suppresses the implicit moves, so a level keeps
            // its address while its neighbours and the raw pointers below refer to it.
            ContextData(const ContextData &) = delete;
            ContextData &operator=(const ContextData &) = delete;

            const EncryptionParameters &parms() const noexcept { return parms_; }
            const parms_id_type &parms_id() const noexcept { return parms_.parms_id(); }
            const EncryptionParameterQualifiers &qualifiers() const noexcept { return qualifiers_; }
            std::size_t chain_index() const noexcept { return chain_index_; }
            int total_coeff_modulus_bit_count() const noexcept { return total_coeff_modulus_bit_count_; }
            // Q of this level as coeff_modulus().size() words.
            const std::uint64_t *total_coeff_modulus() const noexcept { return rns_tool_->base_prod().data(); }

            // Returns null when no previous level was linked or when it has been destroyed:
            // holding one level keeps the later ones alive, not the earlier ones.
            std::shared_ptr<const ContextData> prev_context_data() const noexcept { return prev_context_data_.lock(); }
            std::shared_ptr<const ContextData> next_context_data() const noexcept { return next_context_data_; }

            // This and the following raw pointers are owned by the level. Keep the shared_ptr from
            // the context for as long as they are in use.
            const util::RNSTool *rns_tool() const noexcept { return rns_tool_.get(); }
            // One table per prime of this level.
            const util::NTTTables *small_ntt_tables() const noexcept { return ntt_tables_->data(); }
            const util::NTTTables *plain_ntt_tables() const noexcept { return plain_ntt_tables_.get(); }
            const util::GaloisTool *galois_tool() const noexcept { return galois_tool_.get(); }

            // floor(Q / t) mod q_j.
            const util::MultiplyUIntModOperand *coeff_div_plain_modulus() const noexcept { return coeff_div_plain_modulus_.data(); }
            // Q mod t.
            std::uint64_t coeff_modulus_mod_plain_modulus() const noexcept { return coeff_modulus_mod_plain_modulus_; }
            // (t + 1) / 2: plaintext coefficients at or above it are negative.
            std::uint64_t plain_upper_half_threshold() const noexcept { return plain_upper_half_threshold_; }
            // q_j - (t mod q_j).
            const std::uint64_t *plain_upper_half_increment() const noexcept { return plain_upper_half_increment_.data(); }

        private:
            explicit ContextData(EncryptionParameters parms) : parms_(std::move(parms)) {}

            EncryptionParameters parms_;
            EncryptionParameterQualifiers qualifiers_;
            std::size_t chain_index_ = 0;
            int total_coeff_modulus_bit_count_ = 0;
            // Weak on purpose: the forward link owns the next level, and an owning link back would
            // form a cycle that is never freed.
            std::weak_ptr<const ContextData> prev_context_data_;
            std::shared_ptr<const ContextData> next_context_data_;
            std::unique_ptr<util::RNSTool> rns_tool_;
            // Shared, so several levels can use one vector. Callers index it by the position of
            // the prime in the level, so table j has to belong to prime j of coeff_modulus().
            std::shared_ptr<const std::vector<util::NTTTables>> ntt_tables_;
            std::shared_ptr<const util::NTTTables> plain_ntt_tables_;
            std::shared_ptr<const util::GaloisTool> galois_tool_;
            // With primes 5 and 7 and t = 4, Q is 35: floor(35 / 4) = 8 gives the operands 3 and
            // 1, and Q mod t is 3.
            std::vector<util::MultiplyUIntModOperand> coeff_div_plain_modulus_;
            std::uint64_t coeff_modulus_mod_plain_modulus_ = 0;
            // For t = 4 this is 2, so 2 and 3 stand for -2 and -1; for t = 5 it is 3.
            std::uint64_t plain_upper_half_threshold_ = 0;
            // Added to a coefficient in the upper half to lift it to a negative residue. With t =
            // 4 the values for primes 5 and 7 are 1 and 3, so 3 becomes 4 and 6, which is -1 in
            // both.
            std::vector<std::uint64_t> plain_upper_half_increment_;
        };

        // Never throws for bad parameters: parameters_set() is false and the reason is recorded.
        explicit SEALContext(
            const EncryptionParameters &parms, bool expand_mod_chain = true, sec_level_type sec_level = sec_level_type::tc128);

        std::shared_ptr<const ContextData> get_context_data(const parms_id_type &parms_id) const;
        std::shared_ptr<const ContextData> key_context_data() const;
        std::shared_ptr<const ContextData> first_context_data() const;
        std::shared_ptr<const ContextData> last_context_data() const;

        // Equal to first_parms_id() when no prime is set apart for keys. Encryptor compares the
        // two to decide whether to divide out the last prime.
        const parms_id_type &key_parms_id() const noexcept { return key_parms_id_; }
        const parms_id_type &first_parms_id() const noexcept { return first_parms_id_; }
        const parms_id_type &last_parms_id() const noexcept { return last_parms_id_; }

        bool parameters_set() const;
        const char *parameter_error_name() const;
        const char *parameter_error_message() const;
        bool using_keyswitching() const noexcept { return using_keyswitching_; }
        sec_level_type security_level() const noexcept { return sec_level_; }

        // Tops up the touched blocks the memory pool keeps for the operations of this context:
        // done when the context is made, and again by what takes many blocks for itself (making
        // or loading a key set).
        void ready_pool() const;

    private:
        struct IdHash
        {
            // The id is a SHA-256 digest, so its first word is already well spread. The map still
            // compares whole ids, so two that share this word stay distinct.
            std::size_t operator()(const parms_id_type &id) const noexcept { return static_cast<std::size_t>(id[0]); }
        };

        // Returns a level that is still mutable, so its links and index can be set before it is
        // stored as const in the map.
        std::shared_ptr<ContextData> validate(EncryptionParameters parms, std::shared_ptr<const std::vector<util::NTTTables>> tables);

        sec_level_type sec_level_;
        bool using_keyswitching_ = false;
        // parms_id_zero means that no level has been recorded: compute_parms_id never produces it
        // for real parameters.
        parms_id_type key_parms_id_ = parms_id_zero;
        parms_id_type first_parms_id_ = parms_id_zero;
        parms_id_type last_parms_id_ = parms_id_zero;
        std::shared_ptr<const util::NTTTables> plain_ntt_tables_;
        std::shared_ptr<const util::GaloisTool> galois_tool_;
        std::unordered_map<parms_id_type, std::shared_ptr<const ContextData>, IdHash> context_data_map_;
    };
} // namespace bfv
