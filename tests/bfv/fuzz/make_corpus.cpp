// Writes one valid object of each kind (both compression modes) as the fuzzers' seed corpus.
#include "fuzz_common.h"
#include <fstream>
#include <sstream>
#include <string>

namespace
{
    // Saves obj twice, as name-raw and name-zstd. The directory must already exist, since ofstream
    // does not create one.
    template <typename T>
    void write(const std::string &dir, const std::string &name, const T &obj)
    {
        for (auto mode : { bfv::compr_mode_type::none, bfv::compr_mode_type::zstd })
        {
            std::ofstream out(dir + "/" + name + (mode == bfv::compr_mode_type::none ? "-raw" : "-zstd"), std::ios::binary);
            obj.save(out, mode);
        }
    }
} // namespace

int main(int argc, char **argv)
{
    // The one argument is the corpus root; any other count exits with status 2.
    if (argc != 2)
        return 2;
    const std::string root = argv[1];
    const auto &ctx = bfv_fuzz::context();
    bfv::KeyGenerator keygen(ctx);
    bfv::PublicKey pk;
    keygen.create_public_key(pk);
    bfv::GaloisKeys gk;
    // Two rotation steps are enough for a valid key set and keep the seed files small.
    keygen.create_galois_keys(std::vector<int>{ 1, -1 }, gk);
    bfv::RelinKeys rk;
    keygen.create_relin_keys(rk);
    bfv::Encryptor enc(ctx, pk);
    bfv::Ciphertext ct;
    // A default Plaintext encrypts as zero.
    enc.encrypt(bfv::Plaintext(), ct);
    write(root + "/ciphertext", "ct", ct);
    // encrypt_symmetric needs an encryptor built with the secret key; one that has only the public
    // key throws.
    bfv::Encryptor sym(ctx, keygen.secret_key());
    bfv::Ciphertext seeded;
    sym.encrypt_symmetric(bfv::Plaintext(), seeded);
    write(root + "/ciphertext", "ct-seeded", seeded);
    write(root + "/public_key", "pk", pk);
    write(root + "/galois_keys", "gk", gk);
    write(root + "/relin_keys", "rk", rk);
    return 0;
}
