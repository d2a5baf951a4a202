/*
 * Builds the credentials, head graphs and login commits that the agent vault tests store and
 * compare. The constructor runs both enrolments and keeps their results; the const methods then
 * derive fresh values from them, so a test may alter what it gets without touching another test's
 * data. GraphOf and CommitFor use the same filler values, so that a graph and a commit made for
 * one credential and slot agree.
 */
#include "companion-e2ee/cspagentvault/test_world.h"

#include "companion-e2ee/cspagentvault/internal_fixture.h"
#include "companion-e2ee/cspwire/exact.h"
#include "testing/companion/login/companion_enrollment.h"

namespace cspagentvault::testing {
namespace {

using detail::Must;

cspwire::ByteString Bytes(base::ByteSpan bytes) { return cspwire::ByteString(bytes); }

// Input of any other length gives 32 zero bytes instead of an error or an overrun.
Id Array32(base::ByteSpan bytes) {
  Id out{};
  if (bytes.size() == 32) std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

}  // namespace

// Made on first use and never destroyed, so no test can meet it half torn down at exit.
World& World::Get() {
  static World* world = new World();
  return *world;
}

// The order matters: the sample agent is made for the Companion, and both enrolments need the two
// of them. All draw on the one random_, so moving a step can change the values later steps get.
World::World() {
  companion_ = std::make_unique<companionlogin::LoginCompanion>(companion::CompanionIdentity{},
                                                                random_);
  agent_ = cspenroll::testing::SampleAgent(*companion_);
  for (const uint64_t generation : {2, 3}) {
    auto enrollment = companion_->BeginEnrollment(
        agent_.join, {.now_ms = kNowMS - 5000, .credential_generation = generation});
    auto run = Must(cspenroll::testing::Enroll(*companion_, *enrollment, agent_, false, random_,
                                               /*stop_before_ack=*/generation == 3),
                    "enrolment");
    (generation == 2 ? first_ : second_) = std::move(run);
  }
  agent_binding_ = csploginflow::testing::AgentBindingOf(agent_);
  companion_binding_ = csploginflow::testing::CompanionBindingOf(*companion_);
  other_companion_ = detail::OtherCompanionBinding(*companion_);
}

// Fills in what both generations share, as a credential without recovery. Marshalling failures go
// through Must, since a World without its bindings is of no use to a test.
Credential World::From(const cspenroll::testing::EnrollmentRun& run) const {
  Credential c;
  c.Domain = std::string(kCredentialDomain);
  c.State = std::string(kStateActive);
  c.AgentBinding = Bytes(Must(cspwire::MarshalExact(agent_binding_), "agent binding"));
  // Takes exactly 64 bytes, so the secret key's buffer must hold at least that many.
  c.AgentPrivate = Bytes(base::ByteSpan(agent_.keys.secret_key.data(), 64));
  c.CompanionBinding = Bytes(Must(cspwire::MarshalExact(companion_binding_), "Companion binding"));
  c.OpaqueCredential = Bytes(agent_.credential);
  c.LoginHandle = run.consent.LoginHandle;
  c.RequestedGrant = run.consent.EffectiveGrantDigest;
  c.OpaqueClientIdentity = Bytes(run.binding.ClientIdentity);
  c.OpaqueServerIdentity = Bytes(run.binding.ServerIdentity);
  c.OpaqueContext = Bytes(run.binding.Context);
  c.CredentialIdentifier = Bytes(run.binding.CredentialIdentifier);
  c.CredentialGeneration = run.consent.CredentialGeneration;
  c.BindingRecordHash = run.receipt.Body.BindingRecordHash;
  c.ConsentRecordHash = run.consent.ConsentRecordHash;
  c.ServerSetupGeneration = run.consent.ServerSetupGeneration;
  c.ServerSetupID = run.consent.ServerSetupID;
  // Set to Empty() explicitly, not left as constructed. Second later overwrites five of these; the
  // channel slot and the last transcript hash stay empty in both credentials.
  for (cspwire::ByteString* empty :
       {&c.RecoveryEnrollmentID, &c.RecoveryCommitNonce, &c.RecoveryReceiptHash, &c.AttachmentID,
        &c.ChannelSlotID, &c.LastTranscriptHash, &c.AuthorizedReceipt}) {
    *empty = cspwire::ByteString::Empty();
  }
  c.UpdatedAtMS = kNowMS;
  return c;
}

Credential World::First() const { return From(first_); }

// The recovery fields come from SecondRecovery, so the credential and the reference a test
// compares it with cannot drift apart.
Credential World::Second() const {
  Credential c = From(second_);
  const csploginflow::RecoveryReference r = SecondRecovery();
  c.RecoveryEnrollmentID = Bytes(r.EnrollmentID);
  c.RecoveryCommitNonce = Bytes(r.ClientCommitNonce);
  c.RecoveryReceiptHash = Bytes(r.ReceiptHash);
  c.AuthorizedReceipt = Bytes(second_.receipt_bytes);
  c.AttachmentID = second_.receipt.Body.AttachmentID;
  return c;
}

csploginflow::RecoveryReference World::SecondRecovery() const {
  csploginflow::RecoveryReference r;
  r.EnrollmentID = Array32(second_.consent.EnrollmentID);
  r.ClientCommitNonce = Array32(second_.client_commit_nonce);
  r.ReceiptHash = second_.receipt.Hash;
  return r;
}

cspcredentialhead::Graph World::GraphOf(const Credential& c, uint8_t slot) const {
  cspcredentialhead::Graph g;
  g.Generation = c.CredentialGeneration;
  g.CredentialIdentifier = c.CredentialIdentifier;
  g.LoginHandle = c.LoginHandle;
  // A made-up identifier that differs by generation: 32 bytes of 0xE2 for generation 2 and of 0xE3
  // for generation 3. It is not the enrolment's real one.
  g.EnrollmentID = Filled(32, static_cast<uint8_t>(0xE0 + c.CredentialGeneration));
  // First has no attachment, so it gets the same 0xA7 filler that CommitFor uses.
  g.AttachmentID = c.AttachmentID.size() == 32 ? c.AttachmentID : Filled(32, 0xA7);
  g.BootGeneration = Filled(16, 0xB0);
  g.BindingRecordHash = c.BindingRecordHash;
  if (slot != 0) g.ChannelSlotID = Filled(32, slot);
  return g;
}

csploginflow::AgentCommit World::CommitFor(const Credential& c, uint8_t slot,
                                           uint64_t channel_generation) const {
  csploginflow::AgentCommit commit;
  commit.LoginHandle = Array32(c.LoginHandle);
  // A 32-byte attachment is copied and an empty one becomes 0xA7 filler; any other length leaves
  // zeros.
  commit.AttachmentID = c.AttachmentID.size() == 32 ? Array32(c.AttachmentID) : Id{};
  if (c.AttachmentID.empty()) commit.AttachmentID.fill(0xA7);
  // Slot 2 gives 32 bytes of 0x02, the same identifier GraphOf makes for slot 2.
  commit.ChannelSlotID.fill(slot);
  commit.ChannelGeneration = channel_generation;
  commit.TranscriptHash.fill(0x7A);
  commit.ConsentRecordHash = Array32(c.ConsentRecordHash);
  commit.EffectiveGrantDigest = Array32(c.RequestedGrant);
  return commit;
}

}  // namespace cspagentvault::testing
