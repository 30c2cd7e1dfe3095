#include "LinearHE/he_dense.h"

#include <algorithm>
#include <iostream>

#include "LinearHE/globals.h"
#include "utils/check.h"
#include "utils/constants.h"
#include "utils/error.h"
#include "utils/prg128.h"

namespace {
// Fixed at load time from the calling program's definition of bitlength.
int SMUDGING_BITLEN = 100 - bitlength;

// A pass keeps, per vector and block of rows, one running sum and one mask ciphertext (three
// primes of 8192 words: 393 KB each); this many pairs at most, whatever the shape.
constexpr int64_t kMaxSums = 64;
// And per vector of a pass its baby-step rotations (as large): this many in all.
constexpr int64_t kMaxRotations = 256;

FCMetadata layout_of(size_t slots, int rows, int width) {
  FCMetadata d{};
  d.slot_count = static_cast<int>(slots);
  d.filter_h = rows;
  d.filter_w = width;
  d.image_size = width;
  d.filter_size = rows * width;
  d.pack_num = static_cast<int>(static_cast<int64_t>(slots) / next_pow2(width));
  d.inp_ct = std::max(1, static_cast<int>(next_pow2(rows) / d.pack_num));
  return d;
}

// Slot of row i's result.
inline size_t result_slot(int i, const FCMetadata& data) {
  const int w = static_cast<int>(next_pow2(data.filter_w));
  return static_cast<size_t>((i % data.inp_ct) + (i / data.inp_ct) * w);
}

// A word read as signed, in [0, p); most words are already there.
inline uint64_t to_field(uint64_t v) { return v < prime_mod ? v : signed_mod_p(v, prime_mod); }

// Diagonal l, with w = 2^ceil(log2 K) and t = min(S / 2, w): slot base + u (base a multiple of t,
// u < t) holds the entry that meets input slot s = base + ((u + l) mod t) once the input has been
// rotated by l, that is row (s / w) inp_ct + (u mod inp_ct) and column s mod w. Rows i =
// c (mod inp_ct) thus end in copy i / inp_ct of the vector, at slot i mod inp_ct, after the fold.
// Diagonals [l0, l0 + count) of inp_ct, each stored rotated back by `back` slots (a row rotation).
// With `ntt` set, each is transformed for products at the level `level`, except an all-zero one,
// which stays the zero plaintext that encoding gives and costs no product.
template <typename Entry>
std::vector<bfv::Plaintext> encode_diagonals(const FCMetadata& data, Entry entry, bfv::BatchEncoder& encoder,
                                             uint64_t l0, uint64_t count, uint64_t back,
                                             const bfv::Evaluator* ntt = nullptr,
                                             bfv::parms_id_type level = bfv::parms_id_zero) {
  const uint64_t S = static_cast<uint64_t>(data.slot_count), H = S / 2;
  const uint64_t w = static_cast<uint64_t>(next_pow2(data.filter_w));
  const uint64_t t = std::min(H, w);
  const uint64_t inp_ct = static_cast<uint64_t>(data.inp_ct);
  const uint64_t R = static_cast<uint64_t>(data.filter_h), K = static_cast<uint64_t>(data.filter_w);
  VESK_ASSERT(inp_ct <= t);  // the layouts that hold the product
  count = std::min(count, inp_ct - l0);
  // 64 diagonals at a time: slot p of each takes the same row and neighbouring columns, so the
  // model's entries are read in runs rather than one cache line per slot.
  const uint64_t band = std::min<uint64_t>(count, 64);
  std::vector<std::vector<uint64_t>> slots(band, std::vector<uint64_t>(S));
  std::vector<bfv::Plaintext> diagonals(count);
  for (uint64_t d0 = 0; d0 < count; d0 += band) {
    const uint64_t n = std::min(band, count - d0);
    for (uint64_t p = 0; p < S; p++) {
      const uint64_t src = (p & ~(H - 1)) | ((p - back) & (H - 1));
      const uint64_t u = src & (t - 1), base = src & ~(t - 1);
      const uint64_t i = (base / w) * inp_ct + (u & (inp_ct - 1));
      for (uint64_t b = 0; b < n; b++) {
        const uint64_t j = (base + ((u + l0 + d0 + b) & (t - 1))) & (w - 1);
        slots[b][p] = i < R && j < K ? entry(static_cast<int64_t>(i), static_cast<int64_t>(j)) : 0;
      }
    }
    for (uint64_t b = 0; b < n; b++) {
      encoder.encode(slots[b], diagonals[d0 + b]);
      if (ntt != nullptr && !diagonals[d0 + b].is_zero()) ntt->transform_to_ntt_inplace(diagonals[d0 + b], level);
    }
  }
  return diagonals;
}

// The products of a block, sum_l diagonal l times the input rotated by l, with l = g baby + j: the
// input is rotated by each j < baby once (every copy one step on from the previous: one key switch
// each) and kept in NTT form; the products of giant step g with the diagonals g baby + j, stored
// rotated back by g baby, are slot-wise; the sums of the giant steps are rotated into place by
// baby at a time, the highest first. About 2 sqrt(inp_ct) key switches per vector and block, where
// rotating the input by every l takes one per diagonal.
uint64_t baby_steps(int inp_ct) {
  uint64_t b = 1;
  while (b * b < static_cast<uint64_t>(inp_ct)) b *= 2;
  return b;
}

std::vector<bfv::Ciphertext> baby_rotations(const bfv::Ciphertext& ct, uint64_t baby, bfv::Evaluator& evaluator,
                                            bfv::GaloisKeys& gal_keys) {
  std::vector<bfv::Ciphertext> rotated(baby);
  bfv::Ciphertext r = ct;
  for (uint64_t j = 0; j < baby; j++) {
    if (j > 0) evaluator.rotate_rows_inplace(r, 1, gal_keys);
    evaluator.transform_to_ntt(r, rotated[j]);
  }
  return rotated;
}

// y = rot_baby(y) + sum_j rotated[j] * diagonals[j]; an empty y (size 0) is neither rotated nor
// added to.
void giant_step(const std::vector<bfv::Ciphertext>& rotated, const std::vector<bfv::Plaintext>& diagonals,
                uint64_t baby, bfv::Evaluator& evaluator, bfv::GaloisKeys& gal_keys, bfv::Ciphertext& y) {
  if (y.size() > 0) evaluator.rotate_rows_inplace(y, static_cast<int>(baby), gal_keys);
  bfv::Ciphertext inner, product;
  for (size_t j = 0; j < diagonals.size(); j++) {
    if (diagonals[j].is_zero()) continue;
    evaluator.multiply_plain(rotated[j], diagonals[j], product);
    if (inner.size() > 0) evaluator.add_inplace(inner, product);
    else inner = std::move(product);
  }
  if (inner.size() == 0) return;
  evaluator.transform_from_ntt_inplace(inner);
  if (y.size() > 0) evaluator.add_inplace(y, inner);
  else y = std::move(inner);
}

// One level down (the rotations are cheaper there), the partial sums of each row are added across
// the copies of the vector, then the mask.
void fold_and_mask(bfv::Ciphertext& y, const FCMetadata& data, bfv::Evaluator& evaluator, bfv::GaloisKeys& gal_keys,
                   bfv::Ciphertext& enc_noise) {
  evaluator.mod_switch_to_next_inplace(y);
  evaluator.mod_switch_to_next_inplace(enc_noise);
  const int H = data.slot_count / 2;
  const int w = static_cast<int>(next_pow2(data.filter_w));
  for (int s = data.inp_ct; s < w; s *= 2) {
    bfv::Ciphertext tmp;
    if (s == H) evaluator.rotate_columns(y, gal_keys, tmp);
    else evaluator.rotate_rows(y, s, gal_keys, tmp);
    evaluator.add_inplace(y, tmp);
  }
  evaluator.add_inplace(y, enc_noise);
}

// The flooding hides the noise that the model's products left; one more level down, the
// ciphertext travels at a single prime.
void flood_and_send(bfv::Ciphertext& y, FCField& fc) {
  auto level = fc.keys.context->get_context_data(y.parms_id());
  flood_ciphertext(y, level, static_cast<uint32_t>(SMUDGING_BITLEN), bfv::MemoryManager::GetPool());
  fc.keys.evaluator->mod_switch_to_next_inplace(y);
  send_ciphertext(fc.io, y);
}

// How a product R x K times K x n is cut to fit the layout of S slots. The common dimension goes
// into blocks of `width` columns, the last one padded with zero columns, so that every block of a
// row block has one layout and their products add up slot by slot under encryption: one result
// ciphertext per vector and row block, however large K is. A layout holds w = S when the rows fit
// one half of the slots (the fold then ends with the swap of the halves), else w <= S / 2. Rows go
// into blocks of S. A pass takes `group` vectors and `row_blocks` row blocks at a time, within
// kMaxSums running sums and kMaxRotations baby-step rotations; each block's diagonals are encoded
// once per pass. Only beyond kMaxSums row blocks is a vector's ciphertext sent once per pass.
struct Plan {
  int64_t R, K, n, S;
  int64_t width, k_blocks, r_blocks, group, row_blocks;
  uint64_t baby;  // baby steps of the first, largest row block
  Plan(int64_t R_, int64_t K_, int64_t n_, int64_t S_) : R(R_), K(K_), n(n_), S(S_) {
    width = std::min(K, R <= S / 2 ? S : S / 2);
    k_blocks = (K + width - 1) / width;
    r_blocks = (R + S - 1) / S;
    row_blocks = std::min(r_blocks, kMaxSums);
    baby = baby_steps(layout(0).inp_ct);
    group = std::max<int64_t>(1, std::min({n, kMaxSums / r_blocks, kMaxRotations / static_cast<int64_t>(baby)}));
  }
  int rows_of(int64_t rb) const { return static_cast<int>(std::min(S, R - rb * S)); }
  FCMetadata layout(int64_t rb) const { return layout_of(static_cast<size_t>(S), rows_of(rb), static_cast<int>(width)); }
};

// Vectors [c0, c0 + cols) and row blocks [rb0, rb0 + rbs) of a plan.
struct Pass {
  int64_t c0, cols, rb0, rbs;
};

using In = FCStrided<const uint64_t>;
using Out = FCStrided<uint64_t>;

// BOB: his share of each block of each vector, encrypted, then the results.
//   BOB -> ALICE: for each column block, one ciphertext per vector of the pass;
//   ALICE -> BOB: for each vector, one ciphertext per row block of the pass.
void bob_pass(FCField& fc, const Plan& plan, const Pass& p, In X, Out Y, bool verbose) {
  const FCMetadata vec_layout = plan.layout(p.rb0);  // the vector's layout depends on the width only
  std::vector<uint64_t> block(static_cast<size_t>(plan.width));
  for (int64_t kb = 0; kb < plan.k_blocks; kb++) {
    const int64_t k0 = kb * plan.width;
    for (int64_t c = 0; c < p.cols; c++) {
      for (int64_t j = 0; j < plan.width; j++) block[j] = k0 + j < plan.K ? to_field(X(k0 + j, p.c0 + c)) : 0;
      bfv::Ciphertext ct = preprocess_vec(block.data(), vec_layout, *fc.keys.encryptor, *fc.keys.encoder);
      send_ciphertext(fc.io, ct);
    }
    fc.io->flush();  // ALICE starts on this block while the next one is encrypted
  }
  if (verbose) std::cout << "[Client] Vector processed and sent" << std::endl;

  for (int64_t c = 0; c < p.cols; c++) {
    for (int64_t q = 0; q < p.rbs; q++) {
      const FCMetadata layout = plan.layout(p.rb0 + q);
      bfv::Ciphertext enc_result;
      recv_ciphertext(fc.keys.context, fc.io, enc_result);
      uint64_t* res = fc_postprocess(enc_result, layout, *fc.keys.encoder, *fc.keys.decryptor);
      const int64_t r0 = (p.rb0 + q) * plan.S;
      for (int i = 0; i < layout.filter_h; i++) Y(r0 + i, p.c0 + c) = res[i];
      delete[] res;
    }
  }
  if (verbose) std::cout << "[Client] Result received and decrypted" << std::endl;
}

// Rows [r0, r0 + rows) of W times columns [c0, c0 + cols) of X, exactly modulo p: the 64-bit sum
// of field words would wrap. Entry i cols + c; W(i, k) and X(k, c) are words read as signed.
template <typename WAt, typename XAt>
std::vector<uint64_t> product_mod_p(int64_t r0, int64_t rows, int64_t K, int64_t c0, int64_t cols, WAt W, XAt X) {
  std::vector<unsigned __int128> acc(static_cast<size_t>(rows * cols), 0);
  std::vector<uint64_t> xk(static_cast<size_t>(cols));
  for (int64_t k = 0; k < K; k++) {
    bool any = false;
    for (int64_t c = 0; c < cols; c++) any |= (xk[c] = to_field(X(k, c0 + c))) != 0;
    if (!any) continue;
    for (int64_t i = 0; i < rows; i++) {
      const unsigned __int128 w = to_field(W(r0 + i, k));
      for (int64_t c = 0; c < cols; c++) acc[i * cols + c] += w * xk[c];
    }
  }
  std::vector<uint64_t> z(acc.size());
  for (size_t i = 0; i < z.size(); i++) z[i] = static_cast<uint64_t>(acc[i] % prime_mod);
  return z;
}

// ALICE's share of the pass's rows: her own product W x_A, minus the masks.
void alice_share(const Plan& plan, const Pass& p, In W, In X, const std::vector<std::vector<uint64_t>>& masks, Out Y) {
  const int64_t r_start = p.rb0 * plan.S;
  const int64_t rows = std::min(plan.R, (p.rb0 + p.rbs) * plan.S) - r_start;
  const std::vector<uint64_t> z = product_mod_p(r_start, rows, plan.K, p.c0, p.cols, W, X);
  for (int64_t i = 0; i < rows; i++) {
    const int64_t q = i / plan.S, slot = i % plan.S;
    for (int64_t c = 0; c < p.cols; c++)
      Y(r_start + i, p.c0 + c) = (z[i * p.cols + c] + prime_mod - masks[c * p.rbs + q][slot]) % prime_mod;
  }
}

// ALICE: the masks first; then, block by block of the common dimension, BOB's ciphertexts of the
// block and their baby-step rotations, and for each row block its diagonals, a giant step at a
// time, once for all vectors of the pass. Every block's products go into one sum per vector and
// row block, which is folded, masked, flooded and sent.
//
// Noise, at 41 bits (less at fewer bits, where the flooding is also wider): a product with one
// diagonal leaves at most about 2^53 at the first level of {54, 54, 55}; the switch to {54, 54}
// divides by 2^55 and adds rounding noise of about 2^8; the fold adds w / inp_ct copies of all
// of it. The inp_ct products of a block, folded, thus leave at most w 2^-2 <= 2^11, and the
// rounding noise folded at most about 2^20, however many blocks there are. B blocks add at most
// B 2^11 (about sqrt(B) 2^11 in practice: their inputs are independent encryptions), so even the
// 2^19 blocks of K = 2^31 stay below 2^31, 28 bits under the 100 - bitlength bits of flooding
// that must hide them, and the flooded sum stays under the 2^(107 - bitlength) at which
// decryption would fail.
void alice_pass(FCField& fc, const Plan& plan, const Pass& p, In W, In X, Out Y, bool verbose) {
  std::vector<FCMetadata> layout(static_cast<size_t>(p.rbs));
  for (int64_t q = 0; q < p.rbs; q++) layout[q] = plan.layout(p.rb0 + q);
  const size_t sums = static_cast<size_t>(p.cols * p.rbs);  // index c * rbs + q
  std::vector<std::vector<uint64_t>> masks(sums);
  std::vector<bfv::Ciphertext> enc_masks(sums), acc(sums, *fc.keys.zero);
  vesk::PRG128 prg;
  for (int64_t c = 0; c < p.cols; c++) {
    for (int64_t q = 0; q < p.rbs; q++) {
      std::vector<uint64_t>& r = masks[c * p.rbs + q];
      r.resize(static_cast<size_t>(layout[q].filter_h));
      prg.random_mod_p<uint64_t>(r.data(), r.size(), prime_mod);
      enc_masks[c * p.rbs + q] = fc_preprocess_noise(r.data(), layout[q], *fc.keys.encryptor, *fc.keys.encoder);
    }
  }

  if (verbose) std::cout << "[Server] Matrix and noise processed" << std::endl;

  std::vector<std::vector<bfv::Ciphertext>> rotated(static_cast<size_t>(p.cols));
  for (int64_t kb = 0; kb < plan.k_blocks; kb++) {
    for (auto& r : rotated) {
      bfv::Ciphertext ct;
      recv_ciphertext(fc.keys.context, fc.io, ct);
      r = baby_rotations(ct, plan.baby, *fc.keys.evaluator, *fc.keys.gal_keys);
    }
    const int64_t k0 = kb * plan.width;
    for (int64_t q = 0; q < p.rbs; q++) {
      const int64_t r0 = (p.rb0 + q) * plan.S;
      const uint64_t baby = baby_steps(layout[q].inp_ct), inp_ct = static_cast<uint64_t>(layout[q].inp_ct);
      auto entry = [&](int64_t i, int64_t j) { return k0 + j < plan.K ? to_field(W(r0 + i, k0 + j)) : 0; };
      std::vector<bfv::Ciphertext> y(static_cast<size_t>(p.cols));
      for (uint64_t g = (inp_ct + baby - 1) / baby; g-- > 0;) {
        const std::vector<bfv::Plaintext> diagonals = encode_diagonals(
            layout[q], entry, *fc.keys.encoder, g * baby, baby, g * baby, fc.keys.evaluator, fc.keys.context->first_parms_id());
        for (int64_t c = 0; c < p.cols; c++) giant_step(rotated[c], diagonals, baby, *fc.keys.evaluator, *fc.keys.gal_keys, y[c]);
      }
      for (int64_t c = 0; c < p.cols; c++)
        if (y[c].size() > 0) fc.keys.evaluator->add_inplace(acc[c * p.rbs + q], y[c]);
    }
  }

  for (int64_t c = 0; c < p.cols; c++) {
    for (int64_t q = 0; q < p.rbs; q++) {
      bfv::Ciphertext& y = acc[c * p.rbs + q];
      fold_and_mask(y, layout[q], *fc.keys.evaluator, *fc.keys.gal_keys, enc_masks[c * p.rbs + q]);
      flood_and_send(y, fc);
    }
  }
  fc.io->flush();  // BOB decrypts while ALICE computes her share
  if (verbose) std::cout << "[Server] Result computed and sent" << std::endl;
  alice_share(plan, p, W, X, masks, Y);
}

}  // namespace

