/*
 * Keeps a package's connection intakes and attempts in the vault as a fixed set of records: one
 * intake set, one attempt index, and chunks that the index describes by length and hash. A change
 * loads and checks the whole namespace as a snapshot, edits it in memory, encodes the new records
 * and commits them with expectations drawn from the records as loaded. Recovery after a restart
 * follows that path under the mutex and closes what an earlier process left open. The high-water
 * marks in memory are dropped together with the intakes and attempts they belong to.
 */
#include "companion-e2ee/csplinkruntime/connection_attempt_store.h"

#include <algorithm>
#include <set>

#include "base/primitives/hash.h"
#include "companion-e2ee/csplinkruntime/connection_errors.h"
#include "companion-e2ee/cspvault/formats.h"
#include "companion-e2ee/cspwire/exact.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace csplinkruntime {
namespace {

// Lets the manifest checks in decodeNamespace pass over entries that other users of the same vault
// have filed under their own purposes.
bool ownPurpose(std::string_view purpose) {
  return purpose == kIntakePurpose || purpose == kAttemptIndexPurpose ||
         purpose == kAttemptChunkPurpose;
}

// Gives an all-zero ID for input of the wrong length, so callers must also test the size, as those
// in this file do.
Id idOf(base::ByteSpan bytes) {
  Id id{};
  if (bytes.size() == id.size()) std::copy(bytes.begin(), bytes.end(), id.begin());
  return id;
}

}  // namespace

// Accepts a vault only if its header carries the exact format and key derivation settings this
// code expects. The boot ID must not be zero, because collectExpired uses it to tell this
// process's intakes from older ones. The vault and random pointers are kept as given, so both must
// outlive the store; a null random selects the system source.
base::Result<std::unique_ptr<connectionAttemptStore>> newConnectionAttemptStore(
    cspvault::Store* vault, base::RandomSource* random, const Id& process_boot_id) {
  if (vault == nullptr || !nonZero(process_boot_id)) return std::unexpected(ErrStoreRejected);
  const cspvault::Header h = vault->Header();
  if (h.Domain != cspvault::kHeaderDomain || h.Version != 1 || h.PackageID.size() != 32 ||
      h.KDF != cspvault::kKdfName || h.TimeCost != cspvault::kTimeCost ||
      h.MemoryKiB != cspvault::kMemoryKiB || h.Parallelism != cspvault::kParallelism ||
      h.MasterSalt.size() != 16 || h.HeaderGeneration != 1 || h.CreatedAtMS > kMaxSigned ||
      !nonZero(idOf(h.PackageID))) {
    return std::unexpected(ErrVaultRejected);
  }
  std::unique_ptr<connectionAttemptStore> store(new connectionAttemptStore());
  store->vault_ = vault;
  store->packageID_ = idOf(h.PackageID);
  store->processBootID_ = process_boot_id;
  store->random_ = random != nullptr ? random : &base::SystemRandom();
  return store;
}

// Record IDs are derived from the package ID, and for chunks also from the slot, so a reopened
// package finds its records without a stored list of them.
Id connectionAttemptStore::intakeRecordID() const { return intakeRecordIDOf(packageID_); }
Id connectionAttemptStore::attemptIndexRecordID() const {
  return attemptIndexRecordIDOf(packageID_);
}
std::vector<Id> connectionAttemptStore::allRecordIDs() const { return allRecordIDsOf(packageID_); }

// The filter accepts whatever the vault selects, because the records can be judged only as a set;
// decodeNamespace does that.
base::Result<connectionStateSnapshot> connectionAttemptStore::load() const {
  const std::vector<Id> ids = allRecordIDs();
  auto selected = vault_->GetManySelected(
      ids,
      {{std::string(kIntakePurpose), kConnectionSchemaVersion},
       {std::string(kAttemptIndexPurpose), kConnectionSchemaVersion},
       {std::string(kAttemptChunkPurpose), kConnectionSchemaVersion}},
      [](const cspvault::Bytes32&, const cspvault::LoadedRecord&) -> base::Result<bool> {
        return true;
      });
  if (!selected) return std::unexpected(selected.error());
  return decodeNamespace(std::move(*selected));
}

