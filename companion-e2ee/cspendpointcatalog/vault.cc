/*
 * Keeps a follower's catalog cursor and its confirmation progress in a vault, next to one registry
 * record that says which attachments are active in the current boot. Creating a client first
 * activates its attachment in the registry and then writes a first cursor if there is none. Each
 * later change loads and validates the cursor, alters a copy and commits it under the expectation
 * taken at load, so a write by someone else in between causes a conflict and a new attempt from a
 * fresh load. The public operations hold mu_ while they do this, and nothing is cached between
 * calls.
 */
#include "companion-e2ee/cspendpointcatalog/vault.h"

#include <algorithm>
#include <utility>

#include "base/encoding.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/cspendpointcatalog/vault_testing.h"
#include "companion-e2ee/cspvault/errors.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/cspwire/label.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace cspendpointcatalog {
namespace {

// Both domains are stored inside their records and compared on validation, so changing either text
// makes records already in a vault fail to load.
constexpr std::string_view kLifecycleDomain = "TW endpoint catalog vault lifecycle v1";
constexpr std::string_view kCursorDomain = "TW endpoint catalog vault client cursor v1";

const base::Error& ErrClientRejected = base::Sentinel("endpoint catalog Vault client rejected");
// Returned once kMaxCommitTries attempts have all ended in a conflict; the other Exhausted errors
// mean the same for their own operations.
const base::Error& ErrInitExhausted =
    base::Sentinel("endpoint catalog Vault client initialization CAS exhausted");
const base::Error& ErrActivationExhausted =
    base::Sentinel("endpoint catalog Vault lifecycle activation CAS exhausted");
const base::Error& ErrLifecycleRetired = base::Sentinel("endpoint catalog Vault lifecycle retired");
const base::Error& ErrLifecycleMissing =
    base::Sentinel("endpoint catalog Vault lifecycle attachment missing");
const base::Error& ErrLifecycleUnavailable =
    base::Sentinel("endpoint catalog Vault lifecycle unavailable");
const base::Error& ErrLifecycleRecordType =
    base::Sentinel("endpoint catalog Vault lifecycle record type rejected");
const base::Error& ErrLifecycleRecord =
    base::Sentinel("endpoint catalog Vault lifecycle record rejected");
const base::Error& ErrLifecycle = base::Sentinel("endpoint catalog Vault lifecycle rejected");
const base::Error& ErrLifecycleEntries =
    base::Sentinel("endpoint catalog Vault lifecycle entries rejected");
const base::Error& ErrCursorRecordType =
    base::Sentinel("endpoint Vault cursor record type rejected");
const base::Error& ErrCursorRecord = base::Sentinel("endpoint Vault cursor rejected");
const base::Error& ErrCursor = base::Sentinel("endpoint Vault client cursor rejected");
const base::Error& ErrConfirmationCursor =
    base::Sentinel("endpoint Vault client confirmation cursor rejected");
const base::Error& ErrCursorDigest = base::Sentinel("endpoint Vault client digest rejected");
const base::Error& ErrBatch = base::Sentinel("endpoint Vault client duplicate batch rejected");
const base::Error& ErrWindow = base::Sentinel("endpoint Vault client duplicate window rejected");
const base::Error& ErrEventRejected = base::Sentinel("endpoint Vault client event rejected");
const base::Error& ErrEventExhausted = base::Sentinel("endpoint Vault client event CAS exhausted");
const base::Error& ErrSnapshotRejected = base::Sentinel("endpoint Vault client snapshot rejected");
const base::Error& ErrSnapshotExhausted =
    base::Sentinel("endpoint Vault client snapshot CAS exhausted");
const base::Error& ErrConfirmRejected =
    base::Sentinel("endpoint client confirmation commit rejected");
const base::Error& ErrConfirmCatalogChanged =
    base::Sentinel("endpoint client confirmation catalog changed");
const base::Error& ErrConfirmRegressed =
    base::Sentinel("endpoint client confirmation sequence regressed");
const base::Error& ErrConfirmExhausted =
    base::Sentinel("endpoint client confirmation CAS exhausted");
const base::Error& ErrProgressRejected =
    base::Sentinel("endpoint client confirmation progress rejected");
const base::Error& ErrProgressCursorMissing =
    base::Sentinel("endpoint client confirmation cursor missing");
const base::Error& ErrProgressMismatch =
    base::Sentinel("endpoint client confirmation progress mismatch");
const base::Error& ErrAckRejected = base::Sentinel("endpoint client acknowledgement rejected");
const base::Error& ErrAckBinding =
    base::Sentinel("endpoint client acknowledgement binding rejected");
const base::Error& ErrAckExhausted =
    base::Sentinel("endpoint client acknowledgement CAS exhausted");

// Most significant byte first and always eight bytes: 258 is appended as six zero bytes, then
// 0x01, 0x02. Record ids and idempotency keys are hashed over this form, so it must not change.
void AppendBE64(base::Bytes& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Append(base::Bytes& out, base::ByteSpan bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

std::array<uint8_t, 32> LabeledSha256(std::string_view label, base::ByteSpan payload) {
  return primitives::Sha256(cspwire::LabeledInput(label, payload));
}

// Hashes the fields in this fixed order without length prefixes, which stays unambiguous because
// each field has a fixed size. The prefix stays readable in front of the hex digest and is not
// itself hashed.
std::string KeyText(std::string_view prefix, std::string_view label, const AttachmentID& attachment,
                    const BootGeneration& boot, const Epoch& epoch, uint64_t sequence) {
  base::Bytes payload;
  Append(payload, attachment);
  Append(payload, boot);
  Append(payload, epoch);
  AppendBE64(payload, sequence);
  return std::string(prefix) + base::HexEncode(LabeledSha256(label, payload));
}

// Puts the length of each part before its bytes, so that different splits hash differently:
// without lengths, "ab" with "c" and "a" with "bc" would both give "abc". With no parts the
// payload is empty and the label alone decides the id.
cspvault::Bytes32 endpointVaultRecordID(std::string_view label,
                                        std::initializer_list<base::ByteSpan> parts) {
  base::Bytes payload;
  for (base::ByteSpan part : parts) {
    AppendBE64(payload, part.size());
    Append(payload, part);
  }
  return LabeledSha256(label, payload);
}

// An argument time: neither the zero time nor one at or before 1970.
std::optional<uint64_t> AcceptableMS(WallTime now) {
  auto ms = continuous::UsableUnixMS(now);
  if (!ms || *ms == 0) return std::nullopt;
  return ms;
}

// Both bounds are inclusive; a record whose time was left at 0 is refused.
bool ValidMS(uint64_t ms) { return ms >= 1 && ms <= continuous::kMaxUnixMS; }

// States what must still be true at commit time: that the record is absent, or that it has the
// generation and digest seen at load. Building it from anything but the record the change was
// based on would let a concurrent write be overwritten.
cspvault::Expectation ExpectationOf(const cspvault::Bytes32& id,
                                    const std::optional<cspvault::LoadedRecord>& record) {
  if (!record) return cspvault::Expectation{id, false, 0, {}};
  return cspvault::Expectation{id, true, record->AAD.RecordGeneration, record->Digest};
}

// Tells apart the one failure worth another attempt; success and all other errors give false.
bool Conflict(const base::Status& status) {
  return !status && base::Is(status.error(), cspvault::ErrExpectationConflict);
}

// The record is kept beside the decoded registry because its generation and digest are needed
// later for the commit expectation.
struct loadedLifecycle {
  vaultLifecycleRegistry registry;
  cspvault::LoadedRecord record;
};

// An absent record is an empty optional and not an error, so that activation can create the first
// one. A record that is present but of another type, or that does not decode and validate, is an
// error, and activation then stops rather than replacing it.
base::Result<std::optional<loadedLifecycle>> loadVaultLifecycle(cspvault::Store& store) {
  auto record = store.Get(lifecycleRecordID());
  if (!record) return std::optional<loadedLifecycle>();
  if (record->AAD.Purpose != kLifecyclePurpose || record->AAD.SchemaVersion != kLifecycleSchema) {
    return base::Fail(ErrLifecycleRecordType);
  }
  vaultLifecycleRegistry registry;
  if (!cspwire::UnmarshalExact(record->Plaintext, registry) || !validateVaultLifecycle(registry)) {
    return base::Fail(ErrLifecycleRecord);
  }
  return std::optional<loadedLifecycle>(loadedLifecycle{std::move(registry), std::move(*record)});
}

// The pointer leads into the registry passed in, so it is valid only while that registry lives and
// its entries are not changed. Null means the attachment is not listed.
const vaultLifecycleEntry* FindEntry(const vaultLifecycleRegistry& registry,
                                     const AttachmentID& attachment) {
  for (const vaultLifecycleEntry& entry : registry.Entries) {
    if (entry.AttachmentID == attachment) return &entry;
  }
  return nullptr;
}

// Checks that the attachment is active now and returns the expectation that keeps this true until
// commit: if the registry is written in between, for instance to retire the attachment, the
// transaction using it conflicts. A registry of another boot counts as unavailable, just like none
// at all.
base::Result<cspvault::Expectation> activeVaultLifecycleExpectation(cspvault::Store& store,
                                                                    const AttachmentID& attachment,
                                                                    const BootGeneration& boot) {
  TW_ASSIGN_OR_RETURN(auto loaded, loadVaultLifecycle(store));
  if (!loaded || loaded->registry.BootGeneration != boot) {
    return base::Fail(ErrLifecycleUnavailable);
  }
  const vaultLifecycleEntry* entry = FindEntry(loaded->registry, attachment);
  if (!entry) return base::Fail(ErrLifecycleMissing);
  if (entry->Retired) return base::Fail(ErrLifecycleRetired);
  return ExpectationOf(lifecycleRecordID(), loaded->record);
}

// The version, the cursor and the confirmation fields are left at their defaults, so the digest
// passed in has to be that of an empty catalog at version 0 for the record to validate when
// loaded.
vaultClientCursor FirstCursor(const AttachmentID& attachment, const BootGeneration& boot,
                              const Digest& digest, uint64_t now_ms) {
  return vaultClientCursor{.Domain = std::string(kCursorDomain),
                           .AttachmentID = attachment,
                           .BootGeneration = boot,
                           .CatalogDigest = digest,
                           .Entries = cspwire::List<Entry>::Empty(),
                           .SeenBatches = cspwire::List<cspwire::List<vaultSeenEvent>>::Empty(),
                           .UpdatedAtUnixMS = now_ms};
}

// A Client knows nothing of confirmations, so a cursor rebuilt from one has lost them. Without
// this copy, the next event or snapshot would wipe out the stored progress.
void CopyConfirmation(const vaultClientCursor& from, vaultClientCursor& to) {
  to.ConfirmationEpoch = from.ConfirmationEpoch;
  to.ConfirmedSequence = from.ConfirmedSequence;
  to.AcknowledgedThrough = from.AcknowledgedThrough;
  to.ConfirmedChannelGeneration = from.ConfirmedChannelGeneration;
  to.ConfirmedMobileDetachReady = from.ConfirmedMobileDetachReady;
}

// With Confirmed, this makes the confirmation fields all or nothing: a cursor must match one of
// the two. An epoch stored with ConfirmedSequence 0, for example, matches neither and is rejected.
bool NothingConfirmed(const vaultClientCursor& c) {
  return allZero(c.ConfirmationEpoch) && c.ConfirmedSequence == 0 && c.AcknowledgedThrough == 0 &&
         c.ConfirmedChannelGeneration == 0 && !c.ConfirmedMobileDetachReady;
}

// The epoch is recomputed and compared, which ties the confirmation to this attachment and boot.
// Acknowledgement may lag behind but not run ahead: with sequence 7 confirmed, acknowledged
// through 5 or 7 is valid and 8 is not.
bool Confirmed(const vaultClientCursor& c) {
  return c.ConfirmationEpoch == confirmationEpoch(c.AttachmentID, c.BootGeneration) &&
         c.ConfirmedSequence >= 1 && c.ConfirmedSequence <= kMaxJSONInteger &&
         c.AcknowledgedThrough <= c.ConfirmedSequence && c.ConfirmedChannelGeneration >= 1 &&
         c.ConfirmedChannelGeneration <= kMaxJSONInteger && c.ConfirmedMobileDetachReady;
}

base::Status ValidateWindow(const vaultClientCursor& c) {
  size_t total = 0;
  // Lives outside the loop over batches, so sequences must rise strictly across the whole window
  // and not just within a batch. A batch ending in 7 followed by one starting with 7 fails.
  uint64_t previous = 0;
  for (size_t i = 0; i < c.SeenBatches.size(); ++i) {
    const auto& batch = c.SeenBatches[i];
    const bool last = i + 1 == c.SeenBatches.size();
    // Every batch but the last must be exactly full, so a given window has one valid grouping, the
    // one vaultCursorFromClient produces. No batches at all is valid; an empty batch is not.
    if (batch.empty() || batch.size() > kSeenBatch || (!last && batch.size() < kSeenBatch)) {
      return base::Fail(ErrBatch);
    }
    for (const vaultSeenEvent& seen : batch) {
      // With the cursor at 10, sequences 8, 9, 10 pass, while 11 lies beyond what the cursor has
      // reached and a second 9 does not rise.
      if (seen.Sequence == 0 || seen.Sequence > c.Cursor || allZero(seen.Digest) ||
          seen.Sequence <= previous) {
        return base::Fail(ErrWindow);
      }
      previous = seen.Sequence;
    }
    total += batch.size();
  }
  // The caller bounds the number of batches; this bounds the number of events in them.
  if (total > kReplayWindow) return base::Fail(ErrWindow);
  return base::Ok();
}

}  // namespace

// Derived from the two identifiers alone, so it can be recomputed whenever needed and the stored
// copy checked against it. A new boot gives a new epoch, and confirmations from the old one no
// longer match.
Epoch confirmationEpoch(const AttachmentID& attachment, const BootGeneration& boot) {
  base::Bytes payload;
  Append(payload, attachment);
  Append(payload, boot);
  return LabeledSha256("TW endpoint confirmation epoch v1", payload);
}

std::string ConfirmationIdempotencyKey(const AttachmentID& attachment, const BootGeneration& boot,
                                       const Epoch& epoch, uint64_t sequence) {
  return KeyText("epc1:", "TW endpoint confirmation idempotency key v2", attachment, boot, epoch,
                 sequence);
}

// Takes the same inputs as the confirmation key but another prefix and label, so a confirmation
// and its acknowledgement for the same sequence get different keys.
std::string ConfirmationAckIdempotencyKey(const AttachmentID& attachment,
                                          const BootGeneration& boot, const Epoch& epoch,
                                          uint64_t sequence) {
  return KeyText("epa1:", "TW endpoint confirmation ack idempotency key v1", attachment, boot,
                 epoch, sequence);
}

// Has no parts and is therefore the same for every caller: a store holds one registry, which all
// attachments share and contend for.
cspvault::Bytes32 lifecycleRecordID() {
  return endpointVaultRecordID("TW endpoint catalog Vault lifecycle record id v1", {});
}

// The boot is part of the id, so an attachment gets a separate cursor record in each boot and a
// new one does not overwrite the old.
cspvault::Bytes32 cursorRecordID(const AttachmentID& attachment, const BootGeneration& boot) {
  return endpointVaultRecordID("TW endpoint catalog Vault client cursor id v1",
                               {base::ByteSpan(attachment), base::ByteSpan(boot)});
}

base::Status validateVaultLifecycle(const vaultLifecycleRegistry& r) {
  if (r.Domain != kLifecycleDomain || allZero(r.BootGeneration) || !ValidMS(r.UpdatedAtUnixMS) ||
      r.Entries.size() > kMaxAttachments) {
    return base::Fail(ErrLifecycle);
  }
  for (size_t i = 0; i < r.Entries.size(); ++i) {
    // Strict ordering also rules out duplicates: attachments A, B pass, while B, A and A, A fail.
    // An empty registry passes.
    if (allZero(r.Entries[i].AttachmentID) ||
        (i > 0 && !(r.Entries[i - 1].AttachmentID < r.Entries[i].AttachmentID))) {
      return base::Fail(ErrLifecycleEntries);
    }
  }
  return base::Ok();
}

// The structural checks come first, so the digest is computed over entries known to be sorted and
// unique and the window walk is limited to kMaxSeenBatches batches. Cursor and CatalogVersion must
// be equal, since each event moves both together.
base::Status validateVaultClientCursor(const vaultClientCursor& c) {
  if (c.Domain != kCursorDomain || allZero(c.AttachmentID) || allZero(c.BootGeneration) ||
      c.Cursor != c.CatalogVersion || !ValidMS(c.UpdatedAtUnixMS) ||
      !sortedUniqueEntries(c.Entries.items()) || c.SeenBatches.size() > kMaxSeenBatches) {
    return base::Fail(ErrCursor);
  }
  if (!NothingConfirmed(c) && !Confirmed(c)) return base::Fail(ErrConfirmationCursor);
  // Recomputed from the stored entries, version and identifiers, so a record whose contents no
  // longer agree with its digest is refused.
  auto digest =
      catalogDigest(c.CatalogVersion, c.Entries.items(), c.AttachmentID, c.BootGeneration);
  if (!digest || *digest != c.CatalogDigest) return base::Fail(ErrCursorDigest);
  return ValidateWindow(c);
}

// Validation must come before the maps are filled, because a repeated endpoint or sequence would
// silently collapse into one key there. The confirmation fields are not carried over, so a caller
// that writes the cursor back has to copy them itself.
base::Result<std::unique_ptr<Client>> clientFromVaultCursor(const vaultClientCursor& c) {
  TW_RETURN_IF_ERROR(validateVaultClientCursor(c));
  Client::State state{.attachment = c.AttachmentID,
                      .boot = c.BootGeneration,
                      .cursor = c.Cursor,
                      .version = c.CatalogVersion,
                      .digest = c.CatalogDigest};
  for (const Entry& e : c.Entries) state.entries[e.Endpoint] = e;
  for (const auto& batch : c.SeenBatches) {
    for (const vaultSeenEvent& seen : batch) state.seen[seen.Sequence] = seen.Digest;
  }
  return std::make_unique<Client>(std::move(state));
}

// The inverse of clientFromVaultCursor, except that the confirmation fields stay at their
// defaults; see CopyConfirmation. The result is not validated here, which commitCursor does before
// writing.
vaultClientCursor vaultCursorFromClient(const Client& client, uint64_t updated_at_ms) {
  const cspendpointcatalog::Snapshot s = client.Snapshot();
  cspwire::List<cspwire::List<vaultSeenEvent>> batches = decltype(batches)::Empty();
  for (const auto& [sequence, digest] : client.ReplayWindow()) {
    // Opens a new batch only when the last one is full: kSeenBatch + 1 events give one full batch
    // and one holding a single event. This relies on ReplayWindow listing events in rising
    // sequence, as ValidateWindow demands.
    if (batches.empty() || batches[batches.size() - 1].size() == kSeenBatch) {
      batches.push_back(cspwire::List<vaultSeenEvent>::Empty());
    }
    batches[batches.size() - 1].push_back(vaultSeenEvent{sequence, digest});
  }
  vaultClientCursor c{.Domain = std::string(kCursorDomain),
                      .AttachmentID = s.AttachmentID,
                      .BootGeneration = s.BootGeneration,
                      .Cursor = s.HighWatermark,
                      .CatalogVersion = s.CatalogVersion,
                      .CatalogDigest = s.CatalogDigest,
                      .SeenBatches = std::move(batches),
                      .UpdatedAtUnixMS = updated_at_ms};
  if (!s.Entries.empty()) c.Entries = s.Entries;
  return c;
}

// Repeats the attempt only on a conflict and returns any other outcome at once. The attempt must
// load the record itself each time; reusing an expectation from an earlier pass would just
// conflict again.
base::Status VaultClient::retry(const base::Error& exhausted,
                                const std::function<base::Status()>& attempt) {
  for (int i = 0; i < kMaxCommitTries; ++i) {
    base::Status status = attempt();
    if (!Conflict(status)) return status;
  }
  return base::Fail(exhausted);
}

base::Status VaultClient::commit(const cspvault::Transaction& transaction) {
  // Runs after the load and before the write, the gap in which another writer can cause a
  // conflict, so a test can provoke one here.
  if (before_commit_) before_commit_();
  return store_->Commit(transaction);
}

// Activation: an attachment joins the registry of the current boot. A registry left by an earlier
// boot of the Companion is replaced by one for this boot, since its attachments can never be
// followed again; the old cursors stay in the vault under their own boot and are not read.
static base::Status activateVaultLifecycle(
    cspvault::Store& store, uint64_t now_ms, WallTime now, const AttachmentID& attachment,
    const BootGeneration& boot,
    const std::function<base::Status(const cspvault::Transaction&)>& commit) {
  for (int i = 0; i < kMaxCommitTries; ++i) {
    TW_ASSIGN_OR_RETURN(auto loaded, loadVaultLifecycle(store));
    // This single-entry registry is what gets written when there is none yet or the stored one
    // belongs to another boot; for the current boot it is replaced below by the extended stored
    // registry.
    vaultLifecycleRegistry registry{
        .Domain = std::string(kLifecycleDomain),
        .BootGeneration = boot,
        .Entries = cspwire::List<vaultLifecycleEntry>({vaultLifecycleEntry{attachment, false}}),
        .UpdatedAtUnixMS = now_ms};
    if (loaded && loaded->registry.BootGeneration == boot) {
      if (const vaultLifecycleEntry* entry = FindEntry(loaded->registry, attachment)) {
        // A retired attachment cannot be activated again within the same boot, while one already
        // active succeeds without a write, so opening a client repeatedly leaves the registry
        // unchanged.
        if (entry->Retired) return base::Fail(ErrLifecycleRetired);
        return base::Ok();
      }
      // Tested only after the lookup, so an attachment already listed can still be opened when the
      // registry is full.
      if (loaded->registry.Entries.size() >= kMaxAttachments) return base::Fail(ErrLifecycleLimit);
      registry = loaded->registry;
      registry.Entries.push_back(vaultLifecycleEntry{attachment, false});
      // The new entry was appended at the end, and validation requires strictly rising
      // attachments.
      std::sort(registry.Entries.begin(), registry.Entries.end(),
                [](const auto& a, const auto& b) { return a.AttachmentID < b.AttachmentID; });
      // Keeps the time from running backwards when this caller's clock is behind: a stored 2000
      // with now_ms 1500 stays 2000.
      registry.UpdatedAtUnixMS = std::max(registry.UpdatedAtUnixMS, now_ms);
    }
    TW_RETURN_IF_ERROR(validateVaultLifecycle(registry));
    TW_ASSIGN_OR_RETURN(base::Bytes bytes, cspwire::MarshalExact(registry));
    const cspvault::Bytes32 id = lifecycleRecordID();
    // The expectation covers the loaded record even when it belongs to another boot and is being
    // replaced, so of two clients replacing it at once, one conflicts, reloads and adds itself to
    // the other's registry.
    cspvault::Transaction transaction{
        .Puts = {cspvault::Put{id, std::string(kLifecyclePurpose), kLifecycleSchema,
                               base::SecureBytes(bytes.begin(), bytes.end())}},
        .Expectations = {ExpectationOf(id, loaded ? std::optional(loaded->record) : std::nullopt)},
        .Timestamp = now};
    base::Status status = commit(transaction);
    if (!Conflict(status)) return status;
  }
  return base::Fail(ErrActivationExhausted);
}

base::Result<std::unique_ptr<VaultClient>> VaultClient::NewVaultClient(
    cspvault::Store* store, WallTime now, const AttachmentID& attachment,
    const BootGeneration& boot) {
  return make(store, now, attachment, boot, nullptr);
}

base::Result<std::unique_ptr<VaultClient>> NewVaultClientForTesting(cspvault::Store* store,
                                                                    WallTime now,
                                                                    const AttachmentID& attachment,
                                                                    const BootGeneration& boot,
                                                                    VaultSeams seams) {
  return VaultClient::make(store, now, attachment, boot, std::move(seams.beforeCommit));
}

base::Result<std::unique_ptr<VaultClient>> VaultClient::make(cspvault::Store* store, WallTime now,
                                                             const AttachmentID& attachment,
                                                             const BootGeneration& boot,
                                                             std::function<void()> before_commit) {
  const auto now_ms = AcceptableMS(now);
  if (store == nullptr || allZero(attachment) || allZero(boot) || !now_ms) {
    return base::Fail(ErrClientRejected);
  }
  // Built before activation because the activation commits pass through its hook too. If a later
  // step fails, the pointer frees it and the caller gets only the error.
  std::unique_ptr<VaultClient> client(
      new VaultClient(store, attachment, boot, std::move(before_commit)));
  TW_RETURN_IF_ERROR(
      activateVaultLifecycle(*store, *now_ms, now, attachment, boot,
                             [&](const cspvault::Transaction& t) { return client->commit(t); }));
  // Has to follow activation, since writing a first cursor requires an active registry entry for
  // this attachment and boot.
  TW_RETURN_IF_ERROR(client->initialize(now));
  return client;
}

base::Status VaultClient::initialize(WallTime now) {
  // Dereferenced without a check because make has already refused a time that gives no value.
  const uint64_t now_ms = *AcceptableMS(now);
  return retry(ErrInitExhausted, [&]() -> base::Status {
    TW_ASSIGN_OR_RETURN(auto existing, load());
    // A stored cursor is kept as it is, so reopening resumes at the old position with its
    // confirmations. A record that fails to load ends the attempt with its error and is not
    // overwritten.
    if (existing) return base::Ok();
    TW_ASSIGN_OR_RETURN(Digest digest, catalogDigest(0, {}, attachment_, boot_));
    TW_ASSIGN_OR_RETURN(base::Bytes bytes,
                        cspwire::MarshalExact(FirstCursor(attachment_, boot_, digest, now_ms)));
    TW_ASSIGN_OR_RETURN(cspvault::Expectation lifecycle,
                        activeVaultLifecycleExpectation(*store_, attachment_, boot_));
    const cspvault::Bytes32 id = cursorRecordID(attachment_, boot_);
    // Both conditions must hold together: the registry is unchanged since the attachment was seen
    // active, and there is still no cursor. If another client creates the cursor first, this
    // conflicts, and the next attempt finds that cursor and succeeds.
    return commit(cspvault::Transaction{
        .Puts = {cspvault::Put{id, std::string(kCursorPurpose), kCursorSchema,
                               base::SecureBytes(bytes.begin(), bytes.end())}},
        .Expectations = {lifecycle, cspvault::Expectation{id, false, 0, {}}},
        .Timestamp = now});
  });
}

// No record gives an empty optional, which initialize takes as a cue to create one and the other
// callers turn into an error. The expectation is captured together with the cursor, so the two
// always describe the same stored record.
base::Result<std::optional<VaultClient::loaded>> VaultClient::load() {
  const cspvault::Bytes32 id = cursorRecordID(attachment_, boot_);
  auto record = store_->Get(id);
  if (!record) return std::optional<loaded>();
  if (record->AAD.Purpose != kCursorPurpose) return base::Fail(ErrCursorRecordType);
  if (record->AAD.SchemaVersion != kCursorSchema) return base::Fail(cspvault::ErrLegacyDataFormat);
  vaultClientCursor cursor;
  // The identifiers inside the record are compared as well, so a valid cursor belonging to another
  // attachment or boot is not accepted under this id.
  if (!cspwire::UnmarshalExact(record->Plaintext, cursor) || !validateVaultClientCursor(cursor) ||
      cursor.AttachmentID != attachment_ || cursor.BootGeneration != boot_) {
    return base::Fail(ErrCursorRecord);
  }
  return std::optional<loaded>(loaded{std::move(cursor), ExpectationOf(id, record)});
}

// The shared write path for changes to an existing cursor. It validates first, so that an update
// load would later refuse fails here and leaves the stored record in place.
base::Status VaultClient::commitCursor(WallTime now, const loaded& from,
                                       const vaultClientCursor& cursor) {
  TW_RETURN_IF_ERROR(validateVaultClientCursor(cursor));
  TW_ASSIGN_OR_RETURN(base::Bytes bytes, cspwire::MarshalExact(cursor));
  return commit(cspvault::Transaction{
      .Puts = {cspvault::Put{from.expectation.RecordID, std::string(kCursorPurpose), kCursorSchema,
                             base::SecureBytes(bytes.begin(), bytes.end())}},
      .Expectations = {from.expectation},
      .Timestamp = now});
}

// The event's own emission time becomes both the cursor's update time and the transaction's
// timestamp, which is why no clock value is passed in. The checks that need no stored state run
// before the lock is taken.
base::Status VaultClient::Apply(const Event& event) {
  if (!validateEvent(event)) return base::Fail(ErrEventRejected);
  const auto emitted = continuous::WallTimeOfMS(event.Body.EmittedAtUnixMS);
  if (!emitted) return base::Fail(ErrEventRejected);
  std::lock_guard lock(mu_);
  return retry(ErrEventExhausted, [&]() -> base::Status {
    TW_ASSIGN_OR_RETURN(auto from, load());
    if (!from) return base::Fail(ErrCursorMissing);
    TW_ASSIGN_OR_RETURN(auto client, clientFromVaultCursor(from->cursor));
    const uint64_t before = from->cursor.Cursor;
    // Works on a temporary client rebuilt from the record, so a refused event leaves the vault
    // unchanged.
    TW_RETURN_IF_ERROR(client->Apply(event));
    // An event that did not move the watermark needs no write; returning here also leaves the
    // stored update time alone.
    if (client->Snapshot().HighWatermark == before) return base::Ok();
    vaultClientCursor next = vaultCursorFromClient(*client, event.Body.EmittedAtUnixMS);
    CopyConfirmation(from->cursor, next);
    return commitCursor(*emitted, *from, next);
  });
}

base::Status VaultClient::ApplySnapshot(uint64_t expected_cursor,
                                        const cspendpointcatalog::Snapshot& snapshot,
                                        WallTime now) {
  const auto now_ms = AcceptableMS(now);
  if (!now_ms) return base::Fail(ErrSnapshotRejected);
  std::lock_guard lock(mu_);
  // The expected cursor stays the same across attempts while the client is rebuilt from the newest
  // record, so after a conflict the snapshot is judged against the new state. Unlike Apply, an
  // accepted snapshot is written even if the watermark did not move.
  return retry(ErrSnapshotExhausted, [&]() -> base::Status {
    TW_ASSIGN_OR_RETURN(auto from, load());
    if (!from) return base::Fail(ErrCursorMissing);
    TW_ASSIGN_OR_RETURN(auto client, clientFromVaultCursor(from->cursor));
    TW_RETURN_IF_ERROR(client->ApplySnapshot(expected_cursor, snapshot));
    vaultClientCursor next = vaultCursorFromClient(*client, *now_ms);
    CopyConfirmation(from->cursor, next);
    return commitCursor(now, *from, next);
  });
}

base::Result<cspendpointcatalog::Snapshot> VaultClient::Snapshot() {
  std::lock_guard lock(mu_);
  TW_ASSIGN_OR_RETURN(auto from, load());
  if (!from) return base::Fail(ErrCursorMissing);
  TW_ASSIGN_OR_RETURN(auto client, clientFromVaultCursor(from->cursor));
  return client->Snapshot();
}

base::Status VaultClient::CommitConfirmation(const Epoch& epoch, uint64_t sequence,
                                             uint64_t catalog_version, const Digest& catalog_digest,
                                             uint64_t channel_generation, bool mobile_detach_ready,
                                             WallTime now) {
  const auto now_ms = AcceptableMS(now);
  // These limits mirror those in Confirmed, so the fields set below form a complete confirmation
  // that passes validation.
  if (epoch != confirmationEpoch(attachment_, boot_) || sequence < 1 ||
      sequence > kMaxJSONInteger || catalog_version > kMaxJSONInteger || allZero(catalog_digest) ||
      channel_generation < 1 || channel_generation > kMaxJSONInteger || !mobile_detach_ready ||
      !now_ms) {
    return base::Fail(ErrConfirmRejected);
  }
  std::lock_guard lock(mu_);
  return retry(ErrConfirmExhausted, [&]() -> base::Status {
    auto from = load();
    // The confirmation counts only for the exact catalog it names, so version and digest must both
    // still match on every attempt. A failed load and an absent cursor are reported with this same
    // error.
    if (!from || !*from || (*from)->cursor.CatalogVersion != catalog_version ||
        (*from)->cursor.CatalogDigest != catalog_digest) {
      return base::Fail(ErrConfirmCatalogChanged);
    }
    vaultClientCursor next = (*from)->cursor;
    // Equal is allowed: with 7 confirmed, 6 is refused, 7 is written again with the new channel
    // generation, and 8 moves forward. Since the sequence cannot fall, AcknowledgedThrough stays
    // within it and is left alone.
    if (sequence < next.ConfirmedSequence) return base::Fail(ErrConfirmRegressed);
    next.ConfirmationEpoch = epoch;
    next.ConfirmedSequence = sequence;
    next.ConfirmedChannelGeneration = channel_generation;
    next.ConfirmedMobileDetachReady = true;
    next.UpdatedAtUnixMS = *now_ms;
    return commitCursor(now, **from, next);
  });
}

base::Result<Progress> VaultClient::ConfirmationProgress(const Epoch& epoch, uint64_t sequence) {
  if (allZero(epoch) || sequence == 0) return base::Fail(ErrProgressRejected);
  std::lock_guard lock(mu_);
  auto from = load();
  if (!from || !*from) return base::Fail(ErrProgressCursorMissing);
  const vaultClientCursor& c = (*from)->cursor;
  // With 7 confirmed, asking for 8 gives an empty Progress, meaning not yet; asking for 7 with the
  // stored epoch gives the details below; asking for 6, or for 7 with another epoch, is a
  // mismatch.
  if (NothingConfirmed(c) || c.ConfirmedSequence < sequence) return Progress{};
  if (c.ConfirmationEpoch == epoch && c.ConfirmedSequence == sequence) {
    return Progress{.ChannelGeneration = c.ConfirmedChannelGeneration,
                    .MobileDetachReady = c.ConfirmedMobileDetachReady,
                    .Confirmed = true,
                    .Acknowledged = c.AcknowledgedThrough >= sequence};
  }
  return base::Fail(ErrProgressMismatch);
}

base::Status VaultClient::CommitAcknowledgement(const Epoch& epoch, uint64_t sequence,
                                                WallTime now) {
  const auto now_ms = AcceptableMS(now);
  if (allZero(epoch) || sequence == 0 || !now_ms) return base::Fail(ErrAckRejected);
  std::lock_guard lock(mu_);
  return retry(ErrAckExhausted, [&]() -> base::Status {
    auto from = load();
    // Only a confirmed sequence of the same epoch can be acknowledged: with 7 confirmed, 8 is
    // refused.
    if (!from || !*from || (*from)->cursor.ConfirmationEpoch != epoch ||
        (*from)->cursor.ConfirmedSequence < sequence) {
      return base::Fail(ErrAckBinding);
    }
    // Makes repeats harmless and keeps the value from falling: with 5 acknowledged, 5 or less
    // returns without a write, and 6 is stored.
    if ((*from)->cursor.AcknowledgedThrough >= sequence) return base::Ok();
    vaultClientCursor next = (*from)->cursor;
    next.AcknowledgedThrough = sequence;
    next.UpdatedAtUnixMS = *now_ms;
    return commitCursor(now, **from, next);
  });
}

}  // namespace cspendpointcatalog
