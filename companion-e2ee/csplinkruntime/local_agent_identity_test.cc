/*
 * Checks creation, reading back and refusal of the stored agent identity, partly through a package
 * opened by the fixture and partly by handing built records straight to decodeLocalAgentIdentity.
 * Outcomes are compared as text, where Said yields "ok" for success and the error message
 * otherwise. The vault's transaction generation, read before and after a call, shows that the call
 * committed nothing. One test closes the package and has a Python script read the vault, and the
 * last one commits an altered record directly to the vault.
 */
#include "companion-e2ee/csplinkruntime/local_agent_identity.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/encoding.h"
#include "base/primitives/ed25519.h"
#include "companion-e2ee/csplinkruntime/identity_fixture.h"
#include "companion-e2ee/cspwire/exact.h"

namespace csplinkruntime {
namespace {

using testing::kRealm;
using testing::Said;

class LocalAgentIdentity : public testing::PackageFixture {
 protected:
  void SetUp() override {
    PackageFixture::SetUp();
    auto opened = Open();
    ASSERT_TRUE(opened) << Said(opened);
    package_ = std::move(*opened);
  }
  void TearDown() override {
    // A test may close and drop the package itself, as the independent reader test does, so a null
    // pointer here is normal.
    if (package_) EXPECT_TRUE(package_->Close());
  }
  // A configuration good enough for a first creation. PublicID stays unset, which leaves the
  // choice of ID to the package. Tests edit the returned copy, so one case cannot leak into the
  // next, though all copies draw from the same identity_random_.
  LocalIdentityConfig Config(std::string name = "Lab agent") {
    LocalIdentityConfig config;
    config.Realm = kRealm;
    config.DisplayName = std::move(name);
    config.Random = &identity_random_;
    config.Now = [this] { return wall_.Now(); };
    return config;
  }
  // Equal readings before and after a call are the tests' evidence that it committed no
  // transaction.
  uint64_t Generation() const { return package_->vault()->Manifest().TransactionGeneration; }

