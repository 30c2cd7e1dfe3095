#pragma once
// The fixed progress lines of the array operations: each text on a line of its own, flushed at
// once so that it keeps its place among the lines of the building blocks below.
#include <cstdio>
#include <string>

namespace vesk::arrays {

inline void progress(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace vesk::arrays
