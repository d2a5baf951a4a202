/*
 * Plays the agent's half of a login in tests: it turns a finished enrolment into the values a
 * login needs, builds a fixed intent from them, and drives the exchange up to the committed
 * message. Enrolled carries the binding, credential and login handle into the later steps. The run
 * stores each message in AgentLogin as it goes, because later confirmations are computed over
 * earlier ones. A peer must answer at the other end of the stream, since each read expects one
 * particular frame type next.
 */
#include "companion-e2ee/csplogin/test_fixture.h"

#include "companion-e2ee/cspjoin/join_profile.h"
#include "companion-e2ee/cspopaque/login_client.h"
#include "companion-e2ee/cspwire/frame.h"

namespace csplogin::testing {

// The braces fill Enrolled by position, so the values must keep the order of its members: after
// the binding they are all byte buffers, and two swapped ones would still compile.
Enrolled FromEnrollment(const cspenroll::testing::EnrollmentRun& run,
                        const cspenroll::testing::Agent& agent) {
  return {run.binding,
          agent.credential,
          base::ToBytes(run.consent.LoginHandle),
          base::ToBytes(run.consent.EnrollmentID),
          run.client_commit_nonce,
          base::ToBytes(run.receipt.Hash)};
}

LoginIntentBody SampleIntent(const cspenroll::testing::Agent& agent, const Enrolled& enrolled,
                             const std::string& companion_public_id, uint64_t now_ms) {
  LoginIntentBody b;
  b.Version = kVersion;
  b.Profile = kProfile;
  b.Suite = kSuite;
  b.Realm = agent.realm;
  // Fixed fill bytes give the same intent for the same inputs. The ID, nonce and grant digest use
  // different values, so two fields mixed up show as a mismatch.
  b.LoginIntentID = base::Bytes(32, 0x1D);
  // With now_ms at 1000000 the intent runs from 999000 to 1060000, a span of 61 seconds around
  // now_ms. The subtraction is unsigned, so now_ms must be at least 1000.
  b.IssuedAtMS = now_ms - 1000;
  b.ExpiresAtMS = now_ms + 60000;
  b.CompanionPublicID = companion_public_id;
  b.AgentPublicID = agent.public_id;
  b.AgentDisplayName = agent.display_name;
  b.AgentPublicKey = agent.keys.public_key;
  b.AgentFingerprint = *cspjoin::JoinFingerprint(agent.keys.public_key);
  b.AgentNonce = base::Bytes(32, 0xA9);
  b.LoginHandle = enrolled.login_handle;
  b.RequestedGrantDigest = base::Bytes(32, 0xE6);
  // An empty byte string is also how the login client writes an absent hint or recovery value, so
  // this intent asks for no recovery and names no existing attachment.
  for (cspwire::ByteString* optional :
       {&b.AttachmentHint, &b.RecoveryEnrollmentID, &b.RecoveryCommitNonce, &b.RecoveryReceiptHash,
        &b.ChannelSlotHint}) {
    *optional = cspwire::ByteString::Empty();
  }
  return b;
}

base::Status RunAgentLogin(base::Reader& reader, base::Writer& writer,
                           const cspenroll::testing::Agent& agent, const Enrolled& enrolled,
                           const LoginIntentBody& intent, base::ByteSpan companion_key, bool adopt,
                           base::RandomSource& random, AgentLogin& out) {
  TW_ASSIGN_OR_RETURN(base::Bytes envelope, EncodeLoginIntent(agent.keys.secret_key, intent));
  // Decoding the envelope just built yields the exact body bytes and the signature as separate
  // parts: the offer is checked against those bytes, and the transcript takes both.
  TW_ASSIGN_OR_RETURN(out.intent, DecodeLoginIntent(envelope));
  TW_RETURN_IF_ERROR(cspwire::WriteFrame(&writer, 0x31, envelope));
  TW_ASSIGN_OR_RETURN(cspwire::Frame offer, cspwire::ReadExpectedFrame(&reader, 0x32));
  TW_ASSIGN_OR_RETURN(out.offer,
                      DecodeLoginOffer(offer.Payload, out.intent.BodyBytes, out.intent.Body));

  TW_ASSIGN_OR_RETURN(cspopaque::LoginClient client,
                      cspopaque::NewLoginClient(enrolled.binding, random));
  TW_ASSIGN_OR_RETURN(out.ke1, client.KE1(enrolled.credential));
  TW_RETURN_IF_ERROR(cspwire::WriteFrame(&writer, 0x33, out.ke1));
  TW_ASSIGN_OR_RETURN(cspwire::Frame ke2, cspwire::ReadExpectedFrame(&reader, 0x34));
  out.ke2 = ke2.Payload;
  TW_ASSIGN_OR_RETURN(cspopaque::LoginFinish finish, client.KE3(out.ke2));
  out.ke3 = finish.KE3;
  out.session_key = finish.SessionKey;
  TW_RETURN_IF_ERROR(cspwire::WriteFrame(&writer, 0x35, out.ke3));

  const cspopaque::Binding& b = enrolled.binding;
  TW_ASSIGN_OR_RETURN(out.transcript,
                      Transcript({out.intent.BodyBytes, out.intent.Signature, out.offer.BodyBytes,
                                  out.offer.Signature, out.ke1, out.ke2, out.ke3, b.ClientIdentity,
                                  b.ServerIdentity, b.Context}));
  // t is a view into out.transcript, so that member must not be reassigned while the steps below
  // still use it.
  const base::ByteSpan t = out.transcript.T;
  TW_ASSIGN_OR_RETURN(out.derived, Derive(out.session_key, t));
  TW_ASSIGN_OR_RETURN(out.channel, NewSecureChannel(Role::kAgent, t, out.derived));
  SecureChannel& channel = *out.channel;

  auto send = [&](base::ByteSpan plaintext) -> base::Status {
    TW_ASSIGN_OR_RETURN(base::Bytes payload, channel.Seal(plaintext));
    return cspwire::WriteFrame(&writer, 0x36, payload);
  };
  // Both directions use frame type 0x36 once the channel exists, so the order of the calls below
  // is what tells a bind from a reconciliation.
  auto receive = [&]() -> base::Result<base::Bytes> {
    TW_ASSIGN_OR_RETURN(cspwire::Frame frame, cspwire::ReadExpectedFrame(&reader, 0x36));
    TW_ASSIGN_OR_RETURN(auto plaintext, channel.Open(frame.Payload));
    return base::ToBytes(plaintext);
  };

  const Derived& d = out.derived;
  // From here on messages build on earlier ones: finished covers both binds, ready is checked
  // against finished and reconciliation, and ack covers reconciliation and ready. Each must be
  // stored in out before the next encode or verify reads it.
  TW_ASSIGN_OR_RETURN(out.agent_bind, EncodeBind(Role::kAgent, t, agent.keys.secret_key));
  TW_RETURN_IF_ERROR(send(out.agent_bind));
  TW_ASSIGN_OR_RETURN(out.companion_bind, receive());
  TW_RETURN_IF_ERROR(VerifyBind(Role::kCompanion, out.companion_bind, t, companion_key));
  TW_ASSIGN_OR_RETURN(out.finished, EncodeAgentFinished(d.AgentConfirmation, t, out.agent_bind,
                                                        out.companion_bind));
  TW_RETURN_IF_ERROR(send(out.finished));
  TW_ASSIGN_OR_RETURN(out.reconciliation, receive());
  TW_ASSIGN_OR_RETURN(out.reconciliation_body,
                      VerifyReconciliation(d.CompanionConfirmation, out.reconciliation, t,
                                           out.agent_bind, out.companion_bind, out.finished));
  TW_ASSIGN_OR_RETURN(out.ready, receive());
  const LoginOfferBody& o = out.offer.Body;
  TW_RETURN_IF_ERROR(VerifyCompanionReady(
      d.CompanionConfirmation, out.ready, t, out.agent_bind, out.companion_bind,
      {out.finished, out.reconciliation, o.ConsentRecordHash, o.EffectiveGrantDigest}));
  TW_ASSIGN_OR_RETURN(out.ack,
                      EncodeAgentAck(d.AgentConfirmation, t, out.agent_bind, out.companion_bind,
                                     out.finished, {out.reconciliation, out.ready}));
  TW_RETURN_IF_ERROR(send(out.ack));
  TW_ASSIGN_OR_RETURN(out.committed, receive());
  const CommittedExpectation expected{
      out.finished,   out.reconciliation, out.ready,           out.ack,
      o.AttachmentID, o.ChannelSlotID,    o.ConsentRecordHash, o.EffectiveGrantDigest};
  // The two checks take the same expectation, but the adopting one also yields the application
  // named in the message; without adopt, out.adoption is left untouched.
  if (adopt) {
    TW_ASSIGN_OR_RETURN(out.adoption, VerifyCompanionCommittedWithApplication(
                                          d.CompanionConfirmation, out.committed, t, out.agent_bind,
                                          out.companion_bind, o.ChannelGeneration, expected));
    return base::Ok();
  }
  TW_RETURN_IF_ERROR(verifyCompanionCommitted(d.CompanionConfirmation, out.committed, t,
                                              out.agent_bind, out.companion_bind,
                                              o.ChannelGeneration, expected));
  return base::Ok();
}

}  // namespace csplogin::testing
