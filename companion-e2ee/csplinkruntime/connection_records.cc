/*
 * Derives the vault record IDs of a package and checks intakes, attempts and the sets, chunks and
 * index that hold them. The functions keep no state, and the validators stop at the first broken
 * rule. Lists are checked in one pass that expects ascending connection information IDs, so an
 * unsorted list has to go through sortIntakes or sortAttempts first. Chunk and index checks cover
 * each structure alone; order and uniqueness among attempts are the work of
 * validateAttemptSequence.
 */
#include "companion-e2ee/csplinkruntime/connection_records.h"

#include <algorithm>
#include <set>

#include "base/primitives/hash.h"
#include "companion-e2ee/csplinkruntime/connection_errors.h"

namespace csplinkruntime {
namespace {

constexpr std::string_view kIntakeIDLabel = "TW Link connection intake record id v1";
constexpr std::string_view kIndexIDLabel = "TW Link connection attempt index id v1";
constexpr std::string_view kChunkIDLabel = "TW Link connection attempt chunk id v1";

// The rules keys 2 to 11 share in both kinds of record.
template <typename R>
bool commonFieldsValid(const R& r) {
  // The times form a chain, first received <= greatest seen <= expiry <= kMaxSigned, so one upper
  // bound covers all three. Equal times pass. The continuous deadline is bounded separately and
  // may be 0.
  return nonZero(r.ConnectionInfoID) && nonZero(r.EnvelopeSHA256) && nonZero(r.RouteHandle) &&
         nonZero(r.CompanionBindingSHA256) && nonZero(r.ProcessBootID) && nonZero(r.AttemptID) &&
         r.GreatestSeenWallMS >= r.FirstReceivedWallMS && r.ExpiresAtMS >= r.GreatestSeenWallMS &&
         r.ExpiresAtMS <= kMaxSigned && r.EffectiveContinuousDeadline <= kMaxSigned;
}

// The walk both lists share: ascending connection information IDs, no route handle or attempt
// ID twice.
template <typename R, typename V>
base::Status validateSequence(const std::vector<R>& records, V validate,
                              const base::Error& sequence, const base::Error& route,
                              const base::Error& identity) {
  std::set<Id> routes;
  std::set<Id> attempts;
  const R* previous = nullptr;
  for (const R& r : records) {
    // The strict comparison rejects equal IDs as well as descending ones, so no set is needed for
    // them. The first record has no predecessor, and an empty list passes.
    if (!validate(r) ||
        (previous != nullptr && !(previous->ConnectionInfoID < r.ConnectionInfoID))) {
      return base::Fail(sequence);
    }
    if (!routes.insert(r.RouteHandle).second) return base::Fail(route);
    if (!attempts.insert(r.AttemptID).second) return base::Fail(identity);
    previous = &r;
  }
  return {};
}

}  // namespace

bool nonZero(const Id& id) {
  return std::any_of(id.begin(), id.end(), [](uint8_t b) { return b != 0; });
}

Id connectionRecordID(std::string_view label, uint16_t slot, bool with_slot,
                      base::ByteSpan package_id) {
  primitives::Sha256Hasher hasher;
  // The labels differ per kind of record, so one package ID gives unrelated IDs for its intake
  // set, index and chunks.
  hasher.Update(base::ByteSpan(reinterpret_cast<const uint8_t*>(label.data()), label.size()));
  const uint8_t zero = 0;
  hasher.Update(base::ByteSpan(&zero, 1));
  hasher.Update(package_id);
  if (with_slot) {
    // Written byte by byte so that the ID does not depend on the machine's byte order: slot 31
    // gives 0x00, 0x1F.
    const uint8_t be[2] = {static_cast<uint8_t>(slot >> 8), static_cast<uint8_t>(slot)};
    hasher.Update(base::ByteSpan(be, 2));
  }
  return hasher.Final();
}

Id intakeRecordIDOf(base::ByteSpan package_id) {
  return connectionRecordID(kIntakeIDLabel, 0, false, package_id);
}
Id attemptIndexRecordIDOf(base::ByteSpan package_id) {
  return connectionRecordID(kIndexIDLabel, 0, false, package_id);
}
Id attemptChunkRecordIDOf(base::ByteSpan package_id, uint16_t slot) {
  return connectionRecordID(kChunkIDLabel, slot, true, package_id);
}

std::vector<Id> allRecordIDsOf(base::ByteSpan package_id) {
  std::vector<Id> ids;
  ids.reserve(kNamespaceRecords);
  ids.push_back(intakeRecordIDOf(package_id));
  ids.push_back(attemptIndexRecordIDOf(package_id));
  // Chunk s lands at position 2 + s, so slot 31 is the last of 34 entries. validateAttemptIndex
  // wants the 32 chunk IDs alone, without the first two.
  for (uint16_t s = 0; s < kChunkSlots; ++s) ids.push_back(attemptChunkRecordIDOf(package_id, s));
  return ids;
}

base::Status validateIntake(const connectionIntakeRecord& r) {
  if (r.Domain != kIntakeDomain || !commonFieldsValid(r)) return base::Fail(ErrIntake);
  return {};
}

base::Status validateAttempt(const connectionAttemptRecord& r) {
  if (r.Domain != kAttemptDomain || !commonFieldsValid(r) || r.RegistryBundleRevision == 0 ||
      r.RegistryBundleRevision > kMaxSigned || !nonZero(r.RegistryBundleSHA256)) {
    return base::Fail(ErrAttempt);
  }
  if (r.State == kStateActive) {
    if (r.TerminalAtMS != 0 || r.RetainUntilMS != 0) return base::Fail(ErrActiveTerminal);
    return {};
  }
  if (r.State == kStateConnected || r.State == kStateFailed) {
    // kMaxTerminalMS is kMaxSigned less kRetentionMS, so once the upper bound has passed, the sum
    // cannot exceed kMaxSigned. The terminal time may lie after ExpiresAtMS, but not before the
    // greatest time seen.
    if (r.TerminalAtMS < 1 || r.TerminalAtMS > kMaxTerminalMS ||
        r.TerminalAtMS < r.GreatestSeenWallMS || r.RetainUntilMS != r.TerminalAtMS + kRetentionMS) {
      return base::Fail(ErrRetention);
    }
    return {};
  }
  return base::Fail(ErrState);
}

base::Status validateIntakeSet(const connectionIntakeSet& set) {
  if (set.Domain != kIntakeSetDomain || set.Version != 1 || set.Revision < 1 ||
      set.Revision > kMaxSigned || set.Records.size() > kMaxIntakes) {
    return base::Fail(ErrIntakeSet);
  }
  // The lambda reduces each status to true or false, so the caller gets ErrIntakeSequence in place
  // of the record's own error.
  return validateSequence(
      set.Records.items(), [](const auto& r) { return bool(validateIntake(r)); }, ErrIntakeSequence,
      ErrIntakeRoute, ErrIntakeIdentity);
}

// Sets no limit on the number of attempts; the size limits are in validateAttemptChunk and
// validateAttemptIndex.
base::Status validateAttemptSequence(const std::vector<connectionAttemptRecord>& attempts) {
  return validateSequence(
      attempts, [](const auto& r) { return bool(validateAttempt(r)); }, ErrAttemptSequence,
      ErrAttemptRoute, ErrAttemptIdentity);
}

base::Status validateAttemptChunk(const connectionAttemptChunk& chunk, uint64_t expected_slot) {
  // The expected slot comes from the caller, so a valid chunk presented for another slot is
  // refused. 32 chunks of 128 records make up the 4096 of kMaxAttempts.
  if (chunk.Domain != kAttemptChunkDomain || chunk.Version != 1 || chunk.Slot != expected_slot ||
      chunk.Records.size() > kChunkCapacity) {
    return base::Fail(ErrChunk);
  }
  for (const auto& r : chunk.Records) {
    if (!validateAttempt(r)) return base::Fail(ErrChunk);
  }
  return {};
}

base::Status validateAttemptIndex(const connectionAttemptIndex& index,
                                  const std::vector<Id>& chunk_ids) {
  // Both sizes must be 32 before the loop below may index the two lists. EntryCount is only held
  // to its limit here, not compared with the chunks' contents.
  if (index.Domain != kAttemptIndexDomain || index.Version != 1 || index.Revision < 1 ||
      index.Revision > kMaxSigned || index.EntryCount > kMaxAttempts ||
      index.EncodedMetadataBytes > kMaxMetadataBytes || index.Chunks.size() != kChunkSlots ||
      chunk_ids.size() != kChunkSlots) {
    return base::Fail(ErrIndex);
  }
  for (size_t i = 0; i < kChunkSlots; ++i) {
    const auto& d = index.Chunks[i];
    // Descriptor i must describe slot i, so reordered or repeated slots fail. A length of 65520
    // passes and 65521 fails; the hash is only required to be nonzero, not recomputed.
    if (d.Slot != i || d.RecordID != chunk_ids[i] || d.PlaintextLength < 1 ||
        d.PlaintextLength > kMaxRecordBytes || !nonZero(d.PlaintextSHA256)) {
      return base::Fail(ErrDescriptor);
    }
  }
  return {};
}

// Puts records in the order validateSequence expects. Duplicates are kept, side by side in their
// earlier order, and validation then rejects them.
void sortIntakes(std::vector<connectionIntakeRecord>& records) {
  std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
    return a.ConnectionInfoID < b.ConnectionInfoID;
  });
}

void sortAttempts(std::vector<connectionAttemptRecord>& records) {
  std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
    return a.ConnectionInfoID < b.ConnectionInfoID;
  });
}

}  // namespace csplinkruntime