bfv::Ciphertext preprocess_vec(const uint64_t* input, const FCMetadata& data, bfv::Encryptor& encryptor,
                               bfv::BatchEncoder& batch_encoder) {
  const size_t w = static_cast<size_t>(next_pow2(data.filter_w));
  std::vector<uint64_t> pod_matrix(data.slot_count, 0ULL);
  for (int row = 0; row < data.pack_num; row++) {
    for (int i = 0; i < data.filter_w; i++) pod_matrix[row * w + i] = input[i];
  }
  bfv::Plaintext pt;
  batch_encoder.encode(pod_matrix, pt);
  bfv::Ciphertext ct;
  encryptor.encrypt(pt, ct);
  return ct;
}

std::vector<bfv::Plaintext> preprocess_matrix(const uint64_t* const* matrix, const FCMetadata& data,
                                              bfv::BatchEncoder& batch_encoder) {
  return encode_diagonals(data, [&](int64_t i, int64_t j) { return matrix[i][j]; }, batch_encoder, 0,
                          static_cast<uint64_t>(data.inp_ct), 0);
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
  fold_and_mask(result, data, evaluator, gal_keys, enc_noise);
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
  keys.generate(party, io, static_cast<int>(slot_count));
}

FCField::~FCField() {
  keys.release(party);
}

