/*
 * Samples or adopts a secret key and derives public, relinearisation and Galois keys from it. Each
 * derived key starts as an encryption of zero from encrypt_zero; create_kswitch_key then adds a
 * scaled target polynomial to make it a key-switching key. The secret is kept in NTT form, so
 * products with it are pointwise. Generators are drawn serially before any key is built, which
 * lets create_galois_keys spread the work over threads without affecting which randomness a key
 * receives. Results are assembled in locals and moved out last.
 */
#include "bfv/keygenerator.h"
#include "bfv/memorymanager.h"
#include "bfv/util/sampler.h"
#include "bfv/valcheck.h"
#include <algorithm>
#include <atomic>
#include <exception>
#include <stdexcept>
#include <thread>

namespace bfv
{
    using namespace util;

    KeyGenerator::KeyGenerator(const SEALContext &context) : context_(context)
    {
        if (!context_.parameters_set())
            throw std::invalid_argument("encryption parameters are not set correctly");
        auto cd = context_.key_context_data();
        const auto &parms = cd->parms();
        const std::size_t n = parms.poly_modulus_degree();
        const auto &q = parms.coeff_modulus();
        Plaintext &sk = secret_key_.data();
        // One block of n residues per key-level prime, stored back to back, so prime j starts at
        // offset j * n.
        sk.resize(n * q.size());
        auto prng = parms.random_generator()->create();
        sample_poly_ternary(*prng, q, n, sk.data());
        // The sample is in coefficient form; encrypt_zero and create_relin_keys multiply it
        // pointwise, which is a ring product only after this transform.
        for (std::size_t j = 0; j < q.size(); j++)
            ntt_negacyclic_harvey(sk.data() + j * n, cd->small_ntt_tables()[j]);
        secret_key_.parms_id() = context_.key_parms_id();
    }

    KeyGenerator::KeyGenerator(const SEALContext &context, const SecretKey &secret_key) : context_(context)
    {
        if (!context_.parameters_set())
            throw std::invalid_argument("encryption parameters are not set correctly");
        if (!is_valid_for(secret_key, context_))
            throw std::invalid_argument("secret key is not valid for encryption parameters");
        secret_key_ = secret_key;
    }

    std::vector<KeyGenerator::Generator> KeyGenerator::draw_generators(std::size_t components) const
    {
        auto factory = context_.key_context_data()->parms().random_generator();
        // Component c owns entries 2c (uniform part) and 2c + 1 (noise).
        std::vector<Generator> gens(2 * components);
        for (auto &g : gens)
            g = factory->create();
        return gens;
    }

    void KeyGenerator::encrypt_zero(PublicKey &destination, UniformRandomGenerator &uniform, UniformRandomGenerator &noise) const
    {
        auto cd = context_.key_context_data();
        const auto &parms = cd->parms();
        const std::size_t n = parms.poly_modulus_degree();
        const auto &q = parms.coeff_modulus();
        const std::size_t k = q.size();
        // Built in a local so that an exception leaves the destination as it was.
        PublicKey pk;
        Ciphertext &ct = pk.data();
        ct.resize_for_overwrite(context_, context_.key_parms_id(), 2);
        ct.is_ntt_form() = true;
        const prng_seed_type seed = uniform.seed();
        std::uint64_t *b = ct.data(0);
        std::uint64_t *a = ct.data(1);
        // These values are used directly as NTT values: the transform is a bijection, so a uniform
        // polynomial is uniform in either form and needs no conversion.
        sample_poly_uniform(uniform, q, n, a);
        sample_poly_cbd(noise, q, n, b);
        const std::uint64_t *s = secret_key_.data().data();
        for (std::size_t j = 0; j < k; j++)
        {
            const Modulus &m = q[j];
            std::uint64_t *bj = b + j * n;
            const std::uint64_t *aj = a + j * n;
            const std::uint64_t *sj = s + j * n;
            // The noise has to be small in coefficient form, so it is sampled there and
            // transformed before it meets the pointwise product a s.
            ntt_negacyclic_harvey(bj, cd->small_ntt_tables()[j]);
            for (std::size_t i = 0; i < n; i++)
                bj[i] = negate_uint_mod(add_uint_mod(multiply_uint_mod(aj[i], sj[i], m), bj[i], m), m);
        }
        pk.set_seed(seed);
        destination = std::move(pk);
    }

