#include "companion-e2ee/cmd/tw-link/owner/owner_socket.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <map>

#include "companion-e2ee/cmd/tw-link/owner/agent_broker.h"
#include "companion-e2ee/cmd/tw-link/owner/owner_test_client.h"
#include "companion-e2ee/internal/ownerfile/errno_detail.h"
#include "testing/sharefs/temp_tree.h"
#include "testing/sharefs/unprivileged.h"

namespace twlink {
namespace {

constexpr std::string_view kStatus = "{\"operation\":\"status\"}\n";

EnvironmentLookup EnvOf(std::map<std::string, std::string> values) {
  return [values](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// A socket file that nobody listens on any more, as an owner that ended without closing leaves.
void PlantStaleSocket(const std::string& path) {
  base::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, path.size());
  ASSERT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
}

class OwnerSocketTest : public ::testing::Test {
 protected:
  std::string Socket() const { return tree_.Path("TarnwickLink/run/agent.sock"); }
  std::string Run() const { return tree_.Path("TarnwickLink/run"); }
  std::string Link() const { return tree_.Path("TarnwickLink"); }

  std::unique_ptr<agentBroker> StartedBroker() {
    auto broker = std::make_unique<agentBroker>(agentBroker::Settings{.identity = {"V1", "c1"}});
    base::Status started = broker->startAt(Socket());
    EXPECT_TRUE(started) << started.error().Message();
    return broker;
  }

  sharefs::TempTree tree_;
};

TEST_F(OwnerSocketTest, TheAddressFollowsTheCacheDirectory) {
  const struct {
    std::map<std::string, std::string> env;
    std::string path;
  } cases[] = {
      {{{"XDG_CACHE_HOME", "/x/cache"}, {"HOME", "/h"}}, "/x/cache/TarnwickLink/run/agent.sock"},
      {{{"XDG_CACHE_HOME", "relative"}, {"HOME", "/h"}}, "/h/.cache/TarnwickLink/run/agent.sock"},
      {{{"HOME", "/h"}, {"TMPDIR", "/t"}}, "/h/.cache/TarnwickLink/run/agent.sock"},
      {{{"HOME", ""}, {"TMPDIR", "/t/"}}, "/t/TarnwickLink/run/agent.sock"},
      {{}, "/tmp/TarnwickLink/run/agent.sock"},
      {{{"TMPDIR", ""}}, "/tmp/TarnwickLink/run/agent.sock"},
  };
  for (const auto& c : cases) EXPECT_EQ(agentIPCAddressFrom(EnvOf(c.env)), c.path);
}

TEST_F(OwnerSocketTest, BindingSetsTheModesAndServes) {
  tree_.Mkdir("TarnwickLink", 0755);
  auto broker = StartedBroker();
  EXPECT_EQ(ModeOf(Run()) & 07777, 0700u);
  EXPECT_EQ(ModeOf(Link()) & 07777, 0700u);
  EXPECT_TRUE(S_ISSOCK(ModeOf(Socket())));
  EXPECT_EQ(ModeOf(Socket()) & 07777, 0600u);
  base::Result<std::string> reply = exchangeWithOwner(Socket(), kStatus);
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(*reply, "{\"state\":\"idle\",\"version\":\"V1\",\"source_commit\":\"c1\"}\n");
}

TEST_F(OwnerSocketTest, MissingParentsAreCreatedPrivately) {
  const std::string path = tree_.Path("home/.cache/TarnwickLink/run/agent.sock");
  auto listener = listenAgentIPCAt(path);
  ASSERT_TRUE(listener) << listener.error().Message();
  EXPECT_EQ(ModeOf(tree_.Path("home/.cache")) & 07777, 0700u);
  EXPECT_EQ((*listener)->Addr(), path);
}

TEST_F(OwnerSocketTest, ASecondOwnerGetsFileExistsAndTheFirstServesOn) {
  auto first = StartedBroker();
  auto second = listenAgentIPCAt(Socket());
  ASSERT_FALSE(second);
  const auto* detail = base::As<ownerfile::ErrnoDetail>(second.error());
  ASSERT_NE(detail, nullptr) << second.error().Message();
  EXPECT_EQ(detail->code, EEXIST);
  agentBroker other(agentBroker::Settings{});
  EXPECT_FALSE(other.startAt(Socket()));
  base::Result<std::string> reply = exchangeWithOwner(Socket(), kStatus);
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->find("\"idle\""), std::string::npos);
}

TEST_F(OwnerSocketTest, AStaleSocketIsReplaced) {
  tree_.MkdirAll("TarnwickLink/run");
  ASSERT_EQ(chmod(Run().c_str(), 0700), 0);
  PlantStaleSocket(Socket());
  auto broker = StartedBroker();
  base::Result<std::string> reply = exchangeWithOwner(Socket(), kStatus);
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_NE(reply->find("\"idle\""), std::string::npos);
}

TEST_F(OwnerSocketTest, AfterCloseTwiceNoClientConnectsAndTheFileIsGone) {
  auto broker = StartedBroker();
  broker->close();
  broker->close();
  EXPECT_FALSE(Exists(Socket()));
  EXPECT_FALSE(exchangeWithOwner(Socket(), kStatus));
}

TEST_F(OwnerSocketTest, APathLongerThanTheSocketAddressFailsBeforeAnythingIsMade) {
  const std::string deep = tree_.Path(std::string(120, 'd')) + "/TarnwickLink/run/agent.sock";
  auto listener = listenAgentIPCAt(deep);
  ASSERT_FALSE(listener);
  EXPECT_TRUE(base::Is(listener.error(), ErrAgentIPCPathTooLong));
  EXPECT_FALSE(Exists(tree_.Path(std::string(120, 'd'))));
  EXPECT_TRUE(base::Is(dialAgentIPCAt(deep).error(), ErrAgentIPCPathTooLong));
}

// Another user who prepared the directories in a shared fallback place must not get the owner's
// socket, and the owner removes nothing of theirs.
TEST_F(OwnerSocketTest, DirectoriesNotTheUsersOwnAreRefusedAndKept) {
  const struct {
    std::string name;
    std::function<void(const sharefs::TempTree&)> prepare;
    std::string error;
  } cases[] = {
      {"run of another user",
       [](const sharefs::TempTree& t) {
         t.MkdirAll("TarnwickLink/run");
         ASSERT_EQ(chown(t.Path("TarnwickLink/run").c_str(), sharefs::kUnprivilegedUser,
                         sharefs::kUnprivilegedGroup),
                   0);
       },
       "owner-private directory identity rejected"},
      {"run as a link",
       [](const sharefs::TempTree& t) {
         t.Mkdir("TarnwickLink", 0700);
         t.Mkdir("elsewhere", 0700);
         t.Symlink(t.Path("elsewhere"), "TarnwickLink/run");
       },
       "owner-private directory unavailable"},
      {"TarnwickLink writable by others",
       [](const sharefs::TempTree& t) {
         t.MkdirAll("TarnwickLink/run");
         ASSERT_EQ(chmod(t.Path("TarnwickLink").c_str(), 0777), 0);
       },
       "owner-private directory permissions rejected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sharefs::TempTree tree;
    c.prepare(tree);
    const std::string run = tree.Path("TarnwickLink/run");
    tree.Write("TarnwickLink/run/theirs", "x");
    const mode_t before = ModeOf(run);
    auto listener = listenAgentIPCAt(run + "/agent.sock");
    ASSERT_FALSE(listener);
    EXPECT_EQ(listener.error().Message(), c.error);
    EXPECT_EQ(ModeOf(run), before);
    EXPECT_TRUE(Exists(run + "/theirs"));
    EXPECT_FALSE(Exists(run + "/agent.sock"));
  }
}

TEST_F(OwnerSocketTest, AClientWritesNothingToAListenerInAnotherUsersDirectory) {
  tree_.MkdirAll("TarnwickLink/run");
  ASSERT_EQ(chown(Run().c_str(), sharefs::kUnprivilegedUser, sharefs::kUnprivilegedGroup), 0);
  base::UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  Socket().copy(address.sun_path, Socket().size());
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(listener.get(), 4), 0);

  base::Result<std::string> reply = exchangeWithOwner(Socket(), kStatus);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().Message(), "owner-private directory identity rejected");
  // The dial returned before any connection was made, so none waits to be accepted.
  base::UniqueFd accepted(accept(listener.get(), nullptr, nullptr));
  EXPECT_FALSE(accepted);
  EXPECT_EQ(errno, EAGAIN);
}

// A listener of another user behind the user's own directories: the client learns its user
// from the connection and writes nothing.
TEST_F(OwnerSocketTest, AClientWritesNothingToAListenerOfAnotherUser) {
  tree_.MkdirAll("TarnwickLink/run");
  ASSERT_EQ(chmod(Run().c_str(), 0700), 0);
  base::UniqueFd listener(socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  Socket().copy(address.sun_path, Socket().size());
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // The listener's user is the one who called listen.
  const int fd = listener.get();
  ASSERT_EQ(sharefs::RunUnprivileged([fd] { return listen(fd, 4) == 0 ? "ok" : "listen"; }), "ok");

  base::Result<base::UniqueFd> dialed = dialAgentIPCAt(Socket());
  ASSERT_FALSE(dialed);
  EXPECT_TRUE(base::Is(dialed.error(), ErrAgentIPCPeerRejected));
  base::UniqueFd accepted(accept(listener.get(), nullptr, nullptr));
  ASSERT_TRUE(accepted);
  char byte;
  EXPECT_EQ(read(accepted.get(), &byte, 1), 0);
}

TEST_F(OwnerSocketTest, APeerOfAnotherUserIsClosedUnanswered) {
  auto broker = StartedBroker();
  ASSERT_EQ(chmod(Link().c_str(), 0711), 0);
  ASSERT_EQ(chmod(Run().c_str(), 0711), 0);
  ASSERT_EQ(chmod(Socket().c_str(), 0666), 0);
  const std::string path = Socket();
  const std::string got = sharefs::RunUnprivileged([&]() -> std::string {
    base::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, path.size());
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      return "setup failed: connect";
    }
    (void)send(fd.get(), kStatus.data(), kStatus.size(), MSG_NOSIGNAL);
    std::string reply = "reply:";
    char chunk[256];
    for (ssize_t n; (n = read(fd.get(), chunk, sizeof(chunk))) > 0;) reply.append(chunk, n);
    return reply;
  });
  EXPECT_EQ(got, "reply:");
  base::Result<std::string> own = exchangeWithOwner(Socket(), kStatus);
  ASSERT_TRUE(own);
  EXPECT_NE(own->find("\"idle\""), std::string::npos);
}

}  // namespace
}  // namespace twlink
