/*
 * Checks the limiter at its exact boundaries, with a fake clock that moves only when a test
 * changes `now`. The address tests fill a window or the whole map and then step time across the
 * edge; the binding tests vary digest and expiry. The last test covers which parts of a request
 * make up its proof. Each test builds its own limiter, so no counts carry over.
 */
#include "companion-e2ee/cspregistryv2/server/rate.h"

#include <gtest/gtest.h>

#include <chrono>

#include "companion-e2ee/cspregistryv2/test_records.h"
#include "streaming-worker/continuous/fake_wall_clock.h"
#include "testing/registry/registry_fixtures.h"

namespace cspregistryv2 {
namespace {

using std::chrono::milliseconds;
using testing::kNowMS;
using Window = RegistryRateLimiter::AddressWindow;

// The wall clock the windows are judged on, which a test sets by `now`.
struct Clocked {
  continuous::WallTime now = registry::FromUnixMS(kNowMS);
  continuous::FakeWallClock wall;
  // Copies `now` into the fake clock at each call, so a test must change `now` before it asks for
  // the clock.
  continuous::WallClock& source() {
    wall.Set(now);
    return wall;
  }
};

SourceAddress V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t ip[4] = {a, b, c, d};
  return SourceAddress::FromIP(ip);
}

// Sixty events at 0, 0.1 and so on to 5.9 s fill the window, so the attempt at 6.0 s is refused.
TEST(RateTest, SourceWindowSlides) {
  RegistryRateLimiter rates;
  Clocked clock;
  const SourceAddress address = V4(127, 0, 0, 2);
  const continuous::WallTime first = clock.now;
  for (int i = 0; i < 60; ++i) {
    EXPECT_TRUE(rates.admitAddressClock(Window::kSource, address, clock.source())) << i;
    clock.now += milliseconds(100);
  }
  EXPECT_FALSE(rates.admitAddressClock(Window::kSource, address, clock.source()));
  // The replay window of the same address is a window of its own.
  EXPECT_TRUE(rates.admitAddressClock(Window::kReplay, address, clock.source()));
  // An event counts until it is 60 s old.
  clock.now = first + std::chrono::seconds(60) - milliseconds(1);
  EXPECT_FALSE(rates.admitAddressClock(Window::kSource, address, clock.source()));
  // At exactly 60 s the event at 0 drops out, leaving 59 and room for one more.
  clock.now += milliseconds(1);
  EXPECT_TRUE(rates.admitAddressClock(Window::kSource, address, clock.source()));
  // A clock that stepped back before the last event refuses until time catches up.
  const continuous::WallTime last = clock.now;
  clock.now = last - milliseconds(1);
  EXPECT_FALSE(rates.admitAddressClock(Window::kSource, V4(127, 0, 0, 2), clock.source()));
  // The last time is kept per address, so the stepped-back clock does not hinder an address
  // without a window.
  EXPECT_TRUE(rates.admitAddressClock(Window::kSource, V4(127, 0, 0, 3), clock.source()));
  // At 60.101 s the event at 0.1 s has left as well, which frees the place this request takes.
  clock.now = last + milliseconds(101);
  EXPECT_TRUE(rates.admitAddressClock(Window::kSource, address, clock.source()));
}

TEST(RateTest, MappedAddressSharesTheIPv4Window) {
  RegistryRateLimiter rates;
  Clocked clock;
  const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 1, 2, 3};
  // Thirty rounds with two spellings of one address make 60 events in a single window, so the next
  // request is refused. Separate windows would hold 30 each and admit it.
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(rates.admitAddressClock(Window::kSource, V4(10, 1, 2, 3), clock.source()));
    ASSERT_TRUE(
        rates.admitAddressClock(Window::kSource, SourceAddress::FromIP(mapped), clock.source()));
  }
  EXPECT_FALSE(rates.admitAddressClock(Window::kSource, V4(10, 1, 2, 3), clock.source()));
  EXPECT_EQ(rates.windows(Window::kSource), 1u);
  // A default address has no bytes, so it is refused before any window is looked up.
  EXPECT_FALSE(rates.admitAddressClock(Window::kSource, SourceAddress(), clock.source()));
}

TEST(RateTest, FullMapAdmitsANewAddressOnlyWhenPruningFreesOne) {
  RegistryRateLimiter rates;
  Clocked clock;
  // The last two bytes spell `i`, from 0.0 to 15.255, which gives 4096 distinct keys and fills the
  // map exactly.
  for (int i = 0; i < 4096; ++i) {
    ASSERT_TRUE(
        rates.admitAddressClock(Window::kSource, V4(10, 0, i / 256, i % 256), clock.source()));
  }
  EXPECT_FALSE(rates.admitAddressClock(Window::kSource, V4(10, 1, 0, 0), clock.source()));
  EXPECT_TRUE(rates.admitAddressClock(Window::kSource, V4(10, 0, 0, 7), clock.source()));
  // After 61 s each stored event is too old. The new address triggers the pruning, which empties
  // the map, and its own window is the only one left.
  clock.now += std::chrono::seconds(61);
  EXPECT_TRUE(rates.admitAddressClock(Window::kSource, V4(10, 1, 0, 0), clock.source()));
  EXPECT_EQ(rates.windows(Window::kSource), 1u);
}

