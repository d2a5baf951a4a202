/*
 * Builds one consistent set of post-Join inputs from a signed test deployment and drives a
 * Registry with them. The world's constructor verifies the deployment, takes a snapshot, and
 * derives identities, enrolment and authority from it before it signs the two capabilities;
 * FreshState writes the same snapshot values into a Registry state, so requests and state agree.
 * The client reads the world by reference, first obtains a challenge, then signs a proof over it,
 * and checks each answer against the request that caused it. Input that cannot be built aborts the
 * program.
 */
#include "companion-e2ee/cspregistryv2/server/post_join_world.h"

#include <cstdio>
#include <cstdlib>

#include "base/primitives/hash.h"
#include "companion-e2ee/csppostjoin/registry_capability.h"
#include "companion-e2ee/cspregistrytrust/registry_trust_bundle.h"
#include "companion-e2ee/cspregistryv2/identity_claims.h"
#include "companion-e2ee/cspregistryv2/operations/post_join_ticket_body.h"
#include "companion-e2ee/cspregistryv2/server/post_join_operation.h"
#include "companion-e2ee/cspregistryv2/server/post_join_test_records.h"
#include "companion-e2ee/cspwire/envelope.h"
#include "companion-e2ee/cspwire/exact.h"
#include "testing/trust/verified_deployment.h"

