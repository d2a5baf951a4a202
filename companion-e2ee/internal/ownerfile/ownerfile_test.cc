/*
 * Exercises the owner-private file functions on real directories, mostly through the public calls
 * and, where the moment of the directory flush matters, through the platform call. The fixture
 * gives each test a directory of its own. Many tests are tables whose cases build an object there,
 * make one call and compare the exact error text and often what is left on disk. The error wording
 * is therefore pinned here: a changed message in the code needs the same change in these tables.
 */
#include "companion-e2ee/internal/ownerfile/ownerfile.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "companion-e2ee/internal/ownerfile/platform.h"

namespace ownerfile {
namespace {

// A user that is not us (nobody); the tests run as root, which can hand files to it.
constexpr uid_t kOtherUser = 65534;

// Uses lstat, so a link reports on itself and not on its target. The mask 07777 keeps the sticky
// bit, which the cases with 01777 and 01755 compare; a name that is absent gives nullopt.
std::optional<mode_t> ModeOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mode & 07777;
}

// True for a dangling link too, since lstat does not follow it.
// WriteExclusiveNeverReplacesAnExistingName depends on that.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// A file that cannot be opened reads as an empty string, so a comparison with empty contents would
// not tell the two apart.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string MessageOf(const base::Error& err) { return err.Message(); }

// The names in `dir`, sorted.
std::vector<std::string> NamesIn(const std::string& dir) {
  // The directory iterator promises no order; sorting lets the tests compare with a literal list.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Each test works in its own private directory and restores the working directory.
class OwnerFileTest : public ::testing::Test {
 public:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/ownerfile-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, hence the writable data(). It creates
    // the directory with mode 0700, which EnsureDirectory accepts without a change.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    char real[PATH_MAX];
    // getcwd reports a path free of symbolic links. Were root_ not resolved the same way, the
    // comparisons after chdir would fail wherever the temporary directory is reached through a
    // link.
    ASSERT_NE(realpath(pattern.c_str(), real), nullptr);
    root_ = real;
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    old_cwd_ = cwd;
  }
  void TearDown() override {
    // Leaves root_ before deleting it; a later test would otherwise start in a directory that is
    // gone, and its getcwd in SetUp would fail.
    EXPECT_EQ(chdir(old_cwd_.c_str()), 0);
    std::filesystem::remove_all(root_);
  }

  std::string At(const std::string& name) const { return root_ + "/" + name; }

  // The mode is set by chmod because mkdir applies the umask: with a umask of 022, asking mkdir
  // for 0777 would give 0755 and test a different rule.
  std::string MakeDir(const std::string& name, mode_t mode) const {
    std::string path = At(name);
    EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  }

  // The stream creates the file with whatever the umask allows, so the wanted mode is set
  // afterwards, as in MakeDir. An existing file of that name is truncated.
  std::string MakeFile(const std::string& name, const std::string& contents,
                       mode_t mode = 0600) const {
    std::string path = At(name);
    std::ofstream(path, std::ios::binary) << contents;
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  }

  std::string root_;
  std::string old_cwd_;
};

// The pair "a/../.." and "/.." shows the two ends of the dot-dot rule. In the first, one ".."
// removes "a" and the next finds nothing left, so it stays; in the second there is nothing above
// the root, so it vanishes.
TEST(CleanPathTest, CleansLexically) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "."},
      {"/", "/"},
      {"//a//./b/", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"/..", "/"},
      {"/../x", "/x"},
      {"a/../..", ".."},
      {"./a/./b", "a/b"},
      {"a/b/../../c", "c"},
      {"../../a", "../../a"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << "in: " << c.in;
}

TEST_F(OwnerFileTest, RelativePathsAreMadeAbsoluteAgainstTheCurrentDirectory) {
  ASSERT_EQ(chdir(root_.c_str()), 0);
  EXPECT_EQ(preparePath("x/../y/"), At("y"));
  // An empty path cleans to ".", which joined to the current directory cleans away again.
  EXPECT_EQ(preparePath(""), root_);
  // "sub" does not exist. The dot-dot is resolved in the text alone, so this works where the
  // system, walking the same path, would report a missing directory.
  auto made = EnsureDirectory("sub/../made");
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  EXPECT_EQ(*made, At("made"));
  EXPECT_EQ(ModeOf(At("made")), 0700u);
}

