// Scalars and vectors made from plain numbers, and the components of a floating-point array.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "flp/flp_api.h"
#include "utils/error.h"

size_t flp_detail::tensor_elements(const char* fn, std::initializer_list<long long> extents) {
  std::string shape;
  for (long long d : extents) shape += (shape.empty() ? "" : " x ") + std::to_string(d);
  // Counted while it stays within INT_MAX; an extent of 0 anywhere makes the tensor empty.
  long long total = 1;
  bool empty = false, beyond = false;
  for (long long d : extents) {
    if (d < 0) vesk::error((std::string(fn) + ": negative extent in " + shape).c_str());
    if (d == 0) {
      empty = true;
    } else if (total > INT_MAX / d) {
      beyond = true;
    } else {
      total *= d;
    }
  }
  if (empty) return 0;
  if (beyond)
    vesk::error((std::string(fn) + ": a tensor of " + shape + " elements exceeds " + std::to_string(INT_MAX) +
                 ", the largest size the functions take")
                    .c_str());
  return static_cast<size_t>(total);
}

// Memory has just been refused: the message is made without allocating.
void flp_detail::allocation_failure(const char* fn, size_t elements) {
  char message[160];
  std::snprintf(message, sizeof message, "%s: cannot allocate %zu elements", fn, elements);
  vesk::error(message);
}

namespace {

// rand() in single precision times 2^-31: the largest draws round up to exactly 1.0.
float rand_unit() { return static_cast<float>(std::rand()) * 0x1p-31f; }

// n values made one after the other (random ones draw in element order).
template <typename Make>
auto values(size_t n, Make make) {
  std::vector<decltype(make())> v;
  v.reserve(n);
  for (size_t k = 0; k < n; ++k) v.push_back(make());
  return v;
}

// The same, where a size the functions cannot take, or memory refused, ends the run naming fn.
template <typename Make>
auto repeat(const char* fn, size_t n, Make make) {
  flp_detail::tensor_elements(fn, {flp_detail::extent(n)});
  return flp_detail::allocated(fn, n, [&] { return values(n, make); });
}

FPArray zero_float(int party) { return __public_float_to_fp(0.0f, party); }

}  // namespace

BoolArray __public_bool_to_boolean(uint8_t b, int party) { return __bool_op->input(party, 1, &b); }

FixArray __public_int_to_arithmetic(uint64_t v, bool is_signed, int ell, int party) {
  return __fix_op->input(party, 1, &v, is_signed, ell, 0);
}

FPArray __public_float_to_fp(float x, int party) {
  return __fp_op->input<float>(party, 1, &x, __m_bits, __e_bits, true);
}

FPArray __rand_float(int party) { return __public_float_to_fp(rand_unit(), party); }

BoolArray __rand_bool(int party) { return __public_bool_to_boolean(rand_unit() > 0.5f ? 1 : 0, party); }

std::vector<BoolArray> make_vector_bool(int party, size_t n) {
  return repeat("make_vector_bool", n, [&] { return __public_bool_to_boolean(0, party); });
}

std::vector<BoolArray> make_vector_bool_rand(int party, size_t n) {
  return repeat("make_vector_bool_rand", n, [&] { return __rand_bool(party); });
}

std::vector<FixArray> make_vector_int(int party, bool is_signed, int ell, size_t n) {
  return repeat("make_vector_int", n, [&] { return __public_int_to_arithmetic(0, is_signed, ell, party); });
}

std::vector<FPArray> flp_detail::float_zeros(int party, size_t n) {
  return values(n, [&] { return zero_float(party); });
}

std::vector<FPArray> make_vector_float(int party, size_t n) {
  return repeat("make_vector_float", n, [&] { return zero_float(party); });
}

std::vector<FPArray> make_vector_float_rand(int party, size_t n) {
  return repeat("make_vector_float_rand", n, [&] { return __rand_float(party); });
}

std::tuple<BoolArray, BoolArray, FixArray, FixArray> get_components(int tid, const FPArray& x) {
  BoolOp* b = boolopArr[tid];
  FixOp* f = fixopArr[tid];
  return {b->input(x.party, x.size, x.s), b->input(x.party, x.size, x.z),
          f->input(x.party, x.size, x.m, false, x.m_bits + 1, x.m_bits),
          f->input(x.party, x.size, x.e, true, x.e_bits + 2, 0)};
}
