#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "companion-e2ee/cmd/tw-link/mcp_artifact_store.h"
#include "companion-e2ee/cmd/tw-link/mcp_test_util.h"
#include "companion-e2ee/cmd/tw-link/scratch_dir_test_util.h"

namespace twlink {
namespace {

namespace fs = std::filesystem;

EnvironmentLookup Env(std::map<std::string, std::string> values) {
  return [values](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

class McpArtifactsTest : public ScratchDir {};

TEST_F(McpArtifactsTest, DirectoryFollowsTheCacheRules) {
  base::Result<std::string> xdg = mcpArtifactDirectoryFrom(Env({{"XDG_CACHE_HOME", dir_ + "/x"}}));
  ASSERT_TRUE(xdg) << xdg.error().Message();
  EXPECT_EQ(*xdg, dir_ + "/x/TarnwickLink/mcp-artifacts");
  EXPECT_EQ(Mode(*xdg), 0700u);
  EXPECT_EQ(Mode(dir_ + "/x/TarnwickLink"), 0700u);

  base::Result<std::string> home =
      mcpArtifactDirectoryFrom(Env({{"XDG_CACHE_HOME", "relative"}, {"HOME", dir_ + "/h"}}));
  ASSERT_TRUE(home);
  EXPECT_EQ(*home, dir_ + "/h/.cache/TarnwickLink/mcp-artifacts");

  base::Result<std::string> none = mcpArtifactDirectoryFrom(Env({{"TMPDIR", dir_}}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "local cache directory unavailable");

  fs::create_directories(dir_ + "/l/TarnwickLink");
  fs::create_directories(dir_ + "/elsewhere");
  fs::create_directory_symlink(dir_ + "/elsewhere", dir_ + "/l/TarnwickLink/mcp-artifacts");
  base::Result<std::string> linked = mcpArtifactDirectoryFrom(Env({{"XDG_CACHE_HOME", dir_ + "/l"}}));
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Message(), "local artifact directory rejected");

  WriteFile("blocked", "x");
  base::Result<std::string> blocked =
      mcpArtifactDirectoryFrom(Env({{"XDG_CACHE_HOME", dir_ + "/blocked"}}));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().Message(), "local artifact directory unavailable");
}

TEST_F(McpArtifactsTest, FileUrisMatchPythonQuote) {
  const std::vector<std::string> paths = {
      "/tmp/plain-file_1.~txt",
      "/home/a b/ä€/x?y#z%25",
      "/k/$&+,:;=@!*'()[]\"<>\\`{|}^",
      std::string("/ctl/\x01\x7f\xff", 8),
  };
  const std::vector<std::string> quoted = PythonQuote(paths);
  ASSERT_EQ(quoted.size(), paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(mcpFileURI(paths[i]), "file://" + quoted[i]) << paths[i];
  }
}

TEST_F(McpArtifactsTest, PartFileActivatesWithoutReplacing) {
  {
    base::Result<mcpPartFile> part = mcpPartFile::Create(Path("a.bin"));
    ASSERT_TRUE(part);
    ASSERT_TRUE(part->Write(base::AsBytes("hello")));
    ASSERT_TRUE(part->Activate());
  }
  EXPECT_EQ(Contents(Path("a.bin")), "hello");
  EXPECT_EQ(Mode(Path("a.bin")), 0600u);
  EXPECT_FALSE(fs::exists(Path("a.bin.part")));

  {
    base::Result<mcpPartFile> dropped = mcpPartFile::Create(Path("b.bin"));
    ASSERT_TRUE(dropped);
    ASSERT_TRUE(dropped->Write(base::AsBytes("x")));
  }
  EXPECT_FALSE(fs::exists(Path("b.bin.part")));
  EXPECT_FALSE(fs::exists(Path("b.bin")));

  base::Result<mcpPartFile> clash = mcpPartFile::Create(Path("a.bin"));
  ASSERT_TRUE(clash);
  ASSERT_TRUE(clash->Write(base::AsBytes("other")));
  base::Status activated = clash->Activate();
  ASSERT_FALSE(activated);
  EXPECT_EQ(activated.error().Message(), "local artifact activation failed");
  EXPECT_EQ(Contents(Path("a.bin")), "hello");
  EXPECT_FALSE(fs::exists(Path("a.bin.part")));

  WriteFile("c.bin.part", "stale");
  base::Result<mcpPartFile> taken = mcpPartFile::Create(Path("c.bin"));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().Message(), "local artifact file unavailable");
}

TEST_F(McpArtifactsTest, ReceivedFileOnlyInsideAStoreAsARegularFile) {
  fs::create_directories(Path("store/in"));
  WriteFile("store/in/f", "12345");
  WriteFile("outside", "12345");
  fs::create_symlink(Path("outside"), Path("store/in/link"));
  fs::create_directory_symlink(Path("."), Path("store/up"));
  ASSERT_EQ(mkfifo(Path("store/in/fifo").c_str(), 0600), 0);
  const std::vector<std::string> roots = {Path("store")};

  struct Case {
    std::string path;
    int64_t size;
    bool usable;
  } cases[] = {
      {Path("store/in/f"), 5, true},
      {Path("store/in/f"), 4, false},
      {Path("store/in/f"), 6, false},
      {Path("outside"), 5, false},
      {Path("store/in/link"), 5, false},
      {Path("store/up/outside"), 5, false},
      {Path("store/in/../in/f"), 5, false},
      {Path("store/in/fifo"), 0, false},  // would hang a blocking open
      {Path("store/in"), 0, false},
      {"store/in/f", 5, false},
  };
  for (const Case& c : cases) {
    base::Result<base::UniqueFd> fd = openReceivedFile(c.path, roots, c.size);
    EXPECT_EQ(fd.has_value(), c.usable) << c.path;
  }
  EXPECT_FALSE(openReceivedFile(Path("store/in/f"), {}, 5));
}

TEST_F(McpArtifactsTest, VerifiedFileMovesWithoutReplacing) {
  const std::string digest = Sha256Hex("payload");
  WriteFile("src", "payload");
  WriteFile("taken", "keep");
  ASSERT_FALSE(moveVerifiedFile(Path("src"), Path("taken"), 7, digest));
  EXPECT_EQ(Contents(Path("taken")), "keep");
  EXPECT_TRUE(fs::exists(Path("src")));

  ASSERT_TRUE(moveVerifiedFile(Path("src"), Path("dst"), 7, digest));
  EXPECT_EQ(Contents(Path("dst")), "payload");
  EXPECT_FALSE(fs::exists(Path("src")));
}

TEST_F(McpArtifactsTest, MoveAcrossFileSystemsCopiesAndVerifies) {
  struct stat here {}, shm {};
  if (::stat(dir_.c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 ||
      here.st_dev == shm.st_dev) {
    GTEST_SKIP() << "no second file system";
  }
  char pattern[] = "/dev/shm/twlinkmcp-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string other = pattern;
  std::ofstream(other + "/src", std::ios::binary) << "payload";
  std::ofstream(other + "/bad", std::ios::binary) << "payload";

  EXPECT_FALSE(moveVerifiedFile(other + "/bad", Path("bad"), 7, Sha256Hex("payloaX")));
  EXPECT_FALSE(fs::exists(Path("bad")));
  EXPECT_FALSE(fs::exists(Path("bad.part")));

  ASSERT_TRUE(moveVerifiedFile(other + "/src", Path("dst"), 7, Sha256Hex("payload")));
  EXPECT_EQ(Contents(Path("dst")), "payload");
  EXPECT_EQ(Mode(Path("dst")), 0600u);
  EXPECT_FALSE(fs::exists(other + "/src"));
  fs::remove_all(other);
}

}  // namespace
}  // namespace twlink
