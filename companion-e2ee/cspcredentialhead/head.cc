/*
 * Enforces the rules of a credential head: up to three graphs ordered by generation, a mark for
 * closed generations, and a bounded audit list whose older entries are folded into a running hash.
 * Validate holds the rules, and encoding, decoding and the generation methods go through it, so a
 * head that breaks one is refused. Generations only move forward: NextGeneration offers one more
 * than the highest recorded, which is exactly what Validate demands of a pending graph.
 * ArchiveAudit does not validate the head and relies on its count and list already agreeing.
 */
#include "companion-e2ee/cspcredentialhead/head.h"

#include <algorithm>

#include "base/primitives/hash.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspcredentialhead {
namespace {

// The largest value that fits a signed 64-bit integer. It bounds audit sequences and the archive
// count as well as generations.
constexpr uint64_t kMaxGeneration = (uint64_t{1} << 63) - 1;
// Each label opens the input of one kind of hash, so a record ID and an archive digest never hash
// the same bytes. Changing a label changes every value derived with it.
constexpr std::string_view kRecordIDLabel = "TW credential head record id v1";
constexpr std::string_view kAuditArchiveLabel = "TW credential audit archive v1";

bool InRange(uint64_t value) { return value >= 1 && value <= kMaxGeneration; }
bool Exactly(const cspwire::ByteString& bytes, size_t size) { return bytes.size() == size; }
bool EmptyOr32(const cspwire::ByteString& bytes) { return bytes.empty() || bytes.size() == 32; }
// Generation 0 marks an absent graph, which is why InRange starts at 1.
bool Present(const Graph& graph) { return graph.Generation != 0; }

// 258 becomes 00 00 00 00 00 00 01 02. The bytes are appended, so a reused buffer must be cleared
// first.
void AppendBigEndian(base::Bytes& out, uint64_t value) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// One length-prefixed part: its length as 8 bytes big-endian, then its bytes.
void writePart(primitives::Sha256Hasher& hash, base::ByteSpan bytes) {
  // The prefix keeps the boundaries between parts: "ab" then "c" hashes differently from "a" then
  // "bc". An empty part still adds eight zero bytes.
  base::Bytes length;
  AppendBigEndian(length, bytes.size());
  hash.Update(length);
  hash.Update(bytes);
}

void WriteLabel(primitives::Sha256Hasher& hash, std::string_view label) {
  hash.Update(base::AsBytes(label));
  const uint8_t zero = 0;
  hash.Update({&zero, 1});
}

// The highest generation the head records; `pending` says whether a pending graph counts.
uint64_t Highest(const Head& head, bool pending) {
  // Absent graphs have generation 0 and so drop out of the maximum; a head with nothing recorded
  // gives 0.
  uint64_t highest =
      std::max({head.Active.Generation, head.Retired.Generation, head.ClosedThroughGeneration});
  if (pending) highest = std::max(highest, head.Pending.Generation);
  return highest;
}

}  // namespace

// An absent graph must carry no leftover data. A field added to Graph needs a test here, or
// Validate would let it through on an absent graph.
bool emptyGraph(const Graph& graph) {
  return graph.Generation == 0 && graph.CredentialIdentifier.empty() && graph.LoginHandle.empty() &&
         graph.EnrollmentID.empty() && graph.AttachmentID.empty() && graph.BootGeneration.empty() &&
         graph.ConsentRecordID.empty() && graph.AuditRecordID.empty() &&
         graph.BindingRecordHash.empty() && graph.ChannelSlotID.empty() &&
         graph.RegistrationRecordID.empty() && graph.BindingRecordID.empty() &&
         graph.ReceiptRecordID.empty() && graph.AttachmentStateID.empty();
}

base::Status validateGraph(bool channel_slot_required, const Graph& graph) {
  // The flag works both ways: without it the slot must be empty, not merely optional.
  const bool slot_ok =
      channel_slot_required ? Exactly(graph.ChannelSlotID, 32) : graph.ChannelSlotID.empty();
  if (!InRange(graph.Generation) || !Exactly(graph.CredentialIdentifier, 32) ||
      !Exactly(graph.LoginHandle, 32) || !Exactly(graph.EnrollmentID, 32) ||
      !Exactly(graph.AttachmentID, 32) || !Exactly(graph.BootGeneration, 16) ||
      !EmptyOr32(graph.ConsentRecordID) || !EmptyOr32(graph.AuditRecordID) ||
      !Exactly(graph.BindingRecordHash, 32) || !slot_ok || !EmptyOr32(graph.RegistrationRecordID) ||
      !EmptyOr32(graph.BindingRecordID) || !EmptyOr32(graph.ReceiptRecordID) ||
      !EmptyOr32(graph.AttachmentStateID)) {
    return base::Fail("credential graph rejected");
  }
  return base::Ok();
}

