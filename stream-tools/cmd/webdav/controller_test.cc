/*
 * Runs the built controller as a child process and checks its exit status, its German messages and
 * what it leaves on the machine. Tests of options, connection files and grants go through
 * RunProgram, which waits for the end and hands back both outputs. Mount tests keep the child
 * alive in MountedController and steer it through its input, a signal, an outside unmount or the
 * end of the service pair. There the order counts: WaitMounted fills in the paths, the child must
 * end before the cleanup is checked, and the pair stops last unless its stopping is what the test
 * is about.
 */
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "stream-tools/cmd/webdav/mount_test_support.h"

namespace webdav {
namespace {

using ::testing::HasSubstr;

struct Ended {
  int status;
  std::string out, err;
};

// The controller as a person runs it, without an owner channel.
Ended RunProgram(std::vector<std::string> args, std::vector<std::string> env = {}) {
  // The list is a copy, so the caller's arguments stay as they were. The binary's path goes first
  // because main skips argv[0].
  args.insert(args.begin(), TW_STREAM_WEBDAV_BINARY);
  auto child =
      nativestream::ChildProcess::Start({.argv = args, .env = nativestream::EnvironmentWith(env)});
  EXPECT_TRUE(child);
  const int status =
      (*child)->Wait(std::chrono::duration_cast<std::chrono::milliseconds>(kHandshake));
  // Taken after Wait, so that an error printed just before the exit is not missed.
  return {status, (*child)->Stdout(), (*child)->Stderr()};
}

// Status 2 stands for a command line that does not parse, 1 for one that parses but is refused,
// and 0 for a request for help. Errors are matched as substrings, so other text may stand around
// them. The path /nonexistent proves the order of checks: had the file been opened first, its own
// error would appear instead of the one about the mode.
TEST(ControllerProgramTest, OptionAndModeErrorsComeFirst) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"-bogus"}, 2, "flag provided but not defined"},
      {{"-mode"}, 2, "-mode"},
      {{"-mode", "x", "-api", "/nonexistent"}, 1, "Einbindungsmodus muss ro oder rw sein\n"},
      // The mode is checked before the connection file is read.
      {{"--mode=rw", "-api", "/nonexistent"},
       1,
       "Lesen und schreiben benötigt eine ausdrückliche Bestätigung: -confirm-write\n"},
      {{"-grant-drives", "C:", "-share", "s"}, 1, "nur eine Freigabeart gleichzeitig erlaubt\n"},
      {{"-replace-drive-grant"}, 1, "Laufwerksauswahl für das Ersetzen fehlt\n"},
      {{"-api", "relative.json"}, 1, "private Dateidienst-Konfiguration erforderlich\n"},
      {{"-h"}, 0, "verständlicher Anzeigename des lokalen Remote-Laufwerks"},
  };
  for (const Case& c : cases) {
    Ended ended = RunProgram(c.args);
    EXPECT_EQ(ended.status, c.status) << c.args[0];
    EXPECT_THAT(ended.err, HasSubstr(c.err)) << c.args[0];
  }
  Ended help = RunProgram({"-help"});
  // The two escaped bytes are the UTF-8 form of the middle dot. The space after them also ends the
  // hex escape, which would otherwise swallow any hex digit that followed.
  EXPECT_THAT(help.err, HasSubstr("TW \xC2\xB7 Remote"));
  EXPECT_THAT(help.err, HasSubstr("-owner-control"));
}

