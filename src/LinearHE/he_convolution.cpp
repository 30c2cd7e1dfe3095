/*
 * Computes a convolution modulo prime_mod on additively shared images, with the filters held by
 * ALICE, and leaves each party a share of the output. convolution() splits a layer into stride
 * phases, plan_conv_phase cuts a phase into pieces that fit half a ciphertext, and
 * non_strided_conv runs the pieces in the same order on both sides. For a piece, BOB encrypts his
 * image share; ALICE multiplies it by her encoded filters and returns the result plus a random
 * share, which she subtracts from her own output. She convolves her own image share in the clear.
 * outArr accumulates over pieces and phases.
 */
#include "LinearHE/he_convolution.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>

#include "LinearHE/globals.h"
#include "utils/check.h"
#include "utils/constants.h"
#include "utils/parallel_for.h"
#include "utils/prg128.h"

namespace {
// Fixed at load time from the calling program's definition of bitlength.
int SMUDGING_BITLEN = 100 - bitlength;

// The quotient is exact in float here, since the divisors are chans_per_half and twice it, both
// powers of two, and channel counts below 2^24 convert without rounding. 10 channels at 8 per
// ciphertext give 1.25, hence 2.
inline int ceil_div_float(int a, int b) { return static_cast<int>(std::ceil(static_cast<float>(a) / b)); }

// x mod m taken into 0 .. m - 1.
inline int pos_mod(int x, int m) { return ((x % m) + m) % m; }

// A ciphertext is two halves of half_slots, each cut into blocks of image_size slots, one channel
// per block with its rows packed at pitch image_w. With half_slots 4096, image_size 1024 and
// image_w 28, half 1, block 2, row 3, column 4 is slot 4096 + 2048 + 84 + 4 = 6232. Packing,
// masks, noise and decryption share this formula, so a change to the layout has to go through
// here.
inline size_t slot_of(const ConvMetadata& data, int half, int block, int r, int x) {
  return static_cast<size_t>(half) * data.half_slots + static_cast<size_t>(block) * data.image_size +
         static_cast<size_t>(r) * data.image_w + static_cast<size_t>(x);
}

using Tensor4 = std::vector<std::vector<std::vector<std::vector<uint64_t>>>>;
}  // namespace

// Surrounds each channel with zeros and leaves the input image untouched. Each channel must
// measure exactly image_h x image_w, because it is assigned to a block of that size.
Image pad_image(ConvMetadata data, Image& image) {
  const int rows = data.pad_top + data.image_h + data.pad_bottom;
  const int cols = data.pad_left + data.image_w + data.pad_right;
  Image result;
  result.reserve(image.size());
  for (Channel& channel : image) {
    Channel padded = Channel::Zero(rows, cols);
    padded.block(data.pad_top, data.pad_left, data.image_h, data.image_w) = channel;
    result.push_back(std::move(padded));
  }
  return result;
}

// Unfolds the image so that a convolution becomes one matrix product: a row of dest stands for a
// (channel, tap) pair, a column for an output position. The running index n fills dest row by row,
// so with 4 columns n = 5 lands at (1, 1). The loop order therefore fixes the layout, and dest
// must already have channels * filter_h * filter_w rows and output_h * output_w columns. Reads
// past the bottom or right edge give 0. The image needs at least one channel, whose size is taken
// for all.
void i2c(Image& image, Channel& dest, int filter_h, int filter_w, int stride_h, int stride_w, int output_h,
         int output_w) {
  const Eigen::Index height = image[0].rows();
  const Eigen::Index width = image[0].cols();
  const Eigen::Index cols = dest.cols();
  Eigen::Index n = 0;
  for (Channel& m : image) {
    for (int i = 0; i < filter_h; i++) {
      for (int j = 0; j < filter_w; j++) {
        for (int k = 0; k < output_h; k++) {
          for (int l = 0; l < output_w; l++) {
            const Eigen::Index row = i + static_cast<Eigen::Index>(k) * stride_h;
            const Eigen::Index col = j + static_cast<Eigen::Index>(l) * stride_w;
            dest(n / cols, n % cols) = (row < height && col < width) ? m(row, col) : 0;
            n++;
          }
        }
      }
    }
  }
}

// Lays the channels out as slot_of describes, 2 * chans_per_half per plaintext. With 4 blocks per
// half, channel 13 goes to plaintext 1, half 1, block 1. Slots without a pixel stay zero: the tail
// of a block rounded up to a power of two, and the blocks past the last channel.
std::vector<std::vector<uint64_t>> preprocess_image_OP(Image& image, ConvMetadata data) {
  std::vector<std::vector<uint64_t>> ct(data.inp_ct_count, std::vector<uint64_t>(data.slot_count, 0ULL));
  const int per_ct = 2 * data.chans_per_half;
  for (int t = 0; t < data.inp_ct_count; t++) {
    for (int c = per_ct * t; c < std::min(data.inp_chans, per_ct * (t + 1)); c++) {
      const int half = (c % per_ct) / data.chans_per_half;
      const int block = c % data.chans_per_half;
      for (int r = 0; r < data.image_h; r++) {
        for (int x = 0; x < data.image_w; x++) ct[t][slot_of(data, half, block, r, x)] = image[c](r, x);
      }
    }
  }
  return ct;
}

