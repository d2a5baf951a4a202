/*
 * Gives store tests a vault of their own on disk, with fixed ids, times and texts to fill it and
 * helpers that list what lies there. The path runs from the static template through the copy made
 * in SetUp to root_, and from there into OpenWith, where both other open helpers end. Creating and
 * opening both take their stretch from RememberedArgon2id(), so a new open helper should build its
 * options through Options() too.
 */
#ifndef COMPANION_E2EE_CSPVAULT_STORE_FIXTURE_H_
#define COMPANION_E2EE_CSPVAULT_STORE_FIXTURE_H_

// The fixture of the store's tests: one vault created per test program (one real Argon2id run),
// copied into a fresh directory for every test and opened there with the remembered stretch.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "companion-e2ee/cspvault/fake_file_ops.h"
#include "companion-e2ee/cspvault/remembered_stretch.h"
#include "companion-e2ee/cspvault/store.h"
#include "companion-e2ee/cspvault/test_dir.h"

namespace cspvault {

inline constexpr char kPassphrase[] = "correct horse battery staple";

// Writes n big-endian into the first four bytes, so ids sort in the order of n. TestID(258) starts
// 00 00 01 02 and ends 5A; that last byte keeps even TestID(0) from being all zero, which GetMany
// refuses.
inline Bytes32 TestID(uint32_t n) {
  Bytes32 id{};
  for (int i = 0; i < 4; ++i) id[i] = static_cast<uint8_t>(n >> (24 - 8 * i));
  id[31] = 0x5A;
  return id;
}

inline Put TestPut(uint32_t n, std::string_view text, std::string purpose = "settings") {
  return Put{TestID(n), std::move(purpose), 1, base::SecureBytes(text.begin(), text.end())};
}

inline WallTime TestTime(int64_t ms) { return WallTime(std::chrono::milliseconds(ms)); }

inline std::string Text(const base::SecureBytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Every file below a directory with its contents, for comparing what is on disk.
inline std::map<std::string, std::string> Snapshot(const std::string& root) {
  // Paths relative to the root are the keys, and the map orders them, so two snapshots compare
  // equal whatever order the iterator used. Empty directories leave no trace in it.
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files[std::filesystem::relative(entry.path(), root)] =
        std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

inline std::vector<std::string> Names(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename());
  }
  // directory_iterator promises no order; tests compare against sorted lists.
  std::sort(names.begin(), names.end());
  return names;
}

class StoreFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (template_ != nullptr) return;
    template_ = new testDir();
    storeOptions options;
    options.stretch = RememberedArgon2id();
    auto store = createWithRootIO(TemplateRoot(), std::make_shared<pathVaultRootIO>(TemplateRoot()),
                                  kPassphrase, TestTime(1700000000000), {}, options);
    ASSERT_TRUE(store) << store.error().Message();
    ASSERT_TRUE((*store)->Close());
  }

  static void TearDownTestSuite() {
    delete template_;
    // Null makes the next SetUpTestSuite build a new template instead of keeping a deleted one.
    template_ = nullptr;
  }

  static std::string TemplateRoot() { return *template_ / "vault"; }

  void SetUp() override {
    ASSERT_NE(template_, nullptr);
    CopyTree(TemplateRoot(), root_);
  }

  storeOptions Options() const {
    storeOptions options;
    options.stretch = RememberedArgon2id();
    options.monotonicNow = monotonic_;
    return options;
  }

  base::Result<std::unique_ptr<Store>> OpenWith(fileOps& ops,
                                                std::string_view passphrase = kPassphrase) {
    return openWithRootIO(root_, std::make_shared<pathVaultRootIO>(root_, ops), passphrase, {},
                          Options());
  }
  base::Result<std::unique_ptr<Store>> OpenVault(std::string_view passphrase = kPassphrase) {
    return OpenWith(SystemFileOps(), passphrase);
  }
  // A failed opening is recorded as a non-fatal failure and gives null, since gtest's ASSERT
  // macros need a function that returns void.
  std::unique_ptr<Store> MustOpen() {
    auto store = OpenVault();
    EXPECT_TRUE(store) << store.error().Message();
    return store ? std::move(*store) : nullptr;
  }

  inline static testDir* template_ = nullptr;
  // Must stay above root_, whose initializer reads it: members are initialized in declaration
  // order.
  testDir dir_;
  std::string root_ = dir_ / "vault";
  // Null unless a test sets it before calling Options().
  std::shared_ptr<continuous::Clock> monotonic_;
};

}  // namespace cspvault

#endif  // COMPANION_E2EE_CSPVAULT_STORE_FIXTURE_H_
