/*
 * Checks the bytes the store leaves behind with a reader other than the store itself, so that a
 * mistake shared by its writing and reading sides would still show. The records come from a
 * committed login and from a fresh save.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/encoding.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/cspagentvault/store.h"
#include "companion-e2ee/cspagentvault/store_fixture.h"

namespace cspagentvault {
namespace {

using testing::Message;
using testing::World;

class AgentStoredForm : public testing::AgentVaultFixture {};

TEST_F(AgentStoredForm, RecordsReadBackWithAnIndependentReader) {
  const World& w = World::Get();
  Credential logged_in = w.First();
  logged_in.AttachmentID = cspwire::ByteString(base::Bytes(32, 0xA7));
  logged_in.ChannelSlotID = cspwire::ByteString(base::Bytes(32, 1));
  logged_in.ChannelGeneration = 1;
  Store(logged_in);
  cspcredentialhead::Head head = StartedHead();
  head.Active = w.GraphOf(logged_in, 1);
  StoreHead(head);
  // The head names channel slot 1 and the commit slot 2, so both the credential and the head have
  // been through a login commit when they are read.
  ASSERT_EQ(Message(store_->CommitAgentLogin(w.CommitFor(logged_in, 2))), "ok");

  // A second handle with a route set, so that keys 27 and 28 are written.
  Credential routed = w.First();
  // A handle of its own is needed, as SaveActive refuses one that already has a credential.
  routed.LoginHandle = cspwire::ByteString(base::Bytes(32, 0x44));
  routed.RouteSet = cspwire::ByteString(base::Bytes(100, 0x52));
  routed.RouteSetSHA256 = cspwire::ByteString(primitives::Sha256(routed.RouteSet));
  ASSERT_EQ(Message(store_->SaveActive(routed, cspvault::TestTime(testing::kNowMS))), "ok");
  const std::set<std::string> lines = ReadIndependently();
  // The whole set is compared, so a missing or additional line fails too. The number is the count
  // of keys: 26 without a route set, 28 with one.
  const std::set<std::string> expected = {
      "credential " + base::HexEncode(credentialRecordID(logged_in.LoginHandle)) + " 26",
      "credential " + base::HexEncode(credentialRecordID(routed.LoginHandle)) + " 28",
      "head " + base::HexEncode(HeadID()),
      "ok",
  };
  EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace cspagentvault
