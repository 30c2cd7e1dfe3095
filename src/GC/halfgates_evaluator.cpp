#include "GC/halfgates.h"

namespace vesk {

// select_mask[b] & x is x for b = 1 and zero for b = 0: selection without a branch on label bits.
static const block128 select_mask[2] = {_mm_setzero_si128(), _mm_set1_epi64x(-1)};

block128 halfgates_eval(block128 A, block128 B, const block128* table, MITCCRH<8>* mitccrh) {
  block128 h[2] = {A, B};
  mitccrh->hash<2, 1>(h);  // H_k(A), H_k'(B)
  block128 w = xor_block(h[0], h[1]);
  w = xor_block(w, and_block(select_mask[permute_bit(A)], table[0]));
  return xor_block(w, and_block(select_mask[permute_bit(B)], xor_block(table[1], A)));
}

}  // namespace vesk