TEST_F(OwnerFileTest, EnsureDirectoryCreatesOrTightensTheUsersOwnDirectory) {
  struct Case {
    const char* name;
    std::optional<mode_t> existing;
  };
  const Case cases[] = {
      {"missing", std::nullopt},     {"private", 0700},
      {"readable by all", 0755},     {"readable by the group", 0750},
      {"sticky but private", 01700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = At(c.name);
    // Without a mode the name stays absent, and EnsureDirectory has to create it.
    if (c.existing) MakeDir(c.name, *c.existing);
    auto got = EnsureDirectory(path);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, path);
    // Only the permission bits are compared. A 01700 directory grants nothing to others, so it is
    // accepted before the sticky bit is looked at and keeps that bit.
    EXPECT_EQ(*ModeOf(path) & 0777, 0700u);
  }
}

// The refusals come from successive stages: the path itself, then the open, which takes neither a
// link nor a regular file, then the owner, and last the mode. Each case is built to pass the
// stages before the one it names.
TEST_F(OwnerFileTest, EnsureDirectoryRejectsWhatIsNotThePrivateDirectoryOfTheUser) {
  struct Case {
    const char* name;
    // Builds the object and returns the path to try. It takes the fixture as an argument and runs
    // inside the loop, just before the call under test.
    std::function<std::string(OwnerFileTest&)> make;
    const char* error;
    std::optional<mode_t> mode_after;  // unchanged mode, where a directory is left
  };
  const Case cases[] = {
      {"the root", [](OwnerFileTest&) { return std::string("/"); },
       "owner-private directory path rejected", std::nullopt},
      {"the root reached through dot-dot", [](OwnerFileTest&) { return std::string("/a/../.."); },
       "owner-private directory path rejected", std::nullopt},
      {"owned by another user",
       [](OwnerFileTest& t) {
         std::string p = t.MakeDir("other", 0700);
         // For root the open of a foreign 0700 directory succeeds, so this case reaches the
         // comparison of owners. An ordinary user would already fail at the chown.
         EXPECT_EQ(chown(p.c_str(), kOtherUser, kOtherUser), 0);
         return p;
       },
       "owner-private directory identity rejected", 0700},
      {"symbolic link to a private directory",
       [](OwnerFileTest& t) {
         t.MakeDir("target", 0700);
         EXPECT_EQ(symlink(t.At("target").c_str(), t.At("link").c_str()), 0);
         return t.At("link");
       },
       "owner-private directory unavailable", std::nullopt},
      {"regular file", [](OwnerFileTest& t) { return t.MakeFile("file", "x"); },
       "owner-private directory unavailable", 0600},
      {"group-writable", [](OwnerFileTest& t) { return t.MakeDir("g", 0770); },
       "owner-private directory permissions rejected", 0770},
      {"other-writable", [](OwnerFileTest& t) { return t.MakeDir("o", 0703); },
       "owner-private directory permissions rejected", 0703},
      {"sticky and readable", [](OwnerFileTest& t) { return t.MakeDir("s", 01755); },
       "owner-private directory permissions rejected", 01755},
      {"shared like /tmp", [](OwnerFileTest& t) { return t.MakeDir("tmp", 01777); },
       "owner-private directory permissions rejected", 01777},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = c.make(*this);
    auto got = EnsureDirectory(path);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(MessageOf(got.error()), c.error);
    // A refusal must come before any chmod: the 0770 directory has to be 0770 still, not 0700.
    if (c.mode_after) {
      EXPECT_EQ(ModeOf(path), *c.mode_after);
    }
  }
}

TEST_F(OwnerFileTest, EnsureDirectoryPassesCreationErrorsThrough) {
  // Only one level is created, so a missing parent surfaces as ENOENT from mkdir.
  auto got = EnsureDirectory(At("missing/child"));
  ASSERT_FALSE(got.has_value());
  const auto* detail = base::As<ErrnoDetail>(got.error());
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->code, ENOENT);
  // The C library's text begins with a capital "No"; ErrnoError lowers that first letter.
  EXPECT_EQ(MessageOf(got.error()), "mkdir " + At("missing/child") + ": no such file or directory");
}

