#pragma once
// Base64 with the standard alphabet and "=" padding. Byte strings carry their length, so decoded
// data may hold zero bytes.
#include <cstdint>
#include <string>

extern const std::string base64_chars;

std::string base64_encode(const uint8_t* data, unsigned int len);
// Decodes up to the first "=" or the first character outside the alphabet; the rest is ignored.
// Padding is optional, and a final lone character adds no byte.
std::string base64_decode(const std::string& text);
