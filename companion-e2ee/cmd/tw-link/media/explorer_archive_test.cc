// The explorer archive over archives that Python's zipfile writes, with the size fields patched
// where a case needs a member that says something else than it holds.
#include "companion-e2ee/cmd/tw-link/media/explorer_archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "companion-e2ee/cmd/tw-link/media/fake_peer_records.h"
#include "companion-e2ee/cmd/tw-link/media/media_explorer_window.h"
#include "testing/nativestream/child_process.h"

namespace twlink {
namespace {

namespace fs = std::filesystem;

// One line of input for the Python script that writes the archive.
struct Member {
  std::string name;
  std::string data;
  // The Unix mode in octal, type included: 100 starts a regular file, 120 a symbolic link, 040 a
  // directory and 010 a FIFO.
  std::string mode = "100644";
  // A number here is the size the member claims to have, whatever `data` holds; "-" is for cases
  // that claim nothing special.
  std::string declared = "-";
};

const std::string kApp = "TWFileExplorer.app/";
// The root of App.framework, so tests still add "Versions/..." to reach a version.
const std::string kVersions = kApp + "Contents/Frameworks/App.framework/";

Member Executable() { return {std::string(kExplorerExecutable), "#!/bin/sh\n", "100755"}; }
Member Dir(const std::string& name) { return {name, "", "040700"}; }
// The target travels as the member's data, which is where a zip archive keeps it.
Member Link(const std::string& name, const std::string& target) { return {name, target, "120777"}; }

class ExplorerArchive : public ::testing::Test {
 protected:
  // Bundles are unpacked below the temporary directory, which is this test's own, so that what
  // another test program unpacks at the same time is never counted here.
  void SetUp() override {
    // Stays empty when the variable was not set, so that TearDown unsets it again instead of
    // leaving an empty value.
    if (const char* tmpdir = std::getenv("TMPDIR")) saved_tmpdir_ = tmpdir;
    fs::create_directory(tmp_.path() + "/tmp");
    ASSERT_EQ(::setenv("TMPDIR", (tmp_.path() + "/tmp").c_str(), 1), 0);
  }
  void TearDown() override {
    // A bundle that its test already removed has an empty directory, and removing it again does
    // nothing.
    for (explorerBundle& bundle : made_) bundle.Remove();
    if (saved_tmpdir_) {
      ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  // Hands the members to the script on its standard input and returns the bytes of the file it
  // wrote. If Python does not start, the result is empty and the test has already failed.
  std::vector<uint8_t> Archive(const std::vector<Member>& members) {
    // The counter gives each archive of a test its own file.
    const std::string path = dir_.path() + "/archive-" + std::to_string(count_++) + ".zip";
    auto python = nativestream::ChildProcess::Start(
        {.argv = {"/usr/bin/python3", std::string(TW_LINK_TESTDATA) + "/explorer_zip.py", path}});
    EXPECT_TRUE(python.has_value());
    if (!python) return {};
    std::string lines;
    for (const Member& m : members) {
      lines += m.mode + "\t" + m.declared + "\t" + m.name + "\t" + m.data + "\n";
    }
    (*python)->WriteStdin(base::AsBytes(lines));
    (*python)->CloseStdin();
    EXPECT_EQ((*python)->Wait(std::chrono::seconds(60)), 0) << (*python)->Stderr();
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // The unpacking's error text, or "" when it succeeded.
  std::string Unpacked(const std::vector<Member>& members) {
    base::Result<explorerBundle> bundle =
        unpackExplorerBundle(base::Context::Background(), Archive(members));
    if (!bundle) return bundle.error().Message();
    // Kept so that tests can inspect it through made_.back() and TearDown can remove it.
    made_.push_back(std::move(*bundle));
    return "";
  }
  // Runs the first pass alone, so members may claim hundreds of MiB without anything being copied.
  std::string Indexed(const std::vector<Member>& members) {
    base::Result<explorerArchiveIndex> index =
        indexExplorerArchive(base::Context::Background(), Archive(members));
    return index ? "" : index.error().Message();
  }

  // Tests compare this list before and after a call to see whether an unpacking left its directory
  // behind.
  static std::vector<std::string> OwnerDirectories() {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(kExplorerDirectoryPrefix)) found.push_back(name);
    }
    return found;
  }

  nativestream::TempDir tmp_;
  std::optional<std::string> saved_tmpdir_;
  // Archives are written here and not under tmp_, apart from the directory in which bundles are
  // counted.
  nativestream::TempDir dir_;
  std::vector<explorerBundle> made_;
  int count_ = 0;
};

TEST_F(ExplorerArchive, UnpacksABundleAndVerifiesItAgain) {
  const std::vector<std::string> before = OwnerDirectories();
  ASSERT_EQ(Unpacked({Dir(kApp + "Contents/"),
                      Executable(),
                      {kApp + "Contents/Info.plist", "p"},
                      Dir(kVersions + "Versions/A/"),
                      Link(kVersions + "Versions/Current", "A"),
                      Link(kVersions + "App", "Versions/Current/App"),
                      {kVersions + "Versions/A/App", "code", "100755"}}),
            "");
  // The reference stays good because nothing more is added to made_ in this test.
  const explorerBundle& bundle = made_.back();
  struct stat st;
  ASSERT_EQ(::stat(bundle.directory.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
  EXPECT_TRUE(fs::path(bundle.directory).filename().string().starts_with("tw-explorer-owner-"));
  ASSERT_EQ(::stat((bundle.directory + "/" + std::string(kExplorerExecutable)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
  ASSERT_EQ(::stat((bundle.directory + "/" + kApp + "Contents/Info.plist").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // The executable, Info.plist and the framework's code have digests; the two directory members
  // leave no record.
  EXPECT_EQ(bundle.digests.size(), 3u);
  EXPECT_EQ(bundle.aliases.size(), 2u);
  EXPECT_EQ(fs::read_symlink(bundle.directory + "/" + kVersions + "App"), "Versions/Current/App");
  EXPECT_TRUE(bundle.check(base::Context::Background()));

  const std::string executable = bundle.directory + "/" + std::string(kExplorerExecutable);
  // The contents still match, so the check gets as far as its last step, the execute bit.
  ASSERT_EQ(::chmod(executable.c_str(), 0600), 0);
  EXPECT_EQ(bundle.check(base::Context::Background()).error().Message(),
            "explorer executable not executable");
  ASSERT_EQ(::chmod(executable.c_str(), 0700), 0);
  // "q" is as long as the "p" it replaces, so only the digest can tell the difference.
  std::ofstream(bundle.directory + "/" + kApp + "Contents/Info.plist") << "q";
  EXPECT_EQ(bundle.check(base::Context::Background()).error().Message(), "explorer member changed");
  const std::string versions = bundle.directory + "/" + kVersions;
  fs::remove(versions + "App");
  // Info.plist is still changed from the step before, but links are checked ahead of digests, so
  // the alias error is the one reported.
  fs::create_symlink("/tmp", versions + "App");
  EXPECT_EQ(bundle.check(base::Context::Background()).error().Message(), "explorer alias changed");
  fs::remove(versions + "App");
  fs::create_symlink("Versions/Current/App", versions + "App");
  fs::rename(versions + "Versions/A", versions + "Versions/B");
  // Both links have their recorded text again, yet Versions/A now leads out of the bundle. App
  // finds no file there and Versions/Current ends in dir_, so either one gives this error.
  fs::create_symlink(dir_.path(), versions + "Versions/A");
  EXPECT_EQ(bundle.check(base::Context::Background()).error().Message(), "explorer alias escaped");

  // The bundle is still damaged here; the ended context is noticed before any link is read.
  auto [ended, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  EXPECT_TRUE(base::Is(bundle.check(ended).error(), base::ErrCanceled));

  made_.back().Remove();
  EXPECT_EQ(made_.back().check(base::Context::Background()).error().Message(),
            "explorer owner unavailable");
  EXPECT_EQ(OwnerDirectories(), before);
}

TEST_F(ExplorerArchive, NamesOutsideTheBundleAreRefused) {
  // Without its trailing slash the bundle's own directory is "TWFileExplorer.app", which lacks the
  // prefix that ends in a slash.
  EXPECT_EQ(Unpacked({Dir(kApp), Executable()}), "explorer archive path rejected");
  EXPECT_EQ(Unpacked({Executable()}), "");
  // Taken after the successful unpacking above, whose directory stays until TearDown and so
  // belongs to both lists.
  const std::vector<std::string> before = OwnerDirectories();
  // In turn: a parent element, a backslash, a "." element, an empty element, a name outside the
  // bundle, and the executable's name a second time.
  for (const std::string& name :
       std::vector<std::string>{kApp + "Contents/../x", kApp + "Contents\\x", kApp + "./x",
                                kApp + "a//b", "x/y", std::string(kExplorerExecutable)}) {
    EXPECT_EQ(Unpacked({Executable(), {name, "d"}}), "explorer archive path rejected") << name;
  }
  // The name is acceptable; the FIFO type alone gets it refused.
  EXPECT_EQ(Unpacked({Executable(), {kApp + "fifo", "", "010644"}}),
            "explorer archive path rejected");
  // The member itself passes; the missing executable is noticed only once the whole archive has
  // been read.
  EXPECT_EQ(Unpacked({{kApp + "other", "d"}}), "explorer executable missing");
  EXPECT_EQ(OwnerDirectories(), before);
}

TEST_F(ExplorerArchive, OnlyFrameworkVersionLinksAreAliases) {
  struct Case {
    std::string name, target;
    bool valid;
  };
  const std::string imgui = kApp + "Contents/Frameworks/ImGui.framework/";
  // A link has to match in framework, name and target together: ImGui.framework may link "ImGui"
  // but not "App", and Modules may not point at Headers.
  const Case cases[] = {
      {kVersions + "Versions/Current", "A", true},
      {kVersions + "Versions/Current", "B", false},
      {kVersions + "App", "Versions/Current/App", true},
      {kVersions + "Resources", "Versions/Current/Resources", true},
      {kVersions + "Headers", "Versions/Current/Headers", true},
      {kVersions + "Modules", "Versions/Current/Modules", true},
      {kVersions + "Modules", "Versions/Current/Headers", false},
      {kVersions + "Other", "Versions/Current/Other", false},
      {imgui + "ImGui", "Versions/Current/ImGui", true},
      {imgui + "App", "Versions/Current/App", false},
      {kApp + "Contents/Frameworks/Other.framework/Versions/Current", "A", false},
      {kApp + "Contents/Frameworks/App.framework", "A", false},
      {kApp + "Contents/MacOS/Versions/Current", "A", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validExplorerAlias(c.name, c.target), c.valid) << c.name << " -> " << c.target;
  }
  EXPECT_EQ(Unpacked({Executable(), Link(kVersions + "Versions/Current", "../../../..")}),
            "explorer alias rejected");
  Member long_alias = Link(kVersions + "Versions/Current", "A");
  // One more than kExplorerMaxAlias. The target "A" would be valid, so only the declared size can
  // cause the refusal.
  long_alias.declared = "4097";
  EXPECT_EQ(Indexed({Executable(), long_alias}), "explorer alias rejected");
}

TEST_F(ExplorerArchive, DeclaredSizesBoundTheExpansionAndTheCopy) {
  // 101 bytes under a declared 100, and below 99 under the same 100: a member must hold exactly
  // what it declares.
  Member damaged{kApp + "data", std::string(101, 'x'), "100644", "100"};
  EXPECT_EQ(Unpacked({Executable(), damaged}), "explorer member damaged");
  Member short_member{kApp + "data", std::string(99, 'x'), "100644", "100"};
  EXPECT_EQ(Unpacked({Executable(), short_member}), "explorer member damaged");

  // Four members of 512 MiB and an empty executable reach the bound exactly.
  const std::string half_gib = std::to_string(kExplorerMaxMember);
  // The executable is empty so that it adds nothing: 4 times 536870912 is 2147483648, the
  // expansion limit itself, and the single byte added later goes over it.
  std::vector<Member> at_bound = {{std::string(kExplorerExecutable), "", "100755"}};
  for (int i = 0; i < 4; ++i)
    at_bound.push_back({kApp + std::to_string(i), "", "100644", half_gib});
  EXPECT_EQ(Indexed(at_bound), "");
  at_bound.push_back({kApp + "one", "", "100644", "1"});
  EXPECT_EQ(Indexed(at_bound), "explorer archive expansion rejected");
  // Here the total is far below the expansion limit; the member breaks its own limit by one byte.
  EXPECT_EQ(
      Indexed({Executable(), {kApp + "big", "", "100644", std::to_string(kExplorerMaxMember + 1)}}),
      "explorer archive expansion rejected");
}

TEST_F(ExplorerArchive, WhatIsNoArchiveIsRefusedBeforeAnyMember) {
  const base::Context background = base::Context::Background();
  EXPECT_EQ(indexExplorerArchive(background, {}).error().Message(), "explorer archive unavailable");
  // Starts with the two letters of a zip signature, but has no directory of members to open.
  const std::string junk = "PK not an archive";
  EXPECT_EQ(indexExplorerArchive(background, base::AsBytes(junk)).error().Message(),
            "explorer archive rejected");
  auto [ended, cancel] = base::Context::WithCancel(background);
  cancel();
  // The archive is a good one, so the error comes from the ended context, which is tested before
  // the archive is opened.
  EXPECT_EQ(unpackExplorerBundle(ended, Archive({Executable()})).error().Message(),
            "explorer archive unavailable");
}

// The fake peer stands in for the explorer's executable (the member is a script run by it), so
// that its starts, arguments and input are on record.
TEST_F(ExplorerArchive, TheWindowRestartsOnANewConnectionFileAndStopsOnAChangedCopy) {
  nativestream::TempDir peer;
  // One script per expected start; each makes the peer announce that it is ready.
  for (int start : {1, 2}) {
    std::ofstream(peer.path() + "/script." + std::to_string(start))
        << "print {\"type\":\"ready\"}\n";
  }
  base::Result<explorerBundle> bundle = unpackExplorerBundle(
      base::Context::Background(), Archive({{std::string(kExplorerExecutable),
                                             std::string("#!") + TW_FAKE_PEER_PATH, "100755"}}));
  ASSERT_TRUE(bundle) << bundle.error().Message();
  // Copied now because the bundle is moved into the window below.
  const std::string directory = bundle->directory;
  const std::string executable = directory + "/" + std::string(kExplorerExecutable);
  std::string config = "/run/tw-file-api-a/connection.json";
  base::Status archive_check;
  auto [lifetime, cancel] = base::Context::WithCancel(base::Context::Background());
  // The callbacks capture `config` and `archive_check` by reference, so later assignments change
  // what the window sees on its next Show.
  auto window = mediaExplorerWindow::newMediaExplorerWindow(
      {.lifetime = lifetime,
       .cancel = cancel,
       .bundle = std::move(*bundle),
       .environment = {"TW_FAKE_PEER_DIR=" + peer.path()},
       .config = [&](const base::Context&) -> base::Result<std::string> { return config; },
       .archiveCheck = [&](const base::Context&) { return archive_check; }});
  ASSERT_TRUE(window);
  auto record = [&](int start, std::string_view kind) {
    return peer.path() + "/" + std::to_string(start) + "." + std::string(kind);
  };

  ASSERT_TRUE((*window)->Show(base::Context()));
  // The second Show reuses the running process: one start is on record, with two show lines in its
  // input.
  ASSERT_TRUE((*window)->Show(base::Context()));
  EXPECT_EQ(PeerLines(record(1, "args")),
            (std::vector<std::string>{executable, "--attached-stdio", "--config", config}));
  // The peer records its input in its own time, so the test waits for both lines before comparing
  // them.
  ASSERT_TRUE(WaitForPeerLines(record(1, "input"), [](const auto& l) { return l.size() >= 2; }));
  EXPECT_EQ(PeerLines(record(1, "input")),
            (std::vector<std::string>{R"({"type":"show"})", R"({"type":"show"})"}));

  // A different connection file ends the first process's input and starts a second one with the
  // new path.
  config = "/run/tw-file-api-b/connection.json";
  ASSERT_TRUE((*window)->Show(base::Context()));
  EXPECT_TRUE(PeerInputEnded(PeerLines(record(1, "input"))));
  EXPECT_EQ(PeerLines(record(2, "args")),
            (std::vector<std::string>{executable, "--attached-stdio", "--config", config}));

  // The copy no longer passes its check, so Show fails and the process already running is stopped
  // as well.
  ASSERT_EQ(::chmod(executable.c_str(), 0600), 0);
  EXPECT_FALSE((*window)->Show(base::Context()));
  EXPECT_TRUE(PeerInputEnded(PeerLines(record(2, "input"))));
  ASSERT_EQ(::chmod(executable.c_str(), 0700), 0);
  // The copy is whole again, so this time the failure comes from the archive check alone.
  archive_check = base::Fail("archive changed");
  EXPECT_FALSE((*window)->Show(base::Context()));
  // Neither failed Show started a process, so there is no third record.
  EXPECT_FALSE(std::ifstream(record(3, "args")).good());

  (*window)->Close();
  // The window took over the bundle, and closing it removes the unpacked directory.
  EXPECT_FALSE(fs::exists(directory));
}

}  // namespace
}  // namespace twlink
