/*
 * Tests the root operations on real temporary directories, and through faultFileOps where a step
 * has to fail. The fixture starts each of its tests with an initialized vault; the plain tests
 * cover roots that must be refused and the wrapping of errors. Most refusals are checked by their
 * full message, which shows which check fired, and the directory contents are compared afterwards
 * to show that nothing changed.
 */
#include "companion-e2ee/cspvault/root_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "companion-e2ee/cspvault/fake_file_ops.h"
#include "companion-e2ee/cspvault/file_names.h"
#include "companion-e2ee/cspvault/test_dir.h"

namespace cspvault {
namespace {

namespace fs = std::filesystem;

// The chmod is needed because the umask can strip bits from the mode given to open: under a umask
// of 077 a requested 0644 would become 0600 and the refusal tests would see an acceptable file. A
// failed ASSERT here leaves this helper, not the calling test.
void WriteFile(const std::string& path, std::string_view contents, mode_t mode = 0600) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
  ::close(fd);
  ::chmod(path.c_str(), mode);
}

// A missing file reads as an empty string, so tests for absence use fs::exists instead.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> Names(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.push_back(entry.path().filename());
  }
  // The iteration order of a directory is unspecified; sorting makes the result comparable with a
  // literal list.
  std::sort(names.begin(), names.end());
  return names;
}

// The members depend on their order: root_ is built from dir_ and io_ from root_, and members are
// initialized as declared. A failing initialize in SetUp is fatal, so the test body does not run
// on a half-made vault.
class RootIOTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(io_.initialize()) << "initialize"; }

  testDir dir_;
  std::string root_ = dir_ / "vault";
  pathVaultRootIO io_{root_};
};

TEST(RootIO, RelativeRootIsRefusedBeforeTouchingTheDisk) {
  pathVaultRootIO io("relative/vault");
  EXPECT_EQ(io.initialize().error().Message(), "portable vault root must be absolute");
  EXPECT_EQ(io.validate().error().Message(), "portable vault root must be absolute");
  // The first component of the relative path must not have appeared in the working directory.
  EXPECT_FALSE(fs::exists("relative"));
}

// The system would take the path before a zero byte: a root, directory or name holding one is
// refused before any call, and the vault of the shorter path stays as it was.
TEST(RootIO, ZeroByteInTheRootIsRefusedBeforeTouchingTheDisk) {
  testDir dir;
  // The length 2 is needed, since the literal would otherwise end at its leading zero byte. The
  // root thus becomes the shorter path, a zero byte and an x.
  const std::string shorter = dir / "vault", root = shorter + std::string("\0x", 2);
  pathVaultRootIO io(root);
  // The message names mkdir because the parent, cut at the last slash before the zero byte, is in
  // order and passes its check; the root is then refused before the creation.
  EXPECT_EQ(io.initialize().error().Message(), "mkdir " + root + ": invalid argument");
  EXPECT_FALSE(fs::exists(shorter));
  // The vault at the shorter path now exists, so a call that cut the path at the zero byte would
  // succeed here instead of failing.
  pathVaultRootIO real(shorter);
  ASSERT_TRUE(real.initialize());
  ASSERT_TRUE(real.publishImmutable("records", "kept", base::AsBytes("kept")));
  EXPECT_EQ(io.validate().error().Message(), "lstat " + root + ": invalid argument");
  // The lock opens the root itself, so its message carries no subdirectory, unlike those that
  // follow.
  EXPECT_EQ(io.lock().error().Message(), "open " + root + ": invalid argument");
  const std::string records = root + "/records: invalid argument";
  EXPECT_EQ(io.publishImmutable("records", "new", base::AsBytes("x")).error().Message(),
            "open " + records);
  EXPECT_EQ(io.replaceHead("vault-head.cbor", base::AsBytes("x")).error().Message(),
            "open " + root + "/heads: invalid argument");
  EXPECT_EQ(io.readRegular("records", "kept", 16).error().Message(), "open " + records);
  EXPECT_EQ(io.listRegular("records").error().Message(), "open " + records);
  EXPECT_EQ(io.removeRegular("records", "kept").error().Message(), "open " + records);
  EXPECT_EQ(Names(shorter), (std::vector<std::string>{"heads", "manifests", "records"}));
  EXPECT_EQ(Names(shorter + "/records"), std::vector<std::string>{"kept"});
  EXPECT_TRUE(Names(shorter + "/heads").empty());
}

