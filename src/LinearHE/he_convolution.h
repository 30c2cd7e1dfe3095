#pragma once
// Convolution of an image shared modulo prime_mod with ALICE's cleartext filters. A strided,
// padded convolution is cut into stride phases; each phase is cut into pieces (bands of output
// rows, each cut into tiles of output columns) that fit one of the two key sets made at start-up.
// Per piece BOB sends his encrypted share and ALICE returns the masked result.
#include <Eigen/Dense>
#include <cstdint>
#include <vector>

#include "LinearHE/he_support.h"

using Channel = Eigen::Matrix<uint64_t, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Image = std::vector<Channel>;
using Filters = std::vector<Image>;

struct ConvMetadata {
  int slot_count;
  int half_slots;
  int chans_per_half;  // channel blocks in one half
  int inp_ct_count;
  int out_ct_count;
  int image_h;
  int image_w;
  size_t image_size;  // slots of one channel block: a power of two
  int inp_chans;
  int filter_h;
  int filter_w;
  int filter_size;
  int out_chans;
  int inp_halves;
  int out_halves;
  int out_capacity;
  int perm_count;
  int block_rots;
  int conv_count;  // partial-sum ciphertexts
  int stride_h;
  int stride_w;
  int output_h;
  int output_w;
  int pad_top;
  int pad_bottom;
  int pad_right;
  int pad_left;
};

// Fills every derived field of `data` from slot_count and the caller-set geometry, unchecked.
void configure_metadata(ConvMetadata& data, size_t slot_count);

// Slot counts of ConvField's start-up key sets 0 and 1.
constexpr size_t kConvKeySetSlots[2] = {8192, 65536};

// Whether a convolution with an FH x FW filter at these strides can be laid out: the window of
// every stride phase, ceil(FH / stride_h) x ceil(FW / stride_w) taps for the largest, must fit half
// of key set 1. Any image size can, being cut into pieces.
bool conv_computable(int64_t FH, int64_t FW, int64_t stride_h, int64_t stride_w);

// One piece of a phase: the input rows and columns from (r0, c0) that data.image_h x
// data.image_w says, whose output goes to the output rows and columns from (r0, c0), laid out on
// key set key_set; data is configured for that set.
struct ConvPiece {
  int r0, c0;
  int key_set;
  ConvMetadata data;
};

// How one phase, the stride-1 unpadded convolution of an H x W image, is cut: bands of band_rows
// output rows (the last may have fewer), each cut into tiles of tile_cols output columns, all on
// key set key_set. A piece carries the FH - 1 input rows and FW - 1 columns it shares with its
// neighbours. An image that fits key set 0 whole is one piece. Otherwise every band height on
// both sets is tried, each in as few tiles of even widths as fit the set (one tile where whole
// rows fit); the plan of least cost is taken, of fewest pieces among equals. The pieces come
// grouped by shape, each group in row-major order, so that ALICE encodes her filters once per
// shape. Both parties derive the plan from the geometry alone. Needs a window that
// conv_computable accepts.
struct ConvPlan {
  int key_set;
  int band_rows;
  int tile_cols;
  int64_t cost;  // see piece_cost in he_convolution.cpp
  std::vector<ConvPiece> pieces;
};
ConvPlan plan_conv_phase(int H, int W, int CI, int FH, int FW, int CO);

Image pad_image(ConvMetadata data, Image& image);

void i2c(Image& image, Channel& dest, int filter_h, int filter_w, int stride_h, int stride_w, int output_h,
         int output_w);

// The padded, strided product of the geometry in `data`, wrapping modulo 2^64, one matrix per
// output channel.
std::vector<Channel> conv_product(const ConvMetadata& data, Image& image, Filters& filters);

// The same product exactly modulo prime_mod, residues in [0, prime_mod), for an image of field
// words and centred filters: what ALICE keeps of her own share, where the wrapping sum above is
// wrong once a sum of products passes 63 bits (a share near 2^40 times a 12-bit weight, summed
// over a few thousand taps).
std::vector<Channel> conv_product_mod_p(const ConvMetadata& data, Image& image, Filters& filters);

std::vector<std::vector<uint64_t>> preprocess_image_OP(Image& image, ConvMetadata data);

std::vector<std::vector<std::vector<bfv::Plaintext>>> HE_preprocess_filters_OP(Filters& filters, ConvMetadata data,
                                                                              bfv::BatchEncoder& batch_encoder);

