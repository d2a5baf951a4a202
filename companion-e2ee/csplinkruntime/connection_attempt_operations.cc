// The life of one connection attempt in the store: intake, the repeated currency check,
// promotion, giving up before promotion, and finishing.

#include <algorithm>
#include <utility>

#include "companion-e2ee/cspconnectioninfo/verified_connection.h"
#include "companion-e2ee/cspconnectioninfo/verified_trust.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/csplinkruntime/connection_attempt_store.h"
#include "companion-e2ee/csplinkruntime/connection_errors.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace csplinkruntime {
namespace {

// The Unix milliseconds of a valid time: set, and not before 1970.
std::optional<uint64_t> validMS(continuous::WallTime now) {
  // The sign is tested before the cast because a negative count would wrap: -1 ms would become
  // 18446744073709551615 and pass as a far-future time. A default-constructed time is refused
  // whatever its count, so callers can treat an empty result as "no usable clock".
  const int64_t ms = continuous::UnixMS(now);
  if (now == continuous::WallTime() || ms < 0) return std::nullopt;
  return static_cast<uint64_t>(ms);
}

// The wall time may lag a recorded time by at most the rollback allowance.
bool withinRollback(uint64_t now_ms, uint64_t greatest_seen) {
  // The first comparison keeps the unsigned subtraction from wrapping when the clock is at or
  // ahead of the record. With an allowance of 120000, a reading 120000 ms behind passes and one
  // 120001 ms behind does not.
  return now_ms >= greatest_seen || greatest_seen - now_ms <= kRollbackMS;
}

// Tells whether a stored record, intake or attempt, is the one the handle was issued for. The
// connection ID is not compared here because callers have already looked the record up by it. A
// negative deadline in the handle is refused before the cast, which would otherwise turn it into a
// huge unsigned value.
template <typename R>
bool carries(const R& r, const connectionIntakeHandle& h) {
  return r.AttemptID == h.attemptID && r.ProcessBootID == h.processBootID &&
         h.effectiveContinuousDeadline >= 0 &&
         r.EffectiveContinuousDeadline == static_cast<uint64_t>(h.effectiveContinuousDeadline);
}

// The result points into the vector, so it must not be used after an insert, erase or sort of the
// same vector. Null means no record has this connection ID.
template <typename R>
R* findByConnection(std::vector<R>& records, const Id& connection_info_id) {
  auto it = std::find_if(records.begin(), records.end(),
                         [&](const R& r) { return r.ConnectionInfoID == connection_info_id; });
  return it == records.end() ? nullptr : &*it;
}

// Callers first make sure the list is not null, either by returning or looking elsewhere when it
// is, or by putting an empty list in its place.
std::vector<connectionIntakeRecord>& intakesOf(connectionStateSnapshot& s) {
  return s.intakes.Records.Mutable();
}

}  // namespace

// Accepts a continuous reading for an attempt and remembers it, so readings for one attempt may
// repeat but never go back: after 5010 is accepted, 5009 is refused and 5010 still passes. An
// attempt without an entry in continuousHighWater_ is refused, which is how a given-up or finished
// attempt loses its handle. The entry is moved at once, so it stays advanced even if the calling
// operation fails later. Callers take the lock first.
bool connectionAttemptStore::freshLocked(const Id& attempt_id, int64_t deadline,
                                         int64_t continuous_now) {
  if (!nonZero(attempt_id) || deadline < 0 || deadline < continuous_now) return false;
  auto it = continuousHighWater_.find(attempt_id);
  if (it == continuousHighWater_.end() || continuous_now < it->second) return false;
  it->second = continuous_now;
  return true;
}

// Draws until an ID is nonzero and unused by the intakes and attempts in the snapshot, eight draws
// at most. The value returned is the number of rejected draws, 0 when the first candidate was
// good; the ID itself goes to `out`, which is written on success alone. A failing random source
// ends the search at once instead of using up the draws.
base::Result<uint64_t> connectionAttemptStore::drawAttemptIDLocked(const connectionStateSnapshot& s,
                                                                   Id& out) {
  for (int draw = 0; draw < 8; ++draw) {
    Id candidate{};
    if (!random_->Fill(candidate)) return base::Fail(ErrIdentityUnavailable);
    bool used = !nonZero(candidate);
    for (const auto& r : s.intakes.Records) used = used || r.AttemptID == candidate;
    for (const auto& a : s.attempts) used = used || a.AttemptID == candidate;
    if (!used) {
      out = candidate;
      return uint64_t(draw);
    }
  }
  return base::Fail(ErrIdentityUnavailable);
}

