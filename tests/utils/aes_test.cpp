/*
 * Checks the AES key schedules, the batch encryptors and the CCRF and CRH built on AES. Fixed
 * vectors pin down the key expansion and single-key encryption, while random keys and inputs are
 * compared with libcrypto through openssl_ecb. Batch sizes lie on and around multiples of eight,
 * and sentinel blocks behind the output show writes past the requested count.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <vector>

#include "support/hex.h"
#include "utils/aes.h"
#include "utils/aes256.h"
#include "utils/ccrf.h"
#include "utils/crh.h"
#include "utils/prg128.h"

using namespace vesk;
using vesk_test::block_from_hex;
using vesk_test::to_hex;

namespace {

// Reference AES-ECB from libcrypto.
block128 openssl_ecb(const uint8_t* key, int key_bits, block128 in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // ECB takes no IV, hence the last null. Any key_bits other than 128 selects AES-256, so key must
  // then point to 32 bytes.
  EVP_EncryptInit_ex(ctx, key_bits == 128 ? EVP_aes_128_ecb() : EVP_aes_256_ecb(), nullptr, key, nullptr);
  // Exactly one full block goes in and one comes out, so neither padding nor a final call is
  // needed.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  block128 out;
  int len = 0;
  EVP_EncryptUpdate(ctx, reinterpret_cast<uint8_t*>(&out), &len, reinterpret_cast<const uint8_t*>(&in), 16);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

}  // namespace

TEST(Aes, KeyExpansionMatchesStandardAppendix) {
  AES_KEY k;
  AES_set_encrypt_key(block_from_hex<block128>("2b3f4c92420bce57e3989dce43c2c7c5"), &k);
  EXPECT_EQ(k.rounds, 10);
  EXPECT_EQ(to_hex(k.rd_key[1]), "a0fafe1788542cb123a339392a6c7605");
  EXPECT_EQ(to_hex(k.rd_key[10]), "d014f9a8c9ee2589e13f0cc8b6630ca6");

  block128 rk[15];
  // AES-256 has 14 rounds and so 15 round keys. The 32-byte key itself fills the first two, which
  // makes rk[2] the first derived one.
  aes_key_setup_enc(rk, block_from_hex<block256>("603e01f07fb708a8cd9928c3910cfcdb4f14896a908d0f7920f142acd9071d5f"));
  EXPECT_EQ(to_hex(rk[0]), "603deb1015ca71be2b73aef0857d7781");
  EXPECT_EQ(to_hex(rk[1]), "1f352c073b6108d72d9810a30914dff4");
  EXPECT_EQ(to_hex(rk[2]), "9ba354118e6925afa51a8b5f2067fcde");
  EXPECT_EQ(to_hex(rk[14]), "fe4890d1e6188d0b046df344706c631e");
}

TEST(Aes, EncryptionMatchesStandardVectors) {
  const block128 pt = block_from_hex<block128>("00112233445566778899aabbccddeeff");
  AES_KEY k128;
  AES_set_encrypt_key(block_from_hex<block128>("009e604a6e419cd6a010ed980eea3d8a"), &k128);
  // Odd counts exercise both the groups of eight and the tail.
  for (size_t n : {1, 8, 13}) {
    // Encryption is in place and ECB treats blocks independently, so every copy of the plaintext
    // must become the same ciphertext.
    std::vector<block128> b(n, pt);
    AES_ecb_encrypt_blks(b.data(), n, &k128);
    for (auto& x : b) EXPECT_EQ(to_hex(x), "69c4e0d86a7b0430d8cdb78070b4c55a");
  }
  AESNI_KEY k256;
  aes_key_setup_enc(k256.rd_key,
                    block_from_hex<block256>("009e604a6e419cd6a010ed980eea3d8a101112131415161718191a1b1c1d1e1f"));
  // The key setup is given only the round key array and cannot set the round count, so it is
  // filled in by hand before the key is used.
  k256.rounds = 14;
  // 11 is one group of eight and a tail of three.
  for (unsigned n : {1u, 8u, 11u}) {
    std::vector<block128> b(n, pt);
    AESNI_ecb_encrypt_blks(b.data(), n, &k256);
    for (auto& x : b) EXPECT_EQ(to_hex(x), "8ea2b7ca516745bfeafc49904b496089");
  }
}

// Each of the eight blocks has its own key, so a mix-up between lanes shows as a mismatch. The
// schedules are compared with single expansions and the ciphertexts with libcrypto.
TEST(Aes, EightKeySchedulesMatchSingleExpansion) {
  PRG128 prg;
  block256 keys[8];
  prg.random_block(keys, 8);
  AESNI_KEY ks[8];
  AES_256_ks8(keys, ks);
  block128 blks[8];
  prg.random_block(blks, 8);
  block128 expect[8];
  for (int j = 0; j < 8; ++j) {
    AESNI_KEY single;
    aes_key_setup_enc(single.rd_key, keys[j]);
    EXPECT_EQ(ks[j].rounds, 14);
    for (int r = 0; r < 15; ++r) EXPECT_TRUE(equal_block(single.rd_key[r], ks[j].rd_key[r]));
    // The expected value has to be taken now, as the call after the loop overwrites blks in place.
    expect[j] = openssl_ecb(reinterpret_cast<const uint8_t*>(&keys[j]), 256, blks[j]);
  }
  AESNI_ecb_encrypt_blks_ks_x8(blks, 8, ks);
  for (int j = 0; j < 8; ++j) EXPECT_TRUE(equal_block(blks[j], expect[j]));
}

TEST(Aes, CcrfEncryptsOneUnderEachPad) {
  PRG128 prg;
  for (int n : {0, 1, 8, 9, 15, 16}) {
    // The extra element holds the sentinel in out, and keeps both vectors non-empty when n is 0.
    std::vector<block256> keys(static_cast<size_t>(n) + 1);
    prg.random_block(keys.data(), n);
    std::vector<block128> out(static_cast<size_t>(n) + 1, zero_block());
    const block128 sentinel = make_block128(7, 7);
    out[n] = sentinel;
    CCRF(out.data(), keys.data(), n);
    // Key i is the AES-256 key and the constant block `one` the plaintext, so each output depends
    // on its own key alone.
    for (int i = 0; i < n; ++i)
      EXPECT_TRUE(equal_block(out[i], openssl_ecb(reinterpret_cast<const uint8_t*>(&keys[i]), 256, one)))
          << "n=" << n << " i=" << i;
    EXPECT_TRUE(equal_block(out[n], sentinel)) << "CCRF wrote past n=" << n;
  }
}

TEST(Aes, CrhIsAesXorInputAndMayAlias) {
  CRH crh;
  PRG128 prg;
  // 2049 is one more than a multiple of eight, which leaves a tail of one block; the additional
  // element is for the sentinel.
  std::vector<block128> in(2049 + 1), out(2049 + 1);
  prg.random_block(in.data(), 2049);
  const block128 sentinel = make_block128(1, 2);
  out[2049] = sentinel;
  crh.Hn(out.data(), in.data(), 2049);
  // Round key 0 of AES-128 is the cipher key itself, so the reference can take it from the
  // expanded schedule.
  const uint8_t* key = reinterpret_cast<const uint8_t*>(&crh.key.rd_key[0]);
  for (int i : {0, 1, 7, 8, 2047, 2048})
    EXPECT_TRUE(equal_block(out[i], xor_block(openssl_ecb(key, 128, in[i]), in[i])));
  EXPECT_TRUE(equal_block(out[2049], sentinel));

  std::vector<block128> same(in.begin(), in.begin() + 2048);
  // Input and output are the same array here. The result must equal the out-of-place one above, so
  // no input may be overwritten before its last use.
  crh.H<2048>(same.data(), same.data());
  for (int i = 0; i < 2048; ++i) ASSERT_TRUE(equal_block(same[i], out[i]));

  // out[0] still holds the earlier hash, which the loop above found equal to same[0], so any write
  // would show.
  crh.Hn(out.data(), in.data(), 0);  // writes nothing
  EXPECT_TRUE(equal_block(out[0], same[0]));
}