TEST(RateTest, BindingWindowCountsDistinctProofs) {
  RegistryRateLimiter rates;
  Clocked clock;
  const auto alice = testing::SampleIdentity("agent", 123456789, 0x21).binding;
  const base::Bytes proof(32, 0x42);
  const uint64_t expiry = kNowMS + 30000;
  // The same proof ten times: counted once, the other nine go to the replay window.
  auto first = rates.admitBindingProofClock(expiry, clock.source(), alice, proof);
  EXPECT_TRUE(first.admitted && !first.charge_replay);
  for (int i = 0; i < 9; ++i) {
    auto again = rates.admitBindingProofClock(expiry, clock.source(), alice, proof);
    EXPECT_TRUE(again.admitted && again.charge_replay);
  }
  // Digests filled with 1 to 29 join the one filled with 0x42, making 30 distinct proofs. Had the
  // nine repeats been counted, this loop would be refused before its end.
  for (uint8_t i = 1; i < 30; ++i) {
    ASSERT_TRUE(
        rates.admitBindingProofClock(expiry, clock.source(), alice, base::Bytes(32, i)).admitted);
  }
  // The 31st distinct proof is over the limit, as the clock has not moved and no event has aged
  // out.
  EXPECT_FALSE(
      rates.admitBindingProofClock(expiry, clock.source(), alice, base::Bytes(32, 0x99)).admitted);
}

// Covers both ends of the accepted expiry: 420000 ms ahead is the last value admitted as new, and
// an expiry equal to now already counts as expired.
TEST(RateTest, ProofLifetimeBounds) {
  struct Case {
    uint64_t expiry;
    bool admitted;
    bool charge_replay;
  } cases[] = {
      {kNowMS + 420000, true, false},
      {kNowMS + 420001, false, false},
      {kNowMS, true, true},  // expired: the identity window is not touched
      {0, true, true},
  };
  for (const Case& c : cases) {
    // The cases share one digest, so a common limiter would report a later case as a repeat.
    RegistryRateLimiter rates;
    Clocked clock;
    const auto alice = testing::SampleIdentity("agent", 123456789, 0x21).binding;
    auto got = rates.admitBindingProofClock(c.expiry, clock.source(), alice, base::Bytes(32, 1));
    EXPECT_EQ(got.admitted, c.admitted) << c.expiry;
    EXPECT_EQ(got.charge_replay, c.charge_replay) << c.expiry;
  }
  RegistryRateLimiter rates;
  Clocked clock;
  const auto alice = testing::SampleIdentity("agent", 123456789, 0x21).binding;
  // An all-zero digest is refused even though its expiry and identity are acceptable.
  EXPECT_FALSE(
      rates.admitBindingProofClock(kNowMS + 1000, clock.source(), alice, base::Bytes(32, 0))
          .admitted);
  // A default binding does not validate, so a proper digest does not help it.
  EXPECT_FALSE(rates
                   .admitBindingProofClock(kNowMS + 1000, clock.source(), cspidentity::Binding{},
                                           base::Bytes(32, 1))
                   .admitted);
}

TEST(RateTest, RateProofOfAChallengeIsTheWholeRequest) {
  ServiceRequest challenge = testing::SampleRequest(kOpChallenge);
  base::Bytes raw = *EncodeRequest(challenge);
  RateProof proof = requestRateProof(raw, challenge);
  EXPECT_EQ(proof.expiry_ms, challenge.ExpiresAtMS);
  // Another request ID is another proof for a challenge, the same one for a commit.
  ServiceRequest other = challenge;
  other.RequestID = testing::Filled(32, 0x12);
  EXPECT_NE(requestRateProof(*EncodeRequest(other), other).digest, proof.digest);
  ServiceRequest commit = testing::SampleRequest(kOpCommit);
  ServiceRequest commit2 = commit;
  commit2.RequestID = testing::Filled(32, 0x12);
  // The encoded requests differ in their ID, but a commit is hashed from operation and payload
  // only, so the digests agree.
  EXPECT_EQ(requestRateProof(*EncodeRequest(commit), commit).digest,
            requestRateProof(*EncodeRequest(commit2), commit2).digest);
  EXPECT_EQ(requestRateProof(*EncodeRequest(commit), commit).expiry_ms, 0u);  // undecodable
}

}  // namespace
}  // namespace cspregistryv2
