#include "companion-e2ee/internal/portableroot/portableroot.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace portableroot {
namespace {

namespace fs = std::filesystem;

TEST(PortableRoot, ForExecutableTable) {
  struct Case {
    const char* executable;
    const char* os;
    const char* root;
  } cases[] = {
      {"/Applications/Tools/X.app/Contents/MacOS/x", "darwin", "/Applications/Tools"},
      {"/Applications/Tools/X.app/Contents/MacOS/x", "linux",
       "/Applications/Tools/X.app/Contents/MacOS"},
      {"/opt/tw/Contents/MacOS/x", "darwin", "/opt"},
      {"/usr/local/bin/x", "darwin", "/usr/local/bin"},
      {"/usr/local/bin/x", "linux", "/usr/local/bin"},
      {"/usr/local/bin/x", "windows", "/usr/local/bin"},
      {"/Contents/MacOS/x", "darwin", "/"},
      {"/opt/MacOS/x", "darwin", "/opt/MacOS"},
      {"/opt/Contents/x", "darwin", "/opt/Contents"},
      {"/x", "linux", "/"},
      {"x", "linux", "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.executable) + " on " + c.os);
    EXPECT_EQ(ForExecutable(c.executable, c.os), c.root);
  }
}

TEST(PortableRoot, CurrentIsTheFolderOfThisTestProgram) {
  auto root = Current();
  ASSERT_TRUE(root) << root.error().Message();
  EXPECT_EQ(*root, fs::canonical("/proc/self/exe").parent_path().string());
}

class PortableRootFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tw-portableroot-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = fs::canonical(tmpl);
    fs::create_directories(dir_ / "package");
    fs::create_directories(dir_ / "links");
    std::ofstream(dir_ / "package" / "tw-link") << "#!";
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(PortableRootFiles, ALinkToTheExecutableIsFollowed) {
  fs::create_symlink(dir_ / "package" / "tw-link", dir_ / "links" / "tw-link");
  auto root = currentFrom((dir_ / "links" / "tw-link").string(), std::string("/unused"), "linux");
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, (dir_ / "package").string());
}

TEST_F(PortableRootFiles, ALinkThatDoesNotResolveLeavesItsOwnFolder) {
  fs::create_symlink(dir_ / "package" / "gone", dir_ / "links" / "tw-link");
  auto root = currentFrom((dir_ / "links" / "tw-link").string(), std::string("/unused"), "linux");
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, (dir_ / "links").string());
}

TEST_F(PortableRootFiles, ARelativePathStartsAtTheStartDirectory) {
  auto root = currentFrom("./package/tw-link", dir_.string(), "linux");
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, (dir_ / "package").string());

  base::Error missing("start directory unavailable");
  auto failed = currentFrom("package/tw-link", base::Fail(missing), "linux");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(base::Is(failed.error(), missing));
  // An absolute answer needs no start directory.
  EXPECT_TRUE(currentFrom((dir_ / "package" / "tw-link").string(), base::Fail(missing), "linux"));
}

TEST(PortableRoot, AnEmptyAnswerIsNoExecutablePath) {
  auto root = currentFrom("", std::string("/"), "linux");
  ASSERT_FALSE(root);
  EXPECT_TRUE(base::Is(root.error(), ErrNoExecutablePath));
  EXPECT_EQ(root.error().Message(), "cannot find executable path");
}

}  // namespace
}  // namespace portableroot