void FCField::configure() {
  const FCMetadata d = layout_of(slot_count, data.filter_h, data.filter_w);
  data.slot_count = d.slot_count;
  data.filter_size = d.filter_size;
  data.pack_num = d.pack_num;
  data.inp_ct = d.inp_ct;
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
    // The exact product, as ALICE's own share takes it: the wrapping one is wrong past 63 bits.
    const std::vector<uint64_t> z =
        product_mod_p(0, data.filter_h, data.filter_w, 0, 1, [&](int64_t i, int64_t k) { return (*matrix)[i][k]; },
                      [&](int64_t k, int64_t) { return u[k]; });
    bool pass = true;
    for (int i = 0; i < data.filter_h; i++) {
      uint64_t b = 0;
      io->recv_data(&b, sizeof(uint64_t));
      const uint64_t c = (b + C[i][0]) % prime_mod;
      if (z[i] != c) pass = false;
    }
    print_verification(pass);
  }
}

void FCField::matrix_product(int64_t R, int64_t K, int64_t n, FCStrided<const uint64_t> W,
                             FCStrided<const uint64_t> X, FCStrided<uint64_t> Y, bool verbose) {
  vesk::require_positive("FCField", {{"R", R}, {"K", K}, {"n", n}});
  const Plan plan(R, K, n, static_cast<int64_t>(slot_count));
  if (verbose) {
    if (party == BOB) std::cout << "[Client] Vector Generated" << std::endl;
    else std::cout << "[Server] Vector Generated\n[Server] Matrix generated" << std::endl;
  }
  for (int64_t c0 = 0; c0 < n; c0 += plan.group) {
    for (int64_t rb0 = 0; rb0 < plan.r_blocks; rb0 += plan.row_blocks) {
      const Pass p{c0, std::min(plan.group, n - c0), rb0, std::min(plan.row_blocks, plan.r_blocks - rb0)};
      if (party == BOB) bob_pass(*this, plan, p, X, Y, verbose);
      else alice_pass(*this, plan, p, W, X, Y, verbose);
    }
  }
  data = plan.layout(plan.r_blocks - 1);
}

