#ifndef COMPANION_E2EE_CSPLINKRUNTIME_CONNECTION_RECORDS_H_
#define COMPANION_E2EE_CSPLINKRUNTIME_CONNECTION_RECORDS_H_

// The 34 vault records of the connection-attempt namespace: one intake set, one attempt index and
// 32 attempt chunks, with the rules every one of them must keep. Only the attempt store, its tests
// and its fuzz target include this header; the rest of the package sees connection_attempt_store.h.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/result.h"
#include "companion-e2ee/cspvault/formats.h"
#include "companion-e2ee/cspwire/cbor.h"

namespace csplinkruntime {

using Id = std::array<uint8_t, 32>;

inline constexpr std::string_view kIntakeDomain = "TW phone-free connection intake v1";
inline constexpr std::string_view kAttemptDomain = "TW phone-free connection attempt v1";
inline constexpr std::string_view kIntakeSetDomain = "TW Link connection intake set v1";
inline constexpr std::string_view kAttemptChunkDomain = "TW Link connection attempt chunk v1";
inline constexpr std::string_view kAttemptIndexDomain = "TW Link connection attempt index v1";

inline constexpr std::string_view kIntakePurpose = "connection_intake";
inline constexpr std::string_view kAttemptIndexPurpose = "connection_attempt_index";
inline constexpr std::string_view kAttemptChunkPurpose = "connection_attempt_chunk";
inline constexpr uint64_t kConnectionSchemaVersion = 1;

inline constexpr std::string_view kStateActive = "active";
inline constexpr std::string_view kStateConnected = "terminal_connected";
inline constexpr std::string_view kStateFailed = "terminal_failed";

// How long a finished attempt is kept: 395 days, so that its connection information and route
// handle stay spent for longer than any connection information lives.
inline constexpr uint64_t kRetentionMS = 34128000000;
inline constexpr uint64_t kMaxSigned = 0x7FFFFFFFFFFFFFFF;
inline constexpr uint64_t kMaxTerminalMS = kMaxSigned - kRetentionMS;
// How far the wall clock may stand behind a time already recorded.
inline constexpr uint64_t kRollbackMS = 120000;

inline constexpr size_t kChunkSlots = 32;
inline constexpr size_t kChunkCapacity = 128;
inline constexpr size_t kMaxIntakes = 64;
inline constexpr size_t kMaxAttempts = 4096;
inline constexpr size_t kMaxRecordBytes = 65520;
inline constexpr uint64_t kMaxMetadataBytes = 1048576;
// The intake set, the index and the chunks.
inline constexpr size_t kNamespaceRecords = 2 + kChunkSlots;

// One received connection information that the Registry has not confirmed yet.
struct connectionIntakeRecord {
  std::string Domain;
  Id ConnectionInfoID{};
  Id EnvelopeSHA256{};
  Id RouteHandle{};
  Id CompanionBindingSHA256{};
  Id ProcessBootID{};
  Id AttemptID{};
  uint64_t FirstReceivedWallMS = 0;
  uint64_t GreatestSeenWallMS = 0;
  uint64_t ExpiresAtMS = 0;
  uint64_t EffectiveContinuousDeadline = 0;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &connectionIntakeRecord::Domain),
      cspwire::Field(2, "ConnectionInfoID", &connectionIntakeRecord::ConnectionInfoID),
      cspwire::Field(3, "EnvelopeSHA256", &connectionIntakeRecord::EnvelopeSHA256),
      cspwire::Field(4, "RouteHandle", &connectionIntakeRecord::RouteHandle),
      cspwire::Field(5, "CompanionBindingSHA256", &connectionIntakeRecord::CompanionBindingSHA256),
      cspwire::Field(6, "ProcessBootID", &connectionIntakeRecord::ProcessBootID),
      cspwire::Field(7, "AttemptID", &connectionIntakeRecord::AttemptID),
      cspwire::Field(8, "FirstReceivedWallMS", &connectionIntakeRecord::FirstReceivedWallMS),
      cspwire::Field(9, "GreatestSeenWallMS", &connectionIntakeRecord::GreatestSeenWallMS),
      cspwire::Field(10, "ExpiresAtMS", &connectionIntakeRecord::ExpiresAtMS),
      cspwire::Field(11, "EffectiveContinuousDeadline",
                     &connectionIntakeRecord::EffectiveContinuousDeadline),
  };
  bool operator==(const connectionIntakeRecord&) const = default;
};

