// Creating and opening vaults on real directories.

#include <stdio.h>
#include <sys/stat.h>

#include "base/encoding.h"
#include "companion-e2ee/cspvault/file_names.h"
#include "companion-e2ee/cspvault/store_fixture.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspvault {
namespace {

namespace fs = std::filesystem;

using StoreOpenTest = StoreFixture;

// The fresh vault holds exactly its four files, and the public entry points (with the real
// Argon2id each time) create and open it.
TEST(StoreEntryPoints, CreateThenOpen) {
  testDir dir;
  const std::string root = dir / "vault";
  auto created = Store::Create(root, kPassphrase, TestTime(1700000000000), {});
  ASSERT_TRUE(created) << created.error().Message();
  const Header header = (*created)->Header();
  EXPECT_EQ(header.CreatedAtMS, 1700000000000u);
  EXPECT_EQ(header.PackageID.size(), 32u);
  EXPECT_EQ((*created)->Manifest().TransactionGeneration, 1u);
  // Closing comes before the second opening, which the vault's lock would otherwise refuse.
  ASSERT_TRUE((*created)->Close());

  // Names sorts by byte value, so vault-header.cbor comes before vault.lock: '-' is 0x2D and '.'
  // is 0x2E.
  EXPECT_EQ(Names(root), (std::vector<std::string>{"heads", "manifests", "records",
                                                   "vault-header.cbor", "vault.lock"}));
  EXPECT_EQ(Names(root + "/heads"), std::vector<std::string>{"vault-head.cbor"});
  ASSERT_EQ(Names(root + "/records").size(), 1u);
  // The single file under records is the header check, told by the id and generation in its name.
  auto check = parseRecordFileName(Names(root + "/records")[0]);
  ASSERT_TRUE(check);
  EXPECT_EQ(check->id, HeaderCheckRecordID(header.PackageID));
  EXPECT_EQ(check->generation, 1u);
  ASSERT_EQ(Names(root + "/manifests").size(), 1u);
  EXPECT_EQ(parseManifestFileName(Names(root + "/manifests")[0])->generation, 1u);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const auto perms = entry.status().permissions();
    // The mask looks at group and other bits alone: 0600 and 0700 pass, while 0640 fails on the
    // group's read bit. The walk covers directories as well as files, but not the root itself.
    EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none)
        << entry.path();
  }

  auto opened = Store::Open(root, kPassphrase, {});
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ((*opened)->Header(), header);
  const ManifestPlaintext manifest = (*opened)->Manifest();
  EXPECT_EQ(manifest.TransactionGeneration, 1u);
  // The header check has a file under records but no entry in the manifest, so a new vault lists
  // nothing.
  EXPECT_TRUE(manifest.Entries.empty());
  EXPECT_TRUE(manifest.Tombstones.empty());
  EXPECT_EQ(manifest.CommittedAtMS, 1700000000000u);
}

TEST_F(StoreOpenTest, CreationTimeBefore1970IsZero) {
  // Five seconds before the epoch. The stored times are unsigned milliseconds, so the value must
  // be clamped to 0 in both the header and the first manifest; a plain conversion would wrap to a
  // huge number.
  auto store = createWithRootIO(dir_ / "old", std::make_shared<pathVaultRootIO>(dir_ / "old"),
                                kPassphrase, TestTime(-5000), {}, Options());
  ASSERT_TRUE(store) << store.error().Message();
  EXPECT_EQ((*store)->Header().CreatedAtMS, 0u);
  EXPECT_EQ((*store)->Manifest().CommittedAtMS, 0u);
}

TEST_F(StoreOpenTest, CreationRefusesAnExistingVaultAndABadPassphrase) {
  auto again = createWithRootIO(root_, std::make_shared<pathVaultRootIO>(root_), kPassphrase,
                                TestTime(1), {}, Options());
  ASSERT_FALSE(again);
  // rfind with position 0 can match only at the start, which makes this a prefix test. The rest of
  // the message is left open and printed on failure.
  EXPECT_EQ(again.error().Message().rfind("publish portable vault header: ", 0), 0u)
      << again.error().Message();
  // The refused creation must not have harmed the vault that was there, so it still has to open.
  EXPECT_TRUE(MustOpen());

  // One letter repeated twenty times is refused before the root directory is made, as the exists
  // check after it shows.
  auto trivial = createWithRootIO(dir_ / "other", std::make_shared<pathVaultRootIO>(dir_ / "other"),
                                  "aaaaaaaaaaaaaaaaaaaa", TestTime(1), {}, Options());
  EXPECT_EQ(trivial.error().Message(), "trivial vault passphrase rejected");
  EXPECT_FALSE(fs::exists(dir_ / "other"));
  auto relative = createWithRootIO("vault", std::make_shared<pathVaultRootIO>("vault"), kPassphrase,
                                   TestTime(1), {}, Options());
  EXPECT_EQ(relative.error().Message(),
            "initialize portable vault root: portable vault root must be absolute");
}

