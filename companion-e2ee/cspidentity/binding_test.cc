/*
 * Pins the rules of bindings: what construction fills in, what validation refuses and with which
 * error, which differences Equal sees, and how the text, encoded and locator forms come out. Most
 * tests start from Sample, alter one thing and look at the effect, so Sample itself must stay
 * valid.
 */
#include "companion-e2ee/cspidentity/binding.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "base/encoding.h"
#include "base/primitives/ed25519.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/cspwire/join_fingerprint.h"

namespace cspidentity {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

// The seed is one byte repeated 32 times, so equal arguments give equal keys and different tests
// can name a key by a small number.
base::Bytes PublicKey(uint8_t seed_byte) {
  return base::ToBytes(*primitives::Ed25519PublicKeyFromSeed(base::Bytes(32, seed_byte)));
}

// Each call builds the same value afresh, so tests may change their copy and compare it with
// another call's.
Binding Sample() {
  auto binding = NewBinding(Realm("tarnwick.test"), "agent", PublicID(731004256), "Agent Süd",
                            PublicKey(1), 2, system_clock::time_point(milliseconds(1700000000123)));
  EXPECT_TRUE(binding) << binding.error().Message();
  return *binding;
}

TEST(NewBindingTest, FillsDomainFingerprintAndWholeMilliseconds) {
  // The time is 1700000000123.999 ms, so rounding to nearest would give ...124 where the test
  // wants ...123.
  auto binding =
      NewBinding(Realm("tarnwick.test"), "companion", PublicID(482913705), "Büro", PublicKey(2), 1,
                 system_clock::time_point(std::chrono::microseconds(1700000000123999)));
  ASSERT_TRUE(binding);
  EXPECT_EQ(binding->Domain, "TW public identity binding v1");
  EXPECT_EQ(binding->RegisteredAtMS, 1700000000123u);
  EXPECT_EQ(binding->Fingerprint, cspwire::ByteString(*cspwire::JoinFingerprint(PublicKey(2))));
  EXPECT_TRUE(binding->Validate());
}

TEST(NewBindingTest, RefusesWhatValidateRefuses) {
  // One millisecond after the epoch is a valid time, so the refusals that use it come from the one
  // bad argument in each call.
  const auto at = system_clock::time_point(milliseconds(1));
  EXPECT_EQ(NewBinding(Realm("r"), "agent", PublicID(123456789), "a", base::Bytes(31, 1), 1, at)
                .error()
                .Message(),
            "public identity binding rejected");
  EXPECT_FALSE(NewBinding(Realm(" r"), "agent", PublicID(123456789), "a", PublicKey(1), 1, at));
  EXPECT_FALSE(NewBinding(Realm("r"), "agent", PublicID(12345678), "a", PublicKey(1), 1, at));
  EXPECT_FALSE(NewBinding(Realm("r"), "agent", PublicID(123456789), "a", PublicKey(1), 0, at));
  // The epoch itself gives 0 and is accepted; one millisecond earlier is refused, which fixes the
  // lower bound from both sides.
  EXPECT_TRUE(NewBinding(Realm("r"), "agent", PublicID(123456789), "a", PublicKey(1), 1,
                         system_clock::time_point()));
  EXPECT_FALSE(NewBinding(Realm("r"), "agent", PublicID(123456789), "a", PublicKey(1), 1,
                          system_clock::time_point(milliseconds(-1))));
}

TEST(BindingTest, ValidationTable) {
  struct Case {
    const char* name;
    std::function<void(Binding&)> change;
    const char* want;
  } cases[] = {
      {"sample", [](Binding&) {}, "ok"},
      {"kind mobile", [](auto& b) { b.Kind = "mobile"; }, "ok"},
      {"kind with a capital", [](auto& b) { b.Kind = "Agent"; },
       "public identity binding rejected"},
      {"other domain", [](auto& b) { b.Domain = "TW public identity binding v2"; },
       "public identity binding rejected"},
      {"realm rejected", [](auto& b) { b.Realm = Realm(""); }, "public identity binding rejected"},
      {"public ID of eight digits", [](auto& b) { b.PublicID = PublicID(99999999); },
       "public identity binding rejected"},
      {"display name with trailing space", [](auto& b) { b.DisplayName = "Agent "; },
       "public identity binding rejected"},
      {"display name of 129 bytes", [](auto& b) { b.DisplayName = std::string(129, 'a'); },
       "public identity binding rejected"},
      {"null key", [](auto& b) { b.IdentityKey = cspwire::ByteString(); },
       "public identity binding rejected"},
      {"generation 0", [](auto& b) { b.Generation = 0; }, "public identity binding rejected"},
      {"registered at 2^63", [](auto& b) { b.RegisteredAtMS = uint64_t{1} << 63; },
       "public identity binding rejected"},
      {"registered at 2^63-1", [](auto& b) { b.RegisteredAtMS = (uint64_t{1} << 63) - 1; }, "ok"},
      {"fingerprint of another key",
       [](auto& b) { b.Fingerprint = *cspwire::JoinFingerprint(PublicKey(9)); },
       "public identity fingerprint rejected"},
      {"key of another fingerprint", [](auto& b) { b.IdentityKey = PublicKey(9); },
       "public identity fingerprint rejected"},
  };
  // Every case changes a fresh sample, so no change leaks into the next. The message is compared,
  // not just the failure, because form errors and fingerprint errors must stay distinct.
  for (const auto& c : cases) {
    Binding b = Sample();
    c.change(b);
    auto st = b.Validate();
    EXPECT_EQ(st ? "ok" : st.error().Message(), c.want) << c.name;
  }
}

TEST(BindingTest, EqualComparesEveryField) {
  const Binding a = Sample();
  EXPECT_TRUE(a.Equal(Sample()));
  // Several of these changes make the binding invalid, which is fine because Equal does not
  // validate. The last one shortens the key to 31 bytes, so a comparison of unequal lengths is
  // covered as well.
  std::function<void(Binding&)> changes[] = {
      [](auto& b) { b.Domain += "x"; },
      [](auto& b) { b.Realm = Realm("tarnwick.other"); },
      [](auto& b) { b.Kind = "mobile"; },
      [](auto& b) { b.PublicID = PublicID(731004257); },
      [](auto& b) { b.DisplayName = "Agent Nord"; },
      [](auto& b) { b.IdentityKey.Mutable()[0] ^= 1; },
      [](auto& b) { b.Fingerprint.Mutable()[31] ^= 1; },
      [](auto& b) { b.Generation = 3; },
      [](auto& b) { b.RegisteredAtMS += 1; },
      [](auto& b) { b.IdentityKey.Mutable().pop_back(); },
  };
  for (auto& change : changes) {
    Binding b = Sample();
    change(b);
    // Checked in both directions, so that the result cannot depend on which side holds the changed
    // or shorter field.
    EXPECT_FALSE(a.Equal(b));
    EXPECT_FALSE(b.Equal(a));
  }
}

TEST(BindingTest, FingerprintTextIsUnpaddedBase32) {
  for (uint8_t seed = 1; seed < 6; ++seed) {
    Binding b = Sample();
    b.IdentityKey = PublicKey(seed);
    b.Fingerprint = *cspwire::JoinFingerprint(b.IdentityKey);
    const std::string text = b.FingerprintText();
    ASSERT_EQ(text.size(), 52u);
    // The base32 alphabet is A to Z and 2 to 7; a padding sign would fail here too.
    for (char c : text) EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7')) << text;
  }
  Binding zero = Sample();
  // Every five-bit group is zero and maps to A, so the expected text can be written down without
  // an encoder.
  zero.Fingerprint = base::Bytes(32, 0);
  EXPECT_EQ(zero.FingerprintText(), std::string(52, 'A'));
}

TEST(BindingTest, EncodesAsANineFieldMap) {
  auto bytes = cspwire::MarshalExact(Sample());
  ASSERT_TRUE(bytes);
  // In CBOR 0xA0 opens a map and the low bits hold its size, so nine entries give 0xA9.
  EXPECT_EQ((*bytes)[0], 0xA9);
  Binding back;
  ASSERT_TRUE(cspwire::UnmarshalExact(*bytes, back));
  // Decoding must restore all nine fields, which Equal checks in one call.
  EXPECT_TRUE(back.Equal(Sample()));
}

TEST(BindingLocatorTest, IsAStableDigestOfTheWholeBinding) {
  const Binding b = Sample();
  auto locator = BindingLocator(b);
  ASSERT_TRUE(locator);
  ASSERT_EQ(locator->size(), 64u);
  EXPECT_EQ(locator->find_first_not_of("0123456789abcdef"), std::string::npos);
  // A second binding built separately must give the same locator, so nothing but the field values
  // may enter the digest.
  EXPECT_EQ(*BindingLocator(Sample()), *locator);

  // Recomputed here from its definition.
  std::string input = std::string("TW public identity Relay locator v1") + '\0';
  base::Bytes encoded = *cspwire::MarshalExact(b);
  input.append(encoded.begin(), encoded.end());
  EXPECT_EQ(*locator, base::HexEncode(primitives::Sha256(base::AsBytes(input))));

  // Insert reports false for a value already present, so each changed binding must differ from the
  // sample and from all the earlier changes. Domain is missing from the list because any other
  // value is invalid and has no locator.
  std::set<std::string> seen = {*locator};
  std::function<void(Binding&)> changes[] = {
      [](auto& b) { b.Realm = Realm("tarnwick.other"); },
      [](auto& b) { b.Kind = "mobile"; },
      [](auto& b) { b.PublicID = PublicID(731004257); },
      [](auto& b) { b.DisplayName = "Agent Nord"; },
      [](auto& b) {
        // Key and fingerprint change together; with the key alone changed, validation would fail
        // and there would be no locator to compare.
        b.IdentityKey = PublicKey(7);
        b.Fingerprint = *cspwire::JoinFingerprint(b.IdentityKey);
      },
      [](auto& b) { b.Generation = 3; },
      [](auto& b) { b.RegisteredAtMS += 1; },
  };
  for (auto& change : changes) {
    Binding changed = Sample();
    change(changed);
    auto other = BindingLocator(changed);
    ASSERT_TRUE(other);
    EXPECT_TRUE(seen.insert(*other).second);
  }

  // Validate would call this "public identity binding rejected"; the locator reports its own error
  // instead.
  Binding invalid = Sample();
  invalid.Generation = 0;
  EXPECT_EQ(BindingLocator(invalid).error().Message(), "public identity locator binding rejected");
}

}  // namespace
}  // namespace cspidentity
