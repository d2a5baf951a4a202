/*
 * Tests the bind messages, the MAC helper and the agent's checks of the Companion's three
 * messages. Most cases sit in one table: each starts from Valid(), edits a message or an
 * expectation, and lists the error text wanted from each check. Verify() encodes the edited
 * messages in protocol order and feeds the bytes of each into the MACs of the later ones, so a
 * fault in one message does not by itself make the next one fail. Separate tests cover malformed
 * wrappers and the agent's own encoders.
 */
#include "companion-e2ee/csplogin/confirmation.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/primitives/ed25519.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/csplogin/bind_message.h"
#include "companion-e2ee/csplogin/login_profile.h"
#include "companion-e2ee/csplogin/test_fixture.h"
#include "companion-e2ee/cspwire/exact.h"

namespace csplogin {
namespace {

using testing::kT;
using testing::Text;

// The two keys have different bytes, so using one side's key for the other's message changes the
// MAC.
const base::Bytes kAgentKey(64, 0xA6);
const base::Bytes kCompanionKey(64, 0xC6);
// The earlier messages as they crossed the channel; only their bytes matter here.
const base::Bytes kAgentBind(90, 0x01), kCompanionBind(90, 0x02), kFinished(120, 0x03),
    kAck(120, 0x06);
// The four values differ from each other, so a check that mixed up two fields would fail the valid
// case.
const base::Bytes kConsent(32, 0x0C), kGrant(32, 0x06), kAttachment(32, 0xA7), kSlot(32, 0x57);
// Not 0, which the committed check refuses whatever is expected.
constexpr uint64_t kGeneration = 4;

TEST(BindTest, RolesInputsAndRefusals) {
  // Fixed seeds give the same two key pairs on every run.
  auto agent = primitives::Ed25519KeyPairFromSeed(base::Bytes(32, 1));
  auto companion = primitives::Ed25519KeyPairFromSeed(base::Bytes(32, 2));
  // A role outside the enum and a T of 32 bytes are both refused as bad inputs.
  EXPECT_EQ(Text(EncodeBind(static_cast<Role>(2), kT, agent->secret_key)),
            "bounded login PoP inputs required");
  EXPECT_EQ(Text(EncodeBind(Role::kAgent, base::Bytes(32, 1), agent->secret_key)),
            "bounded login PoP inputs required");

  auto bind = EncodeBind(Role::kCompanion, kT, companion->secret_key);
  ASSERT_EQ(Text(bind), "ok");
  EXPECT_EQ(Text(VerifyBind(Role::kCompanion, *bind, kT, companion->public_key)), "ok");
  // The message is well formed and only the key is wrong, so the refusal comes from the signature,
  // not from the bind's form.
  EXPECT_EQ(Text(VerifyBind(Role::kCompanion, *bind, kT, agent->public_key)),
            "login PoP signature rejected");
  // Another role's kind, another T, a trailing byte.
  EXPECT_EQ(Text(VerifyBind(Role::kAgent, *bind, kT, companion->public_key)),
            "login PoP bind rejected");
  EXPECT_EQ(Text(VerifyBind(Role::kCompanion, *bind, base::Bytes(64, 0x55), companion->public_key)),
            "login PoP bind rejected");
  base::Bytes trailing = *bind;
  trailing.push_back(0);
  EXPECT_EQ(Text(VerifyBind(Role::kCompanion, trailing, kT, companion->public_key)),
            "login PoP bind rejected");
  // A 31-byte public key is reported as a bad input, apart from a rejected bind or signature.
  EXPECT_EQ(Text(VerifyBind(Role::kCompanion, *bind, kT, base::Bytes(31, 1))),
            "bounded login PoP inputs required");

  // The signature covers the role name: the agent's signature made as the agent does not pass as
  // the Companion's even under the same kind and key.
  BindMessage message;
  // Takes the agent's genuine message apart so that only its kind changes; the signature stays as
  // it was made.
  ASSERT_TRUE(cspwire::UnmarshalExact(*EncodeBind(Role::kAgent, kT, agent->secret_key), message));
  // With the Companion's kind the message passes the form checks, and the agent's key is the right
  // one for the signature. The role name in the signed bytes is then all that is left to refuse
  // it.
  message.Kind = kCompanionBindKind;
  EXPECT_EQ(
      Text(VerifyBind(Role::kCompanion, *cspwire::MarshalExact(message), kT, agent->public_key)),
      "login PoP signature rejected");
}

TEST(ConfirmationMacTest, InputBounds) {
  // One byte short of the 64-byte key, then a 32-byte T: each is enough for a refusal with no
  // parts at all.
  EXPECT_EQ(Text(confirmationMAC(base::Bytes(63, 1), kAgentFinishedLabel, kT, {})),
            "64-byte login confirmation inputs required");
  EXPECT_EQ(Text(confirmationMAC(kAgentKey, kAgentFinishedLabel, base::Bytes(32, 1), {})),
            "64-byte login confirmation inputs required");
  // The encoder passes on the error of confirmationMAC instead of one of its own.
  EXPECT_EQ(Text(EncodeAgentFinished(base::Bytes(32, 1), kT, kAgentBind, kCompanionBind)),
            "64-byte login confirmation inputs required");
  // The parts are run together without separators.
  base::Bytes ab = kAgentBind;
  // Hashing the two binds as one buffer must give the digest of the two separate parts.
  base::Append(ab, kCompanionBind);
  EXPECT_EQ(messageDigest({kAgentBind, kCompanionBind}), primitives::Sha512(ab));
}

// The three messages the Companion sends after agent finished, built by the rules; each case
// changes one of them and names what the agent's check must say.
struct Messages {
  ReconciliationBody reconciliation;
  // Set when the MAC is to be taken over something other than the body.
  std::function<base::Bytes(const base::Bytes& body, const base::Bytes& wrapper)> mac_input;
  // A null MAC here asks Verify() to compute the right one; a case that sets it has its own value
  // sent.
  ReadyMessage ready;
  CommittedBody committed;
  // What the agent expects, kept apart from the messages so that a case can change one side only.
  base::Bytes expected_consent = kConsent;
  uint64_t expected_generation = kGeneration;
  // Selects the committed check that requires an application instead of the one that allows none.
  bool adopt = false;
};

// A login with nothing to report and no application to adopt, which passes all three checks. The
// ready MAC is left unset for Verify() to fill in.
Messages Valid() {
  Messages m;
  ReconciliationBody& r = m.reconciliation;
  internal::SetLoginHeader(r, kReconciliationKind, kT);
  r.Status = kStatusNeutral;
  // Sets the eight optional fields to empty, not null; the case NullFieldsAreAbsent covers a null
  // one.
  for (cspwire::ByteString* f :
       {&r.EnrollmentID, &r.ClientCommitNonce, &r.ReceiptHash, &r.AuthorizedReceipt, &r.Status2Core,
        &r.RetryCapabilitySHA256, &r.RetryRelease, &r.RetryWaitingObservation}) {
    *f = cspwire::ByteString::Empty();
  }
  internal::SetLoginHeader(m.ready, kReadyKind, kT);
  m.ready.ConsentRecordHash = kConsent;
  m.ready.EffectiveGrantDigest = kGrant;
  CommittedBody& c = m.committed;
  internal::SetLoginHeader(c, kCommittedKind, kT);
  c.AttachmentID = kAttachment;
  c.ChannelSlotID = kSlot;
  c.ChannelGeneration = kGeneration;
  c.ConsentRecordHash = kConsent;
  c.EffectiveGrantDigest = kGrant;
  return m;
}

// The defaults let a case name only what fails: {kRecBody} still wants "ok" from the other two
// checks, and {"ok", kReady} wants it from the last.
struct Verdicts {
  std::string reconciliation = "ok", ready = "ok", committed = "ok";
};

// Plays the Companion, then the agent, for each message in turn. All three checks run even if an
// earlier one refuses, so each case also shows which checks its edit leaves alone.
Verdicts Verify(const Messages& m) {
  Verdicts v;
  const base::Bytes rec_body = *cspwire::MarshalExact(m.reconciliation);
  // Encoded once with a zero MAC, to give mac_input a whole wrapper to work on before the real MAC
  // exists.
  AuthenticatedBody rec_wrapper{rec_body, base::Bytes(64, 0)};
  const base::Bytes unsigned_wrapper = *cspwire::MarshalExact(rec_wrapper);
  const base::Bytes mac_input = m.mac_input ? m.mac_input(rec_body, unsigned_wrapper) : rec_body;
  // Key and T have valid sizes, so the result can be read without a test.
  rec_wrapper.MAC = base::ToBytes(*confirmationMAC(
      kCompanionKey, kReconciliationLabel, kT, {kAgentBind, kCompanionBind, kFinished, mac_input}));
  const base::Bytes reconciliation = *cspwire::MarshalExact(rec_wrapper);
  v.reconciliation = Text(VerifyReconciliation(kCompanionKey, reconciliation, kT, kAgentBind,
                                               kCompanionBind, kFinished));

  ReadyMessage ready = m.ready;
  // This MAC covers the constants, not the fields of m.ready. A case that changes a field
  // therefore keeps a MAC that matches the expectation, and only the field comparison can refuse
  // it.
  if (ready.MAC.IsNull()) {
    ready.MAC = base::ToBytes(*confirmationMAC(
        kCompanionKey, kReadyLabel, kT,
        {kAgentBind, kCompanionBind, kFinished, reconciliation, kConsent, kGrant}));
  }
  // These bytes go into the committed MAC even when the ready check refuses them, as both sides
  // saw the same message.
  const base::Bytes ready_bytes = *cspwire::MarshalExact(ready);
  v.ready = Text(VerifyCompanionReady(kCompanionKey, ready_bytes, kT, kAgentBind, kCompanionBind,
                                      {kFinished, reconciliation, m.expected_consent, kGrant}));

  const base::Bytes committed_body = *cspwire::MarshalExact(m.committed);
  // Taken over the edited body, so the MAC is right in every case and a refusal must come from the
  // wrapper or body rules.
  const auto mac = confirmationMAC(
      kCompanionKey, kCommittedLabel, kT,
      {kAgentBind, kCompanionBind, kFinished, reconciliation, ready_bytes, kAck, committed_body});
  const base::Bytes committed =
      *cspwire::MarshalExact(AuthenticatedBody{committed_body, base::ToBytes(*mac)});
  // The values follow the order in which CommittedExpectation declares its members; as all are
  // byte spans, the compiler would not notice a swap.
  const CommittedExpectation expected{kFinished,   reconciliation, ready_bytes,        kAck,
                                      kAttachment, kSlot,          m.expected_consent, kGrant};
  v.committed =
      m.adopt ? Text(VerifyCompanionCommittedWithApplication(kCompanionKey, committed, kT,
                                                             kAgentBind, kCompanionBind,
                                                             m.expected_generation, expected))
              : Text(verifyCompanionCommitted(kCompanionKey, committed, kT, kAgentBind,
                                              kCompanionBind, m.expected_generation, expected));
  return v;
}

// The name becomes part of the test's name, so it must be unique and made of letters and digits.
struct Case {
  const char* name;
  std::function<void(Messages&)> edit;
  Verdicts want;
};

class ConfirmationTableTest : public ::testing::TestWithParam<Case> {};

TEST_P(ConfirmationTableTest, Verdicts) {
  // Each case edits its own fresh set, so no edit reaches another case.
  Messages m = Valid();
  GetParam().edit(m);
  const Verdicts got = Verify(m);
  EXPECT_EQ(got.reconciliation, GetParam().want.reconciliation);
  EXPECT_EQ(got.ready, GetParam().want.ready);
  EXPECT_EQ(got.committed, GetParam().want.committed);
}

// These must equal the texts of the matching sentinels in confirmation.h, as the verdicts are
// compared as strings.
const char* kRecBody = "reconciliation body rejected";
const char* kRecWrapper = "reconciliation wrapper rejected";
const char* kReady = "companion login ready rejected";
const char* kCommittedBody = "committed body rejected";
const char* kAdoption = "committed Application adoption binding rejected";

// A complete recovery with the receipt at its 4096-byte limit, so the valid case tests the upper
// bound as well.
void Recovery(ReconciliationBody& r) {
  r.Status = kStatusCommittedRecovery;
  r.EnrollmentID = base::Bytes(32, 1);
  r.ClientCommitNonce = base::Bytes(32, 2);
  r.ReceiptHash = base::Bytes(32, 3);
  r.AuthorizedReceipt = base::Bytes(4096, 4);
}

// An indirect retry with each field at its largest size: with T the byte fields come to 5216
// bytes. One more byte in any of them must be refused.
void Retry(ReconciliationBody& r) {
  r.Status = kStatusRetry;
  r.Status2Core = base::Bytes(1024, 5);
  r.RetryCapabilitySHA256 = base::Bytes(32, 6);
  r.RetryRelease = base::Bytes(3072, 7);
  r.RetryWaitingObservation = base::Bytes(1024, 8);
}

// The target is at its 512-byte limit. The digest is a true SHA-256 of it, though the checks under
// test look only at its size.
void Adopt(CommittedBody& c) {
  c.ApplicationAdoptionTarget = base::Bytes(512, 0x7A);
  c.ApplicationAdoptionTargetSHA256 = primitives::Sha256(c.ApplicationAdoptionTarget);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, ConfirmationTableTest,
    ::testing::Values(
        Case{"AllValid", [](Messages&) {}, {}},
        // Reconciliation.
        Case{"CommittedRecovery", [](Messages& m) { Recovery(m.reconciliation); }, {}},
        Case{"RecoveryWithTwoFields",
             [](Messages& m) {
               Recovery(m.reconciliation);
               // Three of the four recovery fields remain, which is still not enough for status 1.
               m.reconciliation.ReceiptHash = cspwire::ByteString::Empty();
             },
             {kRecBody}},
        Case{"NeutralWithAReceipt",
             [](Messages& m) { m.reconciliation.AuthorizedReceipt = base::Bytes(10, 1); },
             {kRecBody}},
        Case{"RecoveryWithDirectRetry",
             [](Messages& m) {
               Recovery(m.reconciliation);
               // The recovery fields are complete, so only the rule against retry data outside
               // status 2 can refuse this.
               m.reconciliation.DirectRetry = true;
             },
             {kRecBody}},
        Case{"LargestRetry", [](Messages& m) { Retry(m.reconciliation); }, {}},
        Case{"DirectRetry",
             [](Messages& m) {
               m.reconciliation.Status = kStatusRetry;
               // A single byte of core is enough, as the rule asks only that it is not empty.
               m.reconciliation.Status2Core = base::Bytes(1, 5);
               m.reconciliation.DirectRetry = true;
             },
             {}},
        Case{"DirectRetryWithARelease",
             [](Messages& m) {
               Retry(m.reconciliation);
               // The records that Retry() filled in are required without the flag and forbidden
               // with it.
               m.reconciliation.DirectRetry = true;
             },
             {kRecBody}},
        Case{"RetryWithoutCapabilityDigest",
             [](Messages& m) {
               Retry(m.reconciliation);
               m.reconciliation.RetryCapabilitySHA256 = cspwire::ByteString::Empty();
             },
             {kRecBody}},
        Case{"RetryWithoutCore",
             [](Messages& m) {
               Retry(m.reconciliation);
               m.reconciliation.Status2Core = cspwire::ByteString::Empty();
             },
             {kRecBody}},
        Case{"OversizedRelease",
             [](Messages& m) {
               Retry(m.reconciliation);
               // One byte over the field's limit, while the body stays well inside its own 9216
               // bytes, so the error is the body's and not the wrapper's.
               m.reconciliation.RetryRelease = base::Bytes(3073, 7);
             },
             {kRecBody}},
        Case{"NeutralWithRetryData",
             [](Messages& m) { m.reconciliation.Status2Core = base::Bytes(3, 1); },
             {kRecBody}},
        Case{"StatusThree", [](Messages& m) { m.reconciliation.Status = 3; }, {kRecBody}},
        Case{"OtherTranscript",
             [](Messages& m) { m.reconciliation.TranscriptHash = base::Bytes(64, 0x55); },
             {kRecBody}},
        Case{"NullFieldsAreAbsent",
             [](Messages& m) { m.reconciliation.ReceiptHash = cspwire::ByteString::Null(); },
             {}},
        Case{"MacOverTheWholeWrapper",
             [](Messages& m) {
               // The message is well formed throughout, so it gets as far as the last step and
               // fails on the MAC alone.
               m.mac_input = [](const base::Bytes&, const base::Bytes& wrapper) { return wrapper; };
             },
             {"reconciliation MAC rejected"}},
        Case{"BodyBeyondItsBound",
             [](Messages& m) {
               Recovery(m.reconciliation);
               // The receipt alone exceeds the 9216-byte body bound. The wrapper is refused before
               // the body is decoded, so the receipt's own 4096-byte limit never comes into play.
               m.reconciliation.AuthorizedReceipt = base::Bytes(9300, 4);
             },
             {kRecWrapper}},
        // Ready.
        Case{"ReadyOfAnotherConsent",
             [](Messages& m) { m.ready.ConsentRecordHash = base::Bytes(32, 0xCC); },
             {"ok", kReady}},
        Case{"ReadyExpectingA31ByteConsent",
             [](Messages& m) { m.expected_consent = base::Bytes(31, 0x0C); },
             {"ok", kReady, kCommittedBody}},
        Case{"ReadyOfAnotherKind",
             [](Messages& m) { m.ready.Kind = kCommittedKind; },
             {"ok", kReady}},
        Case{"ReadyWithAForeignMac",
             [](Messages& m) { m.ready.MAC = base::Bytes(64, 1); },
             {"ok", kReady}},
        // Committed.
        Case{"CommittedWithAdoption", [](Messages& m) { Adopt(m.committed); }, {}},
        Case{"AdoptionRequiredAndNamed",
             [](Messages& m) {
               Adopt(m.committed);
               m.adopt = true;
             },
             {}},
        Case{"AdoptionRequiredButAbsent",
             [](Messages& m) { m.adopt = true; },
             {"ok", "ok", kAdoption}},
        Case{"TargetWithoutDigest",
             [](Messages& m) { m.committed.ApplicationAdoptionTarget = base::Bytes(10, 1); },
             {"ok", "ok", kCommittedBody}},
        Case{"DigestWithoutTarget",
             [](Messages& m) {
               m.committed.ApplicationAdoptionTargetSHA256 = base::Bytes(32, 1);
               // The pair breaks the body rules, but this entry point reports any failure as the
               // adoption error, so that is the text to expect.
               m.adopt = true;
             },
             {"ok", "ok", kAdoption}},
        Case{"TargetBeyond512",
             [](Messages& m) {
               Adopt(m.committed);
               // The digest of the 512-byte target stays in place at a valid size, so the target's
               // length is the only fault.
               m.committed.ApplicationAdoptionTarget = base::Bytes(513, 1);
             },
             {"ok", "ok", kCommittedBody}},
        Case{"GenerationOneMoreThanOffered",
             [](Messages& m) { m.committed.ChannelGeneration = kGeneration + 1; },
             {"ok", "ok", kCommittedBody}},
        Case{"GenerationBeyondSigned",
             [](Messages& m) {
               m.committed.ChannelGeneration = uint64_t{1} << 63;
               // Both sides are set to 2^63, so the values agree and only the upper limit on
               // generations can refuse the message.
               m.expected_generation = uint64_t{1} << 63;
             },
             {"ok", "ok", kCommittedBody}},
        Case{"OtherSlot",
             [](Messages& m) { m.committed.ChannelSlotID = base::Bytes(32, 0); },
             {"ok", "ok", kCommittedBody}},
        Case{"CommittedBodyBeyond2048",
             [](Messages& m) {
               Adopt(m.committed);
               // The 2000-byte suite and the 736 bytes of byte fields exceed 2048 together. The
               // size is tested before decoding, so the error is the wrapper's, not that of a
               // wrong suite.
               m.committed.Suite = std::string(2000, 's');
             },
             {"ok", "ok", "committed wrapper rejected"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Covers wrappers the table cannot make, since Verify() always builds one with a body and a
// 64-byte MAC.
TEST(ConfirmationTest, WrapperAndMacRefusals) {
  const base::Bytes body = *cspwire::MarshalExact(Valid().reconciliation);
  const base::Bytes mac = base::ToBytes(*confirmationMAC(
      kCompanionKey, kReconciliationLabel, kT, {kAgentBind, kCompanionBind, kFinished, body}));
  auto verify = [&](const base::Bytes& message) {
    return Text(
        VerifyReconciliation(kCompanionKey, message, kT, kAgentBind, kCompanionBind, kFinished));
  };
  // The unchanged body and MAC pass, so each refusal below is due to its one change.
  EXPECT_EQ(verify(*cspwire::MarshalExact(AuthenticatedBody{body, mac})), "ok");
  EXPECT_EQ(verify(*cspwire::MarshalExact(AuthenticatedBody{body, base::Bytes(63, 1)})),
            kRecWrapper);
  // An empty body is refused as a wrapper fault, before any attempt to decode it.
  EXPECT_EQ(verify(*cspwire::MarshalExact(AuthenticatedBody{base::Bytes(), mac})), kRecWrapper);
  // One byte over the 10240-byte limit for the whole message.
  EXPECT_EQ(verify(base::Bytes(10241, 0)), kRecWrapper);
  // The finished message it follows is part of the MAC.
  EXPECT_EQ(
      Text(VerifyReconciliation(kCompanionKey, *cspwire::MarshalExact(AuthenticatedBody{body, mac}),
                                kT, kAgentBind, kCompanionBind, kAck)),
      "reconciliation MAC rejected");
  // A confirmation key of the wrong size is refused before anything is decoded.
  EXPECT_EQ(Text(VerifyCompanionReady(base::Bytes(32, 1), {}, kT, kAgentBind, kCompanionBind,
                                      {kFinished, body, kConsent, kGrant})),
            "64-byte login confirmation inputs required");
}

TEST(ConfirmationTest, FinishedAndAckAreDistinctMessages) {
  auto finished = EncodeAgentFinished(kAgentKey, kT, kAgentBind, kCompanionBind);
  // The finished bytes serve as all three earlier messages, which works because the encoder only
  // hashes them and does not decode them.
  auto ack =
      EncodeAgentAck(kAgentKey, kT, kAgentBind, kCompanionBind, kFinished, {kFinished, kFinished});
  ASSERT_EQ(Text(finished), "ok");
  ASSERT_EQ(Text(ack), "ok");
  FinishedMessage f, a;
  // Both decode into the same record type, so the kind is what tells them apart on the wire.
  ASSERT_TRUE(cspwire::UnmarshalExact(*finished, f));
  ASSERT_TRUE(cspwire::UnmarshalExact(*ack, a));
  EXPECT_EQ(f.Kind, kAgentFinishedKind);
  EXPECT_EQ(a.Kind, kAgentAckKind);
  EXPECT_EQ(f.MAC.size(), 64u);
  // Computes the MAC again from the label and the binds, which pins both the label used and the
  // order, agent bind first.
  EXPECT_EQ(base::ToBytes(f.MAC), base::ToBytes(*confirmationMAC(kAgentKey, kAgentFinishedLabel, kT,
                                                                 {kAgentBind, kCompanionBind})));
}

}  // namespace
}  // namespace csplogin