// The two cases are caught in different places. A directory with a zero byte is refused when it is
// opened, so the message holds the path; a name with one fails the input check of its operation,
// before the directory is opened.
TEST_F(RootIOTest, ZeroByteInADirectoryOrNameIsRefusedWithNothingChanged) {
  ASSERT_TRUE(io_.publishImmutable("records", "a", base::AsBytes("first")));
  const std::string z(1, '\0'), directory = "records" + z + "x";
  const std::string refused = "open " + root_ + "/" + directory + ": invalid argument";
  EXPECT_EQ(io_.publishImmutable(directory, "b", base::AsBytes("x")).error().Message(), refused);
  EXPECT_EQ(io_.readRegular(directory, "a", 16).error().Message(), refused);
  EXPECT_EQ(io_.listRegular(directory).error().Message(), refused);
  EXPECT_EQ(io_.removeRegular(directory, "a").error().Message(), refused);
  const std::string name = "a" + z + "b";
  EXPECT_EQ(io_.publishImmutable("records", name, base::AsBytes("x")).error().Message(),
            "immutable publication inputs rejected");
  EXPECT_EQ(io_.readRegular("records", name, 16).error().Message(),
            "portable vault read inputs rejected");
  EXPECT_EQ(io_.removeRegular("records", name).error().Message(),
            "portable vault removal inputs rejected");
  // The appended byte makes the name one character longer than the accepted one, so the exact
  // comparison fails.
  EXPECT_EQ(io_.replaceHead("vault-head.cbor" + z, base::AsBytes("x")).error().Message(),
            "head publication inputs rejected");
  EXPECT_EQ(Names(root_ + "/records"), std::vector<std::string>{"a"});
  EXPECT_EQ(ReadFile(root_ + "/records/a"), "first");
}

