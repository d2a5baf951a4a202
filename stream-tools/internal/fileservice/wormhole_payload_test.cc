/*
 * Checks the received-archive side (reviewWormholeZip, wormholeArchiveFetch, safeWormholeZipPath)
 * and the sending side (prepareWormholePayload) with real files in a temporary directory. The
 * refusal cases are ZIP files written by a Python script at test time. The folder test closes the
 * loop: it feeds the archive made for sending back into the receiving check. The tests that touch
 * files declare their Scratch first, so it is destroyed last, after the descriptors and payloads
 * opened inside it.
 */
#include "stream-tools/internal/fileservice/wormhole_payload.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "stream-tools/internal/filetransfer/tar.h"
#include "testing/nativestream/child_process.h"

namespace fileservice {
namespace {

namespace fs = std::filesystem;

// Creates missing parent folders and truncates an existing file, so a second call replaces the
// content. The stream closes on return, which puts the data in the file before a caller opens it.
void WriteFile(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << data;
}

class Scratch {
 public:
  Scratch() {
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/tw-wormhole-zip-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~Scratch() { fs::remove_all(dir_); }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

// A failed open shows up as an empty descriptor, which the refusal cases check before using it.
base::UniqueFd Open(const fs::path& path) {
  return base::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

// The entries of a tar stream: name → type and size.
std::map<std::string, std::pair<char, int64_t>> TarEntries(const std::string& stream) {
  base::SpanReader in(base::AsBytes(stream));
  filetransfer::TarReader tar(in);
  std::map<std::string, std::pair<char, int64_t>> out;
  for (;;) {
    auto next = tar.Next();
    // An error and the regular end both stop the loop, so a broken stream gives just the entries
    // before the break. Names that repeat collapse into one. Callers therefore compare the number
    // of entries as well.
    if (!next || !*next) break;
    out[(*next)->name] = {(*next)->type, (*next)->size};
  }
  return out;
}

TEST(WormholeZipReviewTest, HostileArchivesAreRefused) {
  Scratch scratch;
  nativestream::ChildOptions options;
  // The script gets the scratch directory as its argument and leaves one `<case name>.zip` there
  // for the rows below. TW_SOURCE_DIR has to be set in the environment to find it.
  options.argv = {"/usr/bin/python3",
                  std::string(getenv("TW_SOURCE_DIR")) +
                      "/stream-tools/internal/fileservice/wormhole_zip_cases.py",
                  scratch.dir().string()};
  options.pipeStdin = false;
  auto child = nativestream::ChildProcess::Start(options);
  ASSERT_TRUE(child);
  // A script that fails or runs past 60 seconds ends the test here with its stderr, before missing
  // archives could be mistaken for refusals.
  ASSERT_EQ((*child)->Wait(std::chrono::seconds(60)), 0) << (*child)->Stderr();
  // `expected` is the offered size handed to reviewWormholeZip, and `error` the complete message.
  // Paths are quoted and escaped in it: the backslash case shows two backslashes for one, and the
  // raw string of the control case stands for a written-out \n, not a line break. The "sized"
  // archive is refused both as 4 and as 6 bytes.
  struct Case {
    const char* name;
    int64_t expected;
    const char* error;
  } cases[] = {
      {"dotdot", 1, "unsafe Wormhole archive path: \"../evil\""},
      {"absolute", 1, "unsafe Wormhole archive path: \"/etc/evil\""},
      {"backslash", 1, "unsafe Wormhole archive path: \"a\\\\b\""},
      {"unclean", 1, "unsafe Wormhole archive path: \"a/./b\""},
      {"empty_name", 1, "unsafe Wormhole archive path: \"\""},
      {"control", 1, R"(unsafe Wormhole archive path: "../new\nline\u2028")"},
      {"link", 11, "links and special archive entries are not accepted: l"},
      {"fifo", 0, "links and special archive entries are not accepted: p"},
      {"duplicate", 2, "duplicate Wormhole archive path: a"},
      {"folder_with_data", 1, "directory archive entry contains file data"},
      {"file_as_parent", 2, "archive parent is not a directory"},
      {"bad_extra", 1, "invalid ZIP metadata extra field"},
      {"bad_tw_json", 1, "invalid TW ZIP metadata"},
      {"sized", 4, "Wormhole archive size differs from offered size"},
      {"sized", 6, "Wormhole archive size differs from offered size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::UniqueFd fd = Open(scratch.dir() / (std::string(c.name) + ".zip"));
    ASSERT_TRUE(fd);
    auto reviewed = reviewWormholeZip(fd.get(), c.expected);
    ASSERT_FALSE(reviewed);
    // Comparing the whole message proves that the archive failed for the intended reason and not
    // at some other check.
    EXPECT_EQ(reviewed.error().Message(), c.error);
  }

  // A file below folders the archive does not list gets them as folders of mode 0755, and an
  // entry without a mode gets 0644.
  base::UniqueFd implicit = Open(scratch.dir() / "implicit.zip");
  auto reviewed = reviewWormholeZip(implicit.get(), 4);
  ASSERT_TRUE(reviewed) << reviewed.error().Message();
  // The three entries are x, x/y and x/y/z.txt; the file's 4 bytes alone make up the offered size,
  // as folders add nothing.
  ASSERT_EQ(reviewed->size(), 3u);
  EXPECT_TRUE(reviewed->at("x").folder);
  EXPECT_EQ(reviewed->at("x").metadata.mode, 0755u);
  EXPECT_TRUE(reviewed->at("x/y").folder);
  EXPECT_FALSE(reviewed->at("x/y/z.txt").folder);
  EXPECT_EQ(reviewed->at("x/y/z.txt").metadata.mode, 0644u);

  // Our record in its extra field wins over the entry's own mode and time, past other fields.
  base::UniqueFd tw = Open(scratch.dir() / "tw_metadata.zip");
  auto with_record = reviewWormholeZip(tw.get(), 5);
  ASSERT_TRUE(with_record) << with_record.error().Message();
  EXPECT_EQ(with_record->at("f").metadata.mode, 0600u);
  EXPECT_EQ(with_record->at("f").metadata.modified.seconds, 1577934245);

  // An entry that yields more than it declares is caught while it is copied.
  base::UniqueFd longer = Open(scratch.dir() / "longer.zip");
  filetransfer::Metadata record;
  record.mode = 0755;
  // The fetch takes a plain descriptor number, so `longer` keeps ownership and has to stay open
  // until the fetch has run.
  auto fetch = wormholeArchiveFetch(record, 3, true, longer.get());
  base::StringWriter sink;
  auto fetched = fetch(base::Context(), "item", sink);
  ASSERT_FALSE(fetched);

  // The fetch of a good archive: the root, then every path in byte order.
  auto good = wormholeArchiveFetch(record, 4, true, implicit.get());
  // reviewWormholeZip has already read this descriptor, so the fetch must work whatever file
  // offset that left behind.
  base::StringWriter out;
  auto result = good(base::Context(), "item", out);
  ASSERT_TRUE(result) << result.error().Message();
  // The root counts as an entry here: payload, payload/x, payload/x/y and payload/x/y/z.txt make
  // 4, one more than the map above. `bytes` is the length of the whole tar stream with headers and
  // padding, not the 4 bytes of content.
  EXPECT_EQ(result->entries, 4);
  EXPECT_EQ(result->bytes, out.Text().size());
  auto entries = TarEntries(out.Text());
  // This has to come before the lookups below, because operator[] adds a missing name to the map.
  // In tar, type '5' is a directory and '0' a regular file.
  EXPECT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries["payload"].first, '5');
  EXPECT_EQ(entries["payload/x/y"].first, '5');
  EXPECT_EQ(entries["payload/x/y/z.txt"], std::make_pair('0', int64_t{4}));
}

TEST(WormholePayloadTest, OneFileIsOfferedAsItself) {
  Scratch scratch;
  WriteFile(scratch.dir() / "one.txt", "content");
  auto source = filetransfer::NewSelectionSourceContext(base::Context(),
                                                        {(scratch.dir() / "one.txt").string()});
  ASSERT_TRUE(source) << source.error().Message();
  auto payload = prepareWormholePayload(base::Context(), **source);
  ASSERT_TRUE(payload) << payload.error().Message();
  EXPECT_FALSE(payload->folder);
  EXPECT_EQ(payload->name, "one.txt");
  // The 7 bytes of "content". `remove` stays false because the payload is the user's own file and
  // not a temporary archive.
  EXPECT_EQ(payload->total, 7);
  EXPECT_FALSE(payload->remove);

  // A file that changed after it was selected is not sent.
  WriteFile(scratch.dir() / "one.txt", "changed content");
  // The same source is used again, so the file is compared with its state at selection time; it
  // has grown from 7 to 15 bytes since.
  auto changed = prepareWormholePayload(base::Context(), **source);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().Message(), "selected file changed before Wormhole send");
}

TEST(WormholePayloadTest, FoldersBecomeArchivesThatReviewBack) {
  Scratch scratch;
  WriteFile(scratch.dir() / "Mappe" / "a.txt", "aaa");
  WriteFile(scratch.dir() / "Mappe" / "sub" / "b.txt", "bb");
  fs::create_directories(scratch.dir() / "Mappe" / "leer");
  // 0600 differs from the 0644 that an entry without a mode gets, so finding it again below shows
  // that the mode travelled in the archive.
  chmod((scratch.dir() / "Mappe" / "a.txt").c_str(), 0600);
  WriteFile(scratch.dir() / "zwei.txt", "2");
  // A single folder gives the payload its name and its content sits at the archive's root, so
  // "Mappe" itself is no entry. With several items the name is kWormholeSelectionName and each
  // item keeps its own name as the first path component. The empty folder "leer" is listed too.
  // Totals count file content: 3 + 2 = 5, and 1 more for zwei.txt.
  struct Case {
    std::vector<std::string> paths;
    std::string name;
    std::vector<std::string> entries;
    int64_t total;
  } cases[] = {
      {{"Mappe"}, "Mappe", {"a.txt", "leer", "sub", "sub/b.txt"}, 5},
      {{"Mappe", "zwei.txt"},
       "Tarnwick-Auswahl",
       {"Mappe", "Mappe/a.txt", "Mappe/leer", "Mappe/sub", "Mappe/sub/b.txt", "zwei.txt"},
       6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> paths;
    for (const auto& p : c.paths) paths.push_back((scratch.dir() / p).string());
    auto source = filetransfer::NewSelectionSourceContext(base::Context(), paths);
    ASSERT_TRUE(source) << source.error().Message();
    // Declared outside the block so that the path is still known after the payload's destructor
    // has run at the closing brace.
    std::string archive_path;
    {
      auto payload = prepareWormholePayload(base::Context(), **source);
      ASSERT_TRUE(payload) << payload.error().Message();
      EXPECT_TRUE(payload->folder);
      EXPECT_EQ(payload->name, c.name);
      EXPECT_EQ(payload->total, c.total);
      EXPECT_EQ(payload->entries, static_cast<int64_t>(c.entries.size()));
      archive_path = payload->path;
      // rfind with position 0 can match only at the start, so a result of 0 means the name begins
      // with this prefix.
      EXPECT_EQ(fs::path(archive_path).filename().string().rfind("tw-wormhole-send-", 0), 0u);
      auto reviewed = reviewWormholeZip(payload->file.get(), c.total);
      ASSERT_TRUE(reviewed) << reviewed.error().Message();
      std::vector<std::string> names;
      for (const auto& [path, entry] : *reviewed) names.push_back(path);
      // The map iterates in byte order, so the expected lists have to be sorted that way too:
      // "Mappe" comes before "zwei.txt", and "sub" before "sub/b.txt".
      EXPECT_EQ(names, c.entries);
      const std::string a = c.paths.size() == 1 ? "a.txt" : "Mappe/a.txt";
      EXPECT_EQ(reviewed->at(a).metadata.mode, 0600u);
    }
    EXPECT_FALSE(fs::exists(archive_path)) << "the archive outlived its payload";
  }
}

TEST(WormholePayloadTest, SafePaths) {
  // Dots matter only when they fill a whole component, so "a..b" and "..a" pass. Letters outside
  // ASCII pass as well.
  for (const char* good : {"a", "a/b", "ä/ß", "a..b", "..a"})
    EXPECT_TRUE(safeWormholeZipPath(good));
  for (const char* bad : {"", ".", "..", "../a", "/a", "a/", "a//b", "a/./b", "a/../b", "a\\b"}) {
    EXPECT_FALSE(safeWormholeZipPath(bad)) << bad;
  }
  // Builds 128 components in 255 bytes, which is still accepted. One more makes 129 components in
  // 257 bytes and is refused.
  std::string deep;
  for (int i = 0; i < 128; ++i) deep += (i ? "/d" : "d");
  EXPECT_TRUE(safeWormholeZipPath(deep));
  EXPECT_FALSE(safeWormholeZipPath(deep + "/d"));
}

}  // namespace
}  // namespace fileservice
