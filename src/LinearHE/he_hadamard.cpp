/*
 * Multiplies two vectors entry by entry when one is additively shared modulo prime_mod and the
 * other is ALICE's in the clear, leaving each party a share of the products. BOB encrypts his
 * shares in slot-packed chunks; ALICE multiplies them by her weights, adds a random mask and sends
 * them back for BOB to decrypt. ALICE's share is her own local product minus that mask, so the
 * masks cancel when the shares are added. Both parties use the key set made at construction, and
 * must call with the same size because it fixes how many ciphertexts travel.
 */
#include "LinearHE/he_hadamard.h"

#include <algorithm>
#include <iostream>

#include "LinearHE/globals.h"
#include "utils/constants.h"
#include "utils/prg128.h"

namespace {
// Fixed at load time from the calling program's definition of bitlength.
int SMUDGING_BITLEN = 100 - bitlength;
}  // namespace

ElemWiseProdField::ElemWiseProdField(int party, vesk::NetIO* io) : party(party), io(io) {
  slot_count = 8192;
  keys.generate(party, io, slot_count);
}

ElemWiseProdField::~ElemWiseProdField() {
  keys.release(party);
}

// Multiplies in 64-bit words without reducing modulo prime_mod, so the caller reduces the result.
// The shorter input sets the length.
std::vector<uint64_t> ElemWiseProdField::ideal_functionality(std::vector<uint64_t>& in_a,
                                                             std::vector<uint64_t>& in_b) {
  const size_t n = std::min(in_a.size(), in_b.size());
  std::vector<uint64_t> result(n);
  for (size_t i = 0; i < n; i++) result[i] = in_a[i] * in_b[i];
  return result;
}

