/*
 * Checks, encodes, names and wipes the stored credential record. Decoding parses the bytes
 * exactly, runs validateCredential on the result and clears the destination if either step fails.
 * Encoding does not validate, so a caller can produce bytes that decodeCredential later refuses.
 * Record ids are hashes over a label and length-prefixed parts, which keeps different kinds of
 * record apart.
 */
#include "companion-e2ee/cspagentvault/credential.h"

#include "base/primitives/hash.h"
#include "companion-e2ee/cspagentvault/internal_fields.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/cspopaque/binding.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspagentvault {
namespace {

using detail::Copy;
using detail::Exactly;
using detail::kMaxTime;
using detail::WipeField;

bool EmptyOr32(const cspwire::ByteString& bytes) { return bytes.empty() || bytes.size() == 32; }

// Every byte-string field that is always written: a null there is not a byte string.
bool AllWritten(const Credential& c) {
  // RouteSet and RouteSetSHA256 are not listed because they are left out of the encoding when
  // empty. For LastTranscriptHash this is the only check, as no length is demanded of it. A new
  // byte string that is always written belongs in this list.
  for (const cspwire::ByteString* field :
       {&c.AgentBinding, &c.AgentPrivate, &c.CompanionBinding, &c.OpaqueCredential, &c.LoginHandle,
        &c.RequestedGrant, &c.OpaqueClientIdentity, &c.OpaqueServerIdentity, &c.OpaqueContext,
        &c.CredentialIdentifier, &c.BindingRecordHash, &c.ConsentRecordHash, &c.ServerSetupID,
        &c.RecoveryEnrollmentID, &c.RecoveryCommitNonce, &c.RecoveryReceiptHash, &c.AttachmentID,
        &c.ChannelSlotID, &c.LastTranscriptHash, &c.AuthorizedReceipt}) {
    if (field->IsNull()) return false;
  }
  return true;
}

// The route set and its digest come together or not at all. A set of 9216 bytes passes, one of
// 9217 fails even with a matching digest.
bool RouteSetRule(const Credential& c) {
  if (c.RouteSet.empty()) return c.RouteSetSHA256.empty();
  if (c.RouteSet.size() > kMaxRouteSet || c.RouteSetSHA256.size() != 32) return false;
  return base::ConstantTimeEqual(primitives::Sha256(c.RouteSet), c.RouteSetSHA256);
}

// Both bindings must parse and validate before their fields are compared. Swapped bindings fail on
// Kind, and the two sides must share one realm.
bool Identities(const Credential& c) {
  cspidentity::Binding agent, companion;
  if (!cspwire::UnmarshalExact(c.AgentBinding, agent) || !agent.Validate() ||
      !cspwire::UnmarshalExact(c.CompanionBinding, companion) || !companion.Validate()) {
    return false;
  }
  if (agent.Kind != cspidentity::kKindAgent || companion.Kind != cspidentity::kKindCompanion ||
      agent.Realm != companion.Realm) {
    return false;
  }
  if (c.AgentPrivate.size() != 64 || agent.IdentityKey.size() != 32) return false;
  // The last 32 of the 64 private key bytes repeat the public key and must equal the one in the
  // agent's binding. The length checks above have to come first, or subspan(32) could reach past
  // the end.
  return base::ConstantTimeEqual(c.AgentPrivate.span().subspan(32), agent.IdentityKey);
}

}  // namespace

bool Credential::RecoveryPending() const {
  return RecoveryEnrollmentID.size() == 32 && RecoveryCommitNonce.size() == 32 &&
         RecoveryReceiptHash.size() == 32 && !AuthorizedReceipt.empty();
}

