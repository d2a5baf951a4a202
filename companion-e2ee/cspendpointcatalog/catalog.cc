/*
 * Computes the digests of catalogs and availability events and keeps a follower's catalog in step
 * with them. A record is checked before it is encoded and hashed, so an invalid one yields an
 * error instead of a digest. Client::Apply takes the next event in the chain, recomputes the
 * resulting catalog and compares it with the announced digest; after a gap, ApplySnapshot replaces
 * the whole state. Both hold the mutex and write to the state after their last check, so a refusal
 * changes nothing.
 */
#include "companion-e2ee/cspendpointcatalog/catalog.h"

#include <algorithm>
#include <utility>

#include "base/primitives/hash.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/cspwire/label.h"

namespace cspendpointcatalog {
namespace {

constexpr std::string_view kCatalogDomain = "TW endpoint catalog v1";
constexpr std::string_view kCatalogDigestLabel = "TW endpoint catalog digest v1";
constexpr std::string_view kEventDigestLabel = "TW endpoint availability event v1";

constexpr std::string_view kStates[] = {"available", "degraded", "detached"};
constexpr std::string_view kReasons[] = {
    "revoked",           "user_put_away",      "transport_lost",
    "endpoint_shutdown", "transport_restored", "background_restricted"};

// The label goes into the hash, so a catalog body and an event body cannot share a digest by
// having the same bytes.
Digest LabeledDigest(std::string_view label, base::ByteSpan body) {
  return primitives::Sha256(cspwire::LabeledInput(label, body));
}

}  // namespace

// Accepts 1 to 64 bytes of lowercase ASCII letters, digits, '_' and '-'. Bytes of a multi-byte
// UTF-8 character fall outside these ranges whether char is signed or not.
bool validEndpointName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

bool validState(std::string_view state) {
  return std::find(std::begin(kStates), std::end(kStates), state) != std::end(kStates);
}

bool validReason(std::string_view reason) {
  return std::find(std::begin(kReasons), std::end(kReasons), reason) != std::end(kReasons);
}

// An empty list passes. Callers must bring the entries in order, as nothing is sorted here.
bool sortedUniqueEntries(std::span<const Entry> entries) {
  if (entries.size() > kMaxEntries) return false;
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (!validEndpointName(e.Endpoint) || !validState(e.State) || !validReason(e.Reason)) {
      return false;
    }
    // The strict comparison refuses duplicates as well as disorder: "a" after "a" fails just like
    // "a" after "b".
    if (i > 0 && !(entries[i - 1].Endpoint < e.Endpoint)) return false;
  }
  return true;
}

// Copies the values and drops the keys, so the result is in name order only while each key equals
// its entry's Endpoint. Both writers in Client store entries that way.
std::vector<Entry> sortedEntries(const std::map<std::string, Entry>& entries) {
  // std::map orders its keys bytewise already.
  std::vector<Entry> out;
  out.reserve(entries.size());
  for (const auto& [name, entry] : entries) out.push_back(entry);
  return out;
}

base::Result<base::Bytes> catalogBodyBytes(uint64_t version, std::span<const Entry> entries,
                                           const AttachmentID& attachment,
                                           const BootGeneration& boot) {
  // Version 0 is allowed, since a follower starts from the digest of the empty catalog at that
  // version.
  if (allZero(attachment) || allZero(boot) || !sortedUniqueEntries(entries)) {
    return base::Fail(ErrCatalogBody);
  }
  catalogBody body{.Domain = std::string(kCatalogDomain),
                   .AttachmentID = attachment,
                   .BootGeneration = boot,
                   .CatalogVersion = version};
  // Entries is left unset for an empty catalog because an empty array would encode differently and
  // change the digest.
  if (!entries.empty()) body.Entries = std::vector<Entry>(entries.begin(), entries.end());
  return cspwire::MarshalExact(body);
}

base::Result<Digest> catalogDigest(uint64_t version, std::span<const Entry> entries,
                                   const AttachmentID& attachment, const BootGeneration& boot) {
  TW_ASSIGN_OR_RETURN(base::Bytes body, catalogBodyBytes(version, entries, attachment, boot));
  return LabeledDigest(kCatalogDigestLabel, body);
}

base::Status validateEventBody(const EventBody& b) {
  // The less-than test must accompany the subtraction. With a previous version of 2^64 - 1 and a
  // new one of 0, the unsigned difference wraps to 1 and would pass alone.
  const bool valid =
      b.Version == 1 && b.Event == kEventName && !allZero(b.AttachmentID) &&
      !allZero(b.BootGeneration) && b.Sequence >= 1 && validEndpointName(b.Endpoint) &&
      validState(b.State) && validReason(b.Reason) && b.CatalogVersion >= 1 &&
      b.PreviousCatalogVersion < b.CatalogVersion &&
      b.CatalogVersion - b.PreviousCatalogVersion == 1 && !allZero(b.CatalogDigest) &&
      b.EmittedAtUnixMS >= 1 && b.EmittedAtUnixMS <= uint64_t{INT64_MAX};
  if (!valid) return base::Fail(ErrEventBody);
  return base::Ok();
}

