/*
 * Checks encryption parameters and builds the chain of levels that the rest of the library looks
 * up by parms_id. The constructor validates the full prime list as the key level, then drops
 * primes from the end to make data levels, linking them and storing them in a map. Validation
 * reports problems through the qualifiers instead of throwing, which lets the constructor stop the
 * chain and the error accessors explain why. NTT tables, batching tables and the Galois tool are
 * built once and shared between levels. A usable context finally fills the memory pool for the
 * first operations.
 */
#include "bfv/context.h"
#include "bfv/memorymanager.h"
#include "bfv/serialization.h"
#include "bfv/util/numth.h"
#include "bfv/util/uintcore.h"
#include <algorithm>
#include <map>
#include <numeric>
#include <stdexcept>

namespace bfv
{
    using error_type = EncryptionParameterQualifiers::error_type;

    // The names are string literals, so the pointer stays valid after this object is gone. A value
    // outside the listed cases gives "unknown".
    const char *EncryptionParameterQualifiers::parameter_error_name() const noexcept
    {
        switch (parameter_error)
        {
        case error_type::none: return "none";
        case error_type::success: return "success";
        case error_type::invalid_scheme: return "invalid_scheme";
        case error_type::invalid_coeff_modulus_size: return "invalid_coeff_modulus_size";
        case error_type::invalid_coeff_modulus_bit_count: return "invalid_coeff_modulus_bit_count";
        case error_type::invalid_coeff_modulus_no_ntt: return "invalid_coeff_modulus_no_ntt";
        case error_type::invalid_poly_modulus_degree: return "invalid_poly_modulus_degree";
        case error_type::invalid_poly_modulus_degree_non_power_of_two: return "invalid_poly_modulus_degree_non_power_of_two";
        case error_type::invalid_parameters_too_large: return "invalid_parameters_too_large";
        case error_type::invalid_parameters_insecure: return "invalid_parameters_insecure";
        case error_type::failed_creating_rns_base: return "failed_creating_rns_base";
        case error_type::invalid_plain_modulus_bit_count: return "invalid_plain_modulus_bit_count";
        case error_type::invalid_plain_modulus_coprimality: return "invalid_plain_modulus_coprimality";
        case error_type::invalid_plain_modulus_too_large: return "invalid_plain_modulus_too_large";
        case error_type::invalid_plain_modulus_nonzero: return "invalid_plain_modulus_nonzero";
        case error_type::failed_creating_rns_tool: return "failed_creating_rns_tool";
        case error_type::invalid_coeff_modulus_not_distinct: return "invalid_coeff_modulus_not_distinct";
        }
        return "unknown";
    }

    const char *EncryptionParameterQualifiers::parameter_error_message() const noexcept
    {
        switch (parameter_error)
        {
        case error_type::none: return "constructed but not yet validated";
        case error_type::success: return "valid";
        case error_type::invalid_scheme: return "scheme must be BFV, CKKS or BGV";
        case error_type::invalid_coeff_modulus_size: return "coeff_modulus's primes' count is not bounded by 1 and 64";
        case error_type::invalid_coeff_modulus_bit_count: return "coeff_modulus's primes' bit counts are not bounded by 2 and 60";
        case error_type::invalid_coeff_modulus_no_ntt: return "coeff_modulus's primes are not prime or not congruent to 1 modulo 2 * poly_modulus_degree";
        case error_type::invalid_poly_modulus_degree: return "poly_modulus_degree is not bounded by 2 and 131072";
        case error_type::invalid_poly_modulus_degree_non_power_of_two: return "poly_modulus_degree is not a power of two";
        case error_type::invalid_parameters_too_large: return "parameters are too large to fit in size_t type";
        case error_type::invalid_parameters_insecure: return "parameters are not compliant with HomomorphicEncryption.org security standard";
        case error_type::failed_creating_rns_base: return "RNSBase cannot be constructed";
        case error_type::invalid_plain_modulus_bit_count: return "plain_modulus's bit count is not bounded by 2 and 60";
        case error_type::invalid_plain_modulus_coprimality: return "plain_modulus is not coprime to coeff_modulus";
        case error_type::invalid_plain_modulus_too_large: return "plain_modulus is not smaller than coeff_modulus";
        case error_type::invalid_plain_modulus_nonzero: return "plain_modulus is not zero";
        case error_type::failed_creating_rns_tool: return "RNSTool cannot be constructed";
        case error_type::invalid_coeff_modulus_not_distinct: return "coeff_modulus's primes are not distinct";
        }
        return "unknown";
    }

