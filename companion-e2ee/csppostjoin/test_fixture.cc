/*
 * Builds a repeatable enrolment, with fixed filler bytes for the keys, digests and handles that
 * the deployment does not supply. MakeScenario copies one verified snapshot into the Companion's
 * Issue, then completes, plans and signs it inside a callback of the login run, because some
 * fields come from the consent itself. The two Resign methods redo the later part of that work;
 * the Scenario's comes first, since a Status2Answer is made over its retry capability and
 * envelope. A step that fails here aborts the process.
 */
#include "companion-e2ee/csppostjoin/test_fixture.h"

#include <cstdio>
#include <cstdlib>

#include "base/primitives/hash.h"
#include "companion-e2ee/cspwire/exact.h"
#include "testing/companion/login/companion_enrollment.h"

namespace csppostjoin::testing {

namespace {

[[noreturn]] void Fatal(const char* what, const base::Error& error) {
  std::fprintf(stderr, "post-Join scenario: %s: %s\n", what, error.Message().c_str());
  std::abort();
}

// Callers pass a different byte for each field, so a digest or handle that lands in the wrong
// field compares unequal.
template <size_t N>
std::array<uint8_t, N> Filled(uint8_t byte) {
  std::array<uint8_t, N> out;
  out.fill(byte);
  return out;
}

companionpostjoin::Party PartyOf(const cspidentity::Binding& b) {
  companionpostjoin::Party p;
  p.public_id = b.PublicID.value();
  p.display_name = b.DisplayName;
  std::copy(b.Fingerprint.begin(), b.Fingerprint.end(), p.fingerprint.begin());
  return p;
}

}  // namespace

// Fractions of a millisecond are dropped: 1,500 microseconds after the epoch gives 1. A time
// before the epoch would wrap to a huge unsigned number.
uint64_t MS(continuous::WallTime t) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

Scenario MakeScenario(const ScenarioOptions& options) {
  Scenario s;
  s.d = trust::MakeDeployment(options.deployment);
  s.v = trust::VerifyDeployment(s.d, options.continuous_reading);
  // Both the parent fields of the issue and s.parent are copied from this one snapshot, so the two
  // agree.
  auto snapshot =
      s.v.connection.RouteVerificationSnapshotAt(s.v.trust, s.d.Now(), options.continuous_reading);
  if (!snapshot) Fatal("snapshot", snapshot.error());
  s.snapshot = *snapshot;
  s.companion = s.d.companion;
  const trust::TestKey companion_key =
      trust::KeyFor(trust::DeploymentOptions{}.seed, trust::kCompanionKey);
  s.signer = std::make_shared<companionpostjoin::PostJoinSigner>(companion_key.secret);

  auto agent_keys = primitives::Ed25519KeyPairFromSeed(Filled<32>(0xA6));
  if (!agent_keys) Fatal("agent key", agent_keys.error());
  auto agent = cspidentity::NewBinding(s.companion.Realm, cspidentity::kKindAgent,
                                       cspidentity::PublicID(271828182), "Agent Seven",
                                       agent_keys->public_key, 1, trust::WallMS(1690000000000));
  if (!agent) Fatal("agent binding", agent.error());
  s.agent = *agent;

  // The Companion's enrolment run sends the consent; its post-Join signer fills in the RouteSet
  // from the consent's own fields before it is encoded.
  base::FakeRandom random(options.seed);
  companion::CompanionIdentity identity;
  identity.Realm = s.companion.Realm.text();
  std::copy_n(companion_key.secret.data(), 32, identity.KeySeed.begin());
  companionlogin::LoginCompanion login(identity, random);
  companionlogin::JoinContext join;
  join.TranscriptHash = Filled<32>(0x71);
  join.OfferID = Filled<32>(0x72);
  join.EffectiveGrantDigest = Filled<32>(0x73);
  join.Realm = s.agent.Realm.text();
  join.AgentPublicID = s.agent.PublicID.Wire();
  join.AgentDisplayName = s.agent.DisplayName;
  join.AgentPublicKey = agent_keys->public_key;
  std::copy(s.agent.Fingerprint.begin(), s.agent.Fingerprint.end(), join.AgentFingerprint.begin());

  // This holds the binding's exact encoding; the SHA-256 over it is taken below for
  // AgentBindingSHA256.
  auto agent_digest = cspwire::MarshalExact(s.agent);
  if (!agent_digest) Fatal("agent binding", agent_digest.error());
  companionpostjoin::Issue& issue = s.issue;
  auto& e = issue.enrollment;
  e.ParentConnectionInfoID = s.snapshot.ConnectionInfoID;
  e.ParentEnvelopeSHA256 = s.snapshot.EnvelopeSHA256;
  e.AttachmentID = Filled<32>(0xA7);
  e.AgentBindingSHA256 = primitives::Sha256(*agent_digest);
  e.CompanionBindingSHA256 = s.snapshot.CompanionBindingSHA256;
  auto& a = issue.authority;
  a.Domain = companionpostjoin::labels::kArtifactAuthority;
  a.Audience = s.snapshot.Audience;
  a.ArtifactRootEpoch = s.snapshot.RootEpoch;
  a.ArtifactRootKeyID = s.snapshot.RootKeyID;
  a.ArtifactUpdateSHA256 = s.snapshot.ArtifactUpdateSHA256;
  a.ArtifactBuildID = s.snapshot.ArtifactBuildID;
  a.ArtifactChannel = s.snapshot.ArtifactChannel;
  a.RegistryBundleRevision = s.snapshot.BundleRevision;
  a.RegistryBundleSHA256 = s.snapshot.BundleSHA256;
  a.PreferredRegistryKeyID = s.snapshot.PreferredKeyID;
  a.ServiceManifestRevision = s.snapshot.ManifestRevision;
  a.ServiceManifestSHA256 = s.snapshot.ManifestSHA256;
  a.RegistryEndpointID = s.snapshot.RegistryEndpointID;
  a.RelayEndpointID = s.snapshot.RelayEndpointID;
  issue.parent_expires_at_ms = s.snapshot.ExpiresAtMS;
  // The offset moves the capabilities' issue time alone; the login run keeps now_ms and the parent
  // keeps its expiry. With now_ms 1,000,000 and an offset of -5,000 the issue time is 995,000.
  issue.issued_at_ms = s.d.now_ms + options.issued_offset_ms;
  issue.primary_authority = Filled<32>(0x11);
  issue.primary_handle = Filled<32>(0x12);
  issue.retry_authority = Filled<32>(0x21);
  issue.retry_handle = Filled<32>(0x22);

  companionlogin::EnrollmentOptions enrollment_options;
  enrollment_options.now_ms = s.d.now_ms;
  // The lambda refers to locals of this function, so it has to run before MakeScenario returns.
  // Its order matters: Plan reads issue, so the consent's digests and the binding go in first; the
  // edit precedes signing, so the envelopes cover it; the hash is taken over the finished
  // RouteSet.
  enrollment_options.edit_consent = [&](companionlogin::Consent& c) {
    e.JoinTranscriptSHA256 = c.TranscriptHash;
    e.EnrollmentID = c.EnrollmentID;
    e.ConsentRecordSHA256 = c.ConsentRecordHash;
    e.EffectiveGrantSHA256 = c.EffectiveGrantDigest;
    issue.binding = companionpostjoin::PreparedBindingOf(c, s.agent.Realm.text(), PartyOf(s.agent),
                                                         PartyOf(s.companion));
    s.caps = companionpostjoin::Plan(issue);
    if (options.edit) options.edit(s.caps);
    s.primary_envelope = s.signer->SignCapability(s.caps.primary);
    s.retry_envelope = s.signer->SignCapability(s.caps.retry);
    s.route_set = s.signer->RouteSet(s.primary_envelope, s.retry_envelope);
    c.RouteSet = s.route_set;
    c.RouteSetSHA256 = primitives::Sha256(s.route_set);
  };
  auto run = login.BeginEnrollment(join, enrollment_options);
  auto consent_bytes = run->Consent();
  if (!consent_bytes) Fatal("consent", consent_bytes.error());
  if (auto st = cspwire::UnmarshalExact(*consent_bytes, s.consent); !st)
    Fatal("consent", st.error());

  s.parent.ConnectionInfoID = base::ToBytes(s.snapshot.ConnectionInfoID);
  s.parent.RouteHandle = base::ToBytes(s.snapshot.RouteHandle);
  s.parent.IssuedAtMS = s.snapshot.IssuedAtMS;
  s.parent.ExpiresAtMS = s.snapshot.ExpiresAtMS;
  return s;
}

// Starts from issue again, so edits do not pile up: after Resign(A) and Resign(B) the plan carries
// B alone, and a call without an edit drops both. Changes made to issue itself stay, and parent is
// left as it was.
void Scenario::Resign(const std::function<void(companionpostjoin::Capabilities&)>& edit) {
  caps = companionpostjoin::Plan(issue);
  if (edit) edit(caps);
  primary_envelope = signer->SignCapability(caps.primary);
  retry_envelope = signer->SignCapability(caps.retry);
  route_set = signer->RouteSet(primary_envelope, retry_envelope);
  consent = ConsentWith(route_set);
}

// The hash is replaced along with the bytes, so a test can pass a malformed RouteSet and still
// have a matching digest. The other consent fields keep their values.
cspenroll::EnrollmentConsent Scenario::ConsentWith(base::ByteSpan bytes) const {
  cspenroll::EnrollmentConsent c = consent;
  c.RouteSet = bytes;
  c.RouteSetSHA256 = primitives::Sha256(bytes);
  return c;
}

// Both steps abort on refusal, so a test that expects one calls verifyRouteSet or
// validateRouteSetAgainstParent itself.
parentBoundRouteSet BoundRouteSet(const Scenario& s) {
  auto verified = verifyRouteSet(s.route_set, s.companion.IdentityKey);
  if (!verified) Fatal("route set", verified.error());
  auto bound = validateRouteSetAgainstParent(*verified, s.parent);
  if (!bound) Fatal("parent binding", bound.error());
  return *bound;
}

Status2Answer MakeStatus2Answer(const Scenario& s, uint64_t waiting_at_ms, uint64_t issued_at_ms,
                                uint64_t expires_at_ms) {
  Status2Answer a;
  std::array<uint8_t, 64> transcript;
  transcript.fill(0x64);
  a.core_record =
      companionpostjoin::CoreFor(Filled<32>(0x61), Filled<32>(0x62), transcript, Filled<32>(0x63));
  a.observation_record =
      companionpostjoin::ObserveWaiting(s.caps.retry, s.retry_envelope, 1, waiting_at_ms);
  // Resign reads these two times back and derives the rest of the release record, so they are set
  // before it runs.
  a.release_record.IssuedAtMS = issued_at_ms;
  a.release_record.ExpiresAtMS = expires_at_ms;
  a.Resign(s);
  return a;
}

// Of release_record the two times survive; ReleaseFor rebuilds the rest from the fresh encodings,
// so core and observation are encoded first. observation_record is encoded as it stands: after
// Scenario::Resign it still describes the earlier envelope, and a new MakeStatus2Answer is needed
// to observe the new one.
void Status2Answer::Resign(const Scenario& s) {
  core = companionpostjoin::Encode(core_record);
  observation = companionpostjoin::Encode(observation_record);
  const uint64_t issued = release_record.IssuedAtMS, expires = release_record.ExpiresAtMS;
  release_record = companionpostjoin::ReleaseFor(s.caps.retry, s.retry_envelope, core, observation,
                                                 issued, expires);
  release = s.signer->SignRelease(release_record);
}

}  // namespace csppostjoin::testing
