// The saved-session and LAN commands run from outside: the exact lines they print, the files they
// leave and their exit statuses.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/jsonrecord/record.h"
#include "companion-e2ee/cmd/tw-link/commands_test_support.h"
#include "companion-e2ee/lanlink/descriptor.h"
#include "streaming-worker/continuous/unix_ms.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace twlink::commandtest {
namespace {

constexpr char kLinkDescriptor[] =
    R"({"version":1,"profile":"companion_e2ee_v1","endpoint_type":"companion",)"
    R"("endpoint_id":"endpoint-7","computer_id":"workshop-pc","session_id":"session-1",)"
    R"("relay_address":"relay.example.test:443","route_handle":"route-handle-0123456789abcdef",)"
    R"("expires_at":"2099-01-01T00:00:00Z","grant_version":1,"password_generation":3})";

// A descriptor valid for the next five minutes; its route handle and pin are the secrets.
std::string LANDescriptor() {
  const int64_t now_ms = continuous::UnixMS(continuous::SystemWallClock().Now());
  return jsonrecord::Write(lanlink::Descriptor{.version = 1,
                                               .endpoint_type = "mobile",
                                               .endpoint_id = "mobile-42",
                                               .session_id = "session:0001",
                                               .route_handle = std::string(43, 'R'),
                                               .relay_address = "127.0.0.1:4100",
                                               .endpoint_pin = "pin-secret",
                                               .expires_at_ms = now_ms + 5 * 60 * 1000});
}

class LinkCommandsTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }
  std::string Store() const { return Path("sessions"); }

  nativestream::TempDir dir_;
};

TEST_F(LinkCommandsTest, SessionAloneOrWithAnotherWordPrintsTheUsage) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"session"}, {"session", "show"}, {"session", "--store", "x"}}) {
    Ran ran = RunLink(args);
    EXPECT_EQ(ran.status, 1) << args.size();
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, Failure("usage: tw-link session save|list|delete"));
  }
}

TEST_F(LinkCommandsTest, SaveListAndDeleteRoundTrip) {
  WriteFile(Path("descriptor.json"), kLinkDescriptor);
  WriteFile(Path("password"), "correct horse battery\n");
  WriteFile(Path("passphrase"), "  vault passphrase\n");
  const std::vector<std::string> files = {
      "--descriptor-file", Path("descriptor.json"), "--password-file", Path("password"),
      "--passphrase-file", Path("passphrase"),      "--store",         Store()};

  Ran empty = RunLink({"session", "list", "--store", Store()});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "{\"sessions\":[]}\n");

  std::vector<std::string> save = {"session", "save", "--id", "plain"};
  save.insert(save.end(), files.begin(), files.end());
  Ran plain = RunLink(save);
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_TRUE(plain.out.starts_with(
      R"({"state":"saved","session":{"id":"plain","endpoint_type":"companion","created_at":")"))
      << plain.out;
  EXPECT_EQ(plain.out.find("label"), std::string::npos);

  save = {"session", "save", "--id", "labelled", "--label", "Workshop"};
  save.insert(save.end(), files.begin(), files.end());
  Ran labelled = RunLink(save);
  ASSERT_EQ(labelled.status, 0) << labelled.err;
  EXPECT_NE(labelled.out.find(R"("id":"labelled","label":"Workshop","endpoint_type":"companion")"),
            std::string::npos)
      << labelled.out;

  Ran both = RunLink({"session", "list", "--store", Store()});
  EXPECT_NE(both.out.find(R"({"id":"plain","endpoint_type":"companion")"), std::string::npos);
  EXPECT_NE(both.out.find(R"({"id":"labelled","label":"Workshop")"), std::string::npos);

  Ran deleted = RunLink({"session", "delete", "--id", "plain", "--store", Store()});
  EXPECT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_EQ(deleted.out, "{\"state\":\"deleted\",\"id\":\"plain\"}\n");
  Ran one = RunLink({"session", "list", "--store", Store()});
  EXPECT_EQ(one.out.find("\"plain\""), std::string::npos) << one.out;
  EXPECT_NE(one.out.find("\"labelled\""), std::string::npos) << one.out;
  // Neither secret is ever printed.
  for (const Ran* ran : {&plain, &labelled, &both}) {
    EXPECT_EQ(ran->out.find("horse"), std::string::npos);
    EXPECT_EQ(ran->out.find("vault"), std::string::npos);
  }
}

TEST_F(LinkCommandsTest, CommandsWithoutTheirInputsAreRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"session", "save", "--id", "a", "--descriptor-file", "d", "--password-file", "p"},
       "id, descriptor, password and passphrase files required"},
      {{"session", "save", "--descriptor-file", "d", "--password-file", "p", "--passphrase-file",
        "q"},
       "id, descriptor, password and passphrase files required"},
      {{"session", "delete", "--store", "unused"}, "saved-session ID required"},
      {{"lan-advertise", "--auth-file", "k"}, "auth and descriptor files required"},
      {{"lan-advertise", "--descriptor-file", "d"}, "auth and descriptor files required"},
      {{"lan-discover", "--auth-file", "k", "--output", "o"},
       "target, auth-file, output and bounded timeout required"},
  };
  for (const Case& c : cases) {
    Ran ran = RunLink(c.args);
    EXPECT_EQ(ran.status, 1) << c.message;
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, Failure(c.message)) << c.args.front();
  }
}

