#include "companion-e2ee/linkstore/store.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/encoding.h"
#include "companion-e2ee/linkstore/envelope.h"
#include "companion-e2ee/linkstore/fake_key_derivation.h"
#include "streaming-worker/continuous/fake_wall_clock.h"

namespace linkstore {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

constexpr std::string_view kPassphrase = "correct horse battery staple";

base::ByteSpan Pass(std::string_view text = kPassphrase) { return base::AsBytes(text); }
base::SecureBytes Secure(std::string_view text) {
  return base::SecureBytes(text.begin(), text.end());
}
std::string Text(const base::SecureBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

continuous::WallTime At(std::string_view rfc3339) {
  auto t = base::ParseTimestamp(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return continuous::WallTime(std::chrono::seconds(t->seconds) +
                              std::chrono::nanoseconds(t->nanoseconds));
}

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Spit(const fs::path& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

std::string RunPeer(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof(buf), pipe)) out.append(buf, n);
  EXPECT_EQ(pclose(pipe), 0) << command;
  return out;
}

SavedSession Session(std::string id, std::string label, std::string descriptor) {
  return SavedSession{
      .metadata = {.id = std::move(id), .label = std::move(label), .endpoint_type = "mobile"},
      .descriptor = Secure(descriptor),
      .password = Secure("pw-" + descriptor)};
}

// Two saved files made once for the whole suite; each test works on copies, whose keys the
// cache holds, so that a table of cases costs no further derivation.
class SavedSessionStore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/tw-linkstore-base-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_dir_ = new fs::path(tmpl);
    clock_ = new continuous::FakeWallClock(At("2026-05-01T10:00:00.5Z"));
    auto store = Store::OpenForTesting((*base_dir_ / "s").string(), *clock_, kdf_);
    ASSERT_TRUE(store) << store.error().Message();
    ASSERT_TRUE((*store)->Save(Pass(), Session("beta", "", "descriptor-b")));
    clock_->Advance(std::chrono::seconds(90));
    auto saved = (*store)->Save(Pass(), Session("alpha", "Office <Mac> & co", "descriptor-a"));
    ASSERT_TRUE(saved) << saved.error().Message();
  }
  static void TearDownTestSuite() {
    fs::remove_all(*base_dir_);
    delete base_dir_;
    delete clock_;
  }

  void SetUp() override {
    char tmpl[] = "/tmp/tw-linkstore-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::copy(*base_dir_ / "s", dir_ / "s");
    fs::permissions(dir_ / "s", fs::perms::owner_all);
    auto store = Store::OpenForTesting((dir_ / "s").string(), *clock_, kdf_);
    ASSERT_TRUE(store) << store.error().Message();
    store_ = std::move(*store);
    derived_before_ = kdf_.Computed();
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path File(std::string_view id) const { return dir_ / "s" / (std::string(id) + ".twsession"); }
  // Rewrites a file's envelope through `edit`, compactly as the store writes it.
  void Edit(std::string_view id, const std::function<void(ordered_json&)>& edit) {
    ordered_json envelope = ordered_json::parse(Slurp(File(id)));
    edit(envelope);
    Spit(File(id), envelope.dump());
  }

  static inline fs::path* base_dir_ = nullptr;
  static inline continuous::FakeWallClock* clock_ = nullptr;
  static inline CachingKeyDerivation kdf_;
  fs::path dir_;
  std::unique_ptr<Store> store_;
  size_t derived_before_ = 0;
};

TEST_F(SavedSessionStore, SaveListLoadDelete) {
  auto list = store_->List();
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, "alpha");
  EXPECT_EQ((*list)[1].id, "beta");
  EXPECT_EQ(base::FormatTimestamp((*list)[0].updated_at), "2026-05-01T10:01:30.5Z");
  EXPECT_EQ((*list)[0].label, "Office <Mac> & co");

  auto loaded = store_->Load("alpha", Pass());
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(Text(loaded->descriptor), "descriptor-a");
  EXPECT_EQ(Text(loaded->password), "pw-descriptor-a");
  EXPECT_EQ(loaded->metadata.endpoint_type, "mobile");

  struct stat st;
  ASSERT_EQ(stat(File("alpha").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string file = Slurp(File("alpha"));
  EXPECT_NE(file.find("\"label\":\"Office \\u003cMac\\u003e \\u0026 co\""), std::string::npos);
  EXPECT_EQ(file.find("descriptor-a"), std::string::npos);

  ASSERT_TRUE(store_->Delete("alpha"));
  EXPECT_FALSE(fs::exists(File("alpha")));
  auto gone = store_->Load("alpha", Pass());
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), ErrNotFound));
  EXPECT_TRUE(base::Is(store_->Delete("alpha").error(), ErrNotFound));
  ASSERT_TRUE(store_->Delete("beta"));
  auto empty = store_->List();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(kdf_.Computed(), derived_before_);
}

