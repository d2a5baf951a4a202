/*
 * Drives the attempt store through intake, currency checks, promotion, giving up and finishing,
 * and compares the text of each result with the expected one. A table of small cases covers the
 * edges, most of them on projections built from a number, so that equal numbers mean the same
 * connection. Further tests fill the attempt graph to its bound to see which finished attempts
 * give way, reopen the store as a new process, and cut a promotion at steps of its commit. The
 * vault's transaction generation serves throughout the table as the witness of whether an
 * operation wrote.
 */
#include <gtest/gtest.h>

#include <functional>

#include "companion-e2ee/cspconnectioninfo/verified_connection.h"
#include "companion-e2ee/cspconnectioninfo/verified_trust.h"
#include "companion-e2ee/csplinkruntime/attempt_store_fixture.h"
#include "testing/scale/scale.h"
#include "testing/trust/verified_deployment.h"

namespace csplinkruntime::testing {
namespace {

constexpr int64_t kC = 5000;  // a continuous reading well inside every deadline

// The operations over the fixture's store, each giving its result's text.
class Operations : public AttemptStoreFixture {
 public:
  // One wall time feeds both the call and the projection, so a later now_ms also raises the
  // projection's greatest seen time and makes a repeated intake write.
  base::Result<connectionIntakeHandle> Begin(uint32_t n, uint64_t now_ms = kNowMS, int64_t c = kC) {
    return store_->beginProjectedIntake(AtMS(now_ms), c, Projection(n, now_ms));
  }
  // On failure the test is marked failed and a default handle comes back, so the calling lambda
  // can run to its end; an ASSERT could not be used in a function that returns a value.
  connectionIntakeHandle MustBegin(uint32_t n) {
    auto h = Begin(n);
    EXPECT_TRUE(h) << h.error().Message();
    return h.value_or(connectionIntakeHandle{});
  }
  // The projection is rebuilt from n, so passing the number used at intake gives matching
  // contents. Cases that need a mismatch call the store directly with an edited projection.
  std::string Promote(const connectionIntakeHandle& h, uint32_t n, uint64_t now_ms = kNowMS,
                      int64_t c = kC) {
    return Message(store_->promoteProjectedIntake(AtMS(now_ms), c, h, Projection(n, now_ms)));
  }
  std::string Current(const connectionIntakeHandle& h, uint64_t now_ms, int64_t c = kC) {
    return Message(store_->requireCurrent(AtMS(now_ms), c, h));
  }
  std::string Finish(bool connected, const connectionIntakeHandle& h, uint64_t now_ms = kNowMS,
                     int64_t c = kC) {
    return Message(store_->finishAttempt(connected, AtMS(now_ms), c, h));
  }
  std::string Fail(const connectionIntakeHandle& h) {
    return Message(store_->failIntake(AtMS(kNowMS), h));
  }
  // An active attempt of number n.
  connectionIntakeHandle Active(uint32_t n) {
    const connectionIntakeHandle h = MustBegin(n);
    EXPECT_EQ(Promote(h, n), "ok");
    return h;
  }
  // Read before and after an operation: one store write moves it by one, which the table uses to
  // prove that a call wrote once or not at all.
  uint64_t Generation() const { return TransactionGeneration(); }
  const Id& Boot() const { return boot_; }
  void SeedWith(std::vector<connectionIntakeRecord> i, std::vector<connectionAttemptRecord> a) {
    Seed(std::move(i), std::move(a));
  }
  connectionStateSnapshot Loaded() {
    auto s = Load();
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::move(*s) : connectionStateSnapshot{};
  }
};

// One row of the table. `run` receives the test object with its fresh store and returns a text,
// either the store's own message or a short word of the case for the step that went wrong, and
// `want` is compared with it.
struct OperationCase {
  std::string name;
  std::function<std::string(Operations&)> run;
  std::string want;
};
// GoogleTest finds this function by its name and prints a case by it; a struct holding a
// std::function would otherwise show up as raw bytes.
void PrintTo(const OperationCase& c, std::ostream* os) { *os << c.name; }

class ConnectionAttemptStoreOperations : public Operations,
                                         public ::testing::WithParamInterface<OperationCase> {};

TEST_P(ConnectionAttemptStoreOperations, Gives) {
  EXPECT_EQ(GetParam().run(*this), GetParam().want);
}

// A failed operation writes nothing: runs `op` and returns its text with "+wrote" when the vault
// moved.
std::string Quietly(Operations& f, const std::function<std::string()>& op) {
  // The suffix makes a refusal that wrote differ from the expected text, so one string comparison
  // checks both the message and the silence of the vault. Writes made before this line, such as
  // the intake a case sets up, are not counted.
  const uint64_t before = f.Generation();
  std::string text = op();
  return f.Generation() == before ? text : text + "+wrote";
}

INSTANTIATE_TEST_SUITE_P(
    Edges, ConnectionAttemptStoreOperations,
    ::testing::Values(
        OperationCase{"same_intake_twice_same_handle",
                      [](Operations& f) {
                        const auto first = f.MustBegin(1);
                        // Measured after the first intake. The second call at the same time must
                        // leave the generation alone; the one 10 ms later raises the greatest seen
                        // time and must add exactly one, still with the first handle.
                        const uint64_t before = f.Generation();
                        auto second = f.Begin(1);
                        if (!second || !(*second == first)) return std::string("other handle");
                        if (f.Generation() != before) return std::string("wrote");
                        auto later = f.Begin(1, kNowMS + 10);
                        if (!later || !(*later == first)) return std::string("other handle");
                        return f.Generation() == before + 1 ? std::string("ok")
                                                            : std::string("no write");
                      },
                      "ok"},
        OperationCase{"finished_attempt_not_reusable",
                      [](Operations& f) {
                        const auto h = f.Active(1);
                        f.Finish(false, h);
                        return Quietly(f, [&] { return Message(f.Begin(1)); });
                      },
                      "Link connection attempt is not reusable"},
        OperationCase{"route_of_an_intake",
                      [](Operations& f) {
                        f.MustBegin(1);
                        // Number 2 with the route of number 1: the connection ID is new, so both
                        // lookups by ID miss and the route check is the one that answers.
                        auto p = Projection(2);
                        p.RouteHandle = Projection(1).RouteHandle;
                        return Message(f.store_->beginProjectedIntake(AtMS(kNowMS), kC, p));
                      },
                      "Link connection route collision"},
        OperationCase{"route_of_a_terminal_attempt",
                      [](Operations& f) {
                        // Seeded directly as connected, with no intake. It shows that a route
                        // stays taken after its attempt has finished.
                        f.SeedWith({}, {AttemptOf(1, f.Boot(), kStateConnected)});
                        auto p = Projection(2);
                        p.RouteHandle = Projection(1).RouteHandle;
                        return Message(f.store_->beginProjectedIntake(AtMS(kNowMS), kC, p));
                      },
                      "Link connection route collision"},
        OperationCase{"intake_digest_differs",
                      [](Operations& f) {
                        f.MustBegin(1);
                        auto p = Projection(1);
                        p.EnvelopeSHA256 = IdOf(99, 0x20);
                        return Message(f.store_->beginProjectedIntake(AtMS(kNowMS), kC, p));
                      },
                      "Link connection intake collision"},
        OperationCase{"intake_expiry_differs",
                      [](Operations& f) {
                        f.MustBegin(1);
                        auto p = Projection(1);
                        // A change of one millisecond under the same connection ID, the smallest
                        // that must count as different contents.
                        p.ExpiresAtMS += 1;
                        return Message(f.store_->beginProjectedIntake(AtMS(kNowMS), kC, p));
                      },
                      "Link connection intake collision"},
        OperationCase{"64_intakes",
                      [](Operations& f) {
                        std::vector<connectionIntakeRecord> intakes;
                        // The records carry the fixture's boot ID, so they count as this process's
                        // own. With 64 held, number 65 has a new ID and route and fails on
                        // capacity alone.
                        for (uint32_t n = 1; n <= 64; ++n) intakes.push_back(IntakeOf(n, f.Boot()));
                        f.SeedWith(intakes, {});
                        return Quietly(f, [&] { return Message(f.Begin(65)); });
                      },
                      "Link connection intake capacity unavailable"},
        // Retained attempts reach the 1 MiB bound of the attempt graph (about 2,900 of them)
        // before the count of 4096: the promotion that would pass it is refused unwritten.
        OperationCase{"attempt_graph_full",
                      [](Operations& f) {
                        std::vector<connectionAttemptRecord> attempts;
                        for (uint32_t n = 1; n <= kMaxAttempts; ++n) {
                          attempts.push_back(AttemptOf(n, f.Boot(), kStateFailed));
                        }
                        size_t low = 1, high = attempts.size();
                        while (low < high) {
                          // Searches for the longest run of attempts that still encodes; `low` is
                          // a count taken to fit, `high` the largest still possible. The middle is
                          // rounded up because `low` is set to it: with low 1 and high 2 it gives
                          // 2, so the range shrinks either way, while rounding down would give 1
                          // and loop forever.
                          const size_t mid = (low + high + 1) / 2;
                          std::vector<connectionAttemptRecord> part(attempts.begin(),
                                                                    attempts.begin() + mid);
                          if (f.store_->encodeAttemptGraph(part, 1)) {
                            low = mid;
                          } else {
                            high = mid - 1;
                          }
                        }
                        attempts.resize(low);
                        f.SeedWith({}, attempts);
                        // Number 5000 lies above every seeded number, at most 4096, so it collides
                        // with none of them. Its intake still fits because intakes are stored
                        // apart from the attempt graph; the promotion is what needs the room.
                        const auto h = f.MustBegin(5000);
                        return Quietly(f, [&] { return f.Promote(h, 5000); });
                      },
                      "Link connection attempt metadata capacity unavailable"},
        OperationCase{"more_than_4096_attempts",
                      [](Operations& f) {
                        std::vector<connectionAttemptRecord> attempts;
                        // One more than the permitted count. The answer is the graph's rejection
                        // and not the capacity message, so a caller can tell the count limit from
                        // the size limit.
                        for (uint32_t n = 1; n <= kMaxAttempts + 1; ++n) {
                          attempts.push_back(AttemptOf(n, f.Boot()));
                        }
                        return Message(f.store_->encodeAttemptGraph(attempts, 1));
                      },
                      "Link connection attempt graph rejected"},
        OperationCase{"rollback_120000_ms_passes",
                      [](Operations& f) {
                        const auto h = f.MustBegin(1);
                        // The intake recorded kNowMS, so the clock is behind by exactly the
                        // allowance, which still passes. The next case goes one millisecond
                        // further.
                        return f.Current(h, kNowMS - 120000);
                      },
                      "ok"},
        OperationCase{"rollback_120001_ms_fails",
                      [](Operations& f) {
                        const auto h = f.MustBegin(1);
                        return Quietly(f, [&] { return f.Current(h, kNowMS - 120001); });
                      },
                      "Link connection intake freshness rejected"},
        OperationCase{"active_rollback_120001_ms_fails",
                      [](Operations& f) {
                        // The same step past the allowance, but after promotion: the record is now
                        // found among the attempts, and the message names the attempt instead of
                        // the intake.
                        const auto h = f.Active(1);
                        return Quietly(f, [&] { return f.Current(h, kNowMS - 120001); });
                      },
                      "Link connection attempt freshness rejected"},
        OperationCase{"current_writes_a_later_time",
                      [](Operations& f) {
                        const auto h = f.Active(1);
                        if (f.Current(h, kNowMS + 5) != "ok") return std::string("refused");
                        // The stored time must have moved by the 5 ms of the check. Reading it
                        // back through a load shows that it reached the vault and not just the
                        // snapshot.
                        return std::to_string(f.Loaded().attempts[0].GreatestSeenWallMS - kNowMS);
                      },
                      "5"},
        OperationCase{"continuous_reading_backwards",
                      [](Operations& f) {
                        const auto h = f.MustBegin(1);
                        // Accepts 5010, then offers 5009. That reading is later than the intake's
                        // 5000 and gave no trouble as a wall time, so the refusal comes from the
                        // step back alone.
                        if (f.Current(h, kNowMS, kC + 10) != "ok") return std::string("refused");
                        return f.Current(h, kNowMS, kC + 9);
                      },
                      "Link connection attempt freshness rejected"},
        OperationCase{"handle_of_another_process",
                      [](Operations& f) {
                        auto h = f.MustBegin(1);
                        // Only the boot ID of a good handle is changed, so the process check is
                        // what refuses it, before the store is loaded.
                        h.processBootID = IdOf(77, 0xB0);
                        return f.Current(h, kNowMS);
                      },
                      "Link connection attempt freshness rejected"},
        OperationCase{"intake_of_another_process_is_dropped",
                      [](Operations& f) {
                        // An intake left by another boot ID does not block its connection. Had it
                        // stayed, the same connection ID would have been an intake collision;
                        // instead a new intake is made and one record remains.
                        f.SeedWith({IntakeOf(1, IdOf(77, 0xB0))}, {});
                        auto h = f.Begin(1);
                        if (!h) return Message(h);
                        return std::to_string(f.Loaded().intakes.Records.size());
                      },
                      "1"},
        OperationCase{"promote_twice",
                      [](Operations& f) {
                        const auto h = f.Active(1);
                        // The intake is gone after the first promotion, so the second one
                        // recognises the active attempt as its own result and writes nothing.
                        return Quietly(f, [&] { return f.Promote(h, 1); });
                      },
                      "ok"},
        OperationCase{"fail_intake_after_promotion",
                      [](Operations& f) {
                        const auto h = f.Active(1);
                        return Quietly(f, [&] { return f.Fail(h); });
                      },
                      "ok"},
        OperationCase{"fail_intake_removes_it",
                      [](Operations& f) {
                        const auto h = f.MustBegin(1);
                        if (f.Fail(h) != "ok") return std::string("refused");
                        const auto s = f.Loaded();
                        // The list must be present and empty after its last record went, not null.
                        if (s.intakes.Records.IsNull() || !s.intakes.Records.empty()) {
                          return std::string("not empty");
                        }
                        // Giving up also dropped the attempt's last continuous reading, so the old
                        // handle fails on freshness before the missing intake is even looked for.
                        return f.Promote(h, 1);
                      },
                      "Link connection attempt promotion freshness rejected"},
        OperationCase{"promote_a_changed_intake",
                      [](Operations& f) {
                        const auto h = f.MustBegin(1);
                        auto p = Projection(1);
                        p.ExpiresAtMS += 1;
                        // The handle is still good and fresh, which lets the call get as far as
                        // comparing the projection with the stored intake.
                        return Message(f.store_->promoteProjectedIntake(AtMS(kNowMS), kC, h, p));
                      },
                      "Link connection intake changed before promotion"},
        OperationCase{"failed_twice_then_connected",
                      [](Operations& f) {
                        const auto h = f.Active(1);
                        if (f.Finish(false, h) != "ok") return std::string("refused");
                        // The same outcome again is accepted without a write; connecting
                        // afterwards is the conflict this case ends on, and it must write nothing
                        // either.
                        if (Quietly(f, [&] { return f.Finish(false, h); }) != "ok") {
                          return std::string("second finish");
                        }
                        return Quietly(f, [&] { return f.Finish(true, h); });
                      },
                      "Link connection attempt terminal state conflicts"},
        OperationCase{"failed_after_expiry",
                      [](Operations& f) {
                        const auto h = f.Active(1);
                        // One millisecond past expiry a failure can still be recorded. The next
                        // case offers the same moment as a connection and is refused.
                        return f.Finish(false, h, Projection(1).ExpiresAtMS + 1);
                      },
                      "ok"},
        OperationCase{"connected_after_expiry",
                      [](Operations& f) {
                        const auto h = f.Active(1);
                        return Quietly(
                            f, [&] { return f.Finish(true, h, Projection(1).ExpiresAtMS + 1); });
                      },
                      "Link connection attempt connected publication freshness rejected"},
        OperationCase{"finish_60_s_behind_keeps_the_greatest_time",
                      [](Operations& f) {
                        const auto h = f.Active(1);
                        if (f.Finish(true, h, kNowMS - 60000) != "ok")
                          return std::string("refused");
                        const auto a = f.Loaded().attempts[0];
                        // The clock is 60000 ms behind, within the allowance, so the finish is
                        // accepted but dated kNowMS, the greatest time seen. Retention is counted
                        // from that date as well.
                        return a.TerminalAtMS == kNowMS && a.RetainUntilMS == kNowMS + kRetentionMS
                                   ? a.State
                                   : std::string("time");
                      },
                      std::string(kStateConnected)},
        OperationCase{"finish_without_attempt",
                      [](Operations& f) {
                        // An intake alone is not enough: finishing looks among the attempts, so a
                        // connection must be promoted first.
                        const auto h = f.MustBegin(1);
                        return f.Finish(true, h);
                      },
                      "Link connection attempt unavailable"}));

// A deployment's connection information, its identifiers changed to those of number n so that
// several can be held at once.
trust::VerifiedDeployment DeploymentNumber(uint8_t n, trust::Deployment* out = nullptr) {
  trust::Deployment d = trust::MakeDeployment({.edit_connection = [n](cspconnectioninfo::Body& b) {
    // Each number fills all 32 bytes: for number 1 the connection ID is made of 0x01 and the route
    // of 0x41, so neither repeats between the deployments of a test.
    b.ConnectionInfoID = cspwire::ByteString(base::Bytes(32, n));
    b.RouteHandle = cspwire::ByteString(base::Bytes(32, 0x40 + n));
  }});
  // Hands the deployment itself to a test that needs more than the verified result, such as its
  // time and its Companion binding.
  if (out != nullptr) *out = d;
  return trust::VerifyDeployment(d, 1000);
}

using ConnectionAttemptStoreLife = Operations;

// A store full of finished attempts: `finished(n)` is attempt n, and as many of 1, 2, ... are
// seeded as the attempt graph holds; their number.
class FullAttemptStore : public Operations {
 public:
  uint32_t SeedFull(const std::function<connectionAttemptRecord(uint32_t)>& finished) {
    auto attempts = [&](uint32_t count) {
      std::vector<connectionAttemptRecord> out;
      for (uint32_t n = 1; n <= count; ++n) out.push_back(finished(n));
      return out;
    };
    // `fits` is a count that encodes and `fails` one that does not; 4097 fails by count alone. The
    // first middle is 2049, and the search ends when the two are neighbours, leaving `fits` as the
    // largest count found. Each probe builds its attempts anew through `finished`, because their
    // contents decide the encoded size.
    uint32_t fits = 1, fails = static_cast<uint32_t>(kMaxAttempts) + 1;
    while (fails - fits > 1) {
      const uint32_t mid = fits + (fails - fits) / 2;
      (store_->encodeAttemptGraph(attempts(mid), 1) ? fits : fails) = mid;
    }
    // If this fails, the count limit was reached first and the tests built on this store would no
    // longer be exercising the size bound.
    EXPECT_LT(fits, kMaxAttempts) << "the metadata bound, not the count, fills the graph";
    Seed({}, attempts(fits));
    return fits;
  }
  // A connection of number n from intake to its finish, at now_ms; the first step that failed.
  std::string Connect(uint32_t n, uint64_t now_ms) {
    auto h = store_->beginProjectedIntake(AtMS(now_ms), kC, Projection(n, now_ms));
    if (!h) return h.error().Message();
    if (std::string promoted = Promote(*h, n, now_ms); promoted != "ok") return promoted;
    return Finish(true, *h, now_ms);
  }
};

// Attempt n, finished a minute after attempt n - 1, its connection information received a
// minute before and expired four minutes after it finished: long past by kNowMS.
connectionAttemptRecord FinishedLongAgo(uint32_t n, const Id& boot) {
  connectionAttemptRecord a = AttemptOf(n, boot);
  // The base lies 30 days before kNowMS. Number 1 finished a minute after it and number 2900 about
  // two days after it, so the whole series is still some 28 days old. Later numbers finish later,
  // which fixes the order in which they may be retired.
  const uint64_t finished_ms = kNowMS - 30 * trust::kDayMS + uint64_t{n} * 60000;
  a.FirstReceivedWallMS = a.GreatestSeenWallMS = finished_ms - 60000;
  a.ExpiresAtMS = finished_ms + 240000;
  makeTerminal(a, kStateConnected, finished_ms);
  return a;
}

// After about 2,900 connections the graph is full; every new connection still goes through,
// each retiring the attempt that finished first, whose connection information expired long ago.
// What they guarded stays guarded: the newest seeded attempt and every new one are kept, and a
// kept finished connection information is still not taken in again. A connection on a full
// graph rewrites a mebibyte three times, so CI runs a few of them; the nightly-style run
// (TW_TEST_SCALE=20) takes the package past 3,000 finished attempts.
TEST_F(FullAttemptStore, ConnectsWithThreeThousandFinishedAttempts) {
  const uint32_t seeded = SeedFull([this](uint32_t n) { return FinishedLongAgo(n, Boot()); });
  const uint32_t to_3000 = seeded < 3000 ? 3000 - seeded : 0;
  // The larger of the scaled count and, when real bounds are asked for, the number that reaches
  // 3000. With 2900 seeded that would be 100 more connections.
  const uint32_t connections =
      std::max(static_cast<uint32_t>(scale::Count(4)), scale::RealBounds() ? to_3000 : uint32_t{0});
  for (uint32_t k = 1; k <= connections; ++k) {
    // Each connection comes a millisecond after the one before, so the clock never goes back. The
    // loop stops at the first refusal, since the counts checked below assume that all of them went
    // through.
    ASSERT_EQ(Connect(seeded + k, kNowMS + k), "ok") << "connection " << k;
  }
  const connectionStateSnapshot s = Loaded();
  EXPECT_GE(s.attempts.size(), seeded) << "no more retired than room needed";
  // Guards the subtraction below, which is unsigned and would wrap if fewer attempts were left
  // than were added.
  ASSERT_GE(s.attempts.size(), connections);
  const size_t kept_seeded = s.attempts.size() - connections;
  // The seeded attempts that stay are the ones that finished last, then every new one.
  for (size_t i = 0; i < s.attempts.size(); ++i) {
    // The kept attempts must be an unbroken run of numbers. If 2900 were seeded, 4 connected and
    // 2900 remained, 2896 seeded ones are left: index 0 is number 5 and index 2896 is number 2901,
    // the first new one.
    EXPECT_EQ(s.attempts[i].ConnectionInfoID,
              IdOf(static_cast<uint32_t>(seeded - kept_seeded + 1 + i), 0x10))
        << i;
  }
  EXPECT_EQ(s.attempts.back().State, kStateConnected);
  EXPECT_EQ(Message(store_->beginProjectedIntake(AtMS(kNowMS + connections), kC,
                                                 Projection(seeded + connections))),
            "Link connection attempt is not reusable");
}

// Only a finished attempt whose connection information expired more than the rollback allowance
// before the latest recorded time may go: at exactly 120,000 ms it is kept and the connection
// is refused as before, writing nothing; at 120,001 ms it alone is retired.
class FullAttemptStoreMargin : public FullAttemptStore,
                               public ::testing::WithParamInterface<uint64_t> {};

TEST_P(FullAttemptStoreMargin, KeepsEveryAttemptWhoseConnectionInformationMayStillCount) {
  {
    // How long before kNowMS the information of attempt 1 expired. It is the one value that
    // differs between the two runs.
    const uint64_t expired_by = GetParam();
    // Attempt 1 finished first; every other one finished at kNowMS with its connection
    // information valid for an hour yet.
    const uint32_t seeded = SeedFull([&](uint32_t n) {
      connectionAttemptRecord a = AttemptOf(n, Boot(), kStateConnected);
      if (n == 1) {
        // Attempt 1 is received 300000 ms before its expiry and finishes exactly at it. The times
        // are set before makeTerminal is called again, so that its finishing time agrees with
        // them.
        a.ExpiresAtMS = kNowMS - expired_by;
        a.FirstReceivedWallMS = a.GreatestSeenWallMS = a.ExpiresAtMS - 300000;
        makeTerminal(a, kStateConnected, a.ExpiresAtMS);
      }
      return a;
    });
    // The active attempt of a promotion is smaller than a finished one: one may still fit.
    // Promotions until one finds no room; no more than three can come to that.
    std::string refused = "ok";
    uint32_t promoted = 0;
    // Each round uses a new number, so no collision can be mistaken for a lack of room. The
    // generation is read after the intake, which does write, so the comparison covers the
    // promotion alone.
    for (uint32_t n = seeded + 1; n <= seeded + 3 && refused == "ok"; ++n) {
      const auto h = MustBegin(n);
      const uint64_t before = Generation();
      refused = Promote(h, n);
      if (refused == "ok") ++promoted;
      if (refused != "ok") EXPECT_EQ(Generation(), before) << "a refusal writes nothing";
    }
    EXPECT_EQ(refused, "Link connection attempt metadata capacity unavailable");
    const connectionStateSnapshot s = Loaded();
    const bool retired = expired_by > 120000;
    EXPECT_EQ(s.attempts.front().ConnectionInfoID, IdOf(retired ? 2 : 1, 0x10));
    // Holds for either number of promotions that fit: one seeded attempt less if attempt 1 was
    // retired, plus those promoted. Together with the check of the first record it shows that
    // attempt 1 and no other was given up.
    EXPECT_EQ(s.attempts.size(), seeded - (retired ? 1 : 0) + promoted);
    if (retired) EXPECT_GE(promoted, 1u) << "the retired attempt made room for one";
  }
}

INSTANTIATE_TEST_SUITE_P(ExpiredBy, FullAttemptStoreMargin,
                         ::testing::Values(uint64_t{120000}, uint64_t{120001}));

TEST_F(ConnectionAttemptStoreLife, IntakePromotionAndFinishSurviveAReopen) {
  trust::Deployment d;
  const auto finished = DeploymentNumber(1, &d);
  const auto active = DeploymentNumber(2);
  const auto intake = DeploymentNumber(3);
  const auto now = d.Now();

  // The three deployments are left in three different stages before the reopening: number 1
  // finished, number 2 active and number 3 still an intake.
  auto h1 = store_->beginIntake(finished.connection, now, kC, finished.trust);
  ASSERT_TRUE(h1) << h1.error().Message();
  auto again = store_->beginIntake(finished.connection, now, kC, finished.trust);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *h1);
  ASSERT_EQ(Message(store_->promoteIntake(finished.connection, now, kC, *h1, finished.trust,
                                          d.companion)),
            "ok");
  ASSERT_EQ(Message(store_->finishAttempt(true, now, kC, *h1)), "ok");