  base::FakeRandom identity_random_{68};
  std::unique_ptr<LocalPackage> package_;
};

TEST_F(LocalAgentIdentity, MadeOnceThenReadBack) {
  // Reading does not create: before the first EnsureAgentIdentity it fails with its own message.
  EXPECT_EQ(Said(package_->AgentIdentity()), "portable Link Agent identity is not initialized");
  auto made = package_->EnsureAgentIdentity(Config());
  ASSERT_TRUE(made) << Said(made);
  EXPECT_TRUE(made->Validate());
  EXPECT_EQ(made->Kind, "agent");
  EXPECT_EQ(made->PublicID.Wire().size(), 9u);
  EXPECT_TRUE(made->PublicID.Validate());
  EXPECT_EQ(made->Generation, 1u);
  EXPECT_EQ(made->RegisteredAtMS, testing::kPackageNowMS);

  // A second call that expects less writes nothing and returns the same binding.
  const uint64_t generation = Generation();
  // An empty name is accepted here only because an identity already exists, where it means "no
  // expectation". The same empty name is refused on a first creation, as
  // RefusedCreationsWriteNothing shows.
  LocalIdentityConfig any = Config("");
  auto again = package_->EnsureAgentIdentity(any);
  ASSERT_TRUE(again) << Said(again);
  EXPECT_TRUE(again->Equal(*made));
  EXPECT_EQ(Generation(), generation);

  auto material = package_->agentIdentityMaterial();
  ASSERT_TRUE(material) << Said(material);
  EXPECT_TRUE(material->binding.Equal(*made));
  // The private key is 64 bytes, so dropping the first 32 (the seed) leaves the public half, which
  // must be the key named in the binding.
  EXPECT_EQ(base::ToBytes(base::ByteSpan(material->privateKey).subspan(32)),
            base::ToBytes(made->IdentityKey));
}

// Once an identity is stored, the configuration turns from instructions into expectations: an
// unset field matches anything, a set field must equal the stored value, and a mismatch is refused
// instead of replacing the record.
TEST_F(LocalAgentIdentity, ExpectationsOfAStoredIdentity) {
  auto made = package_->EnsureAgentIdentity(Config());
  ASSERT_TRUE(made) << Said(made);
  struct Case {
    const char* name;
    std::function<void(LocalIdentityConfig&)> edit;
    const char* want;
  };
  const Case cases[] = {
      {"the same", [](auto&) {}, "ok"},
      {"any realm", [](auto& c) { c.Realm = {}; }, "ok"},
      {"its own public ID", [&](auto& c) { c.PublicID = made->PublicID; }, "ok"},
      {"another realm", [](auto& c) { c.Realm = cspidentity::Realm("tw-other"); },
       "portable Link Agent identity expectation rejected"},
      {"another public ID",
       [&](auto& c) {
         // The generated ID is not known beforehand, so the case picks 123456789 unless that is
         // the very ID made, and then 987654321. Either way the expectation differs from the
         // stored one.
         c.PublicID =
             cspidentity::PublicID(made->PublicID.value() == 123456789 ? 987654321 : 123456789);
       },
       "portable Link Agent identity expectation rejected"},
      {"another name", [](auto& c) { c.DisplayName = "Other agent"; },
       "portable Link Agent identity expectation rejected"},
  };
  const uint64_t generation = Generation();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalIdentityConfig config = Config();
    c.edit(config);
    auto got = package_->EnsureAgentIdentity(config);
    EXPECT_EQ(Said(got), c.want);
    if (got) EXPECT_TRUE(got->Equal(*made));
  }
  // Matching and refused calls alike must leave the vault as it was, so one check after the loop
  // covers all the cases.
  EXPECT_EQ(Generation(), generation);
  EXPECT_TRUE(package_->AgentIdentity()->Equal(*made));
}

// No identity exists in this test, so each case goes down the creation path, where the realm, name
// and clock have to be valid in themselves. The cases share one package, which works only because
// a refusal leaves nothing behind for the next case to find.
TEST_F(LocalAgentIdentity, RefusedCreationsWriteNothing) {
  struct Case {
    const char* name;
    std::function<void(LocalIdentityConfig&)> edit;
    const char* want;
  };
  const Case cases[] = {
      {"an invalid realm", [](auto& c) { c.Realm = cspidentity::Realm(""); },
       "new portable Link Agent identity configuration rejected"},
      {"no name", [](auto& c) { c.DisplayName.clear(); },
       "new portable Link Agent identity configuration rejected"},
      {"a zero clock", [](auto& c) { c.Now = [] { return continuous::WallTime(); }; },
       "portable Link Agent identity clock rejected"},
      {"a clock before 1970",
       [](auto& c) { c.Now = [] { return continuous::WallTime(std::chrono::seconds(-5)); }; },
       "portable Link Agent identity clock rejected"},
  };
  const uint64_t generation = Generation();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalIdentityConfig config = Config();
    c.edit(config);
    EXPECT_EQ(Said(package_->EnsureAgentIdentity(config)), c.want);
  }
  EXPECT_EQ(Generation(), generation);
  // Still uninitialized after all four refusals, so none of them left a record that a later read
  // would take for an identity.
  EXPECT_EQ(Said(package_->AgentIdentity()), "portable Link Agent identity is not initialized");
}

