/*
 * Obtains the ICE credentials of one stream from a source the caller supplies and replaces them
 * while the stream runs. The first acquisition and the later renewals share the checks in
 * acquireParticipant. A renewal then passes the grant's time through conservativeAnchor, encodes
 * the participant with iceCommand and sends it to one generation of the worker. Each accepted
 * anchor is kept as the floor for the next, so the renewal loop runs its rounds strictly in order.
 */
#include "companion-e2ee/cspmediaworker/participant.h"

#include "base/jsonrecord/tree.h"
#include "streaming-worker/continuous/io_deadline.h"

namespace cspmediaworker {
namespace {

using std::chrono::seconds;

constexpr std::chrono::nanoseconds kSourceBound = seconds(30);
constexpr std::chrono::nanoseconds kLifetime = seconds(600);
// Both ends are included. The lower one keeps a grant with delay 0 from turning the renewal loop
// into a spin.
constexpr std::chrono::nanoseconds kMinDelay = seconds(1);
constexpr std::chrono::nanoseconds kMaxDelay = seconds(600);
constexpr std::chrono::nanoseconds kRetry = seconds(5);
constexpr std::chrono::nanoseconds kSendBound = seconds(5);
constexpr size_t kMaxCredentials = 16384;

struct nodeOnly {
  std::string node_id;
  static constexpr jsonrecord::Members kMembers{jsonrecord::Member("node_id", &nodeOnly::node_id)};
};

struct commandRecord {
  std::string type;
  jsonrecord::Raw payload;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("type", &commandRecord::type),
      jsonrecord::Member("payload", &commandRecord::payload),
  };
  // The payload holds the credentials as text, so it is overwritten before the string is freed.
  ~commandRecord() { base::Wipe(payload.text); }
};

bool Fits(const cspapplication::MediaParticipantGrant& grant,
          const cspapplication::MediaSignalRequest& request) {
  const icehandoff::Participant* p = grant.Participant.get();
  if (p == nullptr || p->Mode != request.ICE || p->CredentialsJSON.empty() ||
      p->CredentialsJSON.size() > kMaxCredentials || !p->RootsPEM.empty() ||
      grant.Lifetime < kMinDelay || grant.Lifetime > kMaxDelay) {
    return false;
  }
  // The node is taken from the credentials themselves, so credentials made for media-2 fail a
  // request for media-1 even when the mode agrees.
  nodeOnly node;
  return jsonrecord::Read(p->CredentialsJSON, node, jsonrecord::Policy::kKnownNames).has_value() &&
         node.node_id == request.MediaNode;
}

}  // namespace

bool validMediaNode(std::string_view node) {
  if (node.empty() || node.size() > 64) return false;
  for (size_t i = 0; i < node.size(); ++i) {
    const char c = node[i];
    const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!plain && (i == 0 || (c != '.' && c != '_' && c != '-'))) return false;
  }
  return true;
}

bool parsesAsStart(const cspapplication::MediaSignalRequest& request) {
  cspapplication::MediaSignalRequest probe = request;
  // The filler goes into the copy only, so a missing offer does not decide the result and the
  // caller's request stays as it was.
  if (probe.SDP.empty()) probe.SDP = "validation-placeholder";
  const std::string encoded = jsonrecord::Write(probe);
  auto parsed = cspapplication::ParseMediaSignalRequest(
      base::ByteSpan(reinterpret_cast<const uint8_t*>(encoded.data()), encoded.size()));
  return parsed.has_value() && parsed->Action == "start";
}

base::Result<acquiredParticipant> acquireParticipant(
    const base::Context& ctx, continuous::Clock& clock,
    const cspapplication::MediaParticipantSource& source,
    const cspapplication::MediaSignalRequest& request) {
  // Both must be empty. With just one of them set, the request goes on to the checks below.
  if (request.MediaNode.empty() && request.ICE.empty()) return acquiredParticipant{};
  if (!source || ctx.Done() || !parsesAsStart(request)) {
    return base::Fail(cspapplication::ErrMediaSignaling);
  }
  auto [bounded, cancel] = continuous::WithTimeout(clock, ctx, kSourceBound);
  auto grant = source(bounded, request.MediaNode, request.ICE, {}, kLifetime);
  // Read before cancel(), which would itself end the bounded context and make a timely grant look
  // late.
  const bool live = !bounded.Done();
  cancel();
  if (!grant.has_value() || !live || !Fits(*grant, request)) {
    if (grant.has_value() && grant->Participant) grant->Participant->WipeCredentials();
    return base::Fail(cspapplication::ErrMediaSignaling);
  }
  return acquiredParticipant{grant->Participant, grant->Lifetime};
}

