/*
 * Checks the codecs in three ways: fixed vectors run in both directions, malformed texts that must
 * be refused, and a comparison with a small encoder written here. Decoders return an optional, so
 * a wrongly refused text also fails a comparison with its expected bytes. The lists of bad texts
 * mark where the lenient Base64Decode parts from the strict decoders.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(EncodingTest, Rfc4648Vectors) {
  struct Case {
    std::string raw, b64, b64url, b32;
  };
  // RFC 4648 section 10; only standard base64 keeps its padding.
  const Case cases[] = {
      {"", "", "", ""},
      {"f", "Zg==", "Zg", "MY"},
      {"fo", "Zm8=", "Zm8", "MZXQ"},
      {"foo", "Zm9v", "Zm9v", "MZXW6"},
      {"foob", "Zm9vYg==", "Zm9vYg", "MZXW6YQ"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE", "MZXW6YTB"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "MZXW6YTBOI"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(AsBytes(c.raw)), c.b64);
    // The empty row needs a present but empty result; a refusal would be nullopt, which equals no
    // byte string.
    EXPECT_EQ(Base64Decode(c.b64), ToBytes(AsBytes(c.raw)));
    EXPECT_EQ(Base64UrlEncode(AsBytes(c.raw)), c.b64url);
    EXPECT_EQ(Base32Encode(AsBytes(c.raw)), c.b32);
    EXPECT_EQ(Base64UrlDecode(c.b64url), ToBytes(AsBytes(c.raw)));
    EXPECT_EQ(Base32Decode(c.b32), ToBytes(AsBytes(c.raw)));
    // Without a '=' find gives npos, and substr then keeps the whole text.
    std::string raw = c.b64.substr(0, c.b64.find('='));
    EXPECT_EQ(Base64RawEncode(AsBytes(c.raw)), raw);
    EXPECT_EQ(Base64RawDecode(raw), ToBytes(AsBytes(c.raw)));
  }
  // The bits 111110 111111 1111(00) give 62, 63 and 60. The first two are where the alphabets
  // differ, so this pair shows a mixed-up table.
  EXPECT_EQ(Base64UrlEncode(Bytes{0xfb, 0xff}), "-_8");
  EXPECT_EQ(Base64Encode(Bytes{0xfb, 0xff}), "+/8=");
  EXPECT_EQ(Base64Decode("+/+/"), (Bytes{0xfb, 0xff, 0xbf}));
}

TEST(EncodingTest, Base64DecodeWantsPaddingAndNothingElse) {
  const char* bad[] = {"Zg",     "Zg=",   "Z===",  "====", "Zg=a",  "Zg==Zm9v",
                       "Zm9v\n", "Zm9 v", " Zm9v", "-_8=", "Zm9v=", "Zm9vYg=\n"};
  for (const char* text : bad) EXPECT_FALSE(Base64Decode(text)) << text;
  // Unused trailing bits are not checked, as the texts read with it always were.
  EXPECT_EQ(Base64Decode("Zh=="), ToBytes(AsBytes("f")));
  // '9' is 61 (111101) where the canonical '8' is 60 (111100), so only the two unused bits differ
  // and the bytes are still "fo".
  EXPECT_EQ(Base64Decode("Zm9="), ToBytes(AsBytes("fo")));
}

TEST(EncodingTest, StrictDecodersRefuseEverySecondForm) {
  const char* bad_b64[] = {"Zg==", "Zh", "Z", "Zm9v\n", "+/8", "Zm9 v"};
  for (const char* text : bad_b64) EXPECT_FALSE(Base64UrlDecode(text)) << text;
  const char* bad_raw[] = {"Zg==", "Zh", "Z", "Zm9v\n", "-_8", "Zm9 v"};
  for (const char* text : bad_raw) EXPECT_FALSE(Base64RawDecode(text)) << text;
  // Besides padding, case and the foreign '1', this covers lengths no byte string produces: 1, 3
  // or 6 symbols past a group of eight. "MZ" has a possible length, but its last two bits are 01.
  const char* bad_b32[] = {"MY======", "MZ", "M", "mzxw6", "MZX", "MZXW6Y", "MZXW6YQ1"};
  for (const char* text : bad_b32) EXPECT_FALSE(Base32Decode(text)) << text;
}

// Bytes of every length around the three-byte groups: each codec gives what a plain bit-by-bit
// encoder gives and reads it back.
TEST(EncodingTest, Base64AgreesWithABitByBitEncoderAtEveryLength) {
  const std::string url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const auto reference = [&](const Bytes& bytes) {
    std::string out;
    uint32_t buffer = 0;
    int held = 0;
    for (uint8_t b : bytes) {
      buffer = buffer << 8 | b;
      // Bytes leave 2, 4, then 0 bits held, so the third byte of a group emits two symbols. Old
      // bits stay in the buffer, and the mask drops them.
      for (held += 8; held >= 6; held -= 6) out += url[(buffer >> (held - 6)) & 63];
    }
    // One leftover byte leaves 2 bits, shifted up by 4; two leave 4 bits, shifted by 2. The zeros
    // filled in are what the strict decoders demand.
    if (held > 0) out += url[(buffer << (6 - held)) & 63];
    return out;
  };
  for (size_t n = 0; n < 70; ++n) {
    Bytes bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 167 + n * 31 + 7);
    const std::string text = Base64UrlEncode(bytes);
    EXPECT_EQ(text, reference(bytes)) << n;
    EXPECT_EQ(Base64UrlDecode(text), bytes) << n;
    EXPECT_EQ(Base64RawDecode(Base64RawEncode(bytes)), bytes) << n;
    EXPECT_EQ(Base64Decode(Base64Encode(bytes)), bytes) << n;
  }
}

TEST(EncodingTest, Hex) {
  EXPECT_EQ(HexEncode(Bytes{0x00, 0xab, 0xff}), "00abff");
  EXPECT_EQ(HexDecode("00ABff"), (Bytes{0x00, 0xab, 0xff}));
  EXPECT_FALSE(HexDecodeLower("00ABff"));
  EXPECT_EQ(HexDecodeLower("00abff"), (Bytes{0x00, 0xab, 0xff}));
  // An odd length, a letter past 'f' and a sign are refused; number parsers often take the sign.
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("0g"));
  EXPECT_FALSE(HexDecode("+1"));
}

}  // namespace
}  // namespace base
