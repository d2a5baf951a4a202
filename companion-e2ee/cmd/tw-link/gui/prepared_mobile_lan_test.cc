// The prepared Mobile LAN route: its checks, its staging for the connect routine and the clean-up
// of what was staged, and a person's password for the claim that waits with such a route.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/timestamp.h"
#include "companion-e2ee/cmd/tw-link/gui/gui_launcher_fixture.h"
#include "companion-e2ee/cmd/tw-link/gui/mobile_lan_route.h"
#include "companion-e2ee/cmd/tw-link/gui/prepared_lan_test_util.h"
#include "companion-e2ee/cmd/tw-link/owner/agent_broker.h"
#include "companion-e2ee/cmd/tw-link/owner/fake_owner_application_bridge.h"
#include "companion-e2ee/cmd/tw-link/owner/fake_owner_manager.h"
#include "companion-e2ee/cmd/tw-link/owner/owner_socket.h"

namespace twlink::preparedlan {
namespace {

const std::string& kKey = kPreparedLANKey;

std::string Descriptor(std::string_view mode, std::string_view endpoint = "mobile") {
  return PreparedDescriptor(mode, endpoint);
}

// 2026-03-05T13:00:00Z
const continuous::WallTime kNow{std::chrono::seconds(1772715600)};

std::string Checked(const std::string& descriptor, std::string_view discovery,
                    const std::string& key, bool fallback) {
  auto request = preparedMobileLANRequest(base::AsBytes(descriptor), discovery, base::AsBytes(key),
                                          fallback, kNow);
  return request ? "" : request.error().Message();
}

// A window whose prepared routes are checked as the owner's are.
class LANOwnerManager final : public FakeOwnerManager {
 public:
  base::Result<ownerLaunchTarget> preparedMobileLAN(base::ByteSpan descriptor,
                                                    std::string_view lan_discovery,
                                                    base::ByteSpan lan_authentication,
                                                    bool fallback_relay) override {
    TW_ASSIGN_OR_RETURN(guiLaunchRequest route,
                        preparedMobileLANRequest(descriptor, lan_discovery, lan_authentication,
                                                 fallback_relay, kNow));
    return ownerLaunchTarget{.endpoint_type = route.EndpointType,
                             .computer_id = route.ComputerID,
                             .descriptor = route.Descriptor,
                             .lan_discovery = route.LANDiscovery,
                             .lan_authentication = route.LANAuthentication,
                             .lan_fallback_relay = route.LANFallbackRelay};
  }
};

// A store below a scratch directory and the launcher's fakes; and, for a claim, the broker on a
// socket of the test over a window whose prepared routes are checked as the owner's are.
class PreparedMobileLanTest : public LauncherWorld {
 protected:
  void TearDown() override {
    pipe_.Reset();
    if (broker_) broker_->close();
    LauncherWorld::TearDown();
  }

  guiLaunchRequest Route(bool fallback) {
    auto request =
        preparedMobileLANRequest(base::AsBytes(Descriptor(fallback ? "automatic" : "lan")),
                                 "10.0.0.2:41971", base::AsBytes(kKey), fallback, wall_.Now());
    EXPECT_TRUE(request) << request.error().Message();
    request->StoreRoot = store_ + "/nested";
    request->Password = Request("mobile").Password;
    return std::move(*request);
  }

  void StartBroker() {
    path_ = Path("run/agent.sock");
    broker_ = std::make_unique<agentBroker>(
        agentBroker::Settings{.instance = "instance",
                              .manager = &manager_,
                              .bridge = &bridge_,
                              .wall = continuous::BorrowedWallClock(claim_wall_)});
    ASSERT_TRUE(broker_->startAt(path_));
  }

