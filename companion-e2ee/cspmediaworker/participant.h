#ifndef COMPANION_E2EE_CSPMEDIAWORKER_PARTICIPANT_H_
#define COMPANION_E2EE_CSPMEDIAWORKER_PARTICIPANT_H_

// ICE credentials for one stream: acquired before its worker starts, then renewed before they
// are due and handed to the worker as "ice" commands, with an owned-time anchor that never moves
// back from one set of credentials to the next.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "companion-e2ee/cspapplication/media_participant.h"
#include "companion-e2ee/cspapplication/media_signal.h"
#include "streaming-worker/continuous/clock.h"
#include "streaming-worker/continuous/owned_time_anchor.h"
#include "streaming-worker/icehandoff/participant.h"
#include "streaming-worker/worker/owner.h"

namespace cspmediaworker {

// The ends of a stream that its renewal gives, and the events it records while the stream goes on.
inline constexpr std::string_view kRenewalApplied = "renewal_applied";
inline constexpr std::string_view kRenewalAcquisitionRetry = "renewal_acquisition_retry";
inline constexpr std::string_view kRenewalAnchorRejected = "renewal_anchor_rejected";
inline constexpr std::string_view kRenewalMessageFailed = "renewal_message_failed";
inline constexpr std::string_view kRenewalPipeFailed = "renewal_pipe_failed";
inline constexpr std::string_view kRenewalGuardRejected = "renewal_guard_rejected";

struct acquiredParticipant {
  std::shared_ptr<icehandoff::Participant> participant;  // null when the request needs none
  std::chrono::nanoseconds delay{0};                     // until the renewal
};

// 1 to 64 bytes of lower-case letters and digits, with "-", "." and "_" after the first.
bool validMediaNode(std::string_view node);

// Whether `request` is a start request that the Companion would take once it carries an offer.
bool parsesAsStart(const cspapplication::MediaSignalRequest& request);

// A participant for the stream of `request`: none without media node and ICE mode; otherwise one
// from `source` that fits the request and came within its bound on `clock`, or ErrMediaSignaling.
base::Result<acquiredParticipant> acquireParticipant(
    const base::Context& ctx, continuous::Clock& clock,
    const cspapplication::MediaParticipantSource& source,
    const cspapplication::MediaSignalRequest& request);

// The anchor a renewal sends: the new one, with its Registry time carried forward from the
// previous anchor when that is later. Nothing when the pair cannot be trusted.
std::optional<continuous::OwnedTimeAnchor> conservativeAnchor(
    const continuous::OwnedTimeAnchor& next, const continuous::OwnedTimeAnchor& previous);

// {"type": "ice", "payload": the participant}; the caller wipes it.
std::string iceCommand(const icehandoff::Participant& participant);

// What the renewal task of one stream works with.
struct renewal {
  base::Context ctx;  // the stream's
  std::shared_ptr<continuous::Clock> clock;
  cspapplication::MediaParticipantSource source;
  std::shared_ptr<worker::Owner> owner;
  std::string kind;
  uint64_t generation = 0;
  std::chrono::nanoseconds delay{0};
  continuous::OwnedTimeAnchor previous;
  std::function<base::Status()> guard;
  cspapplication::MediaSignalRequest request;
  std::function<void(std::string_view)> end;     // ends the stream with a reason
  std::function<void(std::string_view)> record;  // records a lifecycle event, the stream goes on
};

// Renews until the stream's context ends or a renewal fails for good.
void renewParticipants(renewal task);

}  // namespace cspmediaworker

#endif  // COMPANION_E2EE_CSPMEDIAWORKER_PARTICIPANT_H_
