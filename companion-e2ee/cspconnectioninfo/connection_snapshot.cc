// The snapshot operations of VerifiedConnection.

#include "companion-e2ee/cspconnectioninfo/connection_snapshot.h"

#include <algorithm>
#include <optional>

#include "base/primitives/hash.h"
#include "companion-e2ee/cspconnectioninfo/channel.h"
#include "companion-e2ee/cspconnectioninfo/record_checks.h"
#include "companion-e2ee/cspconnectioninfo/verified_connection.h"
#include "companion-e2ee/cspconnectioninfo/verified_trust.h"
#include "companion-e2ee/cspwire/exact.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace cspconnectioninfo {

namespace {

// Copies a 32-byte source; false for any other length.
bool Fill32(base::ByteSpan source, std::array<uint8_t, 32>& out) {
  // On a wrong length the output keeps its previous value, so callers must look at the result
  // before they use the array.
  std::optional<std::array<uint8_t, 32>> fixed = Fixed32(source);
  if (fixed) out = *fixed;
  return fixed.has_value();
}

// SHA-256 over the record's exact encoding, so equal records give equal digests wherever they are
// computed. A record that cannot be encoded returns the encoder's error, which the callers below
// replace with their own.
template <typename T>
base::Result<std::array<uint8_t, 32>> ExactDigest(const T& record) {
  base::SecureBytes encoded;
  TW_RETURN_IF_ERROR(cspwire::MarshalExactTo(record, encoded));
  return primitives::Sha256(encoded);
}

// The Companion role is deliberately not among these; the issuance path accepts it separately.
bool ControllerRole(std::string_view role) { return role == kRoleLink || role == kRoleMobile; }

}  // namespace

// The checks every snapshot shares once its own preconditions hold: the envelope verifies at
// `now`, the shared context is still fresh (which advances it), and the body names exactly the
// connection the trust was verified for. Each snapshot reports a failure with its one text.
class SnapshotChecks {
 public:
  // Takes the time both as `now` and as the milliseconds already derived from it, which callers
  // must obtain from the same reading. Returns nothing on any failure, without saying which check
  // failed.
  static std::optional<Body> CheckedBody(const VerifiedConnection& connection,
                                         const VerifiedTrust& trust, continuous::WallTime now,
                                         uint64_t now_ms, int64_t continuous_reading) {
    // Bounds the stored bytes before any decoding or verification work is spent on them.
    if (connection.envelope_bytes_.empty() ||
        connection.envelope_bytes_.size() > kMaxConnectionEnvelopeSize) {
      return std::nullopt;
    }
    base::Result<Body> body = connection.bodyAt(now_ms);
    // The order matters: the freshness check runs only once the body has verified, so a bad
    // envelope does not advance the shared context. A mismatch found further down comes after that
    // step and leaves the context advanced.
    if (!body || !trust.RequireFreshContext(now, continuous_reading)) return std::nullopt;
    // Compares ID, handle, expiry and Companion, since a body that verifies on its own may still
    // belong to another connection than the trust does.
    if (!base::ConstantTimeEqual(body->ConnectionInfoID, trust.connection_info_id_) ||
        !base::ConstantTimeEqual(body->RouteHandle, trust.route_handle_) ||
        body->ExpiresAtMS != trust.connection_expires_at_ms_ ||
        !body->Companion.Equal(trust.companion_)) {
      return std::nullopt;
    }
    return std::move(*body);
  }

  // Compares identity, not content: both objects must share one and the same context. The null
  // test is needed because two missing contexts would compare equal, and Persistence dereferences
  // this pointer.
  static bool SameContext(const VerifiedConnection& connection, const VerifiedTrust& trust) {
    return connection.fresh_ != nullptr && connection.fresh_ == trust.fresh_;
  }

  // The reference points into the trust object and must not outlive it.
  static const std::string& Role(const VerifiedTrust& trust) { return trust.product_role_; }