base::Status Head::Validate() const {
  if (Domain != kDomain || Realm.empty() || Realm.size() > 128 || !Exactly(AgentFingerprint, 32) ||
      !Exactly(CompanionFingerprint, 32)) {
    return base::Fail("credential head identity rejected");
  }
  for (const Graph* graph : {&Active, &Pending, &Retired}) {
    if (!Present(*graph) && !emptyGraph(*graph)) {
      return base::Fail("credential head empty graph rejected");
    }
  }
  // An active graph needs a channel slot and a pending one must have none, so a pending graph
  // cannot become active unchanged.
  if ((Present(Active) && !validateGraph(true, Active)) ||
      (Present(Pending) && !validateGraph(false, Pending))) {
    return base::Fail("credential head graph rejected");
  }
  if (Present(Retired) && !validateGraph(true, Retired)) {
    return base::Fail("credential head retired graph rejected");
  }
  if (ClosedThroughGeneration > kMaxGeneration) {
    return base::Fail("credential head generation rejected");
  }
  if (Present(Pending)) {
    // With Active at 4, Retired at 3 and closure through 6, the pending generation must be 7.
    // Pending is left out of the maximum because it is what is being compared.
    const uint64_t highest = Highest(*this, false);
    if (highest >= kMaxGeneration || Pending.Generation != highest + 1) {
      return base::Fail("credential head generation rejected");
    }
  }
  if (Present(Active) && Present(Pending) &&
      (base::ConstantTimeEqual(Pending.CredentialIdentifier, Active.CredentialIdentifier) ||
       base::ConstantTimeEqual(Pending.LoginHandle, Active.LoginHandle))) {
    return base::Fail("credential head replacement identity rejected");
  }
  if (Present(Retired) && (!Present(Active) || Active.Generation <= Retired.Generation)) {
    return base::Fail("credential head retired generation rejected");
  }
  // Count and digest are either both unset or both set. The list size is bounded before it is
  // subtracted, and the last test keeps the newest sequence, count plus size, within
  // kMaxGeneration.
  if ((AuditArchiveCount == 0) != AuditArchiveDigest.empty() || !EmptyOr32(AuditArchiveDigest) ||
      RecentAudits.size() > kMaxRecentAudits ||
      AuditArchiveCount > kMaxGeneration - RecentAudits.size()) {
    return base::Fail("credential audit archive rejected");
  }
  // With 5 entries archived the list must start at 6. The loop below then requires steps of
  // exactly one, so no entry can be missing or repeated.
  if (!RecentAudits.empty() && RecentAudits[0].Sequence != AuditArchiveCount + 1) {
    return base::Fail("credential audit sequence rejected");
  }
  for (size_t i = 0; i < RecentAudits.size(); ++i) {
    const AuditReference& audit = RecentAudits[i];
    if (!InRange(audit.Sequence) || !InRange(audit.CredentialGeneration) ||
        !Exactly(audit.RecordID, 32) || !Exactly(audit.Digest, 32) ||
        (i > 0 && audit.Sequence != RecentAudits[i - 1].Sequence + 1)) {
      return base::Fail("credential audit reference rejected");
    }
  }
  return base::Ok();
}

base::Result<uint64_t> Head::GenerationHighWater() const {
  if (!Validate()) return base::Fail("credential head rejected");
  return Highest(*this, true);
}

base::Status Head::CloseThrough(uint64_t generation) {
  // A generation below the pending one is at most the current highest, so pending stays at highest
  // plus one. Without a pending graph the mark may pass every graph: closing through 9 makes
  // NextGeneration return 10.
  if (!InRange(generation) || !Validate() ||
      (Present(Pending) && generation >= Pending.Generation)) {
    return base::Fail("credential generation closure rejected");
  }
  // Closing through a lower generation than before succeeds and leaves the mark where it was.
  ClosedThroughGeneration = std::max(ClosedThroughGeneration, generation);
  return Validate();
}

