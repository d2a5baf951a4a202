// The file explorer launcher with the stand-in explorer: the checks on the connection file, one
// explorer per connection, and the clean-up when the window closes.
#include "stream-tools/cmd/control/file_explorer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/unique_fd.h"
#include "stream-tools/cmd/control/lab_peer.h"
#include "stream-tools/cmd/control/program.h"
#include "streaming-worker/continuous/fake_clock.h"

namespace control {
namespace {

constexpr const char* kNotReady =
    "Dateidienst noch nicht bereit; bitte bei verbundener Sitzung erneut versuchen";

// The explorer inherits this program's environment; the tests point it at their own directory
// and put the private directory below a temporary directory of their own.
struct ExplorerTest : ::testing::Test {
  void SetUp() override {
    setenv("TW_FAKE_PEER_DIR", peer.dir().c_str(), 1);
    const char* old = std::getenv("TMPDIR");
    old_tmp = old != nullptr ? old : "";
    setenv("TMPDIR", tmp.path().c_str(), 1);
  }
  void TearDown() override {
    unsetenv("TW_FAKE_PEER_DIR");
    if (old_tmp.empty()) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", old_tmp.c_str(), 1);
    }
  }
  std::unique_ptr<fileExplorerWindow> Launcher() {
    auto made = fileExplorerWindow::newFileExplorerWindow(TW_FAKE_PEER_PATH, &clock);
    EXPECT_TRUE(made) << made.error().Message();
    return made ? std::move(*made) : nullptr;
  }
  static void Write(const std::string& path, const std::string& text, mode_t mode) {
    ::unlink(path.c_str());
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
  }
  static std::string Shown(const base::Status& st) { return st ? "" : st.error().Message(); }

  LabPeer peer;
  nativestream::TempDir tmp;
  std::string old_tmp;
  continuous::FakeClock clock;
};

TEST_F(ExplorerTest, PreparesAPrivateDirectoryForAnExistingProgram) {
  auto relative = fileExplorerWindow::newFileExplorerWindow("bin/explorer");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().Message(), "Explorer benötigt einen absoluten Programmpfad");
  for (const std::string& path : {std::string("/nonexistent/explorer"), tmp.path()}) {
    auto missing = fileExplorerWindow::newFileExplorerWindow(path);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Message(), "Doppel-Explorer fehlt im Laborpaket");
  }
  auto launcher = Launcher();
  ASSERT_TRUE(launcher);
  EXPECT_TRUE(launcher->directory().starts_with(tmp.path() + "/tw-stream-explorer-"));
  EXPECT_EQ(launcher->config(), launcher->directory() + "/connection.json");
  struct stat st {};
  ASSERT_EQ(::stat(launcher->directory().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ExplorerTest, RefusesAConnectionFileThatIsMissingTooLargeALinkOrReadableByOthers) {
  auto launcher = Launcher();
  ASSERT_TRUE(launcher);
  const std::string& config = launcher->config();
  EXPECT_EQ(Shown(launcher->show()), kNotReady) << "before the receiver wrote it";
  Write(config, std::string(8193, 'x'), 0600);
  EXPECT_EQ(Shown(launcher->show()), kNotReady);
  const std::string real = tmp.path() + "/real.json";
  Write(real, "{}", 0600);
  ::unlink(config.c_str());
  ASSERT_EQ(::symlink(real.c_str(), config.c_str()), 0);
  EXPECT_EQ(Shown(launcher->show()), kNotReady);
  Write(config, "{}", 0644);
  EXPECT_EQ(Shown(launcher->show()), "Explorer-Verbindungsdatei ist nicht geschützt");
  ::unlink(config.c_str());
  ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);
  EXPECT_EQ(Shown(launcher->show()), kNotReady) << "a FIFO is not waited on";
  Write(config, std::string(8192, 'x'), 0600);
  EXPECT_EQ(Shown(launcher->show()), "");
  launcher->close();  // waits for the explorer, so its start is on record
  EXPECT_EQ(peer.Starts(), 1);
}

TEST_F(ExplorerTest, ShowsTheRunningExplorerAgainAndEndsItWithTheWindow) {
  auto launcher = Launcher();
  ASSERT_TRUE(launcher);
  const std::string config = launcher->config();
  const std::string directory = launcher->directory();
  Write(config, R"({"port":1})", 0600);
  ASSERT_EQ(Shown(launcher->show()), "");
  ASSERT_EQ(Shown(launcher->show()), "");
  Write(config, R"({"port":2})", 0600);
  EXPECT_EQ(Shown(launcher->show()),
            "Die Sitzung wurde erneuert. Bitte das alte Explorer-Fenster schließen und Dateien "
            "erneut öffnen");
  launcher->close();
  EXPECT_EQ(peer.Starts(), 1) << "a second press starts nothing";
  const pid_t pid = peer.Pid(1);
  ASSERT_GT(pid, 0);
  errno = 0;
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(peer.Args(1),
            (std::vector<std::string>{"--attached-stdio", "--config", config}));
  EXPECT_EQ(peer.Input(1), (std::vector<std::string>{R"({"type":"show"})", "<eof>"}));
  EXPECT_FALSE(std::filesystem::exists(config));
  EXPECT_FALSE(std::filesystem::exists(directory));
  EXPECT_EQ(Shown(launcher->show()), "Streaming-Sitzung ist beendet");
}

TEST_F(ExplorerTest, CloseKillsAnExplorerStillRunningAfterSixSeconds) {
  peer.Script(0, "hang\n");
  auto launcher = Launcher();
  ASSERT_TRUE(launcher);
  Write(launcher->config(), "{}", 0600);
  ASSERT_EQ(Shown(launcher->show()), "");
  ASSERT_TRUE(peer.WaitUntil([&] { return peer.Pid(1) > 0; }));
  const pid_t pid = peer.Pid(1);
  std::thread closer([&] { launcher->close(); });
  ASSERT_TRUE(clock.WaitForPending({std::chrono::seconds(6)}));
  ASSERT_TRUE(peer.WaitForInput(1, "<eof>")) << "its input is closed first";
  EXPECT_EQ(::kill(pid, 0), 0) << "and it is still running";
  clock.Advance(std::chrono::seconds(6));
  closer.join();
  errno = 0;
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(ExplorerTest, ProgramEndsAtStartWhenTheLauncherCannotBePrepared) {
  int err[2];
  ASSERT_EQ(::pipe(err), 0);
  base::UniqueFd err_read(err[0]), err_write(err[1]);
  int status = RunProgram({"-receiver", "/opt/rx", "-native-view", "/opt/view", "-token",
                           "0123456789abcdef", "-file-explorer", "explorer"},
                          {}, -1, -1, err_write.get());
  err_write.Reset();
  EXPECT_EQ(status, 1);
  char text[256] = {};
  ssize_t n = ::read(err_read.get(), text, sizeof text - 1);
  EXPECT_EQ(std::string(text, n > 0 ? size_t(n) : 0),
            "Explorer benötigt einen absoluten Programmpfad\n");
}

}  // namespace
}  // namespace control
