/*
 * Creates, opens and closes a vault kept in a locked directory. Creation writes from the bottom
 * up: header, header check, first manifest, then the head that points to it. Opening goes the
 * other way, proving the keys with the header check, then following the head to its manifest and
 * the manifest to its records, and comparing digests at each step. Both paths end in assemble,
 * which hands the keys and the directory lock to the Store; until then, local guards clean up on
 * early returns. Close gives up the records, keys and lock under mu_.
 */
#include "companion-e2ee/cspvault/store.h"

#include <set>

#include "companion-e2ee/cspvault/file_names.h"
#include "companion-e2ee/cspvault/purpose.h"
#include "companion-e2ee/cspwire/exact.h"
#include "streaming-worker/continuous/unix_ms.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace cspvault {
namespace {

// Gives the directory lock back unless it has moved into a store.
class lockRelease {
 public:
  // Holds a reference to the caller's pointer, not the pointer itself. Once the lock has moved
  // into a store the caller's pointer is null, and the destructor does nothing.
  explicit lockRelease(std::unique_ptr<closer>& lock) : lock_(lock) {}
  ~lockRelease() {
    if (lock_) (void)lock_->Close();
  }

 private:
  std::unique_ptr<closer>& lock_;
};

// Wipes the keys unless they have moved into a store.
class keysWipe {
 public:
  explicit keysWipe(std::unique_ptr<Keys>& keys) : keys_(keys) {}
  // Works like lockRelease: a move out of the caller's pointer leaves null behind, so a store that
  // took the keys keeps them open.
  ~keysWipe() {
    if (keys_) keys_->Close();
  }

 private:
  std::unique_ptr<Keys>& keys_;
};

}  // namespace

namespace {

// The clock of commit deadlines: the caller's, else the system's continuous clock; a store
// without a readable clock treats every deadline as passed.
std::shared_ptr<continuous::Clock> MonotonicClock(const storeOptions& options) {
  if (options.monotonicNow) return options.monotonicNow;
  auto clock = continuous::NewSystemClock();
  return clock ? *clock : nullptr;
}

}  // namespace

base::Result<std::unique_ptr<Store>> Store::Create(const std::string& root,
                                                   std::string_view passphrase, WallTime now,
                                                   const std::vector<std::string>& weak) {
  return createWithRootIO(root, std::make_shared<pathVaultRootIO>(root), passphrase, now, weak);
}

base::Result<std::unique_ptr<Store>> Store::Open(const std::string& root,
                                                 std::string_view passphrase,
                                                 const std::vector<std::string>& weak) {
  return openWithRootIO(root, std::make_shared<pathVaultRootIO>(root), passphrase, weak);
}

// The status of releasing the lock is dropped here; a caller that needs it must call Close first.
// Closing twice is harmless because the first call empties the pointers that the second one tests.
Store::~Store() { (void)Close(); }

base::RandomSource& Store::random() const {
  return random_ != nullptr ? *random_ : base::SystemRandom();
}

