/*
 * Makes random bit triples by oblivious transfer: both parties draw their own a and b shares,
 * ALICE also draws c, and BOB obtains the c share that completes the product by using his a and b
 * bits as the OT choice. TripleGenerator works on one byte per bit and packs at the end if asked;
 * Triple only owns the buffers that callers pass in. Both parties must call generate with the same
 * count, method and offset, since these fix the number and the layout of the OTs.
 */
#pragma once
// AND triples (a, b, c = a AND b), XOR-shared, two per 1-out-of-N OT of the thread's OT pack.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "Millionaire/bit-ops.h"
#include "OT/ot-pack.h"
#include "utils/check.h"
#include "utils/constants.h"
#include "utils/io_pack.h"
#include "utils/prg128.h"

enum class TripleGenMethod {
  Kkot16Independent,  // two independent triples per 1-out-of-16 OT
  Kkot8Correlated,    // two triples sharing their first component per 1-out-of-8 OT
};

// One party's shares of a batch of triples; packed batches hold triple t in bit t%8 of byte t/8.
class Triple {
 public:
  bool packed;
  uint8_t* a_bits;
  uint8_t* b_bits;
  uint8_t* c_bits;
  int64_t num_triples;
  int64_t num_bytes;
  int64_t offset;

  // Allocates the three buffers without filling them. An offset of 0 is stored as 1, and a packed
  // batch must hold a multiple of 8 triples so that no byte is shared or partly used.
  Triple(int64_t num_triples, bool packed = false, int64_t offset = 0)
      : packed(packed), num_triples(num_triples), offset(offset == 0 ? 1 : offset) {
    VESK_ASSERT((offset < num_triples) || (num_triples == 0));
    if (packed) {
      VESK_ASSERT(num_triples % 8 == 0);
      num_bytes = num_triples / 8;
    } else {
      num_bytes = num_triples;
    }
    a_bits = new uint8_t[num_bytes];
    b_bits = new uint8_t[num_bytes];
    c_bits = new uint8_t[num_bytes];
  }
  Triple(const Triple&) = delete;
  Triple& operator=(const Triple&) = delete;
  ~Triple() {
    delete[] a_bits;
    delete[] b_bits;
    delete[] c_bits;
  }
};

class TripleGenerator {
 public:
  // iopack and otpack are borrowed and must outlive this object; only prg is owned and deleted
  // here.
  vesk::IOPack* iopack;
  vesk::OTPack* otpack;
  vesk::PRG128* prg;

  TripleGenerator(vesk::IOPack* iopack, vesk::OTPack* otpack)
      : iopack(iopack), otpack(otpack), prg(new vesk::PRG128()) {}
  TripleGenerator(const TripleGenerator&) = delete;
  TripleGenerator& operator=(const TripleGenerator&) = delete;
  ~TripleGenerator() { delete prg; }

  // num_triples must be even because each OT yields two triples, and a multiple of 8 when packed,
  // since pack_nonzero writes only whole bytes. offset matters only for Kkot8Correlated; the
  // independent method ignores it, so 0 is accepted there.
  void generate(int party, uint8_t* a, uint8_t* b, uint8_t* c, int64_t num_triples, TripleGenMethod method,
                bool packed = false, int64_t offset = 1) {
    if (num_triples == 0) return;
    VESK_ASSERT((num_triples & 1) == 0);
    std::vector<uint8_t> work;
    uint8_t *ai = a, *bi = b, *ci = c;
    if (packed) {
      work.resize(3 * static_cast<size_t>(num_triples));
      ai = work.data();
      bi = ai + num_triples;
      ci = bi + num_triples;
    }
    switch (method) {
      case TripleGenMethod::Kkot16Independent:
        independent_kkot16(party, ai, bi, ci, num_triples);
        break;
      case TripleGenMethod::Kkot8Correlated:
        VESK_ASSERT(offset > 0 && num_triples % (2 * offset) == 0 &&
                    "correlated triples come in blocks of 2 * offset");
        correlated_kkot8(party, ai, bi, ci, num_triples, offset);
        break;
    }
    if (packed) {
      pack_nonzero(a, ai, num_triples);
      pack_nonzero(b, bi, num_triples);
      pack_nonzero(c, ci, num_triples);
    }
  }

 private:
  void random_bits(uint8_t* v, int64_t n) { vesk::random_bits(prg, v, static_cast<size_t>(n)); }

  // A byte counts as 1 when it is nonzero, whereas vesk::pack_bits looks at the lowest bit. The
  // bytes 1,0,1,0,0,0,0,0 pack to 5.
  static void pack_nonzero(uint8_t* packed, const uint8_t* v, int64_t n) {
    for (int64_t i = 0; i < n / 8; ++i) {
      uint8_t byte = 0;
      for (int j = 0; j < 8; ++j) byte |= static_cast<uint8_t>((v[8 * i + j] != 0) << j);
      packed[i] = byte;
    }
  }

