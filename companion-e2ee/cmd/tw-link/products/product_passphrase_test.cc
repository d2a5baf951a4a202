// The vault passphrase file and the routing store in scratch directories: what a new file holds,
// which files are accepted, two processes racing to make it, and when the package root is
// examined.

#include "companion-e2ee/cmd/tw-link/products/product_passphrase.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "companion-e2ee/cmd/tw-link/products/products_test_text.h"
#include "testing/nativestream/child_process.h"
#include "testing/scale/scale.h"

namespace twlinkproducts {
namespace {

using testing::ReadText;
using testing::Said;

namespace fs = std::filesystem;

mode_t Mode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class ProductPassphraseFile : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = dir_.path();
    ASSERT_EQ(chmod(base_.c_str(), 0700), 0);
    store_ = base_ / "store";
    file_ = store_ / kProductPassphraseFile;
  }
  // A file of the store written as a user might have put it there.
  void Put(const std::string& content, mode_t mode = 0600) {
    fs::create_directories(store_);
    ASSERT_EQ(chmod(store_.c_str(), 0700), 0);
    std::ofstream(file_, std::ios::binary | std::ios::trunc) << content;
    ASSERT_EQ(chmod(file_.c_str(), mode), 0);
  }

  nativestream::TempDir dir_;
  fs::path base_, store_, file_;
};

TEST_F(ProductPassphraseFile, ANewFileHolds43CharactersOwnerOnly) {
  auto path = ensureMobileProductPassphrase(file_.string());
  ASSERT_TRUE(path) << Said(path);
  EXPECT_EQ(fs::path(*path), file_);
  const std::string text = ReadText(file_);
  EXPECT_EQ(text.size(), 43u);
  EXPECT_EQ(text.find_first_of("\r\n="), std::string::npos);
  EXPECT_EQ(Mode(file_), 0600);
  EXPECT_EQ(Mode(store_), 0700);

  // The file is kept, and loads exactly as written.
  ASSERT_EQ(Said(ensureMobileProductPassphrase(file_.string())), "ok");
  EXPECT_EQ(ReadText(file_), text);
  auto loaded = loadMobileProductPassphrase(file_.string(), false);
  ASSERT_TRUE(loaded) << Said(loaded);
  EXPECT_EQ(std::string(loaded->begin(), loaded->end()), text);
}

TEST_F(ProductPassphraseFile, AFileIsAcceptedByItsTrimmedLengthAndLoadedAsRead) {
  Put("fourteen chars\n");
  EXPECT_EQ(Said(ensureMobileProductPassphrase(file_.string())),
            "local TW Link Vault passphrase rejected");
  EXPECT_EQ(Said(loadMobileProductPassphrase(file_.string(), false)),
            "bounded owner-private TW Link Vault passphrase required");
  EXPECT_EQ(ReadText(file_), "fourteen chars\n");

  Put("fifteen chars..\n");
  EXPECT_EQ(Said(ensureMobileProductPassphrase(file_.string())), "ok");
  auto loaded = loadMobileProductPassphrase(file_.string(), false);
  ASSERT_TRUE(loaded) << Said(loaded);
  EXPECT_EQ(std::string(loaded->begin(), loaded->end()), "fifteen chars..\n");

  Put(std::string(4097, 'x'));
  EXPECT_NE(Said(ensureMobileProductPassphrase(file_.string())), "ok");
  EXPECT_EQ(Said(loadMobileProductPassphrase(file_.string(), false)),
            "bounded owner-private TW Link Vault passphrase required");
}

TEST_F(ProductPassphraseFile, AFileThatIsNotTheOwnersAloneIsRefused) {
  const fs::path real = base_ / "real.passphrase";
  const struct {
    const char* name;
    std::function<void()> make;
  } rows[] = {
      {"a link",
       [&] {
         Put("fifteen chars..");
         fs::remove(file_);
         std::ofstream(real) << "fifteen chars..";
         ASSERT_EQ(chmod(real.c_str(), 0600), 0);
         fs::create_symlink(real, file_);
       }},
      {"another owner",
       [&] {
         Put("fifteen chars..");
         ASSERT_EQ(chown(file_.c_str(), 4242, 4242), 0);
       }},
      {"group-readable", [&] { Put("fifteen chars..", 0640); }},
  };
  for (const auto& row : rows) {
    fs::remove_all(store_);
    fs::remove(real);
    row.make();
    EXPECT_NE(Said(ensureMobileProductPassphrase(file_.string())), "ok") << row.name;
    EXPECT_EQ(Said(loadMobileProductPassphrase(file_.string(), false)),
              "bounded owner-private TW Link Vault passphrase required")
        << row.name;
  }
}

