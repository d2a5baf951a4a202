/*
 * Checks how a vault's records, manifests, heads and header check are sealed, opened and
 * validated, and which error each kind of damage gives. The fixture builds valid values around one
 * header and the Keys derived from it; a test then changes one thing and seals, opens or validates
 * the result. The exact error message matters, because it shows which stage refused the input:
 * encoding, AAD, authentication, metadata or a rule of Validate. Many damaged files are made by
 * decoding, changing a field and encoding again with MarshalExact, so that the framing stays
 * correct and the intended stage is reached.
 */
#include "companion-e2ee/cspvault/formats.h"

#include <gtest/gtest.h>

#include "companion-e2ee/cspvault/keys.h"
#include "companion-e2ee/cspvault/test_keys.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspvault {
namespace {

// Members are initialised in declaration order and keys_ is built from header_, so header_ has to
// stay declared before it. The calls of one test share random_, which lets successive encryptions
// draw different nonces.
class FormatsTest : public ::testing::Test {
 protected:
  RecordAAD Aad(uint8_t id_byte = 7, uint64_t generation = 1) const {
    RecordAAD aad;
    aad.Domain = kRecordDomain;
    aad.Version = 1;
    aad.PackageID = header_.PackageID;
    aad.RecordID = base::Bytes(32, id_byte);
    aad.Purpose = "settings";
    aad.SchemaVersion = 1;
    aad.RecordGeneration = generation;
    // A first generation has no predecessor and carries 32 zero bytes; a later one must carry a
    // nonzero digest, so Aad(7, 2) gets 32 bytes of 9.
    aad.PreviousDigest = base::Bytes(32, generation == 1 ? 0 : 9);
    aad.CreatedAtMS = 1700000000123;
    return aad;
  }

  ManifestPlaintext Manifest(uint64_t generation = 1) const {
    ManifestPlaintext manifest;
    manifest.Domain = kManifestDomain;
    manifest.PackageID = header_.PackageID;
    manifest.TransactionGeneration = generation;
    // This digest names the preceding head. The digest of the preceding manifest record is a
    // different value, passed to EncryptManifest as its own argument.
    manifest.PreviousHeadDigest = base::Bytes(32, generation == 1 ? 0 : 5);
    manifest.Entries = cspwire::List<ManifestEntry>::Empty();
    manifest.Tombstones = cspwire::List<Tombstone>::Empty();
    manifest.CommittedAtMS = 5;
    return manifest;
  }

  // The index goes into the first two bytes, high byte first, so ids sort bytewise in index order
  // up to 65535: Id(999) starts 03 E7 and Id(1000) starts 03 E8. The last byte keeps Id(0) from
  // being all zeros.
  static Bytes32 Id(size_t i) {
    Bytes32 id{};
    id[0] = static_cast<uint8_t>(i >> 8);
    id[1] = static_cast<uint8_t>(i);
    id[31] = 1;
    return id;
  }

  Header header_ = TestHeader(1);
  std::unique_ptr<Keys> keys_ = TestKeys(header_);
  base::FakeRandom random_{3};
};

TEST_F(FormatsTest, RecordRoundTrip) {
  const RecordAAD aad = Aad();
  auto sealed = keys_->EncryptRecord(aad, base::AsBytes("hello"), &random_);
  ASSERT_TRUE(sealed);
  // The digest can be recomputed from the file bytes alone, without keys, which is why sealing and
  // opening report the same value.
  EXPECT_EQ(sealed->digest, CommittedRecordDigest(sealed->file));
  auto opened = keys_->DecryptRecord(sealed->file);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->aad, aad);
  EXPECT_EQ(base::AsText(opened->plaintext), "hello");
  EXPECT_EQ(opened->digest, sealed->digest);
  // Nonces are drawn for every encryption.
  auto again = keys_->EncryptRecord(aad, base::AsBytes("hello"), &random_);
  ASSERT_TRUE(again);
  EXPECT_NE(again->file, sealed->file);
}

TEST_F(FormatsTest, PlaintextBounds) {
  // The upper bound is inclusive: exactly kMaxPlaintext bytes are accepted, one more is refused,
  // and so is an empty plaintext.
  EXPECT_TRUE(keys_->EncryptRecord(Aad(), base::Bytes(kMaxPlaintext, 1), &random_));
  for (size_t size : {size_t{0}, kMaxPlaintext + 1}) {
    EXPECT_EQ(keys_->EncryptRecord(Aad(), base::Bytes(size, 1), &random_).error().Message(),
              "vault record encryption inputs rejected");
  }
}

