/*
 * Builds, transfers and frees the BFV objects of both parties, and moves ciphertexts as
 * size-prefixed compressed frames. Each party constructs the context locally; BOB then makes the
 * keys, sends the public part and keeps a decryptor, while ALICE checks the announced sizes
 * against bounds from her own context, loads the keys and prepares an encryption of zero. Frames
 * carry a size but no type, so sends and receives must pair up in the same order. Noise flooding
 * works directly on a ciphertext's residues.
 */
#include "LinearHE/he_support.h"

#include <cstdio>
#include <exception>
#include <iostream>
#include <sstream>
#include <string>

#include "LinearHE/globals.h"
#include "utils/check.h"
#include "utils/constants.h"
#include "utils/error.h"

namespace {

// While BOB makes the keys, ALICE makes ready the memory they will take once loaded (one block
// per key component of the default set): fresh pages cost more than the loading itself, and
// this side is idle until the keys arrive.
void reserve_key_memory(const bfv::SEALContext& context) {
  const auto key = context.key_context_data();
  const size_t n = key->parms().poly_modulus_degree();
  const size_t k = key->parms().coeff_modulus().size();
  // The key level holds all the primes, the first data level lacks the last one; key switching
  // needs one component per data prime.
  const size_t decomp = context.first_context_data()->parms().coeff_modulus().size();
  size_t log_n = 0;
  while ((size_t(1) << log_n) < n) ++log_n;
  // Galois keys take 2 * log_n - 1 elements of decomp components each, relinearisation keys
  // another decomp, the public key one. With n = 8192 and four primes, log_n = 13 and decomp = 3,
  // so 25 * 3 + 3 + 1 = 79 blocks of 2 * 4 * 8192 * 8 = 524288 bytes.
  const size_t components = (2 * log_n - 1) * decomp + decomp + 1;
  bfv::MemoryManager::GetPool().pool().reserve(2 * k * n * sizeof(uint64_t), components);
}

// One party's part of a key set; the coefficient modulus is the only difference between the
// exchanges with batching.
void make_key_set(int party, vesk::NetIO* io, int slot_count, const std::vector<int>& bit_sizes,
                  bfv::SEALContext*& context_, bfv::Encryptor*& encryptor_, bfv::Decryptor*& decryptor_,
                  bfv::Evaluator*& evaluator_, bfv::BatchEncoder*& encoder_, bfv::GaloisKeys*& gal_keys_,
                  bfv::RelinKeys*& relin_keys_, bfv::Ciphertext*& zero_, bool verbose) {
  const size_t n = static_cast<size_t>(slot_count);
  bfv::EncryptionParameters parms(bfv::scheme_type::bfv);
  parms.set_poly_modulus_degree(n);
  // The primes follow deterministically from the degree and the sizes, so both parties reach the
  // same context without sending it. If slot_count differed between them, ALICE could not load
  // BOB's keys.
  parms.set_coeff_modulus(bfv::CoeffModulus::Create(n, bit_sizes));
  parms.set_plain_modulus(prime_mod);
  context_ = new bfv::SEALContext(parms, true, bfv::sec_level_type::tc128);
  // Batching needs prime_mod to be congruent to 1 modulo 2n; otherwise this constructor throws.
  encoder_ = new bfv::BatchEncoder(*context_);
  evaluator_ = new bfv::Evaluator(*context_);

  // gal_keys_, relin_keys_ and zero_ stay untouched for BOB, and decryptor_ for ALICE, so the
  // caller must pass in null handles, as HEKeySet does.
  if (party == BOB) {
    bfv::KeyGenerator keygen(*context_);
    bfv::SecretKey sec_key = keygen.secret_key();
    bfv::PublicKey pub_key;
    keygen.create_public_key(pub_key);
    bfv::GaloisKeys gal_keys;
    keygen.create_galois_keys(gal_keys);
    bfv::RelinKeys relin_keys;
    keygen.create_relin_keys(relin_keys);

    // The three frames written back to back into one buffer, sent as one block.
    const auto zstd = bfv::compr_mode_type::zstd;
    const size_t pk_room = static_cast<size_t>(pub_key.save_size(zstd));
    const size_t gk_room = static_cast<size_t>(gal_keys.save_size(zstd));
    const size_t rk_room = static_cast<size_t>(relin_keys.save_size(zstd));
    bfv::util::PoolBytes block(pk_room + gk_room + rk_room);
    auto* out = reinterpret_cast<bfv::seal_byte*>(block.data());
    const uint64_t pk_size = static_cast<uint64_t>(pub_key.save(out, pk_room, zstd));
    // save_size is only an upper bound, so the offsets use the sizes actually written. That leaves
    // no gap between frames, and ALICE finds the second at pk_size and the third at pk_size +
    // gk_size.
    const uint64_t gk_size = static_cast<uint64_t>(gal_keys.save(out + pk_size, gk_room, zstd));
    const uint64_t rk_size = static_cast<uint64_t>(relin_keys.save(out + pk_size + gk_size, rk_room, zstd));

    io->send_data(&pk_size, sizeof(uint64_t));
    io->send_data(&gk_size, sizeof(uint64_t));
    io->send_data(&rk_size, sizeof(uint64_t));
    io->send_data(block.data(), pk_size + gk_size + rk_size);

    encryptor_ = new bfv::Encryptor(*context_, pub_key);
    decryptor_ = new bfv::Decryptor(*context_, sec_key);
  } else {
    reserve_key_memory(*context_);
    uint64_t pk_size = 0, gk_size = 0, rk_size = 0;
    io->recv_data(&pk_size, sizeof(uint64_t));
    io->recv_data(&gk_size, sizeof(uint64_t));
    io->recv_data(&rk_size, sizeof(uint64_t));
    uint64_t pk_max = 0, gk_max = 0, rk_max = 0;
    // The bounds come from ALICE's own context, and the check precedes the allocation because the
    // announced sizes decide how much memory is taken and how many bytes are awaited.
    max_key_frame_bytes(*context_, pk_max, gk_max, rk_max);
    // Each bound is far below 2^62, so once each size is within its bound the sum cannot wrap.
    if (pk_size == 0 || gk_size == 0 || rk_size == 0 || pk_size > pk_max || gk_size > gk_max || rk_size > rk_max) {
      vesk::error("error: malformed key frame: a serialised key size is zero or larger than this context allows");
    }
    const uint64_t total = pk_size + gk_size + rk_size;
    bfv::util::PoolBytes bytes(total);
    io->recv_data(bytes.data(), total);
    const auto* block = reinterpret_cast<const bfv::seal_byte*>(bytes.data());

    bfv::PublicKey pub_key;
    gal_keys_ = new bfv::GaloisKeys();
    relin_keys_ = new bfv::RelinKeys();
    // Each load must consume exactly its announced size, as the next frame is located by it. The
    // && chain stops at the first mismatch, and load_frame makes that, or a loader exception other
    // than std::bad_alloc, fatal.
    load_frame("key frame", "a key does not fill its announced size", [&] {
      return static_cast<uint64_t>(pub_key.load(*context_, block, pk_size)) == pk_size &&
             static_cast<uint64_t>(gal_keys_->load(*context_, block + pk_size, gk_size)) == gk_size &&
             static_cast<uint64_t>(relin_keys_->load(*context_, block + pk_size + gk_size, rk_size)) == rk_size;
    });
    // Gives up the receive buffer before the encryptor and zero_ are built, to keep the memory
    // peak down; block must not be used from here on.
    bytes = bfv::util::PoolBytes();

    encryptor_ = new bfv::Encryptor(*context_, pub_key);
    std::vector<uint64_t> pod_matrix(n, 0ULL);
    bfv::Plaintext tmp;
    encoder_->encode(pod_matrix, tmp);
    zero_ = new bfv::Ciphertext;
    encryptor_->encrypt(tmp, *zero_);
  }
  if (verbose) std::cout << "Keys Generated (slot_count: " << slot_count << ")" << std::endl;
}

// Receives one frame after vetting its announced size against the context.
void recv_frame(bfv::SEALContext* context, vesk::NetIO* io, bfv::Ciphertext& ct) {
  uint64_t ct_size = 0;
  io->recv_data(&ct_size, sizeof(uint64_t));
  if (ct_size == 0 || ct_size > max_ciphertext_frame_bytes(*context)) {
    vesk::error("error: malformed ciphertext frame: size is zero or larger than this context allows");
  }
  bfv::util::PoolBytes buf(ct_size);
  io->recv_data(buf.data(), ct_size);
  load_frame("ciphertext frame", "the ciphertext does not fill its announced size", [&] {
    return static_cast<uint64_t>(ct.load(*context, reinterpret_cast<const bfv::seal_byte*>(buf.data()), ct_size)) ==
           ct_size;
  });
}

}  // namespace

