/*
 * Builds real file trees in a temporary folder, hands their paths to NewSelectionSourceContext and
 * checks the resulting offer, manifests and payload. ReadPayload gathers the tar stream from the
 * sink and parses it again with TarReader over SpanReader, so that a test can compare a payload as
 * a plain list of strings. Refusals are compared by their exact message, so changing the wording
 * of an error breaks these tests.
 */
#include "stream-tools/internal/filetransfer/selection.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "stream-tools/internal/filetransfer/tar.h"
#include "testing/scale/scale.h"
#include "testing/sharefs/temp_tree.h"

namespace filetransfer {
namespace {

using ::testing::ElementsAre;

// Feeds a string held in memory to TarReader. A read hands out at most what is left and moves the
// position on; once the position is at the end, a read returns zero bytes with ErrEOF.
class SpanReader final : public base::Reader {
 public:
  explicit SpanReader(std::string text) : text_(std::move(text)) {}
  base::IoResult Read(base::MutableByteSpan out) override {
    if (at_ == text_.size()) return {0, base::ErrEOF};
    const size_t n = std::min(out.size(), text_.size() - at_);
    memcpy(out.data(), text_.data() + at_, n);
    at_ += n;
    return {static_cast<int64_t>(n), std::nullopt};
  }

 private:
  std::string text_;
  size_t at_ = 0;
};

std::vector<std::string> Paths(const SelectionSource::Item& item) {
  std::vector<std::string> out;
  for (const ManifestEntry& e : item.manifest) out.push_back(e.path);
  return out;
}

// Names and contents of a payload, in order.
std::vector<std::string> ReadPayload(const SelectionSource& source, const std::string& id,
                                     const std::vector<std::string>& skip) {
  std::string stream;
  // The sink only appends, so the whole stream is in memory before parsing starts. The returned
  // number is the count of entries, which is compared below with the headers found.
  base::Result<int64_t> entries = source.WritePayload(
      base::Context::Background(), id, skip, [&](base::ByteSpan data) {
        stream.append(data.begin(), data.end());
        return base::Ok();
      });
  EXPECT_TRUE(entries);
  SpanReader in(stream);
  TarReader tar(in);
  std::vector<std::string> out;
  while (true) {
    base::Result<std::optional<TarHeader>> header = tar.Next();
    EXPECT_TRUE(header);
    // EXPECT lets the function go on after a failure, and ASSERT cannot be used in a function that
    // returns a value. This break therefore ends the loop both on a bad header and at the regular
    // end of the archive.
    if (!header || !*header) break;
    std::string data((*header)->size, '\0');
    if (!data.empty()) {
      base::IoResult r = tar.Read(base::MutableByteSpan(
          reinterpret_cast<uint8_t*>(data.data()), data.size()));
      EXPECT_EQ(r.count, (*header)->size);
    }
    // A folder and an empty file both come out as the bare name; a file with content reads like
    // "payload/.hidden=h".
    out.push_back((*header)->name + (data.empty() ? "" : "=" + data));
  }
  // The fallback of -1 can equal no list size, so a failed WritePayload shows up here as well.
  EXPECT_EQ(entries.value_or(-1), static_cast<int64_t>(out.size()));
  return out;
}

TEST(SelectionTest, FolderTreeInWalkOrderWithItsPayload) {
  sharefs::TempTree tree;
  tree.MkdirAll("src/sub/deep");
  tree.Mkdir("src/empty");
  tree.Write("src/.hidden", "h", 0600);
  tree.Write("src/sub/Grüße.txt", "gruss");
  tree.Write("src/sub/deep/z.bin", "zz");
  // The three paths come down to one item: "src/sub" already lies inside "src", and "src/./" is
  // "src" again once cleaned.
  base::Result<std::shared_ptr<SelectionSource>> source = NewSelectionSourceContext(
      base::Context::Background(),
      {tree.Path("src"), tree.Path("src/sub"), tree.Path("src") + "/./"});
  ASSERT_TRUE(source) << source.error().Message();
  const ClipboardOffer& offer = (*source)->Offer();
  EXPECT_EQ(offer.name, "src");
  ASSERT_EQ(offer.items.size(), 1u);
  // The sum of the file contents: "h" is 1, "gruss" is 5 and "zz" is 2 bytes; folders add nothing.
  EXPECT_EQ(offer.size, 8);
  EXPECT_TRUE(validClipboardOffer(offer));
  const SelectionSource::Item& item = (*source)->items()[0];
  // Names sort by byte value, so "Grüße.txt" comes before "deep" because a capital G is lower than
  // a small d. A folder is followed by its own content before its next sibling.
  EXPECT_THAT(Paths(item), ElementsAre(".", ".hidden", "empty", "sub", "sub/Grüße.txt", "sub/deep",
                                       "sub/deep/z.bin"));
  EXPECT_EQ(item.manifest[1].metadata.mode, 0600u);
  EXPECT_EQ(offer.items[0].manifest_sha256, *manifestFingerprint(item.manifest));
  EXPECT_TRUE(offer.items[0].directory);
  EXPECT_TRUE(offer.items[0].filtered_fetch);

  EXPECT_THAT(ReadPayload(**source, offer.items[0].id, {}),
              ElementsAre("payload", "payload/.hidden=h", "payload/empty", "payload/sub",
                          "payload/sub/Grüße.txt=gruss", "payload/sub/deep",
                          "payload/sub/deep/z.bin=zz"));
  // Skip paths are relative to the item, without the "payload/" prefix. Skipping "sub/deep" also
  // takes out "sub/deep/z.bin", which is not named itself.
  EXPECT_THAT(ReadPayload(**source, offer.items[0].id, {"sub/deep", ".hidden"}),
              ElementsAre("payload", "payload/empty", "payload/sub",
                          "payload/sub/Grüße.txt=gruss"));
  ManifestPage page = *(*source)->Manifest(offer.items[0].id, 0, 16);
  // The item itself, listed as ".", counts too: one plus the six entries below it.
  EXPECT_EQ(page.total, 7);
  // Manifests are looked up by item identifier, so the offer's own identifier is unknown here.
  EXPECT_EQ((*source)->Manifest(offer.id, 0, 16).error().Message(),
            "unknown or expired file offer");
  // A page out of bounds is refused as such, whichever offer it names.
  for (const std::string& id : {offer.items[0].id, offer.id}) {
    EXPECT_EQ((*source)->Manifest(id, -1, 16).error().Message(), "invalid manifest request");
    // A limit of 16 was accepted above, which makes 17 the first one over the bound.
    EXPECT_EQ((*source)->Manifest(id, 0, 17).error().Message(), "invalid manifest request");
  }
}

TEST(SelectionTest, NamesOfTheOffer) {
  sharefs::TempTree tree;
  tree.Write("a", "1");
  tree.Write("ab", "22");
  tree.Mkdir("c");
  auto one = NewSelectionSourceContext(base::Context::Background(), {tree.Path("a")});
  ASSERT_TRUE(one);
  EXPECT_EQ((*one)->Offer().name, "a");
  EXPECT_EQ((*one)->Offer().items.size(), 1u);
  EXPECT_FALSE((*one)->Offer().items[0].directory);
  EXPECT_THAT(Paths((*one)->items()[0]), ElementsAre("."));
  // "a" is a string prefix of "ab" but not its parent folder, so both must stay; a nesting check
  // without the separator would drop "ab". With several items the offer is named by their number
  // instead of by a file.
  auto three = NewSelectionSourceContext(base::Context::Background(),
                                         {tree.Path("a"), tree.Path("ab"), tree.Path("c")});
  ASSERT_TRUE(three);
  EXPECT_EQ((*three)->Offer().name, "3 Elemente");
  EXPECT_EQ((*three)->Offer().size, 3);
  EXPECT_TRUE(validClipboardOffer((*three)->Offer()));
}

TEST(SelectionTest, Refusals) {
  sharefs::TempTree tree;
  tree.MkdirAll("d/inner");
  tree.Write("d/inner/f", "x");
  tree.Symlink("f", "d/inner/link");
  tree.Fifo("pipe");
  tree.Symlink("d", "dlink");
  struct Case {
    std::vector<std::string> paths;
    std::string error;
  };
  // The 1001 equal paths would shrink to one item if duplicates were dropped first, so the bound
  // applies to the list as given. The link two levels below "d" shows that the whole tree is
  // examined, and "dlink" that a selected link is refused even when it leads to a folder.
  const std::vector<Case> cases = {
      {{}, "empty or oversized file selection"},
      {std::vector<std::string>(1001, tree.Path("d")), "empty or oversized file selection"},
      {{"relative/path"}, "selection path must be absolute"},
      {{tree.Path("d")}, "Links und Spezialdateien werden noch nicht übertragen: link"},
      {{tree.Path("pipe")}, "Links und Spezialdateien werden noch nicht übertragen: pipe"},
      {{tree.Path("dlink")}, "Links und Spezialdateien werden noch nicht übertragen: dlink"},
  };
  for (const Case& c : cases) {
    auto source = NewSelectionSourceContext(base::Context::Background(), c.paths);
    ASSERT_FALSE(source) << c.error;
    EXPECT_EQ(source.error().Message(), c.error);
  }
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  EXPECT_TRUE(base::Is(NewSelectionSourceContext(ctx, {tree.Path("d/inner/f")}).error(),
                       base::ErrCanceled));
}

// Sets TMPDIR for the test's lifetime.
class TmpdirScope {
 public:
  explicit TmpdirScope(const std::string& value) {
    const char* old = getenv("TMPDIR");
    if (old) old_ = old;
    // Kept apart from the value, because a variable set to an empty string is not the same as one
    // that is unset, and the destructor has to restore either state.
    had_ = old != nullptr;
    setenv("TMPDIR", value.c_str(), 1);
  }
  ~TmpdirScope() { had_ ? setenv("TMPDIR", old_.c_str(), 1) : unsetenv("TMPDIR"); }