TEST_F(FormatsTest, TamperedRecords) {
  auto sealed = keys_->EncryptRecord(Aad(), base::AsBytes("secret data"), &random_);
  ASSERT_TRUE(sealed);
  Record record;
  // Working on the decoded record lets each case below alter one field and encode again, so the
  // outer encoding stays exact and cannot be what fails.
  ASSERT_TRUE(cspwire::UnmarshalExact(sealed->file, record));
  const auto rebuilt = [](const Record& r) { return *cspwire::MarshalExact(r); };

  // AAD that still decodes and validates, but with another record id or creation time.
  for (int field = 0; field < 2; ++field) {
    // The record id is an input of RecordKey but the creation time is not, so the second case
    // shows that the AAD itself is authenticated and not just the fields that select the key.
    RecordAAD changed = Aad();
    if (field == 0) changed.RecordID = base::Bytes(32, 8);
    if (field == 1) changed.CreatedAtMS += 1;
    Record r = record;
    r.AAD = *cspwire::MarshalExact(changed);
    EXPECT_EQ(keys_->DecryptRecord(rebuilt(r)).error().Message(),
              "vault record authentication failed");
  }
  for (int which = 0; which < 2; ++which) {
    Record r = record;
    cspwire::ByteString& target = which == 0 ? r.Nonce : r.Ciphertext;
    target.Mutable()[0] ^= 1;
    EXPECT_EQ(keys_->DecryptRecord(rebuilt(r)).error().Message(),
              "vault record authentication failed");
  }
  // The same AAD map re-encoded with a longer integer form is not its exact encoding.
  {
    base::Bytes aad = base::ToBytes(record.AAD);
    ASSERT_EQ(aad[0], 0xA9);            // map of 9
    ASSERT_EQ(aad[1], 0x01);            // key 1
    // The map then starts A9 18 01 instead of A9 01. Both spell key 1, but deterministic CBOR
    // allows only the shortest form, so the AAD is refused before authentication is tried.
    aad.insert(aad.begin() + 1, 0x18);  // key 1 as a one-byte argument
    Record r = record;
    r.AAD = aad;
    EXPECT_EQ(keys_->DecryptRecord(rebuilt(r)).error().Message(), "vault record AAD rejected");
  }
  // A length byte of the framing changed.
  {
    base::Bytes file = sealed->file;
    ASSERT_EQ(file[1], 0x01);  // key 1 of the record map
    // The AAD holds three 32-byte strings, so its length does not fit in the head byte. Flipping
    // the low bit switches between a one-byte and a two-byte length field, and the rest of the map
    // is then read from the wrong place.
    file[2] ^= 0x01;           // head of the AAD byte string
    EXPECT_EQ(keys_->DecryptRecord(file).error().Message(), "vault record encoding rejected");
  }
  // A record of another vault, even under the same passphrase.
  const Header other = TestHeader(2);
  // The AAD carries the package id of the vault that sealed it, so the mismatch is reported as an
  // AAD error and not as a failed authentication.
  EXPECT_EQ(TestKeys(other)->DecryptRecord(sealed->file).error().Message(),
            "vault record AAD rejected");
}

TEST_F(FormatsTest, PredecessorRules) {
  RecordAAD first = Aad(7, 1);
  // Generation 1 with a nonzero predecessor is refused, and so is generation 2 with a zero one
  // below: the two fields have to agree in both directions.
  first.PreviousDigest = base::Bytes(32, 1);
  EXPECT_EQ(Validate(first, header_.PackageID).error().Message(),
            "vault record predecessor rejected");
  RecordAAD second = Aad(7, 2);
  second.PreviousDigest = base::Bytes(32, 0);
  EXPECT_EQ(Validate(second, header_.PackageID).error().Message(),
            "vault record predecessor rejected");

  ManifestPlaintext manifest = Manifest(2);
  manifest.PreviousHeadDigest = base::Bytes(32, 0);
  EXPECT_EQ(Validate(manifest, header_.PackageID).error().Message(),
            "vault manifest predecessor rejected");
  // Manifest(1) is valid by itself. What fails is the record-level predecessor, which must be zero
  // for generation 1 and here is 32 bytes of 1.
  EXPECT_EQ(keys_->EncryptManifest(Manifest(1), base::Bytes(32, 1), &random_).error().Message(),
            "vault record encryption inputs rejected");

  // Both digests are nonzero, which is wrong for the predecessor of generation 1.
  HeadBody body{std::string(kHeadDomain), header_.PackageID,  1,
                base::Bytes(32, 3),       base::Bytes(32, 4), 0};
  EXPECT_EQ(validateHeadBody(body, header_.PackageID).error().Message(),
            "vault head predecessor rejected");
  body.TransactionGeneration = 2;
  body.PreviousHeadDigest = base::Bytes(32, 0);
  // SignHead refuses the same kind of mistake but reports its own message, not the one from
  // validateHeadBody.
  EXPECT_EQ(keys_->SignHead(body).error().Message(), "vault head inputs rejected");
}