uint64_t max_ciphertext_frame_bytes(const bfv::SEALContext& context) {
  // Two polynomials at the first data level, as unpacked 64-bit words, plus room for the header
  // and the compressor's worst case; packing alone keeps every real frame below this.
  const auto cd = context.first_context_data();
  const uint64_t n = cd->parms().poly_modulus_degree();
  const uint64_t k = cd->parms().coeff_modulus().size();
  // With n = 8192 and three data primes this is 2 * 8192 * 3 * 8 + 4096 = 397312 bytes. The factor
  // 2 assumes ciphertexts of two polynomials, so a three-polynomial product should be relinearised
  // before it is sent.
  return 2 * n * k * 8 + 4096;
}

void max_key_frame_bytes(const bfv::SEALContext& context, uint64_t& pk_max, uint64_t& gk_max, uint64_t& rk_max) {
  const auto key = context.key_context_data();
  const uint64_t n = key->parms().poly_modulus_degree();
  const uint64_t k = key->parms().coeff_modulus().size();
  const uint64_t decomp = context.first_context_data()->parms().coeff_modulus().size();
  const uint64_t poly = n * k * 8;
  // The Galois keys of the default set: 2 log2(N) - 1 elements.
  uint64_t log_n = 0;
  while ((uint64_t(1) << log_n) < n) ++log_n;
  const uint64_t gal_count = 2 * log_n - 1;
  pk_max = 2 * poly + 4096;
  // Each Galois element has two key-level polynomials per data prime, and the last term adds slack
  // for each polynomial. For n = 8192 and four primes, poly = 262144 and gal_count = 25, giving 25
  // * 3 * 2 * 262144 + 200 + 4096 + 150 * 2112 = 39642696 bytes.
  gk_max = gal_count * decomp * 2 * poly + 8 * gal_count + 4096 + gal_count * decomp * 2 * (poly / 128 + 64);
  rk_max = decomp * 2 * poly + 4096 + decomp * 2 * (poly / 128 + 64);
}

