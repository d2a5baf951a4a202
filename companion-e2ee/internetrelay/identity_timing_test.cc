/*
 * Checks the response time against exact values by scripting the random source, so that the jitter
 * is known in advance. One test runs accepted inputs and counts the draws they use; the other
 * covers rejected policies, a source that fails, a source whose draws are all rejected, and the
 * smallest jitter.
 */
#include "companion-e2ee/internetrelay/identity_timing.h"

#include <gtest/gtest.h>

namespace internetrelay {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Hands out fixed 8-byte draws in turn.
class DrawSource : public base::RandomSource {
 public:
  explicit DrawSource(std::vector<uint64_t> draws) : draws_(std::move(draws)) {}
  base::Status Fill(base::MutableByteSpan out) override {
    // Running out is an error rather than a repeat, so a test notices when more draws are taken
    // than it listed.
    if (out.size() != 8 || next_ >= draws_.size()) return base::Fail("draws used up");
    const uint64_t v = draws_[next_++];
    // Most significant byte first, the order in which the function reassembles them, so the listed
    // number arrives unchanged.
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
    return base::Ok();
  }
  size_t used() const { return next_; }

 private:
  std::vector<uint64_t> draws_;
  size_t next_ = 0;
};

constexpr uint64_t kMax = ~uint64_t{0};
// The rejection limit for the default 20 ms jitter: the largest multiple of 20001 in 64 bits.
constexpr uint64_t kLimit = kMax / 20001 * 20001;

TEST(IdentityTiming, DefaultPolicy) {
  // At 90 ms the answer is 15 ms past the delay and rounds up one bucket to 100 ms; one nanosecond
  // past 100 ms already moves it to 125 ms. The jitter is the draw modulo 20001, so 20000 gives
  // the full 20 ms and 20001 wraps to none.
  struct Case {
    nanoseconds elapsed;
    std::vector<uint64_t> draws;
    nanoseconds want;
  } cases[] = {
      {milliseconds(0), {0}, milliseconds(75)},
      {milliseconds(90), {0}, milliseconds(100)},
      {milliseconds(100), {20000}, milliseconds(100) + microseconds(20000)},
      {milliseconds(101), {20001}, milliseconds(125)},
      {milliseconds(100) + nanoseconds(1), {7}, milliseconds(125) + microseconds(7)},
      {milliseconds(75), {kLimit - 1}, milliseconds(75) + microseconds((kLimit - 1) % 20001)},
      // Draws at or above the limit are rejected and drawn again.
      {milliseconds(10), {kLimit, kMax, 5}, milliseconds(75) + microseconds(5)},
  };
  for (const Case& c : cases) {
    DrawSource random(c.draws);
    auto t = IdentityResponseTime(c.elapsed, milliseconds(75), milliseconds(25), milliseconds(20),
                                  &random);
    ASSERT_TRUE(t) << c.elapsed.count();
    EXPECT_EQ(*t, c.want) << c.elapsed.count();
    // Shows that a draw is repeated only after a rejection: the last case uses three, the others
    // one.
    EXPECT_EQ(random.used(), c.draws.size());
  }
}

TEST(IdentityTiming, Refusals) {
  // One draw more than the function will take, so it must stop at its own cap of 16 and not
  // because the source ran dry.
  DrawSource rejected(std::vector<uint64_t>(17, kMax));
  auto exhausted = IdentityResponseTime(milliseconds(1), milliseconds(75), milliseconds(25),
                                        milliseconds(20), &rejected);
  ASSERT_FALSE(exhausted);
  EXPECT_TRUE(base::Is(exhausted.error(), ErrIdentityJitterRejected));
  EXPECT_EQ(rejected.used(), 16u);

  DrawSource failing({});
  auto failed = IdentityResponseTime(milliseconds(1), milliseconds(75), milliseconds(25),
                                     milliseconds(20), &failing);
  ASSERT_FALSE(failed);
  // The source's own error comes through, not the jitter sentinel.
  EXPECT_EQ(failed.error().Message(), "draws used up");

  // Holds a usable draw, so a refusal below can only come from the policy check.
  DrawSource any({0});
  // Each row spoils a single value; 251 ms and 101 ms lie just above the bucket and jitter maxima.
  struct Policy {
    nanoseconds e, d, b, j;
    base::RandomSource* r;
  } bad[] = {
      {nanoseconds(-1), milliseconds(75), milliseconds(25), milliseconds(20), &any},
      {nanoseconds(0), nanoseconds(0), milliseconds(25), milliseconds(20), &any},
      {nanoseconds(0), milliseconds(75), milliseconds(251), milliseconds(20), &any},
      {nanoseconds(0), milliseconds(75), milliseconds(25), milliseconds(101), &any},
      {nanoseconds(0), milliseconds(75), milliseconds(25), milliseconds(20), nullptr},
  };
  for (const Policy& p : bad) {
    auto t = IdentityResponseTime(p.e, p.d, p.b, p.j, p.r);
    ASSERT_FALSE(t);
    EXPECT_TRUE(base::Is(t.error(), ErrIdentityTimingRejected));
  }
  // A jitter below one microsecond still draws over {0, 1}.
  DrawSource tiny({3});
  auto t = IdentityResponseTime(nanoseconds(0), milliseconds(1), milliseconds(1), nanoseconds(10),
                                &tiny);
  ASSERT_TRUE(t);
  // 10 ns is 0 whole microseconds, raised to 1, so the span is 2 and the draw 3 leaves a jitter of
  // 1 microsecond.
  EXPECT_EQ(*t, milliseconds(1) + microseconds(1));
}

}  // namespace
}  // namespace internetrelay
