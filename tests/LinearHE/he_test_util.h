#pragma once
// Helpers shared by the HE layer tests.
#include <cstdint>
#include <random>
#include <vector>

#include "LinearHE/globals.h"
#include "utils/constants.h"
#include "utils/net_io.h"

namespace he_test {

// The party's end of the layer channel on the harness's base port.
inline vesk::NetIO* open_channel(int party, int port) {
  return new vesk::NetIO(party == 1 ? nullptr : "127.0.0.1", port);
}

inline std::vector<uint64_t> random_field(size_t n, std::mt19937_64& rng) {
  std::vector<uint64_t> v(n);
  for (auto& x : v) x = rng() % prime_mod;
  return v;
}

// Small signed values as two's-complement words.
inline std::vector<uint64_t> random_small(size_t n, int64_t bound, std::mt19937_64& rng) {
  std::vector<uint64_t> v(n);
  for (auto& x : v) x = static_cast<uint64_t>(static_cast<int64_t>(rng() % (2 * bound + 1)) - bound);
  return v;
}

inline uint64_t add_mod(uint64_t a, uint64_t b) { return static_cast<uint64_t>((static_cast<unsigned __int128>(a) + b) % prime_mod); }
inline uint64_t mul_mod(uint64_t a, uint64_t b) { return static_cast<uint64_t>((static_cast<unsigned __int128>(a) * b) % prime_mod); }
// A two's-complement word as a field element.
inline uint64_t to_field(uint64_t v) {
  const int64_t p = static_cast<int64_t>(prime_mod);
  return static_cast<uint64_t>(((static_cast<int64_t>(v) % p) + p) % p);
}

}  // namespace he_test

#include "LinearHE/he_support.h"
#include "bfv/bfv.h"

namespace he_test {

// The parameters of a key set for n slots, built locally.
inline bfv::EncryptionParameters key_set_parms(size_t n, std::vector<int> bits = {54, 54, 55, 55}) {
  bfv::EncryptionParameters parms(bfv::scheme_type::bfv);
  parms.set_poly_modulus_degree(n);
  parms.set_coeff_modulus(bfv::CoeffModulus::Create(n, bits));
  parms.set_plain_modulus(prime_mod);
  return parms;
}

// A whole key set in one process, for tests of the homomorphic steps without a channel.
struct LocalKeys {
  bfv::SEALContext context;
  bfv::KeyGenerator keygen;
  bfv::PublicKey pk;
  bfv::GaloisKeys gk;
  bfv::Encryptor encryptor;
  bfv::Decryptor decryptor;
  bfv::Evaluator evaluator;
  bfv::BatchEncoder encoder;
  explicit LocalKeys(size_t n, bool galois = true)
      : context(key_set_parms(n)),
        keygen(context),
        pk(make_pk(keygen)),
        gk(galois ? make_gk(keygen) : bfv::GaloisKeys()),
        encryptor(context, pk),
        decryptor(context, keygen.secret_key()),
        evaluator(context),
        encoder(context) {}
  static bfv::PublicKey make_pk(bfv::KeyGenerator& kg) {
    bfv::PublicKey p;
    kg.create_public_key(p);
    return p;
  }
  static bfv::GaloisKeys make_gk(bfv::KeyGenerator& kg) {
    bfv::GaloisKeys g;
    kg.create_galois_keys(g);
    return g;
  }
  bfv::Ciphertext encrypt(const std::vector<uint64_t>& slots) {
    bfv::Plaintext pt;
    encoder.encode(slots, pt);
    bfv::Ciphertext ct;
    encryptor.encrypt(pt, ct);
    return ct;
  }
  std::vector<uint64_t> decrypt(const bfv::Ciphertext& ct) {
    bfv::Plaintext pt;
    decryptor.decrypt(ct, pt);
    std::vector<uint64_t> out;
    encoder.decode(pt, out);
    return out;
  }
};

// A key set made by the exchange of generate_new_keys, with a decryption helper for tests.
struct KeySet : HEKeySet {
  std::vector<uint64_t> decrypt(const bfv::Ciphertext& ct) {
    bfv::Plaintext pt;
    decryptor->decrypt(ct, pt);
    std::vector<uint64_t> out;
    encoder->decode(pt, out);
    return out;
  }
};

}  // namespace he_test