 private:
  std::string old_;
  bool had_ = false;
};

TEST(SelectionTest, TemporaryFolderThroughALinkButNoLinkBelowIt) {
  sharefs::TempTree tree;
  tree.MkdirAll("real/below/x");
  tree.Write("real/below/x/f", "1");
  tree.Symlink("real", "tmplink");
  tree.Symlink("below", "real/linked");
  // The temporary folder is now itself a link. It serves as the anchor, and only folders below the
  // anchor are checked, so "tmplink" passes while "linked", one level further down, is refused.
  // The message names the folder relative to the anchor.
  TmpdirScope scope(tree.Path("tmplink"));
  EXPECT_TRUE(NewSelectionSourceContext(base::Context::Background(),
                                        {tree.Path("tmplink/below/x/f")}));
  auto refused = NewSelectionSourceContext(base::Context::Background(),
                                           {tree.Path("tmplink/linked/x/f")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "linked or non-directory source ancestor is not followed: linked");
}

// One item's walk visits at most kMaxSelectionVisits entries, the folder itself among them. CI
// shows the bound at a lowered limit, with the same checks; the nightly-style run shows it at the
// real 100,000, through the default that the service uses.
TEST(SelectionTest, AHundredThousandVisitsPerFolder) {
  static_assert(kMaxSelectionVisits == 100000);
  const size_t limit = scale::RealBounds() ? kMaxSelectionVisits : 1000;
  sharefs::TempTree tree;
  tree.Mkdir("big");
  // Creates one file fewer than the limit, since the folder counts as a visit: at 1000 that is 999
  // files plus "big".
  for (size_t i = 0; i + 1 < limit; ++i) {
    const std::string path = tree.Path("big/" + std::to_string(i));
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  auto select = [&] {
    const std::vector<std::string> paths{tree.Path("big")};
    return limit == kMaxSelectionVisits
               ? NewSelectionSourceContext(base::Context::Background(), paths)
               : NewSelectionSourceContext(base::Context::Background(), paths, nullptr, limit);
  };
  auto passes = select();
  ASSERT_TRUE(passes);
  EXPECT_EQ((*passes)->items()[0].manifest.size(), limit);
  tree.Write("big/one-more", "");
  auto fails = select();
  ASSERT_FALSE(fails);
  // The text is fixed and names 100.000 even when the test runs with the lowered limit.
  EXPECT_EQ(fails.error().Message(), "Ordner enthält mehr als 100.000 Einträge");
}

// Cleaning works on the text alone. In "/a/../../b" the first ".." removes "a" and the second has
// nothing left above the root, giving "/b"; a relative path keeps its leading "..", and one that
// cancels out becomes ".".
TEST(CleanPathTest, Cases) {
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"/a/./b/", "/a/b"}, {"/a/../../b", "/b"}, {"//a//b", "/a/b"}, {"/", "/"},
           {"a/..", "."}, {"../a", "../a"}}) {
    EXPECT_EQ(CleanPath(in), out) << in;
  }
}

}  // namespace
}  // namespace filetransfer