void FCField::matrix_multiplication(int32_t num_rows, int32_t common_dim, int32_t num_cols,
                                    std::vector<std::vector<uint64_t>>& A, std::vector<std::vector<uint64_t>>& B,
                                    std::vector<std::vector<uint64_t>>& C, bool verify_output, bool verbose) {
  vesk::require_positive("FCField", {{"num_rows", num_rows}, {"common_dim", common_dim}, {"num_cols", num_cols}});
  const size_t R = static_cast<size_t>(num_rows), K = static_cast<size_t>(common_dim), n = static_cast<size_t>(num_cols);
  auto require_shape = [](const char* name, const std::vector<std::vector<uint64_t>>& m, size_t rows, size_t cols) {
    bool ok = m.size() >= rows;
    for (size_t i = 0; ok && i < rows; i++) ok = m[i].size() >= cols;
    if (!ok)
      vesk::error_in("FCField", std::string(name) + " holds fewer than " + std::to_string(rows) + " rows of " +
                                    std::to_string(cols));
  };
  if (party == ALICE) require_shape("A", A, R, K);
  require_shape("B", B, K, n);
  require_shape("C", C, R, n);

  // The model column by column (ALICE's only), the shares and the result row by row.
  std::vector<uint64_t> w(party == ALICE ? R * K : 0), x(K * n), y(R * n);
  if (party == ALICE)
    for (size_t i = 0; i < R; i++)
      for (size_t j = 0; j < K; j++) w[j * R + i] = A[i][j];
  for (size_t k = 0; k < K; k++)
    for (size_t c = 0; c < n; c++) x[k * n + c] = B[k][c];
  matrix_product(num_rows, common_dim, num_cols, {w.data(), 1, num_rows}, {x.data(), num_cols, 1},
                 {y.data(), num_cols, 1}, verbose);
  for (size_t i = 0; i < R; i++)
    for (size_t c = 0; c < n; c++) C[i][c] = y[i * n + c];
  if (!verify_output) return;

  // Column by column, against the centred model.
  data.filter_h = num_rows;
  data.filter_w = common_dim;
  std::vector<uint64_t> centred(party == ALICE ? R * K : 0);
  std::vector<uint64_t*> rows(party == ALICE ? R : 0);
  for (size_t i = 0; i < rows.size(); i++) {
    rows[i] = centred.data() + i * K;
    for (size_t j = 0; j < K; j++) rows[i][j] = centred_mod_p(A[i][j], prime_mod);
  }
  std::vector<uint64_t> vec(K);
  std::vector<std::vector<uint64_t>> column(R, std::vector<uint64_t>(1));
  for (size_t c = 0; c < n; c++) {
    for (size_t k = 0; k < K; k++) vec[k] = B[k][c];
    for (size_t i = 0; i < R; i++) column[i][0] = C[i][c];
    verify(&vec, party == ALICE ? &rows : nullptr, column);
  }
}
