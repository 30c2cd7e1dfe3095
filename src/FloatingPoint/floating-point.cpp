// FPArray, FPMatrix and FPOp's input, output and components.
#include "FloatingPoint/floating-point.h"

#include <errno.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>

#include "FloatingPoint/reveal.h"
#include "utils/array_size.h"

// ---- FPArray ----------------------------------------------------------------------------------------

void FPArray::allocate() {
  const int n = vesk::int_array_size(size);
  // All four or none: a refusal of a later buffer must not leak the earlier ones.
  std::unique_ptr<uint8_t[]> s_(new uint8_t[n]), z_(new uint8_t[n]);
  std::unique_ptr<uint64_t[]> m_(new uint64_t[n]), e_(new uint64_t[n]);
  s = s_.release(), z = z_.release();
  m = m_.release(), e = e_.release();
}

// Nulling the pointers makes a second call harmless, as delete[] on null does nothing. The header
// fields stay untouched, so a caller that goes on using the object must set size and buffers
// together.
void FPArray::release() {
  delete[] s;
  delete[] z;
  delete[] m;
  delete[] e;
  s = z = nullptr;
  m = e = nullptr;
}

FPArray::FPArray(int party, int size, int m_bits, int e_bits)
    : party(party), size(size), m_bits(static_cast<uint8_t>(m_bits)), e_bits(static_cast<uint8_t>(e_bits)) {
  allocate();
}

namespace {

// Both arrays must already have the same size, since the byte counts come from `from` alone. The
// early return keeps memcpy away from the null pointers of a default-constructed array.
void copy_components(FPArray& to, const FPArray& from) {
  if (from.size <= 0) return;
  std::memcpy(to.s, from.s, from.size);
  std::memcpy(to.z, from.z, from.size);
  std::memcpy(to.m, from.m, sizeof(uint64_t) * from.size);
  std::memcpy(to.e, from.e, sizeof(uint64_t) * from.size);
}

}  // namespace

FPArray::FPArray(const FPArray& other)
    : party(other.party), size(other.size), m_bits(other.m_bits), e_bits(other.e_bits) {
  allocate();
  copy_components(*this, other);
}

// The buffers change owner without copying. Nulling the source's pointers is what keeps its
// destructor from freeing them a second time.
FPArray::FPArray(FPArray&& other) noexcept
    : party(other.party), size(other.size), s(other.s), z(other.z), m(other.m), e(other.e), m_bits(other.m_bits),
      e_bits(other.e_bits) {
  other.s = other.z = nullptr;
  other.m = other.e = nullptr;
}

// Takes the four header fields but no buffers. Until the caller installs buffers of the new size,
// header and memory disagree.
void FPArray::take_header(const FPArray& other) {
  party = other.party;
  size = other.size;
  m_bits = other.m_bits;
  e_bits = other.e_bits;
}

FPArray& FPArray::operator=(const FPArray& other) {
  // The copy first: where memory is refused, the target stays as it was.
  if (this != &other) *this = FPArray(other);
  return *this;
}

FPArray& FPArray::operator=(FPArray&& other) noexcept {
  // Without this test a self-move would free the very buffers it is about to take over.
  if (this == &other) return *this;
  release();
  take_header(other);
  s = other.s, z = other.z, m = other.m, e = other.e;
  other.s = other.z = nullptr;
  other.m = other.e = nullptr;
  return *this;
}

FPArray::~FPArray() { release(); }

// A deep copy that shares no memory with this array. With i = j the result is an empty array of
// the same party and format, and nothing is copied.
FPArray FPArray::subset(int i, int j) const {
  FPArray r(party, j - i, m_bits, e_bits);
  if (j > i) {
    std::memcpy(r.s, s + i, j - i);
    std::memcpy(r.z, z + i, j - i);
    std::memcpy(r.m, m + i, sizeof(uint64_t) * (j - i));
    std::memcpy(r.e, e + i, sizeof(uint64_t) * (j - i));
  }
  return r;
}

