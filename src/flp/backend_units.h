#pragma once
// What the back end's reductions and softmaxes share: shape checks and the per-unit term buffers.
// For back-end sources only.
#include <initializer_list>
#include <string>
#include <tuple>
#include <vector>

#include "flp/backend_variant.h"
#include "flp/flp_api.h"
#include "flp/tensor_shapes.h"
#include "flp/work_split.h"

namespace flp_backend {

using flp_detail::check_rows;
using flp_detail::FPBuffers;
using flp_detail::Format;
using flp_detail::refuse;

inline std::string dims(std::initializer_list<int> d) {
  return flp_detail::shape_text(d.begin(), static_cast<int>(d.size()));
}

inline void check_dims(const char* fn, std::initializer_list<int> d) {
  for (int x : d)
    if (x < 0) refuse(fn, "negative dimension in " + dims(d));
}

template <typename T>
void check_outputs(const char* fn, const std::vector<T>& out, int n) {
  if (out.size() < static_cast<size_t>(n))
    refuse(fn, "the output has " + std::to_string(out.size()) + " elements, fewer than " + std::to_string(n));
  for (int k = 0; k < n; ++k)
    if (out[k].size < 1) refuse(fn, "an output element is empty");
}

// The terms of `count` units of `len` values, term k of unit j at j * len + k, and one pointer per
// unit into each component buffer.
class Units {
 public:
  int count, len;
  Format f;

  Units(int count, int len) : count(count), len(len) { terms_.reserve(static_cast<size_t>(count) * len); }

  void add(const char* fn, const FPArray& x) {
    flp_detail::check_fp_input(fn, x, f);
    if (terms_.empty()) check_products_format(fn, f);
    terms_.push_back(&x);
  }
  // Units of T's rows (or, by_column, of its columns) over rows x cols.
  void add_matrix(const char* fn, const Tensor2& T, int rows, int cols, bool by_column) {
    if (by_column) {
      for (int j = 0; j < cols; ++j)
        for (int i = 0; i < rows; ++i) add(fn, T[i][j]);
    } else {
      for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) add(fn, T[i][j]);
    }
  }
  void gather() {
    b_.gather(terms_.data(), terms_.size());
    terms_.clear();
    S.resize(count), Z.resize(count), M.resize(count), E.resize(count);
    for (int j = 0; j < count; ++j) std::tie(S[j], Z[j], M[j], E[j]) = b_.at(j * len);
  }

  std::vector<uint8_t*> S, Z;
  std::vector<uint64_t*> M, E;

 private:
  std::vector<const FPArray*> terms_;
  FPBuffers b_;
};

// out[j] = ALICE's secret 0.0 in out[j]'s format for j < n: the sum of no terms.
inline void write_empty_sums(std::vector<FPArray>& out, int n) {
  for (int j = 0; j < n; ++j)
    flp_detail::copy_element(out[j], __fp_op->input<float>(ALICE, 1, 0.0f, out[j].m_bits, out[j].e_bits, true));
}

// The count units of a worker as arrays of len elements on thread t's objects.
inline std::vector<FPArray> rebuild_units(int t, int count, int len, int m_bits, int e_bits, uint8_t** S, uint8_t** Z,
                                   uint64_t** M, uint64_t** E) {
  std::vector<FPArray> v;
  v.reserve(count);
  for (int k = 0; k < count; ++k) v.push_back(flp_detail::rebuild(t, len, m_bits, e_bits, S[k], Z[k], M[k], E[k]));
  return v;
}

}  // namespace flp_backend