// A record written by this code, read with the vault's independent reader.
TEST_F(LocalAgentIdentity, TheStoredRecordAsAnIndependentReaderSeesIt) {
  auto made = package_->EnsureAgentIdentity(Config());
  ASSERT_TRUE(made) << Said(made);
  // The package is closed before another process opens the same vault directory, and the reset
  // tells TearDown that there is nothing left to close.
  ASSERT_TRUE(package_->Close());
  package_.reset();
  const std::string passphrase_file = dir_ / "passphrase";
  // The stream is a temporary, destroyed at the end of this statement, so the passphrase is
  // flushed to disk before the shell command below reads it as standard input.
  std::ofstream(passphrase_file) << testing::kPassphrase;
  const char* source = std::getenv("TW_SOURCE_DIR");
  ASSERT_NE(source, nullptr) << "TW_SOURCE_DIR is not set";
  const std::string command = std::string("/usr/bin/python3 ") + source +
                              "/companion-e2ee/cspvault/testdata/check_vault.py " + root_ +
                              "/data/vault < " + passphrase_file;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (fgets(buffer, sizeof(buffer), pipe) != nullptr) output += buffer;
  // pclose gives the child's wait status, so zero means that the script exited normally with code
  // 0. Only its standard output is captured for the failure message.
  ASSERT_EQ(pclose(pipe), 0) << output;
  // The wanted line reads "record", the record ID in hex, "1", the purpose, and then the plaintext
  // in hex, separated by single spaces.
  const std::string prefix = "record " + base::HexEncode(agentIdentityRecordID()) + " 1 " +
                             std::string(kAgentIdentityPurpose) + " ";
  std::istringstream in(output);
  std::string plaintext_hex;
  for (std::string line; std::getline(in, line);) {
    // Searching backwards from position 0 can match only at the start of the line, which makes
    // this a prefix test. What follows the prefix is the plaintext.
    if (line.rfind(prefix, 0) == 0) plaintext_hex = line.substr(prefix.size());
  }
  ASSERT_FALSE(plaintext_hex.empty()) << output;
  auto plaintext = base::HexDecode(plaintext_hex);
  ASSERT_TRUE(plaintext);
  localAgentIdentityRecord record;
  ASSERT_TRUE(cspwire::UnmarshalExact(*plaintext, record));
  EXPECT_EQ(record.Domain, kAgentIdentityDomain);
  EXPECT_EQ(record.CreatedAtMS, testing::kPackageNowMS);
  ASSERT_EQ(record.PrivateKey.size(), 64u);
  cspidentity::Binding stored;
  // The binding is an encoded message held as bytes inside the record, so it needs a second
  // decoding of its own.
  ASSERT_TRUE(cspwire::UnmarshalExact(record.Binding, stored));
  EXPECT_TRUE(stored.Equal(*made));
  EXPECT_EQ(base::ToBytes(base::ByteSpan(record.PrivateKey).subspan(32)),
            base::ToBytes(made->IdentityKey));
}

