/*
 * Runs Drives over two real temporary trees, so that results can be compared with what is on disk.
 * The tests cover routing and refusals, paths containing a zero byte, and the state after Close.
 */
#include "stream-tools/internal/writefs/drives.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "stream-tools/internal/readonlyfs/test_support.h"
#include "stream-tools/internal/readonlyfs/version_token.h"
#include "stream-tools/internal/writefs/errors.h"
#include "stream-tools/internal/writefs/local.h"
#include "stream-tools/internal/writefs/test_support.h"
#include "testing/sharefs/matchers.h"
#include "testing/sharefs/temp_tree.h"

namespace writefs {
namespace {

using readonlyfs::kBackground;
using sharefs::FailsWith;
using sharefs::Succeeds;

// Both trees hold an entry called "file" with different contents, so an operation sent to the
// wrong drive shows up.
class WriteDrivesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c_.Write("file", "c");
    d_.Write("file", "d");
    auto c = OpenFilesystem(c_.root());
    auto d = OpenFilesystem(d_.root());
    ASSERT_TRUE(c && d);
    drives_ = std::make_unique<Drives>(
        std::vector<std::string>{"C", "D"},
        std::map<std::string, std::shared_ptr<Filesystem>>{{"C", *c}, {"D", *d}}, "view");
  }

  sharefs::TempTree c_, d_;
  std::unique_ptr<Drives> drives_;
};

TEST_F(WriteDrivesTest, ResolvesDrivesAndKeepsTheirRootsUnchanged) {
  EXPECT_THAT(drives_->RootVersion(kBackground), ::testing::Optional(std::string("view")));
  EXPECT_THAT(drives_->Version(kBackground, "."), ::testing::Optional(std::string("view")));
  auto drive_root = drives_->Version(kBackground, "C");
  ASSERT_THAT(drive_root, Succeeds());
  // A bare drive name gives that drive's own root token, not the "view" text given for the virtual
  // root.
  EXPECT_EQ(*drive_root, readonlyfs::VersionToken(c_.Lstat(".")));
  auto file = drives_->Version(kBackground, "D/file");
  ASSERT_THAT(file, Succeeds());
  EXPECT_EQ(*file, readonlyfs::VersionToken(d_.Lstat("file")));

  EXPECT_THAT(drives_->Mkdir(kBackground, "C/new"), Succeeds());
  EXPECT_TRUE(c_.Exists("new"));
  EXPECT_THAT(drives_->Mkdir(kBackground, "C"), FailsWith(ErrUnsafePath));
  // The token belongs to C, not D, which does not matter: the bare drive name is refused before
  // any version is compared.
  EXPECT_THAT(drives_->Remove(kBackground, "D", *drive_root), FailsWith(ErrUnsafePath));
  EXPECT_THAT(drives_->Begin(kBackground, "C", kCreate), FailsWith(ErrUnsafePath));
  EXPECT_THAT(drives_->Mkdir(kBackground, "C/a:b"), FailsWith(ErrUnsafePath));
  EXPECT_THAT(drives_->Mkdir(kBackground, "E/x"), FailsWith(ErrUnsafePath));
  // The source token is current, so the differing drive names alone cause the refusal. The same
  // move inside C succeeds below.
  EXPECT_THAT(drives_->Move(kBackground, "C/file", "D/moved",
                            readonlyfs::VersionToken(c_.Lstat("file")), kCreate),
              FailsWith(ErrUnsupported));
  EXPECT_THAT(drives_->Move(kBackground, "C/file", "C/moved",
                            readonlyfs::VersionToken(c_.Lstat("file")), kCreate),
              Succeeds());
  EXPECT_EQ(c_.Read("moved"), "c");
}

TEST_F(WriteDrivesTest, ZeroByteIsRefusedByEveryMethodWithNothingChanged) {
  // Built by count, since a "\0" literal converted to a string would end at the zero and be empty.
  const std::string z(1, '\0');
  // A current token, so that a refusal cannot be put down to a stale version.
  const std::string version = readonlyfs::VersionToken(c_.Lstat("file"));
  // The zero sits in the drive name, at the end, and in the middle of a name. Cut at the zero, the
  // last path would become "C/new", which is why "new" must not exist afterwards.
  for (const std::string& path : {"C" + z + "/file", "C/file" + z, "C/new" + z + "x"}) {
    EXPECT_THAT(drives_->Version(kBackground, path), FailsWith(ErrUnsafePath));
    EXPECT_THAT(drives_->Mkdir(kBackground, path), FailsWith(ErrUnsafePath));
    EXPECT_THAT(drives_->Remove(kBackground, path, version), FailsWith(ErrUnsafePath));
    EXPECT_THAT(drives_->Move(kBackground, path, "C/moved", version, kCreate),
                FailsWith(ErrUnsafePath));
    // Move is tried with the bad path at either end, as each end is resolved separately.
    EXPECT_THAT(drives_->Move(kBackground, "C/file", path, version, kCreate),
                FailsWith(ErrUnsafePath));
    EXPECT_THAT(drives_->Begin(kBackground, path, kCreate), FailsWith(ErrUnsafePath));
  }
  EXPECT_EQ(c_.Read("file"), "c");
  EXPECT_FALSE(c_.Exists("new"));
  EXPECT_FALSE(c_.Exists("moved"));
}

TEST_F(WriteDrivesTest, CloseClosesEveryDrive) {
  // Opened before Close to show that a stage already handed out stops accepting data too.
  auto stage = drives_->Begin(kBackground, "D/staged", kCreate);
  ASSERT_THAT(stage, Succeeds());
  EXPECT_THAT(drives_->Close(), Succeeds());
  EXPECT_THAT(drives_->RootVersion(kBackground), FailsWith(ErrWriteClosed));
  EXPECT_THAT(drives_->Mkdir(kBackground, "C/x"), FailsWith(ErrWriteClosed));
  EXPECT_THAT((*stage)->Append(kBackground, base::AsBytes("x")), FailsWith(ErrWriteClosed));
  // The first Close dropped both drives, so this one has nothing left to close and joins an empty
  // list.
  EXPECT_THAT(drives_->Close(), Succeeds());
}

}  // namespace
}  // namespace writefs