void generate_new_keys(int party, vesk::NetIO* io, int slot_count, bfv::SEALContext*& context_,
                       bfv::Encryptor*& encryptor_, bfv::Decryptor*& decryptor_, bfv::Evaluator*& evaluator_,
                       bfv::BatchEncoder*& encoder_, bfv::GaloisKeys*& gal_keys_, bfv::RelinKeys*& relin_keys_,
                       bfv::Ciphertext*& zero_, bool verbose) {
  // 218 bits in total, the 128-bit security limit for degree 8192. The last prime is reserved for
  // key switching, which leaves 54 + 54 + 55 = 163 bits for ciphertexts.
  make_key_set(party, io, slot_count, {54, 54, 55, 55}, context_, encryptor_, decryptor_, evaluator_, encoder_,
               gal_keys_, relin_keys_, zero_, verbose);
}

void generate_new_keys_ctpt(int party, vesk::NetIO* io, int slot_count, bfv::SEALContext*& context_,
                            bfv::Encryptor*& encryptor_, bfv::Decryptor*& decryptor_, bfv::Evaluator*& evaluator_,
                            bfv::BatchEncoder*& encoder_, bfv::GaloisKeys*& gal_keys_, bfv::RelinKeys*& relin_keys_,
                            bfv::Ciphertext*& zero_, bool verbose) {
  // 109 bits in total, the 128-bit security limit for degree 4096. Ciphertexts keep only the
  // 54-bit prime, so there is far less room for noise than with four primes.
  make_key_set(party, io, slot_count, {54, 55}, context_, encryptor_, decryptor_, evaluator_, encoder_, gal_keys_,
               relin_keys_, zero_, verbose);
}

