/*
 * Runs the private-file helpers, the relay host rules and the loading and saving of relay settings
 * against real files, links, pipes and directories. Each test gets its paths from the ScratchDir
 * fixture, which also writes files and reports contents and modes. Most checks come in pairs, a
 * value just inside a bound and one just past it, or a refusal followed by a look at the disk to
 * show that nothing changed. FileSizeLimit makes writes fail on demand, and Names lists what a
 * failed or finished save left in a directory.
 */
#include "companion-e2ee/cmd/tw-link/files/link_settings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/jsonrecord/record.h"
#include "companion-e2ee/cmd/tw-link/files/private_file.h"
#include "companion-e2ee/cmd/tw-link/scratch_dir_test_util.h"
#include "companion-e2ee/internal/ownerfile/errno_detail.h"

namespace twlink {
namespace {

using LinkSettingsTest = ScratchDir;

// The bound is inclusive: 1024 bytes pass with a maximum of 1024 and 1025 do not. Each other entry
// breaks one condition, and mode 0640 is the one that yields the permissions error, since 0640 &
// 077 leaves 040.
TEST_F(LinkSettingsTest, ReadPrivateTakesOnlyAnOwnerOnlyRegularFileWithinTheBound) {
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
  // As a C string this path would end at the NUL and name the readable file "key", so the refusal
  // has to come before the path reaches open().
  EXPECT_FALSE(readPrivate(Path("key") + std::string(1, '\0') + "x", 1024));
}

// A minimal record for writePrivateJSON; the expected text below has the members in the order in
// which kMembers lists them.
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
  // The comparison is byte for byte: '<' stays unescaped, and there are no spaces and no final
  // line feed.
  EXPECT_EQ(Contents(path), R"({"text":"a<b","count":2})");
  EXPECT_EQ(Mode(path), 0600u);

  auto again = writePrivateJSON(path, Note{"other", 3});
  ASSERT_FALSE(again);
  // The errno travels inside the error, so a caller can tell an existing file from other failures;
  // here O_EXCL yields EEXIST.
  auto* detail = base::As<ownerfile::ErrnoDetail>(again.error());
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->code, EEXIST);
  EXPECT_EQ(Contents(path), R"({"text":"a<b","count":2})");

  // A link in the name's place is not written through, not even a dangling one.
  ASSERT_EQ(::symlink(Path("target").c_str(), Path("dangling").c_str()), 0);
  EXPECT_FALSE(writePrivateJSON(Path("dangling"), Note{"x", 1}));
  EXPECT_FALSE(std::filesystem::exists(Path("target")));
}

// Files written while it lives may grow to `bytes` only, so that a write fails as on a full disk;
// root is held to it too.
class FileSizeLimit {
 public:
  // Lowers the soft limit for the whole process, so an instance should live no longer than the
  // write that is meant to fail.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // Passing the limit raises SIGXFSZ, which by default ends the process. With the signal
    // ignored, write() fails with EFBIG instead and the code under test sees an ordinary error.
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    // Starting from the old values keeps the hard limit as it was, so the destructor can raise the
    // soft limit again without privileges.
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // The limit goes back before the handler, so the default action is not in force while the low
  // limit still is.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

// Directory iteration has no fixed order, hence the sort before comparing. Hidden names are listed
// too, only "." and ".." are skipped, so a leftover temporary file would show up whatever its
// name.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(LinkSettingsTest, WritePrivateJSONLeavesNothingWhenTheWriteFails) {
  FileSizeLimit limit(8);
  // The file can be created, since an empty one is within the limit, but its JSON is longer than 8
  // bytes. An empty directory afterwards shows that the partly written file was removed.
  auto st = writePrivateJSON(Path("note.json"), Note{"longer than eight bytes", 1});
  ASSERT_FALSE(st);
  EXPECT_TRUE(Names(dir_).empty());
}

// Labels(253) gives labels of 63, 63, 63 and 61 characters with three dots, and Labels(254) ends
// in one of 62 instead. Every label stays within 63, so only the total length can decide between
// the two.
std::string Labels(size_t length) {
  // Labels of 63 characters joined by dots, cut to `length` with a valid last label.
  std::string host;
  while (host.size() < length) {
    if (!host.empty()) host += '.';
    host += std::string(std::min<size_t>(63, length - host.size()), 'a');
  }
  return host;
}