// Encodes the filters as diagonals, so that one ciphertext product serves many channel pairs.
// Partial sum p * block_rots + q pairs input block b with output block (b - q) mod chans_per_half;
// HE_output_rotations later moves the blocks by that same amount, so the two formulas must change
// together. An even p holds the pairs that stay in their half, p + 1 those that cross to the other
// half. The last two indices are the input ciphertext and the filter tap.
std::vector<std::vector<std::vector<bfv::Plaintext>>> HE_preprocess_filters_OP(Filters& filters, ConvMetadata data,
                                                                              bfv::BatchEncoder& batch_encoder) {
  std::vector<std::vector<std::vector<bfv::Plaintext>>> masks(
      data.conv_count,
      std::vector<std::vector<bfv::Plaintext>>(data.inp_ct_count, std::vector<bfv::Plaintext>(data.filter_size)));
  const int cph = data.chans_per_half;
  const int pairs = ((data.perm_count + 1) / 2) * data.block_rots;
  const bool with_b = data.perm_count > 1;

  // One iteration writes partial sum p * block_rots + q and, with crossing masks, the one
  // block_rots further on. No two iterations share an entry of masks, and the slot buffers are
  // local, so the loop needs no lock.
  vesk::parallel_for(pairs, num_threads, [&](int idx) {
    const int p = 2 * (idx / data.block_rots);
    const int q = idx % data.block_rots;
    std::vector<uint64_t> mask_a(data.slot_count), mask_b(data.slot_count);
    for (int t = 0; t < data.inp_ct_count; t++) {
      for (int f = 0; f < data.filter_size; f++) {
        const int u = f / data.filter_w;
        const int v = f % data.filter_w;
        std::fill(mask_a.begin(), mask_a.end(), 0);
        std::fill(mask_b.begin(), mask_b.end(), 0);
        bool any_a = false, any_b = false;
        for (int h = 0; h < 2; h++) {
          for (int b = 0; b < cph; b++) {
            const int c = 2 * cph * t + h * cph + b;
            if (c >= data.inp_chans) continue;
            // First output channel of the pair of halves that p serves, plus the block that b
            // reaches after the rotation. With 4 blocks per half, p = 2, b = 0 and q = 1 this is 8
            // + 3 = 11.
            const int o = (p * cph) % data.out_capacity + pos_mod(b - q, cph);
            // For mask_a the second input half feeds the second output half. When all output
            // channels fit in one half there is no second one, so both input halves aim at the
            // same channels and HE_output_rotations folds the halves together afterwards.
            const int out_a = (h == 0) ? o : (data.out_halves < 2 ? o : o + cph);
            // For mask_b the halves cross: products in half 0 belong to a channel of half 1 and
            // the reverse, until the column rotation swaps them.
            const int out_b = (h == 0) ? o + cph : o;
            const uint64_t val_a = out_a < data.out_chans ? filters[out_a][c](u, v) : 0;
            const uint64_t val_b = (with_b && out_b < data.out_chans) ? filters[out_b][c](u, v) : 0;
            if (val_a == 0 && val_b == 0) continue;
            // Only positions whose tap reads inside the image.
            for (int r = 0; r + u < data.image_h; r++) {
              // Past this bound the rotated slot holds a pixel of the next row. With image_w 28, x
              // = 27 and v = 2, the flat offset 29 is column 1 one row down, so the mask stays 0
              // there.
              for (int x = 0; x + v < data.image_w; x++) {
                const size_t s = slot_of(data, h, b, r, x);
                mask_a[s] = val_a;
                mask_b[s] = val_b;
              }
            }
            any_a |= val_a != 0;
            any_b |= val_b != 0;
          }
        }
        // An all-zero mask stays an empty plaintext: it counts as zero and is never multiplied.
        if (any_a) batch_encoder.encode(mask_a, masks[p * data.block_rots + q][t][f]);
        if (with_b && any_b) batch_encoder.encode(mask_b, masks[(p + 1) * data.block_rots + q][t][f]);
      }
    }
  });
  return masks;
}

// Makes one copy of each input ciphertext per filter tap, rotated so that slot (r, x) of a block
// holds pixel (r + u, x + v). With image_w 28 and filter_w 5, tap 7 is u = 1, v = 2 and rotates by
// 30 slots. Multiplying by the masks and adding over the taps then sums a whole window in place,
// without further rotations per tap.
std::vector<std::vector<bfv::Ciphertext>> filter_rotations(std::vector<bfv::Ciphertext>& input, ConvMetadata data,
                                                           bfv::Evaluator* evaluator, bfv::GaloisKeys* gal_keys) {
  std::vector<std::vector<bfv::Ciphertext>> rotations(data.inp_ct_count,
                                                      std::vector<bfv::Ciphertext>(data.filter_size));
  const int total = data.inp_ct_count * data.filter_size;
  vesk::parallel_for(total, num_threads, [&](int idx) {
    const int f = idx / data.inp_ct_count;
    const int t = idx % data.inp_ct_count;
    const int steps = data.image_w * (f / data.filter_w) + (f % data.filter_w);
    rotations[t][f] = input[t];
    evaluator->rotate_rows_inplace(rotations[t][f], steps, *gal_keys);
  });
  return rotations;
}

// Encrypts each packed vector into the ciphertext of the same index. The plaintext is local to its
// iteration, so the threads share the encoder and the encryptor but no buffer.
std::vector<bfv::Ciphertext> HE_encrypt(std::vector<std::vector<uint64_t>>& pt, ConvMetadata data,
                                        bfv::Encryptor& encryptor, bfv::BatchEncoder& batch_encoder) {
  std::vector<bfv::Ciphertext> ct(pt.size());
  (void)data;
  const int count = static_cast<int>(pt.size());
  vesk::parallel_for(count, num_threads, [&](int i) {
    bfv::Plaintext tmp;
    batch_encoder.encode(pt[i], tmp);
    encryptor.encrypt(tmp, ct[i]);
  });
  return ct;
}

// Decrypts in parallel, then copies the output positions of each channel into an array of its own.
// The slots are still laid out at the pitch of the input width, while the result is packed at
// output_w. The caller owns the result and frees each of the out_chans rows and then the outer
// array with delete[], as bob_piece does.
uint64_t** HE_decrypt(std::vector<bfv::Ciphertext>& enc_result, ConvMetadata data, bfv::Decryptor& decryptor,
                      bfv::BatchEncoder& batch_encoder) {
  std::vector<std::vector<uint64_t>> decoded(data.out_ct_count);
  vesk::parallel_for(data.out_ct_count, num_threads, [&](int t) {
    bfv::Plaintext tmp;
    decryptor.decrypt(enc_result[t], tmp);
    batch_encoder.decode(tmp, decoded[t]);
  });

  const int cph = data.chans_per_half;
  const int out_size = data.output_h * data.output_w;
  uint64_t** result = new uint64_t*[data.out_chans];
  for (int co = 0; co < data.out_chans; co++) {
    result[co] = new uint64_t[out_size];
    const std::vector<uint64_t>& src = decoded[co / (2 * cph)];
    const int half = (co % (2 * cph)) / cph;
    const int block = co % cph;
    for (int i = 0; i < data.output_h; i++) {
      for (int l = 0; l < data.output_w; l++) result[co][i * data.output_w + l] = src[slot_of(data, half, block, i, l)];
    }
  }
  return result;
}

// Builds the encrypted masks that ALICE adds to the result. Output positions get her share; the
// other slots keep uniform residues, so that partial sums landing there, such as windows cut off
// at the image edge, decrypt to uniform values as well.
std::vector<bfv::Ciphertext> HE_preprocess_noise(const uint64_t* const* secret_share, ConvMetadata data,
                                                 bfv::Encryptor& encryptor, bfv::BatchEncoder& batch_encoder,
                                                 bfv::Evaluator& evaluator) {
  std::vector<std::vector<uint64_t>> noise(data.out_ct_count, std::vector<uint64_t>(data.slot_count, 0ULL));
  vesk::PRG128 prg;
  // The draws stay outside the parallel loop because they all advance the same generator.
  for (int t = 0; t < data.out_ct_count; t++) {
    prg.random_mod_p<uint64_t>(noise[t].data(), static_cast<uint64_t>(data.slot_count), prime_mod);
  }

  std::vector<bfv::Ciphertext> enc_noise(data.out_ct_count);
  const int cph = data.chans_per_half;
  vesk::parallel_for(data.out_ct_count, num_threads, [&](int t) {
    for (int j = 0; j < 2 * cph; j++) {
      const int co = 2 * cph * t + j;
      if (co >= data.out_chans) continue;
      for (int i = 0; i < data.output_h; i++) {
        for (int l = 0; l < data.output_w; l++) {
          noise[t][slot_of(data, j / cph, j % cph, i, l)] = secret_share[co][i * data.output_w + l];
        }
      }
    }
    bfv::Plaintext tmp;
    batch_encoder.encode(noise[t], tmp);
    encryptor.encrypt(tmp, enc_noise[t]);
    // HE_conv_OP switches its sums down one level too; a mask left at the fresh level could not be
    // added to them.
    evaluator.mod_switch_to_next_inplace(enc_noise[t]);
  });
  return enc_noise;
}