TEST_F(RootIOTest, InitializeCreatesOwnerOnlyDirectoriesAndAcceptsThemAgain) {
  for (const std::string& name :
       {std::string(), std::string("/records"), std::string("/manifests"), std::string("/heads")}) {
    struct stat st {};
    ASSERT_EQ(::lstat((root_ + name).c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u) << name;
  }
  // The second run finds the directories present and takes the EEXIST branch, which validates
  // them.
  EXPECT_TRUE(io_.initialize());
  EXPECT_TRUE(io_.validate());
}

TEST_F(RootIOTest, DirectoryChecks) {
  // The parent is checked but its permission bits are not.
  WriteFile(dir_ / "file", "x");
  // The parent of this root is a regular file, which fails the directory check with the prefix
  // added for parents.
  pathVaultRootIO under_file(dir_ / "file/vault");
  EXPECT_EQ(under_file.initialize().error().Message(),
            "vault parent rejected: path is not a directory or is a symlink");

  // The link points at a valid vault, so the refusal comes from the link alone.
  ASSERT_EQ(::symlink(root_.c_str(), (dir_ / "link").c_str()), 0);
  pathVaultRootIO via_link(dir_ / "link");
  EXPECT_EQ(via_link.validate().error().Message(), "path is not a directory or is a symlink");

  // The directory is moved away and linked back: its contents can still be reached, yet validation
  // refuses the link.
  fs::rename(root_ + "/records", dir_ / "records-elsewhere");
  ASSERT_EQ(::symlink((dir_ / "records-elsewhere").c_str(), (root_ + "/records").c_str()), 0);
  EXPECT_EQ(io_.validate().error().Message(), "path is not a directory or is a symlink");
  // Removes the link, not its target, and puts the real directory back. Without this the next
  // check would stop at records, which is validated before heads.
  fs::remove(root_ + "/records");
  fs::rename(dir_ / "records-elsewhere", root_ + "/records");

  ::chmod((root_ + "/heads").c_str(), 0750);
  EXPECT_EQ(io_.validate().error().Message(), "directory permissions are not owner-only");
  // Initializing again reports the loose mode and does not tighten it.
  EXPECT_EQ(io_.initialize().error().Message(), "directory permissions are not owner-only");
}

TEST_F(RootIOTest, ListingRefusesAnythingButOwnerPrivateFiles) {
  WriteFile(root_ + "/records/a", "1");
  WriteFile(root_ + "/records/b", "2");
  auto names = io_.listRegular("records");
  ASSERT_TRUE(names);
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b"}));

  // Mode 0644 leaves 044 within 077, and that one file fails the listing despite the two good
  // ones.
  WriteFile(root_ + "/records/stray", "3", 0644);
  EXPECT_EQ(io_.listRegular("records").error().Message(),
            "portable vault directory entry rejected");
  // Removed so that the next refusal can come from the subdirectory alone, which is owner-only but
  // not a regular file.
  fs::remove(root_ + "/records/stray");
  ASSERT_EQ(::mkdir((root_ + "/records/sub").c_str(), 0700), 0);
  EXPECT_EQ(io_.listRegular("records").error().Message(),
            "portable vault directory entry rejected");
}

TEST_F(RootIOTest, ImmutablePublicationNeverReplaces) {
  ASSERT_TRUE(io_.publishImmutable("records", "name", base::AsBytes("first")));
  EXPECT_EQ(ReadFile(root_ + "/records/name"), "first");
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/records/name").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto again = io_.publishImmutable("records", "name", base::AsBytes("second"));
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().Message().find("file exists"), std::string::npos)
      << again.error().Message();
  // The rename is refused before it takes effect, so the outcome is known and the store need not
  // be reopened.
  EXPECT_FALSE(base::Is(again.error(), ErrPublicationOutcomeUnknown));
  EXPECT_EQ(ReadFile(root_ + "/records/name"), "first");
  // The single name shows that the stage file of the refused publication was unlinked.
  EXPECT_EQ(Names(root_ + "/records"), std::vector<std::string>{"name"});

  // An empty directory name stands for the root itself.
  ASSERT_TRUE(io_.publishImmutable("", "top", base::AsBytes("root file")));
  EXPECT_EQ(ReadFile(root_ + "/top"), "root file");

  // One bad input at a time: an empty name, a name with a slash, and empty contents under a good
  // name.
  for (auto [name, contents] :
       {std::pair<std::string, std::string>{"", "x"}, {"a/b", "x"}, {"empty", ""}}) {
    EXPECT_EQ(io_.publishImmutable("records", name, base::AsBytes(contents)).error().Message(),
              "immutable publication inputs rejected");
  }
}

TEST_F(RootIOTest, HeadReplacement) {
  EXPECT_EQ(io_.replaceHead("other.cbor", base::AsBytes("x")).error().Message(),
            "head publication inputs rejected");
  EXPECT_EQ(io_.replaceHead("vault-head.cbor", {}).error().Message(),
            "head publication inputs rejected");
  ASSERT_TRUE(io_.replaceHead("vault-head.cbor", base::AsBytes("one")));
  // Unlike an immutable publication, a second write to the same name succeeds and replaces the
  // first.
  ASSERT_TRUE(io_.replaceHead("vault-head.cbor", base::AsBytes("two")));
  EXPECT_EQ(ReadFile(root_ + "/heads/vault-head.cbor"), "two");
  EXPECT_EQ(Names(root_ + "/heads"), std::vector<std::string>{"vault-head.cbor"});
}

