#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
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
  ASSERT_EQ(Message(store_->CommitAgentLogin(w.CommitFor(logged_in, 2))), "ok");

  // A second handle with a route set, so that keys 27 and 28 are written.
  Credential routed = w.First();
  routed.LoginHandle = cspwire::ByteString(base::Bytes(32, 0x44));
  routed.RouteSet = cspwire::ByteString(base::Bytes(100, 0x52));
  routed.RouteSetSHA256 = cspwire::ByteString(primitives::Sha256(routed.RouteSet));
  ASSERT_EQ(Message(store_->SaveActive(routed, cspvault::TestTime(testing::kNowMS))), "ok");
  Close();

  const std::string passphrase_file = dir_ / "passphrase";
  {
    std::ofstream out(passphrase_file);
    out << cspvault::kPassphrase;
  }
  const char* source = std::getenv("TW_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const std::string command = std::string("/usr/bin/python3 ") + source +
                              "/companion-e2ee/cspagentvault/testdata/check_agent_records.py " +
                              root_ + " < " + passphrase_file;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[512];
  while (fgets(buffer, sizeof(buffer), pipe) != nullptr) output += buffer;
  ASSERT_EQ(pclose(pipe), 0) << output;

  std::set<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) lines.insert(line);
  const std::set<std::string> expected = {
      "credential " + base::HexEncode(credentialRecordID(logged_in.LoginHandle)) + " 26",
      "credential " + base::HexEncode(credentialRecordID(routed.LoginHandle)) + " 28",
      "head " + base::HexEncode(HeadID()),
      "ok",
  };
  EXPECT_EQ(lines, expected) << output;
}

}  // namespace
}  // namespace cspagentvault