  // Expects a body that came from CheckedBody. The records are hashed first, then the fields are
  // copied, and the finished snapshot is checked as a whole, so a partly filled one is never
  // returned.
  static base::Result<IssuanceSnapshot> Issuance(const VerifiedConnection& connection,
                                                 const VerifiedTrust& trust, const Body& body) {
    const base::Error& failed = ErrIssuanceProjection;
    IssuanceSnapshot s;
    auto companion = ExactDigest(body.Companion);
    auto root = ExactDigest(trust.root_);
    auto bundle = ExactDigest(trust.registry_bundle_);
    if (!companion || !root || !bundle) return base::Fail(failed);
    s.EnvelopeBytes = connection.envelope_bytes_;
    s.EnvelopeSHA256 = primitives::Sha256(connection.envelope_bytes_);
    s.CompanionBindingSHA256 = *companion;
    s.IssuedAtMS = body.IssuedAtMS;
    s.ExpiresAtMS = body.ExpiresAtMS;
    s.Audience = trust.root_.Audience;
    s.RootEpoch = trust.root_.RootEpoch;
    s.RootSHA256 = *root;
    s.ArtifactUpdateSHA256 = trust.artifact_update_sha256_;
    s.ArtifactBuildID = trust.producer_artifact_build_id_;
    s.ArtifactChannel = trust.producer_artifact_channel_;
    s.ManifestRevision = trust.manifest_.ManifestRevision;
    s.BundleRevision = trust.registry_bundle_.Revision;
    s.BundleSHA256 = *bundle;
    // The chain stops at the first source that is not 32 bytes long and leaves the later arrays
    // zero. That does no harm, because `filled` is then false and the snapshot is refused below.
    bool filled = Fill32(body.ConnectionInfoID, s.ConnectionInfoID) &&
                  Fill32(body.RouteHandle, s.RouteHandle) &&
                  Fill32(trust.root_.RootKeyID, s.RootKeyID) &&
                  Fill32(body.ServiceManifest.ManifestSHA256, s.ManifestSHA256) &&
                  Fill32(trust.registry_bundle_.PreferredKeyID, s.PreferredKeyID) &&
                  Fill32(trust.registry_endpoint_.EndpointID, s.RegistryEndpointID) &&
                  Fill32(trust.relay_endpoint_.EndpointID, s.RelayEndpointID);
    // Refuses zero digests, identifiers and revisions, which cannot be told from fields that were
    // never filled. The connection ID and the route handle must also differ, so one value cannot
    // serve as both.
    bool sound = filled && !AllZero(s.ConnectionInfoID) && !AllZero(s.RouteHandle) &&
                 s.ConnectionInfoID != s.RouteHandle && !AllZero(s.CompanionBindingSHA256) &&
                 s.RootEpoch != 0 && !AllZero(s.RootKeyID) && !AllZero(s.RootSHA256) &&
                 !AllZero(s.ArtifactUpdateSHA256) && !AllZero(s.ArtifactBuildID) &&
                 validChannel(s.ArtifactChannel) && s.ManifestRevision != 0 &&
                 !AllZero(s.ManifestSHA256) && s.BundleRevision != 0 && !AllZero(s.BundleSHA256) &&
                 !AllZero(s.PreferredKeyID) && !AllZero(s.RegistryEndpointID) &&
                 !AllZero(s.RelayEndpointID);
    if (!sound) return base::Fail(failed);
    return s;
  }