TEST(ControllerProgramTest, ConnectionFileMustBePrivateAndLocal) {
  sharefs::TempTree tmp;
  // The folder's mode matters as much as the file's: the same content with mode 0600 is refused
  // further down in a folder with mode 0755.
  tmp.Mkdir("p", 0700);
  // Well above the minimum length of 32; the "short-token" case below sits one under it, at 31.
  const std::string token(64, 'a');
  const std::string good = R"({"url":"http://127.0.0.1:9/","token":")" + token + R"("})";
  struct Case {
    std::string name;
    std::string text;
    mode_t mode;
    std::string err;
  } cases[] = {
      {"open-to-group", good, 0640, "private Dateidienst-Konfiguration erforderlich"},
      {"not-json", "{", 0600, "ungültige Dateidienst-Konfiguration"},
      {"host", R"({"url":"http://localhost:9","token":")" + token + R"("})", 0600,
       "nur lokaler authentifizierter Dateidienst erlaubt"},
      {"query", R"({"url":"http://127.0.0.1:9/?a=b","token":")" + token + R"("})", 0600,
       "nur lokaler authentifizierter Dateidienst erlaubt"},
      {"https", R"({"url":"https://127.0.0.1:9","token":")" + token + R"("})", 0600,
       "nur lokaler authentifizierter Dateidienst erlaubt"},
      {"user", R"({"url":"http://u@127.0.0.1:9","token":")" + token + R"("})", 0600,
       "nur lokaler authentifizierter Dateidienst erlaubt"},
      {"short-token", R"({"url":"http://127.0.0.1:9","token":")" + std::string(31, 'a') + R"("})",
       0600, "nur lokaler authentifizierter Dateidienst erlaubt"},
      // A good file reaches the service, which is not there.
      {"good", good, 0600, "lokaler Dateidienst nicht erreichbar"},
  };
  for (const Case& c : cases) {
    tmp.Write("p/" + c.name, c.text, c.mode);
    Ended ended = RunProgram({"-api", tmp.Path("p/" + c.name), "-share", "s"});
    EXPECT_EQ(ended.status, 1) << c.name;
    // The whole error output is compared, not a part of it, so a message that also printed the
    // token or the path would fail here.
    EXPECT_EQ(ended.err, c.err + "\n") << c.name;
  }
  tmp.Symlink(tmp.Path("p/good"), "p/link");
  // A hard link keeps the content, owner and mode of p/good, so only the link count, now two, can
  // be the reason for refusal. It is made after the loop because p/good itself has two links from
  // here on.
  ASSERT_EQ(link(tmp.Path("p/good").c_str(), tmp.Path("p/hard").c_str()), 0);
  tmp.Mkdir("open", 0755);
  tmp.Write("open/good", good, 0600);
  for (const std::string& path : {tmp.Path("p/link"), tmp.Path("p/hard"), tmp.Path("open/good")}) {
    EXPECT_EQ(RunProgram({"-api", path}).err, "private Dateidienst-Konfiguration erforderlich\n")
        << path;
  }
}

TEST(ControllerProgramTest, WithoutShareThePeerMustOfferExactlyOne) {
  sharefs::TempTree tmp;
  tmp.MkdirAll("one");
  tmp.MkdirAll("two");
  Pair pair(tmp);
  // A grants and B mounts: the controller below gets B's connection file and finds two shares on
  // offer, so it cannot choose one.
  for (const char* dir : {"one", "two"}) {
    pair.a.Call("readOnlyGrant", R"({"path":")" + tmp.Path(dir) + R"("})");
  }
  Ended ended = RunProgram({"-api", pair.b_path});
  EXPECT_EQ(ended.status, 1);
  EXPECT_EQ(ended.err,
            "bitte genau eine Remote-Freigabe bereitstellen oder deren ID mit -share wählen\n");
  EXPECT_TRUE(Named(tmp.root(), "tw-webdav-mount-").empty());
  EXPECT_EQ(pair.Stop(), 0);
}

