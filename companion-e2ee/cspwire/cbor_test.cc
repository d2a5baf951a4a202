/*
 * Pins the CBOR codec to fixed hex strings and to a second encoder that runs as a Python process.
 * EncodeHex and ExpectRoundTrip carry the value tests: a value must encode to the expected hex,
 * and that hex must decode to something that encodes the same again. The rejection tests separate
 * input the codec refuses outright, whose message ends with the codec's own, from input that
 * decodes but is not the exact encoding. The tests share no state, and the last one needs
 * /usr/bin/python3 with cbor2.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "base/encoding.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/cspwire/test_records.h"

namespace cspwire {
namespace {

using testing::Deployment;
using testing::Endpoint;
using testing::JoinIntentBody;

// The result is dereferenced unchecked, so the text must be valid hex with an even number of
// digits.
base::Bytes Hex(std::string_view text) { return *base::HexDecode(text); }

// A failed encode is recorded without ending the test, because ASSERT macros cannot be used in a
// function that returns a value. The empty string then also fails the caller's comparison.
template <typename T>
std::string EncodeHex(const T& value) {
  auto bytes = MarshalExact(value);
  EXPECT_TRUE(bytes) << bytes.error().Message();
  return bytes ? base::HexEncode(*bytes) : "";
}

// Encodes a value and decodes its encoding again, which must give the same value.
template <typename T>
void ExpectRoundTrip(const T& value, std::string_view hex) {
  EXPECT_EQ(EncodeHex(value), hex);
  T back{};
  auto st = UnmarshalExact(Hex(hex), back);
  ASSERT_TRUE(st) << hex << ": " << st.error().Message();
  // Comparing encodings instead of values keeps 0.0 and -0.0 apart, which == would treat as equal,
  // and needs no operator== on the type.
  auto again = MarshalExact(back);
  ASSERT_TRUE(again);
  EXPECT_EQ(base::HexEncode(*again), hex);
}

// RFC 8949 Appendix A, the examples whose values a record field can hold.
TEST(CborTest, Rfc8949AppendixAIntegers) {
  // The cases cross the widths of the head: 23 still fits in the first byte (17), 24 needs one
  // more (18 18), and 1000 needs two (19 03e8).
  const std::pair<uint64_t, const char*> unsigned_cases[] = {
      {0, "00"},         {1, "01"},           {10, "0a"},
      {23, "17"},        {24, "1818"},        {25, "1819"},
      {100, "1864"},     {1000, "1903e8"},    {1000000, "1a000f4240"},
      {1000000000000, "1b000000e8d4a51000"},  {18446744073709551615u, "1bffffffffffffffff"},
  };
  for (auto [value, hex] : unsigned_cases) ExpectRoundTrip(value, hex);
  // A negative value is carried as -1 - arg, so -1000 becomes 999, which is 03e7. The minimum
  // gives 2^63 - 1, the largest argument an int64_t field accepts here.
  const std::pair<int64_t, const char*> signed_cases[] = {
      {-1, "20"}, {-10, "29"}, {-100, "3863"}, {-1000, "3903e7"},
      {std::numeric_limits<int64_t>::min(), "3b7fffffffffffffff"},
  };
  for (auto [value, hex] : signed_cases) ExpectRoundTrip(value, hex);
}

TEST(CborTest, Rfc8949AppendixAFloats) {
  // The width follows from what holds the value exactly: 65504 is the largest finite half, 100000
  // needs a single, and 1.1 needs a double. 2^-24 and 2^-14 are the smallest subnormal and the
  // smallest normal half.
  const std::pair<double, const char*> cases[] = {
      {0.0, "f90000"},
      {-0.0, "f98000"},
      {1.0, "f93c00"},
      {1.1, "fb3ff199999999999a"},
      {1.5, "f93e00"},
      {65504.0, "f97bff"},
      {100000.0, "fa47c35000"},
      {3.4028234663852886e+38, "fa7f7fffff"},
      {1.0e+300, "fb7e37e43c8800759c"},
      {5.960464477539063e-8, "f90001"},
      {0.00006103515625, "f90400"},
      {-4.0, "f9c400"},
      {-4.1, "fbc010666666666666"},
      {INFINITY, "f97c00"},
      {-INFINITY, "f9fc00"},
  };
  for (auto [value, hex] : cases) ExpectRoundTrip(value, hex);
  // Every NaN has one form.
  EXPECT_EQ(EncodeHex(std::nan("")), "f97e00");
  // The sign and payload of this NaN must both disappear.
  EXPECT_EQ(EncodeHex(-std::nan("7")), "f97e00");
  // Longer forms of a value that has a shorter one are not its exact encoding.
  double d;
  // Both inputs are 1.0, as a single and as a double, while its exact form is f93c00.
  EXPECT_FALSE(UnmarshalExact(Hex("fa3f800000"), d));
  EXPECT_FALSE(UnmarshalExact(Hex("fb3ff0000000000000"), d));
}

TEST(CborTest, Rfc8949AppendixAStringsAndArrays) {
  ExpectRoundTrip(false, "f4");
  ExpectRoundTrip(true, "f5");
  ExpectRoundTrip(ByteString::Null(), "f6");
  ExpectRoundTrip(ByteString::Empty(), "40");
  ExpectRoundTrip(ByteString{1, 2, 3, 4}, "4401020304");
  ExpectRoundTrip(std::string(""), "60");
  ExpectRoundTrip(std::string("a"), "6161");
  ExpectRoundTrip(std::string("IETF"), "6449455446");
  ExpectRoundTrip(std::string("\"\\"), "62225c");
  // The length in the head counts UTF-8 bytes, not characters: this one character gives 62, and
  // the next two give 63 and 64.
  ExpectRoundTrip(std::string("\u00fc"), "62c3bc");
  ExpectRoundTrip(std::string("\u6c34"), "63e6b0b4");
  ExpectRoundTrip(std::string("\U00010151"), "64f0908591");
  ExpectRoundTrip(List<uint64_t>::Empty(), "80");
  ExpectRoundTrip(List<uint64_t>{1, 2, 3}, "83010203");
  // 25 elements push the array's own length past 23, so the head is 98 19. The items 24 and 25
  // also take two bytes each, as 1818 and 1819.
  List<uint64_t> many;
  for (uint64_t i = 1; i <= 25; ++i) many.push_back(i);
  ExpectRoundTrip(many, "98190102030405060708090a0b0c0d0e0f101112131415161718181819");
  // {1: 2, 3: 4} is a record with the keys 1 and 3.
  Endpoint e;
  e.Host = "h";
  e.Port = 4;
  EXPECT_EQ(EncodeHex(e), "a20161680204");
}

TEST(CborTest, NullAndEmptyStayDistinct) {
  Envelope null_body;
  Envelope empty_body;
  empty_body.Body = ByteString::Empty();
  EXPECT_EQ(EncodeHex(null_body), "a201f602f6");
  EXPECT_EQ(EncodeHex(empty_body), "a2014002f6");
  Envelope back;
  ASSERT_TRUE(UnmarshalExact(Hex("a201f602f6"), back));
  EXPECT_TRUE(back.Body.IsNull());
  // The target still holds the null body from the decode before, so this also shows that presence
  // is set anew.
  ASSERT_TRUE(UnmarshalExact(Hex("a2014002f6"), back));
  EXPECT_FALSE(back.Body.IsNull());
  EXPECT_TRUE(back.Body.empty());
  // Both bodies have no bytes; they differ because the comparison includes the presence flag.
  EXPECT_NE(null_body.Body, empty_body.Body);
}

TEST(CborTest, UnmarshalExactRules) {
  struct Case {
    const char* name;
    const char* hex;
    const char* error;  // exact text, or the prefix before the codec's message
    bool prefix;
  };
  // Input that is malformed or does not fit the record gets this prefix. Swapped keys or a missing
  // field still decode, since the record decoder takes keys in any order and does not demand them
  // all; they fail because encoding the result again gives other bytes.
  const char* kRejected = "deterministic CBOR rejected: ";
  const char* kNonCanonical = "non-canonical deterministic CBOR encoding";
  const Case cases[] = {
      {"empty", "", "empty deterministic CBOR value", false},
      {"long integer form", "a2016168021900ff", kNonCanonical, false},
      {"long integer 1", "a2016168021801", kNonCanonical, false},
      {"descending keys", "a202f601f6", kNonCanonical, false},
      {"missing always-written field", "a101f6", kNonCanonical, false},
      {"duplicate key", "a301f601f602f6", kRejected, true},
      {"tag", "c0a201f602f6", kRejected, true},
      {"indefinite byte string", "a2015f4101ff02f6", kRejected, true},
      {"trailing byte", "a201f602f600", kRejected, true},
      {"undeclared key", "a301f602f603f6", kRejected, true},
      {"text into byte field", "a2016002f6", kRejected, true},
      {"negative into unsigned field", "a10220", kRejected, true},
      {"truncated", "a201f602", kRejected, true},
      {"text key", "a16161f6", kRejected, true},
      {"invalid UTF-8", "a10162c328", kRejected, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Status st;
    const std::string_view name = c.name;
    // These cases need a text under key 1 or an unsigned integer under key 2, which Endpoint has
    // and Envelope does not. The choice goes by name, so renaming a case can change the record it
    // is decoded into.
    if (name == "negative into unsigned field" || name == "invalid UTF-8" ||
        name.starts_with("long integer")) {
      Endpoint target;
      st = UnmarshalExact(Hex(c.hex), target);
    } else {
      Envelope target;
      st = UnmarshalExact(Hex(c.hex), target);
    }
    ASSERT_FALSE(st);
    const std::string& text = st.error().Message();
    if (c.prefix) {
      EXPECT_TRUE(text.starts_with(c.error)) << text;
      EXPECT_GT(text.size(), std::string_view(c.error).size()) << "codec message missing";
      // This has to stop the test, because the next line dereferences the cause.
      ASSERT_NE(st.error().Cause(), nullptr);
      EXPECT_EQ(text, std::string(c.error) + st.error().Cause()->Message());
    } else {
      EXPECT_EQ(text, c.error);
    }
  }
}

TEST(CborTest, OmitEmptyFieldsMustNotAppearEmpty) {
  Deployment d;
  d.Revision = 1;
  auto bytes = MarshalExact(d);
  ASSERT_TRUE(bytes);
  Deployment back;
  ASSERT_TRUE(UnmarshalExact(*bytes, back));
  EXPECT_EQ(back.Notes.size(), 0u);
  // Key 24 written with an empty text is a second encoding of the same record.
  base::Bytes with_empty = *bytes;
  // The seven fields that are always written give the head 0xA7, which becomes 0xA8. Adding to the
  // byte works only while the count stays below 24.
  with_empty[0] += 1;  // one more pair
  // Key 24 does not fit in the first byte, so it is 18 18. Appending it last keeps the keys
  // ascending, which leaves the empty text as the only deviation.
  with_empty.push_back(0x18);
  with_empty.push_back(24);
  with_empty.push_back(0x60);
  auto st = UnmarshalExact(with_empty, back);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "non-canonical deterministic CBOR encoding");
}

TEST(CborTest, NestedRecordsListsAndOptionals) {
  Deployment d;
  d.Revision = 70000;
  d.Tag = {0xde, 0xad, 0xbe, 0xef};
  d.Endpoints = List<Endpoint>{{"relay.example", 443}, {"127.0.0.1", 8443}};
  d.Fallback = Endpoint{"fallback", 1};
  d.Offset = -5;
  d.Weight = 0.5;
  d.Enabled = true;
  d.Notes = List<std::string>{"a", "b"};
  d.Comment = "c";
  auto bytes = MarshalExact(d);
  ASSERT_TRUE(bytes);
  Deployment back;
  ASSERT_TRUE(UnmarshalExact(*bytes, back));
  EXPECT_EQ(back.Revision, 70000u);
  EXPECT_EQ(back.Tag, d.Tag);
  ASSERT_EQ(back.Endpoints.size(), 2u);
  EXPECT_EQ(back.Endpoints[1].Host, "127.0.0.1");
  EXPECT_EQ(back.Endpoints[1].Port, 8443);
  ASSERT_TRUE(back.Fallback);
  EXPECT_EQ(back.Fallback->Host, "fallback");
  EXPECT_EQ(back.Offset, -5);
  EXPECT_EQ(back.Weight, 0.5);
  EXPECT_TRUE(back.Enabled);
  EXPECT_EQ(back.Comment, "c");
  // A port above 65535 does not fit its field; a tag of the wrong size does not either.
  Endpoint port;
  // 1a00010000 is 65536 in its shortest form, so the range of the field is the reason for the
  // failure and not the length of the integer.
  EXPECT_FALSE(UnmarshalExact(Hex("a201616802" "1a00010000"), port));
  Deployment short_tag = d;
  auto good = base::HexEncode(*bytes);
  auto bad = good;
  // The head changes from four bytes to three along with the content, so the item stays well
  // formed and only the fixed size of the tag is violated.
  bad.replace(bad.find("44deadbeef"), 10, "43deadbe");
  EXPECT_FALSE(UnmarshalExact(Hex(bad), short_tag));
}

// Nest<N> is N arrays inside each other around an integer.
template <int N>
struct NestType {
  using type = List<typename NestType<N - 1>::type>;
};
// Ends the recursion, and must be declared before Nest is first used with a number.
template <>
struct NestType<0> {
  using type = uint64_t;
};
template <int N>
using Nest = typename NestType<N>::type;

TEST(CborTest, CodecLimits) {
  // 16 nested arrays are allowed, 17 are not.
  std::string sixteen;
  // Fifteen one-element arrays around 8101, itself an array holding 1, make sixteen levels.
  for (int i = 0; i < 15; ++i) sixteen += "81";
  sixteen += "8101";
  Nest<16> deep16;
  EXPECT_TRUE(UnmarshalExact(Hex(sixteen), deep16));
  Nest<17> deep17;
  auto st = UnmarshalExact(Hex("81" + sixteen), deep17);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("deterministic CBOR rejected: "));

  // 128 elements are allowed, 129 are not.
  std::string array128 = "9880" + std::string(256, '0');
  std::string array129 = "9881" + std::string(258, '0');
  List<uint64_t> list;
  EXPECT_TRUE(UnmarshalExact(Hex(array128), list));
  EXPECT_FALSE(UnmarshalExact(Hex(array129), list));

  // 65 pairs are refused before any field is looked at.
  std::string map65 = "b841";
  // Each pair is key 0 with value 0. Envelope does not declare key 0, so the limit in the message
  // shows that the pair count was refused first.
  for (int i = 0; i < 65; ++i) map65 += "0000";
  Envelope env;
  st = UnmarshalExact(Hex(map65), env);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("64"), std::string::npos) << st.error().Message();
}

TEST(CborTest, RecordsOfTheProtocol) {
  JoinIntentBody body = testing::SampleJoinIntent();
  auto bytes = MarshalExact(body);
  ASSERT_TRUE(bytes);
  JoinIntentBody back;
  ASSERT_TRUE(UnmarshalExact(*bytes, back));
  EXPECT_EQ(back.Suite, body.Suite);
  EXPECT_EQ(back.AgentProductRelease, body.AgentProductRelease);
  // Without the release the omitted key 19 is simply not there: 18 pairs.
  body.AgentProductRelease = ByteString();
  auto shorter = MarshalExact(body);
  ASSERT_TRUE(shorter);
  // 0xA0 for a map plus 18 pairs.
  EXPECT_EQ((*shorter)[0], 0xB2);
  ASSERT_TRUE(UnmarshalExact(*shorter, back));
  // The earlier decode left a release in this target, and the record decoder does not touch
  // members whose key is missing. The check therefore holds only if UnmarshalExact does not let
  // old values survive.
  EXPECT_TRUE(back.AgentProductRelease.IsNull());
}

TEST(CborTest, EncoderRefusesTextThatIsNotUtf8) {
  Endpoint e;
  // The byte 0xFF cannot occur in UTF-8. The encoder only sets its failed flag and goes on
  // writing, so MarshalExact has to look at that flag to report the error.
  e.Host = "\xff";
  auto bytes = MarshalExact(e);
  ASSERT_FALSE(bytes);
  EXPECT_TRUE(base::Is(bytes.error(), ErrCborEncode));
}

// Runs Debian's python3-cbor2 in canonical mode on a Python expression; returns hex.
std::string Cbor2Hex(const std::string& expression) {
  // The expression stands inside single quotes for the shell, so it must not contain one. Double
  // quotes and backslashes reach Python unchanged.
  std::string command =
      "/usr/bin/python3 -c 'import cbor2,sys,math; "
      "sys.stdout.write(cbor2.dumps(" + expression + ", canonical=True).hex())'";
  FILE* pipe = popen(command.c_str(), "r");
  // The failure texts are not hex, so they fail the caller's comparison and show up in its output.
  if (pipe == nullptr) return "popen failed";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  int status = pclose(pipe);
  if (status != 0) return "python3-cbor2 failed";
  return out;
}

TEST(CborTest, MatchesAnIndependentCanonicalEncoder) {
  Deployment d;
  d.Revision = 4294967295u;
  d.Tag = {1, 2, 3, 4};
  d.Endpoints = List<Endpoint>{{"relay.example", 443}};
  d.Offset = -1000000;
  d.Weight = 1.1;
  d.Enabled = true;
  d.Notes = List<std::string>{"\u00e4", ""};
  d.Comment = "x";
  // The unset Fallback is written as null because its field is not omitted when empty. The empty
  // second note is written too, since omission looks at the whole list and not at its items.
  EXPECT_EQ(EncodeHex(d),
            Cbor2Hex("{1: 4294967295, 2: bytes([1,2,3,4]), 3: [{1: \"relay.example\", 2: 443}], "
                     "4: None, 5: -1000000, 6: 1.1, 7: True, 8: [\"\\u00e4\", \"\"], 24: \"x\"}"));

  // Notes and Comment are empty here, so keys 8 and 24 are absent, while the present but empty
  // Endpoints list is written as an empty array.
  Deployment small;
  small.Weight = 100000.0;
  small.Endpoints = List<Endpoint>::Empty();
  small.Fallback = Endpoint{"", 0};
  EXPECT_EQ(EncodeHex(small),
            Cbor2Hex("{1: 0, 2: bytes(4), 3: [], 4: {1: \"\", 2: 0}, 5: 0, 6: 100000.0, 7: False}"));

  JoinIntentBody body = testing::SampleJoinIntent();
  // The literal texts and fill bytes repeat what SampleJoinIntent sets, so the two must change
  // together. Values taken from the body are inserted without escaping and must not contain
  // quotes.
  std::string py = "{1: 1, 2: \"" + body.Profile + "\", 3: \"" + body.Suite + "\", 4: \"" +
                   body.Realm + "\", 5: bytes([0x11]*32), 6: " + std::to_string(body.IssuedAtMS) +
                   ", 7: " + std::to_string(body.ExpiresAtMS) +
                   ", 8: \"123456789\", 9: \"987654321\", 10: \"Operator laptop\", "
                   "11: \"controller\", 12: bytes([0x22]*32), 13: bytes([0x33]*32), "
                   "14: bytes([0x44]*32), 15: bytes([0x55]*32), 16: 3, 17: " +
                   std::to_string(body.AgentRegisteredAtMS) +
                   ", 18: \"ENROLL\", 19: bytes([0x66]*600)}";
  EXPECT_EQ(EncodeHex(body), Cbor2Hex(py));

  EXPECT_EQ(EncodeHex(-std::numeric_limits<double>::infinity()), Cbor2Hex("-math.inf"));
  EXPECT_EQ(EncodeHex(5.960464477539063e-8), Cbor2Hex("5.960464477539063e-8"));
}

}  // namespace
}  // namespace cspwire
