// tw-lab-servers as the lab runs it, on a lab deployment of ports of the test's own: its lines
// from the start to the waiting Companion, the Companion's password file, and the stop in reverse
// order at the end of its input or on SIGTERM; the connections it counts when asked; a directory
// that holds no lab deployment starts nothing. On the lab's fixed ports, while another program
// holds the machine's lock of them, it says that it waits, and either goes on once they are let go
// or gives up within its bound, naming the ports.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testing/lab/lab_ports.h"
#include "testing/lab/lab_test_util.h"

namespace {

using labtest::kBound;
using labtest::ReadFile;
using nativestream::ChildProcess;

// Where each of `lines` first begins a line of `text`, in order; npos for one that is missing.
std::vector<size_t> Positions(const std::string& text, const std::vector<std::string>& lines) {
  std::vector<size_t> at;
  for (const std::string& line : lines) {
    const size_t found = text.rfind(line, 0) == 0 ? 0 : text.find("\n" + line);
    at.push_back(found);
  }
  return at;
}

class LabServersTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(lab_.MakeDeployment(dir_.path())); }

  std::unique_ptr<ChildProcess> Start() {
    auto started = lab_.StartServers();
    EXPECT_NE(started, nullptr);
    return started;
  }

  // Until the servers say the password file, which they say last.
  bool Ready(ChildProcess& servers) {
    return servers.WaitForStdout(
        [](const std::string& out) {
          return out.find("tw-lab-servers: password file ") != std::string::npos &&
                 out.find('\n', out.find("tw-lab-servers: password file ")) != std::string::npos;
        },
        kBound);
  }

  void ExpectStoppedInReverse(const std::string& out) {
    const std::vector<std::string> stops = {
        "tw-lab-servers: tw-test-companion stopped", "tw-lab-servers: relay front stopped",
        "tw-lab-servers: tw-relay-serve stopped",    "tw-lab-servers: tw-registry-service stopped",
        "tw-lab-servers: PostgreSQL stopped",        "tw-lab-servers: all servers stopped"};
    const std::vector<size_t> at = Positions(out, stops);
    for (size_t i = 0; i < at.size(); ++i) {
      ASSERT_NE(at[i], std::string::npos) << stops[i] << " missing from:\n" << out;
      if (i > 0) EXPECT_LT(at[i - 1], at[i]) << stops[i];
    }
  }

  nativestream::TempDir dir_;
  labtest::OwnPortsLab lab_;
};

