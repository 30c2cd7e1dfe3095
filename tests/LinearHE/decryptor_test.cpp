/*
 * Exercises a decryption that returns N coefficients, high zeros included, where the library's own
 * decrypt trims them. Accepted inputs go through encryption and optional modulus switches, then
 * through both entry points; the results must match each other, the library's trimmed result
 * padded back to N, and the source plaintext. Refused inputs must raise std::invalid_argument with
 * an exact message, and the tests of malformed ciphertexts also check that the destination keeps
 * its earlier contents.
 */
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

#include "LinearHE/decryptor.h"
#include "he_test_util.h"

using namespace he_test;

namespace {

// A plaintext of N coefficients mod t, as the library's decrypt would widen it back.
bfv::Plaintext widened(const bfv::Plaintext& p, size_t n) {
  bfv::Plaintext w = p;
  w.resize(n);
  return w;
}

bool same_coeffs(const bfv::Plaintext& a, const bfv::Plaintext& b) {
  // The counts are compared first, so std::equal cannot read past the end of a shorter b.
  return a.coeff_count() == b.coeff_count() && std::equal(a.data(), a.data() + a.coeff_count(), b.data());
}

// Catches std::invalid_argument alone; an exception of another type escapes and fails the calling
// test.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(DecryptKeepZeroCoeff, AgreesWithDecryptWidenedToN) {
  const size_t n = 8192;
  LocalKeys k(n, false);
  std::mt19937_64 rng(12);
  struct Case {
    const char* name;
    bfv::Plaintext pt;
    int switches;
  };
  std::vector<Case> cases;
  cases.push_back({"zero", bfv::Plaintext(), 0});
  bfv::Plaintext top(n);
  // With the highest coefficient nonzero, trimming has nothing to remove and both decryptions
  // return n coefficients.
  top[n - 1] = 5;
  top[0] = 1;
  cases.push_back({"top coefficient", top, 0});
  bfv::Plaintext low(n);
  // Index 3 is the highest nonzero one, so the library's result stops at 4 coefficients and
  // widened() has to restore the other 8188.
  low[3] = prime_mod - 1;
  cases.push_back({"low coefficients only", low, 1});
  // The random cases use 0, 1 and 2 switches, so decryption also runs with fewer primes in the
  // coefficient modulus.
  for (int s = 0; s < 3; s++) {
    bfv::Plaintext r;
    k.encoder.encode(random_field(n, rng), r);
    cases.push_back({"random", r, s});
  }
  for (const Case& c : cases) {
    bfv::Ciphertext ct;
    k.encryptor.encrypt(c.pt, ct);
    for (int s = 0; s < c.switches; s++) k.evaluator.mod_switch_to_next_inplace(ct);
    bfv::Plaintext all, trimmed, direct;
    decrypt_keep_zero_coeff(k.decryptor, ct, all);
    bfv_decrypt_keep_zero_coeff(k.decryptor, ct, direct, bfv::MemoryManager::GetPool());
    k.decryptor.decrypt(ct, trimmed);
    EXPECT_EQ(all.coeff_count(), n) << c.name;
    EXPECT_EQ(all.parms_id(), bfv::parms_id_zero) << c.name;
    EXPECT_TRUE(same_coeffs(all, widened(trimmed, n))) << c.name;
    EXPECT_TRUE(same_coeffs(all, direct)) << c.name;
    // Comparing with the source catches an error that both decryptions might share.
    EXPECT_TRUE(same_coeffs(all, widened(c.pt, n))) << c.name;
  }
  // The zero plaintext: N zeros kept, one left by the trimming decryption.
  bfv::Ciphertext zero;
  k.encryptor.encrypt(bfv::Plaintext(), zero);
  bfv::Plaintext all, trimmed;
  decrypt_keep_zero_coeff(k.decryptor, zero, all);
  k.decryptor.decrypt(zero, trimmed);
  EXPECT_EQ(all.coeff_count(), n);
  EXPECT_TRUE(all.is_zero());
  EXPECT_EQ(trimmed.coeff_count(), 1u);
}

TEST(DecryptKeepZeroCoeff, RefusalsLeaveTheDestinationAlone) {
  const size_t n = 8192;
  LocalKeys k(n, false);
  bfv::Ciphertext good;
  k.encryptor.encrypt(bfv::Plaintext(), good);

  bfv::Ciphertext ntt = good;
  k.evaluator.transform_to_ntt_inplace(ntt);
  bfv::Ciphertext corrupted = good;
  corrupted.data(0)[17] = ~uint64_t(0);  // above every prime
  bfv::Ciphertext empty;
  // Bound to the context's first level but holding no polynomials, so the expected refusal
  // concerns size, not parameters.
  empty.resize(k.context, k.context.first_parms_id(), 0);
  bfv::SEALContext small(key_set_parms(4096, {36, 36, 37}));  // another parameter set
  bfv::KeyGenerator small_keys(small);
  bfv::Decryptor small_dec(small, small_keys.secret_key());

  struct Case {
    const char* name;
    std::function<void(bfv::Plaintext&)> call;
    const char* message;
  };
  const Case cases[] = {
      {"corrupted", [&](bfv::Plaintext& d) { decrypt_keep_zero_coeff(k.decryptor, corrupted, d); },
       "encrypted is not valid for encryption parameters"},
      {"other parameters", [&](bfv::Plaintext& d) { decrypt_keep_zero_coeff(small_dec, good, d); },
       "encrypted is not valid for encryption parameters"},
      {"size 0", [&](bfv::Plaintext& d) { decrypt_keep_zero_coeff(k.decryptor, empty, d); }, "encrypted is empty"},
      {"NTT form, core step",
       [&](bfv::Plaintext& d) { bfv_decrypt_keep_zero_coeff(k.decryptor, ntt, d, bfv::MemoryManager::GetPool()); },
       "encrypted cannot be in NTT form"},
  };
  for (const Case& c : cases) {
    // The count of 3 reveals a resize and the 42 an overwrite; a fresh dest per case keeps the
    // cases independent.
    bfv::Plaintext dest(3);
    dest[1] = 42;
    EXPECT_EQ(message_of([&] { c.call(dest); }), c.message) << c.name;
    EXPECT_EQ(dest.coeff_count(), 3u) << c.name;
    EXPECT_EQ(dest[1], 42u) << c.name;
  }
}

TEST(DecryptKeepZeroCoeff, OtherSchemesAreRefused) {
  bfv::EncryptionParameters parms = key_set_parms(8192);
  bfv::EncryptionParameters bgv(bfv::scheme_type::bgv);
  // Degree and moduli are copied from the BFV set, leaving the scheme as the difference under
  // test.
  bgv.set_poly_modulus_degree(parms.poly_modulus_degree());
  bgv.set_coeff_modulus(parms.coeff_modulus());
  bgv.set_plain_modulus(parms.plain_modulus());
  bfv::SEALContext ctx(bgv);
  if (!ctx.parameters_set()) GTEST_SKIP() << "the library builds no context for this scheme";
  bfv::KeyGenerator keygen(ctx);
  bfv::Decryptor dec(ctx, keygen.secret_key());
  bfv::Ciphertext ct;
  // Two polynomials, as in a fresh ciphertext, keep the size 0 refusal from applying.
  ct.resize(ctx, ctx.first_parms_id(), 2);
  bfv::Plaintext dest;
  EXPECT_EQ(message_of([&] { decrypt_keep_zero_coeff(dec, ct, dest); }), "unsupported scheme");
}
