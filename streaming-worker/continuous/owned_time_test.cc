/*
 * Checks that an OwnedTime follows its clock, stops at the end of the anchor's span and never
 * answers again after a failure. Env supplies the live context, the fake clock and an OwnedTime
 * made from kAnchor; the tests then move the clock or cancel the context and look at what Now
 * returns. The table tests at the end cover the anchors and first readings that NewOwnedTime
 * refuses, and the widest anchor it accepts.
 */
#include "streaming-worker/continuous/owned_time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>

#include "streaming-worker/continuous/fake_clock.h"
#include "streaming-worker/continuous/test_support.h"

namespace continuous {
namespace {

using namespace std::chrono_literals;
using testing::kMax;
using testing::UnixNS;

constexpr int64_t kRegistry = 1'700'000'000'000'000'000;
constexpr int64_t kAnchorReading = 1'000;
// Added to kAnchorReading, this makes 10,000,000,999 the last reading that is answered.
constexpr int64_t kValidFor = 10'000'000'000;
constexpr OwnedTimeAnchor kAnchor{
    .RegistryUnixNS = kRegistry, .ContinuousNS = kAnchorReading, .ValidForNS = kValidFor};

// A live context and a fake clock that stands at the anchor's reading.
struct Env {
  // A failure is recorded but does not stop the test, so callers assert the pointer before using
  // it.
  std::shared_ptr<OwnedTime> Make() {
    auto owned = NewOwnedTime(live_.first, clock_, kAnchor);
    EXPECT_TRUE(owned.has_value());
    return owned ? *owned : nullptr;
  }

  // The assertion leaves only this helper when it fails; the calling test goes on.
  static void ExpectEnded(OwnedTime& owned) {
    auto now = owned.Now();
    ASSERT_FALSE(now.has_value());
    EXPECT_TRUE(base::Is(now.error(), ErrOwnedMediaTimeUnavailable));
  }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(kAnchorReading);
  std::pair<base::Context, base::CancelFunc> live_ = base::Context::WithCancel(base::Context());
};

// Env is a plain struct so that a test can also build fresh ones inside a loop.
class OwnedTimeTest : public ::testing::Test, public Env {};

TEST_F(OwnedTimeTest, AdvancesTheAnchorWithTheClock) {
  auto owned = Make();
  ASSERT_TRUE(owned);
  clock_->Advance(1234ns);
  EXPECT_EQ(owned->Now(), UnixNS(kRegistry + 1234));
  // A reading equal to the last one is accepted.
  EXPECT_EQ(owned->Now(), UnixNS(kRegistry + 1234));
}

TEST_F(OwnedTimeTest, AnswersUntilOneNanosecondBeforeTheSpanEndsAndNeverAfter) {
  auto owned = Make();
  ASSERT_TRUE(owned);
  // 9,999,999,999 ns past the anchor, one short of the span.
  clock_->Set(kAnchorReading + kValidFor - 1);
  EXPECT_EQ(owned->Now(), UnixNS(kRegistry + kValidFor - 1));
  clock_->Advance(1ns);
  ExpectEnded(*owned);
  // Back inside the span, but Now refuses on ended_ before it reads the clock.
  clock_->Set(kAnchorReading);
  ExpectEnded(*owned);
}

TEST_F(OwnedTimeTest, EndsForGoodOnTheFirstMisbehaviour) {
  struct Case {
    const char* name;
    std::function<void(Env&)> misbehave;
  };
  // The step back leaves the clock 1 ns short of 5 s past the anchor, still within the span, so
  // only the comparison with the last reading can catch it.
  const Case cases[] = {
      {"clock 1 ns below the last reading", [](Env& t) { t.clock_->StepBack(1ns); }},
      {"clock fails once", [](Env& t) { t.clock_->FailNext(); }},
      {"context ends", [](Env& t) { t.live_.second(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Not the fixture's own members: a cancelled context could not serve the next case.
    Env t;
    t.clock_->Set(kAnchorReading);
    auto owned = t.Make();
    ASSERT_TRUE(owned);
    t.clock_->Advance(5s);
    ASSERT_TRUE(owned->Now().has_value());
    c.misbehave(t);
    ExpectEnded(*owned);
    // A clock that behaves again does not revive it.
    t.clock_->Set(kAnchorReading + 6'000'000'000);
    // At 6 s past the anchor the reading is above the last one and within the 10 s span, so after
    // a clock fault only ended_ can refuse it.
    ExpectEnded(*owned);
  }
}

TEST_F(OwnedTimeTest, RefusesUnusableInputs) {
  struct Case {
    const char* name;
    base::Context ctx;
    std::shared_ptr<Clock> clock;
    OwnedTimeAnchor anchor;
    // Where the clock stands when NewOwnedTime makes its first reading.
    int64_t reading;
  };
  auto ended = base::Context::WithCancel(base::Context());
  ended.second();
  // Copies kAnchor and alters one field, so each row departs from a valid anchor in a single way.
  const auto with = [](auto change) {
    OwnedTimeAnchor a = kAnchor;
    change(a);
    return a;
  };
  // The last two rows have a valid anchor and fail in the first Now: 999 is below the anchor's
  // 1,000, and 10,000,001,000 is a full span past it. The row with a reading of -1 in the anchor
  // sets the clock to 0, so the clock itself is not at fault.
  const Case cases[] = {
      {"context that can never end", base::Context(), clock_, kAnchor, kAnchorReading},
      {"context already ended", ended.first, clock_, kAnchor, kAnchorReading},
      {"no clock", live_.first, nullptr, kAnchor, kAnchorReading},
      {"zero Registry time", live_.first, clock_,
       with([](OwnedTimeAnchor& a) { a.RegistryUnixNS = 0; }), kAnchorReading},
      {"negative continuous reading", live_.first, clock_,
       with([](OwnedTimeAnchor& a) { a.ContinuousNS = -1; }), 0},
      {"validity 1 ns short of 1 s", live_.first, clock_,
       with([](OwnedTimeAnchor& a) { a.ValidForNS = 999'999'999; }), kAnchorReading},
      {"validity 1 ns above 600 s", live_.first, clock_,
       with([](OwnedTimeAnchor& a) { a.ValidForNS = 600'000'000'001; }), kAnchorReading},
      {"Registry time without room for the validity", live_.first, clock_,
       with([](OwnedTimeAnchor& a) { a.RegistryUnixNS = kMax - a.ValidForNS + 1; }),
       kAnchorReading},
      {"first reading before the anchor", live_.first, clock_, kAnchor, kAnchorReading - 1},
      {"first reading after the span", live_.first, clock_, kAnchor, kAnchorReading + kValidFor},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one clock, so each places it anew.
    clock_->Set(c.reading);
    auto owned = NewOwnedTime(c.ctx, c.clock, c.anchor);
    ASSERT_FALSE(owned.has_value());
    EXPECT_TRUE(base::Is(owned.error(), ErrOwnedMediaTimeUnavailable));
  }
}

TEST_F(OwnedTimeTest, AcceptsTheWidestValidAnchor) {
  clock_->Set(0);
  auto owned = NewOwnedTime(
      live_.first, clock_,
      {.RegistryUnixNS = kMax - 600'000'000'000, .ContinuousNS = 0, .ValidForNS = 600'000'000'000});
  ASSERT_TRUE(owned.has_value());
  // The last reading inside the span brings the sum to kMax - 1, so the largest answer still fits.
  clock_->Set(600'000'000'000 - 1);
  EXPECT_EQ((*owned)->Now(), UnixNS(kMax - 1));
}

}  // namespace
}  // namespace continuous
