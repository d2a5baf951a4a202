/*
 * Runs one full login with a client loaded from a vault credential still pending recovery, then
 * reads the vault back: the recovery state must be gone and the head's pending graph must have
 * become its active one. StoreSecondPending has to run before the client is loaded. A second login
 * then starts from what the first one stored.
 */
#include <gtest/gtest.h>

#include "companion-e2ee/cspagentvault/prepared_fixture.h"
#include "companion-e2ee/cspagentvault/store.h"
#include "companion-e2ee/cspagentvault/store_fixture.h"

namespace cspagentvault {
namespace {

using testing::HandleOf;
using testing::Message;
using testing::World;

// A whole login of a client from the vault against the test Companion.
base::Status LogIn(csploginflow::Client& client) {
  return testing::LogIn(World::Get().login_companion(), client, testing::kNowMS);
}

class AgentVaultLogin : public testing::AgentVaultFixture {};

TEST_F(AgentVaultLogin, RecoveredEnrolmentIsCommittedAndPromoted) {
  World& w = World::Get();
  const Credential second = w.Second();
  StoreSecondPending();

  auto client = store_->loadClientExact(HandleOf(second), w.agent(), w.companion(), false);
  ASSERT_TRUE(client) << Message(client);
  ASSERT_EQ(Message(LogIn(**client)), "ok");

  auto stored = Stored(second.LoginHandle);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->RecoveryPending());
  EXPECT_TRUE(stored->AuthorizedReceipt.empty());
  EXPECT_EQ(stored->AttachmentID, second.AttachmentID);
  EXPECT_EQ(stored->ChannelSlotID.size(), 32u);
  EXPECT_EQ(stored->LastTranscriptHash.size(), 64u);
  auto moved = StoredHead();
  ASSERT_TRUE(moved);
  EXPECT_TRUE(cspcredentialhead::emptyGraph(moved->Pending));
  // The pending graph of generation 3 is now the active one, and it must name the same channel
  // slot as the stored credential.
  EXPECT_EQ(moved->Active.Generation, 3u);
  EXPECT_EQ(moved->Active.ChannelSlotID, stored->ChannelSlotID);

  // The next login of the same credential starts from the committed channel.
  auto again = store_->LoadClient(HandleOf(second));
  ASSERT_TRUE(again) << Message(again);
  EXPECT_EQ(Message(LogIn(**again)), "ok");
}

}  // namespace
}  // namespace cspagentvault