// Turns a verified connection into its projection, then leaves all work on the store to
// beginProjectedIntake. The projection is taken before the lock, and a deadline already behind the
// continuous reading is refused here without loading anything.
base::Result<connectionIntakeHandle> connectionAttemptStore::beginIntake(
    const cspconnectioninfo::VerifiedConnection& connection, continuous::WallTime now,
    int64_t continuous_now, const cspconnectioninfo::VerifiedTrust& trust) {
  if (vault_ == nullptr || !validMS(now) || continuous_now < 0) {
    return base::Fail(ErrIntake);
  }
  auto projection = connection.PersistenceSnapshotAt(trust, now, continuous_now);
  if (!projection || projection->EffectiveContinuousDeadline < continuous_now) {
    return base::Fail(ErrIntake);
  }
  return beginProjectedIntake(now, continuous_now, *projection);
}

// Gives the handle of a connection, creating an intake only when neither an attempt nor an intake
// holds its ID. A repeated call with the same projection gets the same attempt ID back, so intake
// can be retried. The lookups go attempt first, then intake, then route and capacity; the order
// decides which error a caller sees. Refusals return before any write, and changes to the loaded
// snapshot are then simply dropped.
base::Result<connectionIntakeHandle> connectionAttemptStore::beginProjectedIntake(
    continuous::WallTime now, int64_t continuous_now, const connectionProjection& p) {
  const auto now_ms = validMS(now);
  if (vault_ == nullptr || !now_ms || continuous_now < 0 || !nonZero(p.ConnectionInfoID) ||
      !nonZero(p.EnvelopeSHA256) || !nonZero(p.RouteHandle) || !nonZero(p.CompanionBindingSHA256) ||
      p.FirstReceivedWallMS > p.GreatestSeenWallMS || p.GreatestSeenWallMS > p.ExpiresAtMS ||
      p.EffectiveContinuousDeadline < continuous_now) {
    return base::Fail(ErrIntake);
  }
  std::lock_guard lock(mu);
  auto loaded = load();
  if (!loaded) return std::unexpected(loaded.error());
  connectionStateSnapshot& s = *loaded;
  // Runs before the lookups and the capacity count, so they judge the snapshot as this call leaves
  // it and not as it was loaded.
  collectExpired(s, *now_ms, continuous_now);

  // A promoted connection is found here, not among the intakes. Its handle is given again only
  // while the attempt is active and belongs to this process boot; a connected or failed attempt
  // keeps its connection ID spent.
  if (connectionAttemptRecord* a = findByConnection(s.attempts, p.ConnectionInfoID)) {
    if (!attemptMatchesProjection(*a, p) || a->State != kStateActive ||
        a->ProcessBootID != processBootID_) {
      return base::Fail(ErrNotReusable);
    }
    // The bound is tested before the cast so the stored unsigned deadline cannot turn negative as
    // a signed value. freshLocked then also moves the attempt's last accepted reading forward.
    if (a->EffectiveContinuousDeadline > kMaxSigned ||
        !freshLocked(a->AttemptID, static_cast<int64_t>(a->EffectiveContinuousDeadline),
                     continuous_now)) {
      return base::Fail(ErrAttemptFreshness);
    }
    auto handle = intakeHandle(a->ConnectionInfoID, a->AttemptID, a->ProcessBootID,
                               a->EffectiveContinuousDeadline);
    if (!handle) return handle;
    // The recorded wall time only rises, and an unchanged one costs no write: beginning twice at
    // the same millisecond leaves the vault alone, while 10 ms later it writes once. The handle
    // was built first, so a handle error leaves nothing stored.
    if (p.GreatestSeenWallMS > a->GreatestSeenWallMS) {
      a->GreatestSeenWallMS = p.GreatestSeenWallMS;
      if (auto written = writeAttemptsLocked(s, now); !written) {
        return std::unexpected(written.error());
      }
    }
    return handle;
  }

  if (s.intakes.Records.IsNull())
    s.intakes.Records = cspwire::List<connectionIntakeRecord>::Empty();
  if (connectionIntakeRecord* r = findByConnection(intakesOf(s), p.ConnectionInfoID)) {
    // The same connection ID with other contents is a collision, not an update. An expiry that
    // differs by a single millisecond is enough to be refused.
    if (r->EnvelopeSHA256 != p.EnvelopeSHA256 || r->RouteHandle != p.RouteHandle ||
        r->CompanionBindingSHA256 != p.CompanionBindingSHA256 || r->ExpiresAtMS != p.ExpiresAtMS ||
        r->ProcessBootID != processBootID_) {
      return base::Fail(ErrIntakeCollision);
    }
    if (r->EffectiveContinuousDeadline > kMaxSigned ||
        !freshLocked(r->AttemptID, static_cast<int64_t>(r->EffectiveContinuousDeadline),
                     continuous_now)) {
      return base::Fail(ErrIntakeFreshness);
    }
    auto handle = intakeHandle(r->ConnectionInfoID, r->AttemptID, r->ProcessBootID,
                               r->EffectiveContinuousDeadline);
    if (!handle) return handle;
    if (p.GreatestSeenWallMS > r->GreatestSeenWallMS) {
      r->GreatestSeenWallMS = p.GreatestSeenWallMS;
      if (auto written = writeIntakesLocked(s, now, ErrIntakeRevisionExhausted); !written) {
        return std::unexpected(written.error());
      }
    }
    return handle;
  }

  // By now the connection ID is known to be new, so a match on the route means that another
  // connection holds it. Attempts are searched whatever their state, so a finished attempt still
  // blocks its route for as long as it is kept.
  auto same_route = [&](const auto& r) { return r.RouteHandle == p.RouteHandle; };
  if (std::any_of(s.intakes.Records.begin(), s.intakes.Records.end(), same_route) ||
      std::any_of(s.attempts.begin(), s.attempts.end(), same_route)) {
    return base::Fail(ErrRouteCollision);
  }
  if (s.intakes.Records.size() >= kMaxIntakes) {
    return base::Fail(ErrIntakeCapacity);
  }
  connectionIntakeRecord record;
  if (auto drawn = drawAttemptIDLocked(s, record.AttemptID); !drawn) {
    return std::unexpected(drawn.error());
  }
  record.Domain = std::string(kIntakeDomain);
  record.ConnectionInfoID = p.ConnectionInfoID;
  record.EnvelopeSHA256 = p.EnvelopeSHA256;
  record.RouteHandle = p.RouteHandle;
  record.CompanionBindingSHA256 = p.CompanionBindingSHA256;
  record.ProcessBootID = processBootID_;
  record.FirstReceivedWallMS = p.FirstReceivedWallMS;
  record.GreatestSeenWallMS = p.GreatestSeenWallMS;
  record.ExpiresAtMS = p.ExpiresAtMS;
  record.EffectiveContinuousDeadline = static_cast<uint64_t>(p.EffectiveContinuousDeadline);
  // The handle is built before the record joins the list, so a deadline or ID that cannot form a
  // handle is reported while nothing has changed.
  auto handle = intakeHandle(record.ConnectionInfoID, record.AttemptID, record.ProcessBootID,
                             record.EffectiveContinuousDeadline);
  if (!handle) return handle;
  intakesOf(s).push_back(record);
  sortIntakes(intakesOf(s));
  if (auto written = writeIntakesLocked(s, now, ErrIntakeRevisionExhausted); !written) {
    return std::unexpected(written.error());
  }
  // Entered only after the write succeeded. Without this entry freshLocked would refuse the new
  // handle in requireCurrent and promoteIntake; with it after a failed write, an attempt that was
  // never stored would have one.
  continuousHighWater_[record.AttemptID] = continuous_now;
  return handle;
}

