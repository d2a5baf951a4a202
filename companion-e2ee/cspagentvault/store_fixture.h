#ifndef COMPANION_E2EE_CSPAGENTVAULT_STORE_FIXTURE_H_
#define COMPANION_E2EE_CSPAGENTVAULT_STORE_FIXTURE_H_

// A real portable vault in a temporary directory (opened with the remembered Argon2id), the agent
// credential store over it, and direct writes of credentials and heads for setting up a case.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "companion-e2ee/cspagentvault/store.h"
#include "companion-e2ee/cspagentvault/test_world.h"
#include "companion-e2ee/cspcredentialhead/head.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/cspvault/store_fixture.h"

namespace cspagentvault::testing {

// The id of the head of `agent` with `companion`, and that head with nothing in it yet.
inline Id HeadIDOf(const cspidentity::Binding& agent, const cspidentity::Binding& companion) {
  return cspcredentialhead::RecordID("agent", agent.Realm.text(), agent.Fingerprint,
                                     companion.Fingerprint);
}
inline cspcredentialhead::Head EmptyHeadOf(const cspidentity::Binding& agent,
                                           const cspidentity::Binding& companion) {
  cspcredentialhead::Head head;
  head.Domain = std::string(cspcredentialhead::kDomain);
  head.Realm = agent.Realm.text();
  head.AgentFingerprint = agent.Fingerprint;
  head.CompanionFingerprint = companion.Fingerprint;
  return head;
}

// The first credential attached on channel slot 1, in its first channel generation.
inline Credential AttachedOnSlot1() {
  Credential c = World::Get().First();
  c.AttachmentID = Filled(32, 0xA7);
  c.ChannelSlotID = Filled(32, 1);
  c.ChannelGeneration = 1;
  return c;
}

class AgentVaultFixture : public cspvault::StoreFixture {
 public:
  void SetUp() override {
    StoreFixture::SetUp();
    Open();
  }
  void TearDown() override { Close(); }

  void Open() {
    vault_ = MustOpen();
    ASSERT_NE(vault_, nullptr);
    auto store = Store::New(vault_.get());
    ASSERT_TRUE(store);
    store_ = *store;
  }
  void Close() {
    store_.reset();
    if (vault_) ASSERT_TRUE(vault_->Close());
    vault_.reset();
  }
  // Back to the freshly created vault, for the next case of a table.
  void Reset() {
    Close();
    std::filesystem::remove_all(root_);
    cspvault::CopyTree(TemplateRoot(), root_);
    Open();
  }

  void Put(const Id& id, std::string_view purpose, base::ByteSpan plaintext) {
    cspvault::Transaction t;
    t.Puts.push_back(cspvault::Put{id, std::string(purpose), kSchemaVersion,
                                   base::SecureBytes(plaintext.begin(), plaintext.end())});
    ASSERT_TRUE(vault_->Commit(t));
  }
  void Store(const Credential& credential) {
    auto bytes = encodeCredential(credential);
    ASSERT_TRUE(bytes);
    Put(credentialRecordID(credential.LoginHandle), kCredentialPurpose, *bytes);
  }
  void PutHeadAt(const Id& id, const cspcredentialhead::Head& head) {
    auto bytes = cspcredentialhead::Encode(head);
    ASSERT_TRUE(bytes) << bytes.error().Message();
    Put(id, kHeadPurpose, *bytes);
  }
  std::optional<cspcredentialhead::Head> HeadAt(const Id& id) const {
    auto record = vault_->Get(id);
    if (!record) return std::nullopt;
    auto head = cspcredentialhead::Decode(record->Plaintext);
    EXPECT_TRUE(head);
    return head ? std::optional(*head) : std::nullopt;
  }
  // The head of the world's agent and Companion.
  Id HeadID() const { return HeadIDOf(World::Get().agent(), World::Get().companion()); }
  cspcredentialhead::Head StartedHead() const {
    return EmptyHeadOf(World::Get().agent(), World::Get().companion());
  }
  void StoreHead(const cspcredentialhead::Head& head) { PutHeadAt(HeadID(), head); }
  // The second credential stored recovery-pending, its graph pending in a head closed through
  // generation 2.
  void StoreSecondPending() {
    const World& w = World::Get();
    Store(w.Second());
    cspcredentialhead::Head head = StartedHead();
    head.ClosedThroughGeneration = 2;
    head.Pending = w.GraphOf(w.Second(), 0);
    StoreHead(head);
  }
  std::optional<Credential> Stored(base::ByteSpan login_handle) const {
    auto record = vault_->Get(credentialRecordID(login_handle));
    if (!record) return std::nullopt;
    Credential credential;
    EXPECT_TRUE(decodeCredential(record->Plaintext, &credential));
    return credential;
  }
  std::optional<cspcredentialhead::Head> StoredHead() const { return HeadAt(HeadID()); }

  // Closes the vault and reads it with the independent reader in testdata; its output lines.
  std::set<std::string> ReadIndependently() {
    Close();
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
    const std::string command = std::string("/usr/bin/python3 ") + source +
                                "/companion-e2ee/cspagentvault/testdata/check_agent_records.py " +
                                root_ + " < " + passphrase_file;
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

  std::unique_ptr<cspvault::Store> vault_;
  std::shared_ptr<cspagentvault::Store> store_;
};

// The login handle of a stored credential, as the store's calls take it.
inline Id HandleOf(const Credential& credential) {
  Id id{};
  std::copy(credential.LoginHandle.begin(), credential.LoginHandle.end(), id.begin());
  return id;
}

inline std::string Message(const base::Status& status) {
  return status ? "ok" : status.error().Message();
}
template <typename T>
std::string Message(const base::Result<T>& result) {
  return result ? "ok" : result.error().Message();
}

}  // namespace cspagentvault::testing

#endif  // COMPANION_E2EE_CSPAGENTVAULT_STORE_FIXTURE_H_
