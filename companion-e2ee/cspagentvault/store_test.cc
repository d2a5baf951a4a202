/*
 * Pins how the agent vault's store saves credentials and turns them back into login clients, using
 * the two enrolments of the shared World. Each test writes records through the fixture's store_ or
 * its helpers, then loads by login handle. Results go through Message, which gives "ok" on
 * success, so the exact error texts are part of what is checked. Where a client does load, the
 * login intent it builds shows which stored fields reached it.
 */
#include "companion-e2ee/cspagentvault/store.h"

#include <gtest/gtest.h>

#include "companion-e2ee/cspagentvault/store_fixture.h"
#include "companion-e2ee/csplogin/login_intent.h"
#include "companion-e2ee/cspwire/envelope.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspagentvault {
namespace {

using testing::HandleOf;
using testing::Message;
using testing::World;

// Builds an intent at the fixed test time and unpacks it in two steps: the bytes into an envelope,
// then the envelope's body into the intent. When building fails it returns an empty intent, so the
// caller's own checks on its fields may fail as well.
csplogin::LoginIntentBody IntentOf(csploginflow::Client& client) {
  auto bytes = client.BuildIntent(cspvault::TestTime(testing::kNowMS));
  EXPECT_TRUE(bytes) << Message(bytes);
  cspwire::Envelope envelope;
  csplogin::LoginIntentBody intent;
  // EXPECT_TRUE records a failure without leaving the function, so this return is what keeps an
  // absent result from being dereferenced below.
  if (!bytes) return intent;
  EXPECT_TRUE(cspwire::UnmarshalExact(*bytes, envelope));
  EXPECT_TRUE(cspwire::UnmarshalExact(envelope.Body, intent));
  return intent;
}

class AgentVaultStore : public testing::AgentVaultFixture {};

TEST(AgentVaultStoreNew, NeedsAVault) {
  EXPECT_EQ(Message(Store::New(nullptr)), "agent Vault required");
}

TEST_F(AgentVaultStore, SaveActiveStoresOnceWithoutRecoveryAndWithoutHead) {
  Credential credential = World::Get().First();
  // The default time is what is refused here: the same credential is accepted further down with a
  // real one.
  EXPECT_EQ(Message(store_->SaveActive(credential, {})), "active Agent credential rejected");
  // The time is good now, so the refusal comes from the credential, which carries recovery fields
  // and a receipt.
  Credential recovering = World::Get().Second();
  EXPECT_EQ(Message(store_->SaveActive(recovering, cspvault::TestTime(testing::kNowMS))),
            "active Agent credential rejected");
  // Seven milliseconds after the credential's own UpdatedAtMS. The record read back below must
  // hold kNowMS + 7, which shows both that saving stamps its own time and that the refused save at
  // kNowMS + 8 changed nothing.
  ASSERT_EQ(Message(store_->SaveActive(credential, cspvault::TestTime(testing::kNowMS + 7))), "ok");
  EXPECT_EQ(Message(store_->SaveActive(credential, cspvault::TestTime(testing::kNowMS + 8))),
            "active Agent credential already exists");
  auto stored = Stored(credential.LoginHandle);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->UpdatedAtMS, testing::kNowMS + 7);
  EXPECT_FALSE(StoredHead());
  auto client = store_->LoadClient(HandleOf(credential));
  ASSERT_TRUE(client) << Message(client);
  EXPECT_EQ((*client)->State(), csploginflow::kPrepared);
}