    void KeyGenerator::create_public_key(PublicKey &destination) const
    {
        auto gens = draw_generators(1);
        encrypt_zero(destination, *gens[0], *gens[1]);
    }

    // Component j ends up with b + a s = -e + P s' modulo q_j, and -e modulo every other key-level
    // prime, P being the special prime. The target must therefore be in NTT form with the same
    // block layout as the secret key, and gens must hold 2 * decomp entries.
    void KeyGenerator::create_kswitch_key(const std::uint64_t *target, const Generator *gens, std::vector<PublicKey> &destination) const
    {
        auto cd = context_.key_context_data();
        const auto &q = cd->parms().coeff_modulus();
        const std::size_t n = cd->parms().poly_modulus_degree();
        // Counts the primes of the first data level. The special prime is not among them, so it
        // gets no component of its own.
        const std::size_t decomp = context_.first_context_data()->parms().coeff_modulus().size();
        const std::uint64_t special = q.back().value();
        std::vector<PublicKey> keys(decomp);
        for (std::size_t j = 0; j < decomp; j++)
        {
            encrypt_zero(keys[j], *gens[2 * j], *gens[2 * j + 1]);
            prng_seed_type seed = keys[j].seed();
            // b_j += (P mod q_j) * s' in prime j only.
            std::uint64_t *bj = keys[j].data().data(0) + j * n;
            // P is reduced first because it may exceed q_j: P = 97 and q_j = 17 give a factor of
            // 12.
            const std::uint64_t p_mod = barrett_reduce_64(special, q[j]);
            MultiplyUIntModOperand factor;
            factor.set(p_mod, q[j]);
            const std::uint64_t *tj = target + j * n;
            for (std::size_t i = 0; i < n; i++)
                bj[i] = add_uint_mod(bj[i], multiply_uint_mod(tj[i], factor, q[j]), q[j]);
            // Only b was altered, so the seed still describes a and is stored again after the
            // edit.
            keys[j].set_seed(seed);
        }
        destination = std::move(keys);
    }

    void KeyGenerator::create_relin_keys(RelinKeys &destination) const
    {
        if (!context_.using_keyswitching())
            throw std::logic_error("keyswitching is not supported by the context");
        auto cd = context_.key_context_data();
        const auto &q = cd->parms().coeff_modulus();
        const std::size_t n = cd->parms().poly_modulus_degree();
        // Holds s squared, the polynomial that relinearisation has to switch back to s; the
        // pointwise square is valid because s is in NTT form.
        auto s2 = allocate_poly(n, q.size(), MemoryManager::GetPool());
        const std::uint64_t *s = secret_key_.data().data();
        for (std::size_t j = 0; j < q.size(); j++)
            for (std::size_t i = 0; i < n; i++)
                s2[j * n + i] = multiply_uint_mod(s[j * n + i], s[j * n + i], q[j]);
        RelinKeys rk;
        rk.data().resize(1);
        const auto gens = draw_generators(context_.first_context_data()->parms().coeff_modulus().size());
        create_kswitch_key(s2.get(), gens.data(), rk.data()[0]);
        rk.parms_id() = context_.key_parms_id();
        destination = std::move(rk);
        context_.ready_pool();
    }