void generate_new_keys_galder(int party, vesk::NetIO* io, int slot_count, bfv::SEALContext*& context_,
                              bfv::Encryptor*& encryptor_, bfv::Decryptor*& decryptor_, bfv::Evaluator*& evaluator_,
                              bfv::BatchEncoder*& encoder_, bfv::Ciphertext*& zero_, bool verbose) {
  const size_t n = static_cast<size_t>(slot_count);
  bfv::EncryptionParameters parms(bfv::scheme_type::bfv);
  parms.set_poly_modulus_degree(n);
  // Also 109 bits, but split so that ciphertexts keep 60 of them; the 49-bit prime is present only
  // at the key level.
  parms.set_coeff_modulus(bfv::CoeffModulus::Create(n, {60, 49}));
  parms.set_plain_modulus(prime_mod);
  context_ = new bfv::SEALContext(parms, true, bfv::sec_level_type::tc128);
  // There is no batching in this key set; the null handle lets free_keys_galder delete it without
  // effect.
  encoder_ = nullptr;
  evaluator_ = new bfv::Evaluator(*context_);

  if (party == BOB) {
    bfv::KeyGenerator keygen(*context_);
    bfv::SecretKey sec_key = keygen.secret_key();
    bfv::PublicKey pub_key;
    keygen.create_public_key(pub_key);
    std::stringstream os;
    pub_key.save(os, bfv::compr_mode_type::zstd);
    const uint64_t pk_size = static_cast<uint64_t>(os.tellp());
    const std::string block = os.str();
    io->send_data(&pk_size, sizeof(uint64_t));
    io->send_data(block.data(), block.size());
    encryptor_ = new bfv::Encryptor(*context_, pub_key);
    decryptor_ = new bfv::Decryptor(*context_, sec_key);
  } else {
    uint64_t pk_size = 0;
    io->recv_data(&pk_size, sizeof(uint64_t));
    uint64_t pk_max = 0, gk_max = 0, rk_max = 0;
    max_key_frame_bytes(*context_, pk_max, gk_max, rk_max);
    if (pk_size == 0 || pk_size > pk_max) {
      vesk::error("error: malformed key frame: the public key size is zero or larger than this context allows");
    }
    std::unique_ptr<bfv::seal_byte[]> block(new bfv::seal_byte[pk_size]);
    io->recv_data(block.get(), pk_size);
    bfv::PublicKey pub_key;
    load_frame("key frame", "the public key does not fill its announced size",
               [&] { return static_cast<uint64_t>(pub_key.load(*context_, block.get(), pk_size)) == pk_size; });
    encryptor_ = new bfv::Encryptor(*context_, pub_key);
    // A default-constructed Plaintext is the zero polynomial, so zero_ becomes an encryption of
    // zero without an encoder.
    bfv::Plaintext empty;
    zero_ = new bfv::Ciphertext;
    encryptor_->encrypt(empty, *zero_);
  }
  if (verbose) std::cout << "Keys Generated (slot_count: " << slot_count << ")" << std::endl;
}

void free_keys(int party, bfv::Encryptor*& encryptor_, bfv::Decryptor*& decryptor_, bfv::Evaluator*& evaluator_,
               bfv::BatchEncoder*& encoder_, bfv::GaloisKeys*& gal_keys_, bfv::Ciphertext*& zero_) {
  free_keys_galder(party, encryptor_, decryptor_, evaluator_, encoder_, zero_);
  if (party != BOB) {
    delete gal_keys_;
    gal_keys_ = nullptr;
  }
}