// Fails on the first thing out of place and never skips or repairs a record. An empty namespace is
// valid, and so is one that holds only the intake set.
base::Result<connectionStateSnapshot> connectionAttemptStore::decodeNamespace(
    cspvault::CoherentSelectedSnapshot selected) const {
  const std::vector<Id> ids = allRecordIDs();
  const std::set<Id> known(ids.begin(), ids.end());
  for (const auto& [id, record] : selected.Records) {
    if (!known.contains(id)) return std::unexpected(ErrUnexpectedRecord);
  }
  // The manifest is checked as well as the records, because an entry with one of our purposes but
  // an unknown ID or another schema version was not among the records asked for.
  for (const auto& entry : selected.Manifest.Entries) {
    if (!ownPurpose(entry.Purpose)) continue;
    if (entry.RecordID.size() != 32 || !known.contains(idOf(entry.RecordID)) ||
        entry.SchemaVersion != kConnectionSchemaVersion) {
      return std::unexpected(ErrUnexpectedClass);
    }
  }
  // commitLocked only puts records, so a tombstone under one of these purposes means that
  // something else removed one, and the namespace is refused.
  for (const auto& tombstone : selected.Manifest.Tombstones) {
    if (ownPurpose(tombstone.Purpose)) return std::unexpected(ErrRetired);
  }

  connectionStateSnapshot snapshot;
  // The loaded records stay in the snapshot because expectations() needs their generations and
  // digests at commit time.
  snapshot.records = std::move(selected.Records);
  snapshot.intakes.Domain = std::string(kIntakeSetDomain);
  snapshot.intakes.Version = 1;

  // Ties a record to this package, its slot and its purpose, so a well-formed record from another
  // package or position is refused. The sizes are tested next to idOf because idOf hides a wrong
  // length.
  auto aadValid = [&](const cspvault::LoadedRecord& r, const Id& id, std::string_view purpose) {
    const cspvault::RecordAAD& a = r.AAD;
    return a.Domain == cspvault::kRecordDomain && a.Version == 1 &&
           idOf(a.PackageID) == packageID_ && a.PackageID.size() == 32 && a.RecordID.size() == 32 &&
           idOf(a.RecordID) == id && a.Purpose == purpose &&
           a.SchemaVersion == kConnectionSchemaVersion && a.RecordGeneration != 0 &&
           !r.Plaintext.empty();
  };

  // Decoding relies on the order of allRecordIDs: the intake set first, then the attempt index,
  // then the chunks by slot.
  if (auto it = snapshot.records.find(ids[0]); it != snapshot.records.end()) {
    connectionIntakeSet set;
    if (!aadValid(it->second, ids[0], kIntakePurpose) ||
        !cspwire::UnmarshalExact(it->second.Plaintext, set) || !validateIntakeSet(set)) {
      return std::unexpected(ErrIntakeGraph);
    }
    snapshot.intakes = std::move(set);
    snapshot.intakeExists = true;
  }

  size_t chunks = 0;
  // The index and its chunks exist together or not at all. The encoder writes every slot, even an
  // empty one, so a partial set cannot come from a complete write.
  for (size_t s = 0; s < kChunkSlots; ++s) chunks += snapshot.records.contains(ids[2 + s]) ? 1 : 0;
  auto index_it = snapshot.records.find(ids[1]);
  if (index_it == snapshot.records.end() && chunks == 0) return snapshot;
  if (index_it == snapshot.records.end() || chunks != kChunkSlots ||
      !aadValid(index_it->second, ids[1], kAttemptIndexPurpose)) {
    return std::unexpected(ErrGraphIncomplete);
  }
  connectionAttemptIndex index;
  const std::vector<Id> chunk_ids(ids.begin() + 2, ids.end());
  if (!cspwire::UnmarshalExact(index_it->second.Plaintext, index)) {
    return std::unexpected(ErrIndex);
  }
  if (auto valid = validateAttemptIndex(index, chunk_ids); !valid) {
    return std::unexpected(valid.error());
  }
  // Starts with the index's own length, because EncodedMetadataBytes covers the index as well as
  // the chunks.
  uint64_t total = index_it->second.Plaintext.size();
  for (size_t s = 0; s < kChunkSlots; ++s) {
    const cspvault::LoadedRecord& r = snapshot.records.at(chunk_ids[s]);
    const connectionAttemptChunkDescriptor& d = index.Chunks[s];
    // The chunk must be the very one the index was written for, and this is settled before its
    // contents are decoded.
    if (!aadValid(r, chunk_ids[s], kAttemptChunkPurpose) || d.Slot != s ||
        d.RecordID != chunk_ids[s] || d.PlaintextLength != r.Plaintext.size() ||
        d.PlaintextSHA256 != primitives::Sha256(r.Plaintext)) {
      return std::unexpected(ErrChunkProof);
    }
    connectionAttemptChunk chunk;
    if (!cspwire::UnmarshalExact(r.Plaintext, chunk) || !validateAttemptChunk(chunk, s)) {
      return std::unexpected(ErrChunk);
    }
    // Appending in slot order restores the sequence that encodeAttemptGraph split.
    for (auto& attempt : chunk.Records.Mutable()) snapshot.attempts.push_back(std::move(attempt));
    total += r.Plaintext.size();
  }
  // The sequence is validated again over the joined list, since the check of a single chunk cannot
  // see across chunk borders.
  if (total != index.EncodedMetadataBytes || total > kMaxMetadataBytes ||
      snapshot.attempts.size() != index.EntryCount || snapshot.attempts.size() > kMaxAttempts ||
      !validateAttemptSequence(snapshot.attempts)) {
    return std::unexpected(ErrMetadata);
  }
  snapshot.attemptRevision = index.Revision;
  snapshot.attemptsExist = true;
  return snapshot;
}

