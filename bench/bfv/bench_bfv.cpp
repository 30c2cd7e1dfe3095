// One-core timings and serialised sizes of the BFV library, for N = 8192 and 65536 with the
// layers' chain {54, 54, 55, 55}.
#include "bench_util.h"
#include "bfv/bfv.h"
#include "bfv/util/ntt.h"
#include <cstdio>
#include <random>
#include <sstream>
#include <string>

using namespace bfv;
using vesk_bench::best_of;

namespace
{
    void line(std::size_t n, const std::string &what, double value, const char *unit)
    {
        std::string name = "bfv.n" + std::to_string(n) + "." + what;
        vesk_bench::report(name.c_str(), value, unit);
    }

    void run(std::size_t n, int reps)
    {
        const std::uint64_t t = 2198100901889ULL;
        EncryptionParameters parms(scheme_type::bfv);
        parms.set_poly_modulus_degree(n);
        parms.set_coeff_modulus(CoeffModulus::Create(n, { 54, 54, 55, 55 }));
        parms.set_plain_modulus(t);
        SEALContext ctx(parms);
        auto cd = ctx.first_context_data();
        std::mt19937_64 rng(1);

        // NTT of one 54-bit prime.
        const util::NTTTables &tables = cd->small_ntt_tables()[0];
        std::vector<std::uint64_t> poly(n);
        for (auto &x : poly)
            x = rng() % tables.modulus().value();
        line(n, "ntt.forward", 1e6 * best_of(reps * 10, [&] { util::ntt_negacyclic_harvey(poly.data(), tables); }), "us");
        line(n, "ntt.inverse", 1e6 * best_of(reps * 10, [&] { util::inverse_ntt_negacyclic_harvey(poly.data(), tables); }), "us");

        BatchEncoder encoder(ctx);
        std::vector<std::uint64_t> slots(n), out;
        for (auto &x : slots)
            x = rng() % t;
        Plaintext pt;
        line(n, "encode", 1e6 * best_of(reps * 5, [&] { encoder.encode(slots, pt); }), "us");
        line(n, "decode", 1e6 * best_of(reps * 5, [&] { encoder.decode(pt, out); }), "us");

        KeyGenerator keygen(ctx);
        PublicKey pk;
        keygen.create_public_key(pk);
        GaloisKeys gk;
        line(n, "create_galois_keys", 1e3 * best_of(n > 8192 ? 1 : reps, [&] { keygen.create_galois_keys(gk); }), "ms");
        Encryptor encryptor(ctx, pk);
        Decryptor decryptor(ctx, keygen.secret_key());
        Evaluator evaluator(ctx);

        Ciphertext ct;
        line(n, "encrypt", 1e3 * best_of(reps, [&] { encryptor.encrypt(pt, ct); }), "ms");
        Plaintext dec;
        line(n, "decrypt", 1e3 * best_of(reps, [&] { decryptor.decrypt(ct, dec); }), "ms");
        Ciphertext work = ct;
        line(n, "multiply_plain_inplace", 1e3 * best_of(reps, [&] { evaluator.multiply_plain_inplace(work, pt); }), "ms");
        Ciphertext ntt_ct;
        evaluator.transform_to_ntt(ct, ntt_ct);
        Plaintext ntt_pt;
        evaluator.transform_to_ntt(pt, ct.parms_id(), ntt_pt);
        line(n, "multiply_plain_ntt_inplace", 1e6 * best_of(reps * 5, [&] { evaluator.multiply_plain_inplace(ntt_ct, ntt_pt); }), "us");
        line(n, "transform_to_ntt_plain", 1e6 * best_of(reps * 5, [&] { evaluator.transform_to_ntt(pt, ct.parms_id(), ntt_pt); }), "us");
        Ciphertext other = ct;
        line(n, "add_inplace", 1e6 * best_of(reps * 5, [&] { evaluator.add_inplace(work, other); }), "us");
        line(n, "rotate_rows_inplace", 1e3 * best_of(reps, [&] { evaluator.rotate_rows_inplace(work, 1, gk); }), "ms");
        line(n, "rotate_columns_inplace", 1e3 * best_of(reps, [&] { evaluator.rotate_columns_inplace(work, gk); }), "ms");
        // The out-of-place form, so every run starts from the same level.
        Ciphertext switched;
        line(n, "mod_switch_to_next_inplace", 1e6 * best_of(reps, [&] { evaluator.mod_switch_to_next(ct, switched); }), "us");

        std::string saved;
        line(n, "ciphertext.save", 1e3 * best_of(reps, [&] {
                 std::ostringstream os;
                 ct.save(os);
                 saved = os.str();
             }), "ms");
        Ciphertext loaded;
        line(n, "ciphertext.load", 1e3 * best_of(reps, [&] {
                 loaded.load(ctx, reinterpret_cast<const seal_byte *>(saved.data()), saved.size());
             }), "ms");
        line(n, "ciphertext.size", saved.size() / 1e3, "KB");
        Encryptor symmetric(ctx, keygen.secret_key());
        Ciphertext seeded;
        line(n, "encrypt_symmetric", 1e3 * best_of(reps, [&] { symmetric.encrypt_symmetric(pt, seeded); }), "ms");
        std::ostringstream seeded_os;
        seeded.save(seeded_os);
        line(n, "ciphertext_symmetric.size", seeded_os.str().size() / 1e3, "KB");
        std::ostringstream pk_os, gk_os;
        pk.save(pk_os);
        line(n, "public_key.size", pk_os.str().size() / 1e3, "KB");
        gk.save(gk_os);
        line(n, "galois_keys.size", gk_os.str().size() / 1e6, "MB");
    }
} // namespace

int main()
{
    std::fprintf(stderr, "ntt path: %s\n", util::ntt_avx512_available() ? "avx512" : "scalar");
    run(8192, 20);
    run(65536, 3);
    return 0;
}
