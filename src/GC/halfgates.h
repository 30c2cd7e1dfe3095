#pragma once
// One AND gate of a half-gates garbled circuit: two table rows per gate, free XOR and
// point-and-permute. The garbler turns both labels of each input and the global offset into the
// two rows it sends and the output zero-label; the evaluator turns one label per input and the
// received rows into the output label. Each gate takes two keys of the caller's MITCCRH<8>.
//
// Preconditions the callers keep (not checked): A1 = A0 ^ delta and B1 = B0 ^ delta, and delta has
// permute bit (bit 0 of its first byte) 1. The garbler's and the evaluator's MITCCRH<8> start with
// the same base_block and gate_counter and see the gates in the same order.
#include "GC/mitccrh.h"
#include "utils/block.h"

namespace vesk {

// Writes table[0] and table[1]; returns the output wire's zero-label.
block128 halfgates_garble(block128 A0, block128 A1, block128 B0, block128 B1, block128 delta, block128* table,
                          MITCCRH<8>* mitccrh);

// A and B are the evaluator's labels of the two inputs; returns the output label.
block128 halfgates_eval(block128 A, block128 B, const block128* table, MITCCRH<8>* mitccrh);

// Permute bit of a label.
inline int permute_bit(block128 x) { return _mm_cvtsi128_si32(x) & 1; }

}  // namespace vesk