namespace {

// True also when there are no masks at all. The first nonzero mask ends the search.
bool all_zero(const std::vector<std::vector<bfv::Plaintext>>& masks) {
  for (const auto& per_input : masks)
    for (const bfv::Plaintext& m : per_input)
      if (!m.is_zero()) return false;
  return true;
}

// A partial sum that received no product is the zero ciphertext switched once, word for word.
bool same_ciphertext(const bfv::Ciphertext& a, const bfv::Ciphertext& b) {
  return a.parms_id() == b.parms_id() && a.is_ntt_form() == b.is_ntt_form() && a.size() == b.size() &&
         a.uint64_count() == b.uint64_count() &&
         std::equal(a.data(), a.data() + a.uint64_count(), b.data());
}

}  // namespace

// Adds up mask times rotated input for each partial sum, starting from the encryption of zero so
// that a sum with no product is still a valid ciphertext. The two branches differ only in where
// the products are taken, in coefficient or NTT form; both return coefficient form, switched down
// one level. The inputs in rotations and masks are left unchanged.
std::vector<bfv::Ciphertext> HE_conv_OP(std::vector<std::vector<std::vector<bfv::Plaintext>>>& masks,
                                        std::vector<std::vector<bfv::Ciphertext>>& rotations, ConvMetadata data,
                                        bfv::Evaluator& evaluator, bfv::Ciphertext& zero, bool ntt_domain) {
  std::vector<bfv::Ciphertext> result(data.conv_count);

  if (!ntt_domain) {
    vesk::parallel_for(data.conv_count, num_threads, [&](int k) {
      result[k] = zero;
      for (int t = 0; t < data.inp_ct_count; t++) {
        for (int f = 0; f < data.filter_size; f++) {
          if (masks[k][t][f].is_zero()) continue;
          bfv::Ciphertext tmp = rotations[t][f];
          evaluator.multiply_plain_inplace(tmp, masks[k][t][f]);
          evaluator.add_inplace(result[k], tmp);
        }
      }
      evaluator.mod_switch_to_next_inplace(result[k]);
    });
    return result;
  }

  // Every rotated input is reused by every partial sum: transform each once.
  const int total = data.inp_ct_count * data.filter_size;
  // Flattened as t * filter_size + f, the index the products below use. This keeps a second copy
  // of every rotated ciphertext alive for the whole call, in exchange for one transform per
  // rotation instead of one per product.
  std::vector<bfv::Ciphertext> rot_ntt(total);
  vesk::parallel_for(total, num_threads, [&](int idx) {
    const int t = idx / data.filter_size;
    const int f = idx % data.filter_size;
    rot_ntt[idx] = rotations[t][f];
    evaluator.transform_to_ntt_inplace(rot_ntt[idx]);
  });
  // A mask has to be transformed at the level of the ciphertext it multiplies, and the sums start
  // at the level of zero.
  const bfv::parms_id_type level = zero.parms_id();

  vesk::parallel_for(data.conv_count, num_threads, [&](int k) {
    result[k] = zero;
    if (all_zero(masks[k])) {
      // The same ciphertext as the round trip through the NTT would give, without it.
      evaluator.mod_switch_to_next_inplace(result[k]);
      return;
    }
    evaluator.transform_to_ntt_inplace(result[k]);
    bfv::Ciphertext tmp;
    bfv::Plaintext mask;
    for (int t = 0; t < data.inp_ct_count; t++) {
      for (int f = 0; f < data.filter_size; f++) {
        if (masks[k][t][f].is_zero()) continue;
        // Works on a copy because the transform overwrites its operand, while alice_piece reuses
        // the same masks for later pieces of equal shape.
        mask = masks[k][t][f];
        evaluator.transform_to_ntt_inplace(mask, level);
        evaluator.multiply_plain(rot_ntt[t * data.filter_size + f], mask, tmp);
        evaluator.add_inplace(result[k], tmp);
      }
    }
    evaluator.transform_from_ntt_inplace(result[k]);
    evaluator.mod_switch_to_next_inplace(result[k]);
  });
  return result;
}

// Moves the blocks of each partial sum to their output channels, adds the sums up per output
// ciphertext and finally adds the masks. The partial sums in convs are rotated in place, so the
// caller cannot use them again.
std::vector<bfv::Ciphertext> HE_output_rotations(std::vector<bfv::Ciphertext>& convs, ConvMetadata data,
                                                 bfv::Evaluator& evaluator, bfv::GaloisKeys& gal_keys,
                                                 bfv::Ciphertext& zero, std::vector<bfv::Ciphertext>& enc_noise) {
  // Serves both as the starting value at the level of the partial sums and as the pattern by which
  // a sum without products is recognised.
  bfv::Ciphertext zero_next_level = zero;
  evaluator.mod_switch_to_next_inplace(zero_next_level);
  std::vector<bfv::Ciphertext> result(data.out_ct_count, zero_next_level);
  std::vector<bfv::Ciphertext> partials(data.perm_count);
  const int cph = data.chans_per_half;
  const int pairs = (data.perm_count + 1) / 2;

  vesk::parallel_for(pairs, num_threads, [&](int pi) {
    const int p = 2 * pi;
    partials[p] = zero_next_level;
    if (data.perm_count > 1) partials[p + 1] = zero_next_level;
    for (int q = 0; q < data.block_rots; q++) {
      // Negative steps rotate towards higher slots. With 4 blocks per half, q = 1 gives -3 *
      // image_size: block 0 moves to block 3 and block 1 wraps round to block 0, which is (b - q)
      // mod 4. The wrap is exact because the blocks fill the half completely.
      const int steps = -static_cast<int>(data.image_size) * pos_mod(-q, cph);
      // A sum of no products is an encryption of zero: rotating and adding it changes no slot, and
      // with few channels most of the block rotations are such sums.
      bfv::Ciphertext& a = convs[p * data.block_rots + q];
      if (!same_ciphertext(a, zero_next_level)) {
        evaluator.rotate_rows_inplace(a, steps, gal_keys);
        evaluator.add_inplace(partials[p], a);
      }
      if (data.perm_count > 1) {
        bfv::Ciphertext& b = convs[(p + 1) * data.block_rots + q];
        if (!same_ciphertext(b, zero_next_level)) {
          evaluator.rotate_rows_inplace(b, steps, gal_keys);
          evaluator.add_inplace(partials[p + 1], b);
        }
      }
    }
    // The number of pairs equals out_ct_count, so each iteration adds into a result ciphertext of
    // its own and the threads do not collide.
    const int t = (p / 2) % data.out_ct_count;
    evaluator.add_inplace(result[t], partials[p]);
    // Here the products of both input halves belong to the output channels of half 0. Adding the
    // sum once as it is and once with its halves swapped brings the two parts together in half 0;
    // half 1 holds no output channel and is covered by the random slots of the mask.
    if (p == 0 && data.out_halves == 1 && data.inp_halves > 1) {
      evaluator.rotate_columns_inplace(partials[0], gal_keys);
      evaluator.add_inplace(result[0], partials[0]);
    }
    // These are the crossing products, whose blocks are right but whose halves are exchanged. One
    // swap after the summation over q replaces one swap per partial sum.
    if (data.perm_count > 1) {
      evaluator.rotate_columns_inplace(partials[p + 1], gal_keys);
      evaluator.add_inplace(result[t], partials[p + 1]);
    }
  });

  for (int t = 0; t < data.out_ct_count; t++) evaluator.add_inplace(result[t], enc_noise[t]);
  return result;
}