TEST(ControllerProgramTest, FolderAndDriveGrants) {
  sharefs::TempTree tmp;
  tmp.MkdirAll("share");
  Pair pair(tmp);
  // Grants use A's connection file, since the folder lies on A's side; mounting uses B's.
  Ended ro = RunProgram({"-api", pair.a_path, "-grant-root", tmp.Path("share")});
  EXPECT_EQ(ro.status, 0) << ro.err;
  // The ID differs from run to run, so only its form is checked: 32 lower-case hex digits.
  EXPECT_THAT(ro.out,
              ::testing::MatchesRegex("Freigabe bereit \\(ro\\): share \\(ID [0-9a-f]{32}\\)\n"));
  Ended rw = RunProgram(
      {"-api", pair.a_path, "-grant-root", tmp.Path("share"), "-mode", "rw", "-confirm-write"});
  EXPECT_THAT(rw.out, HasSubstr("Freigabe bereit (rw): share (ID "));
  // B asks for the shares of its peer. Granting the same folder as ro and then as rw gives two
  // separate shares; the second does not replace the first.
  Json shares = pair.b.Call("readOnlyShares", "null", "remote");
  EXPECT_EQ(shares["result"].size(), 2u);
  // This service has no drives to grant: its refusal ends the run.
  const std::string refused =
      "Zugriff verweigert: Links, Geräte oder virtuelle Systemdateien werden nicht geöffnet\n";
  // The first list spells out its type because the element type of the outer braces cannot be
  // deduced from nested braces alone.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-grant-drives", "all"},
        {"-grant-drives", "c:,d:"},
        {"-grant-drives", "C:", "-mode", "rw", "-confirm-write"}}) {
    std::vector<std::string> full{"-api", pair.a_path};
    full.insert(full.end(), args.begin(), args.end());
    Ended ended = RunProgram(full);
    EXPECT_EQ(ended.status, 1) << args[1];
    EXPECT_EQ(ended.err, refused) << args[1];
  }
  // With the replace flag the run ends on a different message: the missing earlier grant is
  // noticed before the service gets to refuse the drive.
  EXPECT_EQ(RunProgram({"-api", pair.a_path, "-grant-drives", "C:", "-replace-drive-grant"}).err,
            "keine vorhandene Windows-Laufwerksfreigabe zum Ersetzen\n");
  EXPECT_EQ(pair.Stop(), 0);
}

// One mounted controller under an owner, as the file service runs it.
struct MountedController {
  std::unique_ptr<nativestream::ChildProcess> child;
  // The constructor sets status_file; mount_path and gateway stay empty until WaitMounted has
  // returned true.
  std::string status_file, mount_path, gateway;

  MountedController(const sharefs::TempTree& tmp, const Pair& pair, const std::string& share,
                    std::vector<std::string> env = {}, std::vector<std::string> extra = {}) {
    // Tests that start several controllers share one temp tree, so the folder may already exist
    // from an earlier round.
    if (!tmp.Exists("status")) tmp.Mkdir("status", 0700);
    status_file = tmp.Path("status/status.json");
    std::vector<std::string> args{
        TW_STREAM_WEBDAV_BINARY, "-api",      pair.b_path,     "-share", share,
        "-status-file",          status_file, "-owner-control"};
    args.insert(args.end(), extra.begin(), extra.end());
    // Puts the controller's private folders under the temp tree, where the checks for leftover
    // folders and mounts look.
    env.push_back("TMPDIR=" + tmp.root());
    auto started = nativestream::ChildProcess::Start(
        {.argv = args, .env = nativestream::EnvironmentWith(env)});
    EXPECT_TRUE(started);
    child = std::move(*started);
  }
  // Relies on the controller writing the status file before it prints its line: the file is read
  // as soon as the line is seen, without a retry.
  bool WaitMounted() {
    if (!child->WaitForStdout(
            [](const std::string& out) { return out.find("eingebunden") != std::string::npos; },
            kHandshake)) {
      return false;
    }
    Json status = *fileservice::DecodeFirstValue(ReadAll(status_file));
    EXPECT_EQ(status["mounted"], true);
    mount_path = status["mountPath"];
    // Skips the 8 characters of "/Remote-", so a path ending in "/Remote-ab12" gives "ab12". The
    // last match is used, as the temp path in front could hold the same text.
    gateway = mount_path.substr(mount_path.rfind("/Remote-") + 8);
    return true;
  }
  bool WaitOut(const std::string& text) {
    return child->WaitForStdout(
        [&](const std::string& out) { return out.find(text) != std::string::npos; }, kHandshake);
  }
  int Wait() {
    return child->Wait(std::chrono::duration_cast<std::chrono::milliseconds>(kHandshake));
  }
  // Adds the final newline, so "unmount\nunmount" goes out as two complete commands in a single
  // write.
  void Say(const std::string& line) {
    const std::string bytes = line + "\n";
    child->WriteStdin(base::AsBytes(bytes));
  }
};

class ControllerMountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the bodies may take a working
    // mount for granted.
    if (!CanMount(tmp_)) GTEST_SKIP() << "this machine does not allow mounting";
    tmp_.MkdirAll("share");
    tmp_.Write("share/a.txt", "a");
  }
  // Granted on A; the returned ID is what a controller on B's side takes as its -share.
  std::string Grant(Pair& pair) {
    Json granted = pair.a.Call("readOnlyGrant", R"({"path":")" + tmp_.Path("share") + R"("})");
    return granted["result"]["id"];
  }
  // Nothing of the mount is left: the status file, the private folders, the drive, the gateway.
  void ExpectCleanedUp(const MountedController& m, Pair* running) {
    // Needs a successful WaitMounted before it, as it uses the mount path and the gateway ID.
    EXPECT_FALSE(tmp_.Exists("status/status.json"));
    EXPECT_TRUE(Named(tmp_.root(), "tw-webdav-mount-").empty());
    EXPECT_FALSE(InMountTable(m.mount_path));
    // Null means that the pair has already stopped and cannot be asked. Otherwise "not found"
    // shows that the controller had stopped its gateway itself; a gateway still running would be
    // known under this ID.
    if (running != nullptr) {
      EXPECT_EQ(running->b.Call("webdavStop", R"({"id":")" + m.gateway + R"("})")["error"],
                "Laufwerkseinbindung nicht gefunden");
    }
  }
  // As a fixture member it outlives the Pair and MountedController local to each test body, whose
  // processes work inside it.
  sharefs::TempTree tmp_;
};

TEST_F(ControllerMountTest, OwnerUnmountsAfterOneBusyAnswer) {
  Pair pair(tmp_);
  MountedController m(tmp_, pair, Grant(pair), {"TW_WEBDAV_MOUNT_SCENARIO=busy"});
  ASSERT_TRUE(m.WaitMounted()) << m.child->Stderr();
  EXPECT_THAT(m.child->Stdout(),
              HasSubstr("Remote-Ordner schreibgeschützt eingebunden; normales Kopieren auf den "
                        "lokalen Rechner ist möglich.\n"));
  // The drive is in the mount table under the gateway's URL.
  bool listed = false;
  for (const MountEntry& e : ParseMountInfo(ReadAll("/proc/self/mountinfo"))) {
    if (e.mount_point == m.mount_path) listed = e.source.starts_with("http://127.0.0.1:");
  }
  EXPECT_TRUE(listed);
  // A position of 0 means that the path begins with this prefix.
  EXPECT_EQ(m.mount_path.find(tmp_.root() + "/tw-webdav-mount-"), 0u);

  // Two requests in a row reach the helper once; its one busy answer reaches the owner once.
  m.Say("unmount\nunmount");
  ASSERT_TRUE(m.WaitOut("unmount=busy\n"));
  EXPECT_TRUE(InMountTable(m.mount_path));
  m.Say("unmount");
  ASSERT_TRUE(m.WaitOut("Remote-Laufwerk ausgehängt.\n"));
  EXPECT_EQ(m.Wait(), 0) << m.child->Stderr();
  const std::string out = m.child->Stdout();
  // First and last position agree only if the text occurs once; that it occurs at all was
  // established by the wait above.
  EXPECT_EQ(out.find("unmount=busy"), out.rfind("unmount=busy"));
  ExpectCleanedUp(m, &pair);
  EXPECT_EQ(pair.Stop(), 0);
}