// One connection attempt the Registry confirmed: active, or finished and retained.
struct connectionAttemptRecord {
  std::string Domain;
  Id ConnectionInfoID{};
  Id EnvelopeSHA256{};
  Id RouteHandle{};
  Id CompanionBindingSHA256{};
  Id ProcessBootID{};
  Id AttemptID{};
  uint64_t FirstReceivedWallMS = 0;
  uint64_t GreatestSeenWallMS = 0;
  uint64_t ExpiresAtMS = 0;
  uint64_t EffectiveContinuousDeadline = 0;
  uint64_t RegistryBundleRevision = 0;
  Id RegistryBundleSHA256{};
  std::string State;
  uint64_t TerminalAtMS = 0;
  uint64_t RetainUntilMS = 0;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &connectionAttemptRecord::Domain),
      cspwire::Field(2, "ConnectionInfoID", &connectionAttemptRecord::ConnectionInfoID),
      cspwire::Field(3, "EnvelopeSHA256", &connectionAttemptRecord::EnvelopeSHA256),
      cspwire::Field(4, "RouteHandle", &connectionAttemptRecord::RouteHandle),
      cspwire::Field(5, "CompanionBindingSHA256", &connectionAttemptRecord::CompanionBindingSHA256),
      cspwire::Field(6, "ProcessBootID", &connectionAttemptRecord::ProcessBootID),
      cspwire::Field(7, "AttemptID", &connectionAttemptRecord::AttemptID),
      cspwire::Field(8, "FirstReceivedWallMS", &connectionAttemptRecord::FirstReceivedWallMS),
      cspwire::Field(9, "GreatestSeenWallMS", &connectionAttemptRecord::GreatestSeenWallMS),
      cspwire::Field(10, "ExpiresAtMS", &connectionAttemptRecord::ExpiresAtMS),
      cspwire::Field(11, "EffectiveContinuousDeadline",
                     &connectionAttemptRecord::EffectiveContinuousDeadline),
      cspwire::Field(12, "RegistryBundleRevision",
                     &connectionAttemptRecord::RegistryBundleRevision),
      cspwire::Field(13, "RegistryBundleSHA256", &connectionAttemptRecord::RegistryBundleSHA256),
      cspwire::Field(14, "State", &connectionAttemptRecord::State),
      cspwire::Field(15, "TerminalAtMS", &connectionAttemptRecord::TerminalAtMS),
      cspwire::Field(16, "RetainUntilMS", &connectionAttemptRecord::RetainUntilMS),
  };
  bool operator==(const connectionAttemptRecord&) const = default;
};

struct connectionIntakeSet {
  std::string Domain;
  uint64_t Version = 0;
  uint64_t Revision = 0;
  cspwire::List<connectionIntakeRecord> Records;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &connectionIntakeSet::Domain),
      cspwire::Field(2, "Version", &connectionIntakeSet::Version),
      cspwire::Field(3, "Revision", &connectionIntakeSet::Revision),
      cspwire::Field(4, "Records", &connectionIntakeSet::Records),
  };
};

struct connectionAttemptChunk {
  std::string Domain;
  uint64_t Version = 0;
  uint64_t Slot = 0;
  cspwire::List<connectionAttemptRecord> Records;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &connectionAttemptChunk::Domain),
      cspwire::Field(2, "Version", &connectionAttemptChunk::Version),
      cspwire::Field(3, "Slot", &connectionAttemptChunk::Slot),
      cspwire::Field(4, "Records", &connectionAttemptChunk::Records),
  };
};

// Encoded as an array of its four fields in this order.
struct connectionAttemptChunkDescriptor {
  uint64_t Slot = 0;
  Id RecordID{};
  uint64_t PlaintextLength = 0;
  Id PlaintextSHA256{};

  static constexpr auto kElements = std::make_tuple(
      &connectionAttemptChunkDescriptor::Slot, &connectionAttemptChunkDescriptor::RecordID,
      &connectionAttemptChunkDescriptor::PlaintextLength,
      &connectionAttemptChunkDescriptor::PlaintextSHA256);
  bool operator==(const connectionAttemptChunkDescriptor&) const = default;
};

struct connectionAttemptIndex {
  std::string Domain;
  uint64_t Version = 0;
  uint64_t Revision = 0;
  uint64_t EntryCount = 0;
  uint64_t EncodedMetadataBytes = 0;
  cspwire::List<connectionAttemptChunkDescriptor> Chunks;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &connectionAttemptIndex::Domain),
      cspwire::Field(2, "Version", &connectionAttemptIndex::Version),
      cspwire::Field(3, "Revision", &connectionAttemptIndex::Revision),
      cspwire::Field(4, "EntryCount", &connectionAttemptIndex::EntryCount),
      cspwire::Field(5, "EncodedMetadataBytes", &connectionAttemptIndex::EncodedMetadataBytes),
      cspwire::Field(6, "Chunks", &connectionAttemptIndex::Chunks),
  };
};

// The record IDs of the namespace: SHA-256 of the label, a zero byte, the package ID and, for a
// chunk, its slot as two bytes, most significant first.
Id connectionRecordID(std::string_view label, uint16_t slot, bool with_slot,
                      base::ByteSpan package_id);
Id intakeRecordIDOf(base::ByteSpan package_id);
Id attemptIndexRecordIDOf(base::ByteSpan package_id);
Id attemptChunkRecordIDOf(base::ByteSpan package_id, uint16_t slot);
// Intake set, index, chunks 0 to 31.
std::vector<Id> allRecordIDsOf(base::ByteSpan package_id);

bool nonZero(const Id& id);

base::Status validateIntake(const connectionIntakeRecord& record);
base::Status validateIntakeSet(const connectionIntakeSet& set);
base::Status validateAttempt(const connectionAttemptRecord& record);
base::Status validateAttemptSequence(const std::vector<connectionAttemptRecord>& attempts);
base::Status validateAttemptChunk(const connectionAttemptChunk& chunk, uint64_t expected_slot);
// `chunk_ids` are the 32 chunk record IDs of the package.
base::Status validateAttemptIndex(const connectionAttemptIndex& index,
                                  const std::vector<Id>& chunk_ids);

void sortIntakes(std::vector<connectionIntakeRecord>& records);
void sortAttempts(std::vector<connectionAttemptRecord>& records);

}  // namespace csplinkruntime

// A chunk descriptor is written as an array, like the vault's own manifest entries.
template <>
struct cspwire::Codec<csplinkruntime::connectionAttemptChunkDescriptor>
    : cspvault::ArrayRecordCodec<csplinkruntime::connectionAttemptChunkDescriptor> {};

#endif  // COMPANION_E2EE_CSPLINKRUNTIME_CONNECTION_RECORDS_H_
