/*
 * Defines the layout, limits and errors of the stored state and the functions that work on it. A
 * state comes from NewState or DecodeState, is read and changed through the lookup and insert
 * functions and CollectRetired, and goes back to bytes through EncodeState. The lists are public
 * and can be changed directly, so their sorted order is a rule for callers too: lookups assume it
 * and only Validate checks it. Times are in milliseconds throughout.
 */
#ifndef COMPANION_E2EE_CSPREGISTRYV2_SERVER_STATE_H_
#define COMPANION_E2EE_CSPREGISTRYV2_SERVER_STATE_H_

// The whole durable state of one Registry audience as one canonical CBOR document: identities,
// tombstones, accepted realms, issued challenges, the signed answers of executed requests, the
// trust the Registry serves Relays under and the Relay admissions. Every function that returns a
// State returns one that shares nothing with its input.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/cspidentity/service_records.h"
#include "companion-e2ee/cspregistryv2/durable_records.h"
#include "companion-e2ee/cspregistryv2/server/post_join_state.h"
#include "companion-e2ee/cspwire/cbor.h"

namespace cspregistryv2 {

// Validation compares these domain strings exactly, so changing one makes existing stored records
// of that type unreadable.
inline constexpr std::string_view kStateDomain = "TW public identity registry state v2";
inline constexpr uint64_t kStateVersion = 2;
inline constexpr std::string_view kRelayTrustDomain = "TW Relay trust state v2";
inline constexpr std::string_view kRelayAdmissionDomain = "TW Registry Relay admission v1";
// 17 MiB for the whole encoded document. The idempotency records may take 8 MiB and the public
// identity data 4 MiB, which leaves about 5 MiB for everything else.
inline constexpr size_t kMaxStateSize = 17825792;
inline constexpr size_t kMaxStateBindings = 8192;
inline constexpr size_t kMaxStateTombstones = 8192;
inline constexpr size_t kMaxAcceptRealms = 32;
inline constexpr size_t kMaxStateChallenges = 8192;
// Counts only challenges still available, across all identities. It is half of
// kMaxStateChallenges, so the other half of a full table must be in another state.
inline constexpr size_t kMaxAvailableChallenges = 4096;
// Counted per combination of audience, realm and public ID.
inline constexpr size_t kMaxAvailablePerIdentity = 8;
inline constexpr size_t kMaxStateIdempotency = 8192;
inline constexpr size_t kMaxIdempotencyBytes = 8388608;
inline constexpr size_t kMaxPublicIdentityBytes = 4194304;
inline constexpr size_t kMaxRelayAdmissions = 4096;
inline constexpr size_t kMaxServiceEndpoints = 4;

// The input was empty or longer than kMaxStateSize and was not parsed.
inline const base::Error& ErrStateFraming = base::Sentinel("Registry v2 state framing rejected");
// The message DecodeState puts on both parse and validation failures; the cause carries the
// details.
inline const base::Error& ErrState = base::Sentinel("Registry v2 state rejected");
inline const base::Error& ErrStateSize = base::Sentinel("Registry v2 state size rejected");
inline const base::Error& ErrStateHeader =
    base::Sentinel("Registry v2 state header or quota rejected");
inline const base::Error& ErrStateContents = base::Sentinel("Registry v2 state contents rejected");
inline const base::Error& ErrRelayTrustState =
    base::Sentinel("Registry v2 Relay trust state rejected");
// Seen by direct callers of RelayTrustState::Validate; State::Validate reports ErrRelayTrustState
// in its place.
inline const base::Error& ErrPreferredRegistryKey =
    base::Sentinel("Registry v2 preferred Registry key rejected");
inline const base::Error& ErrIncompleteServiceAuthority =
    base::Sentinel("Registry v2 incomplete service authority rejected");
inline const base::Error& ErrPartialRelayTrust =
    base::Sentinel("Registry v2 partial Relay trust state rejected");
inline const base::Error& ErrPartialPostJoinTrust =
    base::Sentinel("Registry v2 partial post-Join trust rejected");
inline const base::Error& ErrRelayEndpointSet =
    base::Sentinel("Registry v2 Relay endpoint set rejected");
inline const base::Error& ErrRegistryEndpointSet =
    base::Sentinel("Registry v2 Registry endpoint set rejected");
inline const base::Error& ErrPublicIdentityQuota =
    base::Sentinel("Registry v2 public identity byte quota rejected");
inline const base::Error& ErrRetainedIdempotencySigner =
    base::Sentinel("Registry v2 retained idempotency signer rejected");
inline const base::Error& ErrRelayAdmission = base::Sentinel("Registry v2 Relay admission rejected");
// Returned by EncodeState when currentSecurityNodeID is still set.
inline const base::Error& ErrBoundNodeState =
    base::Sentinel("transaction-local node approval is not durable snapshot state");

// The trust the Registry serves Relays under; an empty Domain means none is configured.
struct RelayTrustState {
  // Also serves as the switch for the whole struct: Configured() looks at nothing else, and when
  // it is empty all the other fields must be empty too.
  std::string Domain;
  std::string Audience;
  uint64_t ArtifactRootEpoch = 0;
  cspwire::ByteString ArtifactRootKeyID;
  uint64_t ServiceManifestRevision = 0;
  cspwire::ByteString ServiceManifestSHA256;
  uint64_t RegistryBundleRevision = 0;
  cspwire::ByteString RegistryBundleSHA256;
  // Derived from Audience and PreferredRegistryPublicKey, so the three have to be replaced
  // together.
  cspwire::ByteString PreferredRegistryKeyID;
  cspwire::ByteString PreferredRegistryPublicKey;
  // Present marks post-Join trust.
  cspwire::ByteString ArtifactUpdateSHA256;