base::Result<base::SecureBytes> connectionAttemptStore::encodeIntakeSet(
    const connectionIntakeSet& set) const {
  if (!validateIntakeSet(set)) return std::unexpected(ErrIntakeSet);
  base::SecureBytes out;
  if (!cspwire::MarshalExactTo(set, out) || out.empty() || out.size() > kMaxRecordBytes) {
    return std::unexpected(ErrIntakeCapacity);
  }
  return out;
}

// Returns the index first and then all chunks in slot order, so that one commit replaces the whole
// graph. Callers pass the loaded revision plus one.
base::Result<std::vector<cspvault::Put>> connectionAttemptStore::encodeAttemptGraph(
    const std::vector<connectionAttemptRecord>& attempts, uint64_t revision) const {
  if (revision < 1 || revision > kMaxSigned || attempts.size() > kMaxAttempts ||
      !validateAttemptSequence(attempts)) {
    return std::unexpected(ErrGraphRejected);
  }
  // Place 0 is held for the index, which cannot be encoded until the length and hash of every
  // chunk are known.
  std::vector<cspvault::Put> puts(1);
  connectionAttemptIndex index;
  index.Domain = std::string(kAttemptIndexDomain);
  index.Version = 1;
  index.Revision = revision;
  index.EntryCount = attempts.size();
  index.Chunks = cspwire::List<connectionAttemptChunkDescriptor>::Empty();
  uint64_t sum = 0;
  for (size_t i = 0; i < kChunkSlots; ++i) {
    connectionAttemptChunk chunk;
    chunk.Domain = std::string(kAttemptChunkDomain);
    chunk.Version = 1;
    chunk.Slot = i;
    // Clamping both ends keeps the range inside the list. If the capacity were 16 and there were
    // 20 attempts, slot 0 would take 0 to 16, slot 1 would take 16 to 20, and slot 2 would get 20
    // to 20 and stay empty.
    const size_t begin = std::min(attempts.size(), i * kChunkCapacity);
    const size_t end = std::min(attempts.size(), begin + kChunkCapacity);
    if (begin < end) {
      chunk.Records =
          std::vector<connectionAttemptRecord>(attempts.begin() + begin, attempts.begin() + end);
    }
    cspvault::Put put{attemptChunkRecordIDOf(packageID_, static_cast<uint16_t>(i)),
                      std::string(kAttemptChunkPurpose),
                      kConnectionSchemaVersion,
                      {}};
    if (!cspwire::MarshalExactTo(chunk, put.Plaintext) || put.Plaintext.empty() ||
        put.Plaintext.size() > kMaxRecordBytes) {
      return std::unexpected(ErrChunkEncoding);
    }
    // Length and hash must be read before put is moved into the list below.
    index.Chunks.push_back(
        {i, put.RecordID, put.Plaintext.size(), primitives::Sha256(put.Plaintext)});
    sum += put.Plaintext.size();
    puts.push_back(std::move(put));
  }
  // The index counts its own length, which depends on the count: settle it by re-encoding.
  base::SecureBytes encoded;
  bool settled = false;
  // Suppose the count is written as decimal digits, the chunks sum to 700 and the index takes 297
  // bytes while the count is 0. Round one sets 997, which makes the index 299 bytes; round two
  // sets 999; round three still measures 299 bytes and settles.
  for (int round = 0; round < 4 && !settled; ++round) {
    encoded.clear();
    if (!cspwire::MarshalExactTo(index, encoded) || encoded.empty() ||
        encoded.size() > kMaxRecordBytes) {
      return std::unexpected(ErrIndexEncoding);
    }
    if (encoded.size() + sum == index.EncodedMetadataBytes) {
      settled = true;
    } else {
      index.EncodedMetadataBytes = encoded.size() + sum;
    }
  }
  // If the rounds run out, the count has just been changed and encoded is one step behind it. The
  // sum test would pass then, so the fresh encoding is compared as well.
  // encodeAttemptGraphWithRoom retries on this error alone.
  base::SecureBytes again;
  if (!cspwire::MarshalExactTo(index, again) || again != encoded ||
      encoded.size() + sum != index.EncodedMetadataBytes ||
      index.EncodedMetadataBytes > kMaxMetadataBytes) {
    return std::unexpected(ErrMetadataCapacity);
  }
  puts[0] = cspvault::Put{attemptIndexRecordID(), std::string(kAttemptIndexPurpose),
                          kConnectionSchemaVersion, std::move(encoded)};
  return puts;
}

