#ifndef COMPANION_E2EE_CSPENDPOINTCATALOG_CATALOG_H_
#define COMPANION_E2EE_CSPENDPOINTCATALOG_CATALOG_H_

// The Companion's endpoint availability catalog as the link program follows it: a small set of
// named endpoints bound to one attachment and one Companion boot, changed only by numbered events
// that each announce the digest of the catalog they lead to. The follower takes an event only
// when it continues the chain exactly, so a live handover never finishes on a catalog that the
// Companion did not publish.

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspwire/cbor.h"

namespace cspendpointcatalog {

using AttachmentID = std::array<uint8_t, 32>;
using BootGeneration = std::array<uint8_t, 16>;
using Digest = std::array<uint8_t, 32>;

inline constexpr size_t kMaxEntries = 64;
inline constexpr size_t kReplayWindow = 512;
inline constexpr std::string_view kEventName = "endpoint_availability_changed";

// The follower cannot go on without a new snapshot: a gap in sequence or catalog version.
inline const base::Error& ErrSnapshotRequired =
    base::Sentinel("endpoint catalog snapshot required");
inline const base::Error& ErrEventBinding =
    base::Sentinel("endpoint availability event binding rejected");
inline const base::Error& ErrReplayConflict =
    base::Sentinel("endpoint availability event replay conflict");
inline const base::Error& ErrCatalogDigest = base::Sentinel("endpoint catalog digest rejected");
inline const base::Error& ErrSnapshotCAS = base::Sentinel("endpoint catalog snapshot CAS rejected");
inline const base::Error& ErrSnapshotDigest =
    base::Sentinel("endpoint catalog snapshot digest rejected");
inline const base::Error& ErrCatalogBody = base::Sentinel("endpoint catalog body rejected");
inline const base::Error& ErrEventBody =
    base::Sentinel("endpoint availability event body rejected");
inline const base::Error& ErrEventDigest =
    base::Sentinel("endpoint availability event digest rejected");

// One catalog line.
struct Entry {
  std::string Endpoint;
  std::string State;
  std::string Reason;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Endpoint", &Entry::Endpoint),
      cspwire::Field(2, "State", &Entry::State),
      cspwire::Field(3, "Reason", &Entry::Reason),
  };
  bool operator==(const Entry&) const = default;
};

// One availability change as the Companion published it.
struct EventBody {
  uint64_t Version = 0;
  std::string Event;
  cspendpointcatalog::AttachmentID AttachmentID{};
  cspendpointcatalog::BootGeneration BootGeneration{};
  uint64_t Sequence = 0;
  std::string Endpoint;
  std::string State;
  std::string Reason;
  uint64_t PreviousCatalogVersion = 0;
  uint64_t CatalogVersion = 0;
  cspendpointcatalog::Digest CatalogDigest{};
  uint64_t EmittedAtUnixMS = 0;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Version", &EventBody::Version),
      cspwire::Field(2, "Event", &EventBody::Event),
      cspwire::Field(3, "AttachmentID", &EventBody::AttachmentID),
      cspwire::Field(4, "BootGeneration", &EventBody::BootGeneration),
      cspwire::Field(5, "Sequence", &EventBody::Sequence),
      cspwire::Field(6, "Endpoint", &EventBody::Endpoint),
      cspwire::Field(7, "State", &EventBody::State),
      cspwire::Field(8, "Reason", &EventBody::Reason),
      cspwire::Field(9, "PreviousCatalogVersion", &EventBody::PreviousCatalogVersion),
      cspwire::Field(10, "CatalogVersion", &EventBody::CatalogVersion),
      cspwire::Field(11, "CatalogDigest", &EventBody::CatalogDigest),
      cspwire::Field(12, "EmittedAtUnixMS", &EventBody::EmittedAtUnixMS),
  };
  bool operator==(const EventBody&) const = default;
};

// The digest travels beside the body, never inside it.
struct Event {
  EventBody Body;
  cspendpointcatalog::Digest Digest{};
};

// The record whose hash is the catalog digest. An empty catalog holds null, never an empty array.
struct catalogBody {
  std::string Domain;
  cspendpointcatalog::AttachmentID AttachmentID{};
  cspendpointcatalog::BootGeneration BootGeneration{};
  uint64_t CatalogVersion = 0;
  cspwire::List<Entry> Entries;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &catalogBody::Domain),
      cspwire::Field(2, "AttachmentID", &catalogBody::AttachmentID),
      cspwire::Field(3, "BootGeneration", &catalogBody::BootGeneration),
      cspwire::Field(4, "CatalogVersion", &catalogBody::CatalogVersion),
      cspwire::Field(5, "Entries", &catalogBody::Entries),
  };
};

// The follower's complete view.
struct Snapshot {
  cspendpointcatalog::AttachmentID AttachmentID{};
  cspendpointcatalog::BootGeneration BootGeneration{};
  uint64_t HighWatermark = 0;
  uint64_t CatalogVersion = 0;
  cspendpointcatalog::Digest CatalogDigest{};
  std::vector<Entry> Entries;

  bool operator==(const Snapshot&) const = default;
};

template <size_t N>
bool allZero(const std::array<uint8_t, N>& bytes) {
  for (uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

bool validEndpointName(std::string_view name);
bool validState(std::string_view state);
bool validReason(std::string_view reason);

// The exact bytes of the catalog body that catalogDigest hashes.
base::Result<base::Bytes> catalogBodyBytes(uint64_t version, std::span<const Entry> entries,
                                           const AttachmentID& attachment,
                                           const BootGeneration& boot);
base::Result<Digest> catalogDigest(uint64_t version, std::span<const Entry> entries,
                                   const AttachmentID& attachment, const BootGeneration& boot);
base::Result<Digest> digestEvent(const EventBody& body);
base::Status validateEvent(const Event& event);
base::Status validateEventBody(const EventBody& body);
std::vector<Entry> sortedEntries(const std::map<std::string, Entry>& entries);
bool sortedUniqueEntries(std::span<const Entry> entries);

// The in-memory follower of one attachment and boot. The vault-backed cursor rebuilds one from
// its stored record for every operation (clientFromVaultCursor), so each lives for one operation;
// the mutex still guards it because the cursor copies the replay window under it.
class Client {
 public:
  // The state of a follower that a validated cursor record gives.
  struct State {
    cspendpointcatalog::AttachmentID attachment{};
    cspendpointcatalog::BootGeneration boot{};
    uint64_t cursor = 0;
    uint64_t version = 0;
    cspendpointcatalog::Digest digest{};
    std::map<std::string, Entry> entries;
    std::map<uint64_t, cspendpointcatalog::Digest> seen;
  };

  explicit Client(State state) : state_(std::move(state)) {}
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  base::Status Apply(const Event& event);
  base::Status ApplySnapshot(uint64_t expected_cursor,
                             const cspendpointcatalog::Snapshot& snapshot);
  cspendpointcatalog::Snapshot Snapshot() const;
  // The replay window, sequences ascending.
  std::vector<std::pair<uint64_t, cspendpointcatalog::Digest>> ReplayWindow() const;

 private:
  mutable std::mutex mu_;
  State state_;
};

}  // namespace cspendpointcatalog

#endif  // COMPANION_E2EE_CSPENDPOINTCATALOG_CATALOG_H_
