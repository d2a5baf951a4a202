/*
 * Carries out the catalog exchange as a chain of remote calls and cursor commits. Snapshot and
 * Poll read the cursor, ask the Companion, check that the answer belongs to the same attachment
 * and boot, and move the cursor; both can hand back a Confirmation. Confirm takes that record,
 * sends it, commits the answer in the cursor and then acknowledges it. Because the cursor can move
 * during a remote call, code that relies on it afterwards reads it again or passes along what it
 * expected to find.
 */
#include "companion-e2ee/cspendpointclient/client.h"

#include <chrono>
#include <utility>

#include "base/encoding.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/cspapplication/payload.h"
#include "companion-e2ee/cspendpointclient/answers.h"
#include "companion-e2ee/cspwire/label.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace cspendpointclient {
namespace {

const base::Error& ErrConfiguration = base::Sentinel("endpoint client configuration rejected");
const base::Error& ErrResponse = base::Sentinel("endpoint application response rejected");
const base::Error& ErrSnapshotBinding = base::Sentinel("endpoint snapshot binding rejected");
const base::Error& ErrPollRequest = base::Sentinel("endpoint poll request rejected");
const base::Error& ErrPollEventBinding = base::Sentinel("endpoint poll event binding rejected");
const base::Error& ErrPollTerminal = base::Sentinel("endpoint poll terminal catalog mismatch");
const base::Error& ErrPollConfirmation =
    base::Sentinel("endpoint poll confirmation binding rejected");
const base::Error& ErrConfirmRequest = base::Sentinel("endpoint confirmation request rejected");
const base::Error& ErrLocalCatalog = base::Sentinel("endpoint confirmation local catalog rejected");
const base::Error& ErrResultBinding =
    base::Sentinel("endpoint confirmation result binding rejected");
const base::Error& ErrLocalChanged = base::Sentinel("endpoint confirmation local catalog changed");
const base::Error& ErrAckFailed = base::Sentinel("endpoint confirmation acknowledgement failed");
const base::Error& ErrAckRejected =
    base::Sentinel("endpoint confirmation acknowledgement rejected");

// Counted from the moment the acknowledgement is sent, not from the caller's deadline. A Confirm
// with 5 seconds left still gives its acknowledgement 30.
constexpr std::chrono::seconds kAckWindow{30};
constexpr int kMaxPollLimit = 128;

// The first entry named "companion" decides, and a catalog without one counts as unavailable.
bool CompanionAvailable(const cspendpointcatalog::Snapshot& snapshot) {
  for (const cspendpointcatalog::Entry& entry : snapshot.Entries) {
    if (entry.Endpoint == "companion") return entry.State == "available";
  }
  return false;
}

// Empty when the time has no usable millisecond value; Confirm refuses its deadline in that case.
std::optional<uint64_t> UnixMS(WallTime t) { return continuous::UsableUnixMS(t); }

}  // namespace

// Depends on nothing but the given identifier, so a repeated Confirm with the same one
// acknowledges under the same identifier again. The result is "ack-" and 64 hexadecimal digits, 68
// characters whatever the input's length.
std::string endpointACKRequestID(std::string_view request_id) {
  return "ack-" + base::HexEncode(primitives::Sha256(cspwire::LabeledInput(
                      "TW endpoint confirmation ACK request id v1", base::AsBytes(request_id))));
}

base::Result<std::unique_ptr<Client>> Client::New(Requester* requester,
                                                  cspendpointcatalog::VaultClient* cursor,
                                                  continuous::WallClock* clock) {
  // A missing clock is allowed and replaced below. A clock that is passed in is kept by reference
  // and must outlive the client, like the two pointers.
  if (cursor == nullptr || requester == nullptr) return base::Fail(ErrConfiguration);
  // The constructor is private, which rules out std::make_unique here.
  return std::unique_ptr<Client>(
      new Client(requester, cursor, clock ? *clock : continuous::SystemWallClock()));
}

