#include "GC/halfgates.h"

namespace vesk {

// select_mask[b] & x is x for b = 1 and zero for b = 0: selection without a branch on label bits.
static const block128 select_mask[2] = {_mm_setzero_si128(), _mm_set1_epi64x(-1)};

block128 halfgates_garble(block128 A0, block128 A1, block128 B0, block128 B1, block128 delta, block128* table,
                          MITCCRH<8>* mitccrh) {
  block128 h[4] = {A0, A1, B0, B1};
  mitccrh->hash<2, 2>(h);  // H_k(A0), H_k(A1), H_k'(B0), H_k'(B1)
  const int pa = permute_bit(A0), pb = permute_bit(B0);
  // Garbler's half gate (it knows pb) and evaluator's half gate (the evaluator knows b ^ pb).
  table[0] = xor_block(xor_block(h[0], h[1]), and_block(select_mask[pb], delta));
  table[1] = xor_block(xor_block(h[2], h[3]), A0);
  block128 w = xor_block(h[0], h[2]);
  w = xor_block(w, and_block(select_mask[pa], table[0]));
  return xor_block(w, and_block(select_mask[pb], xor_block(table[1], A0)));
}

}  // namespace vesk