    void KeyGenerator::create_galois_keys(const std::vector<std::uint32_t> &galois_elts, GaloisKeys &destination) const
    {
        if (!context_.using_keyswitching())
            throw std::logic_error("keyswitching is not supported by the context");
        auto cd = context_.key_context_data();
        const auto &q = cd->parms().coeff_modulus();
        const std::size_t n = cd->parms().poly_modulus_degree();
        const GaloisTool *tool = cd->galois_tool();
        // The whole list is checked before anything is allocated or drawn, so one bad element
        // rejects the request outright.
        for (std::uint32_t g : galois_elts)
            if (!tool->is_valid_elt(g))
                throw std::invalid_argument("Galois element is not valid");
        GaloisKeys gk;
        // Odd elements below 2n need slots 0 to n - 1. Sizing the table now also means that
        // workers never resize it and can fill different slots without a lock.
        gk.data().resize(n);
        std::vector<std::uint32_t> todo;
        // Duplicates are dropped, keeping first-seen order: {3, 5, 3} becomes {3, 5}. Otherwise
        // two workers could write the same slot at once.
        std::vector<bool> seen(n, false);
        for (std::uint32_t g : galois_elts)
        {
            const std::size_t index = GaloisKeys::get_index(g);
            if (!seen[index])
                todo.push_back(g);
            seen[index] = true;
        }
        const std::size_t decomp = context_.first_context_data()->parms().coeff_modulus().size();
        // Task t uses the 2 * decomp generators from index 2 * decomp * t on; with decomp = 3,
        // task 2 has 12 to 17. The ranges do not overlap, so no generator is shared between
        // threads.
        const auto gens = draw_generators(todo.size() * decomp);
        const std::uint64_t *s = secret_key_.data().data();
        // Each key is a few NTTs over fresh memory: independent work for a few threads.
        const std::size_t workers = std::min<std::size_t>(todo.size(), std::min(8u, std::max(1u, std::thread::hardware_concurrency())));
        std::atomic<std::size_t> next{ 0 };
        std::vector<std::exception_ptr> errors(workers);
        auto work = [&](std::size_t w) {
            try
            {
                // One scratch buffer per worker, reused for its tasks. It is allocated inside the
                // try block because an exception leaving a thread function would terminate the
                // process.
                auto rotated = allocate_poly(n, q.size(), MemoryManager::GetPool());
                for (std::size_t t; (t = next.fetch_add(1)) < todo.size();)
                {
                    const std::uint32_t g = todo[t];
                    for (std::size_t j = 0; j < q.size(); j++)
                        tool->apply_galois_ntt(s + j * n, g, rotated.get() + j * n);
                    create_kswitch_key(rotated.get(), gens.data() + 2 * decomp * t, gk.data()[GaloisKeys::get_index(g)]);
                }
            }
            catch (...)
            {
                errors[w] = std::current_exception();
                // Stops the others from taking new tasks; keys already in progress are still
                // finished.
                next = todo.size();
            }
        };
        std::vector<std::thread> threads;
        // With the capacity in place, emplace_back cannot fail by reallocating after some threads
        // are running.
        threads.reserve(workers);
        for (std::size_t w = 1; w < workers; w++)
        {
            // A thread that cannot be started (no room for its stack, or for its state) leaves its
            // keys to the others; the ones already started must not be destroyed running.
            try
            {
                threads.emplace_back(work, w);
            }
            catch (const std::exception &)
            {
                break;
            }
        }
        // The calling thread serves as worker 0, so the queue is drained even if no extra thread
        // could start. An empty element list gives zero workers and skips this.
        if (workers)
            work(0);
        // Joining comes before any read of errors or gk, since it is what makes the workers'
        // writes visible here.
        for (auto &t : threads)
            t.join();
        // If several workers failed, the one with the lowest index is reported, and destination is
        // still unchanged.
        for (auto &e : errors)
            if (e)
                std::rethrow_exception(e);
        gk.parms_id() = context_.key_parms_id();
        destination = std::move(gk);
        context_.ready_pool();
    }

    // The check is needed here as well as in the overload called below, because the Galois tool is
    // used before that overload runs.
    void KeyGenerator::create_galois_keys(const std::vector<int> &steps, GaloisKeys &destination) const
    {
        if (!context_.using_keyswitching())
            throw std::logic_error("keyswitching is not supported by the context");
        create_galois_keys(context_.key_context_data()->galois_tool()->get_elts_from_steps(steps), destination);
    }

    void KeyGenerator::create_galois_keys(GaloisKeys &destination) const
    {
        if (!context_.using_keyswitching())
            throw std::logic_error("keyswitching is not supported by the context");
        create_galois_keys(context_.key_context_data()->galois_tool()->get_elts_all(), destination);
    }
} // namespace bfv