// Checks that a handle still stands, and records the wall time when it moved forward. The handle's
// own fields and the continuous reading are tested before the store is loaded. The intake is
// looked up first and the attempt second, so one handle works before and after promotion. Expiry
// is inclusive: at exactly ExpiresAtMS the handle still passes, one millisecond later it does not.
base::Status connectionAttemptStore::requireCurrent(continuous::WallTime now,
                                                    int64_t continuous_now,
                                                    const connectionIntakeHandle& h) {
  const auto now_ms = validMS(now);
  if (vault_ == nullptr || h.processBootID != processBootID_ || !nonZero(h.connectionInfoID) ||
      !nonZero(h.attemptID) || !now_ms || continuous_now < 0 ||
      continuous_now > h.effectiveContinuousDeadline) {
    return base::Fail(ErrAttemptFreshness);
  }
  std::lock_guard lock(mu);
  if (!freshLocked(h.attemptID, h.effectiveContinuousDeadline, continuous_now)) {
    return base::Fail(ErrAttemptFreshness);
  }
  auto loaded = load();
  if (!loaded) return std::unexpected(loaded.error());
  connectionStateSnapshot& s = *loaded;
  if (!s.intakes.Records.IsNull()) {
    if (connectionIntakeRecord* r = findByConnection(intakesOf(s), h.connectionInfoID)) {
      if (!carries(*r, h) || r->ExpiresAtMS < *now_ms ||
          !withinRollback(*now_ms, r->GreatestSeenWallMS)) {
        return base::Fail(ErrIntakeFreshness);
      }
      // A time at or behind the recorded one, within the allowance, is accepted without a write,
      // so the greatest time is never lowered by a clock that was set back.
      if (*now_ms <= r->GreatestSeenWallMS) return {};
      r->GreatestSeenWallMS = *now_ms;
      return writeIntakesLocked(s, now, ErrIntakeRevisionExhausted);
    }
  }
  if (connectionAttemptRecord* a = findByConnection(s.attempts, h.connectionInfoID)) {
    if (a->State != kStateActive || !carries(*a, h) || a->ExpiresAtMS < *now_ms ||
        !withinRollback(*now_ms, a->GreatestSeenWallMS)) {
      return base::Fail(ErrAttemptFreshness);
    }
    if (*now_ms <= a->GreatestSeenWallMS) return {};
    a->GreatestSeenWallMS = *now_ms;
    return writeAttemptsLocked(s, now);
  }
  return base::Fail(ErrFreshnessUnavailable);
}