std::vector<std::vector<bfv::Ciphertext>> filter_rotations(std::vector<bfv::Ciphertext>& input, ConvMetadata data,
                                                           bfv::Evaluator* evaluator, bfv::GaloisKeys* gal_keys);

std::vector<bfv::Ciphertext> HE_encrypt(std::vector<std::vector<uint64_t>>& pt, ConvMetadata data,
                                        bfv::Encryptor& encryptor, bfv::BatchEncoder& batch_encoder);

// out_chans arrays of output_h * output_w words, allocated with new[] and owned by the caller.
uint64_t** HE_decrypt(std::vector<bfv::Ciphertext>& enc_result, ConvMetadata data, bfv::Decryptor& decryptor,
                      bfv::BatchEncoder& batch_encoder);

std::vector<bfv::Ciphertext> HE_preprocess_noise(const uint64_t* const* secret_share, ConvMetadata data,
                                                 bfv::Encryptor& encryptor, bfv::BatchEncoder& batch_encoder,
                                                 bfv::Evaluator& evaluator);

// The products run in the NTT domain unless `ntt_domain` is false; both give the same result.
std::vector<bfv::Ciphertext> HE_conv_OP(std::vector<std::vector<std::vector<bfv::Plaintext>>>& masks,
                                        std::vector<std::vector<bfv::Ciphertext>>& rotations, ConvMetadata data,
                                        bfv::Evaluator& evaluator, bfv::Ciphertext& zero, bool ntt_domain = true);

// Consumes the partial sums (rotated in place).
std::vector<bfv::Ciphertext> HE_output_rotations(std::vector<bfv::Ciphertext>& convs, ConvMetadata data,
                                                 bfv::Evaluator& evaluator, bfv::GaloisKeys& gal_keys,
                                                 bfv::Ciphertext& zero, std::vector<bfv::Ciphertext>& enc_noise);

class ConvField {
 public:
  int party;
  vesk::NetIO* io;
  HEKeySet key_sets[2];  // for kConvKeySetSlots[0] and [1]
  size_t slot_count;      // of the last piece run
  ConvMetadata data;      // geometry of the last piece run

  ConvField(int party, vesk::NetIO* io);
  ~ConvField();
  ConvField(const ConvField&) = delete;
  ConvField& operator=(const ConvField&) = delete;

  void configure();

  std::vector<Channel> ideal_functionality(Image& image, Filters& filters);

  // One phase, piece by piece on the plan of plan_conv_phase; adds this party's share of each
  // piece's output into its rows and columns of outArr.
  void non_strided_conv(int32_t H, int32_t W, int32_t CI, int32_t FH, int32_t FW, int32_t CO, Image* image,
                        Filters* filters, std::vector<std::vector<std::vector<uint64_t>>>& outArr,
                        bool verbose = false);

  // Needs conv_computable(FH, FW, stride_h, stride_w); asserted before anything is sent.
  void convolution(int32_t N, int32_t H, int32_t W, int32_t CI, int32_t FH, int32_t FW, int32_t CO,
                   int32_t pad_top, int32_t pad_bottom, int32_t pad_left, int32_t pad_right, int32_t stride_h,
                   int32_t stride_w, std::vector<std::vector<std::vector<std::vector<uint64_t>>>>& inputArr,
                   std::vector<std::vector<std::vector<std::vector<uint64_t>>>>& filterArr,
                   std::vector<std::vector<std::vector<std::vector<uint64_t>>>>& outArr, bool verify_output = false,
                   bool verbose = false);

  void verify(int H, int W, int CI, int CO, Image& image, Filters* filters,
              std::vector<std::vector<std::vector<std::vector<uint64_t>>>>& outArr);

 private:
  // ALICE's filter plaintexts and the piece shape they were made for: the plan runs the pieces
  // of one shape together, and the plaintexts depend on nothing else.
  struct FilterMasks {
    int image_h = -1, image_w = -1;
    std::vector<std::vector<std::vector<bfv::Plaintext>>> plaintexts;
  };
  // The exchange of one piece; its output is added into outArr from the piece's origin. `part`
  // is BOB's share of the piece's input pixels.
  void bob_piece(const ConvPiece& piece, Image& part, std::vector<std::vector<std::vector<uint64_t>>>& outArr,
                 bool verbose);
  void alice_piece(const ConvPiece& piece, Filters& filters, FilterMasks& masks,
                   std::vector<std::vector<std::vector<uint64_t>>>& outArr, bool verbose);
};