  // ALICE sends, per OT, the table of her c shares for every value of BOB's four bits.
  void independent_kkot16(int party, uint8_t* a, uint8_t* b, uint8_t* c, int64_t num_triples) {
    const int64_t num_ots = num_triples / 2;
    random_bits(a, num_triples);
    random_bits(b, num_triples);
    if (party == ALICE) {
      random_bits(c, num_triples);
      vesk::MessageTables tables(static_cast<size_t>(num_ots), 16);
      for (int64_t t = 0; t < num_ots; ++t) {
        uint8_t* msg = tables.rows[t];
        const int64_t u = 2 * t, v = 2 * t + 1;
        for (int i = 0; i < 16; ++i) {
          const int i0 = i & 1, i1 = (i >> 1) & 1, i2 = (i >> 2) & 1, i3 = i >> 3;
          // i0 and i1 stand for BOB's a and b shares, so the entry is the product of the joined
          // bits masked by ALICE's c. With her a = 1, b = 0, c = 1 and his a = 0, b = 1, it is (1
          // & 1) ^ 1 = 0; the c shares 1 and 0 then join to 1 = 1 AND 1.
          const int bit0 = ((a[u] ^ i0) & (b[u] ^ i1)) ^ c[u];
          const int bit1 = ((a[v] ^ i2) & (b[v] ^ i3)) ^ c[v];
          msg[i] = static_cast<uint8_t>(bit0 | (bit1 << 1));
        }
      }
      otpack->kkot[3]->send_impl(tables.rows.data(), num_ots, 2);
    } else {
      std::vector<uint8_t> choice(static_cast<size_t>(num_ots)), out(static_cast<size_t>(num_ots));
      // The bit order must match i0 to i3 in ALICE's table, or BOB would receive the share for
      // other inputs.
      for (int64_t t = 0; t < num_ots; ++t)
        choice[t] = static_cast<uint8_t>(a[2 * t] | (b[2 * t] << 1) | (a[2 * t + 1] << 2) | (b[2 * t + 1] << 3));
      otpack->kkot[3]->recv_impl(out.data(), choice.data(), num_ots, 2);
      for (int64_t t = 0; t < num_ots; ++t) {
        c[2 * t] = out[t] & 1;
        c[2 * t + 1] = out[t] >> 1;
      }
    }
  }

  // Blocks of 2*offset triples: triple s+k and s+offset+k share their first component.
  void correlated_kkot8(int party, uint8_t* a, uint8_t* b, uint8_t* c, int64_t num_triples, int64_t offset) {
    const int64_t num_ots = num_triples / 2;
    for (int64_t s = 0; s < num_triples; s += 2 * offset) {
      random_bits(a + s, offset);
      std::memcpy(a + s + offset, a + s, static_cast<size_t>(offset));
    }
    random_bits(b, num_triples);
    if (party == ALICE) {
      random_bits(c, num_triples);
      vesk::MessageTables tables(static_cast<size_t>(num_ots), 8);
      for (int64_t s = 0; s < num_triples; s += 2 * offset) {
        for (int64_t k = 0; k < offset; ++k) {
          // One OT serves the pair (u, v). With offset = 2, s = 4 and k = 1 it is OT 3 for triples
          // 5 and 7, and the blocks together cover each OT index once.
          const int64_t ot = s / 2 + k, u = s + k, v = s + offset + k;
          uint8_t* msg = tables.rows[ot];
          for (int i = 0; i < 8; ++i) {
            const int i0 = i & 1, i1 = (i >> 1) & 1, i2 = (i >> 2) & 1;
            const int bit0 = ((a[u] ^ i0) & (b[u] ^ i1)) ^ c[u];
            // Uses a[u] and i0 again because both triples have the same first component; that
            // saves one choice bit, so 8 messages suffice instead of 16.
            const int bit1 = ((a[u] ^ i0) & (b[v] ^ i2)) ^ c[v];
            msg[i] = static_cast<uint8_t>(bit0 | (bit1 << 1));
          }
        }
      }
      otpack->kkot[2]->send_impl(tables.rows.data(), num_ots, 2);
    } else {
      std::vector<uint8_t> choice(static_cast<size_t>(num_ots)), out(static_cast<size_t>(num_ots));
      for (int64_t s = 0; s < num_triples; s += 2 * offset)
        for (int64_t k = 0; k < offset; ++k)
          choice[s / 2 + k] = static_cast<uint8_t>(a[s + k] | (b[s + k] << 1) | (b[s + offset + k] << 2));
      otpack->kkot[2]->recv_impl(out.data(), choice.data(), num_ots, 2);
      for (int64_t s = 0; s < num_triples; s += 2 * offset)
        for (int64_t k = 0; k < offset; ++k) {
          c[s + k] = out[s / 2 + k] & 1;
          c[s + offset + k] = out[s / 2 + k] >> 1;
        }
    }
  }
};