// Generates both key sets over the channel, so ALICE and BOB must construct their objects at the
// same point of the protocol. Set 1 comes first, which leaves slot_count at the size of set 0
// until a convolution runs.
ConvField::ConvField(int party, vesk::NetIO* io) : party(party), io(io), data() {
  slot_count = kConvKeySetSlots[1];
  key_sets[1].generate(party, io, static_cast<int>(slot_count));
  slot_count = kConvKeySetSlots[0];
  key_sets[0].generate(party, io, static_cast<int>(slot_count));
}

ConvField::~ConvField() {
  for (HEKeySet& keys : key_sets) keys.release(party);
}

// Derives the packing from the layer's dimensions. image_size is rounded up to a power of two so
// that blocks tile a half exactly; it must not exceed half_slots, or chans_per_half is 0 and later
// divides. Example with 8192 slots, a 28 x 28 image and 10 output channels: image_size 1024,
// chans_per_half 4, out_halves 3, perm_count 4, out_ct_count 2 and conv_count 16. An odd
// out_halves above 1 is rounded up because partial sums come in straight and crossing pairs.
void configure_metadata(ConvMetadata& data, size_t slot_count) {
  data.slot_count = static_cast<int>(slot_count);
  data.image_size = static_cast<size_t>(next_pow2(static_cast<int64_t>(data.image_h) * data.image_w));
  data.filter_size = data.filter_h * data.filter_w;
  data.half_slots = data.slot_count / 2;
  data.chans_per_half = static_cast<int>(data.half_slots / data.image_size);
  data.out_ct_count = ceil_div_float(data.out_chans, 2 * data.chans_per_half);
  data.out_capacity = 2 * data.out_ct_count * data.chans_per_half;
  data.inp_ct_count = ceil_div_float(data.inp_chans, 2 * data.chans_per_half);
  data.out_halves = ceil_div_float(data.out_chans, data.chans_per_half);
  data.inp_halves = ceil_div_float(data.inp_chans, data.chans_per_half);
  data.perm_count = (data.out_halves % 2 == 1 && data.out_halves > 1) ? data.out_halves + 1 : data.out_halves;
  data.block_rots = data.chans_per_half;
  data.conv_count = data.perm_count * data.block_rots;
  data.output_h = (data.pad_top + data.image_h + data.pad_bottom - data.filter_h) / data.stride_h + 1;
  data.output_w = (data.pad_left + data.image_w + data.pad_right - data.filter_w) / data.stride_w + 1;
}

// Computes image_size before the assertions, since configure_metadata divides by chans_per_half,
// which is nonzero only once the image is known to fit half a ciphertext.
void ConvField::configure() {
  data.slot_count = static_cast<int>(slot_count);
  data.image_size = static_cast<size_t>(next_pow2(static_cast<int64_t>(data.image_h) * data.image_w));
  data.filter_size = data.filter_h * data.filter_w;
  VESK_ASSERT(data.out_chans > 0 && data.inp_chans > 0);
  VESK_ASSERT(data.image_size <= (slot_count / 2));
  configure_metadata(data, slot_count);
}

// Convolves in the clear with words that wrap modulo 2^64; nothing is reduced modulo the prime.
std::vector<Channel> ConvField::ideal_functionality(Image& image, Filters& filters) {
  return conv_product(data, image, filters);
}