// The one path to the Companion for all four operations. It wraps the arguments, sends them and
// checks the response's envelope; the payload goes back unparsed, for the operation's own reader
// to judge.
base::Result<std::string> Client::call(const base::Context& ctx, const std::string& request_id,
                                       std::string_view operation, const std::string& arguments,
                                       std::optional<uint64_t> deadline_ms,
                                       const std::string& idempotency_key) {
  cspapplication::CallRequest request{.RequestID = request_id,
                                      .Operation = std::string(operation),
                                      .Arguments = jsonrecord::Verbatim{arguments},
                                      .IdempotencyKey = idempotency_key};
  // Confirmation and acknowledgement pass a deadline; Snapshot and Poll pass none, along with an
  // empty idempotency key.
  if (deadline_ms) {
    request.Deadline = cspapplication::WireDeadline{.Kind = "execute_by", .UnixMS = *deadline_ms};
  }
  const std::string payload = jsonrecord::Write(request);
  TW_ASSIGN_OR_RETURN(
      cspapplication::Message response,
      requester_->Request(
          ctx, cspapplication::Message{.Kind = cspapplication::kRequest,
                                       .RequestID = request_id,
                                       .Method = cspapplication::kCall,
                                       .Payload = base::Bytes(payload.begin(), payload.end())}));
  // An error code from the Companion and a response that does not match the request end in the
  // same error; the code itself is not passed on. Errors of the requester, by contrast, have
  // already been returned unchanged above.
  if (response.Kind != cspapplication::kResponse || response.Method != cspapplication::kCall ||
      response.RequestID != request_id || !response.ErrorCode.empty()) {
    return base::Fail(ErrResponse);
  }
  return std::string(response.Payload.begin(), response.Payload.end());
}

base::Result<Confirmation> Client::Snapshot(const base::Context& ctx,
                                            const std::string& request_id) {
  // Read before the remote call on purpose: this high watermark tells ApplySnapshot what state the
  // fetched catalog was meant to replace. Reading it after the call would hide events applied in
  // the meantime.
  TW_ASSIGN_OR_RETURN(cspendpointcatalog::Snapshot local, cursor_->Snapshot());
  TW_ASSIGN_OR_RETURN(std::string payload,
                      call(ctx, request_id, kSnapshotOperation, "{}", std::nullopt, ""));
  TW_ASSIGN_OR_RETURN(snapshotAnswer answer, readSnapshotAnswer(payload, request_id));
  auto projected = projectSnapshot(answer.Result);
  // Every projection failure, whatever its own error, is reported as a binding failure, and so is
  // a catalog of another attachment or boot.
  if (!projected || projected->first.AttachmentID != local.AttachmentID ||
      projected->first.BootGeneration != local.BootGeneration) {
    return base::Fail(ErrSnapshotBinding);
  }
  // The challenge is handed out only after the cursor has taken the catalog, so a caller never
  // holds one for a snapshot that was refused.
  TW_RETURN_IF_ERROR(cursor_->ApplySnapshot(local.HighWatermark, projected->first, now_.Now()));
  return std::move(projected->second);
}