  // A waiting direct claim with the prepared route; its first reply.
  std::string Claim() {
    auto pipe = dialAgentIPCAt(path_);
    EXPECT_TRUE(pipe);
    if (!pipe) return "";
    pipe_ = std::move(*pipe);
    agentIPCRequest request{.operation = "direct",
                            .endpoint_type = "mobile",
                            .computer_id = "123456789",
                            .lan_discovery = "10.0.0.2:41971"};
    request.descriptor.text = Descriptor("lan");
    request.lan_authentication = base::SecureBytes(kKey.begin(), kKey.end());
    const std::string line = encodeAgentIPCRequest(request);
    EXPECT_EQ(::write(pipe_.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
    std::string reply;
    char c = 0;
    while (::read(pipe_.get(), &c, 1) == 1 && c != '\n') reply.push_back(c);
    return reply;
  }
  static base::SecureBytes Password(std::string_view text) {
    return base::SecureBytes(text.begin(), text.end());
  }
  std::string Refusal(const preparedHumanLAN& taken) {
    EXPECT_TRUE(taken.handled);
    return taken.request ? "" : taken.request.error().Message();
  }

  continuous::FakeWallClock claim_wall_{kNow};
  LANOwnerManager manager_;
  FakeOwnerApplicationBridge bridge_;
  std::string path_;
  std::unique_ptr<agentBroker> broker_;
  base::UniqueFd pipe_;
};

TEST_F(PreparedMobileLanTest, OnlyACanonicalNumericRouteWithItsKeyPasses) {
  const std::string lan = Descriptor("lan");
  const std::string automatic = Descriptor("automatic");
  const std::string address = "numeric Mobile LAN discovery address required";
  const std::string bounds = "bounded prepared Mobile LAN route required";
  const std::string rejected = "prepared Mobile LAN descriptor rejected";
  std::string upper = kKey;
  upper[10] = 'A';
  struct Row {
    std::string descriptor, discovery, key;
    bool fallback;
    std::string failure;  // empty: accepted
  };
  const Row rows[] = {
      {lan, "10.0.0.2:41971", kKey, false, ""},
      {lan, "255.255.255.255:65535", kKey, false, ""},
      {automatic, "10.0.0.2:1", kKey, true, ""},
      {lan, "0.0.0.0:1", kKey, false, address},
      {lan, "01.2.3.4:5", kKey, false, address},
      {lan, "1.2.3.4:05", kKey, false, address},
      {lan, "224.0.0.1:5", kKey, false, address},
      {lan, "239.255.255.250:1900", kKey, false, address},
      {lan, "[::1]:5", kKey, false, address},
      {lan, "fe80::1:5", kKey, false, address},
      {lan, "mobile.local:5", kKey, false, address},
      {lan, "1.2.3.4:0", kKey, false, address},
      {lan, "1.2.3.4:65536", kKey, false, address},
      {lan, "1.2.3.4:+5", kKey, false, address},
      {lan, "1.2.3.4", kKey, false, address},
      {lan, " 1.2.3.4:5", kKey, false, address},
      {lan, "1.2.3.4:5", upper, false, "Mobile LAN authentication material rejected"},
      {lan, "1.2.3.4:5", kKey.substr(1), false, bounds},
      {lan, "1.2.3.4:5", kKey + "0", false, bounds},
      {"", "1.2.3.4:5", kKey, false, bounds},
      {lan, "1.2.3.4:5", kKey, true, rejected},
      {Descriptor("relay"), "1.2.3.4:5", kKey, false, rejected},
      {Descriptor("lan", "companion"), "1.2.3.4:5", kKey, false, rejected},
      {"{}", "1.2.3.4:5", kKey, false, rejected},
      // The size bound counts the file's bytes; white space after the value is the file's.
      {lan + std::string(16384 - lan.size(), ' '), "1.2.3.4:5", kKey, false, ""},
      {lan + std::string(16385 - lan.size(), ' '), "1.2.3.4:5", kKey, false, bounds},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Checked(row.descriptor, row.discovery, row.key, row.fallback), row.failure)
        << row.discovery << " " << row.descriptor.size();
  }
  auto request = preparedMobileLANRequest(base::AsBytes(automatic), "10.0.0.2:41971",
                                          base::AsBytes(kKey), true, kNow);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->EndpointType, "mobile");
  EXPECT_EQ(request->ComputerID, "123456789");
  EXPECT_EQ(request->LANDiscovery, "10.0.0.2:41971");
  EXPECT_TRUE(request->LANFallbackRelay);
  EXPECT_EQ(std::string(request->Descriptor.begin(), request->Descriptor.end()), automatic);
  EXPECT_EQ(std::string(request->LANAuthentication.begin(), request->LANAuthentication.end()),
            kKey);
}

std::vector<std::string> Staged(const std::string& root) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(root, ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(kMobileLANStagingPrefix)) names.push_back(name);
  }
  return names;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST_F(PreparedMobileLanTest, TheRouteIsStagedPrivatelyAndRemovedByItsCleanUp) {
  preparedMobileLANStaging staging(wall_);
  const guiLaunchRequest request = Route(true);
  auto staged = staging.stageMobileLANArguments(request);
  ASSERT_TRUE(staged) << staged.error().Message();
  const std::string root = store_ + "/nested";
  EXPECT_EQ(ModeOf(root), 0700u);
  const std::vector<std::string> names = Staged(root);
  ASSERT_EQ(names.size(), 1u);
  const std::string dir = root + "/" + names[0];
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(staged->args, (std::vector<std::string>{
                              "--store", root, "--descriptor-file", dir + "/connection.json",
                              "--lan-discovery", "10.0.0.2:41971", "--lan-auth-file",
                              dir + "/lan.key", "--password-stdin", "--lan-fallback-relay"}));
  EXPECT_EQ(ModeOf(dir + "/connection.json"), 0600u);
  EXPECT_EQ(ModeOf(dir + "/lan.key"), 0600u);
  std::ifstream key(dir + "/lan.key");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(key), {}), kKey);
  std::ifstream descriptor(dir + "/connection.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(descriptor), {}), Descriptor("automatic"));
  staged->cleanup();
  EXPECT_TRUE(Staged(root).empty());

  auto without = staging.stageMobileLANArguments(Route(false));
  ASSERT_TRUE(without);
  EXPECT_EQ(without->args.back(), "--password-stdin");
  without->cleanup();
}