// Removes the unneeded attempt with the smallest TerminalAtMS, or returns false if there is none.
// The present is taken from the newest time found in the records and not from a clock.
bool retireOneFinishedAttempt(std::vector<connectionAttemptRecord>& attempts) {
  auto latest = [](const connectionAttemptRecord& r) {
    return std::max(r.GreatestSeenWallMS, r.TerminalAtMS);
  };
  uint64_t recorded = 0;
  for (const connectionAttemptRecord& r : attempts) recorded = std::max(recorded, latest(r));
  auto oldest = attempts.end();
  for (auto it = attempts.begin(); it != attempts.end(); ++it) {
    // The newest recorded time must survive, because recovery uses it to notice a clock set back,
    // so the attempt holding it stays. Testing ExpiresAtMS < recorded first keeps the unsigned
    // subtraction from wrapping. If the allowance were 60000 and recorded 1000000, an expiry of
    // 930000 is 70000 behind and may go, while 950000 must stay.
    const bool unneeded = it->State != kStateActive && latest(*it) < recorded &&
                          it->ExpiresAtMS < recorded && recorded - it->ExpiresAtMS > kRollbackMS;
    if (unneeded && (oldest == attempts.end() || it->TerminalAtMS < oldest->TerminalAtMS)) {
      oldest = it;
    }
  }
  if (oldest == attempts.end()) return false;
  attempts.erase(oldest);
  return true;
}

// Each retry removes one attempt, so the loop ends once the graph fits or nothing more can be
// retired. The caller's list is edited in place. Having more than kMaxAttempts entries is a
// different error and is not relieved here.
base::Result<std::vector<cspvault::Put>> connectionAttemptStore::encodeAttemptGraphWithRoom(
    std::vector<connectionAttemptRecord>& attempts, uint64_t revision) const {
  auto puts = encodeAttemptGraph(attempts, revision);
  while (!puts && base::Is(puts.error(), ErrMetadataCapacity) &&
         retireOneFinishedAttempt(attempts)) {
    puts = encodeAttemptGraph(attempts, revision);
  }
  return puts;
}

// Covers the whole namespace, including absent records and those the commit will not write, so the
// commit states everything the snapshot was based on. Pass the records as loaded, not edited ones.
std::vector<cspvault::Expectation> connectionAttemptStore::expectations(
    const std::map<Id, cspvault::LoadedRecord>& records) const {
  std::vector<cspvault::Expectation> out;
  out.reserve(kNamespaceRecords);
  for (const Id& id : allRecordIDs()) {
    cspvault::Expectation e{id, false, 0, {}};
    if (auto it = records.find(id); it != records.end()) {
      e.Exists = true;
      e.RecordGeneration = it->second.AAD.RecordGeneration;
      e.CommittedDigest = it->second.Digest;
    }
    out.push_back(e);
  }
  return out;
}

base::Result<connectionIntakeHandle> intakeHandle(const Id& connection_info_id,
                                                  const Id& attempt_id, const Id& process_boot_id,
                                                  uint64_t deadline) {
  // The records hold the deadline unsigned and the handle holds it signed, so the range is checked
  // before the cast.
  if (deadline > kMaxSigned) return std::unexpected(ErrHandle);
  return connectionIntakeHandle{connection_info_id, attempt_id, process_boot_id,
                                static_cast<int64_t>(deadline)};
}

