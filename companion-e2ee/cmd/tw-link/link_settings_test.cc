/*
 * Exercises readPrivate and writePrivateJSON against real files, links, pipes and directories made
 * through the ScratchDir fixture. The first test sets up one acceptable file and several near
 * misses, then checks which sentinel error each miss yields. The second writes a small record,
 * reads the bytes and mode back, and shows that a taken name keeps its content.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/jsonrecord/record.h"
#include "companion-e2ee/cmd/tw-link/private_file.h"
#include "companion-e2ee/cmd/tw-link/scratch_dir_test_util.h"
#include "companion-e2ee/internal/ownerfile/errno_detail.h"

namespace twlink {
namespace {

using LinkSettingsTest = ScratchDir;

TEST_F(LinkSettingsTest, ReadPrivateTakesOnlyAnOwnerOnlyRegularFileWithinTheBound) {
  // Exactly at the bound of 1024 bytes, while "long" is one byte over. The link points at this
  // acceptable file, so only its being a link can get it refused.
  const std::string key = WriteFile("key", std::string(1024, 'k'));
  WriteFile("long", std::string(1025, 'k'));
  WriteFile("shared", "secret", 0640);
  ASSERT_EQ(::symlink(key.c_str(), Path("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(Path("dir").c_str(), 0700), 0);

  auto read = readPrivate(key, 1024);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->size(), 1024u);

  struct Case {
    std::string name;
    const base::Error& want;
  };
  // The pipe would hold an open that waits for a writer; it must be refused at once.
  const Case cases[] = {{"long", ErrPrivateRegularFile}, {"shared", ErrPrivatePermissions},
                        {"link", ErrPrivateRegularFile}, {"fifo", ErrPrivateRegularFile},
                        {"dir", ErrPrivateRegularFile},  {"missing", ErrPrivateRegularFile}};
  for (const Case& c : cases) {
    auto r = readPrivate(Path(c.name), 1024);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(base::Is(r.error(), c.want)) << c.name << ": " << r.error().Message();
  }
  // Through c_str() this path would end at "key" and name the acceptable file, so the embedded NUL
  // itself must cause the refusal.
  EXPECT_FALSE(readPrivate(Path("key") + std::string(1, '\0') + "x", 1024));
}

struct Note {
  std::string text;
  int64_t count = 0;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("text", &Note::text),
      jsonrecord::Member("count", &Note::count),
  };
};

TEST_F(LinkSettingsTest, WritePrivateJSONCreatesAnOwnerOnlyFileAndNeverReplacesOne) {
  const std::string path = Path("note.json");
  ASSERT_TRUE(writePrivateJSON(path, Note{"a<b", 2}));
  EXPECT_EQ(Contents(path), R"({"text":"a<b","count":2})");
  EXPECT_EQ(Mode(path), 0600u);

  auto again = writePrivateJSON(path, Note{"other", 3});
  ASSERT_FALSE(again);
  // EEXIST shows that the second write failed because the name was taken, not for some other
  // reason.
  auto* detail = base::As<ownerfile::ErrnoDetail>(again.error());
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->code, EEXIST);
  EXPECT_EQ(Contents(path), R"({"text":"a<b","count":2})");

  // A link in the name's place is not written through, not even a dangling one.
  ASSERT_EQ(::symlink(Path("target").c_str(), Path("dangling").c_str()), 0);
  EXPECT_FALSE(writePrivateJSON(Path("dangling"), Note{"x", 1}));
  EXPECT_FALSE(std::filesystem::exists(Path("target")));
}

}  // namespace
}  // namespace twlink