namespace {

// The image unfolded for the geometry in `data`: one column per output position, one row per
// (input channel, tap).
Channel unfold(const ConvMetadata& data, Image& image) {
  Image padded = pad_image(data, image);
  const Eigen::Index rows = static_cast<Eigen::Index>(data.inp_chans) * data.filter_h * data.filter_w;
  const Eigen::Index cols = static_cast<Eigen::Index>(data.output_h) * data.output_w;
  Channel unfolded(rows, cols);
  i2c(padded, unfolded, data.filter_h, data.filter_w, data.stride_h, data.stride_w, data.output_h, data.output_w);
  return unfolded;
}

// Negates in unsigned arithmetic, so the most negative word yields 2^63 instead of overflowing.
uint64_t magnitude(uint64_t v) {
  const int64_t s = static_cast<int64_t>(v);
  return s < 0 ? 0 - v : v;
}

uint64_t largest_magnitude(const Channel& m) {
  uint64_t b = 0;
  for (Eigen::Index i = 0; i < m.size(); i++) b = std::max(b, magnitude(m.data()[i]));
  return b;
}

// v = hi 2^21 + lo with lo in [0, 2^21), of a signed word: |hi| <= |v| / 2^21 + 1.
constexpr int kLimbBits = 21;
// The right shift of a signed word rounds down, which keeps lo nonnegative for negative words too:
// v = -1 gives hi = -1 and lo = 2^21 - 1, and -2^21 + 2^21 - 1 is -1 again.
void split_limbs(const Channel& m, Channel& hi, Channel& lo) {
  hi.resize(m.rows(), m.cols());
  lo.resize(m.rows(), m.cols());
  for (Eigen::Index i = 0; i < m.size(); i++) {
    const int64_t v = static_cast<int64_t>(m.data()[i]);
    hi.data()[i] = static_cast<uint64_t>(v >> kLimbBits);
    lo.data()[i] = static_cast<uint64_t>(v) & ((uint64_t{1} << kLimbBits) - 1);
  }
}

// Residues of a product of signed words whose every partial sum fits in 63 bits, so that the
// wrapping product is the exact one.
Channel reduced(const Channel& wrapped) {
  Channel r(wrapped.rows(), wrapped.cols());
  for (Eigen::Index i = 0; i < r.size(); i++) r.data()[i] = signed_mod_p(wrapped.data()[i], prime_mod);
  return r;
}

// (a 2^21 + b) mod p, entrywise, for residues a and b: p < 2^42, so a 2^21 stays below 2^63.
Channel shift_add(const Channel& a, const Channel& b) {
  Channel r(a.rows(), a.cols());
  for (Eigen::Index i = 0; i < r.size(); i++)
    r.data()[i] = ((a.data()[i] << kLimbBits) % prime_mod + b.data()[i]) % prime_mod;
  return r;
}

// W X modulo p, exactly, for signed words of at most p / 2 in magnitude. Eigen's product wraps
// modulo 2^64, which is exact while the sums fit in 63 bits; where they may not, X is split into
// 21-bit limbs, and where even that may not suffice W as well (then every term is below 2^42 and
// the common dimension is summed in runs of 2^20).
Channel product_mod_p(const Channel& W, const Channel& X) {
  VESK_ASSERT(prime_mod < (uint64_t{1} << (2 * kLimbBits)));
  const Eigen::Index T = W.cols();
  const unsigned __int128 bw = largest_magnitude(W), bx = largest_magnitude(X);
  const unsigned __int128 fits = static_cast<unsigned __int128>(1) << 63;
  // The bounds are 128-bit because their product may itself exceed 64 bits. With magnitudes of
  // 2^40 on both sides a single term is already 2^80, so the product is not taken directly. After
  // splitting X, the test below asks for 2^61 * T < 2^63: 3 terms pass, 4 terms go on to the split
  // of both factors.
  if (bw * bx * static_cast<uint64_t>(T) < fits) return reduced(W * X);
  Channel xh, xl;
  split_limbs(X, xh, xl);
  if (bw * (uint64_t{1} << kLimbBits) * static_cast<uint64_t>(T) < fits)
    return shift_add(reduced(W * xh), reduced(W * xl));
  Channel wh, wl;
  split_limbs(W, wh, wl);
  Channel sum = Channel::Zero(W.rows(), X.cols());
  // A run of 2^20 terms below 2^42 stays below 2^62, and so does the cross sum, although it adds
  // two products before reducing, because a high limb is at most about 2^20.
  const Eigen::Index run = Eigen::Index{1} << 20;
  for (Eigen::Index k0 = 0; k0 < T; k0 += run) {
    const Eigen::Index k = std::min(run, T - k0);
    auto w_h = wh.middleCols(k0, k), w_l = wl.middleCols(k0, k);
    auto x_h = xh.middleRows(k0, k), x_l = xl.middleRows(k0, k);
    // hi hi 2^42 + (hi lo + lo hi) 2^21 + lo lo
    const Channel cross = reduced(Channel(w_h * x_l) + Channel(w_l * x_h));
    // Evaluated from the top limb down: each shift_add multiplies by 2^21 and reduces, so the top
    // term receives its factor 2^42 in two steps that each fit in a word.
    const Channel part = shift_add(shift_add(reduced(w_h * x_h), cross), reduced(w_l * x_l));
    for (Eigen::Index i = 0; i < sum.size(); i++) sum.data()[i] = (sum.data()[i] + part.data()[i]) % prime_mod;
  }
  return sum;
}

// The filters unfolded as the image is, one row per output channel.
Channel stacked_filters(const ConvMetadata& data, Filters& filters, Eigen::Index rows) {
  // Flattening a filter with a 1 x 1 window makes i2c emit channel after channel, tap after tap,
  // which is the row order of the unfolded image. That match is what makes the matrix product a
  // convolution. rows must equal input channels times taps.
  Channel weights(static_cast<Eigen::Index>(filters.size()), rows);
  for (size_t co = 0; co < filters.size(); co++) {
    Channel w(1, rows);
    i2c(filters[co], w, 1, 1, 1, 1, data.filter_h, data.filter_w);
    weights.row(static_cast<Eigen::Index>(co)) = w;
  }
  return weights;
}

// Row co of the product, an output channel.
std::vector<Channel> output_channels(const ConvMetadata& data, const Channel& product) {
  std::vector<Channel> result;
  result.reserve(static_cast<size_t>(product.rows()));
  for (Eigen::Index co = 0; co < product.rows(); co++) {
    Channel out(data.output_h, data.output_w);
    // The column index runs over the output row by row: with output_w 4, column 6 becomes position
    // (1, 2).
    for (Eigen::Index i = 0; i < product.cols(); i++) out(i / data.output_w, i % data.output_w) = product(co, i);
    result.push_back(std::move(out));
  }
  return result;
}

}  // namespace

// Centres the image itself, as product_mod_p needs magnitudes of at most p / 2, but takes the
// filters as they come: the caller has to pass them centred already.
std::vector<Channel> conv_product_mod_p(const ConvMetadata& data, Image& image, Filters& filters) {
  Channel unfolded = unfold(data, image);
  for (Eigen::Index i = 0; i < unfolded.size(); i++) unfolded.data()[i] = centred_mod_p(unfolded.data()[i], prime_mod);
  return output_channels(data, product_mod_p(stacked_filters(data, filters, unfolded.rows()), unfolded));
}

std::vector<Channel> conv_product(const ConvMetadata& data, Image& image, Filters& filters) {
  const Channel unfolded = unfold(data, image);
  return output_channels(data, Channel(stacked_filters(data, filters, unfolded.rows()) * unfolded));
}

namespace {

// The geometry of a piece of rows x cols input pixels on key set ks.
ConvMetadata piece_metadata(int rows, int cols, int CI, int FH, int FW, int CO, int ks) {
  // The padding fields stay zero, since convolution() has already written the padding into the
  // phase, and the stride is 1. The output of a piece is therefore rows - FH + 1 by cols - FW + 1.
  ConvMetadata d{};
  d.image_h = rows, d.image_w = cols, d.inp_chans = CI, d.out_chans = CO, d.filter_h = FH, d.filter_w = FW;
  d.stride_h = d.stride_w = 1;
  configure_metadata(d, kConvKeySetSlots[ks]);
  return d;
}

// The cost model of the planner: a piece costs the ciphertexts it moves, BOB's in and ALICE's
// out, each weighted by N log2 N for its N slots: the work of an NTT over it, which the rotations,
// products and encryptions of a piece are made of, so a slot of set 1 counts 16 / 13 of one of
// set 0. It weighs computation, not bytes: a set-1 ciphertext weighs 9.85 set-0 ones but carries
// the bytes of 8, so a plan it prefers may send a few percent more (15 x 6520 to 3, 1 x 7: 4.2 %).
// Checked against the time of whole convolutions at 4 threads, the plans it prefers were mostly
// the faster ones (tiles on set 0 against whole rows on set 1, 1.06 to 4.9 times), and near its
// ties the times were too (300 x 300, 11 x 11), except 128 x 1024 to 32 channels, 3 x 3: its 1.26
// saving of tiles measured as fast as whole rows on an idle machine and 1.16 to 1.18 times their
// processor time under load.
int64_t ciphertext_cost(int ks) {
  // The loop finds the exact logarithm, as the slot counts are powers of two: 8192 slots give
  // log2n = 13 and a cost of 106496.
  const int64_t n = static_cast<int64_t>(kConvKeySetSlots[ks]);
  int64_t log2n = 0;
  while ((int64_t{1} << log2n) < n) log2n++;
  return n * log2n;
}

int64_t piece_cost(const ConvMetadata& d, int ks) {
  return (static_cast<int64_t>(d.inp_ct_count) + d.out_ct_count) * ciphertext_cost(ks);
}

// Calls visit(r0, c0, rows, cols) for every piece, in row-major order, of bands of br output
// rows and tiles of tc output columns; rows x cols are the piece's input pixels.
template <typename Visit>
void for_each_piece(int OH, int OW, int FH, int FW, int br, int tc, Visit visit) {
  // Neighbouring pieces overlap by FH - 1 input rows or FW - 1 input columns, so that their
  // outputs meet without a gap. With OH = 5, br = 2 and FH = 3 the bands start at output rows 0, 2
  // and 4 and read 4, 4 and 3 input rows.
  for (int r0 = 0; r0 < OH; r0 += br)
    for (int c0 = 0; c0 < OW; c0 += tc) visit(r0, c0, std::min(br, OH - r0) + FH - 1, std::min(tc, OW - c0) + FW - 1);
}

// The window of one output position fits half of the larger key set.
bool window_fits(int64_t fh, int64_t fw) { return fh * fw <= static_cast<int64_t>(kConvKeySetSlots[1] / 2); }

}  // namespace

