/*
 * Builds one complete, deterministic login from constant seeds and byte patterns, so that decoders
 * can be run against messages that belong together. Build derives the keys from a fixed session
 * key and transcript value, then makes the messages in protocol order, because the MAC of a later
 * message covers the encoded earlier ones. The results go into a Context twice over: as seeds to
 * decode, and as the expected values a verifier needs. A failed step aborts the process through
 * Must, and FixedContext hands every caller the same finished object.
 */
#include "companion-e2ee/csplogin/fuzz_inputs.h"

#include <cstdlib>

#include "base/primitives/ed25519.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/cspjoin/join_profile.h"
#include "companion-e2ee/csplogin/bind_message.h"
#include "companion-e2ee/csplogin/confirmation.h"
#include "companion-e2ee/csplogin/login_offer.h"
#include "companion-e2ee/csplogin/secure_channel.h"
#include "companion-e2ee/cspwire/envelope.h"
#include "companion-e2ee/cspwire/exact.h"

namespace csplogin::fuzzing {

namespace {

// Unwraps a result that has to succeed for these constants. Aborting stops the program at the step
// that failed, before an empty or half-built message can become a seed.
template <typename T>
T Must(base::Result<T> result) {
  if (!result) std::abort();
  return std::move(*result);
}

// The returned body has to pass LoginIntentBody::Validate, or the intent seed would be refused.
// The key and its fingerprint are therefore derived from the same key pair.
LoginIntentBody Intent(const primitives::Ed25519KeyPair& agent) {
  LoginIntentBody b;
  b.Version = kVersion;
  b.Profile = kProfile;
  b.Suite = kSuite;
  b.Realm = "tarnwick.test";
  b.LoginIntentID = base::Bytes(32, 0x1D);
  b.IssuedAtMS = 1700000000000;
  // The lifetime is 60000 ms, giving an expiry of 1700000060000; it has to stay within
  // kMaxLifetimeMS.
  b.ExpiresAtMS = b.IssuedAtMS + 60000;
  b.CompanionPublicID = "482913705";
  b.AgentPublicID = "271828182";
  b.AgentDisplayName = "Agent-7";
  b.AgentPublicKey = agent.public_key;
  b.AgentFingerprint = Must(cspjoin::JoinFingerprint(agent.public_key));
  b.AgentNonce = base::Bytes(32, 0xA9);
  b.LoginHandle = base::Bytes(32, 0x4A);
  b.RequestedGrantDigest = base::Bytes(32, 0xE6);
  b.AttachmentHint = base::Bytes(32, 0xA7);
  b.ChannelSlotHint = base::Bytes(32, 0x57);
  // The recovery fields stay empty because both hints above are set, and Validate rejects a
  // recovery reference that comes with hints.
  b.RecoveryEnrollmentID = b.RecoveryCommitNonce = b.RecoveryReceiptHash =
      cspwire::ByteString::Empty();
  return b;
}

// Reads the intent, its encoded body, the grant and consent digests and the attachment and slot
// ids from the context, so Build may call it only after setting them.
base::Bytes Offer(const Context& c, const primitives::Ed25519KeyPair& companion) {
  LoginOfferBody o;
  o.Version = kVersion;
  o.Profile = kProfile;
  o.Suite = kSuite;
  o.Realm = c.intent.Realm;
  o.LoginIntentID = c.intent.LoginIntentID;
  o.LoginOfferID = base::Bytes(32, 0x0F);
  // Acceptance falls 10 ms after issue, at 1700000000010, inside the intent's own validity window,
  // whose end the offer reuses.
  o.AcceptedAtMS = c.intent.IssuedAtMS + 10;
  o.ExpiresAtMS = c.intent.ExpiresAtMS;
  o.CompanionPublicID = c.intent.CompanionPublicID;
  o.AgentPublicID = c.intent.AgentPublicID;
  o.CompanionDisplayName = "Test-Companion";
  o.CompanionPublicKey = companion.public_key;
  o.CompanionFingerprint = Must(cspjoin::JoinFingerprint(companion.public_key));
  o.CompanionNonce = base::Bytes(32, 0xC9);
  o.BootGeneration = base::Bytes(16, 0xB0);
  o.CredentialIdentifier = base::Bytes(32, 0xC1);
  o.CredentialGeneration = 1;
  o.BindingRecordHash = base::Bytes(32, 0xB1);
  o.ServerSetupGeneration = 1;
  o.ServerSetupID = base::Bytes(32, 0x5E);
  o.ConsentRecordHash = c.consent_record_hash;
  o.EffectiveGrantDigest = c.effective_grant_digest;
  o.AttachmentID = c.attachment_id;
  o.ChannelGeneration = c.channel_generation;
  // Hashes the encoded body held in the context, the same bytes that are later passed to
  // DecodeLoginOffer, so the two must not come from separate encodings of different intents.
  o.LoginIntentBodySHA256 = primitives::Sha256(c.intent_body);
  o.ChannelSlotID = c.channel_slot_id;
  const base::Bytes body = Must(cspwire::MarshalExact(o));
  return Must(cspwire::MarshalExact(
      Must(cspwire::SignEnvelope(kLoginOfferLabel, body, companion.secret_key))));
}

// The order of steps matters: keys first, then the binds, finished, reconciliation, ready, ack and
// committed. Changing the bytes of one message changes the MAC input of those after it.
Context Build() {
  const auto agent = Must(primitives::Ed25519KeyPairFromSeed(base::Bytes(32, 0x0A)));
  const auto companion = Must(primitives::Ed25519KeyPairFromSeed(base::Bytes(32, 0x0C)));
  Context c;
  c.intent = Intent(agent);
  c.intent_body = Must(cspwire::MarshalExact(c.intent));
  c.companion_public_key = base::ToBytes(companion.public_key);
  c.consent_record_hash = base::Bytes(32, 0xC0);
  // Same pattern as the intent's RequestedGrantDigest, so the grant in effect equals the one asked
  // for; the attachment and slot ids below likewise repeat the intent's two hints.
  c.effective_grant_digest = base::Bytes(32, 0xE6);
  c.attachment_id = base::Bytes(32, 0xA7);
  c.channel_slot_id = base::Bytes(32, 0x57);
  // A constant pattern, not a hash of the messages built here. Its 64 bytes have to match
  // kTranscriptHashSize, or Derive fails and Must aborts.
  c.t = base::Bytes(64, 0x54);
  c.derived = Must(Derive(base::Bytes(64, 0x5E), c.t));
  const Derived& d = c.derived;

  c.agent_bind = Must(EncodeBind(Role::kAgent, c.t, agent.secret_key));
  const base::Bytes companion_bind = Must(EncodeBind(Role::kCompanion, c.t, companion.secret_key));
  c.agent_finished =
      Must(EncodeAgentFinished(d.AgentConfirmation, c.t, c.agent_bind, companion_bind));
  ReconciliationBody r;
  internal::SetLoginHeader(r, kReconciliationKind, c.t);
  r.Status = kStatusRetry;
  r.Status2Core = base::Bytes(40, 0x2C);
  r.RetryCapabilitySHA256 = base::Bytes(32, 0xCA);
  r.RetryRelease = base::Bytes(40, 0xE1);
  r.RetryWaitingObservation = base::Bytes(40, 0x0B);
  // These four are set to empty for the retry status chosen above, while the retry fields carry
  // sample bytes.
  r.EnrollmentID = r.ClientCommitNonce = r.ReceiptHash = r.AuthorizedReceipt =
      cspwire::ByteString::Empty();
  const base::Bytes rec_body = Must(cspwire::MarshalExact(r));
  // This MAC covers the bare rec_body, since it cannot cover the record that contains it. Later
  // messages cover the whole encoded record, MAC included.
  const base::Bytes reconciliation = Must(cspwire::MarshalExact(AuthenticatedBody{
      rec_body, base::ToBytes(Must(confirmationMAC(
                    d.CompanionConfirmation, kReconciliationLabel, c.t,
                    {c.agent_bind, companion_bind, c.agent_finished, rec_body})))}));
  ReadyMessage ready;
  internal::SetLoginHeader(ready, kReadyKind, c.t);
  ready.ConsentRecordHash = c.consent_record_hash;
  ready.EffectiveGrantDigest = c.effective_grant_digest;
  // Ready holds its MAC as a field of its own, so the MAC covers the two digests as separate parts
  // in place of an encoded body.
  ready.MAC = base::ToBytes(
      Must(confirmationMAC(d.CompanionConfirmation, kReadyLabel, c.t,
                           {c.agent_bind, companion_bind, c.agent_finished, reconciliation,
                            c.consent_record_hash, c.effective_grant_digest})));
  const base::Bytes ready_bytes = Must(cspwire::MarshalExact(ready));
  // The agent's ack takes the agent confirmation key, unlike the Companion messages around it, and
  // covers both reconciliation and ready. It has to exist before the committed MAC is computed.
  c.agent_ack = Must(EncodeAgentAck(d.AgentConfirmation, c.t, c.agent_bind, companion_bind,
                                    c.agent_finished, {reconciliation, ready_bytes}));
  CommittedBody committed;
  internal::SetLoginHeader(committed, kCommittedKind, c.t);
  committed.AttachmentID = c.attachment_id;
  committed.ChannelSlotID = c.channel_slot_id;
  committed.ChannelGeneration = c.channel_generation;
  committed.ConsentRecordHash = c.consent_record_hash;
  committed.EffectiveGrantDigest = c.effective_grant_digest;
  committed.ApplicationAdoptionTarget = base::Bytes(20, 0x7A);
  // The hash is computed from the 20-byte target just set, so changing the target keeps the pair
  // consistent.
  committed.ApplicationAdoptionTargetSHA256 =
      primitives::Sha256(committed.ApplicationAdoptionTarget);
  const base::Bytes committed_body = Must(cspwire::MarshalExact(committed));
  const base::Bytes committed_bytes = Must(cspwire::MarshalExact(AuthenticatedBody{
      committed_body, base::ToBytes(Must(confirmationMAC(
                          d.CompanionConfirmation, kCommittedLabel, c.t,
                          {c.agent_bind, companion_bind, c.agent_finished, reconciliation,
                           ready_bytes, c.agent_ack, committed_body})))}));

  // Sealing is done in the Companion role, so that a channel in the agent role with the same
  // transcript and keys can open the result.
  auto companion_channel = Must(NewSecureChannel(Role::kCompanion, c.t, d));
  c.seeds[kIntent] = Must(cspwire::MarshalExact(
      Must(cspwire::SignEnvelope(kLoginIntentLabel, c.intent_body, agent.secret_key))));
  c.seeds[kOffer] = Offer(c, companion);
  c.seeds[kSecurePayload] = Must(companion_channel->Seal(companion_bind));
  // One sealed record serves two targets: one decoder only parses its framing, the other decrypts
  // it. It is the first message of its channel, which suits a freshly created receiver.
  c.seeds[kChannelOpen] = c.seeds[kSecurePayload];
  c.seeds[kCompanionBind] = companion_bind;
  c.seeds[kReconciliation] = reconciliation;
  c.seeds[kReady] = ready_bytes;
  c.seeds[kCommitted] = committed_bytes;
  c.companion_bind = companion_bind;
  c.reconciliation = reconciliation;
  c.ready = ready_bytes;
  return c;
}

}  // namespace

const Context& FixedContext() {
  // Initialisation of a local static runs once even with concurrent first calls. The object is
  // never deleted, so the reference stays valid until the process ends, including during static
  // destruction.
  static const Context* context = new Context(Build());
  return *context;
}

}  // namespace csplogin::fuzzing