base::Result<PollResult> Client::Poll(const base::Context& ctx, const std::string& request_id,
                                      int limit) {
  // Must come before the cast to uint64_t below, which would turn -1 into a huge limit.
  if (limit < 1 || limit > kMaxPollLimit) return base::Fail(ErrPollRequest);
  TW_ASSIGN_OR_RETURN(cspendpointcatalog::Snapshot local, cursor_->Snapshot());
  const std::string arguments = jsonrecord::Write(
      pollArgs{.AfterEventSequence = local.HighWatermark, .Limit = static_cast<uint64_t>(limit)});
  TW_ASSIGN_OR_RETURN(std::string payload,
                      call(ctx, request_id, kPollOperation, arguments, std::nullopt, ""));
  TW_ASSIGN_OR_RETURN(pollAnswer answer, readPollAnswer(payload, request_id));
  const pollResponse& page = answer.Result;
  // Nothing is applied and the cursor stays where it was; the caller has to go through Snapshot
  // before polling can continue.
  if (page.SnapshotRequired) return PollResult{.SnapshotRequired = true};

  for (const eventResponse& wire : page.Events) {
    auto event = projectEvent(wire);
    // Compared with the cursor as read before the request. The check runs per event, just before
    // its Apply, so a foreign event in the middle of a page stops there and leaves the earlier
    // ones in place.
    if (!event || event->Body.AttachmentID != local.AttachmentID ||
        event->Body.BootGeneration != local.BootGeneration) {
      return base::Fail(ErrPollEventBinding);
    }
    // Each event is its own commit: those before a failing one stay applied.
    TW_RETURN_IF_ERROR(cursor_->Apply(*event));
  }
  // The events have moved the cursor, so the copy from before the request is out of date. If
  // polling started at 10, the cursor now stands at 12 and the Companion reports 15, the page was
  // not the last and More is set.
  TW_ASSIGN_OR_RETURN(local, cursor_->Snapshot());
  // No Apply has failed by this point, so the size of the page serves as the count.
  PollResult result{.AppliedEvents = static_cast<int>(page.Events.size())};
  // Returns without a Confirmation, since the local catalog is still behind the one the
  // Companion's challenge refers to.
  if (local.HighWatermark < page.CurrentHighWatermark) {
    result.More = true;
    return result;
  }
  auto current = decodeDigest(page.CurrentCatalogDigest);
  // Being behind was handled above, so a differing watermark here means the cursor is ahead of the
  // answer. With equal watermarks, version and digest must agree as well; otherwise both sides
  // followed the events to different catalogs.
  if (!current || local.HighWatermark != page.CurrentHighWatermark ||
      local.CatalogVersion != page.CurrentCatalogVersion || local.CatalogDigest != *current) {
    return base::Fail(ErrPollTerminal);
  }
  auto epoch = decodeDigest(page.ConfirmationEpoch);
  // The epoch is recomputed from the local attachment and boot, the same rule projectSnapshot
  // applies to a snapshot's challenge.
  if (!epoch ||
      *epoch != cspendpointcatalog::confirmationEpoch(local.AttachmentID, local.BootGeneration) ||
      page.ConfirmationSequence < 1) {
    return base::Fail(ErrPollConfirmation);
  }
  result.Confirmation = Confirmation{.CatalogVersion = local.CatalogVersion,
                                     .CatalogDigest = local.CatalogDigest,
                                     .Challenge = page.ConfirmationChallenge,
                                     .Epoch = *epoch,
                                     .Sequence = page.ConfirmationSequence};
  return result;
}

