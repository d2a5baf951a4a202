// Transactions: the checks, the publication order that makes a commit crash-safe, and the
// all-or-nothing adoption of the new state.

#include <algorithm>
#include <limits>
#include <set>

#include "companion-e2ee/cspvault/file_names.h"
#include "companion-e2ee/cspvault/purpose.h"
#include "companion-e2ee/cspvault/store.h"
#include "streaming-worker/continuous/unix_ms.h"
#include "streaming-worker/continuous/wall_clock.h"

#ifdef CSPVAULT_SLOWED_COMMIT_SWITCH
#include <atomic>

#include "companion-e2ee/cspvault/slowed_commit.h"
#endif

namespace cspvault {
namespace {

// Turns a Transaction into the vault's next committed state. The three public entry points take
// the exclusive lock and pass control to commitLockedBefore, which checks the request against the
// state in memory, publishes the record files, then the manifest that lists them, and last
// replaces the head that names the manifest by digest. The members are replaced after the head is
// in place, so an earlier failure leaves the old state in memory and at most unreferenced files on
// disk. Where it is unknown whether a publication took effect, commitBlocked_ is set and later
// commits are refused.
constexpr std::chrono::nanoseconds kMaxCommitWithin = std::chrono::seconds(5);

// Returned as it is while the old head stands, and wrapped in an unknown outcome once the new head
// is in place, so the wrapping tells a caller whether a retry starts from the old state.
const base::Error& ErrDeadlineExceeded = base::Sentinel("portable vault commit deadline exceeded");

// A malformed expectation simply does not hold: a live record at generation 1 fails one that says
// Exists with generation 0, and so does one with an all-zero digest.
bool Satisfied(const Expectation& expectation, const std::map<Bytes32, LoadedRecord>& records) {
  const auto it = records.find(expectation.RecordID);
  if (expectation.Exists) {
    return expectation.RecordGeneration != 0 && !AllZero(expectation.CommittedDigest) &&
           it != records.end() && it->second.AAD.RecordGeneration == expectation.RecordGeneration &&
           base::ConstantTimeEqual(it->second.Digest, expectation.CommittedDigest);
  }
  // Looks at live records and not at tombstones, so a deleted record counts as absent. A leftover
  // generation or digest makes the expectation fail even when the record is absent.
  return expectation.RecordGeneration == 0 && AllZero(expectation.CommittedDigest) &&
         it == records.end();
}

bool Tombstoned(const ManifestPlaintext& manifest, const Bytes32& id) {
  const cspwire::ByteString wanted(id);
  return std::any_of(manifest.Tombstones.begin(), manifest.Tombstones.end(),
                     [&](const Tombstone& tombstone) { return tombstone.RecordID == wanted; });
}

#ifdef CSPVAULT_SLOWED_COMMIT_SWITCH
// Atomic because the switch is set without any store's lock while commits may be reading it.
std::atomic<bool> slowedCommit{false};
#endif

}  // namespace

#ifdef CSPVAULT_SLOWED_COMMIT_SWITCH
void SlowCommitForBenchmark(bool on) { slowedCommit = on; }
#endif

// Needs mu_ held exclusively, since it may set commitBlocked_. The cause stays inside the wrapped
// error, so callers can still find the unknown outcome with base::Is.
base::Error Store::publicationFailureLocked(std::string_view pattern, const base::Error& cause) {
  if (base::Is(cause, ErrPublicationOutcomeUnknown)) commitBlocked_ = true;
  return base::Wrap(pattern, cause);
}

base::Result<int64_t> Store::trustedMonotonicNow() const {
  if (monotonicNow_ == nullptr) return base::Fail("portable vault monotonic clock unavailable");
  return monotonicNow_->Now();
}

// The comparison is strict, so a deadline of 5000 has passed when the clock reads 5000. A failed
// reading counts as passed, while a commit without a deadline does not read the clock at all.
bool Store::commitDeadlineAlive(const std::optional<int64_t>& deadline) const {
  if (!deadline) return true;
  const base::Result<int64_t> now = trustedMonotonicNow();
  return now && *now < *deadline;
}

base::Status Store::Commit(const Transaction& transaction) {
  std::unique_lock lock(mu_);
  return commitLockedBefore(transaction, std::nullopt, nullptr);
}

base::Status Store::CommitWithin(const Transaction& transaction, std::chrono::nanoseconds within) {
  if (within < std::chrono::nanoseconds(1) || within > kMaxCommitWithin) {
    return base::Fail("bounded portable vault commit rejected");
  }
  // The deadline starts before the wait for the lock, so the wait counts. An unreadable clock
  // gives a deadline that has already passed.
  std::optional<int64_t> deadline = std::numeric_limits<int64_t>::min();
  if (const base::Result<int64_t> now = trustedMonotonicNow(); now) {
    // The deadline is an absolute reading: a clock at 1000 and 5 ms give 5001000.
    deadline = *now + within.count();
  }
  std::unique_lock lock(mu_);
  return commitLockedBefore(transaction, deadline, nullptr);
}

base::Status Store::CommitGuarded(const Transaction& transaction,
                                  const std::function<bool()>& guard) {
  // Calling an empty std::function throws, which would happen after the files are published, so it
  // is refused before anything starts.
  if (!guard) return base::Fail("guarded portable vault commit rejected");
  std::unique_lock lock(mu_);
  return commitLockedBefore(transaction, std::nullopt, &guard);
}

// Needs mu_ held exclusively from the checks to the adoption, so that the state checked is the
// state replaced. An empty deadline means no time limit and a null guard means no gate.
base::Status Store::commitLockedBefore(const Transaction& transaction,
                                       const std::optional<int64_t>& deadline,
                                       const std::function<bool()>* guard) {
  const base::Error closed("portable vault is closed");
  if (closedLocked() || commitBlocked_) return base::Fail(closed);
  const auto check_deadline = [&]() -> base::Status {
    if (!commitDeadlineAlive(deadline)) return base::Fail(ErrDeadlineExceeded);
    return base::Ok();
  };

  // Phase A: every check, nothing written.
  TW_RETURN_IF_ERROR(check_deadline());
  // Taken once, so that each new record, the manifest and the head of this transaction carry the
  // same time.
  const uint64_t committed_ms = continuous::UnixMSOrZero(transaction.Timestamp == WallTime{}
                                                             ? continuous::SystemWallClock().Now()
                                                             : transaction.Timestamp);
  // Expectations alone do not make a transaction; they can only accompany a put or a delete.
  if (transaction.Puts.empty() && transaction.Deletes.empty()) {
    return base::Fail("empty portable vault transaction");
  }
  std::set<Bytes32> expected;
  for (const Expectation& expectation : transaction.Expectations) {
    if (AllZero(expectation.RecordID)) return base::Fail("portable vault expectation rejected");
    if (!expected.insert(expectation.RecordID).second) {
      return base::Fail("duplicate portable vault expectation");
    }
    // Expectations are judged before puts and deletes, so a caller with stale knowledge gets the
    // conflict even if a put is also invalid.
    if (!Satisfied(expectation, records_)) return base::Fail(ErrExpectationConflict);
  }
  std::set<Bytes32> put_ids;
  for (const Put& put : transaction.Puts) {
    if (AllZero(put.RecordID) || !ValidPurpose(put.Purpose) || ReservedPurpose(put.Purpose) ||
        put.SchemaVersion == 0 || put.SchemaVersion > kMaxGeneration || put.Plaintext.empty() ||
        put.Plaintext.size() > kMaxPlaintext) {
      return base::Fail("portable vault put rejected");
    }
    if (!put_ids.insert(put.RecordID).second) return base::Fail("duplicate portable vault put");
    // An ID cannot come back while its tombstone remains in the manifest.
    if (Tombstoned(manifest_, put.RecordID)) {
      return base::Fail("portable vault put targets tombstoned record");
    }
  }
  std::set<Bytes32> deleted;
  for (const Bytes32& id : transaction.Deletes) {
    if (AllZero(id)) return base::Fail("portable vault delete rejected");
    if (!deleted.insert(id).second) return base::Fail("duplicate portable vault delete");
    // An ID in both lists would end up as an entry and as a tombstone of the same manifest.
    if (put_ids.contains(id)) return base::Fail("portable vault put/delete conflict");
    if (!records_.contains(id)) return base::Fail("portable vault delete target missing");
  }
  // Checked before the addition, so the new generation is at most kMaxGeneration.
  if (manifest_.TransactionGeneration >= kMaxGeneration) {
    return base::Fail("portable vault generation exhausted");
  }
  const uint64_t generation = manifest_.TransactionGeneration + 1;

  // Phase B: the new state is built aside and its files published; the store stays as it is.
  std::map<Bytes32, LoadedRecord> next_records;
  cspwire::List<ManifestEntry> entries = cspwire::List<ManifestEntry>::Empty();
  for (const auto& [id, record] : records_) {
    // Replaced records must be skipped here: emplace does not overwrite, so the put below would
    // otherwise leave the old version in next_records.
    if (put_ids.contains(id) || deleted.contains(id)) continue;
    next_records.emplace(id, record);
    entries.push_back(ManifestEntry{id, record.AAD.Purpose, record.AAD.SchemaVersion,
                                    record.AAD.RecordGeneration, record.Digest});
  }
  for (const Put& put : transaction.Puts) {
    // A new record starts at generation 1 with an all-zero previous digest. Replacing a record at
    // generation 1 gives generation 2 and the digest of generation 1, which chains the versions.
    uint64_t record_generation = 1;
    Bytes32 previous{};
    if (const auto live = records_.find(put.RecordID); live != records_.end()) {
      if (live->second.AAD.RecordGeneration >= kMaxGeneration) {
        return base::Fail("portable vault record generation exhausted");
      }
      record_generation = live->second.AAD.RecordGeneration + 1;
      previous = live->second.Digest;
    }
    const RecordAAD aad{std::string(kRecordDomain),
                        1,
                        header_.PackageID,
                        put.RecordID,
                        put.Purpose,
                        put.SchemaVersion,
                        record_generation,
                        previous,
                        committed_ms};
#ifdef CSPVAULT_SLOWED_COMMIT_SWITCH
    // Seals and copies the put one extra time and throws the result away; what gets published
    // comes from the sealing below.
    if (slowedCommit) {
      TW_ASSIGN_OR_RETURN(const SealedRecord copy,
                          keys_->EncryptRecord(aad, put.Plaintext, random_));
      const LoadedRecord discarded{aad, put.Plaintext, copy.digest};
      (void)discarded;
    }
#endif
    TW_ASSIGN_OR_RETURN(const SealedRecord sealed,
                        keys_->EncryptRecord(aad, put.Plaintext, random_));
    // The digest is part of the name, so the name can be formed only after sealing. A new version
    // gets its own name and leaves alone the file that the current head still depends on.
    TW_ASSIGN_OR_RETURN(const std::string name,
                        recordFileName(put.RecordID, record_generation, sealed.digest));
    // Sealing takes time, so the deadline is read again on both sides of each publication.
    TW_RETURN_IF_ERROR(check_deadline());
    if (auto st = rootIO_->publishImmutable(kRecordsDirectory, name, sealed.file); !st) {
      return base::Fail(publicationFailureLocked("publish portable vault record: %w", st.error()));
    }
    TW_RETURN_IF_ERROR(check_deadline());
    next_records.emplace(put.RecordID, LoadedRecord{aad, put.Plaintext, sealed.digest});
    entries.push_back(ManifestEntry{put.RecordID, put.Purpose, put.SchemaVersion, record_generation,
                                    sealed.digest});
  }
  // Kept records come first and puts after them, so the list is out of order until it is sorted.
  SortEntries(entries);
  cspwire::List<Tombstone> tombstones = cspwire::List<Tombstone>::Empty();
  for (const Tombstone& tombstone : manifest_.Tombstones) tombstones.push_back(tombstone);
  for (const Bytes32& id : transaction.Deletes) {
    // Cannot throw, because the checks found each deleted ID among the live records. The tombstone
    // keeps the last digest and purpose, which are gone from next_records.
    const LoadedRecord& record = records_.at(id);
    tombstones.push_back(Tombstone{id, generation, record.Digest, record.AAD.Purpose});
  }
  SortTombstones(tombstones);

  ManifestPlaintext manifest{
      std::string(kManifestDomain), header_.PackageID,     generation,  headDigest_,
      std::move(entries),           std::move(tombstones), committed_ms};
  // Runs after the records are published, so a manifest refused here leaves their files
  // unreferenced. The store stays usable with its old state.
  TW_RETURN_IF_ERROR(Validate(manifest, header_.PackageID));
  TW_ASSIGN_OR_RETURN(const SealedRecord sealed_manifest,
                      keys_->EncryptManifest(manifest, manifestDigest_, random_));
  TW_ASSIGN_OR_RETURN(const std::string manifest_name,
                      manifestFileName(generation, sealed_manifest.digest));
  TW_RETURN_IF_ERROR(check_deadline());
  if (auto st = rootIO_->publishImmutable(kManifestsDirectory, manifest_name, sealed_manifest.file);
      !st) {
    return base::Fail(publicationFailureLocked("publish portable vault manifest: %w", st.error()));
  }
  TW_RETURN_IF_ERROR(check_deadline());
  // The head ties the new manifest's digest to the digest of the head it replaces.
  const HeadBody body{std::string(kHeadDomain), header_.PackageID, generation,
                      sealed_manifest.digest,   headDigest_,       committed_ms};
  TW_ASSIGN_OR_RETURN(const SignedHead head, keys_->SignHead(body));
  TW_RETURN_IF_ERROR(check_deadline());

  // The head is already signed, so nothing but its replacement stands between the guard's yes and
  // the commit.
  if (guard != nullptr && !(*guard)()) {
    // The cleanup is told the manifest still in force, so that it keeps what that manifest refers
    // to. If the name or the cleanup fails, leftovers may remain and the store blocks.
    auto current = manifestFileName(manifest_.TransactionGeneration, manifestDigest_);
    if (!current || !removeUnreferencedFilesLocked(*current)) {
      commitBlocked_ = true;
      return base::Fail("portable vault commit gate cleanup failed");
    }
    return base::Fail("portable vault commit gate closed");
  }

  // Phase C: the head's rename is the commit.
  if (auto st = rootIO_->replaceHead(kHeadFileName, head.file); !st) {
    // A failure that surely left the old head in place keeps the store usable.
    return base::Fail(publicationFailureLocked("commit portable vault head: %w", st.error()));
  }
  if (!commitDeadlineAlive(deadline)) {
    // On disk the transaction stands; the store cannot adopt it any more.
    commitBlocked_ = true;
    return base::Fail(publicationOutcomeUnknown(ErrDeadlineExceeded));
  }
  records_ = std::move(next_records);
  // Must follow the move above, because it takes no argument and works from the members.
  rebuildRecordClassesLocked();
  manifest_ = std::move(manifest);
  manifestDigest_ = sealed_manifest.digest;
  // The next commit puts these two digests into its manifest and head as the previous ones.
  headDigest_ = head.digest;
  return base::Ok();
}

}  // namespace cspvault