  // Needs a body from CheckedBody and a connection whose context SameContext has confirmed,
  // because it reads the context without a null test of its own.
  static base::Result<PersistenceSnapshot> Persistence(const VerifiedConnection& connection,
                                                       const VerifiedTrust& trust,
                                                       const Body& body) {
    const base::Error& failed = ErrPersistenceProjection;
    auto companion = ExactDigest(body.Companion);
    auto bundle = ExactDigest(trust.registry_bundle_);
    if (!companion || !bundle) return base::Fail(failed);
    // Read together under the context's lock, after the freshness check has released it.
    FreshContext::State state = connection.fresh_->state();
    // The state must agree with itself and with the body. With a first receipt at 1000 and a
    // greatest seen time of 999, for example, the clock record would run backwards, and the
    // snapshot is refused.
    if (state.effectiveContinuousDeadline < 0 ||
        state.greatestSeenWallMS < state.firstReceivedWallMS ||
        state.expiresAtMS != body.ExpiresAtMS) {
      return base::Fail(failed);
    }
    PersistenceSnapshot s;
    s.EnvelopeSHA256 = primitives::Sha256(connection.envelope_bytes_);
    s.CompanionBindingSHA256 = *companion;
    // The times come from the shared context and not from the caller's `now`, so the stored record
    // keeps the original receipt and the latest time seen.
    s.FirstReceivedWallMS = state.firstReceivedWallMS;
    s.GreatestSeenWallMS = state.greatestSeenWallMS;
    s.ExpiresAtMS = state.expiresAtMS;
    s.EffectiveContinuousDeadline = state.effectiveContinuousDeadline;
    s.RegistryBundleRevision = trust.registry_bundle_.Revision;
    s.RegistryBundleSHA256 = *bundle;
    // Both Fill32 calls stand before the zero tests, so those tests look at arrays that have been
    // filled.
    if (!Fill32(body.ConnectionInfoID, s.ConnectionInfoID) ||
        !Fill32(body.RouteHandle, s.RouteHandle) || AllZero(s.ConnectionInfoID) ||
        AllZero(s.RouteHandle) || AllZero(s.CompanionBindingSHA256) ||
        AllZero(s.RegistryBundleSHA256) || s.RegistryBundleRevision == 0) {
      return base::Fail(failed);
    }
    return s;
  }
};

// For controllers only; a Companion's trust is refused. Time, reading, context and role are
// checked before CheckedBody, so a call refused for one of them leaves the shared context as it
// was.
base::Result<PersistenceSnapshot> VerifiedConnection::PersistenceSnapshotAt(
    const VerifiedTrust& trust, continuous::WallTime now, int64_t continuous_reading) const {
  const base::Error& failed = ErrPersistenceProjection;
  std::optional<uint64_t> now_ms = continuous::UsableUnixMS(now);
  if (!now_ms || continuous_reading < 0 || !SnapshotChecks::SameContext(*this, trust) ||
      !ControllerRole(SnapshotChecks::Role(trust))) {
    return base::Fail(failed);
  }
  std::optional<cspconnectioninfo::Body> body =
      SnapshotChecks::CheckedBody(*this, trust, now, *now_ms, continuous_reading);
  if (!body) return base::Fail(failed);
  return SnapshotChecks::Persistence(*this, trust, *body);
}

// Shared by the two issuance-type snapshots below. The role asked for must be the one the trust
// was verified for and also one of the known roles, so a caller cannot obtain a snapshot for a
// role the trust does not hold.
base::Result<IssuanceSnapshot> VerifiedConnection::routeAuthoritySnapshotAt(
    const VerifiedTrust& trust, continuous::WallTime now, int64_t continuous_reading,
    std::string_view role) const {
  const base::Error& failed = ErrIssuanceProjection;
  std::optional<uint64_t> now_ms = continuous::UsableUnixMS(now);
  if (!now_ms || continuous_reading < 0 || !SnapshotChecks::SameContext(*this, trust) ||
      role != SnapshotChecks::Role(trust) || !(role == kRoleCompanion || ControllerRole(role))) {
    return base::Fail(failed);
  }
  std::optional<cspconnectioninfo::Body> body =
      SnapshotChecks::CheckedBody(*this, trust, now, *now_ms, continuous_reading);
  if (!body) return base::Fail(failed);
  return SnapshotChecks::Issuance(*this, trust, *body);
}

// Fixing the role to Companion means that a controller's trust fails the role comparison with the
// issuance error.
base::Result<IssuanceSnapshot> VerifiedConnection::IssuanceSnapshotAt(
    const VerifiedTrust& trust, continuous::WallTime now, int64_t continuous_reading) const {
  return routeAuthoritySnapshotAt(trust, now, continuous_reading, kRoleCompanion);
}

// The controller's counterpart: same record and same checks, but under the trust's own role. A
// trust without a controller role gets the controller error, while every later failure carries the
// issuance error.
base::Result<IssuanceSnapshot> VerifiedConnection::RouteVerificationSnapshotAt(
    const VerifiedTrust& trust, continuous::WallTime now, int64_t continuous_reading) const {
  const std::string& role = SnapshotChecks::Role(trust);
  if (!ControllerRole(role)) return base::Fail(ErrControllerProjection);
  return routeAuthoritySnapshotAt(trust, now, continuous_reading, role);
}

}  // namespace cspconnectioninfo