TEST_F(OwnerFileTest, MkdirTempNamesArePrefixAndThirtyTwoHexDigits) {
  auto first = MkdirTemp(root_, "run-");
  auto second = MkdirTemp(root_, "run-");
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*first, *second);
  // root_ becomes part of a regular expression, so its special characters are escaped first. In
  // the replacement `$&` is the matched character, so "." becomes "\." and matches only a dot. The
  // 32 digits are two for each of the 16 random bytes.
  const std::regex name(std::regex_replace(root_, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                        "/run-[0-9a-f]{32}");
  for (const auto& path : {*first, *second}) {
    EXPECT_TRUE(std::regex_match(path, name)) << path;
    EXPECT_EQ(ModeOf(path), 0700u);
  }
}

TEST_F(OwnerFileTest, MkdirTempRetriesCollisionsEightTimes) {
  const base::Bytes taken(16, 0xaa);
  const base::Bytes free_name(16, 0xbb);
  // Sixteen bytes of 0xaa encode to 32 letters "a", so this is the very directory that the `taken`
  // bytes lead to.
  const std::string taken_path = At("t-" + std::string(32, 'a'));
  ASSERT_EQ(mkdir(taken_path.c_str(), 0700), 0);

  struct Case {
    int collisions;
    bool ok;
  };
  for (const Case& c : {Case{1, true}, Case{7, true}, Case{8, false}}) {
    SCOPED_TRACE(c.collisions);
    base::Bytes stream;
    // Each attempt takes 16 bytes, so n copies of `taken` make the first n attempts collide. After
    // seven the eighth attempt still reaches the free name; after eight the loop is over before it
    // gets there.
    for (int i = 0; i < c.collisions; ++i) base::Append(stream, taken);
    base::Append(stream, free_name);
    base::FakeRandom random(stream, 1);
    auto got = MkdirTemp(root_, "t-", random);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, At("t-" + std::string(32, 'b')));
      // Frees the name for the next case, which expects either to create it or to find it absent.
      std::filesystem::remove(*got);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(MessageOf(got.error()), "owner-private directory collision");
      EXPECT_FALSE(Exists(At("t-" + std::string(32, 'b'))));
    }
  }
}

TEST_F(OwnerFileTest, MkdirTempFailures) {
  base::FakeRandom broken;
  // The parent is ensured before the random bytes are drawn, so it is the fill that fails here and
  // not the directory.
  broken.FailFrom(0);
  auto no_random = MkdirTemp(root_, "run-", broken);
  ASSERT_FALSE(no_random.has_value());
  EXPECT_EQ(MessageOf(no_random.error()), "owner-private directory randomness unavailable");

  // The parent's error comes back unchanged.
  auto shared = MkdirTemp(MakeDir("shared", 01777), "run-");
  ASSERT_FALSE(shared.has_value());
  EXPECT_EQ(MessageOf(shared.error()), "owner-private directory permissions rejected");
  auto root = MkdirTemp("/", "run-");
  ASSERT_FALSE(root.has_value());
  EXPECT_EQ(MessageOf(root.error()), "owner-private directory path rejected");

  // So does a creation error other than an existing name, without further attempts.
  auto too_long = MkdirTemp(root_, std::string(300, 'x'));
  ASSERT_FALSE(too_long.has_value());
  // The detail must survive the way out through MkdirTemp, as callers read the code from it.
  const auto* detail = base::As<ErrnoDetail>(too_long.error());
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->code, ENAMETOOLONG);
}

