/*
 * Checks which wall times, spans, clock readings and contexts CaptureOwnedTime accepts, mostly by
 * pairs of cases one nanosecond apart. Each test drives a Capture, whose fake clock and context
 * can be disturbed before the capture or in the middle of it, through the wall-time callback. The
 * last test pins the anchor's JSON form.
 */
#include "streaming-worker/continuous/owned_time_anchor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <memory>

#include "streaming-worker/continuous/fake_clock.h"
#include "streaming-worker/continuous/test_support.h"
#include "streaming-worker/icehandoff/participant.h"

namespace continuous {
namespace {

using namespace std::chrono_literals;
using testing::kMax;
using testing::UnixNS;

constexpr int64_t kStart = 5'000'000'000;
// The digits run down to single nanoseconds, so rounding to a coarser unit would fail the
// comparison.
const WallTime kWall{std::chrono::nanoseconds(1'700'000'000'123'456'789)};

// One capture against a fake clock. `during_wall` runs while the wall time is being read, which is
// where a real capture can be delayed, cancelled or see the clock misbehave.
struct Capture {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(kStart);
  // The context and the function that cancels it. It has to be cancellable, since a context that
  // cannot end is refused.
  std::pair<base::Context, base::CancelFunc> live = base::Context::WithCancel(base::Context());

  base::Result<OwnedTimeAnchor> Run(WallTime wall, std::chrono::nanoseconds valid_for,
                                    const std::function<void(Capture&)>& during_wall = {}) {
    return CaptureOwnedTime(
        live.first, clock,
        [&] {
          // Runs between the capture's two clock readings, so a step made here shows up as spread.
          if (during_wall) during_wall(*this);
          return wall;
        },
        valid_for);
  }
};

TEST(CaptureOwnedTimeTest, KeepsTheReadingTakenBeforeTheWallTime) {
  Capture capture;
  // The clock stands at 5,250,000,000 by the second reading, yet the anchor must keep
  // 5,000,000,000.
  auto anchor = capture.Run(kWall, 600s, [](Capture& c) { c.clock->Advance(250ms); });
  ASSERT_TRUE(anchor.has_value());
  EXPECT_EQ(*anchor, (OwnedTimeAnchor{.RegistryUnixNS = 1'700'000'000'123'456'789,
                                      .ContinuousNS = kStart,
                                      .ValidForNS = 600'000'000'000}));
}

TEST(CaptureOwnedTimeTest, AcceptsAndRefusesAtTheBounds) {
  struct Case {
    const char* name;
    WallTime wall;
    std::chrono::nanoseconds valid_for;
    std::function<void(Capture&)> during_wall;
    bool ok;
  };
  // Bounds come in pairs, the last accepted value and the first refused. In the two rows at the
  // end, wall time plus 10 s comes to exactly kMax, then to one more.
  const Case cases[] = {
      {"spread of exactly 250 ms", kWall, 10s, [](Capture& c) { c.clock->Advance(250ms); }, true},
      {"spread of 250 ms and 1 ns", kWall, 10s, [](Capture& c) { c.clock->Advance(250ms + 1ns); },
       false},
      {"second reading 1 ns earlier", kWall, 10s, [](Capture& c) { c.clock->StepBack(1ns); },
       false},
      {"second reading fails", kWall, 10s, [](Capture& c) { c.clock->FailNext(); }, false},
      {"context ends while reading the wall time", kWall, 10s, [](Capture& c) { c.live.second(); },
       false},
      {"validity of exactly 1 s", kWall, 1s, {}, true},
      {"validity of exactly 600 s", kWall, 600s, {}, true},
      {"validity 1 ns short of 1 s", kWall, 999'999'999ns, {}, false},
      {"validity 1 ns above 600 s", kWall, 600s + 1ns, {}, false},
      {"zero wall time", WallTime{}, 10s, {}, false},
      {"wall time before 1970", UnixNS(-1), 10s, {}, false},
      {"wall time 1 ns after 1970", UnixNS(1), 10s, {}, true},
      {"largest wall time that leaves room for the validity",
       UnixNS(kMax - 10'000'000'000),
       10s,
       {},
       true},
      {"wall time without room for the validity",
       UnixNS(kMax - 10'000'000'000 + 1),
       10s,
       {},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh one for each case, because a stepped clock or a cancelled context would carry over
    // into the next.
    Capture capture;
    auto anchor = capture.Run(c.wall, c.valid_for, c.during_wall);
    ASSERT_EQ(anchor.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(anchor->RegistryUnixNS, c.wall.time_since_epoch().count());
      EXPECT_EQ(anchor->ValidForNS, c.valid_for.count());
      EXPECT_TRUE(anchor->Valid());
    } else {
      EXPECT_TRUE(base::Is(anchor.error(), ErrOwnedMediaTimeUnavailable));
    }
  }
}

TEST(CaptureOwnedTimeTest, RefusesUnusableInputsBeforeReadingAnything) {
  struct Case {
    const char* name;
    std::function<void(Capture&)> spoil;
    // Whether the capture gets as far as its first clock reading before it refuses.
    bool clock_read;
  };
  const Case cases[] = {
      {"context that can never end",
       [](Capture& c) {
         // The cancel function is replaced too, by one that does nothing, so the pair stays
         // callable.
         c.live = {base::Context::Background(), [] {}};
       },
       false},
      {"context already ended", [](Capture& c) { c.live.second(); }, false},
      {"first reading fails", [](Capture& c) { c.clock->FailNext(); }, true},
      {"first reading negative", [](Capture& c) { c.clock->Set(-1); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Capture capture;
    c.spoil(capture);
    bool wall_read = false;
    auto anchor = capture.Run(kWall, 10s, [&](Capture&) { wall_read = true; });
    ASSERT_FALSE(anchor.has_value());
    EXPECT_TRUE(base::Is(anchor.error(), ErrOwnedMediaTimeUnavailable));
    // Even when the first clock reading is what fails, the wall time must not be asked for.
    EXPECT_FALSE(wall_read);
    // One read at most: a bad first reading returns before the second, and an unusable context
    // before either.
    EXPECT_EQ(capture.clock->Reads(), c.clock_read ? 1u : 0u);
  }
}

TEST(CaptureOwnedTimeTest, RefusesAbsentClockAndWallTime) {
  Capture capture;
  EXPECT_FALSE(CaptureOwnedTime(
      capture.live.first, nullptr, [] { return kWall; }, 10s));
  // The braces make an empty std::function, which the capture tests for before calling it.
  EXPECT_FALSE(CaptureOwnedTime(capture.live.first, capture.clock, {}, 10s));
}

TEST(OwnedTimeAnchorTest, JsonFormHasTheThreeKeysInFieldOrder) {
  // Three different values show which field lands under which key. The anchor is not Valid(), as 3
  // ns is below the 1 s minimum, so this covers the written form alone.
  OwnedTimeAnchor anchor{.RegistryUnixNS = 1, .ContinuousNS = 2, .ValidForNS = 3};
  const icehandoff::Participant carried("m", "{}", anchor, {});
  // Comparing the whole string pins the order of the keys as well as their names.
  EXPECT_EQ(carried.JSON(),
            R"({"mode":"m","credentials":{},)"
            R"("time":{"registry_unix_ns":1,"continuous_ns":2,"valid_for_ns":3}})");
}

}  // namespace
}  // namespace continuous