// Each file breaks one rule. The empty one has size 0, the 4-byte one exceeds a limit of 3, and
// mode 0640 leaves 040 within 077. Later the same 4 bytes pass with a limit of exactly 4.
TEST_F(RootIOTest, ReadBounds) {
  WriteFile(root_ + "/records/empty", "");
  WriteFile(root_ + "/records/four", "1234");
  WriteFile(root_ + "/records/shared", "1234", 0640);
  ASSERT_EQ(::mkfifo((root_ + "/records/fifo").c_str(), 0600), 0);
  EXPECT_EQ(io_.readRegular("records", "empty", 10).error().Message(),
            "portable vault file rejected");
  EXPECT_EQ(io_.readRegular("records", "four", 3).error().Message(),
            "portable vault file rejected");
  EXPECT_EQ(io_.readRegular("records", "shared", 10).error().Message(),
            "portable vault file rejected");
  // A FIFO in a file's place is refused instead of blocking the reader.
  EXPECT_EQ(io_.readRegular("records", "fifo", 10).error().Message(),
            "portable vault file rejected");
  auto four = io_.readRegular("records", "four", 4);
  ASSERT_TRUE(four);
  EXPECT_EQ(base::AsText(*four), "1234");
  EXPECT_FALSE(io_.readRegular("records", "missing", 4));
  EXPECT_EQ(io_.readRegular("records", "a/b", 4).error().Message(),
            "portable vault read inputs rejected");
  // A limit of 0 is refused as an input, before the file is opened, hence the different message.
  EXPECT_EQ(io_.readRegular("records", "four", 0).error().Message(),
            "portable vault read inputs rejected");
}

TEST_F(RootIOTest, Removal) {
  WriteFile(root_ + "/records/gone", "x");
  ASSERT_TRUE(io_.removeRegular("records", "gone"));
  EXPECT_FALSE(fs::exists(root_ + "/records/gone"));
  ASSERT_EQ(::mkdir((root_ + "/records/dir").c_str(), 0700), 0);
  EXPECT_EQ(io_.removeRegular("records", "dir").error().Message(),
            "portable vault removal target rejected");
  // The target is a regular file, so following the link would lead to a different check; the link
  // is refused for what it is itself.
  ASSERT_EQ(::symlink("/etc/passwd", (root_ + "/records/link").c_str()), 0);
  EXPECT_EQ(io_.removeRegular("records", "link").error().Message(),
            "portable vault removal target rejected");
  EXPECT_EQ(io_.removeRegular("records", "").error().Message(),
            "portable vault removal inputs rejected");
}

TEST_F(RootIOTest, LockIsExclusiveWithinTheProcessAndLeavesTheFileAlone) {
  // The lock file exists beforehand with contents, so the later comparison shows that locking
  // neither truncates nor writes it.
  WriteFile(root_ + "/vault.lock", "untouched");
  auto first = io_.lock();
  ASSERT_TRUE(first);
  auto second = io_.lock();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "portable vault is already locked");
  EXPECT_EQ(ReadFile(root_ + "/vault.lock"), "untouched");
  EXPECT_TRUE((*first)->Close());
  // Closing twice succeeds, because the first call has already cleared the descriptor.
  EXPECT_TRUE((*first)->Close());
  // Succeeds just if the first Close really released the lock. The third lock is closed too, so
  // that the refusal after the chmod comes from the mode and not from a lock still held.
  auto third = io_.lock();
  ASSERT_TRUE(third);
  EXPECT_TRUE((*third)->Close());

  ::chmod((root_ + "/vault.lock").c_str(), 0644);
  EXPECT_EQ(io_.lock().error().Message(), "portable vault lock file rejected");
}