TEST_F(LabServersTest, StartsInOrderAndStopsInReverseAtTheEndOfItsInput) {
  auto servers = Start();
  ASSERT_NE(servers, nullptr);
  ASSERT_TRUE(Ready(*servers)) << servers->Stdout() << servers->Stderr();
  const std::string out = servers->Stdout();
  const std::string registry = "127.0.0.1:" + std::to_string(lab_.registry.port());
  const std::string relay = "127.0.0.1:" + std::to_string(lab_.relay.port());
  const std::vector<std::string> starts = {
      "tw-lab-servers: PostgreSQL 15 serves the Registry schema",
      "tw-registry-service: listening on " + registry,
      "tw-relay-serve: 127.0.0.1:",
      "tw-lab-servers: the relay " + relay + " in front of tw-relay-serve on 127.0.0.1:",
      "tw-test-companion: registered its binding at the Registry " + registry,
      "tw-test-companion: published its route through the relay " + relay,
      "tw-test-companion: waiting at the relay " + relay,
      "tw-lab-servers: Computer ID 123 456 789",
      "tw-lab-servers: password file " + lab_.PasswordFile()};
  const std::vector<size_t> at = Positions(out, starts);
  for (size_t i = 0; i < at.size(); ++i) {
    ASSERT_NE(at[i], std::string::npos) << starts[i] << " missing from:\n" << out;
    if (i > 0) EXPECT_LT(at[i - 1], at[i]) << starts[i];
  }

  // Connections are counted only when asked for.
  EXPECT_EQ(out.find("tw-lab-servers: counted "), std::string::npos) << out;

  // The temporary password: 48 lowercase hexadecimal digits, owner-only.
  const std::string password_file = lab_.PasswordFile();
  struct stat st {};
  ASSERT_EQ(stat(password_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string password = ReadFile(password_file);
  EXPECT_EQ(password.size(), 48u);
  EXPECT_EQ(password.find_first_not_of("0123456789abcdef"), std::string::npos) << password;

  servers->CloseStdin();
  EXPECT_EQ(servers->Wait(kBound), 0) << servers->Stdout() << servers->Stderr();
  ExpectStoppedInReverse(servers->Stdout());
}

TEST_F(LabServersTest, SIGTERMStopsThemCleanly) {
  auto servers = Start();
  ASSERT_NE(servers, nullptr);
  ASSERT_TRUE(Ready(*servers)) << servers->Stdout() << servers->Stderr();
  EXPECT_EQ(servers->Terminate(kBound), 0) << servers->Stdout() << servers->Stderr();
  EXPECT_NE(servers->Stdout().find("tw-lab-servers: stopping: SIGTERM"), std::string::npos);
  ExpectStoppedInReverse(servers->Stdout());
}

// What a benchmark counts: each connection to the Registry or the relay is told as it begins, the
// Companion's own from its start among them, and the lab serves as without the count.
TEST_F(LabServersTest, CountedConnectionsAreToldAsEachBegins) {
  auto servers = lab_.StartServers({"-count-connections"});
  ASSERT_NE(servers, nullptr);
  ASSERT_TRUE(Ready(*servers)) << servers->Stdout() << servers->Stderr();
  const std::string out = servers->Stdout();
  const std::string registry = "127.0.0.1:" + std::to_string(lab_.registry.port());
  const std::vector<size_t> at =
      Positions(out, {"tw-lab-servers: the Registry " + registry +
                          " in front of tw-registry-service on 127.0.0.1:",
                      "tw-lab-servers: counted registry exchange",
                      "tw-test-companion: registered its binding at the Registry " + registry,
                      "tw-lab-servers: counted relay connection",
                      "tw-test-companion: waiting at the relay "});
  for (size_t i = 0; i < at.size(); ++i) {
    ASSERT_NE(at[i], std::string::npos) << i << " missing from:\n" << out;
    if (i > 0) EXPECT_LT(at[i - 1], at[i]) << i;
  }
  // The Registry's own line names the port it chose, not the deployment's.
  EXPECT_EQ(out.find("tw-registry-service: listening on " + registry), std::string::npos) << out;

  servers->CloseStdin();
  EXPECT_EQ(servers->Wait(kBound), 0) << servers->Stdout() << servers->Stderr();
  const std::string stopped = servers->Stdout();
  const std::vector<size_t> stops =
      Positions(stopped, {"tw-lab-servers: Registry front stopped",
                          "tw-lab-servers: tw-registry-service stopped",
                          "tw-lab-servers: all servers stopped"});
  for (size_t i = 0; i < stops.size(); ++i) {
    ASSERT_NE(stops[i], std::string::npos) << i << " missing from:\n" << stopped;
    if (i > 0) EXPECT_LT(stops[i - 1], stops[i]) << i;
  }
}

TEST_F(LabServersTest, ADirectoryWithoutTheLabDeploymentStartsNothing) {
  std::ofstream(lab_.deployment + "/registry-realm.txt", std::ios::trunc) << "another-realm";
  auto servers = Start();
  ASSERT_NE(servers, nullptr);
  EXPECT_EQ(servers->Wait(kBound), 1);
  EXPECT_NE(servers->Stderr().find("tw-lab-servers: the directory's registry-realm.txt is not the "
                                   "lab deployment's"),
            std::string::npos)
      << servers->Stderr();
  EXPECT_EQ(servers->Stdout().find("PostgreSQL"), std::string::npos) << servers->Stdout();
}

// The lab's own ports, which this program holds while a second tw-lab-servers wants them.
class LabPortsLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const uint16_t both[] = {labports::kRegistryPort, labports::kRelayPort};
    auto held = labports::PortsLock::Take(both);
    ASSERT_TRUE(held) << held.error().Message();
    held_ = std::move(*held);
    deployment_ = dir_.path() + "/deployment";
    ASSERT_EQ(
        std::system((std::string(TW_LAB_DEPLOYMENT_EXECUTABLE) + " -out " + deployment_).c_str()),
        0);
  }

  std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& env) {
    auto started = ChildProcess::Start({.argv = {TW_LAB_SERVERS_EXECUTABLE, deployment_},
                                        .env = nativestream::EnvironmentWith(env)});
    EXPECT_TRUE(started) << started.error().Message();
    return started ? std::move(*started) : nullptr;
  }

  // Until the servers say that another program holds the ports and they wait.
  static bool Waits(ChildProcess& servers) {
    return servers.WaitForStdout(
        [](const std::string& out) {
          return out.find(
                     "tw-lab-servers: the lab's ports 127.0.0.1:7441 and 127.0.0.1:7442 are "
                     "held by another program; waiting up to ") != std::string::npos;
        },
        kBound);
  }

  nativestream::TempDir dir_;
  std::unique_ptr<labports::PortsLock> held_;
  std::string deployment_;
};

TEST_F(LabPortsLockTest, ASecondHolderWaitsAndThenSaysThePortsAreInUse) {
  auto servers = Start({std::string(labports::kWaitSetting) + "=1"});
  ASSERT_NE(servers, nullptr);
  ASSERT_TRUE(Waits(*servers)) << servers->Stdout() << servers->Stderr();
  EXPECT_EQ(servers->Wait(kBound), 1) << servers->Stdout();
  EXPECT_NE(servers->Stderr().find(
                "tw-lab-servers: the lab's ports 127.0.0.1:7441 and 127.0.0.1:7442 are in use by "
                "another program: it held /tmp/tw-lab-ports.lock for all of 1 s\n"),
            std::string::npos)
      << servers->Stderr();
  EXPECT_EQ(servers->Stdout().find("PostgreSQL"), std::string::npos) << servers->Stdout();
}

TEST_F(LabPortsLockTest, ASecondHolderGoesOnOnceThePortsAreLetGo) {
  auto servers = Start({});
  ASSERT_NE(servers, nullptr);
  ASSERT_TRUE(Waits(*servers)) << servers->Stdout() << servers->Stderr();
  held_.reset();
  ASSERT_TRUE(servers->WaitForStdout(
      [](const std::string& out) {
        return out.find("tw-lab-servers: password file ") != std::string::npos;
      },
      kBound))
      << servers->Stdout() << servers->Stderr();
  // Now this program is the one that waits, within its bound, until the servers have stopped.
  servers->CloseStdin();
  EXPECT_EQ(servers->Wait(kBound), 0) << servers->Stdout() << servers->Stderr();
  const uint16_t registry[] = {labports::kRegistryPort};
  EXPECT_TRUE(labports::PortsLock::Take(registry));
}

}  // namespace
