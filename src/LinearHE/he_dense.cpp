#include "LinearHE/he_dense.h"

#include <algorithm>
#include <cmath>
#include <iostream>

#include "LinearHE/globals.h"
#include "utils/constants.h"
#include "utils/error.h"
#include "utils/prg128.h"

namespace {
// Fixed at load time from the calling program's definition of bitlength.
int SMUDGING_BITLEN = 100 - bitlength;

// Slot of row i's result.
inline size_t result_slot(int i, const FCMetadata& data) {
  const int w = static_cast<int>(next_pow2(data.filter_w));
  return static_cast<size_t>((i % data.inp_ct) + (i / data.inp_ct) * w);
}

}  // namespace

bfv::Ciphertext preprocess_vec(const uint64_t* input, const FCMetadata& data, bfv::Encryptor& encryptor,
                               bfv::BatchEncoder& batch_encoder) {
  const int w = static_cast<int>(next_pow2(data.filter_w));
  std::vector<uint64_t> pod_matrix(data.slot_count, 0ULL);
  for (int row = 0; row < data.pack_num; row++) {
    for (int i = 0; i < data.filter_w; i++) pod_matrix[static_cast<size_t>(row) * w + i] = input[i];
  }
  bfv::Plaintext pt;
  batch_encoder.encode(pod_matrix, pt);
  bfv::Ciphertext ct;
  encryptor.encrypt(pt, ct);
  return ct;
}

std::vector<bfv::Plaintext> preprocess_matrix(const uint64_t* const* matrix, const FCMetadata& data,
                                              bfv::BatchEncoder& batch_encoder) {
  const uint64_t S = static_cast<uint64_t>(data.slot_count);
  const uint64_t H = S / 2;
  const uint64_t w = static_cast<uint64_t>(next_pow2(data.filter_w));
  const int inp_ct = data.inp_ct;

  // Rows i = c (mod inp_ct) go to vector c, in blocks of w slots.
  std::vector<std::vector<uint64_t>> packed(inp_ct, std::vector<uint64_t>(S, 0ULL));
  for (int i = 0; i < data.filter_h; i++) {
    std::vector<uint64_t>& p = packed[i % inp_ct];
    const uint64_t base = w * static_cast<uint64_t>(i / inp_ct);
    for (int j = 0; j < data.filter_w; j++) p[base + j] = matrix[i][j];
  }

  const uint64_t t = std::min(H, w);
  const uint64_t m_w = t - 1;
  const uint64_t m_c = static_cast<uint64_t>(inp_ct) - 1;
  std::vector<std::vector<uint64_t>> diag(inp_ct, std::vector<uint64_t>(S, 0ULL));
  for (uint64_t c = 0; c < static_cast<uint64_t>(inp_ct); c++) {
    const std::vector<uint64_t>& p = packed[c];
    for (uint64_t s = 0; s < S; s++) {
      const uint64_t l = (s - c) & m_w & m_c;
      const uint64_t h = (s ^ c) & H & m_c;
      diag[l + h][((t * (s / t)) ^ h) + ((s - l) & m_w)] = p[s];
    }
  }

  std::vector<bfv::Plaintext> result(inp_ct);
  for (int k = 0; k < inp_ct; k++) batch_encoder.encode(diag[k], result[k]);
  return result;
}

bfv::Ciphertext fc_preprocess_noise(const uint64_t* secret_share, const FCMetadata& data, bfv::Encryptor& encryptor,
                                    bfv::BatchEncoder& batch_encoder) {
  std::vector<uint64_t> noise(data.slot_count, 0ULL);
  vesk::PRG128 prg;
  prg.random_mod_p<uint64_t>(noise.data(), noise.size(), prime_mod);
  for (int i = 0; i < data.filter_h; i++) noise[result_slot(i, data)] = secret_share[i];
  bfv::Plaintext pt;
  batch_encoder.encode(noise, pt);
  bfv::Ciphertext ct;
  encryptor.encrypt(pt, ct);
  return ct;
}

