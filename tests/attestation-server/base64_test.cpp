// Base64 against the vectors of RFC 4648 and the decoder's stopping rules.
#include <gtest/gtest.h>

#include <string>

#include "base64.h"

namespace {

// The length goes in explicitly, so zero bytes inside s are encoded as well.
std::string enc(const std::string& s) { return base64_encode(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

TEST(Base64, Rfc4648Vectors) {
  const struct {
    const char *plain, *coded;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},          {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(enc(c.plain), c.coded) << c.plain;
    EXPECT_EQ(base64_decode(c.coded), c.plain) << c.coded;
    std::string unpadded = c.coded;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    EXPECT_EQ(base64_decode(unpadded), c.plain) << "padding is optional: " << unpadded;
  }
}

TEST(Base64, EveryByteValueRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // The three lengths leave remainders 2, 0 and 1 modulo 3, so the last group ends with one =,
  // none and two.
  for (size_t n : {size_t{254}, size_t{255}, size_t{256}}) EXPECT_EQ(base64_decode(enc(all.substr(0, n))), all.substr(0, n));
  // Nothing but the alphabet and = may appear, which also rules out line breaks in the long
  // output.
  EXPECT_EQ(enc(all).find_first_not_of(base64_chars + "="), std::string::npos);
}

TEST(Base64, DecodingStopsWhereTheAlphabetEnds) {
  // The last literal is written in two parts because a hex escape takes in every hex digit after
  // it: unsplit, the 9 would join \x80.
  const struct {
    const char* text;
    const char* plain;
    const char* why;
  } cases[] = {
      {"Zm9v YmFy", "foo", "a space ends the decoding"},
      {"Zm9v\r\nYmFy", "foo", "a line break ends it too"},
      {"Zm9v=YmFy", "foo", "so does an embedded ="},
      {"*Zm9v", "", "a bad first character gives nothing"},
      {"Zm9vY", "foo", "a lone final character adds no byte"},
      {"Zm9vYm", "foob", "two final characters give one byte"},
      {"Zm9vYmE", "fooba", "three give two"},
      {"Zm\x80" "9v", "f", "a byte above 127 is outside the alphabet"},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_decode(c.text), c.plain) << c.why;
}

TEST(Base64, ZeroBytesAreKept) {
  const uint8_t raw[5] = {0, 0, 1, 0, 0};
  const std::string coded = base64_encode(raw, 5);
  // 00 00 01 splits into the six-bit values 0, 0, 0, 1, hence AAAB; the other two bytes give AAA
  // and one =.
  EXPECT_EQ(coded, "AAABAAA=");
  const std::string back = base64_decode(coded);
  ASSERT_EQ(back.size(), 5u);
  // Built from the pointer alone, the expected string would end at the first zero byte and be
  // empty.
  EXPECT_EQ(back, std::string(reinterpret_cast<const char*>(raw), 5));
}

}  // namespace