TEST_F(StoreOpenTest, WrongPassphraseLeavesEverythingInPlace) {
  const auto before = Snapshot(root_);
  // The passphrase has to be one that the triviality rule lets through, or the refusal would come
  // from that rule and not from the header check.
  auto store = OpenVault("a wrong but acceptable passphrase");
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().Message(), "portable vault passphrase or header check rejected");
  EXPECT_EQ(Snapshot(root_), before);
  // The failed opening gave the lock back.
  EXPECT_TRUE(MustOpen());
}

TEST_F(StoreOpenTest, SecondOpenerIsRefused) {
  auto first = MustOpen();
  ASSERT_TRUE(first);
  auto second = OpenVault();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "lock portable vault root: portable vault is already locked");
  EXPECT_TRUE(first->Get(TestID(1)) == std::nullopt);
  // Close alone gives the lock back; the first Store object still exists when the next opening
  // succeeds.
  ASSERT_TRUE(first->Close());
  EXPECT_TRUE(MustOpen());
}

// A vault whose head names a manifest of the earlier schema version.
TEST_F(StoreOpenTest, OlderManifestSchemaIsLegacyData) {
  // The test writes generation 2 by hand, in the order CollectGarbage uses: seal the manifest,
  // publish it, then replace the head that names it. Keys come from the vault's own header and
  // passphrase, so the files authenticate and the opening gets as far as judging the schema.
  auto header_bytes = pathVaultRootIO(root_).readRegular("", kHeaderFileName, kMaxHeaderFileSize);
  ASSERT_TRUE(header_bytes);
  auto header = DecodeHeader(*header_bytes);
  ASSERT_TRUE(header);
  auto keys = deriveKeysWith(base::AsBytes(kPassphrase), *header, RememberedArgon2id());
  ASSERT_TRUE(keys);
  pathVaultRootIO io(root_);
  auto head_file = io.readRegular("heads", kHeadFileName, kMaxHeadFileSize);
  auto head = (*keys)->VerifyHead(*head_file);
  ASSERT_TRUE(head);

  // Generation 2 follows the fresh vault's 1, head->digest links back to the head being replaced,
  // and 9 is the commit time in milliseconds. The same generation and time must reappear in the
  // associated data and in the head body below.
  ManifestPlaintext manifest{std::string(kManifestDomain),
                             header->PackageID,
                             2,
                             head->digest,
                             cspwire::List<ManifestEntry>::Empty(),
                             cspwire::List<Tombstone>::Empty(),
                             9};
  // Calling EncryptRecord directly lets the test choose the associated data itself. It carries the
  // digest of the previous manifest, whereas the manifest's own text carries the digest of the
  // previous head.
  const RecordAAD aad{std::string(kRecordDomain),
                      1,
                      header->PackageID,
                      ManifestRecordID(header->PackageID),
                      "vault_manifest",
                      1,
                      2,
                      head->body.ManifestDigest,
                      9};
  auto sealed = (*keys)->EncryptRecord(aad, *cspwire::MarshalExact(manifest), nullptr);
  ASSERT_TRUE(sealed);
  // The file name holds the generation and the digest of the sealed file. It must be on disk
  // before the head names it, or the opening would fail on an absent manifest instead.
  ASSERT_TRUE(io.publishImmutable("manifests", *manifestFileName(2, sealed->digest), sealed->file));
  // The first digest names the new manifest and the second the head it takes over from.
  const HeadBody body{std::string(kHeadDomain), header->PackageID, 2,
                      sealed->digest,           head->digest,      9};
  ASSERT_TRUE(io.replaceHead(kHeadFileName, (*keys)->SignHead(body)->file));

  auto store = OpenVault();
  ASSERT_FALSE(store);
  EXPECT_TRUE(store.error().SameAs(ErrLegacyDataFormat)) << store.error().Message();
  // Pins the length of the message, so a rewording that changes its size fails here.
  EXPECT_EQ(ErrLegacyDataFormat.Message().size(), 93u);
}

