/*
 * Declares the wire types of a reconciliation response and the checks that accept or reject it.
 * ResponseBody holds two HeadSnapshots and a list of Outcomes, each of which may carry an
 * ActiveGraph, and the kFields table in each type ties its members to their wire keys.
 * VerifyResponse is the entry point for signed bytes and runs the other validators itself.
 * CredentialGraph and activeGraphFromCredential convert between ActiveGraph and the credential
 * head's own graph type, the first with validation and the second without.
 */
#ifndef COMPANION_E2EE_CSPRECONCILE_RESPONSE_H_
#define COMPANION_E2EE_CSPRECONCILE_RESPONSE_H_

// The Companion's signed answer to a reconciliation request: one verdict per candidate in the
// request's order, and the proof of where the verdicts come from, the credential head for this
// agent and Companion before and after the Companion acted, each with its record generation.
// Verifying it is what lets the agent keep or drop a prepared credential. Pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspcredentialhead/head.h"
#include "companion-e2ee/cspreconcile/request.h"
#include "companion-e2ee/cspwire/cbor.h"
#include "streaming-worker/continuous/clock.h"

namespace cspreconcile {

// Domain and Kind are compared exactly, together with Version 1, so a change to either string
// makes responses that carry the old one fail.
inline constexpr std::string_view kResponseDomain = "TW prepared reconciliation response v1";
inline constexpr std::string_view kResponseKind = "prepared_reconciliation_response";
// The first two states are handled alike: no graph, and a candidate generation at or below
// ClosedThrough. The third needs a full graph. Any other string ends in ErrOutcomeState.
inline constexpr std::string_view kStatePendingCleared = "PENDING_CLEARED";
inline constexpr std::string_view kStateNotApplied = "DEFINITELY_NOT_APPLIED";
inline constexpr std::string_view kStateActiveCommitted = "ACTIVE_COMMITTED";

inline constexpr size_t kResponseBound = 32768;
// Inclusive: a head of 32768 bytes passes the size check and one of 32769 fails. An empty head
// fails too.
inline constexpr size_t kHeadBound = 32768;

// The one error VerifyResponse returns, whichever check failed. The more specific ones below reach
// only code that calls the validators directly.
inline const base::Error& ErrResponse = base::Sentinel("prepared reconciliation response rejected");
inline const base::Error& ErrResponseBody =
    base::Sentinel("prepared reconciliation response body rejected");
inline const base::Error& ErrHeadSnapshot =
    base::Sentinel("prepared reconciliation head snapshot rejected");
// Covers a later head that does not decode as well as two heads that do not fit together; an
// earlier head that does not decode is reported as ErrHeadSnapshot.
inline const base::Error& ErrHeadProof =
    base::Sentinel("prepared reconciliation head proof rejected");
inline const base::Error& ErrOutcomeSubstitution =
    base::Sentinel("prepared reconciliation outcome substitution");
inline const base::Error& ErrTerminalOutcome =
    base::Sentinel("terminal prepared reconciliation outcome rejected");
// Also stands for an incomplete graph in a committed outcome, where validateOutcome returns it in
// place of ErrActiveGraph.
inline const base::Error& ErrActiveOutcome =
    base::Sentinel("active prepared reconciliation outcome rejected");
inline const base::Error& ErrOutcomeState =
    base::Sentinel("prepared reconciliation outcome state rejected");
inline const base::Error& ErrActiveGraph =
    base::Sentinel("active prepared reconciliation graph rejected");
inline const base::Error& ErrCredentialGraph =
    base::Sentinel("active reconciliation graph rejected");

// The committed credential graph: the credential head's graph under the same keys, with the
// optional references left out when empty.
struct ActiveGraph {
  uint64_t Generation = 0;
  cspwire::ByteString CredentialIdentifier;
  cspwire::ByteString LoginHandle;
  cspwire::ByteString EnrollmentID;
  cspwire::ByteString AttachmentID;
  // Must be 16 bytes, while the other byte strings of a valid graph are 32 when present.
  cspwire::ByteString BootGeneration;
  cspwire::ByteString ConsentRecordID;
  cspwire::ByteString AuditRecordID;
  cspwire::ByteString BindingRecordHash;
  cspwire::ByteString ChannelSlotID;
  cspwire::ByteString RegistrationRecordID;
  cspwire::ByteString BindingRecordID;
  cspwire::ByteString ReceiptRecordID;
  cspwire::ByteString AttachmentStateID;

  using T = ActiveGraph;
  // sameActiveGraph compares what this table encodes, so a member without an entry would escape
  // the comparison. A new field needs an entry here and a test in both emptyActiveGraph and
  // validateActiveGraph.
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Generation", &T::Generation),
      cspwire::Field(2, "CredentialIdentifier", &T::CredentialIdentifier),
      cspwire::Field(3, "LoginHandle", &T::LoginHandle),
      cspwire::Field(4, "EnrollmentID", &T::EnrollmentID),
      cspwire::Field(5, "AttachmentID", &T::AttachmentID),
      cspwire::Field(6, "BootGeneration", &T::BootGeneration),
      cspwire::Field(7, "ConsentRecordID", &T::ConsentRecordID, cspwire::kOmitEmpty),
      cspwire::Field(8, "AuditRecordID", &T::AuditRecordID, cspwire::kOmitEmpty),
      cspwire::Field(9, "BindingRecordHash", &T::BindingRecordHash),
      cspwire::Field(10, "ChannelSlotID", &T::ChannelSlotID),
      cspwire::Field(11, "RegistrationRecordID", &T::RegistrationRecordID, cspwire::kOmitEmpty),
      cspwire::Field(12, "BindingRecordID", &T::BindingRecordID, cspwire::kOmitEmpty),
      cspwire::Field(13, "ReceiptRecordID", &T::ReceiptRecordID, cspwire::kOmitEmpty),
      cspwire::Field(14, "AttachmentStateID", &T::AttachmentStateID, cspwire::kOmitEmpty),
  };
};