    // Returns a level's data even on failure, with the reason in parameter_error and the later
    // fields left unfilled, so callers must test the qualifiers before using it. Pass null tables
    // for the key level to have them built; pass the key level's tables for lower levels. It also
    // fills the context's shared batching tables and Galois tool, and it reads sec_level_, which
    // must already be set.
    std::shared_ptr<SEALContext::ContextData> SEALContext::validate(
        EncryptionParameters parms, std::shared_ptr<const std::vector<util::NTTTables>> tables)
    {
        std::shared_ptr<ContextData> cd(new ContextData(std::move(parms)));
        auto &qual = cd->qualifiers_;
        const auto &p = cd->parms_;
        // Success is assumed up front, and fail() overwrites it at the first check that does not
        // hold. The order of the checks therefore decides which error is reported when several
        // apply.
        qual.parameter_error = error_type::success;
        auto fail = [&](error_type e) {
            qual.parameter_error = e;
            return cd;
        };
        if (p.scheme() == scheme_type::none)
            return fail(error_type::invalid_scheme);
        const std::size_t n = p.poly_modulus_degree();
        if (n < 2 || n > 131072)
            return fail(error_type::invalid_poly_modulus_degree);
        // A negative result marks a degree that is not a power of two. Past this point n equals 1
        // << logn.
        int logn = util::get_power_of_two(n);
        if (logn < 0)
            return fail(error_type::invalid_poly_modulus_degree_non_power_of_two);
        const auto &cm = p.coeff_modulus();
        if (cm.empty() || cm.size() > 64)
            return fail(error_type::invalid_coeff_modulus_size);
        for (std::size_t i = 0; i < cm.size(); i++)
        {
            if (cm[i].bit_count() < 2 || cm[i].bit_count() > 60)
                return fail(error_type::invalid_coeff_modulus_bit_count);
            // A negacyclic NTT of length n needs a primitive 2n-th root of unity, which exists
            // modulo a prime q only if 2n divides q - 1. For n = 8, 17 passes because 16 % 16 is
            // 0, while 13 fails because 12 % 16 is 12.
            if (!cm[i].is_prime() || (cm[i].value() - 1) % (2 * n) != 0)
                return fail(error_type::invalid_coeff_modulus_no_ntt);
            // Comparing with the earlier primes covers each pair once. The residue number system
            // needs pairwise coprime moduli, which distinct primes are.
            for (std::size_t j = 0; j < i; j++)
                if (cm[j] == cm[i])
                    return fail(error_type::invalid_coeff_modulus_not_distinct);
        }
        // The sum of the bit counts is never below the bit length of the product, so the security
        // check further down errs on the strict side.
        int total_bits = 0;
        for (const auto &q : cm)
            total_bits += q.bit_count();
        cd->total_coeff_modulus_bit_count_ = total_bits;
        qual.using_fft = true;
        qual.using_ntt = true;
        qual.using_descending_modulus_chain = true;
        const Modulus &t = p.plain_modulus();
        // BFV and BGV need a plaintext modulus; for the remaining scheme it must be zero.
        const bool has_plain = p.scheme() == scheme_type::bfv || p.scheme() == scheme_type::bgv;
        if (has_plain)
        {
            if (t.bit_count() < 2 || t.bit_count() > 60)
                return fail(error_type::invalid_plain_modulus_bit_count);
            // The factors are prime, so a gcd other than 1 means that this prime divides t. A t
            // coprime to each of them is coprime to their product, and therefore invertible modulo
            // it.
            for (const auto &q : cm)
            {
                std::uint64_t g = std::gcd(q.value(), t.value());
                if (g != 1)
                    return fail(error_type::invalid_plain_modulus_coprimality);
            }
            // A key level with several primes can pass and a data level left with one prime still
            // fail here. The constructor then ends the chain above that level.
            if (cm.size() == 1 && t.value() >= cm[0].value())
                return fail(error_type::invalid_plain_modulus_too_large);
        }
        else if (!t.is_zero())
            return fail(error_type::invalid_plain_modulus_nonzero);

        // The level none skips the bound; otherwise the total width may not exceed the maximum for
        // this degree.
        if (sec_level_ != sec_level_type::none && total_bits > CoeffModulus::MaxBitCount(n, sec_level_))
            return fail(error_type::invalid_parameters_insecure);
        qual.sec_level = sec_level_;

        try
        {
            // Lower levels reuse the key level's tables. Primes are removed only from the end, so
            // table j still belongs to prime j, and the extra tables at the end go unused.
            if (!tables)
            {
                auto built = std::make_shared<std::vector<util::NTTTables>>();
                built->reserve(cm.size());
                for (const auto &q : cm)
                    built->emplace_back(logn, q);
                tables = built;
            }
            cd->ntt_tables_ = std::move(tables);
            // The constructor of the RNS tool may reject its input with invalid_argument; the
            // handler turns that into a qualifier like the other failures. Other exceptions, such
            // as a failed allocation, pass through.
            cd->rns_tool_ = std::make_unique<util::RNSTool>(n, cm, t);
        }
        catch (const std::invalid_argument &)
        {
            return fail(error_type::failed_creating_rns_tool);
        }

        if (has_plain)
        {
            const std::size_t k = cm.size();
            const std::uint64_t *prod = cd->rns_tool_->base_prod().data();
            std::vector<std::uint64_t> quo(k);
            // Splits the product of the primes into quotient and remainder by t. For a product of
            // 97 and t = 17, the quotient is 5 and the remainder 12.
            cd->coeff_modulus_mod_plain_modulus_ = util::divide_uint_word(prod, k, t.value(), quo.data());
            cd->coeff_div_plain_modulus_.resize(k);
            cd->plain_upper_half_increment_.resize(k);
            for (std::size_t j = 0; j < k; j++)
            {
                std::uint64_t r = 0;
                // Reduces the multiword quotient modulo one prime by Horner's rule, from the most
                // significant word down: the running remainder is shifted up by 64 bits and the
                // next word joins it. The loop condition tests before it decrements, so the
                // unsigned index stops after word 0.
                for (std::size_t w = k; w-- > 0;)
                    r = util::barrett_reduce_128((static_cast<util::u128>(r) << 64) | quo[w], cm[j]);
                cd->coeff_div_plain_modulus_[j].set(r, cm[j]);
                // This is -t modulo the prime: for 97 and t = 17 it is 80. The coprimality check
                // above rules out a zero remainder, so the result stays below the prime.
                cd->plain_upper_half_increment_[j] = cm[j].value() - util::barrett_reduce_64(t.value(), cm[j]);
            }
            // The smallest residue that counts as negative: for t = 17 it is 9, which agrees with
            // the signed decoding in BatchEncoder.
            cd->plain_upper_half_threshold_ = (t.value() + 1) >> 1;
            // Batching needs t to be prime with 2n dividing t - 1, so that the plaintext ring
            // splits into n slots. A t that does not qualify is still valid; the level just gets
            // no batching tables.
            if (t.is_prime() && (t.value() - 1) % (2 * n) == 0 && t.bit_count() <= 61)
            {
                // Levels of one context have the same t and n, so the tables made for the key
                // level serve the others too.
                if (!plain_ntt_tables_ || plain_ntt_tables_->modulus() != t || plain_ntt_tables_->coeff_count() != n)
                    plain_ntt_tables_ = std::make_shared<util::NTTTables>(logn, t);
                qual.using_batching = true;
                cd->plain_ntt_tables_ = plain_ntt_tables_;
            }
        }
        // The tool depends only on the degree, which is the same at all levels.
        if (!galois_tool_)
            galois_tool_ = std::make_shared<util::GaloisTool>(logn);
        cd->galois_tool_ = galois_tool_;
        return cd;
    }