TEST_F(OwnerFileTest, WriteExclusiveBoundsThePayloadBeforeTouchingTheFileSystem) {
  struct Case {
    size_t size;
    bool ok;
  };
  // Both sides of both bounds: 0 and 1, 65536 and 65537, where 65536 is kMaxContents.
  for (const Case& c : {Case{0, false}, Case{65537, false}, Case{1, true}, Case{65536, true}}) {
    SCOPED_TRACE(c.size);
    // No case finds its directory in place, so the accepted sizes also show that WriteExclusive
    // creates the parent.
    const std::string dir = At("d" + std::to_string(c.size));
    const std::string contents(c.size, 's');
    auto got = WriteExclusive(dir + "/secret", base::AsBytes(contents));
    if (!c.ok) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(MessageOf(got.error()), "owner-private file payload rejected");
      // The size is checked before EnsureDirectory runs, so not even the parent may appear.
      EXPECT_FALSE(Exists(dir));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, dir + "/secret");
    EXPECT_EQ(ModeOf(dir), 0700u);
    EXPECT_EQ(ModeOf(*got), 0600u);
    EXPECT_EQ(Slurp(*got), contents);
  }
}

TEST_F(OwnerFileTest, WriteExclusiveNeverReplacesAnExistingName) {
  const std::string target = MakeFile("target", "original");
  struct Case {
    const char* name;
    // Returns void because ASSERT_EQ leaves the function it stands in with a plain return. A
    // failure there ends the lambda only, not the test.
    std::function<void(const std::string&)> make;
  };
  const Case cases[] = {
      {"file", [&](const std::string& p) { std::ofstream(p) << "existing"; }},
      {"link to a file",
       [&](const std::string& p) { ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0); }},
      {"dangling link",
       [&](const std::string& p) { ASSERT_EQ(symlink(At("nowhere").c_str(), p.c_str()), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = At(c.name);
    c.make(path);
    // All three are refused at the last step, when the finished file is moved to its name. That
    // step looks at the name itself and does not follow a link, so a dangling one blocks it as
    // well.
    auto got = WriteExclusive(path, base::AsBytes("new"));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(MessageOf(got.error()), "owner-private file create rejected");
    EXPECT_TRUE(Exists(path));
  }
  EXPECT_EQ(Slurp(At("file")), "existing");
  EXPECT_EQ(Slurp(target), "original");
  // Following the dangling link would have created its target here.
  EXPECT_FALSE(Exists(At("nowhere")));
  // The refused contents, written aside before the name was tried, are gone too.
  EXPECT_EQ(NamesIn(root_),
            (std::vector<std::string>{"dangling link", "file", "link to a file", "target"}));
}

TEST_F(OwnerFileTest, WriteExclusiveUsesTheParentRules) {
  // The parent of this path is "/", which EnsureDirectory refuses, so nothing is written even when
  // the tests run as root.
  auto under_root = WriteExclusive("/ownerfile-test-never-created", base::AsBytes("x"));
  ASSERT_FALSE(under_root.has_value());
  EXPECT_EQ(MessageOf(under_root.error()), "owner-private directory path rejected");
  EXPECT_FALSE(Exists("/ownerfile-test-never-created"));

  const std::string loose = MakeDir("loose", 0755);
  ASSERT_TRUE(WriteExclusive(loose + "/f", base::AsBytes("x")).has_value());
  // Writing a file has tightened its parent from 0755, since WriteExclusive puts the parent
  // through EnsureDirectory.
  EXPECT_EQ(ModeOf(loose), 0700u);

  const std::string shared = MakeDir("shared", 01777);
  auto in_shared = WriteExclusive(shared + "/f", base::AsBytes("x"));
  ASSERT_FALSE(in_shared.has_value());
  EXPECT_EQ(MessageOf(in_shared.error()), "owner-private directory permissions rejected");
  EXPECT_FALSE(Exists(shared + "/f"));
  EXPECT_EQ(ModeOf(shared), 01777u);
}

TEST_F(OwnerFileTest, WriteExclusiveFlushesTheDirectoryAfterTheFileIsComplete) {
  const std::string dir = MakeDir("dir", 0700);
  const std::string path = dir + "/secret";
  struct stat dir_st;
  ASSERT_EQ(stat(dir.c_str(), &dir_st), 0);

  // Counted because the checks inside the callback prove nothing if it is never called.
  int syncs = 0;
  auto status = platformWriteExclusive(path, base::AsBytes("sealed"), [&](int fd) {
    ++syncs;
    struct stat st;
    EXPECT_EQ(fstat(fd, &st), 0);
    // The same inode number shows that the descriptor handed over is the parent directory and not
    // the file.
    EXPECT_EQ(st.st_ino, dir_st.st_ino);
    EXPECT_EQ(Slurp(path), "sealed");
    // Written aside and moved to its name whole: a reader never finds the name holding less.
    EXPECT_EQ(NamesIn(dir), std::vector<std::string>{"secret"});
    return fsync(fd);
  });
  ASSERT_TRUE(status.has_value()) << status.error().Message();
  EXPECT_EQ(syncs, 1);

  // A directory that cannot be flushed leaves the file unsafe, so it is reported and removed.
  const std::string unsafe = dir + "/unsafe";
  // By the time of this flush the file already has its final name, so the clean-up has to remove
  // that name and not the pending one.
  auto failed = platformWriteExclusive(unsafe, base::AsBytes("sealed"), [](int) {
    errno = EIO;
    return -1;
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(MessageOf(failed.error()), "owner-private file write failed");
  EXPECT_FALSE(Exists(unsafe));
  EXPECT_EQ(NamesIn(dir), std::vector<std::string>{"secret"});
}

// The system would take the path before a zero byte: nothing of the shorter path is created,
// replaced or read.
TEST_F(OwnerFileTest, ZeroByteInAPathIsRefusedBeforeTouchingTheDisk) {
  // Built with a count because a string made from the literal "\0" alone would be empty.
  const std::string z(1, '\0');
  MakeFile("secret", "kept");
  EXPECT_EQ(MessageOf(EnsureDirectory(At("dir") + z + "x").error()),
            "owner-private directory path rejected");
  EXPECT_EQ(MessageOf(MkdirTemp(At("parent") + z, "p-").error()),
            "owner-private directory path rejected");
  // Here the parent is valid, and the zero byte sits in the prefix, which has a check of its own.
  EXPECT_EQ(MessageOf(MkdirTemp(root_, "p" + z).error()), "owner-private directory path rejected");
  EXPECT_EQ(MessageOf(WriteExclusive(At("new") + z + "x", base::AsBytes("x")).error()),
            "owner-private file path rejected");
  EXPECT_EQ(MessageOf(WriteExclusive(At("dir") + z + "/new", base::AsBytes("x")).error()),
            "owner-private file path rejected");
  // "secret" exists and fits the bound, so a path cut at the zero byte would be read successfully
  // instead of failing.
  EXPECT_EQ(MessageOf(Read(At("secret") + z + "x", 16).error()),
            "owner-private file path rejected");
  // Finding "secret" alone shows that none of the shortened names "dir", "parent", "p" or "new"
  // was created.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(root_)) {
    names.push_back(entry.path().filename());
  }
  EXPECT_EQ(names, std::vector<std::string>{"secret"});
}

TEST_F(OwnerFileTest, ReadReturnsTheWholeFile) {
  struct Case {
    std::string contents;
    size_t max;
  };
  // A file exactly as long as the bound is accepted: 6 bytes with max 6, and 65536 with 65536. An
  // empty file can be read, although WriteExclusive does not write one.
  for (const Case& c : {Case{"secret", 6}, Case{"secret", 65536}, Case{"", 1},
                        Case{std::string(65536, 'z'), 65536}}) {
    SCOPED_TRACE(c.max);
    const std::string path =
        MakeFile("f" + std::to_string(c.contents.size()) + "-" + std::to_string(c.max), c.contents);
    auto got = Read(path, c.max);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(base::AsText(*got), c.contents);
  }
}

TEST_F(OwnerFileTest, ReadRejectsWhatIsNotAnOwnerPrivateFile) {
  struct Case {
    const char* name;
    std::function<std::string(OwnerFileTest&)> make;
    size_t max;
    const char* error;
  };
  // The two bound cases name a file that does not exist. Their error shows that the bound is
  // checked first, as the open would have reported the file unavailable.
  const Case cases[] = {
      {"bound zero", [](OwnerFileTest& t) { return t.At("none"); }, 0,
       "owner-private file bound rejected"},
      {"bound above 65536", [](OwnerFileTest& t) { return t.At("none"); }, 65537,
       "owner-private file bound rejected"},
      {"second hard link",
       [](OwnerFileTest& t) {
         std::string p = t.MakeFile("linked", "x");
         // The file now has a link count of 2. It could be reached under a name outside the
         // directory that the caller knows, and the check demands a count of exactly 1.
         EXPECT_EQ(link(p.c_str(), t.At("linked2").c_str()), 0);
         return p;
       },
       16, "owner-private file identity rejected"},
      {"mode 0640", [](OwnerFileTest& t) { return t.MakeFile("loose", "x", 0640); }, 16,
       "owner-private file identity rejected"},
      {"one byte above the bound", [](OwnerFileTest& t) { return t.MakeFile("big", "12345"); }, 4,
       "owner-private file identity rejected"},
      {"owned by another user",
       [](OwnerFileTest& t) {
         std::string p = t.MakeFile("other", "x");
         // Root can open the file all the same, so it is the owner check that turns it down.
         EXPECT_EQ(chown(p.c_str(), kOtherUser, kOtherUser), 0);
         return p;
       },
       16, "owner-private file identity rejected"},
      {"directory", [](OwnerFileTest& t) { return t.MakeDir("dir", 0700); }, 16,
       "owner-private file identity rejected"},
      // Opening a FIFO for reading would wait for a writer for ever.
      {"FIFO",
       [](OwnerFileTest& t) {
         // O_NONBLOCK lets the open return at once; the type check on the descriptor then refuses
         // the FIFO.
         EXPECT_EQ(mkfifo(t.At("fifo").c_str(), 0600), 0);
         return t.At("fifo");
       },
       16, "owner-private file identity rejected"},
      {"missing", [](OwnerFileTest& t) { return t.At("missing"); }, 16,
       "owner-private file unavailable"},
      {"link to a private file",
       [](OwnerFileTest& t) {
         std::string p = t.MakeFile("real", "x");
         // O_NOFOLLOW makes the open itself fail, hence "unavailable" and not "identity rejected",
         // although the target would pass.
         EXPECT_EQ(symlink(p.c_str(), t.At("link").c_str()), 0);
         return t.At("link");
       },
       16, "owner-private file unavailable"},
      {"missing parent", [](OwnerFileTest& t) { return t.At("nodir/f"); }, 16,
       "owner-private file parent unavailable"},
      {"parent is a link",
       [](OwnerFileTest& t) {
         t.MakeDir("realdir", 0700);
         t.MakeFile("realdir/f", "x");
         // O_NOFOLLOW covers only the last component of a path. The parent is opened by a call of
         // its own, which makes "dirlink" the last component there, and so the link is refused.
         EXPECT_EQ(symlink(t.At("realdir").c_str(), t.At("dirlink").c_str()), 0);
         return t.At("dirlink/f");
       },
       16, "owner-private file parent unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Read(c.make(*this), c.max);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(MessageOf(got.error()), c.error);
  }
}

TEST_F(OwnerFileTest, ReadDoesNotExamineTheParent) {
  const std::string dir = MakeDir("open", 0777);
  // With mode 0777 and a foreign owner, EnsureDirectory would refuse this directory on identity.
  // Read only opens it, and judges the file alone.
  ASSERT_EQ(chown(dir.c_str(), kOtherUser, kOtherUser), 0);
  // Made after the chown of the directory, so the file still belongs to the user running the test.
  const std::string path = MakeFile("open/f", "ok");
  auto got = Read(path, 2);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(base::AsText(*got), "ok");
}

TEST_F(OwnerFileTest, ReadRefusesAFileThatGrowsAfterItsStat) {
  // Kernel files report a size of zero and then yield more: the same as a file that grew.
  const std::string auxv = "/proc/" + std::to_string(getpid()) + "/auxv";
  // The reported size of zero passes the check against the bound. With max 1 the buffer holds two
  // bytes, the read fills both, and a total of 2 above 1 gives the growth away.
  auto got = Read(auxv, 1);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(MessageOf(got.error()), "owner-private file read rejected");
}

}  // namespace
}  // namespace ownerfile