TEST_F(LinkSettingsTest, RelayHostsAreNamesOrBareAddressLiterals) {
  ASSERT_EQ(Labels(253).size(), 253u);
  struct Case {
    std::string host;
    bool valid;
  };
  // The 63 and 64 character labels probe the bound for one label, as 253 and 254 do for the whole
  // name. IPv6 literals are taken without brackets, because Address() adds them.
  const Case cases[] = {
      {Labels(253), true},
      {Labels(254), false},
      {"relay.example.org", true},
      {"relay.example.org.", false},
      {"-relay.example.org", false},
      {"relay-.example.org", false},
      {"relay..example.org", false},
      {std::string(63, 'r') + ".org", true},
      {std::string(64, 'r') + ".org", false},
      {"re lay.org", false},
      {" relay.org", false},
      {"relay_1.org", false},
      {"https://relay.org", false},
      {"relay.org/x", false},
      {"", false},
      {"192.0.2.7", true},
      {"2001:db8::1", true},
      {"[2001:db8::1]", false},
      {"fe80::1%eth0", false},
  };
  for (const Case& c : cases) EXPECT_EQ(validRelayHost(c.host), c.valid) << c.host;

  // Without the brackets the port would read as one more group of the IPv6 address.
  relaySettings v6{.Version = 1, .Host = "2001:db8::1", .Port = 7443};
  EXPECT_EQ(v6.Address(), "[2001:db8::1]:7443");
  relaySettings named{.Version = 1, .Host = "relay.example.org", .Port = 443};
  EXPECT_EQ(named.Address(), "relay.example.org:443");
  EXPECT_TRUE(named.Validate());
  // The entries vary the version, the port on either side of 1 to 65535, and a host that carries
  // its own port. All share one message.
  for (relaySettings bad : {relaySettings{.Version = 2, .Host = "r", .Port = 443},
                            relaySettings{.Version = 1, .Host = "r", .Port = 0},
                            relaySettings{.Version = 1, .Host = "r", .Port = 65536},
                            relaySettings{.Version = 1, .Host = "r:1", .Port = 443}}) {
    auto st = bad.Validate();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "valid Relay host/IP and port required");
  }
}

TEST_F(LinkSettingsTest, TheSettingsFileLiesBesideASessionsStore) {
  // A last component "sessions" is replaced by settings.json, while a store of another name holds
  // the file inside itself. A trailing slash and "." or ".." steps must not hide that last
  // component.
  const std::pair<const char*, const char*> cases[] = {
      {"/home/u/data/sessions", "/home/u/data/settings.json"},
      {"/home/u/data/sessions/", "/home/u/data/settings.json"},
      {"/home/u/data/./x/../sessions", "/home/u/data/settings.json"},
      {"/home/u/store", "/home/u/store/settings.json"},
      {"sessions", "settings.json"},
      {"data/sessions", "data/settings.json"},
  };
  for (auto [store, want] : cases) EXPECT_EQ(settingsPathForStore(store), want) << store;
  // With this ending the default store falls under the first rule, which puts its settings in
  // "data".
  EXPECT_TRUE(defaultStoreRoot().ends_with("data/sessions")) << defaultStoreRoot();
}