TEST_F(AgentVaultStore, LoadRefusesWhatIsNotAStoredCredential) {
  const Credential credential = World::Get().First();
  const Id handle = HandleOf(credential);
  // Nothing has been stored yet, so this is the answer for an unknown handle.
  EXPECT_EQ(Message(store_->LoadClient(handle)), "Agent credential unavailable");

  auto bytes = encodeCredential(credential);
  ASSERT_TRUE(bytes);
  // The same map with its length written in a longer form than needed.
  ASSERT_EQ((*bytes)[0], 0xB8);
  // Swaps the one-byte length form for the two-byte one: B8 n becomes B9 00 n, with n and the
  // entries copied from offset 1. The assertion on the first byte guards this splice, which would
  // garble the map if it began any other way.
  base::Bytes longer = {0xB9, 0x00};
  longer.insert(longer.end(), bytes->begin() + 1, bytes->end());
  struct Case {
    const char* name;
    base::Bytes plaintext;
    std::string_view purpose;
    std::string error;
  } cases[] = {
      {"not canonical", longer, kCredentialPurpose, "Agent credential rejected"},
      {"other purpose", base::Bytes(bytes->begin(), bytes->end()), "settings",
       "Agent credential purpose rejected"},
      {"canonical", base::Bytes(bytes->begin(), bytes->end()), kCredentialPurpose, "ok"},
  };
  // The last case is the control: the same bytes under the right purpose load, so each refusal
  // above it is due to the one thing that case changes. Reset keeps one case's record from being
  // seen by the next.
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Reset();
    Put(credentialRecordID(credential.LoginHandle), test.purpose, test.plaintext);
    EXPECT_EQ(Message(store_->LoadClient(handle)), test.error);
  }
}

TEST_F(AgentVaultStore, ClientsAreLoadedOnlyForCurrentCredentialsAndExpectedIdentities) {
  const World& w = World::Get();
  Credential credential = w.First();
  // Attachment and channel slot are filled in so that the intent has hints to carry.
  credential.AttachmentID = cspwire::ByteString(base::Bytes(32, 0xA7));
  credential.ChannelSlotID = cspwire::ByteString(base::Bytes(32, 0x01));
  credential.ChannelGeneration = 4;
  Store(credential);
  const Id handle = HandleOf(credential);

  // Without a head any credential is current.
  auto client = store_->loadClientExact(handle, w.agent(), w.companion(), false);
  ASSERT_TRUE(client) << Message(client);
  const csplogin::LoginIntentBody intent = IntentOf(**client);
  EXPECT_EQ(intent.AttachmentHint, credential.AttachmentID);
  EXPECT_EQ(intent.ChannelSlotHint, credential.ChannelSlotID);

  // One expected identity is wrong at a time: first the Companion's, then the agent's.
  EXPECT_EQ(Message(store_->loadClientExact(handle, w.agent(), w.other_companion(), false)),
            "Agent credential identity binding rejected");
  EXPECT_EQ(Message(store_->loadClientExact(handle, w.companion(), w.companion(), false)),
            "Agent credential identity binding rejected");
  EXPECT_EQ(Message(store_->LoadClient(handle)), "ok");

  // A head that names another generation.
  cspcredentialhead::Head head = StartedHead();
  // GraphOf gives First and this credential the same graph here, since its fallback attachment is
  // also 0xA7 and slot 1 is also 32 bytes of 0x01. Lowering the generation from 2 to 1 is thus the
  // sole difference, and is enough to make the credential not current.
  head.Active = w.GraphOf(w.First(), 1);
  head.Active.Generation = 1;
  StoreHead(head);
  EXPECT_EQ(Message(store_->LoadClient(handle)), "Agent credential is not current");
  head.Active = w.GraphOf(credential, 1);
  StoreHead(head);
  EXPECT_EQ(Message(store_->LoadClient(handle)), "ok");
}

// The credential does have an attachment, yet its intent must leave the hint empty and name the
// recovery enrolment instead. Such a credential is also refused as the base for an additional
// channel.
TEST_F(AgentVaultStore, RecoveryPendingClientCarriesItsRecoveryAndNoHints) {
  const World& w = World::Get();
  const Credential credential = w.Second();
  StoreSecondPending();
  auto client = store_->loadClientExact(HandleOf(credential), w.agent(), w.companion(), false);
  ASSERT_TRUE(client) << Message(client);
  const csplogin::LoginIntentBody intent = IntentOf(**client);
  EXPECT_TRUE(intent.AttachmentHint.empty());
  EXPECT_TRUE(intent.ChannelSlotHint.empty());
  EXPECT_EQ(intent.RecoveryEnrollmentID, credential.RecoveryEnrollmentID);
  EXPECT_EQ(Message(store_->loadAdditionalChannelClientExact(HandleOf(credential), w.agent(),
                                                             w.companion())),
            "Agent additional channel primary unavailable");
}

}  // namespace
}  // namespace cspagentvault