// The order of writes matters. The head goes last, so a creation that stops early, say after the
// manifest, leaves a directory that openWithRootIO refuses when it fails to read a head, rather
// than one that opens half built.
base::Result<std::unique_ptr<Store>> createWithRootIO(const std::string& root,
                                                      std::shared_ptr<vaultRootIO> root_io,
                                                      std::string_view passphrase, WallTime now,
                                                      const std::vector<std::string>& weak,
                                                      const storeOptions& options) {
  // A default WallTime stands for the present. The resulting milliseconds go into the header, the
  // check record, the manifest and the head, so all four carry one creation time.
  if (now == WallTime{}) now = continuous::SystemWallClock().Now();
  const uint64_t created_ms = continuous::UnixMSOrZero(now);
  base::RandomSource& random = options.random != nullptr ? *options.random : base::SystemRandom();

  // Done before the root is initialized, so a refused passphrase leaves the directory untouched.
  TW_ASSIGN_OR_RETURN(const base::SecureBytes normalized, NormalizePassphrase(passphrase, weak));
  if (auto st = root_io->initialize(); !st) {
    return base::Fail(base::Wrap("initialize portable vault root: %w", st.error()));
  }
  auto locked = root_io->lock();
  if (!locked) return base::Fail(base::Wrap("lock portable vault root: %w", locked.error()));
  std::unique_ptr<closer> lock = std::move(*locked);
  // From here each early return gives the directory lock back; the move into assemble at the end
  // turns this guard off.
  lockRelease release(lock);

  Bytes32 package_id{};
  std::array<uint8_t, 16> salt{};
  TW_RETURN_IF_ERROR(random.Fill(package_id));
  // Drawn anew for each vault and stored in the header, since opening needs the same salt to
  // derive the same keys from the passphrase.
  TW_RETURN_IF_ERROR(random.Fill(salt));
  Header header{std::string(kHeaderDomain),
                1,
                package_id,
                std::string(kKdfName),
                kTimeCost,
                kMemoryKiB,
                kParallelism,
                salt,
                1,
                created_ms};
  auto header_bytes = cspwire::MarshalExact(header);
  if (!header_bytes || !Validate(header)) return base::Fail("encode portable vault header");
  // The bytes published here are the ones passed to EncryptHeaderCheck below. The check hashes raw
  // bytes, so both uses must share this one encoding.
  if (auto st = root_io->publishImmutable("", kHeaderFileName, *header_bytes); !st) {
    return base::Fail(base::Wrap("publish portable vault header: %w", st.error()));
  }

  TW_ASSIGN_OR_RETURN(std::unique_ptr<Keys> keys,
                      deriveKeysWith(normalized, header, options.stretch));
  // Declared after the lock guard and so destroyed before it: on an early return the keys are
  // closed while the directory is still locked.
  keysWipe wipe(keys);
  TW_ASSIGN_OR_RETURN(const SealedRecord check,
                      keys->EncryptHeaderCheck(*header_bytes, created_ms, &random));
  // The name carries id, generation and digest, which lets opening find the check and compare its
  // digest without decrypting other records.
  TW_ASSIGN_OR_RETURN(const std::string check_name,
                      recordFileName(HeaderCheckRecordID(package_id), 1, check.digest));
  if (auto st = root_io->publishImmutable(kRecordsDirectory, check_name, check.file); !st) {
    return base::Fail(base::Wrap("publish portable vault header check: %w", st.error()));
  }

  // The first manifest starts the chain: generation 1, no entries, no tombstones, and zeros in
  // place of a previous head digest. The generation and that digest must equal those in the head
  // body below, or opening rejects the pair.
  ManifestPlaintext manifest{std::string(kManifestDomain),
                             package_id,
                             1,
                             Bytes32{},
                             cspwire::List<ManifestEntry>::Empty(),
                             cspwire::List<Tombstone>::Empty(),
                             created_ms};
  TW_ASSIGN_OR_RETURN(const SealedRecord sealed,
                      keys->EncryptManifest(manifest, Bytes32{}, &random));
  TW_ASSIGN_OR_RETURN(const std::string manifest_name, manifestFileName(1, sealed.digest));
  if (auto st = root_io->publishImmutable(kManifestsDirectory, manifest_name, sealed.file); !st) {
    return base::Fail(base::Wrap("publish initial portable vault manifest: %w", st.error()));
  }

  const HeadBody body{
      std::string(kHeadDomain), package_id, 1, sealed.digest, Bytes32{}, created_ms};
  TW_ASSIGN_OR_RETURN(const SignedHead head, keys->SignHead(body));
  // The head is the one file written with replaceHead; the others go through publishImmutable. Its
  // fixed name lets opening find the current state without choosing among manifests.
  if (auto st = root_io->replaceHead(kHeadFileName, head.file); !st) {
    return base::Fail(base::Wrap("publish initial portable vault head: %w", st.error()));
  }

  return Store::assemble(root, std::move(root_io), header, std::move(keys), std::move(manifest),
                         sealed.digest, head.digest, {}, std::move(lock), options);
}

