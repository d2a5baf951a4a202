/*
 * Checks the metadata record on its way from JSON text to a file and back. The PAX record and the
 * zip extra field carry the same text, so their tests compare against MetadataJson instead of
 * spelling the text out again. The apply and read tests work on a temporary tree and look at it
 * with Lstat, so a link shows itself and not its target. Instants are built around kMarch, which
 * the expected texts give as 2024-03-01T10:00:00Z. Applying reports trouble as a list of warnings,
 * so an empty list means success.
 */
#include "stream-tools/internal/filetransfer/metadata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "stream-tools/internal/filetransfer/test_support.h"
#include "testing/sharefs/temp_tree.h"

namespace filetransfer {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(MetadataJsonTest, RecordsAreWrittenByteForByte) {
  struct Case {
    Metadata metadata;
    std::string json;
  };
  // Times left unset are still written, as the first instant of year 1; the two flags appear in
  // the text when they are true.
  Metadata unset;
  unset.mode = 0644;
  Metadata fractions;
  // One second in three zones: the third value is the offset in seconds east of UTC, so +2 hours
  // prints 12:00 and -5:30 prints 04:30. Fractions lose their trailing zeros, and 120 ns becomes
  // .00000012.
  fractions.modified = Time{kMarch, 500000000, 0};
  fractions.accessed = Time{kMarch, 123456789, 2 * 3600};
  fractions.created = Time{kMarch, 120, -(5 * 3600 + 30 * 60)};
  fractions.mode = 0755;
  Metadata flags;
  // An offset with seconds (as old local zones have) is written to the minute; the wall clock
  // stays the one of the whole offset.
  flags.modified = Time{kMarch, 0, 53 * 60 + 28};
  flags.mode = 0444;
  flags.hidden = true;
  flags.read_only = true;
  const Case cases[] = {
      {unset, R"({"created":"0001-01-01T00:00:00Z","accessed":"0001-01-01T00:00:00Z",)"
              R"("modified":"0001-01-01T00:00:00Z","mode":420})"},
      {fractions, R"({"created":"2024-03-01T04:30:00.00000012-05:30",)"
                  R"("accessed":"2024-03-01T12:00:00.123456789+02:00",)"
                  R"("modified":"2024-03-01T10:00:00.5Z","mode":493})"},
      {flags,
       R"({"created":"0001-01-01T00:00:00Z","accessed":"0001-01-01T00:00:00Z",)"
       R"("modified":"2024-03-01T10:53:28+00:53","mode":292,"hidden":true,"readOnly":true})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MetadataJson(c.metadata), c.json);
    Metadata decoded;
    ASSERT_TRUE(DecodeMetadataJson(c.json, decoded)) << c.json;
    // Texts are compared here, not records, because the text can hold less than the record:
    // 10:53:28+00:53 is an instant 28 seconds after the one that was written.
    EXPECT_EQ(MetadataJson(decoded), c.json);
  }
}

TEST(MetadataJsonTest, DecodingIsLenientAndKeepsWhatIsAbsent) {
  // The base starts with values of its own, so that a member missing from the text (modified) can
  // be told from one that replaces its value (mode, 384 to 420). Member names match in any letter
  // case, null changes nothing and unknown members are passed over.
  Metadata base;
  base.modified = Time{kMarch, 0, 0};
  base.mode = 0600;
  ASSERT_TRUE(
      DecodeMetadataJson(R"({"MODE":420,"ReadOnly":true,"accessed":null,"future":{"x":[1]},)"
                         R"("Created":"2020-01-02T03:04:05.1234567891+01:00"})",
                         base));
  EXPECT_EQ(base.mode, 420u);
  EXPECT_TRUE(base.read_only);
  EXPECT_TRUE(base.accessed.IsZero());
  EXPECT_EQ(base.modified, (Time{kMarch, 0, 0}));
  // Digits past the ninth are cut.
  EXPECT_EQ(FormatTime(base.created), "2020-01-02T03:04:05.123456789+01:00");
}

TEST(MetadataJsonTest, BadRecordsLeaveTheBaseUntouched) {
  // Each text breaks one rule: the mode must be a JSON number that fits 32 unsigned bits
  // (4294967296 is one too many), flags must be booleans, and the record must be an object. Times
  // need a real date, seconds below 60, capital T and Z, digits after a point, and an offset with
  // a colon and hours below 24.
  for (const char* text :
       {R"({"mode":-1})", R"({"mode":4294967296})", R"({"mode":"420"})", R"({"hidden":1})", R"([])",
        R"({"modified":"2024-02-30T00:00:00Z"})", R"({"modified":"2024-03-01T10:00:60Z"})",
        R"({"modified":"2024-03-01t10:00:00Z"})", R"({"modified":"2024-03-01T10:00:00z"})",
        R"({"modified":"2024-03-01T10:00:00"})", R"({"modified":"2024-03-01T10:00:00+24:00"})",
        R"({"modified":"2024-03-01T10:00:00."})", R"({"modified":"2024-03-01T10:00:00+0100"})", "{",
        ""}) {
    Metadata base;
    base.mode = 0600;
    EXPECT_FALSE(DecodeMetadataJson(text, base)) << text;
    // The whole record is compared, so a stray write to another field would show as well.
    EXPECT_EQ(base, Metadata{.mode = 0600}) << text;
  }
}

// A record text of exactly `size` bytes, padded through a member the record does not know.
std::string RecordOfSize(size_t size) {
  // The head is 35 bytes and the tail 2, so a size of 4095 gives 4058 padding characters. A size
  // under 37 would wrap the unsigned subtraction.
  const std::string head = R"({"mode":384,"readOnly":true,"pad":")";
  return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

TEST(MetadataPaxTest, RecordsUpTo4095BytesReplaceTheHeaderValues) {
  TarHeader header;
  // The mode carries file type bits as a tar header may; decoding keeps the permission part, 0755.
  header.mode = 0100755;
  header.modified = Time{kMarch, 5000, 3600};
  header.accessed = Time{kMarch - 60, 0, 0};

  // Without a PAX record the header's own fields are the result. This value is also what each
  // ignored record below must fall back to.
  Metadata plain = decodeMetadata(header);
  EXPECT_EQ(plain.mode, 0755u);
  EXPECT_EQ(plain.modified, header.modified);
  EXPECT_EQ(plain.accessed, header.accessed);
  EXPECT_TRUE(plain.created.IsZero());

  header.pax["TW.metadata"] = RecordOfSize(4095);
  Metadata taken = decodeMetadata(header);
  // 384 in the record is 0600 and wins over the header's 0755. The record names no modification
  // time, so the header's stays.
  EXPECT_EQ(taken.mode, 0600u);
  EXPECT_TRUE(taken.read_only);
  EXPECT_EQ(taken.modified, header.modified);

  // One byte too long, empty, and cut off in the middle: each is dropped as a whole, with no error
  // and no partly taken values.
  for (const std::string& ignored :
       {RecordOfSize(4096), std::string(), std::string("{\"mode\":")}) {
    header.pax["TW.metadata"] = ignored;
    EXPECT_EQ(decodeMetadata(header), plain) << ignored.size();
  }
}

TEST(MetadataPaxTest, EncodingSetsTheRecordAndTheAccessTime) {
  Metadata metadata;
  metadata.accessed = Time{kMarch, 7, 0};
  metadata.modified = Time{kMarch, 0, 0};
  metadata.mode = 0640;
  TarHeader header;
  encodeMetadata(header, metadata);
  EXPECT_EQ(header.pax.at("TW.metadata"), MetadataJson(metadata));
  EXPECT_EQ(header.accessed, metadata.accessed);
  // The test fills in these two header fields itself, so that header and record agree before the
  // round trip.
  header.modified = metadata.modified;
  header.mode = metadata.mode;
  EXPECT_EQ(decodeMetadata(header), metadata);
}

TEST(MetadataZipTest, ExtraFieldIsIdLengthAndText) {
  Metadata metadata;
  metadata.mode = 0644;
  const std::string json = MetadataJson(metadata);
  // The length is fixed first because the expected header bytes below contain it as a literal.
  ASSERT_EQ(json.size(), 113u);
  // Two bytes of id, then the length of the text as a 16-bit little-endian number: 113, 0.
  base::Bytes expected = {0x57, 0x54, 113, 0x00};
  expected.insert(expected.end(), json.begin(), json.end());
  EXPECT_EQ(MetadataZipExtra(metadata), expected);
}

TEST(MetadataModeTest, ReadOnlyDropsWriteBitsAndTheUmaskHolds) {
  // Read-only clears the three write bits before the umask applies: 0755 without 0222 is 0555.
  EXPECT_EQ(AppliedMode(Metadata{.mode = 0755, .read_only = true}, 0), 0555u);
  EXPECT_EQ(AppliedMode(Metadata{.mode = 0644, .read_only = true}, 0), 0444u);
  // File type bits are dropped, leaving 0777.
  EXPECT_EQ(AppliedMode(Metadata{.mode = 0100777}, 0), 0777u);
  // A peer's group- and world-writable modes stay within the user's mask.
  EXPECT_EQ(AppliedMode(Metadata{.mode = 0666}, 022), 0644u);
  // 0777 without the bits of 077 is 0700.
  EXPECT_EQ(AppliedMode(Metadata{.mode = 0777}, 077), 0700u);
  // The umask can be read through this call just by setting it, so the old value is put back at
  // once; 027 is a passing value.
  const mode_t old = ::umask(027);
  ::umask(old);
  EXPECT_EQ(ProcessUmask(), old);
}

TEST(MetadataApplyTest, TimesAndModeReachTheFile) {
  sharefs::TempTree tree;
  tree.MkdirAll("d");
  tree.Write("d/f", "x", 0600);
  auto root = RootedDir::Open(tree.root());
  ASSERT_TRUE(root);
  Metadata metadata;
  metadata.modified = Time{kMarch, 123456789, 3600};
  metadata.mode = 0755;
  metadata.read_only = true;
  EXPECT_THAT(applyMetadata(*root, "d/f", metadata), ElementsAre());
  const struct stat st = tree.Lstat("d/f");
  EXPECT_EQ(st.st_mode & 07777, AppliedMode(metadata, ProcessUmask()));
  // Spelled out next to the AppliedMode check, so that a mistake in AppliedMode itself cannot
  // hide.
  EXPECT_EQ(st.st_mode & 07777, 0555u & ~ProcessUmask());
  // Nanoseconds arrive as microseconds; an unset access time takes the modification time.
  EXPECT_EQ(st.st_mtim.tv_sec, kMarch);
  // 123456789 ns is cut to 123456 microseconds, not rounded up to 123457.
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456000);
  EXPECT_EQ(st.st_atim.tv_sec, kMarch);
  EXPECT_EQ(st.st_atim.tv_nsec, 123456000);