namespace {

// The layout of a native binary format.
template <typename T>
struct Native;
// The IEEE single layout: the sign sits in bit 23 + 8 = 31, the exponent field below it, the
// fraction lowest. A field f of a normal number stands for 2^(f - 127).
template <>
struct Native<float> {
  using Bits = uint32_t;
  static constexpr int frac = 23, exp_bits = 8, bias = 127;
};
template <>
struct Native<double> {
  using Bits = uint64_t;
  static constexpr int frac = 52, exp_bits = 11, bias = 1023;
};

// The ell-bit word v read as two's complement.
int64_t signed_word(uint64_t v, int ell) {
  // With ell = 10, v = 1023 has bit 9 set, so every bit above is filled with ones and the result
  // is -1; v = 511 has it clear and stays 511.
  v &= ring_mask(ell);
  return (v >> (ell - 1)) & 1 ? static_cast<int64_t>(v | ~ring_mask(ell)) : static_cast<int64_t>(v);
}

}  // namespace

// `half` is the highest dropped bit and `below` tells whether anything lies under it; a tie goes
// up only when q is odd. With k = 2, a = 6 gives q = 1 and a tie, so 2; a = 10 gives q = 2 and a
// tie, so 2; a = 11 is past the half and gives 3. k = 0 would shift by -1.
uint64_t RoundTiesToEven(uint64_t a, int k) {
  const uint64_t q = a >> k;
  const bool half = (a >> (k - 1)) & 1, below = (a & ring_mask(k - 1)) != 0;
  return half && (below || (q & 1)) ? q + 1 : q;
}

// Each element is rebuilt as raw bits. 1.5 in (23, 8) has m = 12582912 and e = 127, so E = 0 and
// the field is 127; dropping the leading one leaves the fraction 4194304, and the word is
// 0x3FC00000.
template <typename T>
std::vector<T> FPArray::get_native_type() const {
  using N = Native<T>;
  using Bits = typename N::Bits;
  const int top = (1 << N::exp_bits) - 1;  // biased exponent field of the infinities
  const int emax = N::bias + 1;            // E of the infinities
  std::vector<T> out(size);
  for (int i = 0; i < size; ++i) {
    const uint64_t mant = m[i] & ring_mask(m_bits + 1);
    // Widening is an exact shift; only narrowing rounds, and it may carry into bit frac + 1, which
    // is handled below.
    uint64_t M = m_bits <= N::frac ? mant << (N::frac - m_bits) : RoundTiesToEven(mant, m_bits - N::frac);
    const uint64_t stored = e[i] & ring_mask(e_bits + 2);
    // The all-ones code must be caught before unbiasing. With e_bits = 8, 255 - 127 = 128 would be
    // an ordinary finite exponent in a double; mapping it to emax keeps it an infinity.
    int64_t E = stored == ring_mask(e_bits) ? emax : signed_word(stored, e_bits + 2) - ebias();
    // Rounding carried out of the top: 2^31 - 1 with m_bits = 30 becomes 2^24 in a float. Raising
    // E is enough, because the fraction bits kept below are all zero in that case.
    if (M == 1ULL << (N::frac + 1)) ++E;
    const Bits sign = static_cast<Bits>(s[i] & 1) << (N::frac + N::exp_bits);
    Bits bits = sign;
    // E below 1 - bias, which is -126 for a float, would need a subnormal number; it becomes a
    // zero instead. This test comes first, so a set zero flag wins over an overflowing exponent.
    if (stored == 0 || (z[i] & 1) || E < 1 - N::bias) {
      // a signed zero
    } else if (E >= emax) {
      // The fraction is left at zero, since any other value under this exponent field would read
      // as a NaN.
      bits |= static_cast<Bits>(top) << N::frac;
    } else {
      bits |= static_cast<Bits>(M & ring_mask(N::frac)) | (static_cast<Bits>(E + N::bias) << N::frac);
    }
    T v;
    // Copying the bytes reinterprets the bits without breaking the aliasing rules.
    std::memcpy(&v, &bits, sizeof v);
    out[i] = v;
  }
  return out;
}