    SEALContext::SEALContext(const EncryptionParameters &parms, bool expand_mod_chain, sec_level_type sec_level)
        : sec_level_(sec_level)
    {
        auto key = validate(parms, nullptr);
        // A level with p primes gets index p - 1. With four primes the key level has index 3, the
        // first data level 2, and the last level of a full chain 0.
        key->chain_index_ = parms.coeff_modulus().size() > 1 ? parms.coeff_modulus().size() - 1 : 0;
        key_parms_id_ = key->parms_id();
        // The key level is stored even when it is invalid. With the first id pointing at it,
        // parameters_set() returns false and the error accessors give the actual reason.
        context_data_map_.emplace(key_parms_id_, key);
        if (!key->qualifiers_.parameters_set())
        {
            first_parms_id_ = last_parms_id_ = key_parms_id_;
            return;
        }
        const auto tables = key->ntt_tables_;
        std::shared_ptr<ContextData> prev = key;
        if (parms.coeff_modulus().size() > 1)
        {
            using_keyswitching_ = true;
            // Each data level drops the last prime of the one above.
            std::vector<Modulus> primes = parms.coeff_modulus();
            bool first = true;
            // Without expand_mod_chain the loop makes one data level. With it, levels are added
            // until a single prime is left or validation fails.
            while (primes.size() > 1 && (first || expand_mod_chain))
            {
                primes.pop_back();
                EncryptionParameters level_parms = parms;
                level_parms.set_coeff_modulus(primes);
                auto cd = validate(level_parms, tables);
                // The rejected level is neither linked nor stored, so the chain ends at the last
                // valid one.
                if (!cd->qualifiers_.parameters_set())
                    break;
                cd->chain_index_ = prev->chain_index_ - 1;
                cd->prev_context_data_ = prev;
                prev->next_context_data_ = cd;
                context_data_map_.emplace(cd->parms_id(), cd);
                if (first)
                    first_parms_id_ = cd->parms_id();
                first = false;
                prev = cd;
            }
            // Still true only if the first data level was rejected. Primes 17 and 97 with t = 41
            // and n = 8 do this when the security check is off: the pair is accepted, but after 97
            // is dropped, 41 >= 17 fails.
            if (first)
            {
                // The data level is unusable (for example t >= q_0): keep the chain consistent.
                first_parms_id_ = key_parms_id_;
                using_keyswitching_ = false;
            }
        }
        else
            first_parms_id_ = key_parms_id_;
        last_parms_id_ = prev->parms_id();
        // Must come last, because it finds the levels through the ids and links set above.
        ready_pool();
    }