// Checks the Companion binding against the trust before the projection is taken or the store
// touched. The projection is made afresh for this moment rather than remembered from intake, and
// promoteProjectedIntake compares it with the stored record.
base::Status connectionAttemptStore::promoteIntake(
    const cspconnectioninfo::VerifiedConnection& connection, continuous::WallTime now,
    int64_t continuous_now, const connectionIntakeHandle& h,
    const cspconnectioninfo::VerifiedTrust& trust, const cspidentity::Binding& companion) {
  if (vault_ == nullptr || h.processBootID != processBootID_ || !companion.Validate() ||
      companion.Kind != cspidentity::kKindCompanion || !trust.Companion().Equal(companion) ||
      !validMS(now) || continuous_now < 0) {
    return base::Fail(ErrPromotionRejected);
  }
  auto projection = connection.PersistenceSnapshotAt(trust, now, continuous_now);
  if (!projection || projection->ConnectionInfoID != h.connectionInfoID ||
      projection->EffectiveContinuousDeadline < continuous_now ||
      h.effectiveContinuousDeadline < continuous_now) {
    return base::Fail(ErrPromotionRejected);
  }
  return promoteProjectedIntake(now, continuous_now, h, *projection);
}

// Replaces an intake by an active attempt in a single commit. All edits are made on the loaded
// snapshot, so a return before commitLocked leaves the stored intake as it was, and the caller may
// try again with the same handle as long as the continuous reading does not go back.
base::Status connectionAttemptStore::promoteProjectedIntake(continuous::WallTime now,
                                                            int64_t continuous_now,
                                                            const connectionIntakeHandle& h,
                                                            const connectionProjection& p) {
  const auto now_ms = validMS(now);
  if (vault_ == nullptr || h.processBootID != processBootID_ ||
      h.connectionInfoID != p.ConnectionInfoID || p.RegistryBundleRevision == 0 ||
      !nonZero(p.RegistryBundleSHA256) || !now_ms || continuous_now < 0 ||
      continuous_now > h.effectiveContinuousDeadline) {
    return base::Fail(ErrPromotionRejected);
  }
  std::lock_guard lock(mu);
  if (!freshLocked(h.attemptID, h.effectiveContinuousDeadline, continuous_now)) {
    return base::Fail(ErrPromotionFreshness);
  }
  auto loaded = load();
  if (!loaded) return std::unexpected(loaded.error());
  connectionStateSnapshot& s = *loaded;
  collectExpired(s, *now_ms, continuous_now);

  if (s.intakes.Records.IsNull())
    s.intakes.Records = cspwire::List<connectionIntakeRecord>::Empty();
  auto& intakes = intakesOf(s);
  auto it = std::find_if(intakes.begin(), intakes.end(), [&](const connectionIntakeRecord& r) {
    return r.ConnectionInfoID == h.connectionInfoID;
  });
  // With no intake left, the promotion may already have happened. If the active attempt matches
  // the projection and the handle, the repeat succeeds without writing; otherwise there is nothing
  // to promote.
  if (it == intakes.end()) {
    const connectionAttemptRecord* a = findByConnection(s.attempts, h.connectionInfoID);
    if (a != nullptr && attemptMatchesProjection(*a, p) && a->AttemptID == h.attemptID &&
        a->ProcessBootID == h.processBootID && a->State == kStateActive) {
      return {};
    }
    return base::Fail(ErrIntakeUnavailable);
  }
  const connectionIntakeRecord intake = *it;
  if (intake.EnvelopeSHA256 != p.EnvelopeSHA256 || intake.RouteHandle != p.RouteHandle ||
      intake.CompanionBindingSHA256 != p.CompanionBindingSHA256 ||
      intake.ExpiresAtMS != p.ExpiresAtMS || intake.AttemptID != h.attemptID ||
      intake.ProcessBootID != h.processBootID) {
    return base::Fail(ErrIntakeChanged);
  }
  if (s.attempts.size() >= kMaxAttempts) return base::Fail(ErrAttemptCapacity);
  if (std::any_of(s.attempts.begin(), s.attempts.end(), [&](const connectionAttemptRecord& a) {
        return a.ConnectionInfoID == p.ConnectionInfoID || a.RouteHandle == p.RouteHandle;
      })) {
    return base::Fail(ErrAttemptCollision);
  }
  connectionAttemptRecord attempt;
  attempt.Domain = std::string(kAttemptDomain);
  attempt.ConnectionInfoID = intake.ConnectionInfoID;
  attempt.EnvelopeSHA256 = intake.EnvelopeSHA256;
  attempt.RouteHandle = intake.RouteHandle;
  attempt.CompanionBindingSHA256 = intake.CompanionBindingSHA256;
  attempt.ProcessBootID = intake.ProcessBootID;
  attempt.AttemptID = intake.AttemptID;
  attempt.FirstReceivedWallMS = intake.FirstReceivedWallMS;
  // The later of the two times is kept, since the wall clock may have been behind at promotion;
  // taking the projection's time alone could lower the record.
  attempt.GreatestSeenWallMS = std::max(intake.GreatestSeenWallMS, p.GreatestSeenWallMS);
  attempt.ExpiresAtMS = intake.ExpiresAtMS;
  attempt.EffectiveContinuousDeadline = intake.EffectiveContinuousDeadline;
  attempt.RegistryBundleRevision = p.RegistryBundleRevision;
  attempt.RegistryBundleSHA256 = p.RegistryBundleSHA256;
  attempt.State = std::string(kStateActive);
  intakes.erase(it);
  s.attempts.push_back(attempt);
  sortAttempts(s.attempts);

  // Both revisions must have room for one more step: kMaxSigned - 1 may still rise to kMaxSigned,
  // which is then the last. The attempt revision may be 0, unlike the intake revision.
  if (s.intakes.Revision < 1 || s.intakes.Revision > kMaxSigned - 1 ||
      s.attemptRevision > kMaxSigned - 1) {
    return base::Fail(ErrStateRevision);
  }
  s.intakes.Revision += 1;
  auto set_put = intakeSetPut(s.intakes);
  if (!set_put) return std::unexpected(set_put.error());
  auto graph = encodeAttemptGraphWithRoom(s.attempts, s.attemptRevision + 1);
  if (!graph) return std::unexpected(graph.error());
  // The intake set and the attempt graph travel in one list of puts. Written separately, an
  // interruption between them could leave the connection both as intake and as attempt, or as
  // neither.
  std::vector<cspvault::Put> puts;
  puts.reserve(1 + graph->size());
  puts.push_back(std::move(*set_put));
  for (auto& put : *graph) puts.push_back(std::move(put));
  if (auto committed = commitLocked(s, std::move(puts), now); !committed) return committed;
  continuousHighWater_[attempt.AttemptID] = continuous_now;
  return {};
}