// Rejects nonpositive sizes first, then tests the largest filter part of any phase, rounded up: a
// 5-wide filter at stride 2 has parts of 3 and 2 taps. plan_conv_phase asserts the same bound per
// phase, so a layer accepted here has a plan for each.
bool conv_computable(int64_t FH, int64_t FW, int64_t stride_h, int64_t stride_w) {
  if (FH <= 0 || FW <= 0 || stride_h <= 0 || stride_w <= 0) return false;
  // Phase (0, 0) has the largest window.
  return window_fits((FH + stride_h - 1) / stride_h, (FW + stride_w - 1) / stride_w);
}

// Chooses key set, band height and tile width by estimated cost. It depends on public dimensions
// alone, so both parties compute the same pieces in the same order without exchanging the plan.
ConvPlan plan_conv_phase(int H, int W, int CI, int FH, int FW, int CO) {
  VESK_ASSERT(window_fits(FH, FW));
  const int OH = H - FH + 1, OW = W - FW + 1;
  ConvPlan best{0, 1, 1, 0, {}};
  if (OH <= 0 || OW <= 0) return best;  // no output, no piece
  int64_t best_pieces = 0;
  auto cost_of = [&](int ks, int br, int tc, int64_t& pieces) {
    // A plan has at most four piece shapes: keep the last one's cost.
    int last_rows = -1, last_cols = -1;
    int64_t last = 0, cost = 0;
    pieces = 0;
    for_each_piece(OH, OW, FH, FW, br, tc, [&](int, int, int rows, int cols) {
      if (rows != last_rows || cols != last_cols)
        last = piece_cost(piece_metadata(rows, cols, CI, FH, FW, CO, ks), ks), last_rows = rows, last_cols = cols;
      // Saturated: at shapes no layer takes, the sum would pass 2^63 (such a plan never wins).
      cost = last > INT64_MAX - cost ? INT64_MAX : cost + last;
      pieces++;
    });
    return cost;
  };
  // A phase that fits half of the smaller key set is taken whole, without a search. The 64-bit
  // product avoids overflow for large images.
  if (static_cast<int64_t>(H) * W <= static_cast<int64_t>(kConvKeySetSlots[0] / 2)) {
    best = ConvPlan{0, OH, OW, cost_of(0, OH, OW, best_pieces), {}};
  } else {
    // Starting the piece count at the maximum lets even a plan whose cost is saturated replace the
    // initial value through the tie rule. The window assertion guarantees a candidate: one output
    // row on set 1 leaves room for at least one output column.
    best.cost = INT64_MAX, best_pieces = INT64_MAX;
    for (int ks = 0; ks < 2; ks++) {
      const int64_t half = static_cast<int64_t>(kConvKeySetSlots[ks] / 2);
      for (int br = 1; br <= OH; br++) {
        // As few tiles as the widest allows, of even widths: a narrow last tile would pack many
        // blocks per half and pay a rotation for each.
        const int64_t widest = half / (br + FH - 1) - FW + 1;
        // Taller bands only make the tiles narrower, so no larger br can fit on this key set
        // either.
        if (widest < 1) break;
        const int64_t count = (OW + widest - 1) / widest;
        // With half = 4096, br = 1, a 3 x 3 filter and 2000 output columns, widest is 1363, so two
        // tiles are needed and each becomes 1000 wide instead of 1363 and 637.
        const int tc = static_cast<int>((OW + count - 1) / count);
        int64_t pieces = 0;
        const int64_t cost = cost_of(ks, br, tc, pieces);
        // Ties go to fewer pieces, each a round trip of its own.
        if (cost < best.cost || (cost == best.cost && pieces < best_pieces))
          best = ConvPlan{ks, br, tc, cost, {}}, best_pieces = pieces;
      }
    }
  }
  // Grouped by shape in the order the shapes first appear, row-major within a group.
  std::vector<std::pair<int, ConvPiece>> keyed;
  // Grouping pays off in alice_piece, which keeps the encoded filters of just the latest shape:
  // pieces of equal size in a row need the filters encoded once.
  std::vector<std::pair<int, int>> shapes;
  for_each_piece(OH, OW, FH, FW, best.band_rows, best.tile_cols, [&](int r0, int c0, int rows, int cols) {
    const auto shape = std::make_pair(rows, cols);
    const int group = static_cast<int>(std::find(shapes.begin(), shapes.end(), shape) - shapes.begin());
    if (group == static_cast<int>(shapes.size())) shapes.push_back(shape);
    keyed.push_back({group, ConvPiece{r0, c0, best.key_set, piece_metadata(rows, cols, CI, FH, FW, CO, best.key_set)}});
  });
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  best.pieces.reserve(keyed.size());
  for (auto& k : keyed) best.pieces.push_back(k.second);
  return best;
}

// Runs one phase at stride 1 and adds its shares into outArr. BOB needs image and ALICE needs
// filters; the other pointer may be null. The encoded filters live for this call only, because the
// next phase has different filter values even when its pieces have the same size.
void ConvField::non_strided_conv(int32_t H, int32_t W, int32_t CI, int32_t FH, int32_t FW, int32_t CO, Image* image,
                                 Filters* filters, std::vector<std::vector<std::vector<uint64_t>>>& outArr,
                                 bool verbose) {
  const ConvPlan plan = plan_conv_phase(H, W, CI, FH, FW, CO);
  FilterMasks masks;
  for (const ConvPiece& piece : plan.pieces) {
    if (party == BOB) {
      Image part(CI);
      for (int c = 0; c < CI; c++) part[c] = (*image)[c].block(piece.r0, piece.c0, piece.data.image_h, piece.data.image_w);
      bob_piece(piece, part, outArr, verbose);
    } else {
      alice_piece(piece, *filters, masks, outArr, verbose);
    }
  }
  // The layer keeps the geometry of the last piece run, as callers read it.
  if (!plan.pieces.empty()) data = plan.pieces.back().data, slot_count = kConvKeySetSlots[plan.key_set];
}

