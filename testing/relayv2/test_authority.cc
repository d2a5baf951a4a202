/*
 * Answers relay registrations for tests from a small set of options. An admission call first
 * passes Gate, which applies the configured mode, then checks ticket, proof, possession signature
 * and time, and claims the ticket as its last step. Options come from the constructor or from a
 * text file that is parsed again on later use. mu_ guards the options, the used tickets and the
 * counters; the helpers lock it themselves, so they must not be called with it held.
 */
#include "testing/relayv2/test_authority.h"

#include <fstream>
#include <sstream>

#include "base/encoding.h"
#include "base/primitives/ed25519.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/csppostjoin/registry_capability.h"
#include "companion-e2ee/cspregistryv2/node_authority_failure.h"
#include "companion-e2ee/cspregistryv2/rendezvous_proof.h"
#include "companion-e2ee/cspwire/envelope.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/internal/relaywire/wire.h"

namespace relayv2 {

namespace {

// Each use signs under its own label, so a signature made for one does not verify for another.
// Signers must use exactly the same text.
constexpr std::string_view kFramePossession = "TW Relay channel possession v2";
constexpr std::string_view kPostJoinPossession = "TW post-Join Relay channel possession v1";
constexpr std::string_view kAcknowledgementLabel = "TW Relay product acknowledgement v1";

base::Bytes Labeled(std::string_view label, std::initializer_list<base::ByteSpan> parts) {
  base::Bytes out(label.begin(), label.end());
  out.push_back(0);
  for (base::ByteSpan p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

bool PossessionHolds(std::string_view label, base::ByteSpan identity_key,
                     const std::array<uint8_t, 32>& transcript,
                     const std::array<uint8_t, 32>& challenge, base::ByteSpan signature) {
  // The 65 bytes are the zero byte, the transcript and the challenge, 1 + 32 + 32. The
  // 30-character frame label gives a message of 95 bytes, the 40-character post-Join label one of
  // 105.
  const base::Bytes message = Labeled(label, {transcript, challenge});
  return message.size() == label.size() + 65 && signature.size() == 64 &&
         primitives::Ed25519Verify(identity_key, message, signature);
}

}  // namespace

base::Result<AuthorityOptions> ParseAuthorityFile(std::string_view text) {
  AuthorityOptions o;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    // Without a space the whole line is the key and the value is empty. Blank lines, and lines
    // that start with a space, have an empty key and are skipped. A repeated key overwrites the
    // earlier value.
    const size_t space = line.find(' ');
    const std::string key = line.substr(0, space);
    const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
    if (key.empty()) continue;
    if (key == "audience") {
      o.audience = value;
    } else if (key == "registry-key-id" || key == "registry-seed") {
      std::optional<base::Bytes> bytes = base::HexDecode(value);
      if (!bytes || bytes->size() != 32) return base::Fail("test authority file: " + key);
      (key == "registry-seed" ? o.registry_seed : o.registry_key_id) = *bytes;
    } else if (key == "mode") {
      if (value == "admit") {
        o.mode = AuthorityOptions::Mode::kAdmit;
      } else if (value == "refuse") {
        o.mode = AuthorityOptions::Mode::kRefuse;
      } else if (value == "stall") {
        o.mode = AuthorityOptions::Mode::kStall;
      } else if (value.starts_with("fail ")) {
        // For "fail lookup" the stage is "lookup", the text after the 5-character prefix. A bare
        // "fail" lacks the space and is rejected as an unknown mode.
        o.mode = AuthorityOptions::Mode::kFailStage;
        o.stage = value.substr(5);
      } else {
        return base::Fail("test authority file: mode");
      }
    } else {
      return base::Fail("test authority file: " + key);
    }
  }
  // A missing mode is accepted and stays at kAdmit.
  if (o.audience.empty() || o.registry_seed.empty() || o.registry_key_id.empty()) {
    return base::Fail("test authority file incomplete");
  }
  return o;
}

// Writes the text that ParseAuthorityFile reads back. Audience and stage go in unescaped, so
// neither may hold a line break.
std::string AuthorityFileText(const AuthorityOptions& o) {
  std::string mode = "admit";
  if (o.mode == AuthorityOptions::Mode::kRefuse) mode = "refuse";
  if (o.mode == AuthorityOptions::Mode::kStall) mode = "stall";
  if (o.mode == AuthorityOptions::Mode::kFailStage) mode = "fail " + o.stage;
  return "audience " + o.audience + "\nregistry-key-id " + base::HexEncode(o.registry_key_id) +
         "\nregistry-seed " + base::HexEncode(o.registry_seed) + "\nmode " + mode + "\n";
}

TestAuthority::TestAuthority(AuthorityOptions options) : options_(std::move(options)) {}

base::Result<std::shared_ptr<TestAuthority>> TestAuthority::FromFile(std::string path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in) return base::Fail("test authority file unreadable");
  base::Result<AuthorityOptions> options = ParseAuthorityFile(text.str());
  if (!options) return base::Fail(options.error());
  auto authority = std::make_shared<TestAuthority>(*options);
  // Set only once the first parse has succeeded, so Options has a usable set to fall back on.
  authority->path_ = std::move(path);
  return authority;
}

AuthorityOptions TestAuthority::Options() {
  std::lock_guard lock(mu_);
  if (!path_.empty()) {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // A file that is missing or does not parse, as may happen while a test is rewriting it, leaves
    // the last good options in force.
    if (auto options = ParseAuthorityFile(text.str())) options_ = *options;
  }
  return options_;
}

namespace {
std::array<uint8_t, 32> PublicKeyOf(const AuthorityOptions& o) {
  auto key = primitives::Ed25519PublicKeyFromSeed(o.registry_seed);
  return key ? *key : std::array<uint8_t, 32>{};
}
}  // namespace

int TestAuthority::Stalled() const {
  std::lock_guard lock(mu_);
  return stalled_;
}

int TestAuthority::Admitted() const {
  std::lock_guard lock(mu_);
  return admitted_;
}

void TestAuthority::ReleaseStalls() {
  {
    // Set under mu_ so that a thread between testing released_ and going to sleep cannot miss the
    // wake-up. Nothing sets it back, so later stalled calls refuse at once.
    std::lock_guard lock(mu_);
    released_ = true;
  }
  released_cv_.notify_all();
}

base::Status TestAuthority::Gate() {
  const AuthorityOptions options = Options();
  switch (options.mode) {
    case AuthorityOptions::Mode::kAdmit:
      return base::Ok();
    case AuthorityOptions::Mode::kRefuse:
      return base::Fail(ErrRefused);
    case AuthorityOptions::Mode::kFailStage:
      return base::Fail(cspregistryv2::NewNodeAuthorityFailure(options.stage, ErrRefused));
    case AuthorityOptions::Mode::kStall: {
      std::unique_lock lock(mu_);
      // The count rises under the lock that the wait then gives up, so a test that reads Stalled()
      // as 1 knows the call is already waiting, and other calls can go on meanwhile.
      ++stalled_;
      released_cv_.wait(lock, [this] { return released_; });
      --stalled_;
      return base::Fail(ErrRefused);
    }
  }
  return base::Fail(ErrRefused);
}

// Insert and count share one lock, so of two concurrent calls with the same ticket id just one
// gets true. Both admission paths use the same set, so an id claimed in one is refused in the
// other.
bool TestAuthority::Claim(base::ByteSpan ticket_id) {
  std::lock_guard lock(mu_);
  if (!used_.insert(base::ToBytes(ticket_id)).second) return false;
  ++admitted_;
  return true;
}

base::Result<internetrelay::AdmittedRelayRegistration> TestAuthority::AdmitRelayRegistration(
    base::ByteSpan proof, base::ByteSpan ticket, const std::array<uint8_t, 32>& transcript,
    const std::array<uint8_t, 32>& challenge, base::ByteSpan signature, uint64_t server_time_ms) {
  if (base::Status gate = Gate(); !gate) return base::Fail(gate.error());
  const AuthorityOptions options = Options();
  base::Result<cspregistryv2::RelayRegistrationTicketBody> body = cspregistryv2::VerifyRelayTicket(
      ticket, options.audience, options.registry_key_id, PublicKeyOf(options));
  if (!body) return base::Fail(ErrRefused);
  base::Result<cspregistryv2::VerifiedRendezvousProof> verified =
      cspregistryv2::VerifyRendezvousProof(proof, options.audience);
  if (!verified || !cspregistryv2::ticketMatchesProof(proof, *body, verified->Body)) {
    return base::Fail(ErrRefused);
  }
  const std::array<uint8_t, 32> requester_digest =
      primitives::Sha256(*cspwire::MarshalExact(verified->Requester));
  // The digest ties the ticket to the requester named in the proof. The expiry is inclusive: with
  // ExpiresAtMS at 5000, a server time of 5000 passes and 5001 is refused, as is 0.
  if (!base::ConstantTimeEqual(body->RequesterBindingSHA256, requester_digest) ||
      !PossessionHolds(kFramePossession, verified->Requester.IdentityKey, transcript, challenge,
                       signature) ||
      server_time_ms < 1 || server_time_ms > body->ExpiresAtMS) {
    return base::Fail(ErrRefused);
  }
  // Claimed last, so that an attempt refused by a check above does not use up the ticket.
  if (!Claim(body->TicketID)) return base::Fail(ErrRefused);
  return internetrelay::AdmittedRelayRegistration{*body, body->ExpiresAtMS};
}

base::Result<internetrelay::AdmittedPostJoinRegistration>
TestAuthority::AdmitPostJoinRelayRegistration(base::ByteSpan proof, base::ByteSpan ticket,
                                              const std::array<uint8_t, 32>& transcript,
                                              const std::array<uint8_t, 32>& challenge,
                                              base::ByteSpan signature, uint64_t server_time_ms) {
  if (base::Status gate = Gate(); !gate) return base::Fail(gate.error());
  const AuthorityOptions options = Options();
  if (!cspregistryv2::verifyPostJoinTicketSignature(ticket, options.registry_key_id,
                                                    PublicKeyOf(options))) {
    return base::Fail(ErrRefused);
  }
  cspwire::Envelope ticket_envelope, proof_envelope;
  cspregistryv2::PostJoinRelayTicketBody body;
  cspregistryv2::PostJoinRendezvousProofBody proof_body;
  if (!cspwire::UnmarshalExact(ticket, ticket_envelope) ||
      !cspwire::UnmarshalExact(ticket_envelope.Body, body) ||
      !cspwire::UnmarshalExact(proof, proof_envelope) ||
      !cspwire::UnmarshalExact(proof_envelope.Body, proof_body)) {
    return base::Fail(ErrRefused);
  }
  base::Result<cspidentity::Binding> requester =
      cspregistryv2::decodeBindingExact(proof_body.RequesterBinding);
  base::Result<cspidentity::Binding> target =
      cspregistryv2::decodeBindingExact(proof_body.TargetBinding);
  if (!requester || !target) return base::Fail(ErrRefused);
  // An endpoint requester is itself the companion, and the ticket names it by
  // CompanionBindingSHA256. For other roles the companion is the target, and the requester is held
  // against AgentBindingSHA256. Either way the capability is verified under the companion's
  // identity key.
  const bool endpoint = body.RequesterRole == relaywire::kRoleEndpoint;
  const cspidentity::Binding& companion = endpoint ? *requester : *target;
  const base::ByteSpan named =
      endpoint ? base::ByteSpan(body.CompanionBindingSHA256) : base::ByteSpan(body.AgentBindingSHA256);
  base::Result<csppostjoin::RegistryVerifiedCapability> capability =
      csppostjoin::VerifyRegistryCapability(proof_body.Capability, companion.IdentityKey);
  base::Result<csppostjoin::RegistryCapabilityProjection> projection =
      capability ? capability->Projection()
                 : base::Result<csppostjoin::RegistryCapabilityProjection>(base::Fail(ErrRefused));
  // ProofSHA256 ties the ticket to these exact proof bytes, and the requester's digest is taken
  // over the binding bytes as they stand in the proof. A failed capability has already become a
  // failed projection, so testing projection covers both and guards its use in the return value.
  if (!base::ConstantTimeEqual(body.ProofSHA256, primitives::Sha256(proof)) ||
      !cspwire::VerifyEnvelope(proof_envelope, cspregistryv2::kPostJoinProofDomain,
                               requester->IdentityKey) ||
      !base::ConstantTimeEqual(named, primitives::Sha256(proof_body.RequesterBinding)) ||
      proof_body.RequesterRole != body.RequesterRole || !projection ||
      !PossessionHolds(kPostJoinPossession, requester->IdentityKey, transcript, challenge,
                       signature) ||
      server_time_ms < 1 || server_time_ms > body.ExpiresAtMS) {
    return base::Fail(ErrRefused);
  }
  if (!Claim(body.TicketID)) return base::Fail(ErrRefused);
  // The expiry handed back is the capability's, although the time check used the ticket's;
  // AdmitRelayRegistration hands back the ticket's own.
  return internetrelay::AdmittedPostJoinRegistration{body, projection->Body.ExpiresAtMS};
}

base::Result<base::Bytes> TestAuthority::SignRelayProductAcknowledgement(
    base::ByteSpan binding_digest) {
  // Labeled adds no length prefixes, so the size is fixed here. The signed message is 35 label
  // characters, a zero byte and 32 digest bytes, 68 in all.
  if (binding_digest.size() != 32) return base::Fail(ErrRefused);
  base::Result<primitives::Ed25519Signature> signature = primitives::Ed25519Sign(
      Options().registry_seed, Labeled(kAcknowledgementLabel, {binding_digest}));
  if (!signature) return base::Fail(ErrRefused);
  return base::ToBytes(*signature);
}

}  // namespace relayv2