// Gives up an intake before promotion. A missing intake counts as success, so the call can be
// repeated and does no harm after a promotion, whose attempt it never looks at. It takes no
// continuous reading, so a passed deadline does not stop an intake from being given up.
base::Status connectionAttemptStore::failIntake(continuous::WallTime now,
                                                const connectionIntakeHandle& h) {
  if (vault_ == nullptr || h.processBootID != processBootID_ || !validMS(now)) {
    return base::Fail(ErrFailIntake);
  }
  std::lock_guard lock(mu);
  if (intakeFailFault_) {
    // The exchange clears the planted error as it is taken, so one call fails and the next one
    // runs normally.
    const base::Error fault = *std::exchange(intakeFailFault_, std::nullopt);
    return base::Fail(fault);
  }
  auto loaded = load();
  if (!loaded) return std::unexpected(loaded.error());
  connectionStateSnapshot& s = *loaded;
  if (s.intakes.Records.IsNull()) return {};
  auto& intakes = intakesOf(s);
  auto it = std::find_if(intakes.begin(), intakes.end(), [&](const connectionIntakeRecord& r) {
    return r.ConnectionInfoID == h.connectionInfoID;
  });
  if (it == intakes.end()) return {};
  if (!carries(*it, h) || s.intakes.Revision >= kMaxSigned) return base::Fail(ErrFailIntake);
  // Copied before the erase, which invalidates the iterator. The ID is needed once more after the
  // write, to drop the attempt's last reading; if the write fails, that entry stays and the handle
  // remains usable.
  const Id attempt_id = it->AttemptID;
  intakes.erase(it);
  if (auto written = writeIntakesLocked(s, now, ErrFailIntake); !written) return written;
  continuousHighWater_.erase(attempt_id);
  return {};
}