TEST_F(StoreOpenTest, StrayNamesAreRefused) {
  struct Case {
    std::string directory;
    std::string name;
    std::string error;
  };
  const Case cases[] = {
      {"records", "notes.txt", "malformed vault record filename"},
      {"manifests", "1-abc.vmanifest", "malformed vault manifest filename"},
      {"heads", "vault-head.cbor.bak", "malformed portable vault head filename"},
  };
  // Each case plants one file with mode 0600, so that its name is what the opening objects to.
  // Names starting with .tw-stage- are treated differently, as
  // OpeningRemovesWhatTheHeadDoesNotReference shows.
  for (const Case& c : cases) {
    const std::string path = root_ + "/" + c.directory + "/" + c.name;
    FILE* file = fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    fputs("x", file);
    fclose(file);
    ::chmod(path.c_str(), 0600);
    auto store = OpenVault();
    ASSERT_FALSE(store) << c.name;
    EXPECT_EQ(store.error().Message(), c.error);
    // Without the removal, the next case would meet this stray as well, and the final opening
    // would fail.
    fs::remove(path);
  }
  EXPECT_TRUE(MustOpen());
}

TEST_F(StoreOpenTest, HeaderChecksAreCountedAtGenerationOneOnly) {
  // A fresh vault has a single file under records, so the first name is the header check.
  const std::string check_name = Names(root_ + "/records")[0];
  const auto parts = *parseRecordFileName(check_name);
  // A file of the header check's id at generation 2 is neither counted nor removed.
  const std::string second = *recordFileName(parts.id, 2, parts.digest);
  fs::copy_file(root_ + "/records/" + check_name, root_ + "/records/" + second);
  ASSERT_TRUE(MustOpen());
  EXPECT_TRUE(fs::exists(root_ + "/records/" + second));

  Bytes32 other_digest = parts.digest;
  // One flipped bit gives a different file name with the same id and generation. The content is
  // still a copy of the good check, so the name alone brings the count to two.
  other_digest[0] ^= 1;
  const std::string duplicate = *recordFileName(parts.id, 1, other_digest);
  fs::copy_file(root_ + "/records/" + check_name, root_ + "/records/" + duplicate);
  EXPECT_EQ(OpenVault().error().Message(), "multiple portable vault header checks");
  fs::remove(root_ + "/records/" + duplicate);
  // Both generation 1 files are now gone while the generation 2 copy remains. The check is still
  // reported missing, which confirms that the copy does not count.
  fs::remove(root_ + "/records/" + check_name);
  EXPECT_EQ(OpenVault().error().Message(), "portable vault header check missing");
}

TEST_F(StoreOpenTest, OpeningRemovesWhatTheHeadDoesNotReference) {
  auto store = MustOpen();
  ASSERT_TRUE(store->Commit(Transaction{{TestPut(1, "v1")}, {}, {}, TestTime(10)}));
  ASSERT_TRUE(store->Commit(Transaction{{TestPut(1, "v2")}, {}, {}, TestTime(20)}));
  // Superseded versions stay until the next opening.
  EXPECT_EQ(Names(root_ + "/records").size(), 3u);
  // Creation wrote the manifest of generation 1 and the two commits those of 2 and 3. The three
  // records are the header check, v1 and v2.
  EXPECT_EQ(Names(root_ + "/manifests").size(), 3u);
  ASSERT_TRUE(store->Close());
  const std::string stage = ".tw-stage-" + std::string(32, 'a');
  // The same leftover stage name goes into all three directories. The opening clears it from
  // records and manifests but leaves it in heads, where it also must not be refused as a malformed
  // name.
  for (const std::string directory : {"records", "manifests", "heads"}) {
    FILE* file = fopen((root_ + "/" + directory + "/" + stage).c_str(), "w");
    fclose(file);
    ::chmod((root_ + "/" + directory + "/" + stage).c_str(), 0600);
  }
  store = MustOpen();
  ASSERT_TRUE(store);
  EXPECT_EQ(Text(store->Get(TestID(1))->Plaintext), "v2");
  EXPECT_EQ(Names(root_ + "/records").size(), 2u);  // the header check and the live record
  // The manifest of generation 3, the one the head names, is what remains.
  EXPECT_EQ(Names(root_ + "/manifests").size(), 1u);
  EXPECT_EQ(Names(root_ + "/heads"), (std::vector<std::string>{stage, "vault-head.cbor"}));
}