    // The first run of an operation would otherwise draw its buffers as fresh blocks, whose first
    // touch costs more than the work on them (10-50 us a page on a virtual machine): the pool gets
    // touched blocks of the sizes the operations at each level draw, enough for one operation and
    // the ciphertexts a caller keeps beside it, and keeps them when they come back. Another
    // context of the same shapes finds them there and adds none.
    void SEALContext::ready_pool() const
    {
        if (!parameters_set())
            return;
        std::map<std::size_t, std::size_t> blocks; // size class -> count
        // Different requests can round to the same size class, so their counts are added up and
        // the class is reserved once with the total. With n = 4096, 2 * n words and a polynomial
        // over two primes both take 65536 bytes and share one entry.
        auto add = [&](std::size_t bytes, std::size_t count) { blocks[MemoryPool::size_class(bytes)] += count; };
        const std::size_t n = key_context_data()->parms().poly_modulus_degree();
        const std::size_t word = sizeof(std::uint64_t);
        // Single-prime polynomials (decoding, key-switch digits, decryption) and the key-switch sums.
        add(n * word, 3);
        add(2 * n * word, 1);
        add(4 * n * word, 1);
        // The key level, the first data level and the one a modulus switch leads to: the
        // levels below are reached after work that dwarfs a first touch.
        int level = 0;
        // Both the level pointer and the counter advance in the loop header, so the continue below
        // still moves on. A short chain ends the loop early through a null pointer.
        for (auto cd = key_context_data(); cd && level < 3; cd = cd->next_context_data(), level++)
        {
            const std::size_t k = cd->parms().coeff_modulus().size();
            if (cd->parms_id() == key_parms_id_)
            {
                // Encryption's noise and products, key switching's outputs.
                add(n * k * word, 4);
                add(2 * n * k * word, 3);
                continue;
            }
            // The first data level gets more blocks than the one after it, which needs room for
            // only one polynomial and one ciphertext.
            const bool first = cd->parms_id() == first_parms_id_;
            // Plaintexts in NTT form and ciphertexts of the level.
            add(n * k * word, first ? 4 : 1);
            add(2 * n * k * word, first ? 6 : 1);
            // A ciphertext's serialised form: its packed residues and the frame they go into.
            const std::size_t raw = 2 * Serialization::packed_poly_bytes(cd->parms().coeff_modulus(), n);
            add(raw, 1);
            add(Serialization::frame_room(raw), 1);
        }
        MemoryPool &pool = MemoryManager::GetPool().pool();
        for (const auto &b : blocks)
            pool.reserve(b.first, b.second);
        // The first data level has the most primes of the data levels, so its two packed
        // polynomials set the size to prepare the compressor for.
        const std::size_t first_raw = 2 * Serialization::packed_poly_bytes(first_context_data()->parms().coeff_modulus(), n);
        Serialization::ready_compressor(first_raw);
    }