base::Result<ConfirmResult> Client::Confirm(const base::Context& ctx, const std::string& request_id,
                                            WallTime deadline, const Confirmation& c) {
  const auto deadline_ms = UnixMS(deadline);
  // The deadline must lie strictly after now; one equal to the current time is refused. A
  // default-constructed Confirmation fails here too, so no request is sent for it.
  if (!deadline_ms || deadline <= now_.Now() || c.Challenge.empty() ||
      cspendpointcatalog::allZero(c.CatalogDigest) || cspendpointcatalog::allZero(c.Epoch) ||
      c.Sequence == 0) {
    return base::Fail(ErrConfirmRequest);
  }
  auto local = cursor_->Snapshot();
  // The confirmation must describe the catalog the cursor holds right now, with the Companion
  // available in it. These checks come before the stored progress is looked up, so even a repeat
  // of a finished confirmation needs a future deadline and an unchanged catalog.
  if (!local || local->CatalogVersion != c.CatalogVersion ||
      local->CatalogDigest != c.CatalogDigest || !CompanionAvailable(*local)) {
    return base::Fail(ErrLocalCatalog);
  }
  TW_ASSIGN_OR_RETURN(cspendpointcatalog::Progress progress,
                      cursor_->ConfirmationProgress(c.Epoch, c.Sequence));
  // Picks up where an earlier attempt stopped. Confirmed but not acknowledged sends the
  // acknowledgement alone; both recorded returns the stored result without any remote call. The
  // generation and the detach flag come from the record, because there is no new answer to take
  // them from.
  if (progress.Confirmed) {
    ConfirmResult stored{.CatalogVersion = c.CatalogVersion,
                         .CatalogDigest = c.CatalogDigest,
                         .ChannelGeneration = progress.ChannelGeneration,
                         .MobileDetachReady = progress.MobileDetachReady};
    if (progress.Acknowledged) return stored;
    return ackConfirmation(ctx, *local, request_id, c, stored);
  }

  const std::string arguments =
      jsonrecord::Write(confirmArgs{.CatalogVersion = c.CatalogVersion,
                                    .CatalogDigest = digestText(c.CatalogDigest),
                                    .ConfirmationChallenge = c.Challenge,
                                    .ConfirmationEpoch = digestText(c.Epoch),
                                    .ConfirmationSequence = c.Sequence});
  // The key is made from attachment, boot, epoch and sequence, not from the request identifier, so
  // a retry under a new identifier still carries the same key.
  TW_ASSIGN_OR_RETURN(std::string payload,
                      call(ctx, request_id, kConfirmOperation, arguments, deadline_ms,
                           cspendpointcatalog::ConfirmationIdempotencyKey(
                               local->AttachmentID, local->BootGeneration, c.Epoch, c.Sequence)));
  TW_ASSIGN_OR_RETURN(confirmAnswer answer, readConfirmAnswer(payload, request_id));
  const confirmResponse& r = answer.Result;
  auto digest = decodeDigest(r.CatalogDigest);
  auto epoch = decodeDigest(r.ConfirmationEpoch);
  // The answer must repeat the very catalog, epoch and sequence that were sent. A channel
  // generation of 0 is refused before it can be recorded.
  if (!digest || *digest != c.CatalogDigest || !epoch || *epoch != c.Epoch ||
      r.CatalogVersion != c.CatalogVersion || r.ConfirmationSequence != c.Sequence ||
      r.ChannelGeneration < 1) {
    return base::Fail(ErrResultBinding);
  }
  // The remote call ran without a lock, so another writer may have applied events since the first
  // read. If the catalog differs now, the answer is not recorded and no acknowledgement is sent.
  auto again = cursor_->Snapshot();
  if (!again || again->CatalogVersion != c.CatalogVersion ||
      again->CatalogDigest != c.CatalogDigest) {
    return base::Fail(ErrLocalChanged);
  }
  // Has to precede the acknowledgement. If the process stops between the two, the next Confirm
  // finds the record and acknowledges it; in the other order the Companion could hold an
  // acknowledgement for something that was never stored here.
  TW_RETURN_IF_ERROR(cursor_->CommitConfirmation(c.Epoch, c.Sequence, c.CatalogVersion,
                                                 c.CatalogDigest, r.ChannelGeneration,
                                                 r.MobileDetachReady, now_.Now()));
  const ConfirmResult confirmed{.CatalogVersion = r.CatalogVersion,
                                .CatalogDigest = *digest,
                                .ChannelGeneration = r.ChannelGeneration,
                                .MobileDetachReady = r.MobileDetachReady};
  return ackConfirmation(ctx, *again, request_id, c, confirmed);
}

// Reached from Confirm in two ways, with a fresh confirmation or with a stored one, and in both
// the confirmation is already in the cursor. A failure here returns an error instead of `result`,
// but the stored confirmation remains for the next attempt.
base::Result<ConfirmResult> Client::ackConfirmation(const base::Context& ctx,
                                                    const cspendpointcatalog::Snapshot& local,
                                                    const std::string& request_id,
                                                    const Confirmation& c,
                                                    const ConfirmResult& result) {
  const std::string ack_id = endpointACKRequestID(request_id);
  const auto deadline_ms = UnixMS(now_.Now() + kAckWindow);
  const std::string arguments = jsonrecord::Write(
      ackArgs{.ConfirmationEpoch = digestText(c.Epoch), .ConfirmationSequence = c.Sequence});
  auto payload = call(ctx, ack_id, kAckOperation, arguments, deadline_ms,
                      cspendpointcatalog::ConfirmationAckIdempotencyKey(
                          local.AttachmentID, local.BootGeneration, c.Epoch, c.Sequence));
  // The cause of a failed call is replaced by this one error, unlike in the other operations,
  // where it reaches the caller.
  if (!payload) return base::Fail(ErrAckFailed);
  TW_ASSIGN_OR_RETURN(ackAnswer answer, readAckAnswer(*payload, ack_id));
  // The epoch is compared as text, so it must match digestText's form exactly. The check stands
  // before the commit, because after it Confirm would no longer send the acknowledgement.
  if (answer.Result.ConfirmationEpoch != digestText(c.Epoch) ||
      answer.Result.AcknowledgedConfirmationSequence != c.Sequence) {
    return base::Fail(ErrAckRejected);
  }
  TW_RETURN_IF_ERROR(cursor_->CommitAcknowledgement(c.Epoch, c.Sequence, now_.Now()));
  return result;
}

}  // namespace cspendpointclient
