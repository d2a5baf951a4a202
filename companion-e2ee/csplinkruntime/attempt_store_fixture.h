#ifndef COMPANION_E2EE_CSPLINKRUNTIME_ATTEMPT_STORE_FIXTURE_H_
#define COMPANION_E2EE_CSPLINKRUNTIME_ATTEMPT_STORE_FIXTURE_H_

// A real vault (copied from one made with the remembered Argon2id) with the attempt store over
// it, synthetic projections and records, and direct writes that seed the namespace in one
// commit. For the store's tests, its fuzz target and its benchmark.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/random.h"
#include "companion-e2ee/csplinkruntime/connection_attempt_store.h"
#include "companion-e2ee/csplinkruntime/test_records.h"
#include "companion-e2ee/cspvault/store_fixture.h"
#include "companion-e2ee/cspwire/exact.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace csplinkruntime::testing {

inline std::string Message(const base::Status& s) { return s ? "ok" : s.error().Message(); }
template <typename T>
std::string Message(const base::Result<T>& r) {
  return r ? "ok" : r.error().Message();
}

class AttemptStoreFixture : public cspvault::StoreFixture {
 public:
  void SetUp() override {
    StoreFixture::SetUp();
    OpenStore();
  }
  void TearDown() override { CloseStore(); }

  // A new process: a new boot identity over the same vault directory.
  void OpenStore() {
    vault_ = MustOpen();
    ASSERT_NE(vault_, nullptr);
    boot_ = IdOf(++opens_, 0xB0);
    auto store = newConnectionAttemptStore(vault_.get(), &random_, boot_);
    ASSERT_TRUE(store) << store.error().Message();
    store_ = std::move(*store);
  }
  void CloseStore() {
    store_.reset();
    if (vault_) ASSERT_TRUE(vault_->Close());
    vault_.reset();
  }
  void Reopen() {
    CloseStore();
    OpenStore();
  }

  base::Result<connectionStateSnapshot> Load() const {
    std::lock_guard lock(store_->mu);
    return store_->load();
  }

  // The whole namespace written in one commit, as the store would write it.
  void Seed(std::vector<connectionIntakeRecord> intakes,
            std::vector<connectionAttemptRecord> attempts, uint64_t revision = 1) {
    cspvault::Transaction t;
    if (!intakes.empty()) {
      connectionIntakeSet set{std::string(kIntakeSetDomain), 1, revision, std::move(intakes)};
      auto encoded = store_->encodeIntakeSet(set);
      ASSERT_TRUE(encoded) << encoded.error().Message();
      t.Puts.push_back(cspvault::Put{store_->intakeRecordID(), std::string(kIntakePurpose), 1,
                                     std::move(*encoded)});
    }
    if (!attempts.empty()) {
      auto graph = store_->encodeAttemptGraph(attempts, revision);
      ASSERT_TRUE(graph) << graph.error().Message();
      for (auto& put : *graph) t.Puts.push_back(std::move(put));
    }
    t.Timestamp = AtMS(kNowMS);
    ASSERT_TRUE(vault_->Commit(t));
  }

  void PutRaw(const Id& id, std::string_view purpose, uint64_t schema, base::ByteSpan plaintext) {
    cspvault::Transaction t;
    t.Puts.push_back(cspvault::Put{id, std::string(purpose), schema,
                                   base::SecureBytes(plaintext.begin(), plaintext.end())});
    t.Timestamp = AtMS(kNowMS);
    ASSERT_TRUE(vault_->Commit(t));
  }

  // Closes the store and vault and reads them with the independent reader in testdata; its lines.
  std::set<std::string> ReadIndependently() {
    CloseStore();
    const std::string passphrase_file = dir_ / "passphrase";
    {
      std::ofstream out(passphrase_file);
      out << cspvault::kPassphrase;
    }
    const char* source = std::getenv("TW_SOURCE_DIR");
    if (source == nullptr) {
      ADD_FAILURE() << "TW_SOURCE_DIR is not set";
      return {};
    }
    const std::string command =
        std::string("/usr/bin/python3 ") + source +
        "/companion-e2ee/csplinkruntime/testdata/check_connection_records.py " + root_ + " < " +
        passphrase_file;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
      ADD_FAILURE() << "reader did not start";
      return {};
    }
    std::string output;
    char buffer[512];
    while (fgets(buffer, sizeof(buffer), pipe) != nullptr) output += buffer;
    EXPECT_EQ(pclose(pipe), 0) << output;
    std::set<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) lines.insert(line);
    return lines;
  }

  uint64_t TransactionGeneration() const { return vault_->Manifest().TransactionGeneration; }

  base::FakeRandom random_{21};
  uint32_t opens_ = 0;
  Id boot_{};
  std::unique_ptr<cspvault::Store> vault_;
  std::unique_ptr<connectionAttemptStore> store_;
};

}  // namespace csplinkruntime::testing

#endif  // COMPANION_E2EE_CSPLINKRUNTIME_ATTEMPT_STORE_FIXTURE_H_
