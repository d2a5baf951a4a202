/*
 * Turns a completed answer's raw JSON into checked values in two stages. The read functions share
 * one template: the payload must pass its named contract, then a strict parse, then a match of
 * request identifier and state, and each stage fails with an error text of the operation at hand.
 * The project functions then decode the text identifiers and digests of the parsed result into
 * fixed-size arrays and build the catalog's records. Nothing here keeps state between calls, so
 * Client and the fuzz target can use the readers in the same way.
 */
#include "companion-e2ee/cspendpointclient/answers.h"

#include <algorithm>

#include "base/encoding.h"
#include "companion-e2ee/agentapi/schema_validator.h"
#include "companion-e2ee/cspendpointcatalog/vault.h"

namespace cspendpointclient {
namespace {

// Shared by digestText and decodeDigest, so that the written and the accepted form cannot drift
// apart.
constexpr std::string_view kDigestPrefix = "sha256:";

// Not returned by itself: ReadAnswer attaches it to the operation's own rejection, so the message
// still names the operation.
const base::Error& ErrTrailing = base::Sentinel("endpoint response trailing JSON rejected");
const base::Error& ErrAttachment = base::Sentinel("endpoint attachment identifier rejected");
const base::Error& ErrBoot = base::Sentinel("endpoint boot generation rejected");
const base::Error& ErrDigest = base::Sentinel("endpoint digest rejected");
const base::Error& ErrProjection = base::Sentinel("endpoint snapshot projection rejected");

// A failed decoding and a wrong length both come back as nullopt. The size must match before the
// copy: a longer input would write past the array, and a shorter one would leave its tail
// uninitialised.
template <size_t N>
std::optional<std::array<uint8_t, N>> Fixed(const std::optional<base::Bytes>& bytes) {
  if (!bytes || bytes->size() != N) return std::nullopt;
  std::array<uint8_t, N> out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// The answer's contract first, then its own strict reading; `schema` and `rejected` are the
// operation's texts for the two.
template <typename Answer>
base::Result<Answer> ReadAnswer(std::string_view payload, std::string_view request_id,
                                std::string_view definition, const base::Error& schema,
                                const base::Error& rejected) {
  // A contract failure has its own error, so a caller can tell a payload of the wrong shape from
  // one that has the right shape but was refused later.
  if (!agentapi::ValidateContract(definition, payload)) return base::Fail(schema);
  Answer answer;
  if (auto st = jsonrecord::ReadStrict(payload, answer); !st) {
    // Data after the JSON value is reported with the same message as other parse failures, but
    // carries ErrTrailing as well.
    if (base::Is(st.error(), jsonrecord::ErrTrailingData)) {
      return base::Fail(base::Error(rejected.Message(), ErrTrailing));
    }
    return base::Fail(rejected);
  }
  // The identifier inside the payload is compared too, in addition to the one on the message that
  // Client::call checks. An answer to "r-2" is refused when "r-1" was asked, even if it is well
  // formed.
  if (answer.RequestID != request_id || answer.State != "completed") return base::Fail(rejected);
  return answer;
}

}  // namespace

// A 32-byte digest gives 71 characters: 7 of prefix and 64 of hexadecimal. The length of the input
// is not checked here. Client::ackConfirmation compares this text directly with what was received,
// so a change of form would make its acknowledgements fail.
std::string digestText(base::ByteSpan digest) {
  return std::string(kDigestPrefix) + base::HexEncode(digest);
}

base::Result<Digest> decodeDigest(std::string_view text) {
  // The exact length, 7 + 64 = 71, is settled first, which also keeps the substr below within the
  // text.
  if (text.size() != kDigestPrefix.size() + 64 || !text.starts_with(kDigestPrefix)) {
    return base::Fail(ErrDigest);
  }
  auto digest = Fixed<32>(base::HexDecodeLower(text.substr(kDigestPrefix.size())));
  if (!digest) return base::Fail(ErrDigest);
  return *digest;
}

// The length is judged on the decoded bytes, not on the text: anything other than exactly 32 bytes
// is refused, the empty text included.
base::Result<cspendpointcatalog::AttachmentID> decodeID32(std::string_view text) {
  auto id = Fixed<32>(base::Base64UrlDecode(text));
  if (!id) return base::Fail(ErrAttachment);
  return *id;
}

// Same rule as decodeID32 with 16 bytes, but with the error of the boot generation, so the caller
// learns which identifier was bad.
base::Result<cspendpointcatalog::BootGeneration> decodeID16(std::string_view text) {
  auto id = Fixed<16>(base::Base64UrlDecode(text));
  if (!id) return base::Fail(ErrBoot);
  return *id;
}

base::Result<snapshotAnswer> readSnapshotAnswer(std::string_view payload,
                                                std::string_view request_id) {
  // Function-local statics, so the two errors are created once, on the first call, and later calls
  // refer to the same objects.
  static const base::Error& schema = base::Sentinel("endpoint snapshot response schema rejected");
  static const base::Error& rejected = base::Sentinel("endpoint snapshot response rejected");
  return ReadAnswer<snapshotAnswer>(payload, request_id, "endpoint_catalog_snapshot_completed",
                                    schema, rejected);
}

base::Result<pollAnswer> readPollAnswer(std::string_view payload, std::string_view request_id) {
  static const base::Error& schema = base::Sentinel("endpoint poll response schema rejected");
  static const base::Error& rejected = base::Sentinel("endpoint poll response rejected");
  return ReadAnswer<pollAnswer>(payload, request_id, "endpoint_events_poll_completed", schema,
                                rejected);
}

base::Result<confirmAnswer> readConfirmAnswer(std::string_view payload,
                                              std::string_view request_id) {
  static const base::Error& schema =
      base::Sentinel("endpoint confirmation response schema rejected");
  static const base::Error& rejected = base::Sentinel("endpoint confirmation response rejected");
  return ReadAnswer<confirmAnswer>(payload, request_id, "endpoint_catalog_confirm_completed",
                                   schema, rejected);
}

base::Result<ackAnswer> readAckAnswer(std::string_view payload, std::string_view request_id) {
  // The same text that Client gives when the acknowledgement call itself fails, so a contract
  // failure here and a failed call read alike.
  static const base::Error& failed = base::Sentinel("endpoint confirmation acknowledgement failed");
  static const base::Error& rejected =
      base::Sentinel("endpoint confirmation acknowledgement rejected");
  return ReadAnswer<ackAnswer>(payload, request_id, "endpoint_confirmation_ack_completed", failed,
                               rejected);
}

base::Result<std::pair<cspendpointcatalog::Snapshot, Confirmation>> projectSnapshot(
    const snapshotResult& r) {
  // Identifiers come first because the epoch check below is computed from them; their failures
  // keep their own errors, while the digests' failures become ErrProjection.
  TW_ASSIGN_OR_RETURN(auto attachment, decodeID32(r.AttachmentID));
  TW_ASSIGN_OR_RETURN(auto boot, decodeID16(r.BootGeneration));
  auto digest = decodeDigest(r.CatalogDigest);
  auto epoch = decodeDigest(r.ConfirmationEpoch);
  // The epoch must equal the one recomputed from this answer's own attachment and boot generation,
  // so a challenge from another boot cannot ride along with this catalog. The order matters:
  // `!epoch` has to be tested before `*epoch` is read. A sequence of 0 and an empty challenge are
  // refused, as Confirm would refuse them later.
  if (!digest || !epoch || r.ConfirmationChallenge.empty() || r.ConfirmationSequence < 1 ||
      *epoch != cspendpointcatalog::confirmationEpoch(attachment, boot)) {
    return base::Fail(ErrProjection);
  }
  cspendpointcatalog::Snapshot snapshot{.AttachmentID = attachment,
                                        .BootGeneration = boot,
                                        .HighWatermark = r.HighWatermark,
                                        .CatalogVersion = r.CatalogVersion,
                                        .CatalogDigest = *digest};
  // In the order received: the follower refuses a list that is not already sorted.
  for (const entryResponse& e : r.Entries) {
    snapshot.Entries.push_back(cspendpointcatalog::Entry{e.Endpoint, e.State, e.Reason});
  }
  // Version and digest are the same values as in the snapshot, which lets Confirm later compare
  // this record with the cursor's catalog.
  Confirmation confirmation{.CatalogVersion = r.CatalogVersion,
                            .CatalogDigest = *digest,
                            .Challenge = r.ConfirmationChallenge,
                            .Epoch = *epoch,
                            .Sequence = r.ConfirmationSequence};
  return std::pair{std::move(snapshot), std::move(confirmation)};
}

// Converts form only: the first identifier or digest that does not decode ends the projection with
// its own error, and the partly filled event is dropped. Whether the event belongs to the local
// attachment and boot is checked by Client::Poll.
base::Result<cspendpointcatalog::Event> projectEvent(const eventResponse& e) {
  cspendpointcatalog::Event event;
  TW_ASSIGN_OR_RETURN(event.Body.AttachmentID, decodeID32(e.AttachmentID));
  TW_ASSIGN_OR_RETURN(event.Body.BootGeneration, decodeID16(e.BootGeneration));
  TW_ASSIGN_OR_RETURN(event.Body.CatalogDigest, decodeDigest(e.CatalogDigest));
  // The event's digest stays beside the body rather than in it, while the catalog digest is part
  // of the body.
  TW_ASSIGN_OR_RETURN(event.Digest, decodeDigest(e.EventDigest));
  event.Body.Version = e.EventVersion;
  event.Body.Event = e.Event;
  event.Body.Sequence = e.EventSequence;
  event.Body.Endpoint = e.Endpoint;
  event.Body.State = e.State;
  event.Body.Reason = e.Reason;
  event.Body.PreviousCatalogVersion = e.PreviousCatalogVersion;
  event.Body.CatalogVersion = e.CatalogVersion;
  event.Body.EmittedAtUnixMS = e.EmittedAtUnixMS;
  return event;
}

}  // namespace cspendpointclient