TEST_F(FormatsTest, ManifestBoundsAndOrder) {
  ManifestPlaintext manifest = Manifest();
  for (size_t i = 0; i < kMaxEntries; ++i) {
    manifest.Entries.push_back({Id(i), "settings", 1, 1, base::Bytes(32, 2)});
  }
  for (size_t i = 0; i < kMaxTombstones; ++i) {
    // Tombstone ids start at 1000 to stay clear of the live entries, since an id found in both
    // lists is refused.
    manifest.Tombstones.push_back({Id(1000 + i), 1, base::Bytes(32, 2), "audit_log"});
  }
  ASSERT_TRUE(Validate(manifest, header_.PackageID));
  // The largest manifest still fits a record and comes back through its own decoding mode.
  auto sealed = keys_->EncryptManifest(manifest, Bytes32{}, &random_);
  ASSERT_TRUE(sealed);
  auto opened = keys_->DecryptManifest(sealed->file, 1, sealed->digest, Bytes32{});
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(*opened, manifest);

  ManifestPlaintext too_many = manifest;
  // Id(999) sorts just below the first tombstone id, so the extra entry clashes with no tombstone
  // and the count is what gets reported.
  too_many.Entries.push_back({Id(999), "settings", 1, 1, base::Bytes(32, 2)});
  EXPECT_EQ(Validate(too_many, header_.PackageID).error().Message(), "vault manifest rejected");
  too_many = manifest;
  // Id(5000) sorts after the tombstones already present, so the order stays right and only the
  // count is over the limit.
  too_many.Tombstones.push_back({Id(5000), 1, base::Bytes(32, 2), "audit_log"});
  EXPECT_EQ(Validate(too_many, header_.PackageID).error().Message(), "vault manifest rejected");

  ManifestPlaintext small = Manifest();
  small.Entries.push_back({Id(1), "settings", 1, 1, base::Bytes(32, 2)});
  small.Entries.push_back({Id(1), "settings", 1, 1, base::Bytes(32, 2)});
  EXPECT_EQ(Validate(small, header_.PackageID).error().Message(),
            "vault manifest entries not strictly sorted and unique");
  small.Entries.Mutable().pop_back();
  // Id(2) follows Id(1) correctly here. The purpose is at fault: a manifest may not list a
  // vault_manifest record, and this shares the message used for wrong order.
  small.Entries.push_back({Id(2), "vault_manifest", 1, 1, base::Bytes(32, 2)});
  EXPECT_EQ(Validate(small, header_.PackageID).error().Message(),
            "vault manifest entries not strictly sorted and unique");
  small.Entries.Mutable().pop_back();
  // Ids 3 and 2 are both absent from the live entries, so their descending order is the only thing
  // wrong.
  small.Tombstones.push_back({Id(3), 1, base::Bytes(32, 2), "settings"});
  small.Tombstones.push_back({Id(2), 1, base::Bytes(32, 2), "settings"});
  EXPECT_EQ(Validate(small, header_.PackageID).error().Message(),
            "vault tombstones not strictly sorted and unique");
  // Sorting gives 2, 3, which is valid beside the live entry 1.
  SortTombstones(small.Tombstones);
  EXPECT_TRUE(Validate(small, header_.PackageID));
  small.Tombstones.push_back({Id(1), 1, base::Bytes(32, 2), "settings"});
  // Sorting again puts the new tombstone 1 first. Without this the order check would fail, and the
  // clash with the live entry 1 would not be what the test sees.
  SortTombstones(small.Tombstones);
  EXPECT_EQ(Validate(small, header_.PackageID).error().Message(),
            "live record contradicts vault tombstone");
}

