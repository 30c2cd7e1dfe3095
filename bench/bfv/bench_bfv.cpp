// Timings (one core; Galois keys on several threads) and serialised sizes of the BFV library, for
// N = 8192 and 65536 with the layers' chain {54, 54, 55, 55}. A timing is the fastest of its runs; at
// 65536 the first run of each operation is reported too (".first"), where fresh memory is paid for.
#include "bench_util.h"
#include "bfv/bfv.h"
#include "bfv/util/ntt.h"
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <sys/resource.h>

using namespace bfv;
using vesk_bench::now_s;

namespace
{
    void line(std::size_t n, const std::string &what, double value, const char *unit)
    {
        std::string name = "bfv.n" + std::to_string(n) + "." + what;
        vesk_bench::report(name.c_str(), value, unit);
    }

    long minor_faults()
    {
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        return ru.ru_minflt;
    }

    // Runs f `reps` times; reports the fastest run as `what` and, when asked, the first as
    // `what`.first, in seconds times `scale`, with the page faults the first run took.
    void timed(std::size_t n, const std::string &what, int reps, bool first, double scale, const char *unit,
               const std::function<void()> &f)
    {
        double best = 1e300, first_time = 0;
        long first_faults = 0;
        for (int r = 0; r < reps; r++)
        {
            const long faults = r == 0 ? minor_faults() : 0;
            const double t0 = now_s();
            f();
            const double t = now_s() - t0;
            if (r == 0)
            {
                first_time = t;
                first_faults = minor_faults() - faults;
            }
            best = std::min(best, t);
        }
        if (first)
        {
            line(n, what + ".first", scale * first_time, unit);
            line(n, what + ".first.page_faults", static_cast<double>(first_faults), "faults");
        }
        line(n, what, scale * best, unit);
    }

    void run(std::size_t n, int reps, bool first)
    {
        const auto ms = [&](const std::string &what, int r, const std::function<void()> &f) { timed(n, what, r, first, 1e3, "ms", f); };
        const auto us = [&](const std::string &what, int r, const std::function<void()> &f) { timed(n, what, r, first, 1e6, "us", f); };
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
        us("ntt.forward", reps * 10, [&] { util::ntt_negacyclic_harvey(poly.data(), tables); });
        us("ntt.inverse", reps * 10, [&] { util::inverse_ntt_negacyclic_harvey(poly.data(), tables); });

        BatchEncoder encoder(ctx);
        // The outputs' memory is the caller's, made before the clock as the inputs are.
        std::vector<std::uint64_t> slots(n), out(n);
        for (auto &x : slots)
            x = rng() % t;
        Plaintext pt;
        us("encode", reps * 5, [&] { encoder.encode(slots, pt); });
        us("decode", reps * 5, [&] { encoder.decode(pt, out); });

        KeyGenerator keygen(ctx);
        PublicKey pk;
        keygen.create_public_key(pk);
        GaloisKeys gk;
        ms("create_galois_keys", n > 8192 ? 1 : reps, [&] { keygen.create_galois_keys(gk); });
        Encryptor encryptor(ctx, pk);
        Decryptor decryptor(ctx, keygen.secret_key());
        Evaluator evaluator(ctx);

        Ciphertext ct;
        ms("encrypt", reps, [&] { encryptor.encrypt(pt, ct); });
        Plaintext dec;
        ms("decrypt", reps, [&] { decryptor.decrypt(ct, dec); });
        Ciphertext work = ct;
        ms("multiply_plain_inplace", reps, [&] { evaluator.multiply_plain_inplace(work, pt); });
        Ciphertext ntt_ct;
        evaluator.transform_to_ntt(ct, ntt_ct);
        Plaintext ntt_pt;
        evaluator.transform_to_ntt(pt, ct.parms_id(), ntt_pt);
        us("multiply_plain_ntt_inplace", reps * 5, [&] { evaluator.multiply_plain_inplace(ntt_ct, ntt_pt); });
        us("transform_to_ntt_plain", reps * 5, [&] { evaluator.transform_to_ntt(pt, ct.parms_id(), ntt_pt); });
        Ciphertext other = ct;
        us("add_inplace", reps * 5, [&] { evaluator.add_inplace(work, other); });
        ms("rotate_rows_inplace", reps, [&] { evaluator.rotate_rows_inplace(work, 1, gk); });
        ms("rotate_columns_inplace", reps, [&] { evaluator.rotate_columns_inplace(work, gk); });
        // The out-of-place form, so every run starts from the same level.
        Ciphertext switched;
        us("mod_switch_to_next_inplace", reps, [&] { evaluator.mod_switch_to_next(ct, switched); });

        // Into a buffer the caller keeps, as the layers save; the stream form also pays for the
        // stream's own memory.
        std::vector<seal_byte> kept(static_cast<std::size_t>(ct.save_size()));
        std::size_t kept_size = 0;
        ms("ciphertext.save", reps, [&] { kept_size = static_cast<std::size_t>(ct.save(kept.data(), kept.size())); });
        std::string saved;
        ms("ciphertext.save.stream", reps, [&] {
                 std::ostringstream os;
                 ct.save(os);
                 saved = os.str();
             });
        if (saved.size() != kept_size || std::memcmp(saved.data(), kept.data(), kept_size) != 0)
            std::fprintf(stderr, "ciphertext saved into a buffer and into a stream differ\n");
        Ciphertext loaded;
        ms("ciphertext.load", reps, [&] {
                 loaded.load(ctx, reinterpret_cast<const seal_byte *>(saved.data()), saved.size());
             });
        line(n, "ciphertext.size", saved.size() / 1e3, "KB");
        Encryptor symmetric(ctx, keygen.secret_key());
        Ciphertext seeded;
        ms("encrypt_symmetric", reps, [&] { symmetric.encrypt_symmetric(pt, seeded); });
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
    run(8192, 20, false);
    run(65536, 10, true);
    return 0;
}
