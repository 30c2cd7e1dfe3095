/*
 * Turns bytes into Base64 text three at a time and back four characters at a time, carrying a
 * shorter last group through padding or a partial decode.
 */
#include "base64.h"

#include <cctype>

const std::string base64_chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

namespace {

// For bytes from 128 up, isalnum depends on the locale, so they are ruled out first.
bool is_base64(uint8_t c) { return (c < 128 && std::isalnum(c)) || c == '+' || c == '/'; }

uint8_t value_of(uint8_t c) {
  if (c >= 'A' && c <= 'Z') return static_cast<uint8_t>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<uint8_t>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0' + 52);
  // Everything else maps to 63, so callers have to filter with is_base64 first.
  return c == '+' ? 62 : 63;
}

}  // namespace

std::string base64_encode(const uint8_t* data, unsigned int len) {
  std::string out;
  out.reserve(4 * ((static_cast<size_t>(len) + 2) / 3));
  for (unsigned int i = 0; i < len; i += 3) {
    const unsigned int count = len - i < 3 ? len - i : 3;
    const uint8_t b0 = data[i], b1 = count > 1 ? data[i + 1] : 0, b2 = count > 2 ? data[i + 2] : 0;
    const char group[4] = {base64_chars[b0 >> 2], base64_chars[((b0 & 3) << 4) + (b1 >> 4)],
                           base64_chars[((b1 & 15) << 2) + (b2 >> 6)], base64_chars[b2 & 63]};
    // count bytes fill count + 1 characters: a lone 0x4D gives the indices 19 and 16, "TQ", and
    // then two "=".
    out.append(group, count + 1);
    out.append(3 - count, '=');
  }
  return out;
}

std::string base64_decode(const std::string& text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint8_t c[4];
  int k = 0;
  for (const char ch : text) {
    const uint8_t u = static_cast<uint8_t>(ch);
    if (u == '=' || !is_base64(u)) break;
    c[k++] = value_of(u);
    if (k == 4) {
      out += static_cast<char>((c[0] << 2) + ((c[1] & 0x30) >> 4));
      out += static_cast<char>(((c[1] << 4) + ((c[2] & 0x3c) >> 2)) & 0xff);
      out += static_cast<char>(((c[2] << 6) + c[3]) & 0xff);
      k = 0;
    }
  }
  // Two leftover characters hold one byte and three hold two: "TQ" gives (19 << 2) + 1 = 77, or
  // 0x4D.
  if (k >= 2) out += static_cast<char>((c[0] << 2) + ((c[1] & 0x30) >> 4));
  if (k == 3) out += static_cast<char>(((c[1] << 4) + ((c[2] & 0x3c) >> 2)) & 0xff);
  return out;
}