// Sends the encrypted piece before waiting for the result, the mirror of alice_piece, which
// receives first and sends last. The ciphertext counts come from the shared plan, so neither side
// transmits them.
void ConvField::bob_piece(const ConvPiece& piece, Image& part, std::vector<std::vector<std::vector<uint64_t>>>& outArr,
                          bool verbose) {
  const ConvMetadata& data = piece.data;
  HEKeySet& keys = key_sets[piece.key_set];
  auto packed = preprocess_image_OP(part, data);
  if (verbose) std::cout << "[Client] Image preprocessed" << std::endl;
  auto ct = HE_encrypt(packed, data, *keys.encryptor, *keys.encoder);
  send_encrypted_vector(io, ct);
  if (verbose) std::cout << "[Client] Image encrypted and sent" << std::endl;

  std::vector<bfv::Ciphertext> enc_result(data.out_ct_count);
  recv_encrypted_vector(keys.context, io, enc_result);
  uint64_t** res = HE_decrypt(enc_result, data, *keys.decryptor, *keys.encoder);
  if (verbose) std::cout << "[Client] Result received and decrypted" << std::endl;
  const int out_size = data.output_h * data.output_w;
  for (int idx = 0; idx < out_size; idx++) {
    auto& row = outArr[piece.r0 + idx / data.output_w];
    // Adds rather than assigns, since each stride phase contributes to the same output position.
    // The sum stays unreduced here; convolution() reduces it after the last phase.
    for (int co = 0; co < data.out_chans; co++) row[piece.c0 + idx % data.output_w][co] += res[co][idx];
  }
  for (int co = 0; co < data.out_chans; co++) delete[] res[co];
  delete[] res;
}

// Draws a fresh share for this piece and prepares masks and filters before receiving BOB's
// ciphertexts. What goes back encrypts product plus share, so BOB's decrypted value and ALICE's
// subtraction below add up to the product modulo prime_mod.
void ConvField::alice_piece(const ConvPiece& piece, Filters& filters, FilterMasks& masks,
                            std::vector<std::vector<std::vector<uint64_t>>>& outArr, bool verbose) {
  const ConvMetadata& data = piece.data;
  HEKeySet& keys = key_sets[piece.key_set];
  const int CO = data.out_chans;
  const int out_size = data.output_h * data.output_w;
  std::vector<std::vector<uint64_t>> secret_share(CO, std::vector<uint64_t>(out_size));
  std::vector<const uint64_t*> share_ptr(CO);
  vesk::PRG128 prg;
  for (int co = 0; co < CO; co++) {
    prg.random_mod_p<uint64_t>(secret_share[co].data(), static_cast<uint64_t>(out_size), prime_mod);
    share_ptr[co] = secret_share[co].data();
  }
  auto enc_noise = HE_preprocess_noise(share_ptr.data(), data, *keys.encryptor, *keys.encoder, *keys.evaluator);
  if (verbose) std::cout << "[Server] Noise processed" << std::endl;
  // Height and width suffice as the key of the cache, because channels, filter size and key set
  // are the same for all pieces of a plan.
  if (masks.image_h != data.image_h || masks.image_w != data.image_w) {
    masks.plaintexts.clear();
    masks.plaintexts = HE_preprocess_filters_OP(filters, data, *keys.encoder);
    masks.image_h = data.image_h, masks.image_w = data.image_w;
  }
  if (verbose) std::cout << "[Server] Filters processed" << std::endl;

  std::vector<bfv::Ciphertext> ct(data.inp_ct_count);
  recv_encrypted_vector(keys.context, io, ct);
  auto rotations = filter_rotations(ct, data, keys.evaluator, keys.gal_keys);
  if (verbose) std::cout << "[Server] Filter Rotations done" << std::endl;
  auto conv_result = HE_conv_OP(masks.plaintexts, rotations, data, *keys.evaluator, *keys.zero);
  if (verbose) std::cout << "[Server] Convolution done" << std::endl;
  auto enc_result = HE_output_rotations(conv_result, data, *keys.evaluator, *keys.gal_keys, *keys.zero, enc_noise);
  if (verbose) std::cout << "[Server] Output Rotations done" << std::endl;

  // The results all stand at the same level, so the context of the first serves for the flooding
  // of each. BOB holds the decryption key and could otherwise read the noise term, which depends
  // on the filters.
  auto level = keys.context->get_context_data(enc_result[0].parms_id());
  for (auto& c : enc_result) {
    flood_ciphertext(c, level, static_cast<uint32_t>(SMUDGING_BITLEN), bfv::MemoryManager::GetPool());
  }
  // Switching after the flooding drops one more modulus prime, so the ciphertexts sent are
  // smaller. The level fetched above no longer applies to them from here on.
  for (auto& c : enc_result) keys.evaluator->mod_switch_to_next_inplace(c);
  send_encrypted_vector(io, enc_result);
  if (verbose) std::cout << "[Server] Result computed and sent" << std::endl;

  for (int idx = 0; idx < out_size; idx++) {
    auto& row = outArr[piece.r0 + idx / data.output_w];
    for (int co = 0; co < CO; co++) {
      uint64_t& o = row[piece.c0 + idx % data.output_w][co];
      // Adding prime_mod before the subtraction keeps the step nonnegative: with p = 17 and a
      // share of 5, this piece contributes 12.
      o = o + prime_mod - secret_share[co][idx];
    }
  }
}

