#include "stream-tools/internal/readonlyfs/drives.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "stream-tools/internal/readonlyfs/errors.h"
#include "stream-tools/internal/readonlyfs/local.h"
#include "stream-tools/internal/readonlyfs/test_support.h"
#include "testing/sharefs/matchers.h"
#include "testing/sharefs/temp_tree.h"

namespace readonlyfs {
namespace {

using sharefs::FailsWith;
using sharefs::Succeeds;

class ReadonlyDrivesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.Write("file.txt", "drive c");
    auto local = OpenLocal(tree_.root());
    ASSERT_TRUE(local);
    unavailable_ = std::make_shared<UnavailableDrive>("D", ErrDriveUnavailable);
    std::map<std::string, std::shared_ptr<Source>> sources{{"C", std::move(*local)},
                                                           {"D", unavailable_}};
    drives_ =
        std::make_unique<Drives>(std::vector<std::string>{"C", "D"}, std::move(sources), "view-1");
  }

  sharefs::TempTree tree_;
  std::shared_ptr<UnavailableDrive> unavailable_;
  std::unique_ptr<Drives> drives_;
};

TEST_F(ReadonlyDrivesTest, RootListsTheDrivesWithTheirState) {
  auto page = drives_->List(kBackground, ".", "", 0, 100);
  ASSERT_THAT(page, Succeeds());
  ASSERT_EQ(page->entries.size(), 2u);
  EXPECT_EQ(page->version, "view-1");
  EXPECT_EQ(page->entries[0].name, "C");
  EXPECT_TRUE(page->entries[0].directory);
  EXPECT_EQ(page->entries[0].version, "view-1");
  EXPECT_TRUE(page->entries[0].unsupported.empty());
  EXPECT_EQ(page->entries[1].unsupported, ErrDriveUnavailable.Message());
  EXPECT_EQ(page->next, -1);

  auto first = drives_->List(kBackground, ".", "view-1", 0, 1);
  ASSERT_THAT(first, Succeeds());
  EXPECT_EQ(first->next, 1);
  EXPECT_THAT(drives_->List(kBackground, ".", "view-0", 0, 1), FailsWith(ErrChanged));
  EXPECT_THAT(drives_->List(kBackground, ".", "", 3, 1), FailsWith(ErrInvalidPath));
  EXPECT_THAT(drives_->List(kBackground, ".", "", 0, 101), FailsWith(ErrInvalidPath));
}

TEST_F(ReadonlyDrivesTest, PathsBeginWithAnExactDriveName) {
  auto root = drives_->Stat(kBackground, ".");
  ASSERT_THAT(root, Succeeds());
  EXPECT_EQ(root->name, ".");
  EXPECT_EQ(root->version, "view-1");
  EXPECT_FALSE(root->modified.has_value());

  auto drive = drives_->Stat(kBackground, "C");
  ASSERT_THAT(drive, Succeeds());
  EXPECT_EQ(drive->name, "C");
  EXPECT_TRUE(drive->directory);
  auto file = drives_->Stat(kBackground, "C/file.txt");
  ASSERT_THAT(file, Succeeds());
  EXPECT_EQ(file->name, "file.txt");
  auto data = drives_->Read(kBackground, "C/file.txt", file->version, 0, 100);
  ASSERT_THAT(data, Succeeds());
  EXPECT_EQ(std::string(data->begin(), data->end()), "drive c");
  EXPECT_THAT(drives_->List(kBackground, "C", "", 0, 10), Succeeds());
  EXPECT_THAT(drives_->Check(kBackground, "."), Succeeds());

  for (const char* bad : {"C/", "c", "E", "C\\file.txt", ""}) {
    EXPECT_THAT(drives_->Stat(kBackground, bad), FailsWith(ErrInvalidPath)) << bad;
  }
  EXPECT_THAT(drives_->Read(kBackground, ".", "view-1", 0, 1), FailsWith(ErrInvalidPath));
  EXPECT_THAT(drives_->Check(kBackground, "D/x"), FailsWith(ErrDriveUnavailable));
}

TEST_F(ReadonlyDrivesTest, ZeroByteIsRefusedByEveryMethod) {
  const std::string z(1, '\0');
  auto file = drives_->Stat(kBackground, "C/file.txt");
  ASSERT_THAT(file, Succeeds());
  for (const std::string& path : {"C" + z, "C" + z + "/file.txt", "C/file.txt" + z + "x"}) {
    EXPECT_THAT(drives_->Check(kBackground, path), FailsWith(ErrInvalidPath));
    EXPECT_THAT(drives_->Stat(kBackground, path), FailsWith(ErrInvalidPath));
    EXPECT_THAT(drives_->List(kBackground, path, "", 0, 10), FailsWith(ErrInvalidPath));
    EXPECT_THAT(drives_->Read(kBackground, path, file->version, 0, 5),
                FailsWith(ErrInvalidPath));
  }
}

TEST_F(ReadonlyDrivesTest, CloseClosesEveryDrive) {
  EXPECT_THAT(drives_->Close(), Succeeds());
  EXPECT_TRUE(unavailable_->closed());
  EXPECT_THAT(drives_->Stat(kBackground, "."), FailsWith(ErrClosed));
  EXPECT_THAT(drives_->List(kBackground, ".", "", 0, 1), FailsWith(ErrClosed));
  EXPECT_THAT(drives_->Check(kBackground, "C"), FailsWith(ErrClosed));
  EXPECT_THAT(drives_->Read(kBackground, "C/file.txt", "v", 0, 1), FailsWith(ErrClosed));
  EXPECT_THAT(drives_->Read(kBackground, ".", "v", 0, 1), FailsWith(ErrInvalidPath));
  EXPECT_THAT(drives_->Close(), Succeeds());
}

}  // namespace
}  // namespace readonlyfs