namespace cspregistryv2::testing {
namespace {

// A fixture that cannot build its own input is wrong, not the code under test.
[[noreturn]] void Fatal(const char* what) {
  // Aborts instead of recording a test failure, so it can be called from functions that must
  // return a value.
  std::fprintf(stderr, "post-Join world: %s\n", what);
  std::abort();
}

template <typename T>
T Must(base::Result<T> result, const char* what) {
  if (!result) {
    std::fprintf(stderr, "post-Join world: %s: %s\n", what, result.error().Message().c_str());
    std::abort();
  }
  // Moves the value out of the result, which the function owns because it takes it by value.
  return std::move(*result);
}

template <typename T>
base::Bytes Encode(const T& record) {
  return Must(cspwire::MarshalExact(record), "encode");
}

companionpostjoin::Id Id(uint8_t byte) {
  companionpostjoin::Id id;
  id.fill(byte);
  return id;
}

TestIdentity IdentityOf(const trust::TestKey& key, cspidentity::Binding binding) {
  std::array<uint8_t, 32> seed;
  // The first 32 bytes of the deployment key's secret serve as the Ed25519 seed, so the key pair
  // is the same in each run with the same deployment seed.
  std::copy_n(key.secret.data(), 32, seed.begin());
  return TestIdentity{Must(primitives::Ed25519KeyPairFromSeed(seed), "key"), std::move(binding)};
}

}  // namespace

// The steps build on each other: the snapshot needs the verified deployment, the signer needs the
// companion's key, and the enrolment needs both bindings and the snapshot. Sign comes last because
// it plans from the finished issue.
PostJoinWorld::PostJoinWorld(uint64_t now) : now_ms(now) {
  trust::DeploymentOptions options;
  options.now_ms = now;
  d = trust::MakeDeployment(options);
  trust::VerifiedDeployment v = trust::VerifyDeployment(d, 1);
  snapshot = Must(v.connection.RouteVerificationSnapshotAt(v.trust, d.Now(), 1), "snapshot");
  // Requests and states use audience(), while the authority below uses the snapshot's audience. If
  // they differed, the world would contradict itself and tests would fail for the wrong reason.
  if (snapshot.Audience != audience()) Fatal("the artifact and Registry audiences differ");
  registry_key = trust::KeyFor(options.seed, trust::kRegistryKey);
  auto key_id = Must(cspregistrytrust::RegistrySigningKeyID(audience(), registry_key.public_key),
                     "registry key ID");
  // FreshState pairs the snapshot's preferred key ID with registry_key's public key, and the
  // client verifies answers with that same key, so the two have to belong together.
  if (key_id != snapshot.PreferredKeyID) Fatal("the Registry key is not the preferred one");

  companion = IdentityOf(trust::KeyFor(options.seed, trust::kCompanionKey), d.companion);
  {
    // The agent is not taken from the deployment. Its key comes from a fixed seed, and its binding
    // is dated one day before now so that it is already in force.
    auto pair = Must(primitives::Ed25519KeyPairFromSeed(Id(0xA6)), "agent key");
    agent = TestIdentity{
        pair, Must(cspidentity::NewBinding(d.companion.Realm, cspidentity::kKindAgent,
                                           cspidentity::PublicID(271828182), "Agent Seven",
                                           pair.public_key, 1, trust::WallMS(now - trust::kDayMS)),
                   "agent binding")};
  }
  // Signing with the companion's own key is what lets the capabilities verify under
  // companion.key.public_key, as FillAgentQuotaBelowAnIssue does.
  signer = std::make_shared<companionpostjoin::PostJoinSigner>(
      base::ByteSpan(companion.key.secret_key.data(), companion.key.secret_key.size()));

  auto& e = issue.enrollment;
  e.ParentConnectionInfoID = snapshot.ConnectionInfoID;
  e.ParentEnvelopeSHA256 = snapshot.EnvelopeSHA256;
  e.JoinTranscriptSHA256 = Id(0x71);
  e.EnrollmentID = Id(0x74);
  e.AttachmentID = Id(0xA7);
  // The digests cover the exact encodings of the bindings, the same bytes that Payload later sends
  // as requester and target binding. A changed binding needs new digests here and another Sign.
  e.AgentBindingSHA256 = primitives::Sha256(Encode(agent.binding));
  e.CompanionBindingSHA256 = primitives::Sha256(Encode(companion.binding));
  e.ConsentRecordSHA256 = Id(0x75);
  e.EffectiveGrantSHA256 = Id(0x73);
  auto& b = issue.binding;
  b.Realm = d.companion.Realm.text();
  // Repeats the enrolment ID set above; the two must stay equal to describe one enrolment.
  b.EnrollmentID = Id(0x74);
  b.OfferID = Id(0x72);
  b.AgentPublicID = agent.binding.PublicID.value();
  b.CompanionPublicID = companion.binding.PublicID.value();
  // The authority is copied field by field from the snapshot. FreshState copies the matching
  // values into RelayTrust, so a test that wants a mismatch changes one side only.
  auto& a = issue.authority;
  a.Domain = companionpostjoin::labels::kArtifactAuthority;
  a.Audience = snapshot.Audience;
  a.ArtifactRootEpoch = snapshot.RootEpoch;
  a.ArtifactRootKeyID = snapshot.RootKeyID;
  a.ArtifactUpdateSHA256 = snapshot.ArtifactUpdateSHA256;
  a.ArtifactBuildID = snapshot.ArtifactBuildID;
  a.ArtifactChannel = snapshot.ArtifactChannel;
  a.RegistryBundleRevision = snapshot.BundleRevision;
  a.RegistryBundleSHA256 = snapshot.BundleSHA256;
  a.PreferredRegistryKeyID = snapshot.PreferredKeyID;
  a.ServiceManifestRevision = snapshot.ManifestRevision;
  a.ServiceManifestSHA256 = snapshot.ManifestSHA256;
  a.RegistryEndpointID = snapshot.RegistryEndpointID;
  a.RelayEndpointID = snapshot.RelayEndpointID;
  issue.parent_expires_at_ms = snapshot.ExpiresAtMS;
  issue.issued_at_ms = now;
  // The primary and retry routes get different authorities and handles, so a mix-up of the two
  // shows in the values.
  issue.primary_authority = Id(0x11);
  issue.primary_handle = Id(0x12);
  issue.retry_authority = Id(0x21);
  issue.retry_handle = Id(0x22);
  Sign();
}

// The edit runs between planning and signing, so a changed capability still carries a genuine
// signature. Each call plans from issue again, so edits of an earlier call do not add up.
void PostJoinWorld::Sign(const std::function<void(companionpostjoin::Capabilities&)>& edit) {
  caps = companionpostjoin::Plan(issue);
  if (edit) edit(caps);
  primary = signer->SignCapability(caps.primary);
  retry = signer->SignCapability(caps.retry);
}

// Each call builds a new state, so tests can change theirs without touching the world or each
// other.
State PostJoinWorld::FreshState() const {
  State s = Must(NewState({d.companion.Realm.text()}, now_ms), "state");
  RelayTrustState& t = s.RelayTrust;
  t.Domain = std::string(kRelayTrustDomain);
  t.Audience = audience();
  t.ArtifactRootEpoch = snapshot.RootEpoch;
  t.ArtifactRootKeyID = snapshot.RootKeyID;
  t.ServiceManifestRevision = snapshot.ManifestRevision;
  t.ServiceManifestSHA256 = snapshot.ManifestSHA256;
  t.RegistryBundleRevision = snapshot.BundleRevision;
  t.RegistryBundleSHA256 = snapshot.BundleSHA256;
  t.PreferredRegistryKeyID = snapshot.PreferredKeyID;
  t.PreferredRegistryPublicKey = registry_key.public_key;
  t.ArtifactUpdateSHA256 = snapshot.ArtifactUpdateSHA256;
  s.RegistryEndpointIDs = cspwire::List<cspwire::ByteString>({snapshot.RegistryEndpointID});
  s.RelayEndpointIDs = cspwire::List<cspwire::ByteString>({snapshot.RelayEndpointID});
  if (!s.Validate()) Fatal("the trust state does not validate");
  return s;
}

// Any role other than kRouteStatus2Retry, an unknown one included, gets the primary capability.
// The reference points into the world, so a later Sign changes what it shows.
const base::Bytes& PostJoinWorld::CapabilityFor(std::string_view route_role) const {
  return route_role == kRouteStatus2Retry ? retry : primary;
}

// Adds large records with issued tickets first, then smaller ones without, to close the gap that
// is left. With made-up sizes of quota 1000, fresh record 100, issued 400 and unissued 90, it adds
// 400, 400 and 90, which makes 890. The gap of 110 takes the fresh record but little growth. The
// total counts only records added here, so the state must start with none for this agent.
base::Status PostJoinWorld::FillAgentQuotaBelowAnIssue(State& s) const {
  const cspwire::ByteString agent_sha256(primitives::Sha256(Encode(agent.binding)));
  // Measures the record that the primary capability really yields, verified and projected, instead
  // of assuming a size.
  auto verified = csppostjoin::VerifyRegistryCapability(primary, companion.key.public_key);
  if (!verified) return base::Fail(verified.error());
  auto projection = verified->Projection();
  if (!projection) return base::Fail(projection.error());
  TW_ASSIGN_OR_RETURN(PostJoinCapabilityRecord fresh, newPostJoinCapabilityRecord(*projection));
  const size_t fresh_size = Encode(fresh).size();

  // Records of other enrolments of the same agent, each under its own route authority, whose
  // tickets outlive the test.
  auto filler = [&](uint8_t n, bool issued) {
    PostJoinCapabilityRecord r = SamplePostJoinRecord(n, static_cast<uint8_t>(0x80 + n));
    r.Audience = s.RelayTrust.Audience;
    PostJoinRelayTicketBody pinned = SamplePostJoinTicketBody(Filled(32, 0x30), "endpoint", r.Role);
    pinned.Audience = r.Audience;
    // The digest is taken from a ticket body with the record's own audience and role, so it
    // matches the audience that was just replaced.
    r.ArtifactAuthoritySHA256 = cspwire::ByteString(*artifactAuthorityDigest(pinned));
    // Sharing the agent's binding digest is what makes these records count against that agent's
    // quota.
    r.AgentBindingSHA256 = agent_sha256;
    // The capability lasts 600 s and the tickets below 300 s, so no filler ticket outlives its
    // capability.
    r.CapabilityExpiresAtMS = now_ms + 600000;
    if (issued) {
      r.EndpointAttempts = cspwire::List<PostJoinTicketAttempt>(
          {SampleIssuedAttempt(r, "endpoint", 1, now_ms + 300000)});
      r.ControllerAttempts = cspwire::List<PostJoinTicketAttempt>(
          {SampleIssuedAttempt(r, "controller", 1, now_ms + 300000)});
    }
    return r;
  };
  uint64_t total = 0;
  uint8_t n = 1;
  for (bool issued : {true, false}) {
    for (;;) {
      PostJoinCapabilityRecord r = filler(n, issued);
      const size_t size = Encode(r).size();
      // The fresh record's size is reserved before each add, so the loop stops while that record
      // still fits.
      if (total + size + fresh_size > kMaxPostJoinAgentBytes) break;
      TW_RETURN_IF_ERROR(AddPostJoinRecord(s, r));
      total += size;
      ++n;
    }
  }
  // n is one more than the number of records added. Passing this check leaves room for the world's
  // own record in the count, so a later refusal comes from bytes and not from the number of
  // records.
  if (n >= kMaxPostJoinAgentRecords) return base::Fail("the agent's record quota filled first");
  return s.Validate();
}

// Uses the current caps.retry and its signed bytes, so a release made before another Sign still
// refers to the older capability.
base::Bytes PostJoinWorld::RetryRelease(uint64_t issued_at_ms, uint64_t expires_at_ms) const {
  std::array<uint8_t, 64> transcript;
  transcript.fill(0x64);
  const base::Bytes core = companionpostjoin::Encode(
      companionpostjoin::CoreFor(Id(0x61), Id(0x62), transcript, Id(0x63)));
  // The waiting observation is dated at the release's own issue time, so the two do not disagree.
  const base::Bytes observation = companionpostjoin::Encode(
      companionpostjoin::ObserveWaiting(caps.retry, retry, 1, issued_at_ms));
  return signer->SignRelease(companionpostjoin::ReleaseFor(caps.retry, retry, core, observation,
                                                           issued_at_ms, expires_at_ms));
}

// Keeps a reference to the world, which must outlive the client; capabilities signed again later
// are picked up by the next request.
PostJoinClient::PostJoinClient(const PostJoinWorld& world, Exchange exchange,
                               std::function<uint64_t()> clock)
    : world_(world), exchange_(std::move(exchange)), clock_(std::move(clock)) {}

base::Bytes PostJoinClient::Request(std::string_view operation, base::ByteSpan payload) {
  ServiceRequest r;
  r.Domain = std::string(kServiceRequestDomain);
  r.Version = kServiceVersion;
  r.Operation = std::string(operation);
  r.Audience = world_.audience();
  base::Bytes id(32, 0xC1);
  const uint64_t n = next_id_++;
  // Writes the counter big-endian into the last 8 bytes after 24 bytes of 0xC1: n = 258 ends in 01
  // 02. IDs are unique within one client, and a second client starts again at 1.
  for (int i = 0; i < 8; ++i) id[24 + i] = static_cast<uint8_t>(n >> (56 - 8 * i));
  r.RequestID = cspwire::ByteString(id);
  r.Payload = cspwire::ByteString(payload);
  r.IssuedAtMS = clock_();
  // Derived from the stored issue time instead of a second clock reading, so the lifetime is
  // exactly 30000 ms even when the clock moves.
  r.ExpiresAtMS = r.IssuedAtMS + 30000;
  return Must(EncodeRequest(r), "request");
}

// Parses raw again because the answer is verified together with its request; raw must therefore be
// a well-formed request, even in a test that expects a refusal.
ServiceResponseBody PostJoinClient::Send(base::ByteSpan raw) {
  std::optional<base::Bytes> response = exchange_(raw);
  if (!response) Fatal("no answer");
  ServiceRequest request = Must(ParseRequest(raw), "request");
  cspwire::Envelope envelope;
  if (!cspwire::UnmarshalExact(*response, envelope)) Fatal("answer framing");
  const auto key_id = Must(
      cspregistrytrust::RegistrySigningKeyID(world_.audience(), world_.registry_key.public_key),
      "key ID");
  return Must(verifyResponseWithRequest(envelope.Body, envelope.Signature, key_id,
                                        world_.registry_key.public_key, EncodeRequest, request),
              "answer");
}

std::optional<IdentityChallenge> PostJoinClient::Challenge(std::string_view action,
                                                           const cspidentity::Binding& binding) {
  ChallengeRequest asked{binding.Realm, std::string(action), binding.PublicID};
  ServiceResponseBody body = Send(Request(kOpChallenge, Encode(asked)));
  IdentityChallenge challenge;
  // A refusal and a result that does not decode both give no challenge; the caller cannot tell
  // them apart.
  if (body.Status != kStatusOK || !cspwire::UnmarshalExact(body.Result, challenge)) {
    return std::nullopt;
  }
  return challenge;
}

bool PostJoinClient::Register(const TestIdentity& identity) {
  auto challenge = Challenge(kActionRegister, identity.binding);
  if (!challenge) return false;
  // The claim signs the challenge just received, so it cannot be prepared before the first
  // exchange.
  SignedClaim claim =
      Must(SignClaim(*challenge, identity.binding, identity.key.secret_key), "claim");
  return Send(Request(kOpCommit, Encode(claim))).Status == kStatusOK;
}

// Mirrors Target: for "endpoint" the companion asks about the agent, and for any other role the
// agent asks about the companion.
const TestIdentity& PostJoinClient::Requester(std::string_view requester_role) const {
  return requester_role == "endpoint" ? world_.companion : world_.agent;
}

const TestIdentity& PostJoinClient::Target(std::string_view requester_role) const {
  return requester_role == "endpoint" ? world_.agent : world_.companion;
}

base::Bytes PostJoinClient::Payload(const PostJoinAsk& ask, const IdentityChallenge& challenge) {
  const base::Bytes& capability =
      ask.capability.empty() ? world_.CapabilityFor(ask.route_role) : ask.capability;
  PostJoinRendezvousProofBody body;
  body.Domain = std::string(kPostJoinProofDomain);
  body.Version = kPostJoinVersion;
  body.Audience = world_.audience();
  body.RequesterRole = ask.requester_role;
  body.RouteRole = ask.route_role;
  body.Capability = capability;
  // Computed from the capability chosen above, so an override in the ask still has a matching
  // digest. A test that wants a mismatch sets it through edit.
  body.CapabilitySHA256 = primitives::Sha256(capability);
  body.RequesterBinding = Encode(Requester(ask.requester_role).binding);
  body.TargetBinding = Encode(Target(ask.requester_role).binding);
  body.Challenge = Encode(challenge);
  body.RetryRelease = cspwire::ByteString(ask.retry_release);
  body.IssuedAtMS = clock_();
  body.ExpiresAtMS = challenge.ExpiresAtMS;
  // Runs after all fields are set and before the signature, so the Registry sees a correctly
  // signed proof with a wrong field. Fields derived from an edited one are not computed again.
  if (ask.edit) ask.edit(body);
  cspwire::Envelope proof =
      Must(cspwire::SignEnvelope(kPostJoinProofDomain, Encode(body),
                                 Requester(ask.requester_role).key.secret_key),
           "proof");
  PostJoinRendezvousRequest request;
  request.Domain = std::string(kPostJoinRequestDomain);
  request.Version = kPostJoinVersion;
  request.Proof = Encode(proof);
  // Covers the whole encoded envelope, signature included, not just the proof body.
  request.ProofSHA256 = primitives::Sha256(request.Proof);
  return Encode(request);
}

// Exchanges the challenge but only builds the ticket request. The caller passes the result to
// Send, and can pass the same bytes twice to test a repeat.
base::Bytes PostJoinClient::AskTicket(const PostJoinAsk& ask) {
  const TestIdentity& requester = Requester(ask.requester_role);
  // The action must name the requester's role, and the challenge is asked for the binding whose
  // key signs the proof.
  auto challenge = Challenge(
      ask.requester_role == "endpoint" ? kActionPostJoinEndpoint : kActionPostJoinController,
      requester.binding);
  if (!challenge) Fatal("no challenge");
  return Request(kOpPostJoinRendezvousTicket, Payload(ask, *challenge));
}

}  // namespace cspregistryv2::testing