void free_keys(int party, bfv::SEALContext*& context_, bfv::Encryptor*& encryptor_, bfv::Decryptor*& decryptor_,
               bfv::Evaluator*& evaluator_, bfv::BatchEncoder*& encoder_, bfv::GaloisKeys*& gal_keys_,
               bfv::RelinKeys*& relin_keys_, bfv::Ciphertext*& zero_) {
  free_keys(party, encryptor_, decryptor_, evaluator_, encoder_, gal_keys_, zero_);
  if (party == ALICE) {
    delete relin_keys_;
    relin_keys_ = nullptr;
  }
  // Last: the other objects were built on it.
  delete context_;
  context_ = nullptr;
}

void free_keys_galder(int party, bfv::Encryptor*& encryptor_, bfv::Decryptor*& decryptor_,
                      bfv::Evaluator*& evaluator_, bfv::BatchEncoder*& encoder_, bfv::Ciphertext*& zero_) {
  // Deleting null does nothing and each handle is reset afterwards, so a repeated call or a key
  // set without an encoder is harmless.
  delete encoder_;
  encoder_ = nullptr;
  delete evaluator_;
  evaluator_ = nullptr;
  delete encryptor_;
  encryptor_ = nullptr;
  if (party == BOB) {
    delete decryptor_;
    decryptor_ = nullptr;
  } else {
    delete zero_;
    zero_ = nullptr;
  }
}

void free_keys_galder(int party, bfv::SEALContext*& context_, bfv::Encryptor*& encryptor_,
                      bfv::Decryptor*& decryptor_, bfv::Evaluator*& evaluator_, bfv::BatchEncoder*& encoder_,
                      bfv::Ciphertext*& zero_) {
  free_keys_galder(party, encryptor_, decryptor_, evaluator_, encoder_, zero_);
  delete context_;
  context_ = nullptr;
}

void send_ciphertext(vesk::NetIO* io, bfv::Ciphertext& ct) {
  const auto zstd = bfv::compr_mode_type::zstd;
  // The buffer has room for the worst case, but only the ct_size bytes written are sent: eight
  // bytes of size, then the payload.
  bfv::util::PoolBytes buf(static_cast<size_t>(ct.save_size(zstd)));
  const uint64_t ct_size =
      static_cast<uint64_t>(ct.save(reinterpret_cast<bfv::seal_byte*>(buf.data()), buf.size(), zstd));
  io->send_data(&ct_size, sizeof(uint64_t));
  io->send_data(buf.data(), ct_size);
}

void recv_ciphertext(bfv::SEALContext* context, vesk::NetIO* io, bfv::Ciphertext& ct) { recv_frame(context, io, ct); }

void send_encrypted_vector(vesk::NetIO* io, std::vector<bfv::Ciphertext>& ct_vec) {
  VESK_ASSERT(ct_vec.size() > 0);
  for (size_t ct_idx = 0; ct_idx < ct_vec.size(); ct_idx++) send_ciphertext(io, ct_vec[ct_idx]);
}

// The number of ciphertexts is not transmitted. The caller must size ct_vec to the sender's length
// beforehand, or one party waits for frames that never come or leaves some unread.
void recv_encrypted_vector(bfv::SEALContext* context, vesk::NetIO* io, std::vector<bfv::Ciphertext>& ct_vec) {
  VESK_ASSERT(ct_vec.size() > 0);
  for (size_t ct_idx = 0; ct_idx < ct_vec.size(); ct_idx++) recv_frame(context, io, ct_vec[ct_idx]);
}

