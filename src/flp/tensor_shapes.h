#pragma once
// Shape checks of the interface's nested tensors: a tensor must hold at least the stated extent
// in every dimension, and its innermost arrays at least one element. A violation ends the run on
// both parties (they hold the same shapes) before any secure work, naming the function and the
// tensor.
#include <initializer_list>
#include <string>
#include <type_traits>
#include <vector>

#include "flp/work_split.h"

namespace flp_detail {

inline std::string shape_text(const int* d, int depth) {
  std::string r;
  for (int k = 0; k < depth; ++k) r += (k ? " x " : "") + std::to_string(d[k]);
  return r;
}

template <typename T>
void check_extent(const char* fn, const std::string& name, const std::vector<T>& t, const int* d, int depth,
                  int level) {
  if (t.size() < static_cast<size_t>(d[level]))
    refuse(fn, name + " is smaller than " + shape_text(d, depth) + " (" + std::to_string(t.size()) + " < " +
                   std::to_string(d[level]) + " in dimension " + std::to_string(level + 1) + ")");
  for (int k = 0; k < d[level]; ++k) {
    if constexpr (std::is_same_v<T, FPArray> || std::is_same_v<T, BoolArray> || std::is_same_v<T, FixArray>) {
      if (t[k].size < 1) refuse(fn, name + " holds an empty element");
    } else {
      check_extent(fn, name, t[k], d, depth, level + 1);
    }
  }
}

// t holds at least d[0] x d[1] x ... elements.
template <typename T>
void check_shape(const char* fn, const char* name, const std::vector<T>& t, std::initializer_list<int> d) {
  check_extent(fn, name, t, d.begin(), static_cast<int>(d.size()), 0);
}

// t holds `rows` rows of at least `cols` elements.
template <typename T>
void check_rows(const char* fn, const char* name, const std::vector<std::vector<T>>& t, int rows, int cols) {
  if (t.size() < static_cast<size_t>(rows))
    refuse(fn, std::string(name) + " has " + std::to_string(t.size()) + " rows, fewer than " + std::to_string(rows));
  for (int i = 0; i < rows; ++i)
    if (t[i].size() < static_cast<size_t>(cols))
      refuse(fn, std::string(name) + " row " + std::to_string(i) + " has " + std::to_string(t[i].size()) +
                     " elements, fewer than " + std::to_string(cols));
}

// Every size at least 1.
inline void check_positive(const char* fn, std::initializer_list<std::pair<const char*, int>> sizes) {
  for (const auto& [name, v] : sizes)
    if (v < 1) refuse(fn, std::string(name) + " = " + std::to_string(v) + ", must be at least 1");
}

}  // namespace flp_detail