  using T = RelayTrustState;
  // The numbers identify the fields in the encoding, so they must stay fixed for stored states to
  // remain readable. Field 11 is left out when empty, so trust without an update digest encodes as
  // if the field did not exist.
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &T::Domain),
      cspwire::Field(2, "Audience", &T::Audience),
      cspwire::Field(3, "ArtifactRootEpoch", &T::ArtifactRootEpoch),
      cspwire::Field(4, "ArtifactRootKeyID", &T::ArtifactRootKeyID),
      cspwire::Field(5, "ServiceManifestRevision", &T::ServiceManifestRevision),
      cspwire::Field(6, "ServiceManifestSHA256", &T::ServiceManifestSHA256),
      cspwire::Field(7, "RegistryBundleRevision", &T::RegistryBundleRevision),
      cspwire::Field(8, "RegistryBundleSHA256", &T::RegistryBundleSHA256),
      cspwire::Field(9, "PreferredRegistryKeyID", &T::PreferredRegistryKeyID),
      cspwire::Field(10, "PreferredRegistryPublicKey", &T::PreferredRegistryPublicKey),
      cspwire::Field(11, "ArtifactUpdateSHA256", &T::ArtifactUpdateSHA256, cspwire::kOmitEmpty),
  };

  bool Configured() const { return !Domain.empty(); }
  base::Status Validate() const;
};

// One admitted Relay ticket, kept until two minutes after it expires.
struct RelayAdmissionRecord {
  std::string Domain;
  // Either "initial" or "post_join"; it is also the first part of the sort key in RelayAdmissions.
  std::string Kind;
  cspwire::ByteString TicketSHA256;
  uint64_t ExpiresAtMS = 0;
  uint64_t ConsumedAtMS = 0;
  // Stored but not independent: it must equal ExpiresAtMS plus a fixed retention, so a change of
  // the expiry has to change this too.
  uint64_t RetireAfterMS = 0;

  using T = RelayAdmissionRecord;
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &T::Domain),
      cspwire::Field(2, "Kind", &T::Kind),
      cspwire::Field(3, "TicketSHA256", &T::TicketSHA256),
      cspwire::Field(4, "ExpiresAtMS", &T::ExpiresAtMS),
      cspwire::Field(5, "ConsumedAtMS", &T::ConsumedAtMS),
      cspwire::Field(6, "RetireAfterMS", &T::RetireAfterMS),
  };

  base::Status Validate() const;
};

// Plain data with public members; a default-constructed State is not valid, since its domain,
// version, generation and write time are unset. Use NewState to start one.
struct State {
  std::string Domain;
  uint64_t Version = 0;
  // Starts at 1 and must not be zero. None of the functions declared here raises it, so that is
  // left to the caller that writes the state.
  uint64_t Generation = 0;
  // Strictly ordered by realm, then public ID. Tombstones use the same order, and a pair may
  // appear in only one of the two lists.
  cspwire::List<cspidentity::Binding> Bindings;
  cspwire::List<cspidentity::PersistedTombstone> Tombstones;
  cspwire::List<std::string> AcceptRealms;
  // Strictly ordered by audience, then nonce.
  cspwire::List<ChallengeRecord> Challenges;
  // Strictly ordered by audience, then request ID, so one request ID has at most one stored answer
  // per audience.
  cspwire::List<IdempotencyRecord> Idempotency;
  uint64_t WrittenAtMS = 0;
  RelayTrustState RelayTrust;
  // Sorted 32-byte IDs. May be empty while trust is configured only if post-join trust supplies
  // RegistryEndpointIDs.
  cspwire::List<cspwire::ByteString> RelayEndpointIDs;
  cspwire::List<PostJoinCapabilityRecord> PostJoinCapabilities;
  cspwire::List<PostJoinCapabilityIndexEntry> PostJoinCapabilityIndex;
  cspwire::List<PostJoinRouteAuthorityIndexEntry> PostJoinRouteAuthorityIndex;
  cspwire::List<PostJoinEnrollmentIndexEntry> PostJoinEnrollmentIndex;
  PostJoinQuotaProjection PostJoinQuota;
  // In a valid state, filled exactly when RelayTrust carries an ArtifactUpdateSHA256.
  cspwire::List<cspwire::ByteString> RegistryEndpointIDs;
  cspwire::List<RelayAdmissionRecord> RelayAdmissions;
  // Bound for one request only; a state that carries one is never stored.
  std::array<uint8_t, 32> currentSecurityNodeID{};