std::optional<continuous::OwnedTimeAnchor> conservativeAnchor(
    const continuous::OwnedTimeAnchor& next, const continuous::OwnedTimeAnchor& previous) {
  using Anchor = continuous::OwnedTimeAnchor;
  // With both continuous readings at least 0 and in order, the subtraction below can neither
  // overflow nor go negative.
  if (next.RegistryUnixNS <= 0 || previous.RegistryUnixNS <= 0 || previous.ContinuousNS < 0 ||
      next.ContinuousNS < previous.ContinuousNS || next.ValidForNS < Anchor::kMinValidForNS ||
      next.ValidForNS > Anchor::kMaxValidForNS) {
    return std::nullopt;
  }
  int64_t carried = 0;
  if (__builtin_add_overflow(previous.RegistryUnixNS, next.ContinuousNS - previous.ContinuousNS,
                             &carried)) {
    return std::nullopt;
  }
  // Previous Registry 1000 s at continuous 10 s, next 1098 s at 110 s: carried is 1100 s, so 1100
  // s is sent. A next of 1103 s would be kept.
  const int64_t registry = std::max(next.RegistryUnixNS, carried);
  int64_t end = 0;
  if (__builtin_add_overflow(registry, next.ValidForNS, &end)) return std::nullopt;
  return Anchor{registry, next.ContinuousNS, next.ValidForNS};
}

std::string iceCommand(const icehandoff::Participant& participant) {
  commandRecord command{"ice", {participant.JSON()}};
  // Through a tree that can be wiped, as the participant's own encoding.
  jsonrecord::Tree tree = jsonrecord::ToTree(command);
  std::string encoded = jsonrecord::Encode(tree);
  jsonrecord::WipeTree(tree);
  return encoded;
}

void renewParticipants(renewal task) {
  for (;;) {
    if (!task.clock->SleepFor(task.ctx, task.delay).has_value()) return;
    if (task.ctx.Done() || !task.guard().has_value()) return task.end(kRenewalGuardRejected);
    auto acquired = acquireParticipant(task.ctx, *task.clock, task.source, task.request);
    if (!acquired.has_value() || acquired->participant == nullptr) {
      if (task.ctx.Done()) return;
      task.record(kRenewalAcquisitionRetry);
      // The old anchor is kept, so the next success is still held against the last accepted one.
      // Retries are not counted.
      task.delay = kRetry;
      continue;
    }
    // A copy of its own, so that the source's participant is not changed under it.
    icehandoff::Participant next = *acquired->participant;
    acquired->participant->WipeCredentials();
    auto anchor = conservativeAnchor(next.Time, task.previous);
    if (!anchor) return task.end(kRenewalAnchorRejected);
    next.Time = *anchor;
    task.previous = *anchor;
    std::string command = iceCommand(next);
    next.WipeCredentials();
    // The guard is asked again because the source may have taken up to 30 s since the first check.
    if (command.empty() || task.ctx.Done() || !task.guard().has_value()) {
      base::Wipe(command);
      return task.end(kRenewalMessageFailed);
    }
    auto [bounded, cancel] = continuous::WithTimeout(*task.clock, task.ctx, kSendBound);
    // A failed send ends the stream, while a failed acquisition is retried.
    base::Status sent = task.owner->CommandGeneration(bounded, task.kind, task.generation, command);
    cancel();
    base::Wipe(command);
    if (!sent.has_value()) return task.end(kRenewalPipeFailed);
    task.record(kRenewalApplied);
    task.delay = acquired->delay;
  }
}

}  // namespace cspmediaworker