TEST_F(PreparedMobileLanTest, ARouteNotBoundToItsTargetOrAFailedWriteLeavesNothing) {
  preparedMobileLANStaging staging(wall_);
  const std::vector<std::function<void(guiLaunchRequest&)>> unbound = {
      [](guiLaunchRequest& r) { r.ComputerID = "987654321"; },
      [](guiLaunchRequest& r) { r.EndpointType = "companion"; },
      [](guiLaunchRequest& r) { r.RelayAddress = "relay.example.test:443"; },
      [](guiLaunchRequest& r) { r.LANAddress = "10.0.0.2:7000"; },
      [](guiLaunchRequest& r) { r.InvitationRoute = true; },
      [](guiLaunchRequest& r) { r.LANDiscovery = "0.0.0.0:1"; },
  };
  for (const auto& change : unbound) {
    guiLaunchRequest request = Route(false);
    change(request);
    auto staged = staging.stageMobileLANArguments(request);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().Message(), "Mobile LAN request binding rejected");
  }
  EXPECT_FALSE(std::filesystem::exists(store_ + "/nested"));

  preparedMobileLANStaging failing(wall_, [](std::string_view path, base::ByteSpan bytes) {
    if (path.ends_with("/lan.key")) return base::Status(base::Fail("disk full"));
    return writePrivateBytes(path, bytes);
  });
  auto staged = failing.stageMobileLANArguments(Route(false));
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().Message(), "disk full");
  EXPECT_TRUE(Staged(store_ + "/nested").empty());
}