// Processes the first image of the batch: inputArr and outArr are indexed at 0 only. outArr must
// already have its full size; its contents are cleared first because the pieces add into it. The
// result is a residue below prime_mod for each party. Both parties must pass the same dimensions,
// paddings and strides, since the plan and the message sizes follow from them.
void ConvField::convolution(int32_t N, int32_t H, int32_t W, int32_t CI, int32_t FH, int32_t FW, int32_t CO,
                            int32_t pad_top, int32_t pad_bottom, int32_t pad_left, int32_t pad_right,
                            int32_t stride_h, int32_t stride_w, Tensor4& inputArr, Tensor4& filterArr,
                            Tensor4& outArr, bool verify_output, bool verbose) {
  (void)N;
  // The pieces' geometry skips configure(), whose check this is: no channels, no ciphertext.
  VESK_ASSERT(CI > 0 && CO > 0);
  VESK_ASSERT(conv_computable(FH, FW, stride_h, stride_w));
  const int out_h = (pad_top + H + pad_bottom - FH) / stride_h + 1;
  const int out_w = (pad_left + W + pad_right - FW) / stride_w + 1;
  if (out_h > 0 && out_w > 0 && CO > 0) {
    for (int i = 0; i < out_h; i++)
      for (int j = 0; j < out_w; j++)
        for (int co = 0; co < CO; co++) outArr[0][i][j][co] = 0;
  }

  // The whole share, without padding or phases: ALICE uses it for her local product, and both use
  // it in verify().
  Image image(CI);
  for (int ci = 0; ci < CI; ci++) {
    image[ci].resize(H, W);
    for (int h = 0; h < H; h++)
      for (int w = 0; w < W; w++) image[ci](h, w) = signed_mod_p(inputArr[0][h][w][ci], prime_mod);
  }

  // Padded rows that the windows reach; a remainder that the stride skips is dropped. With 8
  // padded rows, filter height 3 and stride 2, out_h is 3 and H_prime 7. Phase 0 then has 4 image
  // rows and 2 filter rows, phase 1 has 3 and 1, and each yields 3 output rows, so the phases line
  // up entry by entry.
  const int H_prime = (out_h - 1) * stride_h + FH;
  const int W_prime = (out_w - 1) * stride_w + FW;
  auto phase_dim = [](int x, int s) { return (x + s - 1) / s; };
  // A strided convolution is the sum of stride_h * stride_w non-strided ones, one per phase (a, b)
  // of the padded image and the filter; phases whose filter part is empty add nothing.
  auto for_each_phase = [&](auto&& body) {
    for (int a = 0; a < stride_h; a++)
      for (int b = 0; b < stride_w; b++) {
        // A stride larger than the filter leaves some phases without taps: filter height 1 at
        // stride 2 gives 0 for a = 1. Both parties skip the same phases, which keeps their
        // messages in step.
        const int FHa = phase_dim(FH - a, stride_h), FWb = phase_dim(FW - b, stride_w);
        if (FHa <= 0 || FWb <= 0) continue;
        body(a, b, phase_dim(H_prime - a, stride_h), phase_dim(W_prime - b, stride_w), FHa, FWb);
      }
  };

  Filters centred;
  if (party == BOB) {
    for_each_phase([&](int a, int b, int Ha, int Wb, int FHa, int FWb) {
      Image phase(CI);
      for (int ci = 0; ci < CI; ci++) {
        phase[ci] = Channel::Zero(Ha, Wb);
        for (int k = 0; k < Ha; k++) {
          // Maps row k of the phase back to the unpadded image. Rows outside it are padding and
          // keep the zeros set above; the same holds for columns.
          const int y = a - pad_top + k * stride_h;
          if (y < 0 || y >= H) continue;
          for (int l = 0; l < Wb; l++) {
            const int z = b - pad_left + l * stride_w;
            if (z < 0 || z >= W) continue;
            phase[ci](k, l) = signed_mod_p(inputArr[0][y][z][ci], prime_mod);
          }
        }
      }
      non_strided_conv(Ha, Wb, CI, FHa, FWb, CO, &phase, nullptr, outArr[0], verbose);
    });
    for (int i = 0; i < out_h; i++)
      for (int j = 0; j < out_w; j++)
        for (int co = 0; co < CO; co++) outArr[0][i][j][co] = signed_mod_p(outArr[0][i][j][co], prime_mod);
  } else {
    // These filters serve the local product, which relies on magnitudes of at most p / 2. The
    // phases below use plain residues instead, as the encoder takes slot values modulo the prime.
    centred.resize(CO);
    for (int co = 0; co < CO; co++) {
      centred[co].resize(CI);
      for (int ci = 0; ci < CI; ci++) {
        centred[co][ci].resize(FH, FW);
        for (int u = 0; u < FH; u++)
          for (int v = 0; v < FW; v++) centred[co][ci](u, v) = centred_mod_p(filterArr[u][v][ci][co], prime_mod);
      }
    }
    for_each_phase([&](int a, int b, int Ha, int Wb, int FHa, int FWb) {
      Filters phase(CO, Image(CI));
      for (int co = 0; co < CO; co++) {
        for (int ci = 0; ci < CI; ci++) {
          phase[co][ci].resize(FHa, FWb);
          for (int k = 0; k < FHa; k++)
            for (int l = 0; l < FWb; l++)
              phase[co][ci](k, l) = signed_mod_p(filterArr[a + k * stride_h][b + l * stride_w][ci][co], prime_mod);
        }
      }
      non_strided_conv(Ha, Wb, CI, FHa, FWb, CO, nullptr, &phase, outArr[0], verbose);
    });
    // non_strided_conv leaves the geometry of its last piece in data, so the fields of the whole
    // layer are set afterwards, before the local product and verify() read them.
    data.image_h = H;
    data.image_w = W;
    data.filter_h = FH;
    data.filter_w = FW;
    data.inp_chans = CI;
    data.out_chans = CO;
    data.stride_h = stride_h;
    data.stride_w = stride_w;
    data.pad_top = pad_top;
    data.pad_bottom = pad_bottom;
    data.pad_right = pad_right;
    data.pad_left = pad_left;
    data.output_h = out_h;
    data.output_w = out_w;

    // Convolution is linear, so ALICE's share of the output is her own image share convolved in
    // the clear plus the negated masks already gathered in outArr. BOB's masked values supply the
    // rest.
    std::vector<Channel> product = conv_product_mod_p(data, image, centred);
    for (int i = 0; i < out_h; i++)
      for (int j = 0; j < out_w; j++)
        for (int co = 0; co < CO; co++)
          outArr[0][i][j][co] = signed_mod_p(product[co](i, j) + outArr[0][i][j][co], prime_mod);
  }

  if (verify_output) verify(H, W, CI, CO, image, party == BOB ? nullptr : &centred, outArr);
}

// Reopens the computation for a check: BOB sends his image and output shares to ALICE, who
// recomputes the convolution and prints the verdict. It therefore reveals BOB's shares, and both
// parties have to enable it together or the channel falls out of step. ALICE's image is
// overwritten with the reconstructed one. At least one output row must exist, as outArr[0][0] is
// read.
void ConvField::verify(int H, int W, int CI, int CO, Image& image, Filters* filters, Tensor4& outArr) {
  const size_t rows = outArr[0].size();
  const size_t cols = outArr[0][0].size();
  if (party == BOB) {
    for (int ci = 0; ci < CI; ci++) io->send_data(image[ci].data(), static_cast<size_t>(H) * W * sizeof(uint64_t));
    for (size_t i = 0; i < rows; i++)
      for (size_t j = 0; j < cols; j++) io->send_data(outArr[0][i][j].data(), data.out_chans * sizeof(uint64_t));
  } else {
    for (int ci = 0; ci < CI; ci++) {
      Channel received(H, W);
      io->recv_data(received.data(), static_cast<size_t>(H) * W * sizeof(uint64_t));
      for (int h = 0; h < H; h++)
        for (int w = 0; w < W; w++) image[ci](h, w) = (image[ci](h, w) + received(h, w)) % prime_mod;
    }
    // Exactly modulo p, as ALICE's own share is taken: the wrapping product is wrong past 63 bits.
    std::vector<Channel> expected = conv_product_mod_p(data, image, *filters);
    bool pass = true;
    std::vector<uint64_t> r(CO);
    // Receives in the order in which BOB sends, position by position with all output channels at
    // once. A mismatch does not end the loop, so all of BOB's data is consumed and the channel
    // stays aligned for whatever follows.
    for (size_t i = 0; i < rows; i++) {
      for (size_t j = 0; j < cols; j++) {
        io->recv_data(r.data(), CO * sizeof(uint64_t));
        for (int co = 0; co < CO; co++) {
          const uint64_t got = (r[co] + outArr[0][i][j][co]) % prime_mod;
          if (got != expected[co](static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j))) pass = false;
        }
      }
    }
    print_verification(pass);
  }
}
