#pragma once
// Key sets, ciphertext frames and noise flooding shared by the HE layers.
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <vector>

#include "bfv/bfv.h"
#include "utils/error.h"
#include "utils/net_io.h"

// BOB generates the keys and sends their public part; ALICE receives them.
void generate_new_keys(int party, vesk::NetIO* io, int slot_count, bfv::SEALContext*& context_,
                       bfv::Encryptor*& encryptor_, bfv::Decryptor*& decryptor_, bfv::Evaluator*& evaluator_,
                       bfv::BatchEncoder*& encoder_, bfv::GaloisKeys*& gal_keys_, bfv::RelinKeys*& relin_keys_,
                       bfv::Ciphertext*& zero_, bool verbose = false);

void generate_new_keys_ctpt(int party, vesk::NetIO* io, int slot_count, bfv::SEALContext*& context_,
                            bfv::Encryptor*& encryptor_, bfv::Decryptor*& decryptor_, bfv::Evaluator*& evaluator_,
                            bfv::BatchEncoder*& encoder_, bfv::GaloisKeys*& gal_keys_, bfv::RelinKeys*& relin_keys_,
                            bfv::Ciphertext*& zero_, bool verbose = false);

void generate_new_keys_galder(int party, vesk::NetIO* io, int slot_count, bfv::SEALContext*& context_,
                              bfv::Encryptor*& encryptor_, bfv::Decryptor*& decryptor_, bfv::Evaluator*& evaluator_,
                              bfv::BatchEncoder*& encoder_, bfv::Ciphertext*& zero_, bool verbose = false);

// Releases the party's encoder, evaluator, encryptor and, for BOB, the decryptor, for ALICE the
// zero ciphertext and the Galois keys; resets those handles.
void free_keys(int party, bfv::Encryptor*& encryptor_, bfv::Decryptor*& decryptor_, bfv::Evaluator*& evaluator_,
               bfv::BatchEncoder*& encoder_, bfv::GaloisKeys*& gal_keys_, bfv::Ciphertext*& zero_);

// The same, and also the context and the relinearisation keys, so that key sets made per call
// leave nothing behind.
void free_keys(int party, bfv::SEALContext*& context_, bfv::Encryptor*& encryptor_, bfv::Decryptor*& decryptor_,
               bfv::Evaluator*& evaluator_, bfv::BatchEncoder*& encoder_, bfv::GaloisKeys*& gal_keys_,
               bfv::RelinKeys*& relin_keys_, bfv::Ciphertext*& zero_);

void free_keys_galder(int party, bfv::Encryptor*& encryptor_, bfv::Decryptor*& decryptor_,
                      bfv::Evaluator*& evaluator_, bfv::BatchEncoder*& encoder_, bfv::Ciphertext*& zero_);

// The same, and also the context.
void free_keys_galder(int party, bfv::SEALContext*& context_, bfv::Encryptor*& encryptor_,
                      bfv::Decryptor*& decryptor_, bfv::Evaluator*& evaluator_, bfv::BatchEncoder*& encoder_,
                      bfv::Ciphertext*& zero_);

// The eight handles of one key set, as generate_new_keys makes them and free_keys releases them.
struct HEKeySet {
  bfv::SEALContext* context = nullptr;
  bfv::Encryptor* encryptor = nullptr;
  bfv::Decryptor* decryptor = nullptr;
  bfv::Evaluator* evaluator = nullptr;
  bfv::BatchEncoder* encoder = nullptr;
  bfv::GaloisKeys* gal_keys = nullptr;
  bfv::RelinKeys* relin_keys = nullptr;
  bfv::Ciphertext* zero = nullptr;

  void generate(int party, vesk::NetIO* io, int slot_count, bool verbose = false) {
    generate_new_keys(party, io, slot_count, context, encryptor, decryptor, evaluator, encoder, gal_keys, relin_keys,
                      zero, verbose);
  }
  void release(int party) {
    free_keys(party, context, encryptor, decryptor, evaluator, encoder, gal_keys, relin_keys, zero);
  }
};

// Loads one frame of the peer's: `load` returns whether the frame filled its announced size. A frame
// the loader refuses ends the party with "error: malformed <frame>: <reason>". Memory refused while
// loading is this party's, not the frame's: it goes on as std::bad_alloc, as any refusal in the
// layer does, and so ends the party with the layer's memory line where nothing catches it.
template <typename Load>
void load_frame(const char* frame, const char* unfilled, Load&& load) {
  try {
    if (!load()) vesk::fatal_line("error: malformed %s: %s\n", frame, unfilled);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    vesk::fatal_line("error: malformed %s: %s\n", frame, e.what());
  }
}

void send_ciphertext(vesk::NetIO* io, bfv::Ciphertext& ct);
void recv_ciphertext(bfv::SEALContext* context, vesk::NetIO* io, bfv::Ciphertext& ct);
void send_encrypted_vector(vesk::NetIO* io, std::vector<bfv::Ciphertext>& ct_vec);
void recv_encrypted_vector(bfv::SEALContext* context, vesk::NetIO* io, std::vector<bfv::Ciphertext>& ct_vec);

// Adds uniform noise of `noise_bits` bits to the first polynomial; the plaintext is unchanged.
void flood_ciphertext(bfv::Ciphertext& ct, std::shared_ptr<const bfv::SEALContext::ContextData>& context_data,
                      uint32_t noise_bits, bfv::MemoryPoolHandle pool = bfv::MemoryManager::GetPool());

// One uniform value of `bitlen` bits per coefficient, reduced modulo each prime of the level.
void set_poly_coeffs_uniform(uint64_t* poly, uint32_t bitlen, std::shared_ptr<bfv::UniformRandomGenerator> random,
                             std::shared_ptr<const bfv::SEALContext::ContextData>& context_data);

void test_util();

// ALICE's verdict of an optional end-to-end check: one green line, or a red line and the warning.
void print_verification(bool pass);

// Upper bounds on what a context can serialise, used to vet sizes announced by the peer.
uint64_t max_ciphertext_frame_bytes(const bfv::SEALContext& context);
void max_key_frame_bytes(const bfv::SEALContext& context, uint64_t& pk_max, uint64_t& gk_max, uint64_t& rk_max);

// A word read as signed 64-bit, mapped into [0, p): ((v rem p) + p) rem p.
inline uint64_t signed_mod_p(uint64_t v, uint64_t p) {
  const int64_t sp = static_cast<int64_t>(p);
  return static_cast<uint64_t>(((static_cast<int64_t>(v) % sp) + sp) % sp);
}

// A field word read as a signed residue: v - p above floor(p / 2) (signed comparison), else v.
inline uint64_t centred_mod_p(uint64_t v, uint64_t p) {
  return static_cast<int64_t>(v) > static_cast<int64_t>(p / 2) ? v - p : v;
}

// The smallest power of two not below v (1 for v <= 1); exact, where a floating logarithm is not
// for every size.
inline int64_t next_pow2(int64_t v) {
  int64_t r = 1;
  while (r < v) r <<= 1;
  return r;
}
