#ifndef COMPANION_E2EE_CSPENDPOINTCATALOG_VAULT_H_
#define COMPANION_E2EE_CSPENDPOINTCATALOG_VAULT_H_

// The followed catalog of each attachment and Companion boot, kept in the portable vault so that
// the catalog, its replay window and the progress of the handover confirmation survive restarts,
// and so that every user of one vault, in this process or another, sees one cursor. Each
// operation loads the cursor record, rebuilds a follower from it, applies the change and commits
// under an expectation on the loaded record, trying again (at most 64 times) when another writer
// got in first.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "base/result.h"
#include "companion-e2ee/cspendpointcatalog/catalog.h"
#include "companion-e2ee/cspendpointcatalog/pair_codec.h"
#include "companion-e2ee/cspvault/store.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace cspendpointcatalog {

using Epoch = std::array<uint8_t, 32>;
using WallTime = continuous::WallTime;

inline constexpr int kMaxCommitTries = 64;
inline constexpr size_t kMaxAttachments = 64;
inline constexpr size_t kSeenBatch = 128;
inline constexpr size_t kMaxSeenBatches = 4;
inline constexpr uint64_t kMaxJSONInteger = 9007199254740991;
inline constexpr std::string_view kLifecyclePurpose = "endpoint_catalog";
inline constexpr uint64_t kLifecycleSchema = 3;
inline constexpr std::string_view kCursorPurpose = "endpoint_event_cursor";
inline constexpr uint64_t kCursorSchema = 2;

inline const base::Error& ErrLifecycleBootMismatch =
    base::Sentinel("endpoint catalog Vault lifecycle boot mismatch");
inline const base::Error& ErrLifecycleLimit =
    base::Sentinel("endpoint catalog Vault lifecycle attachment limit reached");
inline const base::Error& ErrCursorMissing = base::Sentinel("endpoint Vault client cursor missing");

// The epoch that must accompany every confirmation challenge of this attachment and boot.
Epoch confirmationEpoch(const AttachmentID& attachment, const BootGeneration& boot);
// "epc1:" and 64 hexadecimal digits: the idempotency key of one confirmation.
std::string ConfirmationIdempotencyKey(const AttachmentID& attachment, const BootGeneration& boot,
                                       const Epoch& epoch, uint64_t sequence);
// "epa1:" and 64 hexadecimal digits: the idempotency key of its acknowledgement.
std::string ConfirmationAckIdempotencyKey(const AttachmentID& attachment,
                                          const BootGeneration& boot, const Epoch& epoch,
                                          uint64_t sequence);

struct vaultLifecycleEntry {
  cspendpointcatalog::AttachmentID AttachmentID{};
  bool Retired = false;

  static constexpr std::tuple kElements{&vaultLifecycleEntry::AttachmentID,
                                        &vaultLifecycleEntry::Retired};
  bool operator==(const vaultLifecycleEntry&) const = default;
};

// Every attachment activated in the vault under one Companion boot.
struct vaultLifecycleRegistry {
  std::string Domain;
  cspendpointcatalog::BootGeneration BootGeneration{};
  cspwire::List<vaultLifecycleEntry> Entries;
  uint64_t UpdatedAtUnixMS = 0;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &vaultLifecycleRegistry::Domain),
      cspwire::Field(2, "BootGeneration", &vaultLifecycleRegistry::BootGeneration),
      cspwire::Field(3, "Entries", &vaultLifecycleRegistry::Entries),
      cspwire::Field(4, "UpdatedAtUnixMS", &vaultLifecycleRegistry::UpdatedAtUnixMS),
  };
};

struct vaultSeenEvent {
  uint64_t Sequence = 0;
  cspendpointcatalog::Digest Digest{};

  static constexpr std::tuple kElements{&vaultSeenEvent::Sequence, &vaultSeenEvent::Digest};
  bool operator==(const vaultSeenEvent&) const = default;
};