TEST_F(ControllerMountTest, EveryEndOfTheMountUnmountsAndCleansUp) {
  enum class End { kEjected, kOwnerGone, kTerminated, kServiceEnds };
  for (End end : {End::kEjected, End::kOwnerGone, End::kTerminated, End::kServiceEnds}) {
    // Each round has a new pair and controller but the same temp tree, so leftovers of one round
    // would also disturb the next.
    Pair pair(tmp_);
    MountedController m(tmp_, pair, Grant(pair));
    ASSERT_TRUE(m.WaitMounted()) << m.child->Stderr();
    switch (end) {
      case End::kEjected:
        // The drive is taken away from outside and no command is sent, so the controller has to
        // notice by itself.
        ASSERT_EQ(umount2(m.mount_path.c_str(), 0), 0);
        break;
      case End::kOwnerGone:
        // With -owner-control, the end of the input counts as the loss of the owner.
        m.child->CloseStdin();
        break;
      case End::kTerminated:
        // main turns SIGTERM into a cancelled run, so the child still unmounts and exits with 0
        // instead of dying from the signal.
        kill(m.child->pid(), SIGTERM);
        break;
      case End::kServiceEnds:
        EXPECT_EQ(pair.Stop(), 0);
        break;
    }
    // A scoped enum has no stream output, hence the number: a 2 in a failure message is
    // kTerminated.
    ASSERT_TRUE(m.WaitOut("Remote-Laufwerk ausgehängt.\n")) << static_cast<int>(end);
    EXPECT_EQ(m.Wait(), 0) << m.child->Stderr();
    EXPECT_EQ(m.child->Stderr(), "");
    ExpectCleanedUp(m, end == End::kServiceEnds ? nullptr : &pair);
    if (end != End::kServiceEnds) EXPECT_EQ(pair.Stop(), 0);
  }
}

TEST_F(ControllerMountTest, RefusedReplyStopsTheGatewayAndLeavesNothing) {
  struct Case {
    std::string scenario;
    std::vector<std::string> extra;
  } cases[] = {
      {"refuse", {}},
      // A helper that mounts read-only what was asked read-write.
      {"wrong-mode", {"-mode", "rw", "-confirm-write"}},
  };
  for (const Case& c : cases) {
    Pair pair(tmp_);
    // The grant must allow writing, or the service would turn down the "wrong-mode" request before
    // a helper is involved. The "refuse" case asks for no mode and so mounts read-only under the
    // same grant.
    Json granted = pair.a.Call("readWriteGrant",
                               R"({"path":")" + tmp_.Path("share") + R"(","confirmed":true})");
    MountedController m(tmp_, pair, granted["result"]["id"],
                        {"TW_WEBDAV_MOUNT_SCENARIO=" + c.scenario}, c.extra);
    // WaitMounted is left out because the controller is expected to give up by itself. The mount
    // path therefore stays unknown, and the loop below searches for the temp tree's path instead.
    EXPECT_EQ(m.Wait(), 1) << c.scenario;
    EXPECT_EQ(m.child->Stderr(), "native Mac-Einbindung abgelehnt\n") << c.scenario;
    EXPECT_TRUE(Named(tmp_.root(), "tw-webdav-mount-").empty()) << c.scenario;
    EXPECT_FALSE(tmp_.Exists("status/status.json"));
    // The wrong-mode helper had mounted; its input's end took the drive down.
    for (const MountEntry& e : ParseMountInfo(ReadAll("/proc/self/mountinfo"))) {
      EXPECT_EQ(e.mount_point.find(tmp_.root()), std::string::npos) << e.mount_point;
    }
    EXPECT_EQ(pair.Stop(), 0);
  }
}

}  // namespace
}  // namespace webdav