bfv::Ciphertext fc_online(bfv::Ciphertext& ct, std::vector<bfv::Plaintext>& enc_mat, const FCMetadata& data,
                          bfv::Evaluator& evaluator, bfv::GaloisKeys& gal_keys, bfv::Ciphertext& zero,
                          bfv::Ciphertext& enc_noise) {
  bfv::Ciphertext result = zero;
  for (int k = 0; k < data.inp_ct; k++) {
    if (enc_mat[k].is_zero()) continue;
    bfv::Ciphertext tmp;
    if (k == 0) tmp = ct;
    else evaluator.rotate_rows(ct, k, gal_keys, tmp);
    evaluator.multiply_plain_inplace(tmp, enc_mat[k]);
    evaluator.add_inplace(result, tmp);
  }
  evaluator.mod_switch_to_next_inplace(result);
  evaluator.mod_switch_to_next_inplace(enc_noise);

  const int H = data.slot_count / 2;
  const int w = static_cast<int>(next_pow2(data.filter_w));
  for (int s = data.inp_ct; s < w; s *= 2) {
    bfv::Ciphertext tmp;
    if (s == H) evaluator.rotate_columns(result, gal_keys, tmp);
    else evaluator.rotate_rows(result, s, gal_keys, tmp);
    evaluator.add_inplace(result, tmp);
  }
  evaluator.add_inplace(result, enc_noise);
  return result;
}

uint64_t* fc_postprocess(bfv::Ciphertext& ct, const FCMetadata& data, bfv::BatchEncoder& batch_encoder,
                         bfv::Decryptor& decryptor) {
  bfv::Plaintext pt;
  decryptor.decrypt(ct, pt);
  std::vector<uint64_t> plain(data.slot_count, 0ULL);
  batch_encoder.decode(pt, plain);
  uint64_t* result = new uint64_t[data.filter_h];
  for (int i = 0; i < data.filter_h; i++) result[i] = plain[result_slot(i, data)];
  return result;
}

FCField::FCField(int party, vesk::NetIO* io) : party(party), io(io), data() {
  slot_count = 8192;
  generate_new_keys(party, io, static_cast<int>(slot_count), context, encryptor, decryptor, evaluator, encoder,
                    gal_keys, relin_keys, zero);
}

FCField::~FCField() {
  free_keys(party, context, encryptor, decryptor, evaluator, encoder, gal_keys, relin_keys, zero);
}

void FCField::configure() {
  data.slot_count = static_cast<int>(slot_count);
  data.filter_size = data.filter_h * data.filter_w;
  data.pack_num = static_cast<int>(slot_count / next_pow2(data.filter_w));
  data.inp_ct = static_cast<int>(std::ceil(static_cast<float>(next_pow2(data.filter_h)) / data.pack_num));
  if (data.inp_ct < 1) data.inp_ct = 1;
}

std::vector<uint64_t> FCField::ideal_functionality(uint64_t* vec, uint64_t** matrix) {
  std::vector<uint64_t> result(data.filter_h, 0ULL);
  for (int i = 0; i < data.filter_h; i++) {
    uint64_t acc = 0;
    for (int j = 0; j < data.filter_w; j++) acc += matrix[i][j] * vec[j];
    result[i] = acc;
  }
  return result;
}

void FCField::verify(std::vector<uint64_t>* vec, std::vector<uint64_t*>* matrix,
                     std::vector<std::vector<uint64_t>>& C) {
  if (party == BOB) {
    io->send_data(vec->data(), data.filter_w * sizeof(uint64_t));
    io->flush();
    for (int i = 0; i < data.filter_h; i++) io->send_data(C[i].data(), sizeof(uint64_t));
  } else {
    std::vector<uint64_t> u(data.filter_w);
    io->recv_data(u.data(), data.filter_w * sizeof(uint64_t));
    for (int k = 0; k < data.filter_w; k++) u[k] = ((*vec)[k] + u[k]) % prime_mod;
    std::vector<uint64_t> z = ideal_functionality(u.data(), matrix->data());
    bool pass = true;
    for (int i = 0; i < data.filter_h; i++) {
      uint64_t b = 0;
      io->recv_data(&b, sizeof(uint64_t));
      const uint64_t c = (b + C[i][0]) % prime_mod;
      if (signed_mod_p(z[i], prime_mod) != c) pass = false;
    }
    print_verification(pass);
  }
}