// Tells whether an attempt came from this same connection information. The attempt's own ID and
// state are not compared, so a match does not mean it is still active.
bool attemptMatchesProjection(const connectionAttemptRecord& a, const connectionProjection& p) {
  return a.ConnectionInfoID == p.ConnectionInfoID && a.EnvelopeSHA256 == p.EnvelopeSHA256 &&
         a.RouteHandle == p.RouteHandle && a.CompanionBindingSHA256 == p.CompanionBindingSHA256 &&
         a.ExpiresAtMS == p.ExpiresAtMS && a.RegistryBundleRevision == p.RegistryBundleRevision &&
         a.RegistryBundleSHA256 == p.RegistryBundleSHA256;
}

// The sum with kRetentionMS is not checked for overflow here, so the caller must bound t first, as
// recovery does with kMaxTerminalMS.
void makeTerminal(connectionAttemptRecord& attempt, std::string_view state, uint64_t t) {
  attempt.State = std::string(state);
  attempt.TerminalAtMS = t;
  attempt.RetainUntilMS = t + kRetentionMS;
}

// Edits the snapshot only; the caller has to commit it. An expiry, deadline or retention time
// equal to the present still counts as live.
void connectionAttemptStore::collectExpired(connectionStateSnapshot& snapshot, uint64_t now_ms,
                                            int64_t continuous_now) {
  if (!snapshot.intakes.Records.IsNull()) {
    auto& intakes = snapshot.intakes.Records.Mutable();
    std::erase_if(intakes, [&](const connectionIntakeRecord& r) {
      // A continuous_now of zero or less turns off the deadline test, for callers such as recovery
      // that have no continuous reading to offer.
      const bool keep = r.ProcessBootID == processBootID_ && r.ExpiresAtMS >= now_ms &&
                        (continuous_now <= 0 ||
                         r.EffectiveContinuousDeadline >= static_cast<uint64_t>(continuous_now));
      if (!keep) continuousHighWater_.erase(r.AttemptID);
      return !keep;
    });
  }
  std::erase_if(snapshot.attempts, [&](const connectionAttemptRecord& r) {
    // An active attempt is kept however old it is; it has to be made terminal before its retention
    // time counts.
    const bool keep = r.State == kStateActive || r.RetainUntilMS >= now_ms;
    if (!keep) continuousHighWater_.erase(r.AttemptID);
    return !keep;
  });
}

// Call with mu held. The snapshot supplies what was loaded and puts supplies what replaces it, so
// edits to the snapshot that were not encoded into puts are not stored.
base::Status connectionAttemptStore::commitLocked(const connectionStateSnapshot& snapshot,
                                                  std::vector<cspvault::Put> puts,
                                                  continuous::WallTime stamp) {
  cspvault::Transaction t;
  t.Puts = std::move(puts);
  t.Expectations = expectations(snapshot.records);
  t.Timestamp = stamp;
  return vault_->Commit(t);
}

base::Result<cspvault::Put> connectionAttemptStore::intakeSetPut(
    const connectionIntakeSet& set) const {
  auto encoded = encodeIntakeSet(set);
  if (!encoded) return std::unexpected(encoded.error());
  return cspvault::Put{intakeRecordID(), std::string(kIntakePurpose), kConnectionSchemaVersion,
                       std::move(*encoded)};
}

// The revision is raised in the snapshot itself, so after a failed encoding or commit the snapshot
// is ahead of the vault and should be dropped, not reused. The caller chooses the error for a
// used-up revision.
base::Status connectionAttemptStore::writeIntakesLocked(connectionStateSnapshot& snapshot,
                                                        continuous::WallTime stamp,
                                                        const base::Error& exhausted) {
  if (snapshot.intakes.Revision >= kMaxSigned) return std::unexpected(exhausted);
  snapshot.intakes.Revision += 1;
  auto put = intakeSetPut(snapshot.intakes);
  if (!put) return std::unexpected(put.error());
  std::vector<cspvault::Put> puts;
  puts.push_back(std::move(*put));
  return commitLocked(snapshot, std::move(puts), stamp);
}

