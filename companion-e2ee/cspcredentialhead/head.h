#ifndef COMPANION_E2EE_CSPCREDENTIALHEAD_HEAD_H_
#define COMPANION_E2EE_CSPCREDENTIALHEAD_HEAD_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspwire/cbor.h"

// The agent credential head: for one agent, one Companion and one realm, which credential is in
// use, which is being prepared, which was last replaced, which generations are closed for good,
// and the references to the credential history's audit records.
namespace cspcredentialhead {

inline constexpr std::string_view kDomain = "TW credential head v1";
inline constexpr size_t kMaxRecentAudits = 16;

// One credential. Generation 0 marks an absent graph, whose byte strings are all empty.
struct Graph {
  uint64_t Generation = 0;
  cspwire::ByteString CredentialIdentifier;
  cspwire::ByteString LoginHandle;
  cspwire::ByteString EnrollmentID;
  cspwire::ByteString AttachmentID;
  cspwire::ByteString BootGeneration;
  cspwire::ByteString ConsentRecordID;
  cspwire::ByteString AuditRecordID;
  cspwire::ByteString BindingRecordHash;
  cspwire::ByteString ChannelSlotID;
  cspwire::ByteString RegistrationRecordID;
  cspwire::ByteString BindingRecordID;
  cspwire::ByteString ReceiptRecordID;
  cspwire::ByteString AttachmentStateID;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Generation", &Graph::Generation),
      cspwire::Field(2, "CredentialIdentifier", &Graph::CredentialIdentifier),
      cspwire::Field(3, "LoginHandle", &Graph::LoginHandle),
      cspwire::Field(4, "EnrollmentID", &Graph::EnrollmentID),
      cspwire::Field(5, "AttachmentID", &Graph::AttachmentID),
      cspwire::Field(6, "BootGeneration", &Graph::BootGeneration),
      cspwire::Field(7, "ConsentRecordID", &Graph::ConsentRecordID),
      cspwire::Field(8, "AuditRecordID", &Graph::AuditRecordID),
      cspwire::Field(9, "BindingRecordHash", &Graph::BindingRecordHash),
      cspwire::Field(10, "ChannelSlotID", &Graph::ChannelSlotID, cspwire::kOmitEmpty),
      cspwire::Field(11, "RegistrationRecordID", &Graph::RegistrationRecordID, cspwire::kOmitEmpty),
      cspwire::Field(12, "BindingRecordID", &Graph::BindingRecordID, cspwire::kOmitEmpty),
      cspwire::Field(13, "ReceiptRecordID", &Graph::ReceiptRecordID, cspwire::kOmitEmpty),
      cspwire::Field(14, "AttachmentStateID", &Graph::AttachmentStateID, cspwire::kOmitEmpty),
  };
  bool operator==(const Graph&) const = default;
};

// One audit record of the credential history.
struct AuditReference {
  uint64_t Sequence = 0;
  uint64_t CredentialGeneration = 0;
  cspwire::ByteString RecordID;
  cspwire::ByteString Digest;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Sequence", &AuditReference::Sequence),
      cspwire::Field(2, "CredentialGeneration", &AuditReference::CredentialGeneration),
      cspwire::Field(3, "RecordID", &AuditReference::RecordID),
      cspwire::Field(4, "Digest", &AuditReference::Digest),
  };
  bool operator==(const AuditReference&) const = default;
};

struct Head {
  std::string Domain;
  std::string Realm;
  cspwire::ByteString AgentFingerprint;
  cspwire::ByteString CompanionFingerprint;
  Graph Active;
  Graph Pending;
  Graph Retired;
  cspwire::ByteString AuditArchiveDigest;
  uint64_t AuditArchiveCount = 0;
  cspwire::List<AuditReference> RecentAudits;
  uint64_t ClosedThroughGeneration = 0;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &Head::Domain),
      cspwire::Field(2, "Realm", &Head::Realm),
      cspwire::Field(3, "AgentFingerprint", &Head::AgentFingerprint),
      cspwire::Field(4, "CompanionFingerprint", &Head::CompanionFingerprint),
      cspwire::Field(5, "Active", &Head::Active),
      cspwire::Field(6, "Pending", &Head::Pending),
      cspwire::Field(7, "Retired", &Head::Retired),
      cspwire::Field(8, "AuditArchiveDigest", &Head::AuditArchiveDigest, cspwire::kOmitEmpty),
      cspwire::Field(9, "AuditArchiveCount", &Head::AuditArchiveCount, cspwire::kOmitEmpty),
      cspwire::Field(10, "RecentAudits", &Head::RecentAudits, cspwire::kOmitEmpty),
      cspwire::Field(11, "ClosedThroughGeneration", &Head::ClosedThroughGeneration,
                     cspwire::kOmitEmpty),
  };
  bool operator==(const Head&) const = default;

  base::Status Validate() const;
  // Highest of the active, pending, retired and closed-through generations.
  base::Result<uint64_t> GenerationHighWater() const;
  // Raises the closed-through generation to `generation` if it is lower.
  base::Status CloseThrough(uint64_t generation);
  // Appends an audit reference and folds the oldest into the archive digest once more than 16
  // are held.
  base::Status ArchiveAudit(uint64_t credential_generation, base::ByteSpan record_id,
                            base::ByteSpan digest);
  bool Matches(std::string_view realm, base::ByteSpan agent_fingerprint,
               base::ByteSpan companion_fingerprint) const;
};

// The vault record id of the head of one (kind, realm, agent, Companion); the inputs are hashed
// as given.
std::array<uint8_t, 32> RecordID(std::string_view kind, std::string_view realm,
                                 base::ByteSpan agent_fingerprint,
                                 base::ByteSpan companion_fingerprint);

base::Result<base::Bytes> Encode(const Head& head);
base::Result<Head> Decode(base::ByteSpan bytes);
// The generation for a new pending credential.
base::Result<uint64_t> NextGeneration(const Head& head);

base::Status validateGraph(bool channel_slot_required, const Graph& graph);
bool emptyGraph(const Graph& graph);

}  // namespace cspcredentialhead

#endif  // COMPANION_E2EE_CSPCREDENTIALHEAD_HEAD_H_