  // 999 ns is less than one microsecond and arrives as 0. This second round also shows that a
  // folder is accepted and that a set access time is used as it is.
  metadata.accessed = Time{kMarch - 10, 999, 0};
  metadata.read_only = false;
  metadata.mode = 0700;
  EXPECT_THAT(applyMetadata(*root, "d", metadata), ElementsAre());
  const struct stat dir = tree.Lstat("d");
  EXPECT_EQ(dir.st_atim.tv_sec, kMarch - 10);
  EXPECT_EQ(dir.st_atim.tv_nsec, 0);
  EXPECT_EQ(dir.st_mode & 07777, 0700u);
}

TEST(MetadataApplyTest, LinksAreNeverFollowed) {
  sharefs::TempTree tree;
  tree.MkdirAll("real");
  tree.Write("real/f", "x", 0600);
  // An old, known time makes a write through a link visible in the final checks.
  tree.Touch("real/f", 1000, 0);
  tree.Symlink("real/f", "link");
  // One link is the last component, the other a folder on the way, so both places where a path
  // could leave through a link are covered.
  tree.Symlink("real", "below");
  auto root = RootedDir::Open(tree.root());
  ASSERT_TRUE(root);
  Metadata metadata;
  metadata.modified = Time{kMarch, 0, 0};
  metadata.mode = 0777;
  for (const std::string path : {"link", "below/f"}) {
    std::vector<std::string> warnings = applyMetadata(*root, path, metadata);
    // Times and mode are tried separately, so a target that cannot be reached gives one warning
    // for each.
    ASSERT_EQ(warnings.size(), 2u) << path;
    EXPECT_THAT(warnings[0], StartsWith("Dateizeiten konnten nicht vollständig gesetzt werden: "));
    EXPECT_THAT(warnings[1], StartsWith("Metadatenziel ohne Link nicht erreichbar: "));
  }
  const struct stat st = tree.Lstat("real/f");
  EXPECT_EQ(st.st_mtim.tv_sec, 1000);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Paths that name the root, climb with ".." or have an empty component are refused with EINVAL,
  // even where they would lead to an existing file.
  for (const std::string path : {".", "", "real/../real/f", "real//f"}) {
    EXPECT_THAT(applyMetadata(*root, path, metadata)[1], HasSubstr("Invalid argument")) << path;
  }
}

TEST(MetadataApplyTest, ThroughAHeldFolderAsByPath) {
  sharefs::TempTree tree;
  tree.Write("f", "x", 0600);
  tree.Write("g", "x", 0600);
  tree.Touch("g", 1000, 0);
  tree.Symlink("g", "link");
  // The descriptor stays open for the whole test; applyMetadataAt works relative to it and does
  // not take it over, so the test closes it.
  const int dir = open(tree.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  Metadata metadata;
  metadata.modified = Time{kMarch, 123456789, 0};
  metadata.mode = 0640;
  EXPECT_THAT(applyMetadataAt(dir, "f", metadata), ElementsAre());
  const struct stat st = tree.Lstat("f");
  EXPECT_EQ(st.st_mode & 07777, AppliedMode(metadata, ProcessUmask()));
  EXPECT_EQ(st.st_mtim.tv_sec, kMarch);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456000);
  EXPECT_EQ(st.st_atim.tv_nsec, 123456000);
  // The leaf must be a single name inside the held folder: a link, an empty name, ".." and a name
  // with a slash each end in the same two warnings as by path.
  for (const std::string leaf : {"link", "", "..", "a/f"}) {
    std::vector<std::string> warnings = applyMetadataAt(dir, leaf, metadata);
    ASSERT_EQ(warnings.size(), 2u) << leaf;
    EXPECT_THAT(warnings[0], StartsWith("Dateizeiten konnten nicht vollständig gesetzt werden: "));
    EXPECT_THAT(warnings[1], StartsWith("Metadatenziel ohne Link nicht erreichbar: "));
  }
  // The target of the link keeps its old time and mode.
  EXPECT_EQ(tree.Lstat("g").st_mtim.tv_sec, 1000);
  EXPECT_EQ(tree.Lstat("g").st_mode & 07777, 0600u);
  close(dir);
}

TEST(MetadataForTest, HeldFolderRecordEqualsThePathRecord) {
  sharefs::TempTree tree;
  tree.Write("f", "xyz", 0444);
  tree.Touch("f", kMarch, 250000000);
  tree.Mkdir("d", 0750);
  tree.Symlink("f", "link");
  const int dir = open(tree.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  // A file and a folder both go through the two ways of reading.
  for (const std::string leaf : {"f", "d"}) {
    base::Result<std::pair<Metadata, struct stat>> at = metadataAt(dir, leaf);
    ASSERT_TRUE(at) << leaf;
    const struct stat st = tree.Lstat(leaf);
    EXPECT_EQ(MetadataJson(at->first), MetadataJson(metadataFor(tree.Path(leaf), st))) << leaf;
    // The returned stat must describe the same object, which the inode number settles.
    EXPECT_EQ(at->second.st_mode, st.st_mode);
    EXPECT_EQ(at->second.st_size, st.st_size);
    EXPECT_EQ(at->second.st_ino, st.st_ino);
    EXPECT_EQ(at->second.st_mtim.tv_nsec, st.st_mtim.tv_nsec);
  }
  base::Result<std::pair<Metadata, struct stat>> link = metadataAt(dir, "link");
  ASSERT_TRUE(link);
  EXPECT_TRUE(S_ISLNK(link->second.st_mode));  // the link itself, never its target
  // A missing entry is an error, not an empty record.
  EXPECT_FALSE(metadataAt(dir, "missing"));
  close(dir);
}

TEST(MetadataForTest, LocalFileRecord) {
  sharefs::TempTree tree;
  tree.Write("f", "x", 0444);
  tree.Touch("f", kMarch, 250000000);
  const std::string path = tree.Path("f");
  const struct stat st = tree.Lstat("f");
  const Metadata metadata = metadataFor(path, st);
  // 0444 has no write bit, which is what sets read_only here.
  EXPECT_EQ(metadata.mode, 0444u);
  EXPECT_TRUE(metadata.read_only);
  EXPECT_FALSE(metadata.hidden);
  EXPECT_EQ(metadata.modified, Time::Local(kMarch, 250000000));
  EXPECT_EQ(metadata.accessed, Time::Local(st.st_atim.tv_sec, st.st_atim.tv_nsec));
  // Birth times are kept by the file systems the tests run on.
  struct statx sx;
  ASSERT_EQ(::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx), 0);
  // The kernel reports in stx_mask which fields it filled in; without that bit the birth time in
  // the buffer means nothing and the record must leave it unset.
  if (sx.stx_mask & STATX_BTIME) {
    EXPECT_EQ(metadata.created.seconds, sx.stx_btime.tv_sec);
  } else {
    EXPECT_TRUE(metadata.created.IsZero());
  }
}

}  // namespace
}  // namespace filetransfer