// Unlike the intake writer, this leaves the snapshot's revision as loaded and puts the next one
// only into the encoded index. The attempt list may come back shorter if room had to be made.
base::Status connectionAttemptStore::writeAttemptsLocked(connectionStateSnapshot& snapshot,
                                                         continuous::WallTime stamp) {
  if (snapshot.attemptRevision >= kMaxSigned) {
    return std::unexpected(ErrAttemptRevisionExhausted);
  }
  auto puts = encodeAttemptGraphWithRoom(snapshot.attempts, snapshot.attemptRevision + 1);
  if (!puts) return std::unexpected(puts.error());
  return commitLocked(snapshot, std::move(*puts), stamp);
}

// Drops all intakes, marks active attempts as failed and collects finished ones whose retention
// has passed. Returns the number of these changes, and zero means that nothing was written.
// Intakes go whatever their boot ID, so run this before the new process begins its own.
base::Result<size_t> connectionAttemptStore::recoverAfterProcessRestart(continuous::WallTime now) {
  const int64_t signed_now_ms = continuous::UnixMS(now);
  if (vault_ == nullptr || now == continuous::WallTime() || signed_now_ms < 0) {
    return std::unexpected(ErrRecoveryRejected);
  }
  const uint64_t now_ms = static_cast<uint64_t>(signed_now_ms);
  std::lock_guard lock(mu);
  auto loaded = load();
  if (!loaded) return std::unexpected(loaded.error());
  connectionStateSnapshot& s = *loaded;

  // The recovery time is never earlier than any time the namespace recorded, and a wall clock
  // set back by more than the rollback allowance stops the open.
  uint64_t t = now_ms;
  // If the allowance were 60000 and now_ms 1000000, a recorded 1040000 would lift t to 1040000,
  // while 1070000 would be refused. All records pass through here before the first edit, because
  // makeTerminal needs the final t.
  auto raise = [&](uint64_t recorded) -> base::Status {
    if (recorded > now_ms && recorded - now_ms > kRollbackMS) {
      return std::unexpected(ErrRecoveryClock);
    }
    t = std::max(t, recorded);
    return {};
  };
  for (const auto& r : s.intakes.Records) {
    if (auto ok = raise(r.GreatestSeenWallMS); !ok) return std::unexpected(ok.error());
  }
  for (const auto& a : s.attempts) {
    if (auto ok = raise(std::max(a.GreatestSeenWallMS, a.TerminalAtMS)); !ok) {
      return std::unexpected(ok.error());
    }
  }

  size_t changes = s.intakes.Records.size();
  for (const auto& r : s.intakes.Records) continuousHighWater_.erase(r.AttemptID);
  s.intakes.Records = cspwire::List<connectionIntakeRecord>::Null();
  for (auto& a : s.attempts) {
    if (a.State != kStateActive) continue;
    // Reached only when an active attempt needs a terminal time; with none, an out-of-range t does
    // not stop recovery here.
    if (t < 1 || t > kMaxTerminalMS) return std::unexpected(ErrRecoveryTime);
    makeTerminal(a, kStateFailed, t);
    ++changes;
  }
  const size_t before = s.attempts.size();
  // The intake list is already null, so this can only remove attempts. Those just failed at t are
  // retained until t + kRetentionMS and survive it.
  collectExpired(s, t, 0);
  changes += before - s.attempts.size();
  if (changes == 0) return size_t{0};

  std::vector<cspvault::Put> puts;
  // A part that exists is rewritten even if only the other one changed, and a part that was absent
  // is not created. Both go into a single commit, so recovery is never stored by halves.
  if (s.intakeExists) {
    if (s.intakes.Revision >= kMaxSigned) return std::unexpected(ErrIntakeRevisionExhausted);
    s.intakes.Revision += 1;
    auto put = intakeSetPut(s.intakes);
    if (!put) return std::unexpected(put.error());
    puts.push_back(std::move(*put));
  }
  if (s.attemptsExist) {
    if (s.attemptRevision >= kMaxSigned) return std::unexpected(ErrAttemptRevisionExhausted);
    auto graph = encodeAttemptGraphWithRoom(s.attempts, s.attemptRevision + 1);
    if (!graph) return std::unexpected(graph.error());
    for (auto& put : *graph) puts.push_back(std::move(put));
  }
  // Stamped with t and not with now, so the commit is not dated before a time the records already
  // hold. now serves only if t cannot be converted.
  const auto stamp = continuous::WallTimeOfMS(t);
  if (auto committed = commitLocked(s, std::move(puts), stamp.value_or(now)); !committed) {
    return std::unexpected(committed.error());
  }
  return changes;
}

}  // namespace csplinkruntime
