// Reads from memory, process scopes and garbage collection.

#include <set>

#include "companion-e2ee/cspvault/file_names.h"
#include "companion-e2ee/cspvault/purpose.h"
#include "companion-e2ee/cspvault/store.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace cspvault {
namespace {

constexpr size_t kMaxGetMany = 64;
// Used for three separate limits in GetManySelected: the ids asked for, the candidates shown to
// the filter, and the final selection.
constexpr size_t kSelectedBound = 130;
constexpr size_t kMaxClasses = 8;
constexpr size_t kMaxScopeName = 128;
constexpr size_t kMaxScopes = 16;
constexpr size_t kMaxEligibilities = 64;

}  // namespace

// Wrong length, closed store, blocked store and unknown id all give nullopt. A caller that must
// tell a closed or blocked store from a missing record can use GetMany, which returns an error for
// those two. The result is a copy and stays valid after the lock is released.
std::optional<LoadedRecord> Store::Get(base::ByteSpan record_id) const {
  if (record_id.size() != 32) return std::nullopt;
  Bytes32 id{};
  std::copy(record_id.begin(), record_id.end(), id.begin());
  std::shared_lock lock(mu_);
  if (closedLocked() || commitBlocked_) return std::nullopt;
  const auto it = records_.find(id);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

// All lookups happen under one shared lock, so the records come from a single state of the store.
// Unknown ids are left out without an error and repeated ids collapse: asking for A, A and B with
// B unknown returns A alone.
base::Result<std::map<Bytes32, LoadedRecord>> Store::GetMany(
    const std::vector<Bytes32>& ids) const {
  // Counts the ids as passed, before repeats collapse, so the same id given 65 times is refused.
  if (ids.empty() || ids.size() > kMaxGetMany) {
    return base::Fail("bounded coherent Vault read required");
  }
  for (const Bytes32& id : ids) {
    if (AllZero(id)) return base::Fail("coherent Vault read record rejected");
  }
  std::shared_lock lock(mu_);
  if (closedLocked()) return base::Fail("portable vault is closed");
  if (commitBlocked_) return base::Fail(ErrPublicationOutcomeUnknown);
  std::map<Bytes32, LoadedRecord> result;
  for (const Bytes32& id : ids) {
    if (const auto it = records_.find(id); it != records_.end()) result.emplace(id, it->second);
  }
  return result;
}

base::Result<CoherentSelectedSnapshot> Store::GetManySelected(
    const std::vector<Bytes32>& ids, const std::vector<RecordClass>& classes,
    const SelectionFilter& filter) const {
  if (ids.empty() || ids.size() > kSelectedBound || classes.empty() ||
      classes.size() > kMaxClasses || !filter) {
    return base::Fail("bounded coherent selected Vault read required");
  }
  // A class given twice is walked once; otherwise its rejected records would go through the filter
  // again and count twice as candidates.
  std::set<RecordClass> distinct_classes;
  for (const RecordClass& record_class : classes) {
    if (!ValidPurpose(record_class.Purpose) || record_class.SchemaVersion == 0 ||
        record_class.SchemaVersion > kMaxGeneration) {
      return base::Fail("coherent selected Vault class rejected");
    }
    distinct_classes.insert(record_class);
  }
  std::shared_lock lock(mu_);
  if (closedLocked()) return base::Fail("portable vault is closed");
  if (commitBlocked_) return base::Fail(ErrPublicationOutcomeUnknown);

  // The requested records first.
  CoherentSelectedSnapshot snapshot;
  std::set<Bytes32> selected;
  for (const Bytes32& id : ids) {
    if (AllZero(id)) return base::Fail("coherent Vault read record rejected");
    if (selected.insert(id).second && selected.size() > kSelectedBound) {
      return base::Fail("coherent Vault read exceeds bound");
    }
    // An id without a record still stays in the selected set and uses up part of the bound.
    if (const auto it = records_.find(id); it != records_.end()) {
      snapshot.Records.emplace(id, it->second);
    }
  }

  size_t candidates = 0;
  for (const RecordClass& record_class : distinct_classes) {
    const auto members = recordClasses_.find(record_class);
    if (members == recordClasses_.end()) continue;
    for (const Bytes32& id : members->second) {
      if (selected.contains(id)) continue;
      // Counts candidates whether the filter accepts them or not, which bounds the work done under
      // the lock. With 100 ids requested, the 31st accepted candidate makes 131 selected and fails
      // the later check, though only 31 candidates were seen.
      if (++candidates > kSelectedBound) {
        return base::Fail("coherent selected Vault candidate set exceeds bound");
      }
      // at() throws for an unknown id, so records_ and recordClasses_ must change together under
      // the exclusive lock.
      LoadedRecord copy = records_.at(id);
      // The filter runs while mu_ is held, so it must not call back into this store. An error from
      // it ends the whole read and no partial snapshot is returned.
      TW_ASSIGN_OR_RETURN(const bool accepted, filter(id, copy));
      if (!accepted) continue;
      selected.insert(id);
      if (selected.size() > kSelectedBound) {
        return base::Fail("coherent selected Vault graph exceeds bound");
      }
      snapshot.Records.emplace(id, std::move(copy));
    }
  }
  // Copied under the same lock as the records, so manifest and records describe the same state.
  snapshot.Manifest = manifest_;
  return snapshot;
}

base::Result<std::shared_ptr<ProcessScopeValue>> Store::ProcessScope(
    std::string_view name, const ProcessScopeFactory& factory) {
  const base::Error rejected("portable vault process scope rejected");
  if (name.empty() || name.size() > kMaxScopeName || !factory) return base::Fail(rejected);
  std::shared_lock lock(mu_);
  // A blocked store still serves its process scopes.
  if (closedLocked()) return base::Fail("portable vault is closed");
  // Taken after mu_; code that needs both locks must keep this order. The shared lock keeps the
  // store from closing, while this one guards the map of scopes.
  std::lock_guard process(processMu_);
  // The first value stored under a name wins and a later factory is not called. As the lookup
  // precedes the limit, known names are still served once 16 scopes exist.
  if (const auto it = processScopes_.find(name); it != processScopes_.end()) return it->second;
  if (processScopes_.size() >= kMaxScopes) {
    return base::Fail("portable vault process scope limit reached");
  }
  // Runs under both locks, so two threads asking for one name cannot create two values, and the
  // factory must not call ProcessScope itself. A null result stores nothing, so a later call can
  // try again.
  std::shared_ptr<ProcessScopeValue> value = factory();
  if (value == nullptr) return base::Fail(rejected);
  processScopes_.emplace(std::string(name), value);
  return value;
}

// Writes a new generation whose manifest has the same entries but lacks the eligible tombstones.
// Every check comes before the first file is published, so a rejected request leaves the disk as
// it was.
base::Status Store::CollectGarbage(const std::vector<TombstoneEligibility>& eligibilities,
                                   WallTime now) {
  if (now == WallTime{} || eligibilities.empty() || eligibilities.size() > kMaxEligibilities) {
    return base::Fail("portable Vault garbage collection rejected");
  }
  // The views point into the caller's eligibilities, which must stay unchanged until the call
  // returns.
  std::map<Bytes32, std::string_view> eligible;
  for (const TombstoneEligibility& eligibility : eligibilities) {
    // The deadline itself is allowed: with a deadline of 1000 ms, a now of 999 is refused and 1000
    // passes.
    if (AllZero(eligibility.RecordID) || !ValidPurpose(eligibility.Purpose) ||
        eligibility.RetentionDeadline == WallTime{} || now < eligibility.RetentionDeadline) {
      return base::Fail("portable Vault tombstone eligibility rejected");
    }
    if (!eligible.emplace(eligibility.RecordID, eligibility.Purpose).second) {
      return base::Fail("duplicate portable Vault tombstone eligibility");
    }
  }

  std::unique_lock lock(mu_);
  if (closedLocked()) return base::Fail("portable vault is closed");
  if (commitBlocked_) return base::Fail(ErrPublicationOutcomeUnknown);
  if (manifest_.TransactionGeneration >= kMaxGeneration) {
    return base::Fail("portable vault generation exhausted");
  }
  const uint64_t generation = manifest_.TransactionGeneration + 1;
  for (const auto& [id, purpose] : eligible) {
    if (records_.contains(id)) return base::Fail("portable Vault eligible record is still live");
  }
  cspwire::List<Tombstone> remaining = cspwire::List<Tombstone>::Empty();
  for (const Tombstone& tombstone : manifest_.Tombstones) {
    Bytes32 id{};
    std::copy(tombstone.RecordID.begin(), tombstone.RecordID.end(), id.begin());
    const auto it = eligible.find(id);
    if (it == eligible.end()) {
      remaining.push_back(tombstone);
      continue;
    }
    if (tombstone.Purpose != it->second) {
      return base::Fail("portable Vault tombstone purpose mismatch");
    }
  }

  // One value serves both manifest and head, so their commit times agree.
  const uint64_t committed_ms = continuous::UnixMSOrZero(now);
  ManifestPlaintext manifest{
      std::string(kManifestDomain), header_.PackageID, generation, headDigest_, manifest_.Entries,
      std::move(remaining),         committed_ms};
  TW_ASSIGN_OR_RETURN(const SealedRecord sealed,
                      keys_->EncryptManifest(manifest, manifestDigest_, random_));
  TW_ASSIGN_OR_RETURN(const std::string manifest_name, manifestFileName(generation, sealed.digest));
  // The manifest is published first. Until the head is replaced, the old head still names the old
  // manifest, so stopping between the two steps leaves the previous generation in force.
  if (auto st = rootIO_->publishImmutable(kManifestsDirectory, manifest_name, sealed.file); !st) {
    return base::Fail(
        publicationFailureLocked("publish compacted portable vault manifest: %w", st.error()));
  }
  const HeadBody body{std::string(kHeadDomain),
                      header_.PackageID,
                      generation,
                      sealed.digest,
                      headDigest_,
                      committed_ms};
  TW_ASSIGN_OR_RETURN(const SignedHead head, keys_->SignHead(body));
  if (auto st = rootIO_->replaceHead(kHeadFileName, head.file); !st) {
    return base::Fail(
        publicationFailureLocked("commit compacted portable vault head: %w", st.error()));
  }
  // Memory follows only once the new head is in place; the failure returns above leave these three
  // members as they were.
  manifest_ = std::move(manifest);
  manifestDigest_ = sealed.digest;
  headDigest_ = head.digest;
  // Must come last: while the old head was in force, it still needed the old manifest. An error
  // from here reaches the caller although the new generation is already committed.
  return removeUnreferencedFilesLocked(manifest_name);
}

}  // namespace cspvault