TEST_F(FormatsTest, ManifestDecodingMode) {
  ManifestPlaintext manifest = Manifest();
  manifest.Entries.push_back({Id(1), "settings", 1, 1, base::Bytes(32, 2)});
  const base::Bytes exact = *cspwire::MarshalExact(manifest);
  ManifestPlaintext decoded;
  ASSERT_TRUE(unmarshalVaultManifestExact(exact, &decoded));
  EXPECT_EQ(decoded, manifest);

  // An empty list is an empty array; null in its place re-encodes to itself and counts as empty.
  ManifestPlaintext nulls = Manifest();
  nulls.Entries = cspwire::List<ManifestEntry>::Null();
  const base::Bytes with_null = *cspwire::MarshalExact(nulls);
  ASSERT_TRUE(unmarshalVaultManifestExact(with_null, &decoded));
  EXPECT_TRUE(decoded.Entries.IsNull());
  EXPECT_TRUE(Validate(decoded, header_.PackageID));

  EXPECT_EQ(unmarshalVaultManifestExact({}, &decoded).error().Message(),
            "empty deterministic Vault manifest CBOR value");
  // A null output pointer gets the same message as empty input.
  EXPECT_EQ(unmarshalVaultManifestExact(exact, nullptr).error().Message(),
            "empty deterministic Vault manifest CBOR value");
  base::Bytes trailing = exact;
  trailing.push_back(0);
  // rfind with position 0 tests for a prefix. The text after the colon comes from the decoder and
  // is deliberately not pinned.
  EXPECT_EQ(unmarshalVaultManifestExact(trailing, &decoded)
                .error()
                .Message()
                .rfind("deterministic Vault manifest CBOR rejected: ", 0),
            0u);
  // An entry written as an array of four.
  base::Bytes four = exact;
  // 0x85 is the head of a five-element array, one element per ManifestEntry field. The search
  // takes the first such byte, so no byte ahead of the entry may have that value.
  const auto entry = std::find(four.begin(), four.end(), 0x85);
  ASSERT_NE(entry, four.end());
  *entry = 0x84;
  EXPECT_FALSE(unmarshalVaultManifestExact(four, &decoded));
  // CommittedAtMS 5 written as a one-byte argument.
  base::Bytes longer = exact;
  ASSERT_EQ(longer.back(), 0x05);
  // The ending 05 becomes 18 05, which still decodes to 5. The decoder can read it, so the refusal
  // comes from the check for canonical form.
  longer.back() = 0x18;
  longer.push_back(0x05);
  EXPECT_EQ(unmarshalVaultManifestExact(longer, &decoded).error().Message(),
            "non-canonical deterministic Vault manifest CBOR encoding");
  // An unknown key.
  base::Bytes unknown = exact;
  // The seven-pair map head A7 becomes A8, and the appended 08 00 supplies the eighth pair. The
  // map stays well formed with ascending keys, leaving the unknown key as the only fault.
  unknown[0] = 0xA8;
  unknown.push_back(0x08);
  unknown.push_back(0x00);
  EXPECT_FALSE(unmarshalVaultManifestExact(unknown, &decoded));
}

TEST_F(FormatsTest, ManifestDecryptionChecksItsExpectations) {
  // The record predecessor (6) differs from the PreviousHeadDigest inside the manifest (5), so the
  // expectations below are seen to apply to the record and not to the manifest body.
  auto sealed = keys_->EncryptManifest(Manifest(2), base::Bytes(32, 6), &random_);
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(keys_->DecryptManifest(sealed->file, 2, sealed->digest, base::Bytes(32, 6)));
  const char* metadata = "vault manifest record metadata rejected";
  EXPECT_EQ(
      keys_->DecryptManifest(sealed->file, 3, sealed->digest, base::Bytes(32, 6)).error().Message(),
      metadata);
  EXPECT_EQ(keys_->DecryptManifest(sealed->file, 2, base::Bytes(32, 1), base::Bytes(32, 6))
                .error()
                .Message(),
            metadata);
  EXPECT_EQ(
      keys_->DecryptManifest(sealed->file, 2, sealed->digest, base::Bytes(32, 7)).error().Message(),
      metadata);
  // A 31-byte digest could never match, so the arguments themselves are refused, with a message
  // distinct from that of a mismatch.
  EXPECT_EQ(
      keys_->DecryptManifest(sealed->file, 2, base::Bytes(31), base::Bytes(32)).error().Message(),
      "vault manifest expectations rejected");
  // An ordinary record is not a manifest.
  auto record = keys_->EncryptRecord(Aad(), base::AsBytes("x"), &random_);
  // Generation, digest and zero predecessor all match this record, so its purpose, "settings", is
  // what gives it away.
  EXPECT_EQ(keys_->DecryptManifest(record->file, 1, record->digest, Bytes32{}).error().Message(),
            metadata);
}