  auto h2 = store_->beginIntake(active.connection, now, kC, active.trust);
  ASSERT_TRUE(h2) << h2.error().Message();
  ASSERT_EQ(
      Message(store_->promoteIntake(active.connection, now, kC, *h2, active.trust, d.companion)),
      "ok");
  ASSERT_TRUE(store_->beginIntake(intake.connection, now, kC, intake.trust));

  // A wrong Companion is refused before anything is read.
  cspidentity::Binding other = d.companion;
  other.PublicID = cspidentity::PublicID(other.PublicID.value() + 1);
  EXPECT_EQ(Message(store_->promoteIntake(intake.connection, now, kC, *h2, intake.trust, other)),
            "Link connection attempt promotion rejected");

  Reopen();
  auto changed = store_->recoverAfterProcessRestart(now);
  ASSERT_TRUE(changed) << changed.error().Message();
  // The active attempt became failed and the intake was removed, which makes two changes; the
  // attempt that had already connected is not counted and keeps its state.
  EXPECT_EQ(*changed, 2u);
  const auto s = Loaded();
  EXPECT_TRUE(s.intakes.Records.empty());
  ASSERT_EQ(s.attempts.size(), 2u);
  EXPECT_EQ(s.attempts[0].State, kStateConnected);
  EXPECT_EQ(s.attempts[1].State, kStateFailed);
  EXPECT_EQ(s.attempts[1].RetainUntilMS, s.attempts[1].TerminalAtMS + kRetentionMS);
  // Spells the retention out in days beside the constant, so a change of kRetentionMS shows up
  // here and not just in code that uses the same name.
  EXPECT_EQ(s.attempts[1].RetainUntilMS - s.attempts[1].TerminalAtMS, 395 * trust::kDayMS);