TEST_F(RootIOTest, LockIsExclusiveAcrossProcesses) {
  // The child reports through ready whether it got the lock and then blocks on release, so the
  // parent's attempt falls surely within the time the child holds it.
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child calls the platform function directly and reports a failure as a byte, since a
    // failed assertion in it would not reach the parent's result. It leaves through _exit, which
    // skips the fixture's teardown and so keeps the shared directory in place.
    auto held = platformLockRoot(root_, SystemFileOps());
    const char ok = held ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    char ignored;
    (void)!::read(release[0], &ignored, 1);
    ::_exit(0);
  }
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  EXPECT_EQ(io_.lock().error().Message(), "portable vault is already locked");
  ASSERT_EQ(::write(release[1], "x", 1), 1);
  int status = 0;
  // The child does not close its lock; the kernel releases it when the process ends. Waiting for
  // that end is what makes the next lock attempt certain to find it free.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  auto after = io_.lock();
  EXPECT_TRUE(after);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

TEST(PublicationOutcomeUnknown, KeepsTheSentinelRecognisable) {
  // Without a cause the sentinel comes back as it is; with one, the text grows but base::Is still
  // finds the sentinel.
  EXPECT_TRUE(publicationOutcomeUnknown(std::nullopt).SameAs(ErrPublicationOutcomeUnknown));
  const base::Error wrapped = publicationOutcomeUnknown(base::Error("disk on fire"));
  EXPECT_EQ(wrapped.Message(), "portable vault publication outcome unknown: disk on fire");
  EXPECT_TRUE(base::Is(wrapped, ErrPublicationOutcomeUnknown));
}

// Each step of a publication failing in turn: only a failed flush after the rename leaves the
// file published, and only that is reported as an unknown outcome.
TEST_F(RootIOTest, PublicationFailuresAtEachStep) {
  using Step = faultFileOps::Step;
  // The flag published says whether the new contents stand under the final name although the call
  // failed.
  struct Case {
    Step step;
    bool published;
  };
  const Case cases[] = {
      {Step::kCreate, false}, {Step::kWrite, false},         {Step::kFlushFile, false},
      {Step::kRename, false}, {Step::kFlushDirectory, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (bool head : {false, true}) {
      SCOPED_TRACE(testing::Message() << "case " << n << " head " << head);
      // A new object for each combination, so that the fault of one round cannot carry over into
      // the next.
      faultFileOps ops;
      ops.FailStep(c.step, 0, EIO);
      pathVaultRootIO io(root_, ops);
      // Each case gets its own record name, such as file-0 or file-4, because an immutable name
      // cannot be published twice. The head has one fixed name and is reset instead.
      const std::string name = head ? std::string(kHeadFileName) : "file-" + std::to_string(n);
      const std::string directory = head ? "heads" : "records";
      if (head) {
        // Written through the fixture's io_, which has no faults, so that "old" is in place to be
        // kept or replaced.
        ASSERT_TRUE(io_.replaceHead(name, base::AsBytes("old")));
      }
      auto st = head ? io.replaceHead(name, base::AsBytes("new"))
                     : io.publishImmutable(directory, name, base::AsBytes("new"));
      ASSERT_FALSE(st);
      EXPECT_EQ(base::Is(st.error(), ErrPublicationOutcomeUnknown), c.published)
          << st.error().Message();
      const std::string path = root_ + "/" + directory + "/" + name;
      if (c.published) {
        EXPECT_EQ(ReadFile(path), "new");
        // Searching backwards from position 0 can match at the start alone, so this tests for a
        // prefix; the part after "sync " is the path, which varies.
        EXPECT_EQ(
            st.error().Message().rfind("portable vault publication outcome unknown: sync ", 0), 0u)
            << st.error().Message();
      } else if (head) {
        EXPECT_EQ(ReadFile(path), "old");
      } else {
        EXPECT_FALSE(fs::exists(path));
      }
      // Holds for both outcomes: a failed step leads to the unlink, and a completed rename has
      // used up the stage name.
      for (const std::string& left : Names(root_ + "/" + directory)) {
        EXPECT_FALSE(isStageFileName(left)) << left;
      }
    }
    ++n;
  }
}

}  // namespace
}  // namespace cspvault
