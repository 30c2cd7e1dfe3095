#pragma once
// Fully connected layer: ALICE's cleartext matrix times a vector shared modulo prime_mod.
#include <cstdint>
#include <vector>

#include "LinearHE/he_support.h"

struct FCMetadata {
  int slot_count;
  int pack_num;     // copies of the input vector in one plaintext
  int inp_ct;       // diagonal plaintexts and input rotations
  int filter_h;     // rows R
  int filter_w;     // common dimension K
  int filter_size;  // R * K
  int image_size;   // K
};

bfv::Ciphertext preprocess_vec(const uint64_t* input, const FCMetadata& data, bfv::Encryptor& encryptor,
                               bfv::BatchEncoder& batch_encoder);

std::vector<bfv::Plaintext> preprocess_matrix(const uint64_t* const* matrix, const FCMetadata& data,
                                              bfv::BatchEncoder& batch_encoder);

bfv::Ciphertext fc_preprocess_noise(const uint64_t* secret_share, const FCMetadata& data, bfv::Encryptor& encryptor,
                                    bfv::BatchEncoder& batch_encoder);

// The mask ciphertext is switched to the next level in place.
bfv::Ciphertext fc_online(bfv::Ciphertext& ct, std::vector<bfv::Plaintext>& enc_mat, const FCMetadata& data,
                          bfv::Evaluator& evaluator, bfv::GaloisKeys& gal_keys, bfv::Ciphertext& zero,
                          bfv::Ciphertext& enc_noise);

// R decoded result slots, allocated with new[].
uint64_t* fc_postprocess(bfv::Ciphertext& ct, const FCMetadata& data, bfv::BatchEncoder& batch_encoder,
                         bfv::Decryptor& decryptor);

class FCField {
 public:
  int party;
  vesk::NetIO* io;
  FCMetadata data;
  bfv::SEALContext* context = nullptr;
  bfv::Encryptor* encryptor = nullptr;
  bfv::Decryptor* decryptor = nullptr;
  bfv::Evaluator* evaluator = nullptr;
  bfv::BatchEncoder* encoder = nullptr;
  bfv::GaloisKeys* gal_keys = nullptr;
  bfv::RelinKeys* relin_keys = nullptr;
  bfv::Ciphertext* zero = nullptr;
  size_t slot_count;

  FCField(int party, vesk::NetIO* io);
  ~FCField();
  FCField(const FCField&) = delete;
  FCField& operator=(const FCField&) = delete;

  void configure();

  std::vector<uint64_t> ideal_functionality(uint64_t* vec, uint64_t** matrix);

  void verify(std::vector<uint64_t>* vec, std::vector<uint64_t*>* matrix, std::vector<std::vector<uint64_t>>& C);

  void matrix_multiplication(int32_t num_rows, int32_t common_dim, int32_t num_cols,
                             std::vector<std::vector<uint64_t>>& A, std::vector<std::vector<uint64_t>>& B,
                             std::vector<std::vector<uint64_t>>& C, bool verify_output = false, bool verbose = false);
};