TEST_F(PreparedMobileLanTest, NothingStagedOutlivesTheConnection) {
  guiLauncherSeams seams = Seams();
  seams.lanStaging = std::make_shared<preparedMobileLANStaging>(wall_);
  auto launcher = std::make_unique<guiLauncher>(seams);
  routine_->Script({.session = Application("mobile:123456789", "direct_lan_v1")});
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // The routing store is the owner's before any start.
  ASSERT_TRUE(makeDirectories(store_ + "/nested"));
  auto launched = launcher->launchLinkRuntime(ctx, Route(false));
  ASSERT_TRUE(launched) << launched.error().Message();
  EXPECT_EQ(Staged(store_ + "/nested").size(), 1u);
  cancel();
  ASSERT_TRUE(routine_->WaitReturned(0));
  launcher.reset();
  EXPECT_TRUE(Staged(store_ + "/nested").empty());
}

TEST_F(PreparedMobileLanTest, WhatAKilledOwnerStagedIsRemovedButNoLinkOrFile) {
  const std::string root = store_;
  ASSERT_TRUE(makeDirectories(root + "/.mobile-lan-abc123"));
  ASSERT_TRUE(writePrivateBytes(root + "/.mobile-lan-abc123/lan.key", base::AsBytes(kKey)));
  ASSERT_TRUE(makeDirectories(root + "/.mobile-lan-empty"));
  ASSERT_TRUE(makeDirectories(root + "/elsewhere"));
  ASSERT_TRUE(writePrivateBytes(root + "/elsewhere/kept", base::AsBytes(kKey)));
  ASSERT_TRUE(writePrivateBytes(root + "/.mobile-lan-file", base::AsBytes(kKey)));
  ASSERT_EQ(::symlink((root + "/elsewhere").c_str(), (root + "/.mobile-lan-link").c_str()), 0);
  removeStaleMobileLANStaging(root);
  std::vector<std::string> left = Staged(root);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".mobile-lan-file", ".mobile-lan-link"}));
  EXPECT_TRUE(std::filesystem::exists(root + "/elsewhere/kept"));
  removeStaleMobileLANStaging(root + "/missing");
}

TEST_F(PreparedMobileLanTest, APersonTypesThePasswordOnceForTheWaitingRoute) {
  StartBroker();
  EXPECT_FALSE(
      preparedHumanLANRequest(*broker_, "mobile", "123456789", Password("password-1"), "/store")
          .handled);
  EXPECT_FALSE(broker_->pendingMobileLAN("mobile", "123456789"));
  ASSERT_TRUE(Claim().starts_with(R"({"state":"waiting_for_human")"));
  EXPECT_TRUE(broker_->pendingMobileLAN("mobile", "123456789"));
  EXPECT_FALSE(broker_->pendingMobileLAN("mobile", "123456789 "));
  EXPECT_FALSE(broker_->pendingMobileLAN("companion", "123456789"));

  EXPECT_EQ(Refusal(preparedHumanLANRequest(*broker_, "mobile", "987654321", Password("password-1"),
                                            "/store")),
            "the waiting LAN request has different target data");
  EXPECT_EQ(Refusal(preparedHumanLANRequest(*broker_, "mobile", "123456789", Password("short"),
                                            "/store")),
            "bounded password file required");
  preparedHumanLAN taken = preparedHumanLANRequest(*broker_, "mobile", " 123456789 ",
                                                   Password(" password-1 "), "/store");
  ASSERT_EQ(Refusal(taken), "");
  const guiLaunchRequest& request = *taken.request;
  EXPECT_EQ(std::string(request.Descriptor.begin(), request.Descriptor.end()), Descriptor("lan"));
  EXPECT_EQ(std::string(request.LANAuthentication.begin(), request.LANAuthentication.end()), kKey);
  EXPECT_EQ(request.LANDiscovery, "10.0.0.2:41971");
  EXPECT_EQ(request.ComputerID, "123456789");
  EXPECT_EQ(request.EndpointType, "mobile");
  EXPECT_EQ(std::string(request.Password.begin(), request.Password.end()), " password-1 ");
  EXPECT_EQ(request.StoreRoot, "/store");
  EXPECT_EQ(request.AgentClaimID.size(), 24u);
  EXPECT_EQ(Refusal(preparedHumanLANRequest(*broker_, "mobile", "123456789", Password("password-2"),
                                            "/store")),
            "a password submission is already in progress");
}

}  // namespace
}  // namespace twlink::preparedlan
