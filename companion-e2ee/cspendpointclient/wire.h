/*
 * Ties C++ structs to JSON objects through a kMembers table in each, which pairs a JSON name with
 * a pointer to the field; jsonrecord works from these tables. The argument structs are what the
 * client sends, and the result structs arrive inside completedEnvelope. The confirmation values
 * link the operations: a snapshot or a poll at the head hands out a challenge, epoch and sequence,
 * the confirm call returns them with the catalog's version and digest, and the acknowledgement
 * names the same epoch and sequence.
 */
#ifndef COMPANION_E2EE_CSPENDPOINTCLIENT_WIRE_H_
#define COMPANION_E2EE_CSPENDPOINTCLIENT_WIRE_H_

// The JSON forms of the four catalog operations: their arguments and their completed answers.
// Both ends read and write these declarations (the test Companion answers with them); what a real
// Companion must send is fixed by the agent contract, against which every answer is checked
// before it is read.

#include <cstdint>
#include <string>
#include <vector>

#include "base/jsonrecord/record.h"

namespace cspendpointclient {

// These strings are sent as the operation of a call, and the contract's answer definitions are
// named after them with "_completed" added, so changing one breaks both.
inline constexpr std::string_view kSnapshotOperation = "endpoint_catalog_snapshot";
inline constexpr std::string_view kPollOperation = "endpoint_events_poll";
inline constexpr std::string_view kConfirmOperation = "endpoint_catalog_confirm";
inline constexpr std::string_view kAckOperation = "endpoint_confirmation_ack";

// Asks for the events that come after a sequence number. With a follower at 2 and a limit of 1,
// the page holds event 3.
struct pollArgs {
  uint64_t AfterEventSequence = 0;
  // The client's Poll accepts 1 to 128, and the upper end matches the bound on
  // pollResponse::Events; change the two together.
  uint64_t Limit = 0;

  // The string is the wire name and the pointer is the field it fills. Renaming a field leaves the
  // JSON as it is, while a field missing from the table is not part of the JSON at all.
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("after_event_sequence", &pollArgs::AfterEventSequence),
      jsonrecord::Member("limit", &pollArgs::Limit),
  };
};

// States which catalog is being confirmed, by version and digest, and returns the challenge, epoch
// and sequence that came with the snapshot or poll.
struct confirmArgs {
  uint64_t CatalogVersion = 0;
  std::string CatalogDigest;
  std::string ConfirmationChallenge;
  std::string ConfirmationEpoch;
  uint64_t ConfirmationSequence = 0;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("catalog_version", &confirmArgs::CatalogVersion),
      jsonrecord::Member("catalog_digest", &confirmArgs::CatalogDigest),
      jsonrecord::Member("confirmation_challenge", &confirmArgs::ConfirmationChallenge),
      jsonrecord::Member("confirmation_epoch", &confirmArgs::ConfirmationEpoch),
      jsonrecord::Member("confirmation_sequence", &confirmArgs::ConfirmationSequence),
  };
};

// Epoch and sequence are enough to name a confirmation that was already made, so neither the
// digest nor the challenge is repeated.
struct ackArgs {
  std::string ConfirmationEpoch;
  uint64_t ConfirmationSequence = 0;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("confirmation_epoch", &ackArgs::ConfirmationEpoch),
      jsonrecord::Member("confirmation_sequence", &ackArgs::ConfirmationSequence),
  };
};

// One endpoint's present state, for example mobile, detached, user_put_away. The fields are plain
// strings, so this type alone does not limit them to known values.
struct entryResponse {
  std::string Endpoint;
  std::string State;
  std::string Reason;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("endpoint", &entryResponse::Endpoint),
      jsonrecord::Member("state", &entryResponse::State),
      jsonrecord::Member("reason", &entryResponse::Reason),
  };
};