struct Outcome {
  // Must equal the Digest of the candidate at the same index in the request.
  cspwire::ByteString CandidateDigest;
  // One of the kState strings; it decides whether Active must be empty or complete.
  std::string State;
  // Absent and empty are one: a graph with generation 0 and no bytes counts as no graph.
  std::optional<ActiveGraph> Active;

  using T = Outcome;
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "CandidateDigest", &T::CandidateDigest),
      cspwire::Field(2, "State", &T::State),
      cspwire::Field(3, "Active", &T::Active, cspwire::kOmitEmpty),
  };
};

// A stored credential head and the generation of its record; generation 0, with no digest, is a
// head that was never stored.
struct HeadSnapshot {
  // The head in encoded form, kept as bytes so that decodeHeadSnapshot can compare them with a
  // fresh encoding.
  cspwire::ByteString Head;
  uint64_t RecordGeneration = 0;
  // Empty exactly when RecordGeneration is 0; otherwise a 32-byte value is required.
  cspwire::ByteString CommittedDigest;

  using T = HeadSnapshot;
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Head", &T::Head),
      cspwire::Field(2, "RecordGeneration", &T::RecordGeneration),
      cspwire::Field(3, "CommittedDigest", &T::CommittedDigest, cspwire::kOmitEmpty),
  };
};

// Most members are echoes that must match the request or the digest passed with it; the head
// snapshots, ClosedThrough and Outcomes carry the answer itself.
struct ResponseBody {
  std::string Domain;
  uint64_t Version = 0;
  std::string Kind;
  cspwire::ByteString TranscriptHash;
  cspwire::ByteString Challenge;
  cspwire::ByteString RequestSHA256;
  // May be a head that was never stored, with generation 0; HeadAfter may not.
  HeadSnapshot HeadBefore;
  HeadSnapshot HeadAfter;
  // The highest closed credential generation, itself included. It must equal
  // ClosedThroughGeneration in the decoded HeadAfter, so it cannot be set apart from the head.
  uint64_t ClosedThrough = 0;
  uint64_t IssuedAtMS = 0;
  // Repeats the request's deadline; only IssuedAtMS is the response's own time.
  uint64_t DeadlineMS = 0;
  cspwire::ByteString AgentFingerprint;
  cspwire::ByteString CompanionFingerprint;
  // Exactly one entry for each request candidate, in the same order; a missing or extra entry
  // rejects the whole response.
  cspwire::List<Outcome> Outcomes;

  using T = ResponseBody;
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &T::Domain),
      cspwire::Field(2, "Version", &T::Version),
      cspwire::Field(3, "Kind", &T::Kind),
      cspwire::Field(4, "TranscriptHash", &T::TranscriptHash),
      cspwire::Field(5, "Challenge", &T::Challenge),
      cspwire::Field(6, "RequestSHA256", &T::RequestSHA256),
      cspwire::Field(7, "HeadBefore", &T::HeadBefore),
      cspwire::Field(8, "HeadAfter", &T::HeadAfter),
      cspwire::Field(9, "ClosedThrough", &T::ClosedThrough),
      cspwire::Field(10, "IssuedAtMS", &T::IssuedAtMS),
      cspwire::Field(11, "DeadlineMS", &T::DeadlineMS),
      cspwire::Field(12, "AgentFingerprint", &T::AgentFingerprint),
      cspwire::Field(13, "CompanionFingerprint", &T::CompanionFingerprint),
      cspwire::Field(14, "Outcomes", &T::Outcomes),
  };
};

// request_sha256 is not recomputed from request, only checked for 32 bytes and compared with the
// body, so the caller must pass the digest that belongs to that request. On success the returned
// body has passed every check, and Outcomes[i] can be read as the answer to request.Candidates[i].
base::Result<ResponseBody> VerifyResponse(base::ByteSpan signed_response, continuous::WallTime now,
                                          base::ByteSpan companion_public_key,
                                          const RequestBody& request,
                                          base::ByteSpan request_sha256);

// The credential head's graph of a valid active graph, every byte string a fresh copy.
base::Result<cspcredentialhead::Graph> CredentialGraph(const ActiveGraph& graph);

// Expects a time that UsableUnixMS accepts; VerifyResponse tests that before it calls this. Stops
// at the first failing outcome and returns its error.
base::Status validateResponseBody(const ResponseBody& body, continuous::WallTime now,
                                  const RequestBody& request, base::ByteSpan request_sha256);
// allow_unstored admits a snapshot with generation 0 and no digest; its Head must still be present
// and decode.
base::Result<cspcredentialhead::Head> decodeHeadSnapshot(const HeadSnapshot& snapshot,
                                                         bool allow_unstored);
base::Status validateActiveGraph(const ActiveGraph& graph);
bool emptyActiveGraph(const ActiveGraph& graph);
// Compares by exact encoding and does not validate, so two empty graphs that encode are the same.
bool sameActiveGraph(const ActiveGraph& a, const ActiveGraph& b);
ActiveGraph activeGraphFromCredential(const cspcredentialhead::Graph& graph);

}  // namespace cspreconcile

#endif  // COMPANION_E2EE_CSPRECONCILE_RESPONSE_H_