TEST_F(ProductPassphraseFile, TwoRacingProcessesMakeOneFileAndBothUseIt) {
  const int rounds = scale::Count(8);
  for (int round = 0; round < rounds; ++round) {
    fs::remove_all(store_);
    int pipes[2][2];
    pid_t pids[2];
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(pipe(pipes[i]), 0);
      pids[i] = fork();
      ASSERT_GE(pids[i], 0);
      if (pids[i] == 0) {
        auto path = ensureMobileProductPassphrase(file_.string());
        auto loaded = path ? loadMobileProductPassphrase(*path, false)
                           : base::Result<base::SecureBytes>(base::Fail(path.error()));
        const std::string said = loaded ? std::string(loaded->begin(), loaded->end())
                                        : "error: " + loaded.error().Message();
        (void)!write(pipes[i][1], said.data(), said.size());
        _exit(0);
      }
      close(pipes[i][1]);
    }
    const std::string kept = [&] {
      for (pid_t pid : pids) waitpid(pid, nullptr, 0);
      return ReadText(file_);
    }();
    ASSERT_EQ(kept.size(), 43u) << "round " << round;
    for (auto& p : pipes) {
      std::string got;
      char buf[256];
      for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) got.append(buf, n);
      close(p[0]);
      EXPECT_EQ(got, kept) << "round " << round;
    }
  }
}

TEST_F(ProductPassphraseFile, AnInMemoryPassphraseTouchesNoFile) {
  auto fresh = loadMobileProductPassphrase(file_.string(), true);
  ASSERT_TRUE(fresh) << Said(fresh);
  EXPECT_EQ(fresh->size(), 43u);
  EXPECT_FALSE(fs::exists(store_));
  base::FakeRandom failing(1);
  failing.FailFrom(0);
  EXPECT_EQ(Said(loadMobileProductPassphrase(file_.string(), true, failing)),
            "local TW Link Vault randomness unavailable");
  EXPECT_EQ(Said(ensureMobileProductPassphrase(file_.string(), failing)),
            "local TW Link Vault randomness unavailable");
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(ProductPassphraseFile, TheRoutingStoreExaminesOnlyTheDefaultStoresPackageRoot) {
  // Another store root: the package root is not looked at.
  const fs::path absent_package = base_ / "no-package";
  EXPECT_EQ(Said(ensureMobileRoutingStore(store_.string(), absent_package.string())), "ok");
  EXPECT_EQ(Mode(store_), 0700);
  EXPECT_FALSE(fs::exists(absent_package));

  const fs::path package = base_ / "package";
  fs::create_directories(package);
  const fs::path linked = base_ / "linked";
  fs::create_symlink(package, linked);
  const struct {
    const char* name;
    std::string store, root;
    const char* error;
  } rows[] = {
      {"empty store root", "", package.string(), "local TW Link routing directory unavailable"},
      {"empty package root", store_.string(), "", "local TW Link routing directory unavailable"},
      {"linked package root", (linked / "data" / "sessions").string(), linked.string(),
       "local TW Link package directory unavailable"},
      {"missing package root", (absent_package / "data" / "sessions").string(),
       absent_package.string(), "local TW Link package directory unavailable"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(Said(ensureMobileRoutingStore(row.store, row.root)), row.error) << row.name;
  }
  EXPECT_FALSE(fs::exists(package / "data"));

  const fs::path sessions = package / "data" / "sessions";
  EXPECT_EQ(Said(ensureMobileRoutingStore((package / "data" / "." / "sessions").string(),
                                          package.string())),
            "ok");
  EXPECT_EQ(Mode(package / "data"), 0700);
  EXPECT_EQ(Mode(sessions), 0700);
}

}  // namespace
}  // namespace twlinkproducts
