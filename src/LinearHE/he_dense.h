#pragma once
// Fully connected layer: ALICE's cleartext matrix times vectors shared modulo prime_mod. BOB sends
// his shares encrypted, block by block of the common dimension; ALICE adds the blocks' products
// under encryption, masks, floods and returns one ciphertext per vector and block of rows.
// Everything runs on the key set of 8192 slots made at construction.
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

// A matrix read where it lies: entry (i, j) is data[i * row_stride + j * col_stride], so that a
// caller hands over a row-major array in either orientation without copying it.
template <typename Word>
struct FCStrided {
  Word* data;
  int64_t row_stride, col_stride;
  Word& operator()(int64_t i, int64_t j) const { return data[i * row_stride + j * col_stride]; }
};

bfv::Ciphertext preprocess_vec(const uint64_t* input, const FCMetadata& data, bfv::Encryptor& encryptor,
                               bfv::BatchEncoder& batch_encoder);

// For a layout that holds the product: 2w <= slot_count and R <= slot_count, or w = slot_count and
// R <= slot_count / 2 (w the power of two not below K).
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
  FCMetadata data;  // layout of the last block run
  HEKeySet keys;
  size_t slot_count;  // of the key set: 8192

  FCField(int party, vesk::NetIO* io);
  ~FCField();
  FCField(const FCField&) = delete;
  FCField& operator=(const FCField&) = delete;

  void configure();

  std::vector<uint64_t> ideal_functionality(uint64_t* vec, uint64_t** matrix);

  void verify(std::vector<uint64_t>* vec, std::vector<uint64_t*>* matrix, std::vector<std::vector<uint64_t>>& C);

  // Y = W X: W the R x K model (ALICE's; BOB's is not read), X the K x n matrix whose columns the
  // parties share, Y (R x n) this party's shares of the product, words in [0, prime_mod). W and X
  // are read as signed 64-bit words and reduced. Both parties call with the same R, K and n; any
  // size that fits in memory, without a key exchange.
  void matrix_product(int64_t R, int64_t K, int64_t n, FCStrided<const uint64_t> W, FCStrided<const uint64_t> X,
                      FCStrided<uint64_t> Y, bool verbose = false);

  // The same on nested vectors: A (R rows of K, ALICE's model), B (K rows of at least num_cols
  // shares), C (R rows of at least num_cols) receives column j of the product in C[i][j].
  void matrix_multiplication(int32_t num_rows, int32_t common_dim, int32_t num_cols,
                             std::vector<std::vector<uint64_t>>& A, std::vector<std::vector<uint64_t>>& B,
                             std::vector<std::vector<uint64_t>>& C, bool verify_output = false, bool verbose = false);
};