// A full catalog at one point, for a follower that cannot go on from events. The attachment and
// boot say whose catalog it is.
struct snapshotResult {
  std::string AttachmentID;
  std::string BootGeneration;
  // The last event already contained in the entries, where the next poll starts. After two
  // published events it is 2.
  uint64_t HighWatermark = 0;
  uint64_t CatalogVersion = 0;
  std::string CatalogDigest;
  // At most 64 entries, set in the table below.
  std::vector<entryResponse> Entries;
  std::string ConfirmationChallenge;
  std::string ConfirmationEpoch;
  uint64_t ConfirmationSequence = 0;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("attachment_id", &snapshotResult::AttachmentID),
      jsonrecord::Member("boot_generation", &snapshotResult::BootGeneration),
      jsonrecord::Member("high_watermark", &snapshotResult::HighWatermark),
      jsonrecord::Member("catalog_version", &snapshotResult::CatalogVersion),
      jsonrecord::Member("catalog_digest", &snapshotResult::CatalogDigest),
      jsonrecord::Member("entries", &snapshotResult::Entries, jsonrecord::AtMost{64}),
      jsonrecord::Member("confirmation_challenge", &snapshotResult::ConfirmationChallenge),
      jsonrecord::Member("confirmation_epoch", &snapshotResult::ConfirmationEpoch),
      jsonrecord::Member("confirmation_sequence", &snapshotResult::ConfirmationSequence),
  };
};

// One change of the catalog. It names the attachment and boot again, so each event can be checked
// by itself and not only as part of its page.
struct eventResponse {
  uint64_t EventVersion = 0;
  std::string Event;
  std::string AttachmentID;
  std::string BootGeneration;
  // Sequences run without holes; a follower that meets a gap asks for a snapshot instead of
  // skipping ahead.
  uint64_t EventSequence = 0;
  std::string Endpoint;
  std::string State;
  std::string Reason;
  // The version the change starts from, paired with the one it leads to, so an event can be
  // matched against the catalog it is applied to.
  uint64_t PreviousCatalogVersion = 0;
  uint64_t CatalogVersion = 0;
  // Covers the catalog, while EventDigest belongs to this one event.
  std::string CatalogDigest;
  std::string EventDigest;
  uint64_t EmittedAtUnixMS = 0;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("event_version", &eventResponse::EventVersion),
      jsonrecord::Member("event", &eventResponse::Event),
      jsonrecord::Member("attachment_id", &eventResponse::AttachmentID),
      jsonrecord::Member("boot_generation", &eventResponse::BootGeneration),
      jsonrecord::Member("event_sequence", &eventResponse::EventSequence),
      jsonrecord::Member("endpoint", &eventResponse::Endpoint),
      jsonrecord::Member("state", &eventResponse::State),
      jsonrecord::Member("reason", &eventResponse::Reason),
      jsonrecord::Member("previous_catalog_version", &eventResponse::PreviousCatalogVersion),
      jsonrecord::Member("catalog_version", &eventResponse::CatalogVersion),
      jsonrecord::Member("catalog_digest", &eventResponse::CatalogDigest),
      jsonrecord::Member("event_digest", &eventResponse::EventDigest),
      jsonrecord::Member("emitted_at_unix_ms", &eventResponse::EmittedAtUnixMS),
  };
};