TEST_F(FormatsTest, HeaderCheck) {
  const base::Bytes header_bytes = *cspwire::MarshalExact(header_);
  auto check = keys_->EncryptHeaderCheck(header_bytes, header_.CreatedAtMS, &random_);
  ASSERT_TRUE(check);
  EXPECT_TRUE(keys_->VerifyHeaderCheck(header_bytes, check->file));

  // The creation time plays no part in key derivation, so the check file still opens under these
  // keys; comparing it with the header bytes is what exposes the change.
  Header substituted = header_;
  substituted.CreatedAtMS += 1;
  EXPECT_EQ(
      keys_->VerifyHeaderCheck(*cspwire::MarshalExact(substituted), check->file).error().Message(),
      "vault header substitution rejected");
  // The wrong passphrase derives other keys, so the check file cannot be opened at all and no
  // comparison with the header takes place.
  EXPECT_EQ(TestKeys(header_, "wrong passphrase")
                ->VerifyHeaderCheck(header_bytes, check->file)
                .error()
                .Message(),
            "vault passphrase or header check rejected");
  // A record that opens but is not the header check.
  auto other = keys_->EncryptRecord(Aad(), base::AsBytes("x"), &random_);
  EXPECT_EQ(keys_->VerifyHeaderCheck(header_bytes, other->file).error().Message(),
            "vault header check metadata rejected");
  // A header of another vault is turned away as an input, unlike the altered creation time above,
  // which is reported as a substitution.
  EXPECT_EQ(keys_->VerifyHeaderCheck(*cspwire::MarshalExact(TestHeader(2)), check->file)
                .error()
                .Message(),
            "vault header check inputs rejected");

  EXPECT_TRUE(DecodeHeader(header_bytes));
  base::Bytes bad = header_bytes;
  // DecodeHeader judges form and fixed parameters only. Noticing a changed but valid field is left
  // to VerifyHeaderCheck.
  bad.back() ^= 1;  // CreatedAtMS changes, still valid
  EXPECT_TRUE(DecodeHeader(bad));
  Header wrong = header_;
  wrong.Parallelism = 1;
  EXPECT_EQ(DecodeHeader(*cspwire::MarshalExact(wrong)).error().Message(), "vault header rejected");
  // 0xA0 is an empty map: correct CBOR, but with every header field absent.
  EXPECT_EQ(DecodeHeader(base::Bytes{0xA0}).error().Message(), "vault header rejected");
}

TEST_F(FormatsTest, Head) {
  const HeadBody body{std::string(kHeadDomain), header_.PackageID,  3,
                      base::Bytes(32, 3),       base::Bytes(32, 4), 77};
  auto signed_head = keys_->SignHead(body);
  ASSERT_TRUE(signed_head);
  auto verified = keys_->VerifyHead(signed_head->file);
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->body, body);
  EXPECT_EQ(verified->digest, signed_head->digest);
  // The head key depends on the passphrase, so Keys for the same header but another passphrase
  // compute a different MAC.
  EXPECT_EQ(
      TestKeys(header_, "another passphrase")->VerifyHead(signed_head->file).error().Message(),
      "vault head MAC rejected");
  Head head;
  ASSERT_TRUE(cspwire::UnmarshalExact(signed_head->file, head));
  // A MAC of the wrong length is treated as a malformed head, not as a MAC mismatch.
  head.MAC = base::Bytes(31);
  EXPECT_EQ(keys_->VerifyHead(*cspwire::MarshalExact(head)).error().Message(),
            "vault head encoding rejected");
  // The MAC now has the right length but does not belong to this body. The error still names the
  // body, which shows that the body is examined before the MAC is compared.
  head.MAC = base::Bytes(32);
  head.Body = base::Bytes{0xA0};
  EXPECT_EQ(keys_->VerifyHead(*cspwire::MarshalExact(head)).error().Message(),
            "vault head body rejected");
}

}  // namespace
}  // namespace cspvault