base::Status Head::ArchiveAudit(uint64_t credential_generation, base::ByteSpan record_id,
                                base::ByteSpan digest) {
  if (credential_generation == 0 || record_id.size() != 32 || digest.size() != 32 ||
      base::AllZero(record_id) || base::AllZero(digest)) {
    return base::Fail("credential audit reference rejected");
  }
  const uint64_t held = RecentAudits.size();
  // std::min keeps the subtraction from wrapping. Passing this test means the sequence assigned
  // below, count plus held plus one, is at most kMaxGeneration.
  if (AuditArchiveCount >= kMaxGeneration - std::min(held, kMaxGeneration) ||
      credential_generation > kMaxGeneration) {
    return base::Fail("credential audit sequence exhausted");
  }
  // With 5 archived and 3 held, the new entry gets sequence 9.
  RecentAudits.push_back(
      AuditReference{AuditArchiveCount + held + 1, credential_generation, record_id, digest});
  // Folds the oldest entry into the digest together with the previous digest, so the result
  // depends on every archived entry and their order. The first fold hashes an empty previous
  // digest. Raising the count while removing the front entry keeps the first remaining sequence at
  // count plus one.
  if (RecentAudits.size() > kMaxRecentAudits) {
    const AuditReference& oldest = RecentAudits[0];
    primitives::Sha256Hasher hash;
    WriteLabel(hash, kAuditArchiveLabel);
    writePart(hash, AuditArchiveDigest);
    base::Bytes number;
    AppendBigEndian(number, oldest.Sequence);
    writePart(hash, number);
    number.clear();
    AppendBigEndian(number, oldest.CredentialGeneration);
    writePart(hash, number);
    writePart(hash, oldest.RecordID);
    writePart(hash, oldest.Digest);
    AuditArchiveDigest = hash.Final();
    ++AuditArchiveCount;
    // The removal comes last because `oldest` refers into the list and is hashed above.
    std::vector<AuditReference>& audits = RecentAudits.Mutable();
    audits.erase(audits.begin());
  }
  return base::Ok();
}

bool Head::Matches(std::string_view realm, base::ByteSpan agent_fingerprint,
                   base::ByteSpan companion_fingerprint) const {
  // Both fingerprints are compared before the results are combined, so a mismatch in the first
  // does not skip the second.
  const bool agent = base::ConstantTimeEqual(AgentFingerprint, agent_fingerprint);
  const bool companion = base::ConstantTimeEqual(CompanionFingerprint, companion_fingerprint);
  return realm == Realm && agent && companion;
}

// The same kind, realm and fingerprints always give the same ID. The inputs are hashed as given,
// without any check, and swapping the two fingerprints gives a different ID.
std::array<uint8_t, 32> RecordID(std::string_view kind, std::string_view realm,
                                 base::ByteSpan agent_fingerprint,
                                 base::ByteSpan companion_fingerprint) {
  primitives::Sha256Hasher hash;
  WriteLabel(hash, kRecordIDLabel);
  writePart(hash, base::AsBytes(kind));
  writePart(hash, base::AsBytes(realm));
  writePart(hash, agent_fingerprint);
  writePart(hash, companion_fingerprint);
  return hash.Final();
}

base::Result<base::Bytes> Encode(const Head& head) {
  TW_RETURN_IF_ERROR(head.Validate());
  return cspwire::MarshalExact(head);
}

base::Result<Head> Decode(base::ByteSpan bytes) {
  Head head;
  // The bytes must parse and the head must also pass Validate; both failures give the same error,
  // so the caller cannot tell them apart.
  if (!cspwire::UnmarshalExact(bytes, head) || !head.Validate()) {
    return base::Fail("credential head rejected");
  }
  return head;
}

// Reserves nothing: repeated calls return the same number until the head changes. While a graph is
// pending its generation is already taken, so the call fails. An otherwise valid head with no
// generations yet yields 1.
base::Result<uint64_t> NextGeneration(const Head& head) {
  const base::Error unavailable("credential generation unavailable");
  if (!head.Validate() || Present(head.Pending)) return base::Fail(unavailable);
  const uint64_t highest = Highest(head, false);
  if (highest >= kMaxGeneration) return base::Fail(unavailable);
  return highest + 1;
}

}  // namespace cspcredentialhead