void FCField::matrix_multiplication(int32_t num_rows, int32_t common_dim, int32_t num_cols,
                                    std::vector<std::vector<uint64_t>>& A, std::vector<std::vector<uint64_t>>& B,
                                    std::vector<std::vector<uint64_t>>& C, bool verify_output, bool verbose) {
  (void)num_cols;
  // Beyond these the slot layout cannot hold the product; both parties see it and stop.
  const int64_t slots = std::min<int64_t>(131072, std::max<int64_t>(8192, 2 * next_pow2(common_dim)));
  if (num_rows < 1 || common_dim < 1 || common_dim > 131072 || num_rows > (common_dim <= 65536 ? slots : 65536)) {
    vesk::error("error: FCField: the matrix shape exceeds what one ciphertext layout holds");
  }
  data.filter_h = num_rows;
  data.filter_w = common_dim;
  data.image_size = common_dim;

  slot_count = static_cast<size_t>(slots);
  configure();

  bfv::SEALContext* context_ = context;
  bfv::Encryptor* encryptor_ = encryptor;
  bfv::Decryptor* decryptor_ = decryptor;
  bfv::Evaluator* evaluator_ = evaluator;
  bfv::BatchEncoder* encoder_ = encoder;
  bfv::GaloisKeys* gal_keys_ = gal_keys;
  bfv::RelinKeys* relin_keys_ = relin_keys;
  bfv::Ciphertext* zero_ = zero;
  const bool fresh_keys = slot_count > 8192;
  if (fresh_keys) {
    context_ = nullptr, encryptor_ = nullptr, decryptor_ = nullptr, evaluator_ = nullptr, encoder_ = nullptr;
    gal_keys_ = nullptr, relin_keys_ = nullptr, zero_ = nullptr;
    generate_new_keys(party, io, static_cast<int>(slot_count), context_, encryptor_, decryptor_, evaluator_,
                      encoder_, gal_keys_, relin_keys_, zero_);
  }

  std::vector<uint64_t> vec(common_dim);
  for (int k = 0; k < common_dim; k++) vec[k] = B[k][0];

  if (party == BOB) {
    if (verbose) std::cout << "[Client] Vector Generated" << std::endl;
    bfv::Ciphertext ct = preprocess_vec(vec.data(), data, *encryptor_, *encoder_);
    send_ciphertext(io, ct);
    if (verbose) std::cout << "[Client] Vector processed and sent" << std::endl;

    bfv::Ciphertext enc_result;
    recv_ciphertext(context_, io, enc_result);
    uint64_t* res = fc_postprocess(enc_result, data, *encoder_, *decryptor_);
    if (verbose) std::cout << "[Client] Result received and decrypted" << std::endl;
    for (int i = 0; i < num_rows; i++) C[i][0] = res[i];
    delete[] res;
    if (verify_output) verify(&vec, nullptr, C);
  } else {
    if (verbose) std::cout << "[Server] Vector Generated" << std::endl;
    std::vector<uint64_t> field_store(static_cast<size_t>(num_rows) * common_dim);
    std::vector<uint64_t> centred_store(static_cast<size_t>(num_rows) * common_dim);
    std::vector<uint64_t*> field_rows(num_rows), centred_rows(num_rows);
    for (int i = 0; i < num_rows; i++) {
      field_rows[i] = field_store.data() + static_cast<size_t>(i) * common_dim;
      centred_rows[i] = centred_store.data() + static_cast<size_t>(i) * common_dim;
      for (int j = 0; j < common_dim; j++) {
        field_rows[i][j] = signed_mod_p(A[i][j], prime_mod);
        centred_rows[i][j] = centred_mod_p(A[i][j], prime_mod);
      }
    }
    if (verbose) std::cout << "[Server] Matrix generated" << std::endl;

    std::vector<uint64_t> secret_share(num_rows);
    vesk::PRG128 prg;
    prg.random_mod_p<uint64_t>(secret_share.data(), secret_share.size(), prime_mod);
    bfv::Ciphertext enc_noise = fc_preprocess_noise(secret_share.data(), data, *encryptor_, *encoder_);
    std::vector<bfv::Plaintext> encoded_mat = preprocess_matrix(field_rows.data(), data, *encoder_);
    if (verbose) std::cout << "[Server] Matrix and noise processed" << std::endl;

    bfv::Ciphertext ct;
    recv_ciphertext(context_, io, ct);
    bfv::Ciphertext enc_result = fc_online(ct, encoded_mat, data, *evaluator_, *gal_keys_, *zero_, enc_noise);
    auto level = context_->get_context_data(enc_result.parms_id());
    flood_ciphertext(enc_result, level, static_cast<uint32_t>(SMUDGING_BITLEN), bfv::MemoryManager::GetPool());
    evaluator_->mod_switch_to_next_inplace(enc_result);
    send_ciphertext(io, enc_result);
    if (verbose) std::cout << "[Server] Result computed and sent" << std::endl;

    std::vector<uint64_t> z = ideal_functionality(vec.data(), centred_rows.data());
    for (int i = 0; i < num_rows; i++) C[i][0] = signed_mod_p(z[i] - secret_share[i], prime_mod);
    if (verify_output) verify(&vec, &centred_rows, C);
  }

  if (fresh_keys) {
    free_keys(party, context_, encryptor_, decryptor_, evaluator_, encoder_, gal_keys_, relin_keys_, zero_);
  }
}