base::Result<Digest> digestEvent(const EventBody& body) {
  if (!validateEventBody(body)) return base::Fail(ErrEventBody);
  TW_ASSIGN_OR_RETURN(base::Bytes encoded, cspwire::MarshalExact(body));
  return LabeledDigest(kEventDigestLabel, encoded);
}

// A body that breaks a rule is also reported as ErrEventDigest, because digestEvent gives no
// digest for it.
base::Status validateEvent(const Event& event) {
  auto digest = digestEvent(event.Body);
  if (!digest || !base::ConstantTimeEqual(*digest, event.Digest)) {
    return base::Fail(ErrEventDigest);
  }
  return base::Ok();
}

base::Status Client::Apply(const Event& event) {
  // This reads nothing but the event, so the hashing is done before the lock is taken.
  if (!validateEvent(event)) return base::Fail(ErrEventBinding);
  std::lock_guard lock(mu_);
  const EventBody& b = event.Body;
  if (b.AttachmentID != state_.attachment || b.BootGeneration != state_.boot) {
    return base::Fail(ErrEventBinding);
  }
  // An event at or below the cursor succeeds without effect if its digest is still remembered. A
  // different digest, or a sequence that has left the window, is a conflict.
  if (b.Sequence <= state_.cursor) {
    auto seen = state_.seen.find(b.Sequence);
    if (seen != state_.seen.end() && base::ConstantTimeEqual(seen->second, event.Digest)) {
      return base::Ok();
    }
    return base::Fail(ErrReplayConflict);
  }
  // At cursor 4 and version 4, the one event accepted has sequence 5, previous version 4 and new
  // version 5.
  if (b.Sequence != state_.cursor + 1 || b.PreviousCatalogVersion != state_.version ||
      b.CatalogVersion != state_.version + 1) {
    return base::Fail(ErrSnapshotRequired);
  }
  // Work on a copy, so a digest mismatch or a 65th endpoint leaves the current catalog as it was.
  std::map<std::string, Entry> entries = state_.entries;
  entries[b.Endpoint] = Entry{b.Endpoint, b.State, b.Reason};
  auto digest =
      catalogDigest(b.CatalogVersion, sortedEntries(entries), state_.attachment, state_.boot);
  if (!digest || !base::ConstantTimeEqual(*digest, b.CatalogDigest)) {
    return base::Fail(ErrCatalogDigest);
  }
  state_.entries = std::move(entries);
  state_.cursor = b.Sequence;
  state_.version = b.CatalogVersion;
  state_.digest = *digest;
  state_.seen[b.Sequence] = event.Digest;
  // Sequences in the window are consecutive, so one erase is enough: at cursor 513 it drops 1 and
  // keeps 2 to 513.
  if (state_.seen.size() > kReplayWindow) state_.seen.erase(state_.cursor - kReplayWindow);
  return base::Ok();
}

base::Status Client::ApplySnapshot(uint64_t expected_cursor,
                                   const cspendpointcatalog::Snapshot& s) {
  std::lock_guard lock(mu_);
  // The expected cursor makes this a compare-and-swap: if an event was applied since the caller
  // read the cursor, the snapshot is refused. The position may stay equal but not go back.
  if (expected_cursor != state_.cursor || s.AttachmentID != state_.attachment ||
      s.BootGeneration != state_.boot || s.HighWatermark < state_.cursor ||
      s.CatalogVersion < state_.version || s.HighWatermark != s.CatalogVersion ||
      !sortedUniqueEntries(s.Entries)) {
    return base::Fail(ErrSnapshotCAS);
  }
  auto digest = catalogDigest(s.CatalogVersion, s.Entries, s.AttachmentID, s.BootGeneration);
  if (!digest || !base::ConstantTimeEqual(*digest, s.CatalogDigest)) {
    return base::Fail(ErrSnapshotDigest);
  }
  state_.entries.clear();
  for (const Entry& e : s.Entries) state_.entries[e.Endpoint] = e;
  state_.cursor = s.HighWatermark;
  state_.version = s.CatalogVersion;
  state_.digest = s.CatalogDigest;
  // The skipped events' digests are unknown, so the window restarts empty and continues from the
  // new cursor.
  state_.seen.clear();
  return base::Ok();
}

// The return type is qualified because inside Client the name Snapshot means this method.
cspendpointcatalog::Snapshot Client::Snapshot() const {
  std::lock_guard lock(mu_);
  return cspendpointcatalog::Snapshot{.AttachmentID = state_.attachment,
                                      .BootGeneration = state_.boot,
                                      .HighWatermark = state_.cursor,
                                      .CatalogVersion = state_.version,
                                      .CatalogDigest = state_.digest,
                                      .Entries = sortedEntries(state_.entries)};
}

std::vector<std::pair<uint64_t, Digest>> Client::ReplayWindow() const {
  std::lock_guard lock(mu_);
  return {state_.seen.begin(), state_.seen.end()};
}

}  // namespace cspendpointcatalog