TEST_F(LinkCommandsTest, DiscoveryTimeoutIsBoundedBeforeAnyFileIsRead) {
  // The key file does not exist: a timeout that passes the bound fails only on reading it.
  for (const auto& [timeout, accepted] : std::vector<std::pair<std::string, bool>>{
           {"0s", false}, {"31s", false}, {"30s", true}, {"500ms", true}}) {
    Ran ran = RunLink({"lan-discover", "--target", "127.0.0.1:9", "--auth-file", Path("missing"),
                       "--output", Path("out.json"), "--timeout", timeout});
    EXPECT_EQ(ran.status, 1) << timeout;
    EXPECT_EQ(ran.err == Failure("target, auth-file, output and bounded timeout required"),
              !accepted)
        << timeout << ": " << ran.err;
  }
}

TEST_F(LinkCommandsTest, AdvertisedDescriptorIsDiscoveredIntoANewOwnerOnlyFile) {
  const std::string descriptor = LANDescriptor();
  WriteFile(Path("key"), std::string(32, 'k'));
  WriteFile(Path("lan.json"), descriptor);
  auto advertiser = Start(Link({"lan-advertise", "--listen", "127.0.0.1:0", "--auth-file",
                                Path("key"), "--descriptor-file", Path("lan.json")}));
  ASSERT_TRUE(advertiser);
  const std::string advertising = FirstLine(*advertiser);
  const std::string prefix = R"({"state":"advertising","address":")";
  ASSERT_TRUE(advertising.starts_with(prefix)) << advertising << advertiser->Stderr();
  const std::string address =
      advertising.substr(prefix.size(), advertising.find('"', prefix.size()) - prefix.size());
  EXPECT_EQ(advertising.substr(prefix.size() + address.size()),
            R"(","endpoint_type":"mobile","endpoint_id":"mobile-42"})");

  const std::vector<std::string> discover = {"lan-discover",    "--target",  address,
                                             "--auth-file",     Path("key"), "--output",
                                             Path("found.json")};
  Ran found = RunLink(discover);
  ASSERT_EQ(found.status, 0) << found.err;
  EXPECT_EQ(found.out,
            R"({"state":"discovered","endpoint_type":"mobile","endpoint_id":"mobile-42",)"
            R"("descriptor_file":")" +
                Path("found.json") + R"(","secrets_printed":false})" + "\n");
  EXPECT_EQ(ReadFile(Path("found.json")), descriptor);
  struct stat st {};
  ASSERT_EQ(::stat(Path("found.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Onto an existing file: refused, and the file stays as it was.
  WriteFile(Path("found.json"), "earlier");
  Ran again = RunLink(discover);
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(ReadFile(Path("found.json")), "earlier");

  EXPECT_EQ(advertiser->Terminate(kBound), 0) << advertiser->Stderr();
}

TEST_F(LinkCommandsTest, AdvertiseRefusesADescriptorWithMoreThanTheRecord) {
  WriteFile(Path("key"), std::string(32, 'k'));
  const std::string descriptor = LANDescriptor();
  for (const std::string& text : {descriptor.substr(0, descriptor.size() - 1) + R"(,"extra":1})",
                                  descriptor + descriptor, descriptor + " x"}) {
    WriteFile(Path("lan.json"), text);
    Ran ran = RunLink({"lan-advertise", "--listen", "127.0.0.1:0", "--auth-file", Path("key"),
                       "--descriptor-file", Path("lan.json")});
    EXPECT_EQ(ran.status, 1) << text;
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, Failure("LAN descriptor JSON rejected"));
  }
}

TEST_F(LinkCommandsTest, RendezvousPrintsItsLoopbackAddressAndDrainsOnInterrupt) {
  auto rendezvous = Start(Link({"lan-rendezvous"}));
  ASSERT_TRUE(rendezvous);
  const std::string ready = FirstLine(*rendezvous);
  const std::string prefix = R"({"state":"ready","address":"127.0.0.1:)";
  ASSERT_TRUE(ready.starts_with(prefix)) << ready << rendezvous->Stderr();
  const std::string port =
      ready.substr(prefix.size(), ready.find('"', prefix.size()) - prefix.size());
  EXPECT_NE(port, "0");
  EXPECT_EQ(
      ready.substr(prefix.size() + port.size()),
      R"(","authentication":"OPAQUE_or_pinned_descriptor_required","firewall_changed":false})");
  ASSERT_EQ(::kill(rendezvous->pid(), SIGINT), 0);
  EXPECT_EQ(rendezvous->Wait(kBound), 0) << rendezvous->Stderr();

  for (const std::string listen : {"0.0.0.0:0", ":0"}) {
    Ran wildcard = RunLink({"lan-rendezvous", "--listen", listen});
    EXPECT_EQ(wildcard.status, 1);
    EXPECT_EQ(wildcard.out, "");
    EXPECT_EQ(wildcard.err, Failure("wildcard rendezvous bind requires explicit opt-in")) << listen;
  }
}

}  // namespace
}  // namespace twlink::commandtest