// Reads the vault without trusting file names or contents until a key or a digest has confirmed
// them. One failed step fails the whole open, and the two guards then close the keys and give back
// the lock.
base::Result<std::unique_ptr<Store>> openWithRootIO(const std::string& root,
                                                    std::shared_ptr<vaultRootIO> root_io,
                                                    std::string_view passphrase,
                                                    const std::vector<std::string>& weak,
                                                    const storeOptions& options) {
  TW_ASSIGN_OR_RETURN(const base::SecureBytes normalized, NormalizePassphrase(passphrase, weak));
  // Opening validates the root where creation initializes it, and does so before taking the lock.
  if (auto st = root_io->validate(); !st) {
    return base::Fail(base::Wrap("validate portable vault root: %w", st.error()));
  }
  auto locked = root_io->lock();
  if (!locked) return base::Fail(base::Wrap("lock portable vault root: %w", locked.error()));
  std::unique_ptr<closer> lock = std::move(*locked);
  lockRelease release(lock);

  auto header_bytes = root_io->readRegular("", kHeaderFileName, kMaxHeaderFileSize);
  if (!header_bytes) {
    return base::Fail(base::Wrap("read portable vault header: %w", header_bytes.error()));
  }
  TW_ASSIGN_OR_RETURN(const Header header, DecodeHeader(*header_bytes));
  TW_ASSIGN_OR_RETURN(std::unique_ptr<Keys> keys,
                      deriveKeysWith(normalized, header, options.stretch));
  keysWipe wipe(keys);

  const Bytes32 check_id = HeaderCheckRecordID(header.PackageID);
  TW_ASSIGN_OR_RETURN(const std::vector<std::string> record_names,
                      root_io->listRegular(kRecordsDirectory));
  std::optional<std::pair<std::string, Bytes32>> check;
  for (const std::string& name : record_names) {
    // Stage files are passed over here and removed by the cleanup at the end of a successful open.
    // A name that is neither a stage name nor a parsable record name stops the open.
    if (isStageFileName(name)) continue;
    TW_ASSIGN_OR_RETURN(const recordFileParts parts, parseRecordFileName(name));
    if (parts.id != check_id || parts.generation != 1) continue;
    // The digest is part of the name, so two files can share the check's id and generation 1.
    // Picking one would be a guess, so the open fails.
    if (check) return base::Fail("multiple portable vault header checks");
    check.emplace(name, parts.digest);
  }
  if (!check) return base::Fail("portable vault header check missing");
  {
    // One error serves an unreadable file, a digest that does not match the name, and a failed
    // verification, so the caller cannot tell these cases apart.
    const base::Error rejected("portable vault passphrase or header check rejected");
    auto check_file = root_io->readRegular(kRecordsDirectory, check->first, kMaxRecordFileSize);
    if (!check_file ||
        !base::ConstantTimeEqual(CommittedRecordDigest(*check_file), check->second) ||
        !keys->VerifyHeaderCheck(*header_bytes, *check_file)) {
      return base::Fail(rejected);
    }
  }

  auto head_file = root_io->readRegular(kHeadsDirectory, kHeadFileName, kMaxHeadFileSize);
  if (!head_file) return base::Fail(base::Wrap("read portable vault head: %w", head_file.error()));
  // Once the MAC holds, the head's generation and digest give the exact manifest file name. Other
  // manifests in the directory are not considered, even if their generation is higher.
  TW_ASSIGN_OR_RETURN(const VerifiedHead head, keys->VerifyHead(*head_file));
  TW_ASSIGN_OR_RETURN(const std::string manifest_name,
                      manifestFileName(head.body.TransactionGeneration, head.body.ManifestDigest));

  TW_ASSIGN_OR_RETURN(const std::vector<std::string> manifest_names,
                      root_io->listRegular(kManifestsDirectory));
  // Names are checked before the manifest is read and well before the cleanup deletes anything, so
  // an unexpected file ends the open with the directory unchanged.
  for (const std::string& name : manifest_names) {
    if (!isStageFileName(name)) TW_RETURN_IF_ERROR(parseManifestFileName(name));
  }
  TW_ASSIGN_OR_RETURN(const std::vector<std::string> head_names,
                      root_io->listRegular(kHeadsDirectory));
  for (const std::string& name : head_names) {
    if (name != kHeadFileName && !isStageFileName(name)) {
      return base::Fail("malformed portable vault head filename");
    }
  }

  auto manifest_file = root_io->readRegular(kManifestsDirectory, manifest_name, kMaxRecordFileSize);
  if (!manifest_file) {
    return base::Fail(base::Wrap("read active portable vault manifest: %w", manifest_file.error()));
  }
  // Uses DecryptRecord instead of DecryptManifest, which would report another schema version as
  // rejected metadata. Here the version is tested separately, after the digest has matched the
  // head, so an older layout gets ErrLegacyDataFormat.
  TW_ASSIGN_OR_RETURN(const OpenedRecord opened_manifest, keys->DecryptRecord(*manifest_file));
  const RecordAAD& manifest_aad = opened_manifest.aad;
  if (manifest_aad.Purpose != kPurposeManifest ||
      manifest_aad.RecordGeneration != head.body.TransactionGeneration ||
      !base::ConstantTimeEqual(manifest_aad.RecordID, ManifestRecordID(header.PackageID)) ||
      !base::ConstantTimeEqual(opened_manifest.digest, head.body.ManifestDigest)) {
    return base::Fail("active portable vault manifest metadata rejected");
  }
  if (manifest_aad.SchemaVersion != kManifestSchemaVersion) return base::Fail(ErrLegacyDataFormat);
  ManifestPlaintext manifest;
  // The generation now has to agree in three places: the head, the record's metadata and the
  // plaintext. The previous head digest must agree between manifest and head as well.
  if (!unmarshalVaultManifestExact(opened_manifest.plaintext, &manifest) ||
      !Validate(manifest, header.PackageID) ||
      manifest.TransactionGeneration != head.body.TransactionGeneration ||
      manifest.PreviousHeadDigest != head.body.PreviousHeadDigest) {
    return base::Fail("active portable vault manifest rejected");
  }

  std::map<Bytes32, LoadedRecord> records;
  // Every listed record must load and match its entry. With three entries and one file missing,
  // the open fails instead of giving a vault with two records.
  for (const ManifestEntry& entry : manifest.Entries) {
    TW_ASSIGN_OR_RETURN(
        const std::string name,
        recordFileName(entry.RecordID, entry.RecordGeneration, entry.CommittedDigest));
    auto file = root_io->readRegular(kRecordsDirectory, name, kMaxRecordFileSize);
    if (!file) return base::Fail(base::Wrap("read active portable vault record: %w", file.error()));
    auto opened = keys->DecryptRecord(*file);
    // Opening proves that the record was sealed under these keys; the comparisons prove it is the
    // one the manifest means. An earlier generation of the same record would open, but its digest
    // and generation differ from the entry.
    if (!opened || !base::ConstantTimeEqual(opened->digest, entry.CommittedDigest) ||
        !base::ConstantTimeEqual(opened->aad.RecordID, entry.RecordID) ||
        opened->aad.Purpose != entry.Purpose || opened->aad.SchemaVersion != entry.SchemaVersion ||
        opened->aad.RecordGeneration != entry.RecordGeneration) {
      return base::Fail("active portable vault record rejected");
    }
    Bytes32 id{};
    std::copy(entry.RecordID.begin(), entry.RecordID.end(), id.begin());
    records.emplace(id, LoadedRecord{opened->aad, std::move(opened->plaintext), opened->digest});
  }

  std::unique_ptr<Store> store = Store::assemble(
      root, std::move(root_io), header, std::move(keys), std::move(manifest),
      opened_manifest.digest, head.digest, std::move(records), std::move(lock), options);

  // Runs only after the head, manifest and records have been verified, since it deletes whatever
  // they do not reference. It needs the fields that assemble fills in, and takes no mutex because
  // no other thread can reach the store yet.
  if (auto cleaned = store->removeUnreferencedFilesLocked(manifest_name); !cleaned) {
    // The store goes away with its records and keys wiped and the lock released.
    return base::Fail(base::Error("clean portable vault unreachable files", cleaned.error()));
  }
  return store;
}