TEST_F(LinkSettingsTest, LoadTakesOneOwnerOnlyObjectOfTheRecordOrGivesTheDefaults) {
  // The file does not exist yet. Unlike readPrivate, which refuses a missing file, loading then
  // succeeds with the defaults.
  auto defaults = loadRelaySettings(Path("settings.json"));
  ASSERT_TRUE(defaults) << defaults.error().Message();
  EXPECT_EQ(defaults->Version, 1);
  EXPECT_EQ(defaults->Port, 7443);
  EXPECT_FALSE(defaults->CheckUpdates);
  EXPECT_TRUE(defaults->Validate());

  const std::string good = R"({"version":1,"relay_host":"relay.example.org","relay_port":443})";
  // Trailing spaces are valid JSON white space, so this file is exactly kMaxSettingsBytes long and
  // still one object. The "long" case below adds a single space to go past the bound.
  const std::string padded = good + std::string(kMaxSettingsBytes - good.size(), ' ');
  auto loaded = loadRelaySettings(WriteFile("padded", padded));
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->Address(), "relay.example.org:443");

  ASSERT_EQ(::symlink(Path("padded").c_str(), Path("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  struct Case {
    std::string name;
    const base::Error& want;
  };
  // ErrSettingsFile stands for a file that is refused for its size, mode or kind,
  // ErrSettingsRejected for contents that were read but not accepted: an unknown member, a second
  // object, a list, another version, a missing host.
  const Case cases[] = {
      {WriteFile("long", padded + " "), ErrSettingsFile},
      {WriteFile("shared", good, 0640), ErrSettingsFile},
      {Path("link"), ErrSettingsFile},
      {Path("fifo"), ErrSettingsFile},
      {WriteFile("extra", R"({"version":1,"relay_host":"r","relay_port":1,"x":1})"),
       ErrSettingsRejected},
      {WriteFile("two", good + good), ErrSettingsRejected},
      {WriteFile("list", "[" + good + "]"), ErrSettingsRejected},
      {WriteFile("v2", R"({"version":2,"relay_host":"r","relay_port":1})"), ErrSettingsRejected},
      {WriteFile("nohost", R"({"version":1,"relay_port":1})"), ErrSettingsRejected},
  };
  for (const Case& c : cases) {
    auto r = loadRelaySettings(c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(base::Is(r.error(), c.want)) << c.name << ": " << r.error().Message();
  }
}

TEST_F(LinkSettingsTest, SaveWritesTheCompactRecordIntoAPrivateDirectory) {
  const std::string path = Path("data/nested/settings.json");
  relaySettings settings{.Version = 1, .Host = "2001:db8::1", .Port = 9443};
  ASSERT_TRUE(saveRelaySettings(path, settings));
  // CheckUpdates is false here and is left out of the record rather than written as false.
  EXPECT_EQ(Contents(path), R"({"version":1,"relay_host":"2001:db8::1","relay_port":9443})");
  EXPECT_EQ(Mode(path), 0600u);
  // Both missing levels were created by the save, and both must be private, not just the
  // innermost.
  EXPECT_EQ(Mode(Path("data")), 0700u);
  EXPECT_EQ(Mode(Path("data/nested")), 0700u);

  settings.CheckUpdates = true;
  // Saving over an existing file replaces it, where writePrivateJSON would fail with EEXIST.
  ASSERT_TRUE(saveRelaySettings(path, settings));
  auto loaded = loadRelaySettings(path);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->CheckUpdates);
  EXPECT_EQ(loaded->Address(), "[2001:db8::1]:9443");
  EXPECT_EQ(Names(Path("data/nested")), std::vector<std::string>{"settings.json"});

  // Default-constructed settings are invalid. The check has to come before any directory is made,
  // which the absence of "other" shows.
  auto invalid = saveRelaySettings(Path("other/settings.json"), relaySettings{});
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(base::Is(invalid.error(), ErrRelaySettingsInvalid));
  EXPECT_FALSE(std::filesystem::exists(Path("other")));
}

TEST_F(LinkSettingsTest, AFailedSaveLeavesTheOldFileAndNoTemporaryFile) {
  const std::string path = Path("settings.json");
  ASSERT_TRUE(saveRelaySettings(path, relaySettings::Defaults()));
  const std::string before = Contents(path);
  {
    // The limit equals the size of the old file, so the record with a 253 character host cannot
    // fit. The block restores the limit before the rename case below, which must fail for its own
    // reason.
    FileSizeLimit limit(before.size());
    relaySettings longer{.Version = 1, .Host = Labels(253), .Port = 7443};
    EXPECT_FALSE(saveRelaySettings(path, longer));
  }
  EXPECT_EQ(Contents(path), before);
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"settings.json"});

  // A rename onto a directory fails after the file is complete.
  ASSERT_EQ(::mkdir(Path("taken").c_str(), 0700), 0);
  // The target name is taken by a directory, and a regular file cannot be renamed onto one. The
  // listing must then show that directory alone, without the finished temporary file beside it.
  ASSERT_EQ(::mkdir(Path("taken/settings.json").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(Path("taken/settings.json/inner").c_str(), 0700), 0);
  EXPECT_FALSE(saveRelaySettings(Path("taken/settings.json"), relaySettings::Defaults()));
  EXPECT_EQ(Names(Path("taken")), std::vector<std::string>{"settings.json"});
}