// The template's body is in this source file, so other files can link only against the types
// instantiated here.
template std::vector<float> FPArray::get_native_type<float>() const;
template std::vector<double> FPArray::get_native_type<double>() const;

// ---- FPMatrix -------------------------------------------------------------------------------------

void FPMatrix::matrix_size_failure() {
  // abort need not flush stdio buffers, so pending output is written first and appears ahead of
  // the message.
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s:%u: %s: Assertion `%s' failed.\n", program_invocation_short_name,
               "src/FloatingPoint/floating-point", 220u, "FPMatrix::FPMatrix(int, int, const FPArray&)",
               "dim1_*dim2_ == other.size");
  std::abort();
}

FPMatrix FPMatrix::transpose() const {
  FPMatrix t(party, dim2, dim1, m_bits, e_bits);
  for (int r = 0; r < dim1; ++r) {
    for (int c = 0; c < dim2; ++c) {
      // In a 2 x 3 matrix, element (1, 0) at index 3 moves to index 0 * 2 + 1 = 1 of the 3 x 2
      // result.
      const size_t from = static_cast<size_t>(r) * dim2 + c, to = static_cast<size_t>(c) * dim1 + r;
      t.s[to] = s[from];
      t.z[to] = z[from];
      t.m[to] = m[from];
      t.e[to] = e[from];
    }
  }
  return t;
}

FPArray concat(const std::vector<FPArray>& arrays) {
  // There is no first array to take a format from here, so (23, 8) is used.
  if (arrays.empty()) return FPArray(PUBLIC, 0, 23, 8);
  FPArray r(arrays[0].party, vesk::int_total_size(arrays), arrays[0].m_bits, arrays[0].e_bits);
  int at = 0;
  for (const auto& a : arrays) {
    // An empty array may hold null pointers, which memcpy must not be given even for zero bytes.
    if (a.size > 0) {
      std::memcpy(r.s + at, a.s, a.size);
      std::memcpy(r.z + at, a.z, a.size);
      std::memcpy(r.m + at, a.m, sizeof(uint64_t) * a.size);
      std::memcpy(r.e + at, a.e, sizeof(uint64_t) * a.size);
    }
    at += a.size;
  }
  return r;
}

namespace {

void print_bits(std::ostream& os, uint64_t v, int bits) {
  for (int b = bits - 1; b >= 0; --b) os << ((v >> b) & 1);
}

// e= shows the full signed (e_bits + 2)-bit value, while the digits after it show only its low
// e_bits bits, so the two can differ for exponents outside the normal range. m= leaves out the
// explicit leading one. The cast of s makes the stream print a number rather than a character.
void print_element(std::ostream& os, const FPArray& x, size_t i, double value) {
  const uint64_t stored = x.e[i] & ring_mask(x.e_bits + 2);
  const uint64_t frac = x.m[i] & ring_mask(x.m_bits);
  os << value << " s=" << static_cast<unsigned>(x.s[i]) << " e=" << signed_word(stored, x.e_bits + 2) << " (";
  print_bits(os, stored, x.e_bits);
  os << ") m=" << frac << " (";
  print_bits(os, frac, x.m_bits);
  os << ")\t";
}

}  // namespace

// Values pass through double, so a mantissa of more than 52 fraction bits is printed rounded. For
// a secret array this shows the local shares, not the numbers.
std::ostream& operator<<(std::ostream& os, const FPArray& x) {
  const std::vector<double> v = x.get_native_type<double>();
  os << "[";
  for (int i = 0; i < x.size; ++i) print_element(os, x, i, v[i]);
  return os << "]";
}

std::ostream& operator<<(std::ostream& os, const FPMatrix& x) {
  const std::vector<double> v = x.get_native_type<double>();
  os << "[";
  for (int r = 0; r < x.dim1; ++r) {
    os << "[";
    for (int c = 0; c < x.dim2; ++c) {
      const size_t i = static_cast<size_t>(r) * x.dim2 + c;
      print_element(os, x, i, v[i]);
    }
    os << "]\n";
  }
  return os << "]";
}

// ---- FPOp: input, output, components ------------------------------------------------------------------

FPArray FPOp::input(int party_in, int size, const uint8_t* s, const uint8_t* z, const uint64_t* m, const uint64_t* e,
                    int m_bits, int e_bits) {
  FPArray r(party_in == PUBLIC ? PUBLIC : party, size, m_bits, e_bits);
  if (size <= 0) return r;
  if (party_in == PUBLIC || party_in == party) {
    // Shares live modulo 2^(m_bits + 1) and 2^(e_bits + 2), so stray higher bits are cut off on
    // entry.
    const uint64_t mm = ring_mask(m_bits + 1), me = ring_mask(e_bits + 2);
    for (int i = 0; i < size; ++i) {
      r.s[i] = s[i] & 1;
      r.z[i] = z[i] & 1;
      r.m[i] = m[i] & mm;
      r.e[i] = e[i] & me;
    }
  } else {
    // Zeros are a valid second share: the owner's words plus 0, and its bits XOR 0, give back the
    // input without any message.
    std::memset(r.s, 0, size);
    std::memset(r.z, 0, size);
    std::memset(r.m, 0, sizeof(uint64_t) * size);
    std::memset(r.e, 0, sizeof(uint64_t) * size);
  }
  return r;
}

namespace {

// One native number in (m_bits, e_bits): the leading one made explicit (subnormals get it too),
// the fraction rounded to nearest even, the exponent rebiased; infinities and NaNs take the
// all-ones exponent.
template <typename T>
FPWord convert_native(T value, int m_bits, int e_bits, bool check_bounds) {
  using N = Native<T>;
  typename N::Bits b;
  std::memcpy(&b, &value, sizeof b);
  const int width = N::frac + N::exp_bits;
  FPWord w;
  w.s = static_cast<uint8_t>((b >> width) & 1);
  // All bits but the sign are tested, so -0 counts as a zero too and keeps its sign in w.s.
  w.z = (b & ((static_cast<typename N::Bits>(1) << width) - 1)) == 0;
  const uint64_t M = (b & ring_mask(N::frac)) | (w.z ? 0 : 1ULL << N::frac);
  uint64_t m = m_bits >= N::frac ? M << (m_bits - N::frac) : RoundTiesToEven(M, N::frac - m_bits);
  const int64_t field = static_cast<int64_t>((b >> N::frac) & ring_mask(N::exp_bits));
  // Infinities and NaNs get the E that rebiases to the all-ones code: for e_bits = 5, 16 + 15 =
  // 31.
  const int64_t E = field == static_cast<int64_t>(ring_mask(N::exp_bits)) ? (1LL << (e_bits - 1)) : field - N::bias;
  int64_t e = E + (1LL << (e_bits - 1)) - 1;
  // Rounding can carry here as well: a float mantissa of 2^24 - 1 taken to m_bits = 7 becomes 256,
  // which is stored as 128 with the exponent one higher.
  if (m == 1ULL << (m_bits + 1)) m = 1ULL << m_bits, ++e;
  // This has to follow the carry. The largest float has e = 254 in (7, 8), rounds up to 255 and
  // only then is seen to overflow. The all-ones code itself passes through the same branch, which
  // also clears a NaN's fraction.
  if (check_bounds) {
    if (w.z || e <= 0) w.z = 1, m = 0, e = 0;
    if (e > (1LL << e_bits) - 2) e = (1LL << e_bits) - 1, m = 1ULL << m_bits;
  }
  w.m = m;
  // Without the bounds check e may be negative; it is kept as two's complement, so -3 with e_bits
  // = 8 is stored as 1021.
  w.e = static_cast<uint64_t>(e) & ring_mask(e_bits + 2);
  return w;
}

// The array form for both native types.
template <typename T>
FPArray input_from(int party, int party_in, int size, const T* data, int m_bits, int e_bits, bool check_bounds_) {
  FPArray r(party_in == PUBLIC ? PUBLIC : party, size, m_bits, e_bits);
  const bool owner = party_in == PUBLIC || party_in == party;
  for (int i = 0; i < size; ++i) {
    // data[i] is read only at the owner, so the other party may pass a null pointer.
    const FPWord w = owner ? convert_native(data[i], m_bits, e_bits, check_bounds_) : FPWord{0, 0, 0, 0};
    r.s[i] = w.s, r.z[i] = w.z, r.m[i] = w.m, r.e[i] = w.e;
  }
  return r;
}

}  // namespace

FPArray FPOp::input_native(int party_in, int size, const float* data, int m_bits, int e_bits, bool check_bounds_) {
  return input_from(party, party_in, size, data, m_bits, e_bits, check_bounds_);
}

FPArray FPOp::input_native(int party_in, int size, const double* data, int m_bits, int e_bits, bool check_bounds_) {
  return input_from(party, party_in, size, data, m_bits, e_bits, check_bounds_);
}

FPArray FPOp::output(int party_out, const FPArray& x) {
  // A PUBLIC array is already clear, so a copy is returned and nothing is sent.
  if (x.party == PUBLIC) return x;
  const int n = x.size;
  const bool receives = vesk::arrays::receives_reveal(party, party_out);
  FPArray r(receives ? PUBLIC : x.party, n, x.m_bits, x.e_bits);
  if (n <= 0) return r;
  // s, z, m and e in this order, as one message: n + n + 8n + 8n bytes.
  const size_t bits_bytes = static_cast<size_t>(n), words_bytes = 8 * bits_bytes;
  const size_t bytes = 2 * bits_bytes + 2 * words_bytes;
  // The receive buffer starts as zeros, so a party that gets no message copies zeros into r.
  std::vector<uint8_t> mine(bytes), received(bytes, 0);
  std::memcpy(mine.data(), x.s, bits_bytes);
  std::memcpy(mine.data() + bits_bytes, x.z, bits_bytes);
  std::memcpy(mine.data() + 2 * bits_bytes, x.m, words_bytes);
  std::memcpy(mine.data() + 2 * bits_bytes + words_bytes, x.e, words_bytes);
  vesk::arrays::exchange_shares(iopack, party, party_out, mine.data(), received.data(), bytes);
  std::memcpy(r.s, received.data(), bits_bytes);
  std::memcpy(r.z, received.data() + bits_bytes, bits_bytes);
  std::memcpy(r.m, received.data() + 2 * bits_bytes, words_bytes);
  std::memcpy(r.e, received.data() + 2 * bits_bytes + words_bytes, words_bytes);
  // Only now are the two shares joined, each component by its own rule. The masks drop the carry
  // out of the ring: with e_bits = 8, exponent shares 1000 and 151 add to 1151, and 1151 mod 1024
  // = 127.
  if (receives) {
    const uint64_t mm = ring_mask(x.m_bits + 1), me = ring_mask(x.e_bits + 2);
    for (int i = 0; i < n; ++i) {
      r.s[i] ^= x.s[i];
      r.z[i] ^= x.z[i];
      r.m[i] = (r.m[i] + x.m[i]) & mm;
      r.e[i] = (r.e[i] + x.e[i]) & me;
    }
  }
  return r;
}

// The widths must match the rings the shares were masked to, or sums of shares would wrap at the
// wrong place. e is marked signed because its two extra bits let it run below 0 and above the
// all-ones code.
std::tuple<BoolArray, BoolArray, FixArray, FixArray> FPOp::get_components(const FPArray& x) {
  BoolArray s = bool_op->input(x.party, x.size, x.s);
  BoolArray z = bool_op->input(x.party, x.size, x.z);
  FixArray m = fix->input(x.party, x.size, x.m, false, x.m_bits + 1, x.m_bits);
  FixArray e = fix->input(x.party, x.size, x.e, true, x.e_bits + 2, 0);
  return {std::move(s), std::move(z), std::move(m), std::move(e)};
}