// Takes over the keys and the lock, which switches off the caller's guards. It verifies nothing,
// so callers must pass state that they have just written or checked.
std::unique_ptr<Store> Store::assemble(const std::string& root,
                                       std::shared_ptr<vaultRootIO> root_io,
                                       const cspvault::Header& header, std::unique_ptr<Keys> keys,
                                       ManifestPlaintext manifest, const Bytes32& manifest_digest,
                                       const Bytes32& head_digest,
                                       std::map<Bytes32, LoadedRecord> records,
                                       std::unique_ptr<closer> lock, const storeOptions& options) {
  std::unique_ptr<Store> store(new Store());
  store->root_ = root;
  store->rootIO_ = std::move(root_io);
  store->header_ = header;
  store->keys_ = std::move(keys);
  store->manifest_ = std::move(manifest);
  store->manifestDigest_ = manifest_digest;
  store->headDigest_ = head_digest;
  store->records_ = std::move(records);
  // Must follow the assignment of records_, from which the index is built.
  store->rebuildRecordClassesLocked();
  store->lock_ = std::move(lock);
  store->random_ = options.random;
  store->monotonicNow_ = MonotonicClock(options);
  return store;
}

// Groups record ids by purpose and schema version. Two records with the same purpose and version
// share one set, while a third with that purpose but another version gets its own. The caller must
// hold mu_ or be the store's sole user.
void Store::rebuildRecordClassesLocked() {
  recordClasses_.clear();
  for (const auto& [id, record] : records_) {
    recordClasses_[RecordClass{record.AAD.Purpose, record.AAD.SchemaVersion}].insert(id);
  }
}