void set_poly_coeffs_uniform(uint64_t* poly, uint32_t bitlen, std::shared_ptr<bfv::UniformRandomGenerator> random,
                             std::shared_ptr<const bfv::SEALContext::ContextData>& context_data) {
  VESK_ASSERT(bitlen < 128 && bitlen > 0);
  const auto& parms = context_data->parms();
  const auto& coeff_modulus = parms.coeff_modulus();
  const size_t coeff_count = parms.poly_modulus_degree();
  const size_t coeff_mod_count = coeff_modulus.size();
  // Below 64 bits this masks the whole value, from 64 up only the high word. bitlen = 70 gives 70
  // % 64 = 6 and mask 63, so v < 2^70; bitlen = 64 gives mask 0, so v is just the low word.
  const uint64_t bitlen_mask = (uint64_t(1) << (bitlen % 64)) - 1;

  for (size_t i = 0; i < coeff_count; i++) {
    unsigned __int128 v;
    if (bitlen < 64) {
      const uint64_t w1 = random->generate();
      const uint64_t w2 = random->generate();
      v = ((w1 << 32) | w2) & bitlen_mask;
    } else {
      const uint64_t w1 = random->generate();
      const uint64_t w2 = random->generate();
      const uint64_t w3 = random->generate();
      const uint64_t w4 = random->generate();
      const uint64_t low = (w1 << 32) | w2;
      const uint64_t high = ((w3 << 32) | w4) & bitlen_mask;
      v = (static_cast<unsigned __int128>(high) << 64) | low;
    }
    for (size_t j = 0; j < coeff_mod_count; j++) {
      // The same integer is reduced by each prime, so the residues describe one small coefficient;
      // separate draws per prime would describe a value spread over the whole modulus. The
      // residues for prime j start at j * coeff_count.
      poly[i + j * coeff_count] = static_cast<uint64_t>(v % coeff_modulus[j].value());
    }
  }
}

// context_data must belong to the level ct is at, because its degree and prime count set the
// strides through ct's data. ct must be in coefficient form, where a small added value remains
// small noise.
void flood_ciphertext(bfv::Ciphertext& ct, std::shared_ptr<const bfv::SEALContext::ContextData>& context_data,
                      uint32_t noise_bits, bfv::MemoryPoolHandle pool) {
  const auto& parms = context_data->parms();
  const auto& coeff_modulus = parms.coeff_modulus();
  const size_t coeff_count = parms.poly_modulus_degree();
  const size_t coeff_mod_count = coeff_modulus.size();

  auto noise(bfv::util::allocate_poly(coeff_count, coeff_mod_count, pool));
  std::shared_ptr<bfv::UniformRandomGenerator> random(parms.random_generator()->create());

  // Only the first polynomial: noise on the second would be multiplied by the secret key and
  // overflow the decryption headroom. The mask's fresh encryption already re-randomises it.
  set_poly_coeffs_uniform(noise.get(), noise_bits, random, context_data);
  // Decryption computes c0 + c1 * s, so whatever is added to c0 lands there unscaled; noise_bits
  // must keep it within what the final rounding removes.
  uint64_t* c0 = ct.data(0);
  for (size_t j = 0; j < coeff_mod_count; j++) {
    const uint64_t q = coeff_modulus[j].value();
    uint64_t* dst = c0 + j * coeff_count;
    const uint64_t* src = noise.get() + j * coeff_count;
    for (size_t i = 0; i < coeff_count; i++) {
      // Both terms are below q, and the primes chosen here have at most 60 bits, so the sum cannot
      // wrap and one subtraction restores [0, q). With q = 17, 12 + 9 = 21 becomes 4.
      const uint64_t s = dst[i] + src[i];
      dst[i] = s >= q ? s - q : s;
    }
  }
}

void test_util() { std::cout << "test util" << std::endl; }

void print_verification(bool pass) {
  if (pass) {
    std::cout << "\033[32m" << "[Server] Successful Operation" << "\033[0m" << std::endl;
  } else {
    std::cout << "\033[31m" << "[Server] Failed Operation" << "\033[0m" << std::endl;
    // The red switched on here is reset only at the end of the last line, so the lines between
    // stay coloured.
    std::cout << "\033[31m" << "WARNING: The implementation assumes that the computation" << std::endl;
    std::cout << "performed locally by the server (on the model and its input share)" << std::endl;
    std::cout << "fits in a 64-bit integer. The failed operation could be a result" << std::endl;
    std::cout << "of overflowing the bound." << "\033[0m" << std::endl;
  }
}
