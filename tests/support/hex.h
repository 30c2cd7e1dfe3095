/*
 * Converts between hex text and bytes in memory order, so the first two digits are a block's first
 * byte whatever the machine's byte order.
 */
#pragma once
// Small helpers to write known-answer vectors as hex strings.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vesk_test {

inline std::vector<uint8_t> from_hex(const std::string& h) {
  std::vector<uint8_t> out(h.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(std::stoul(h.substr(2 * i, 2), nullptr, 16));
  return out;
}

template <typename B>
inline B block_from_hex(const std::string& h) {
  B b;
  const auto bytes = from_hex(h);
  // Reads sizeof(B) bytes, so a 16-byte B needs at least 32 digits in h; further digits are
  // ignored.
  std::memcpy(&b, bytes.data(), sizeof(B));
  return b;
}

template <typename B>
inline std::string to_hex(const B& b) {
  static const char* digits = "0123456789abcdef";
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&b);
  std::string s;
  for (size_t i = 0; i < sizeof(B); ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

}  // namespace vesk_test