// Deletes stage files, records missing from the manifest and manifests other than the current one.
// If the manifest lists a record at generation 5, its generation 4 file goes, because the full
// name is compared. An error stops the pass with earlier removals done; the next open takes up the
// rest.
base::Status Store::removeUnreferencedFilesLocked(const std::string& current_manifest_name) {
  std::set<std::string, std::less<>> referenced;
  for (const ManifestEntry& entry : manifest_.Entries) {
    TW_ASSIGN_OR_RETURN(std::string name, recordFileName(entry.RecordID, entry.RecordGeneration,
                                                         entry.CommittedDigest));
    referenced.insert(std::move(name));
  }
  const Bytes32 check_id = HeaderCheckRecordID(header_.PackageID);
  TW_ASSIGN_OR_RETURN(const std::vector<std::string> records,
                      rootIO_->listRegular(kRecordsDirectory));
  for (const std::string& name : records) {
    if (!isStageFileName(name)) {
      TW_ASSIGN_OR_RETURN(const recordFileParts parts, parseRecordFileName(name));
      // The header check is kept by id because the manifest does not list it. Deleting it would
      // make the next open fail with the check missing.
      if (parts.id == check_id || referenced.contains(name)) continue;
    }
    TW_RETURN_IF_ERROR(rootIO_->removeRegular(kRecordsDirectory, name));
  }
  TW_ASSIGN_OR_RETURN(const std::vector<std::string> manifests,
                      rootIO_->listRegular(kManifestsDirectory));
  for (const std::string& name : manifests) {
    if (!isStageFileName(name)) {
      TW_RETURN_IF_ERROR(parseManifestFileName(name));
      if (name == current_manifest_name) continue;
    }
    TW_RETURN_IF_ERROR(rootIO_->removeRegular(kManifestsDirectory, name));
  }
  return base::Ok();
}

cspvault::Header Store::Header() const {
  std::shared_lock lock(mu_);
  // A closed store, or one whose commits are blocked, yields an empty header instead of an error,
  // so callers must be ready for one. Manifest() behaves the same way.
  if (closedLocked() || commitBlocked_) return {};
  return header_;
}

ManifestPlaintext Store::Manifest() const {
  std::shared_lock lock(mu_);
  if (closedLocked() || commitBlocked_) return {};
  return manifest_;
}

base::Status Store::Close() {
  std::vector<std::shared_ptr<ProcessScopeValue>> scopes;
  base::Status released;
  {
    std::unique_lock lock(mu_);
    {
      // Taken while mu_ is held. Code that needs both mutexes must lock them in this order, or two
      // threads could deadlock.
      std::lock_guard process(processMu_);
      for (auto& [name, value] : processScopes_) scopes.push_back(std::move(value));
      processScopes_.clear();
    }
    records_.clear();
    recordClasses_.clear();
    if (keys_) {
      // Keys are closed before the directory lock is released, so another process that gains the
      // lock does not overlap with a store still holding live keys.
      keys_->Close();
      keys_.reset();
    }
    if (lock_) {
      released = lock_->Close();
      lock_.reset();
    }
  }
  // Runs after mu_ and processMu_ are released, so a scope that calls back into the store while
  // closing does not deadlock. Values that do not implement processScopeCloser are just dropped.
  for (const auto& value : scopes) {
    if (auto* closer = dynamic_cast<processScopeCloser*>(value.get())) closer->CloseProcessScope();
  }
  return released;
}

}  // namespace cspvault