// A page of events; a page that asks for a snapshot carries no confirmation members.
struct pollResponse {
  // At most 128 events. The list may be shorter than the limit asked for, and is empty when the
  // follower is already at the head.
  std::vector<eventResponse> Events;
  uint64_t RetainedLowWatermark = 0;
  // The current members describe the sender's catalog, and the page may end short of it: with five
  // events in pages of two, the first page stops at 2.
  uint64_t CurrentHighWatermark = 0;
  uint64_t CurrentCatalogVersion = 0;
  std::string CurrentCatalogDigest;
  // Written even when false, unlike the confirmation members that follow.
  bool SnapshotRequired = false;
  std::string ConfirmationChallenge;
  std::string ConfirmationEpoch;
  // Left out when zero, so a sequence of 0 cannot be told from an absent one on the wire.
  uint64_t ConfirmationSequence = 0;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("events", &pollResponse::Events, jsonrecord::AtMost{128}),
      jsonrecord::Member("retained_low_watermark", &pollResponse::RetainedLowWatermark),
      jsonrecord::Member("current_high_watermark", &pollResponse::CurrentHighWatermark),
      jsonrecord::Member("current_catalog_version", &pollResponse::CurrentCatalogVersion),
      jsonrecord::Member("current_catalog_digest", &pollResponse::CurrentCatalogDigest),
      jsonrecord::Member("snapshot_required", &pollResponse::SnapshotRequired),
      jsonrecord::Member("confirmation_challenge", &pollResponse::ConfirmationChallenge,
                         jsonrecord::kOmitEmpty),
      jsonrecord::Member("confirmation_epoch", &pollResponse::ConfirmationEpoch,
                         jsonrecord::kOmitEmpty),
      jsonrecord::Member("confirmation_sequence", &pollResponse::ConfirmationSequence,
                         jsonrecord::kOmitEmpty),
  };
};

// Repeats the version, digest, epoch and sequence of the request, so the answer can be matched to
// what was confirmed, and adds the channel generation and the readiness of the mobile.
struct confirmResponse {
  uint64_t CatalogVersion = 0;
  std::string CatalogDigest;
  uint64_t ChannelGeneration = 0;
  std::string ConfirmationEpoch;
  uint64_t ConfirmationSequence = 0;
  // When the mobile is not ready, the client does not record the confirmation and sends no
  // acknowledgement.
  bool MobileDetachReady = false;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("catalog_version", &confirmResponse::CatalogVersion),
      jsonrecord::Member("catalog_digest", &confirmResponse::CatalogDigest),
      jsonrecord::Member("channel_generation", &confirmResponse::ChannelGeneration),
      jsonrecord::Member("confirmation_epoch", &confirmResponse::ConfirmationEpoch),
      jsonrecord::Member("confirmation_sequence", &confirmResponse::ConfirmationSequence),
      jsonrecord::Member("mobile_detach_ready", &confirmResponse::MobileDetachReady),
  };
};

// The sequence has a longer JSON name here than in ackArgs, so the two structs cannot share a
// table.
struct ackResponseResult {
  std::string ConfirmationEpoch;
  uint64_t AcknowledgedConfirmationSequence = 0;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("confirmation_epoch", &ackResponseResult::ConfirmationEpoch),
      jsonrecord::Member("acknowledged_confirmation_sequence",
                         &ackResponseResult::AcknowledgedConfirmationSequence),
  };
};

// The completed answer of one operation; evidence and context are kept as sent, not read.
template <typename ResultRecord>
struct completedEnvelope {
  std::string RequestID;
  // Any string fits here; the type does not ensure that the state is the completed one.
  std::string State;
  ResultRecord Result;
  // Held as the raw JSON text, so members unknown to this code do not get in the way.
  jsonrecord::Verbatim Evidence;
  jsonrecord::Verbatim ContextDelta;

  // Inside the template the bare name means the current instantiation, so each result type gets a
  // table of its own.
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("request_id", &completedEnvelope::RequestID),
      jsonrecord::Member("state", &completedEnvelope::State),
      jsonrecord::Member("result", &completedEnvelope::Result),
      jsonrecord::Member("evidence", &completedEnvelope::Evidence),
      jsonrecord::Member("context_delta", &completedEnvelope::ContextDelta),
  };
};

using snapshotAnswer = completedEnvelope<snapshotResult>;
using pollAnswer = completedEnvelope<pollResponse>;
using confirmAnswer = completedEnvelope<confirmResponse>;
using ackAnswer = completedEnvelope<ackResponseResult>;

}  // namespace cspendpointclient

#endif  // COMPANION_E2EE_CSPENDPOINTCLIENT_WIRE_H_