    // Returns null for an unknown id, which callers such as Ciphertext::reserve test for. The
    // result shares ownership, so the level's data outlives the lookup.
    std::shared_ptr<const SEALContext::ContextData> SEALContext::get_context_data(const parms_id_type &parms_id) const
    {
        auto it = context_data_map_.find(parms_id);
        return it == context_data_map_.end() ? nullptr : it->second;
    }

    std::shared_ptr<const SEALContext::ContextData> SEALContext::key_context_data() const
    {
        return get_context_data(key_parms_id_);
    }

    std::shared_ptr<const SEALContext::ContextData> SEALContext::first_context_data() const
    {
        return get_context_data(first_parms_id_);
    }

    std::shared_ptr<const SEALContext::ContextData> SEALContext::last_context_data() const
    {
        return get_context_data(last_parms_id_);
    }

    // Judges by the first data level. That is the key level itself when there is only one prime,
    // when the parameters were rejected, or when no data level was usable. An empty context gives
    // false.
    bool SEALContext::parameters_set() const
    {
        auto cd = first_context_data();
        return cd && cd->qualifiers().parameters_set();
    }

    const char *SEALContext::parameter_error_name() const
    {
        auto cd = first_context_data();
        return cd ? cd->qualifiers().parameter_error_name() : "none";
    }

    // The fallback text covers a context with no stored level; otherwise the message is that of
    // the first data level, or of the key level standing in for it.
    const char *SEALContext::parameter_error_message() const
    {
        auto cd = first_context_data();
        return cd ? cd->qualifiers().parameter_error_message() : "SEALContext is empty";
    }
} // namespace bfv