TEST_F(SavedSessionStore, SavingAgainKeepsCreatedAtAndMovesUpdatedAt) {
  clock_->Advance(std::chrono::minutes(5));
  auto again = store_->Save(Pass(), Session("alpha", "renamed", "descriptor-a2"));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(base::FormatTimestamp(again->created_at), "2026-05-01T10:01:30.5Z");
  EXPECT_EQ(again->updated_at, Timestamp::Of(clock_->Now()));
  auto loaded = store_->Load("alpha", Pass());
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(Text(loaded->descriptor), "descriptor-a2");
  EXPECT_EQ(loaded->metadata.label, "renamed");

  // A first file that cannot be parsed gives way to the time of the new save.
  Spit(File("beta"), "{not json");
  auto fresh = store_->Save(Pass(), Session("beta", "", "descriptor-b2"));
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_EQ(fresh->created_at, fresh->updated_at);
}

TEST_F(SavedSessionStore, SaveRefusals) {
  SavedSession future = Session("gamma", "", "d");
  future.metadata.created_at = Timestamp::Of(clock_->Now() + std::chrono::seconds(1));
  SavedSession long_label = Session("gamma", std::string(129, 'x'), "d");
  SavedSession bad_type = Session("gamma", "", "d");
  bad_type.metadata.endpoint_type = "desktop";
  SavedSession empty_password = Session("gamma", "", "d");
  empty_password.password.clear();
  SavedSession big = Session("gamma", "", std::string(kMaxDescriptorBytes + 1, 'd'));
  struct Case {
    const char* name;
    std::string_view passphrase;
    SavedSession session;
    const char* message;
  } cases[] = {
      {"empty passphrase", "", Session("gamma", "", "d"),
       "invalid saved session: empty passphrase"},
      {"dot in id", kPassphrase, Session("a.b", "", "d"), "invalid saved session: invalid ID"},
      {"65 characters", kPassphrase, Session(std::string(65, 'a'), "", "d"),
       "invalid saved session: invalid ID"},
      {"future created_at", kPassphrase, future, "invalid saved session: timestamp order"},
      {"label", kPassphrase, long_label, "invalid saved session: metadata bounds"},
      {"endpoint type", kPassphrase, bad_type, "invalid saved session: endpoint type"},
      {"empty password", kPassphrase, empty_password, "invalid saved session: payload size"},
      {"descriptor", kPassphrase, big, "invalid saved session: payload size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto saved = store_->Save(Pass(c.passphrase), c.session);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().Message(), c.message);
    EXPECT_TRUE(base::Is(saved.error(), ErrInvalid));
  }
  EXPECT_FALSE(fs::exists(File("gamma")));
}

TEST_F(SavedSessionStore, LoadAndListRefusals) {
  const size_t derived = kdf_.Computed();
  const std::string long_id(65, 'a');
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string id;
    const base::Error* error;  // of Load
    std::string message;       // of Load; List names it after "read metadata for"
    bool listed = true;        // whether List sees it too (it reads no ciphertext)
  } cases[] = {
      {"group-readable",
       [&] { fs::permissions(File("alpha"), fs::perms::group_read, fs::perm_options::add); },
       "alpha", &ErrUnsafePath, "unsafe saved-session path: saved session is not owner-only"},
      {"a link",
       [&] {
         fs::rename(File("alpha"), dir_ / "elsewhere");
         fs::create_symlink(dir_ / "elsewhere", File("alpha"));
       },
       "alpha", &ErrUnsafePath, "unsafe saved-session path"},
      {"time 4", [&] { Edit("alpha", [](ordered_json& e) { e["kdf"]["time"] = 4; }); }, "alpha",
       &ErrUnsupportedVersion, "unsupported saved-session version"},
      {"version 2", [&] { Edit("alpha", [](ordered_json& e) { e["version"] = 2; }); }, "alpha",
       &ErrUnsupportedVersion, "unsupported saved-session version"},
      {"edited label",
       [&] { Edit("alpha", [](ordered_json& e) { e["metadata"]["label"] = "Home"; }); }, "alpha",
       &ErrPassphraseOrCorrupt, "invalid passphrase or corrupt saved session", false},
      {"short nonce", [&] { Edit("alpha", [](ordered_json& e) { e["aead"]["nonce"] = "AAAA"; }); },
       "alpha", &ErrPassphraseOrCorrupt, "invalid passphrase or corrupt saved session", false},
      {"undeclared member", [&] { Edit("alpha", [](ordered_json& e) { e["extra"] = 1; }); },
       "alpha", &ErrInvalid, "invalid saved session: malformed envelope"},
      {"trailing data", [&] { Spit(File("alpha"), Slurp(File("alpha")) + " {}"); }, "alpha",
       &ErrInvalid, "invalid saved session: trailing envelope data"},
      {"moved to another id", [&] { fs::rename(File("alpha"), File("other")); }, "other",
       &ErrPassphraseOrCorrupt, "invalid passphrase or corrupt saved session"},
      {"too large", [&] { Spit(File("alpha"), std::string(kMaxFileBytes + 1, ' ')); }, "alpha",
       &ErrInvalid, "invalid saved session: saved session too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.damage();
    auto loaded = store_->Load(c.id, Pass());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().Message(), c.message);
    EXPECT_TRUE(base::Is(loaded.error(), *c.error));
    auto list = store_->List();
    ASSERT_EQ(list.has_value(), !c.listed);
    if (!list) {
      EXPECT_TRUE(list.error().Message().starts_with("read metadata for \"" + c.id + "\": "))
          << list.error().Message();
    }
  }
  // Listed, a moved file is an invalid saved session rather than a corrupt one.
  TearDown();
  SetUp();
  fs::rename(File("alpha"), File("other"));
  EXPECT_EQ(store_->List().error().Message(), "read metadata for \"other\": invalid saved session");

  for (const std::string& id : {long_id, std::string("al.pha"), std::string("")}) {
    auto loaded = store_->Load(id, Pass());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().Message(), "invalid saved session: invalid ID");
  }
  EXPECT_TRUE(base::Is(store_->Load("beta", Pass("")).error(), ErrPassphraseOrCorrupt));
  EXPECT_EQ(kdf_.Computed(), derived);
}