// Records that decode but break one rule of the identity.
TEST(DecodeLocalAgentIdentity, EachRuleOfTheRecord) {
  // Two unrelated key pairs are needed: the record holds the first, and the second supplies a
  // binding that is well formed but belongs to another key.
  base::FakeRandom random(9);
  base::SecretArray<32> seed;
  ASSERT_TRUE(random.Fill(seed.span()));
  auto keys = primitives::Ed25519KeyPairFromSeed(seed);
  ASSERT_TRUE(keys);
  auto other = primitives::Ed25519KeyPairFromSeed(base::SecretArray<32>(base::Bytes(32, 7)));
  ASSERT_TRUE(other);
  const uint64_t created = testing::kPackageNowMS;
  // Varies only the key, the kind and the registration time. The binding it returns is valid in
  // itself, so a refusal must come from comparing it with the record around it.
  auto binding_of = [&](base::ByteSpan key, std::string_view kind, uint64_t at) {
    auto b = cspidentity::NewBinding(
        kRealm, kind, cspidentity::PublicID(123456789), "Lab agent", key, 1,
        std::chrono::system_clock::time_point(std::chrono::milliseconds(at)));
    EXPECT_TRUE(b);
    return *cspwire::MarshalExact(*b);
  };
  struct Case {
    const char* name;
    std::function<void(localAgentIdentityRecord&, cspvault::RecordAAD&)> edit;
    const char* want;
  };
  // The three messages mark three stages of the decoder: the metadata beside the record, the
  // record's own fields, and the agreement of key, kind and time with the binding. Each case
  // breaks one rule, so the expected message also tells which stage refused it.
  const Case cases[] = {
      {"valid", [](auto&, auto&) {}, "ok"},
      {"another purpose", [](auto&, auto& a) { a.Purpose = "agent_credential"; },
       "portable Link Agent identity metadata rejected"},
      {"schema 2", [](auto&, auto& a) { a.SchemaVersion = 2; },
       "portable Link Agent identity metadata rejected"},
      {"generation 2", [](auto&, auto& a) { a.RecordGeneration = 2; },
       "portable Link Agent identity metadata rejected"},
      {"another record ID", [](auto&, auto& a) { a.RecordID = base::Bytes(32, 1); },
       "portable Link Agent identity metadata rejected"},
      {"another domain",
       [](auto& r, auto&) { r.Domain = "TW Link portable local Agent identity v2"; },
       "portable Link Agent identity record rejected"},
      {"a 32-byte key", [&](auto& r, auto&) { r.PrivateKey = base::ByteSpan(seed); },
       "portable Link Agent identity record rejected"},
      {"no creation time", [](auto& r, auto&) { r.CreatedAtMS = 0; },
       "portable Link Agent identity record rejected"},
      {"a key that differs from its binding",
       [&](auto& r, auto&) { r.Binding = binding_of(other->public_key, "agent", created); },
       "portable Link Agent identity key binding rejected"},
      {"a Companion binding",
       [&](auto& r, auto&) { r.Binding = binding_of(keys->public_key, "companion", created); },
       "portable Link Agent identity key binding rejected"},
      {"a registration time of its own",
       [&](auto& r, auto&) { r.Binding = binding_of(keys->public_key, "agent", created + 1); },
       "portable Link Agent identity key binding rejected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built afresh and valid for each case, then edited in one place.
    localAgentIdentityRecord record{std::string(kAgentIdentityDomain),
                                    binding_of(keys->public_key, "agent", created),
                                    base::ByteSpan(keys->secret_key), created};
    cspvault::LoadedRecord loaded;
    loaded.AAD.RecordID = agentIdentityRecordID();
    loaded.AAD.Purpose = std::string(kAgentIdentityPurpose);
    loaded.AAD.SchemaVersion = 1;
    loaded.AAD.RecordGeneration = 1;
    c.edit(record, loaded.AAD);
    // Encoding comes after the edit, so the decoder receives well-formed bytes and refuses the
    // content, not the encoding.
    auto encoded = cspwire::MarshalExact(record);
    ASSERT_TRUE(encoded);
    loaded.Plaintext.assign(encoded->begin(), encoded->end());
    EXPECT_EQ(Said(decodeLocalAgentIdentity(loaded)), c.want);
  }
}

// A stored record whose key is not its binding's fails every read, and EnsureAgentIdentity says
// so as a refused expectation.
TEST_F(LocalAgentIdentity, AStoredKeyThatDiffersFromItsBinding) {
  auto made = package_->EnsureAgentIdentity(Config());
  ASSERT_TRUE(made) << Said(made);
  auto loaded = package_->vault()->Get(agentIdentityRecordID());
  ASSERT_TRUE(loaded);
  localAgentIdentityRecord record;
  ASSERT_TRUE(cspwire::UnmarshalExact(loaded->Plaintext, record));
  base::SecureBytes key(record.PrivateKey.begin(), record.PrivateKey.end());
  // Byte 40 lies in the public half (bytes 32 to 63), so the seed stays intact while the stored
  // public key no longer equals the one in the binding.
  key[40] ^= 1;
  record.PrivateKey = key;
  auto encoded = cspwire::MarshalExact(record);
  ASSERT_TRUE(encoded);
  // Commits straight to the vault, because EnsureAgentIdentity would not replace an existing
  // record.
  cspvault::Transaction t;
  t.Puts.push_back({agentIdentityRecordID(), std::string(kAgentIdentityPurpose), 1,
                    base::SecureBytes(encoded->begin(), encoded->end())});
  t.Timestamp = wall_.Now();
  ASSERT_TRUE(package_->vault()->Commit(t));
  // The replaced record is of generation 2, which its metadata check refuses first; put it back
  // at generation 1 by decoding the plaintext alone.
  auto replaced = package_->vault()->Get(agentIdentityRecordID());
  ASSERT_TRUE(replaced);
  // Changes only the loaded copy, so that the metadata check passes and the key comparison is
  // reached.
  replaced->AAD.RecordGeneration = 1;
  EXPECT_EQ(Said(decodeLocalAgentIdentity(*replaced)),
            "portable Link Agent identity key binding rejected");
  // The vault itself still holds the record at generation 2, so this call meets both the raised
  // generation and the altered key.
  EXPECT_EQ(Said(package_->EnsureAgentIdentity(Config())),
            "portable Link Agent identity expectation rejected");
}

}  // namespace
}  // namespace csplinkruntime