  // The finished connection information stays spent in the new process.
  EXPECT_EQ(Message(store_->beginIntake(finished.connection, now, kC, finished.trust)),
            "Link connection attempt is not reusable");
}

// A promotion interrupted by a power loss at any step of its commit: the namespace reads back
// whole, as the intake or as the active attempt and never both or neither, and once the package
// is opened again nothing is left current.
TEST_F(ConnectionAttemptStoreLife, APromotionCutAtAnyStepLeavesNothingCurrent) {
  // The store is closed before its files are copied, so each round starts from the same state at
  // rest.
  CloseStore();
  cspvault::CopyTree(root_, dir_ / "before");
  const std::vector<std::string> tracked = {root_, root_ + "/records", root_ + "/manifests",
                                            root_ + "/heads"};
  // Runs intake and promotion on `ops`, the promotion's commit cut at its step `k` (or never);
  // the number of steps the promotion took.
  auto run = [&](cspvault::faultFileOps& ops, std::optional<size_t> k) -> size_t {
    auto vault = OpenWith(ops);
    EXPECT_TRUE(vault) << vault.error().Message();
    if (!vault) return 0;
    auto store = newConnectionAttemptStore(vault->get(), &random_, boot_);
    EXPECT_TRUE(store);
    auto h = (*store)->beginProjectedIntake(AtMS(kNowMS), kC, Projection(1));
    EXPECT_TRUE(h);
    // Tracking starts after the intake, and the steps are counted from here too, so step 0 is the
    // first one of the promotion and the intake itself is not cut.
    EXPECT_TRUE(ops.TrackDurability(tracked));
    const size_t before = ops.steps();
    if (k) ops.CrashAt(before + *k);
    const bool promoted =
        bool((*store)->promoteProjectedIntake(AtMS(kNowMS), kC, *h, Projection(1)));
    // A cut at any step must make the promotion report failure, and the run without a cut must
    // succeed.
    EXPECT_EQ(promoted, !k);
    const size_t steps = ops.steps() - before;
    // The store was built on a pointer to the vault, so it goes first and the vault is closed
    // after it. The files are put back to their durable state last, once nothing has them open.
    store->reset();
    (void)(*vault)->Close();
    if (k) EXPECT_TRUE(ops.RestoreDurableState());
    return steps;
  };
  size_t steps = 0;
  {
    cspvault::faultFileOps counter;
    steps = run(counter, std::nullopt);
  }
  ASSERT_GT(steps, 0u);
  // Sixteen steps apart at factor 1, and every step once the factor reaches 16; the lower limit of
  // 1 keeps the division from giving a stride of 0, which would never advance.
  const size_t stride = std::max<size_t>(1, 16 / scale::Factor());
  size_t saw_intake = 0;
  // From a step within six of the end the loop moves by one. With 36 steps and a stride of 16 it
  // visits 0, 16, 32, 33, 34 and 35.
  for (size_t k = 0; k < steps; k += (k + 6 >= steps ? 1 : stride)) {
    SCOPED_TRACE(::testing::Message() << "power loss at step " << k << " of " << steps);
    // The earlier run changed the files, including the counting run that completed its promotion,
    // so each round begins again from the copy.
    std::filesystem::remove_all(root_);
    cspvault::CopyTree(dir_ / "before", root_);
    cspvault::faultFileOps ops;
    run(ops, k);
    OpenStore();
    const auto cut = Loaded();
    const size_t intakes = cut.intakes.Records.size();
    const size_t active = std::count_if(cut.attempts.begin(), cut.attempts.end(),
                                        [](const auto& a) { return a.State == kStateActive; });
    // The sum being one covers all the outcomes at once: 0 would mean the connection was lost, 2
    // that the intake and the attempt were both stored.
    EXPECT_EQ(intakes + active, 1u);
    saw_intake += intakes;
    ASSERT_TRUE(store_->recoverAfterProcessRestart(AtMS(kNowMS)));
    const auto after = Loaded();
    EXPECT_TRUE(after.intakes.Records.empty());
    EXPECT_EQ(std::count_if(after.attempts.begin(), after.attempts.end(),
                            [](const auto& a) { return a.State == kStateActive; }),
              0);
    CloseStore();
  }
  // At least one cut must have left the intake in place; otherwise the rounds would have seen
  // nothing but finished promotions and proved little about an interruption.
  EXPECT_GT(saw_intake, 0u);
}

}  // namespace
}  // namespace csplinkruntime::testing