// BOB's in_b is not read. The vectors a party uses must hold at least size entries, output
// included, since nothing is resized here.
void ElemWiseProdField::elemwise_product(int32_t size, std::vector<uint64_t>& in_a, std::vector<uint64_t>& in_b,
                                         std::vector<uint64_t>& output, bool verify_output, bool verbose) {
  (void)verbose;
  // Nothing to multiply: both parties know it, so nothing travels.
  if (size <= 0) return;
  // Exact for every size (a single-precision quotient falls short above 2^24 entries), and in 64
  // bits, since size + slot_count - 1 passes INT_MAX near the largest size.
  const int num_ct = static_cast<int>((int64_t{size} + slot_count - 1) / slot_count);
  const size_t S = static_cast<size_t>(slot_count);
  // The last chunk may be partial: size 10000 gives two ciphertexts, with 8192 and then 1808
  // entries.
  auto chunk_len = [&](int i) { return std::min<size_t>(S, static_cast<size_t>(size) - static_cast<size_t>(i) * S); };

  if (party == BOB) {
    std::vector<bfv::Ciphertext> ct(num_ct);
    for (int i = 0; i < num_ct; i++) {
      std::vector<uint64_t> tmp_vec(S, 0);
      for (size_t j = 0; j < chunk_len(i); j++) tmp_vec[j] = signed_mod_p(in_a[i * S + j], prime_mod);
      bfv::Plaintext pt;
      keys.encoder->encode(tmp_vec, pt);
      keys.encryptor->encrypt(pt, ct[i]);
    }
    // BOB sends before he receives and ALICE does the reverse; both orders must change together,
    // or each side waits for the other.
    send_encrypted_vector(io, ct);

    std::vector<bfv::Ciphertext> enc_result(num_ct);
    recv_encrypted_vector(keys.context, io, enc_result);
    for (int i = 0; i < num_ct; i++) {
      bfv::Plaintext pt;
      keys.decryptor->decrypt(enc_result[i], pt);
      std::vector<uint64_t> tmp_vec(S);
      keys.encoder->decode(pt, tmp_vec);
      for (size_t j = 0; j < chunk_len(i); j++) output[i * S + j] = tmp_vec[j];
    }
    if (verify_output) verify(in_a, nullptr, output);
  } else {
    std::vector<bfv::Plaintext> enc_b(num_ct);
    for (int i = 0; i < num_ct; i++) {
      std::vector<uint64_t> tmp_vec(S, 0);
      for (size_t j = 0; j < chunk_len(i); j++) tmp_vec[j] = signed_mod_p(in_b[i * S + j], prime_mod);
      keys.encoder->encode(tmp_vec, enc_b[i]);
    }

    std::vector<std::vector<uint64_t>> secret_share(num_ct, std::vector<uint64_t>(S));
    std::vector<bfv::Ciphertext> enc_noise(num_ct);
    vesk::PRG128 prg;
    for (int i = 0; i < num_ct; i++) {
      // The mask fills the whole chunk, so padding slots also come back masked; BOB ignores them.
      prg.random_mod_p<uint64_t>(secret_share[i].data(), S, prime_mod);
      bfv::Plaintext pt;
      keys.encoder->encode(secret_share[i], pt);
      keys.encryptor->encrypt(pt, enc_noise[i]);
    }

    std::vector<bfv::Ciphertext> ct(num_ct);
    recv_encrypted_vector(keys.context, io, ct);

    std::vector<bfv::Ciphertext> enc_result(num_ct);
    for (int i = 0; i < num_ct; i++) {
      // A chunk of zero weights skips the multiplication, but still gets the mask below, so BOB
      // decrypts the mask alone.
      if (enc_b[i].is_zero()) {
        enc_result[i] = *keys.zero;
      } else {
        enc_result[i] = ct[i];
        keys.evaluator->multiply_plain_inplace(enc_result[i], enc_b[i]);
      }
      keys.evaluator->add_inplace(enc_result[i], enc_noise[i]);
      keys.evaluator->mod_switch_to_next_inplace(enc_result[i]);
      // Looked up after the switch, because the flooding noise must match the modulus level the
      // ciphertext now has.
      auto level = keys.context->get_context_data(enc_result[i].parms_id());
      flood_ciphertext(enc_result[i], level, static_cast<uint32_t>(SMUDGING_BITLEN), bfv::MemoryManager::GetPool());
      keys.evaluator->mod_switch_to_next_inplace(enc_result[i]);
    }
    send_encrypted_vector(io, enc_result);

    std::vector<uint64_t> centred(size);
    for (int k = 0; k < size; k++) centred[k] = centred_mod_p(in_b[k], prime_mod);
    // ALICE's own product exactly modulo p: a share near 2^40 times a weight passes 64 bits.
    const __int128 p = static_cast<__int128>(prime_mod);
    for (int i = 0; i < num_ct; i++) {
      for (size_t j = 0; j < chunk_len(i); j++) {
        const size_t k = i * S + j;
        const __int128 z = static_cast<__int128>(static_cast<int64_t>(in_a[k])) * static_cast<int64_t>(centred[k]) % p;
        // C++ remainders keep the dividend's sign, hence the second reduction. With p = 17, share
        // 3, weight -2 and mask 15: -6 - 15 = -21, remainder -4, stored as 13. If BOB's share is
        // 5, he gets -10 + 15 = 5, and 13 + 5 = 1 modulo 17, which equals 8 * -2.
        output[k] = static_cast<uint64_t>(((z - secret_share[i][j]) % p + p) % p);
      }
    }
    if (verify_output) verify(in_a, &centred, output);
  }
}

// BOB sends his input and output shares in the clear, and ALICE rebuilds and compares. Her
// vectors' lengths set how much she reads, so they must equal BOB's.
void ElemWiseProdField::verify(std::vector<uint64_t>& in_a, std::vector<uint64_t>* in_b,
                               std::vector<uint64_t>& output) {
  if (party == BOB) {
    io->send_data(in_a.data(), in_a.size() * sizeof(uint64_t));
    io->send_data(output.data(), output.size() * sizeof(uint64_t));
  } else {
    std::vector<uint64_t> u(in_a.size());
    io->recv_data(u.data(), u.size() * sizeof(uint64_t));
    for (size_t k = 0; k < u.size(); k++) u[k] = (u[k] + in_a[k]) % prime_mod;
    std::vector<uint64_t> z = ideal_functionality(u, *in_b);
    std::vector<uint64_t> w(output.size());
    io->recv_data(w.data(), w.size() * sizeof(uint64_t));
    bool pass = true;
    for (size_t k = 0; k < w.size() && k < z.size(); k++) {
      w[k] = (w[k] + output[k]) % prime_mod;
      // The ideal product is read as signed, since weights are centred, so the comparison needs
      // products that fit a signed 64-bit word.
      if (signed_mod_p(z[k], prime_mod) != w[k]) pass = false;
    }
    print_verification(pass);
  }
}