TEST_F(SavedSessionStore, AWrongPassphraseIsTheCorruptFileError) {
  auto loaded = store_->Load("beta", Pass("wrong horse"));
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(base::Is(loaded.error(), ErrPassphraseOrCorrupt));
}

TEST_F(SavedSessionStore, ListIgnoresLeftTemporariesAndDirectories) {
  Spit(dir_ / "s" / ".session-1234.tmp", "partial");
  fs::create_directory(dir_ / "s" / "folder.twsession");
  auto list = store_->List();
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->size(), 2u);
}

TEST_F(SavedSessionStore, OpenTightensAndRefuses) {
  fs::create_directory(dir_ / "wide");
  fs::permissions(dir_ / "wide", fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
  auto wide = Store::Open((dir_ / "wide").string());
  ASSERT_TRUE(wide) << wide.error().Message();
  EXPECT_EQ(fs::status(dir_ / "wide").permissions(), fs::perms::owner_all);

  auto nested = Store::Open((dir_ / "new" / "deeper").string());
  ASSERT_TRUE(nested) << nested.error().Message();
  EXPECT_EQ((*nested)->Root(), (dir_ / "new" / "deeper").string());

  fs::create_directory_symlink(dir_ / "s", dir_ / "link");
  auto link = Store::Open((dir_ / "link").string());
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().Message(), "unsafe saved-session path: store root is a symlink");
  auto blank = Store::Open("  \t");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "unsafe saved-session path: empty root");
}

TEST_F(SavedSessionStore, ADirectorySwappedAfterOpenIsRefused) {
  fs::rename(dir_ / "s", dir_ / "moved");
  fs::create_directory(dir_ / "s");
  fs::permissions(dir_ / "s", fs::perms::owner_all);
  fs::copy(dir_ / "moved" / "beta.twsession", dir_ / "s" / "beta.twsession");
  auto loaded = store_->Load("beta", Pass());
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(base::Is(loaded.error(), ErrUnsafePath));
  EXPECT_TRUE(base::Is(store_->List().error(), ErrUnsafePath));
}

TEST_F(SavedSessionStore, AnIndependentReaderAndWriterAgree) {
  std::string peer = std::string("/usr/bin/python3 ") + LINKSTORE_PEER;
  auto plaintext = nlohmann::json::parse(
      RunPeer(peer + " read " + File("alpha").string() + " '" + std::string(kPassphrase) + "'"));
  EXPECT_EQ(plaintext["descriptor"], base::Base64Encode(base::AsBytes("descriptor-a")));
  EXPECT_EQ(plaintext["password"], base::Base64Encode(base::AsBytes("pw-descriptor-a")));

  RunPeer(peer + " write " + File("gamma").string() +
          " 'python pass' gamma companion 'From <Python>' 2026-04-30T08:00:00Z "
          "2026-04-30T09:15:00.25Z desc-python pw-python");
  auto loaded = store_->Load("gamma", Pass("python pass"));
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(Text(loaded->descriptor), "desc-python");
  EXPECT_EQ(Text(loaded->password), "pw-python");
  EXPECT_EQ(loaded->metadata.label, "From <Python>");
  EXPECT_EQ(loaded->metadata.endpoint_type, "companion");
  auto list = store_->List();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->back().id, "gamma");
}

}  // namespace
}  // namespace linkstore