TEST_F(LinkSettingsTest, SaveRefusesLinksAndDirectoriesThatAreNotTheUsersOwn) {
  relaySettings settings = relaySettings::Defaults();
  WriteFile("elsewhere.json", "untouched");
  ASSERT_EQ(::symlink(Path("elsewhere.json").c_str(), Path("settings.json").c_str()), 0);
  // The link's target must keep its text, and the link itself is refused rather than replaced.
  auto through_link = saveRelaySettings(Path("settings.json"), settings);
  ASSERT_FALSE(through_link);
  EXPECT_TRUE(base::Is(through_link.error(), ErrSettingsSymlink));
  EXPECT_EQ(Contents(Path("elsewhere.json")), "untouched");

  ASSERT_EQ(::mkdir(Path("real").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(Path("real").c_str(), Path("linked").c_str()), 0);
  auto linked_dir = saveRelaySettings(Path("linked/settings.json"), settings);
  ASSERT_FALSE(linked_dir);
  EXPECT_TRUE(base::Is(linked_dir.error(), ErrSettingsDirectory));
  // An unchanged 0755 shows that the directory was not made private through the link.
  EXPECT_EQ(Mode(Path("real")), 0755u);

  // A store given as /tmp/sessions puts the settings in a directory shared by design.
  ASSERT_EQ(::mkdir(Path("tmp").c_str(), 0700), 0);
  // The mode is set by chmod because mkdir applies the umask, which would usually clear the write
  // bits for group and others.
  ASSERT_EQ(::chmod(Path("tmp").c_str(), 01777), 0);
  auto shared = saveRelaySettings(Path("tmp/settings.json"), settings);
  ASSERT_FALSE(shared);
  EXPECT_TRUE(base::Is(shared.error(), ErrSettingsDirectory));
  EXPECT_EQ(Mode(Path("tmp")), 01777u);
  EXPECT_TRUE(Names(Path("tmp")).empty());

  ASSERT_EQ(::mkdir(Path("open").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(Path("open").c_str(), 0777), 0);
  auto world_writable = saveRelaySettings(Path("open/settings.json"), settings);
  ASSERT_FALSE(world_writable);
  EXPECT_TRUE(base::Is(world_writable.error(), ErrSettingsDirectory));
  // A directory that others can write to is refused as it stands, not tightened to 0700 first.
  EXPECT_EQ(Mode(Path("open")), 0777u);

  // The user's own directories are made private, one open to the group too.
  ASSERT_TRUE(saveRelaySettings(Path("real/settings.json"), settings));
  EXPECT_EQ(Mode(Path("real")), 0700u);
  ASSERT_EQ(::mkdir(Path("group").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(Path("group").c_str(), 0775), 0);
  // Group write alone is no ground for refusal: 0775 is tightened to 0700, while 0777 above was
  // rejected.
  ASSERT_TRUE(saveRelaySettings(Path("group/settings.json"), settings));
  EXPECT_EQ(Mode(Path("group")), 0700u);

  // Skipping here loses only the last case, as the checks above have already run.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a directory to another user needs root";
  ASSERT_EQ(::mkdir(Path("theirs").c_str(), 0755), 0);
  ASSERT_EQ(::chown(Path("theirs").c_str(), 65534, 65534), 0);
  // Root could write into this directory whatever its mode, so the refusal has to rest on the
  // owner.
  auto theirs = saveRelaySettings(Path("theirs/settings.json"), settings);
  ASSERT_FALSE(theirs);
  EXPECT_TRUE(base::Is(theirs.error(), ErrSettingsDirectory));
  EXPECT_EQ(Mode(Path("theirs")), 0755u);
  EXPECT_TRUE(Names(Path("theirs")).empty());
}

}  // namespace
}  // namespace twlink
