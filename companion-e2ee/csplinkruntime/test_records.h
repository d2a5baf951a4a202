#ifndef COMPANION_E2EE_CSPLINKRUNTIME_TEST_RECORDS_H_
#define COMPANION_E2EE_CSPLINKRUNTIME_TEST_RECORDS_H_

// Synthetic projections and records of numbered connection informations, for the attempt
// store's tests, its fuzz target and its benchmark.

#include <string>
#include <string_view>

#include "companion-e2ee/csplinkruntime/connection_attempt_store.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace csplinkruntime::testing {

// 2026-01-01T00:00:00Z.
inline constexpr uint64_t kNowMS = 1767225600000;
inline constexpr int64_t kDeadline = int64_t{3600} * 1000000000;

// n in the first four bytes (so that IDs sort by n) and a tag in the last.
inline Id IdOf(uint32_t n, uint8_t tag) {
  Id id{};
  for (int i = 0; i < 4; ++i) id[i] = static_cast<uint8_t>(n >> (24 - 8 * i));
  id[31] = tag;
  return id;
}

inline continuous::WallTime AtMS(uint64_t ms) { return *continuous::WallTimeOfMS(ms); }

// A connection information of number n, first seen at `seen_ms`.
inline connectionProjection Projection(uint32_t n, uint64_t seen_ms = kNowMS) {
  connectionProjection p;
  p.ConnectionInfoID = IdOf(n, 0x10);
  p.EnvelopeSHA256 = IdOf(n, 0x20);
  p.RouteHandle = IdOf(n, 0x30);
  p.CompanionBindingSHA256 = IdOf(n, 0x40);
  p.FirstReceivedWallMS = seen_ms;
  p.GreatestSeenWallMS = seen_ms;
  p.ExpiresAtMS = kNowMS + 3600000;
  p.EffectiveContinuousDeadline = kDeadline;
  p.RegistryBundleRevision = 3;
  p.RegistryBundleSHA256 = IdOf(0, 0x55);
  return p;
}

inline connectionIntakeRecord IntakeOf(uint32_t n, const Id& boot) {
  const connectionProjection p = Projection(n);
  connectionIntakeRecord r;
  r.Domain = std::string(kIntakeDomain);
  r.ConnectionInfoID = p.ConnectionInfoID;
  r.EnvelopeSHA256 = p.EnvelopeSHA256;
  r.RouteHandle = p.RouteHandle;
  r.CompanionBindingSHA256 = p.CompanionBindingSHA256;
  r.ProcessBootID = boot;
  r.AttemptID = IdOf(n, 0x70);
  r.FirstReceivedWallMS = p.FirstReceivedWallMS;
  r.GreatestSeenWallMS = p.GreatestSeenWallMS;
  r.ExpiresAtMS = p.ExpiresAtMS;
  r.EffectiveContinuousDeadline = static_cast<uint64_t>(p.EffectiveContinuousDeadline);
  return r;
}

// An attempt of number n; terminal states finish at kNowMS.
inline connectionAttemptRecord AttemptOf(uint32_t n, const Id& boot,
                                         std::string_view state = kStateActive) {
  const connectionIntakeRecord i = IntakeOf(n, boot);
  connectionAttemptRecord a;
  a.Domain = std::string(kAttemptDomain);
  a.ConnectionInfoID = i.ConnectionInfoID;
  a.EnvelopeSHA256 = i.EnvelopeSHA256;
  a.RouteHandle = i.RouteHandle;
  a.CompanionBindingSHA256 = i.CompanionBindingSHA256;
  a.ProcessBootID = boot;
  a.AttemptID = i.AttemptID;
  a.FirstReceivedWallMS = i.FirstReceivedWallMS;
  a.GreatestSeenWallMS = i.GreatestSeenWallMS;
  a.ExpiresAtMS = i.ExpiresAtMS;
  a.EffectiveContinuousDeadline = i.EffectiveContinuousDeadline;
  a.RegistryBundleRevision = 3;
  a.RegistryBundleSHA256 = IdOf(0, 0x55);
  a.State = std::string(kStateActive);
  if (state != kStateActive) makeTerminal(a, state, kNowMS);
  return a;
}

}  // namespace csplinkruntime::testing

#endif  // COMPANION_E2EE_CSPLINKRUNTIME_TEST_RECORDS_H_