void connectionAttemptStore::failNextIntakeFailForTesting(base::Error err) {
  std::lock_guard lock(mu);
  intakeFailFault_ = std::move(err);
}

// Moves an active attempt to connected or failed, once. Repeating the same outcome succeeds before
// any clock is looked at and writes nothing; asking for the other outcome is a conflict. Connected
// needs a fresh handle, unexpired information and a clock within the allowance, while failed needs
// just the clock.
base::Status connectionAttemptStore::finishAttempt(bool connected, continuous::WallTime now,
                                                   int64_t continuous_now,
                                                   const connectionIntakeHandle& h) {
  const auto now_ms = validMS(now);
  if (vault_ == nullptr || h.processBootID != processBootID_ || !now_ms || *now_ms < 1 ||
      *now_ms > kMaxSigned || continuous_now < 0) {
    return base::Fail(ErrTerminalTransition);
  }
  std::lock_guard lock(mu);
  auto loaded = load();
  if (!loaded) return std::unexpected(loaded.error());
  connectionStateSnapshot& s = *loaded;
  connectionAttemptRecord* a = findByConnection(s.attempts, h.connectionInfoID);
  if (a == nullptr) return base::Fail(ErrAttemptUnavailable);
  if (!carries(*a, h)) return base::Fail(ErrTerminalTransition);
  const std::string_view target = connected ? kStateConnected : kStateFailed;
  if (a->State == target) return {};
  if (a->State != kStateActive) return base::Fail(ErrTerminalConflict);

  if (!connected) {
    // A failure is recorded even after the connection information expired: only the clock may
    // not have been set back.
    if (!withinRollback(*now_ms, a->GreatestSeenWallMS)) return base::Fail(ErrFailureClock);
  } else {
    if (!freshLocked(h.attemptID, h.effectiveContinuousDeadline, continuous_now) ||
        a->ExpiresAtMS < *now_ms || !withinRollback(*now_ms, a->GreatestSeenWallMS)) {
      return base::Fail(ErrConnectedFreshness);
    }
    a->GreatestSeenWallMS = std::max(a->GreatestSeenWallMS, *now_ms);
  }
  // The finishing time never lies before the greatest time seen. A finish 60000 ms behind the
  // record is therefore stamped with the recorded time, not with the clock's.
  const uint64_t t = std::max(*now_ms, a->GreatestSeenWallMS);
  if (t < 1 || t > kMaxTerminalMS) return base::Fail(ErrTerminalTime);
  makeTerminal(*a, target, t);
  const Id attempt_id = a->AttemptID;
  // The write is stamped with the finishing time, so it agrees with the record when the clock
  // lags; the caller's time serves if t has no wall time.
  const auto stamp = continuous::WallTimeOfMS(t);
  if (auto written = writeAttemptsLocked(s, stamp.value_or(now)); !written) return written;
  continuousHighWater_.erase(attempt_id);
  return {};
}

}  // namespace csplinkruntime