TEST_F(StoreOpenTest, MissingLiveRecordFailsAndRemovesNothing) {
  auto store = MustOpen();
  ASSERT_TRUE(store->Commit(Transaction{{TestPut(1, "one"), TestPut(2, "two")}, {}, {}, {}}));
  // The name has to be worked out while the store is open, because it contains the digest. The 1
  // is the record's own generation; the vault's transaction generation is already 2 at this point.
  const std::string name = *recordFileName(TestID(2), 1, store->Get(TestID(2))->Digest);
  // This commit leaves an old version of record 1 and two old manifests behind, so there is
  // something to collect. An opening that cleaned up before it had read every live record would
  // delete them, and the snapshots would differ.
  ASSERT_TRUE(store->Commit(Transaction{{TestPut(1, "one again")}, {}, {}, {}}));
  ASSERT_TRUE(store->Close());
  fs::remove(root_ + "/records/" + name);
  const auto before = Snapshot(root_);
  auto reopened = OpenVault();
  ASSERT_FALSE(reopened);
  // Only the prefix is compared; what follows "open " is not fixed here.
  EXPECT_EQ(reopened.error().Message().rfind("read active portable vault record: open ", 0), 0u)
      << reopened.error().Message();
  EXPECT_EQ(Snapshot(root_), before);
}

TEST_F(StoreOpenTest, TamperedFilesAreRefused) {
  auto store = MustOpen();
  ASSERT_TRUE(store->Commit(Transaction{{TestPut(1, "one")}, {}, {}, {}}));
  const std::string record = *recordFileName(TestID(1), 1, store->Get(TestID(1))->Digest);
  ASSERT_TRUE(store->Close());
  // A live record replaced by another valid record of the same vault.
  store = MustOpen();
  ASSERT_TRUE(store->Commit(Transaction{{TestPut(2, "two")}, {}, {}, {}}));
  const std::string other = *recordFileName(TestID(2), 1, store->Get(TestID(2))->Digest);
  ASSERT_TRUE(store->Close());
  // Record 2's file now stands under record 1's name. It is intact and sealed with this vault's
  // keys, so the opening must also check that the content belongs to the entry it stands for.
  fs::copy_file(root_ + "/records/" + other, root_ + "/records/" + record,
                fs::copy_options::overwrite_existing);
  EXPECT_EQ(OpenVault().error().Message(), "active portable vault record rejected");
}

// An independent reader (cbor2, argon2-cffi, cryptography) finds every file laid out as
// specified, canonically encoded, and opens every record with keys it derived itself.
TEST_F(StoreOpenTest, IndependentReaderAgrees) {
  auto store = MustOpen();
  ASSERT_TRUE(store->Commit(Transaction{
      {TestPut(1, "first"), TestPut(2, "second", "audit_log")}, {}, {}, TestTime(1700000001000)}));
  // Writes version 2 of record 1 and deletes record 2, which leaves a tombstone. Creation made
  // generation 1 and the two commits 2 and 3.
  ASSERT_TRUE(store->Commit(Transaction{{TestPut(1, "first, again")}, {TestID(2)}, {}, {}}));
  ASSERT_TRUE(store->Close());

  // Lies beside the vault directory, not inside it, so it adds no unexpected file to the tree
  // being checked.
  const std::string passphrase_file = dir_ / "passphrase";
  {
    // The inner block closes the stream, so the passphrase is fully written before the shell
    // redirects the file. No newline is added that could become part of the passphrase.
    std::ofstream out(passphrase_file);
    out << kPassphrase;
  }
  const char* source = std::getenv("TW_SOURCE_DIR");
  // Must come before the command is built: adding a null pointer to a std::string is undefined.
  ASSERT_NE(source, nullptr);
  const std::string command = std::string("/usr/bin/python3 ") + source +
                              "/companion-e2ee/cspvault/testdata/check_vault.py " + root_ + " < " +
                              passphrase_file;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[512];
  while (fgets(buffer, sizeof(buffer), pipe) != nullptr) output += buffer;
  // The output is read to its end first, so the child cannot block on a full pipe; pclose then
  // waits for it and returns its exit status. On failure the collected output is shown.
  ASSERT_EQ(pclose(pipe), 0) << output;
  // The tombstone carries 3, the generation that deleted the record, and keeps its purpose. The
  // record carries 2, its own second version, although the vault stands at generation 3.
  const std::string expected = "tombstone " + base::HexEncode(TestID(2)) + " 3 audit_log\n" +
                               "record " + base::HexEncode(TestID(1)) + " 2 settings " +
                               base::HexEncode(base::AsBytes("first, again")) + "\n" +
                               "generation 3\nok\n";
  EXPECT_EQ(output, expected);
}

}  // namespace
}  // namespace cspvault