// The stored follower of one attachment and boot, with the progress of its confirmation.
struct vaultClientCursor {
  std::string Domain;
  cspendpointcatalog::AttachmentID AttachmentID{};
  cspendpointcatalog::BootGeneration BootGeneration{};
  uint64_t Cursor = 0;
  uint64_t CatalogVersion = 0;
  cspendpointcatalog::Digest CatalogDigest{};
  cspwire::List<Entry> Entries;
  cspwire::List<cspwire::List<vaultSeenEvent>> SeenBatches;
  uint64_t UpdatedAtUnixMS = 0;
  Epoch ConfirmationEpoch{};
  uint64_t ConfirmedSequence = 0;
  uint64_t AcknowledgedThrough = 0;
  uint64_t ConfirmedChannelGeneration = 0;
  bool ConfirmedMobileDetachReady = false;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &vaultClientCursor::Domain),
      cspwire::Field(2, "AttachmentID", &vaultClientCursor::AttachmentID),
      cspwire::Field(3, "BootGeneration", &vaultClientCursor::BootGeneration),
      cspwire::Field(4, "Cursor", &vaultClientCursor::Cursor),
      cspwire::Field(5, "CatalogVersion", &vaultClientCursor::CatalogVersion),
      cspwire::Field(6, "CatalogDigest", &vaultClientCursor::CatalogDigest),
      cspwire::Field(7, "Entries", &vaultClientCursor::Entries),
      cspwire::Field(8, "SeenBatches", &vaultClientCursor::SeenBatches),
      cspwire::Field(9, "UpdatedAtUnixMS", &vaultClientCursor::UpdatedAtUnixMS),
      cspwire::Field(10, "ConfirmationEpoch", &vaultClientCursor::ConfirmationEpoch),
      cspwire::Field(11, "ConfirmedSequence", &vaultClientCursor::ConfirmedSequence),
      cspwire::Field(12, "AcknowledgedThrough", &vaultClientCursor::AcknowledgedThrough),
      cspwire::Field(13, "ConfirmedChannelGeneration",
                     &vaultClientCursor::ConfirmedChannelGeneration),
      cspwire::Field(14, "ConfirmedMobileDetachReady",
                     &vaultClientCursor::ConfirmedMobileDetachReady),
  };
};

cspvault::Bytes32 lifecycleRecordID();
cspvault::Bytes32 cursorRecordID(const AttachmentID& attachment, const BootGeneration& boot);
base::Status validateVaultLifecycle(const vaultLifecycleRegistry& registry);
base::Status validateVaultClientCursor(const vaultClientCursor& cursor);
base::Result<std::unique_ptr<Client>> clientFromVaultCursor(const vaultClientCursor& cursor);
vaultClientCursor vaultCursorFromClient(const Client& client, uint64_t updated_at_ms);

// What ConfirmationProgress reports.
struct Progress {
  uint64_t ChannelGeneration = 0;
  bool MobileDetachReady = false;
  bool Confirmed = false;
  bool Acknowledged = false;
};

struct VaultSeams;

// The vault-backed follower. The product session makes one per prepared handover; the catalog
// client drives it. One mutex, held for each whole operation, retries included; writers over the
// same vault meet only in the vault's expectations.
class VaultClient {
 public:
  static base::Result<std::unique_ptr<VaultClient>> NewVaultClient(cspvault::Store* store,
                                                                   WallTime now,
                                                                   const AttachmentID& attachment,
                                                                   const BootGeneration& boot);
  VaultClient(const VaultClient&) = delete;
  VaultClient& operator=(const VaultClient&) = delete;

  base::Status Apply(const Event& event);
  base::Status ApplySnapshot(uint64_t expected_cursor, const cspendpointcatalog::Snapshot& snapshot,
                             WallTime now);
  base::Result<cspendpointcatalog::Snapshot> Snapshot();
  base::Status CommitConfirmation(const Epoch& epoch, uint64_t sequence, uint64_t catalog_version,
                                  const Digest& catalog_digest, uint64_t channel_generation,
                                  bool mobile_detach_ready, WallTime now);
  base::Result<Progress> ConfirmationProgress(const Epoch& epoch, uint64_t sequence);
  base::Status CommitAcknowledgement(const Epoch& epoch, uint64_t sequence, WallTime now);

 private:
  struct loaded {
    vaultClientCursor cursor;
    cspvault::Expectation expectation;
  };

  friend base::Result<std::unique_ptr<VaultClient>> NewVaultClientForTesting(
      cspvault::Store* store, WallTime now, const AttachmentID& attachment,
      const BootGeneration& boot, VaultSeams seams);

  VaultClient(cspvault::Store* store, const AttachmentID& attachment, const BootGeneration& boot,
              std::function<void()> before_commit)
      : store_(store),
        attachment_(attachment),
        boot_(boot),
        before_commit_(std::move(before_commit)) {}
  static base::Result<std::unique_ptr<VaultClient>> make(cspvault::Store* store, WallTime now,
                                                         const AttachmentID& attachment,
                                                         const BootGeneration& boot,
                                                         std::function<void()> before_commit);

  base::Result<std::optional<loaded>> load();
  base::Status commitCursor(WallTime now, const loaded& from, const vaultClientCursor& cursor);
  base::Status commit(const cspvault::Transaction& transaction);
  base::Status initialize(WallTime now);
  // Runs `attempt` until it ends other than in an expectation conflict, at most 64 times.
  base::Status retry(const base::Error& exhausted, const std::function<base::Status()>& attempt);

  std::mutex mu_;
  cspvault::Store* store_;
  AttachmentID attachment_;
  BootGeneration boot_;
  std::function<void()> before_commit_;
};

}  // namespace cspendpointcatalog

#endif  // COMPANION_E2EE_CSPENDPOINTCATALOG_VAULT_H_