  using T = State;
  // currentSecurityNodeID is missing from this list on purpose: it is not part of the encoding,
  // and a decoded state has it at zero. A new durable member needs an entry here, or it is lost on
  // the next store and load.
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &T::Domain),
      cspwire::Field(2, "Version", &T::Version),
      cspwire::Field(3, "Generation", &T::Generation),
      cspwire::Field(4, "Bindings", &T::Bindings),
      cspwire::Field(5, "Tombstones", &T::Tombstones),
      cspwire::Field(6, "AcceptRealms", &T::AcceptRealms),
      cspwire::Field(7, "Challenges", &T::Challenges),
      cspwire::Field(8, "Idempotency", &T::Idempotency),
      cspwire::Field(9, "WrittenAtMS", &T::WrittenAtMS),
      cspwire::Field(10, "RelayTrust", &T::RelayTrust),
      cspwire::Field(11, "RelayEndpointIDs", &T::RelayEndpointIDs),
      cspwire::Field(12, "PostJoinCapabilities", &T::PostJoinCapabilities, cspwire::kOmitEmpty),
      cspwire::Field(13, "PostJoinCapabilityIndex", &T::PostJoinCapabilityIndex,
                     cspwire::kOmitEmpty),
      cspwire::Field(14, "PostJoinRouteAuthorityIndex", &T::PostJoinRouteAuthorityIndex,
                     cspwire::kOmitEmpty),
      cspwire::Field(15, "PostJoinEnrollmentIndex", &T::PostJoinEnrollmentIndex,
                     cspwire::kOmitEmpty),
      cspwire::Field(16, "PostJoinQuota", &T::PostJoinQuota),
      cspwire::Field(17, "RegistryEndpointIDs", &T::RegistryEndpointIDs, cspwire::kOmitEmpty),
      cspwire::Field(18, "RelayAdmissions", &T::RelayAdmissions, cspwire::kOmitEmpty),
  };

  // Checks structure, order and quotas, but not the signatures of stored responses; those need a
  // key and are checked by validateIdempotencyTrust.
  base::Status Validate() const;
  // Drops the entries whose retirement time lies before `now_ms`, keeping the order.
  void CollectRetired(uint64_t now_ms);
};

// A fresh state: realms sorted, generation 1, nothing else. Duplicate realms fail validation.
base::Result<State> NewState(std::vector<std::string> accept_realms, uint64_t written_at_ms);
// Fails for a state that is bound to a node; pass a cloneState copy if the binding is to be
// dropped.
base::Result<base::Bytes> EncodeState(const State& state);
base::Result<State> DecodeState(base::ByteSpan bytes);
State cloneState(const State& state);

base::Status validateServiceEndpointIDs(const cspwire::List<cspwire::ByteString>& ids,
                                        const base::Error& rejected);
bool relayEndpointTrusted(const cspwire::List<cspwire::ByteString>& sorted_ids,
                          base::ByteSpan id);
// Use this one while handling a request, since it respects a node bound to the state;
// relayEndpointTrusted knows only the list it is given.
bool currentRelayEndpointTrusted(base::ByteSpan id, const State& state);

// Each stored response is signed by `key_id`'s `public_key`. `verified` remembers the digests of
// the responses already checked, so a response is verified once however often the state is
// loaded; it is left holding exactly the digests of the current records. Null: check all.
base::Status validateIdempotencyTrust(const cspwire::List<IdempotencyRecord>& records,
                                      base::ByteSpan key_id, base::ByteSpan public_key,
                                      std::set<std::array<uint8_t, 32>>* verified);

// The sorted tables, looked up by binary search.
std::optional<cspidentity::Binding> findBinding(const State& state, std::string_view realm,
                                                uint32_t public_id);
// The insert functions expect the key to be absent, so look it up first. They do not replace an
// existing entry.
void insertBinding(State& state, const cspidentity::Binding& binding);
bool tombstoneExists(const State& state, std::string_view realm, uint32_t public_id);
bool realmAccepted(const State& state, std::string_view realm);
// The record's position, or none.
std::optional<size_t> findChallenge(const State& state, std::string_view audience,
                                    base::ByteSpan nonce);
void insertChallenge(State& state, const ChallengeRecord& record);
// Null if there is no such record. The pointer is good only until the idempotency list changes,
// for example through insertIdempotency or CollectRetired.
const IdempotencyRecord* findIdempotency(const State& state, std::string_view audience,
                                         base::ByteSpan request_id);
void insertIdempotency(State& state, const IdempotencyRecord& record);

}  // namespace cspregistryv2

#endif  // COMPANION_E2EE_CSPREGISTRYV2_SERVER_STATE_H_