// The lengths keep the borders between parts: "ab", "c" and "a", "bc" join to the same bytes but
// give different ids. Changing a label or the order of parts moves the record to another id.
Id recordID(std::string_view label, std::initializer_list<base::ByteSpan> parts) {
  primitives::Sha256Hasher hash;
  hash.Update(base::AsBytes(label));
  const uint8_t zero = 0;
  hash.Update({&zero, 1});
  for (base::ByteSpan part : parts) {
    std::array<uint8_t, 8> length{};
    // Most significant byte first: a part of 32 bytes gives seven zeros and then 32. The widening
    // to uint64_t keeps the shift by 56 defined where size_t has 32 bits.
    for (int i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(uint64_t{part.size()} >> (56 - 8 * i));
    hash.Update(length);
    hash.Update(part);
  }
  return hash.Final();
}

Id credentialRecordID(base::ByteSpan login_handle) {
  return recordID(kActiveCredentialLabel, {login_handle});
}

base::Status validateCredential(const Credential& c) {
  if (c.Domain != kCredentialDomain || c.State != kStateActive || !AllWritten(c) ||
      !Identities(c) || !Exactly(c.OpaqueCredential, 32) || !Exactly(c.LoginHandle, 32) ||
      !Exactly(c.RequestedGrant, 32) || !Exactly(c.CredentialIdentifier, 32) ||
      c.CredentialGeneration == 0 || !Exactly(c.BindingRecordHash, 32) ||
      !Exactly(c.ConsentRecordHash, 32) || c.ServerSetupGeneration == 0 ||
      !Exactly(c.ServerSetupID, 32) || c.UpdatedAtMS > kMaxTime || !RouteSetRule(c)) {
    return base::Fail("Agent credential rejected");
  }
  // The identifier is known to be 32 bytes here because the check above has returned otherwise, so
  // begin() + 32 stays in range. Keep this order.
  const cspopaque::Binding opaque{Copy(c.OpaqueClientIdentity), Copy(c.OpaqueServerIdentity),
                                  Copy(c.OpaqueContext),
                                  base::Bytes(c.CredentialIdentifier.begin(),
                                              c.CredentialIdentifier.begin() + 32)};
  if (!opaque.Validate()) return base::Fail("Agent OPAQUE binding rejected");
  // Recovery is all or nothing. An enrollment id without a receipt is neither none nor pending and
  // is rejected.
  const bool none = c.RecoveryEnrollmentID.empty() && c.RecoveryCommitNonce.empty() &&
                    c.RecoveryReceiptHash.empty() && c.AuthorizedReceipt.empty();
  if (!none && !c.RecoveryPending()) return base::Fail("Agent recovery state rejected");
  // Three shapes pass: no channel at all, an attachment id alone, or attachment, slot and a
  // generation other than 0 together. A generation of 1 without a slot fails, and so does a slot
  // without an attachment.
  const bool channel =
      EmptyOr32(c.AttachmentID) &&
      (c.ChannelSlotID.empty()
           ? c.ChannelGeneration == 0
           : c.ChannelSlotID.size() == 32 && c.AttachmentID.size() == 32 && c.ChannelGeneration != 0);
  if (!channel) return base::Fail("Agent channel hint state rejected");
  return base::Ok();
}

base::Status decodeCredential(base::ByteSpan bytes, Credential* destination) {
  if (destination == nullptr) return base::Fail("Agent credential destination missing");
  base::Status status = cspwire::UnmarshalExact(bytes, *destination);
  // Validation runs only on a complete decode, but the clearing below covers both failures, so no
  // key bytes of a rejected record stay with the caller.
  if (status) status = validateCredential(*destination);
  if (!status) clearCredential(destination);
  return status;
}

base::Result<base::SecureBytes> encodeCredential(const Credential& credential) {
  base::SecureBytes out;
  // Marshals straight into the wiping buffer, since the encoding contains the agent's private key.
  TW_RETURN_IF_ERROR(cspwire::MarshalExactTo(credential, out));
  return out;
}

void clearCredential(Credential* c) {
  if (c == nullptr) return;
  // Covers the fields of AllWritten and the two route set fields, 22 in all. A byte string added
  // to Credential must be added here too, or it keeps its content after a failed decode.
  for (cspwire::ByteString* field :
       {&c->AgentBinding, &c->AgentPrivate, &c->CompanionBinding, &c->OpaqueCredential,
        &c->LoginHandle, &c->RequestedGrant, &c->OpaqueClientIdentity, &c->OpaqueServerIdentity,
        &c->OpaqueContext, &c->CredentialIdentifier, &c->BindingRecordHash, &c->ConsentRecordHash,
        &c->ServerSetupID, &c->RecoveryEnrollmentID, &c->RecoveryCommitNonce,
        &c->RecoveryReceiptHash, &c->AttachmentID, &c->ChannelSlotID, &c->LastTranscriptHash,
        &c->AuthorizedReceipt, &c->RouteSet, &c->RouteSetSHA256}) {
    WipeField(*field);
  }
}

}  // namespace cspagentvault
