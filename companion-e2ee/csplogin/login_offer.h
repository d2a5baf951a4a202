/*
 * Gives the login offer its wire form, its rules and the errors they end in. An envelope goes in
 * through DecodeLoginOffer together with the intent it answers, both as raw body bytes and as a
 * decoded body; the bytes serve the hash, the decoded fields serve the comparisons. What comes out
 * has passed both Validate and the signature check.
 */
#ifndef COMPANION_E2EE_CSPLOGIN_LOGIN_OFFER_H_
#define COMPANION_E2EE_CSPLOGIN_LOGIN_OFFER_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/csplogin/login_intent.h"
#include "companion-e2ee/cspwire/cbor.h"

namespace csplogin {

// Signer and verifier must use the same label, so changing this text makes every offer signed
// under the old one fail.
inline constexpr std::string_view kLoginOfferLabel = "TW link_login_v1 login offer";

// Validate returns the errors from here to ErrChannelSlotHint, testing in that order, so an offer
// with several faults reports the first. DecodeLoginOffer replaces them all with
// ErrOfferSignatureOrBody.
inline const base::Error& ErrInvalidOfferBody = base::Sentinel("invalid link_login_v1 offer body");
inline const base::Error& ErrOfferBinding =
    base::Sentinel("login offer does not bind exact intent");
inline const base::Error& ErrCompanionFingerprintMismatch =
    base::Sentinel("login companion fingerprint mismatch");
inline const base::Error& ErrIntentBodyHash = base::Sentinel("login intent body hash mismatch");
inline const base::Error& ErrAttachmentHint = base::Sentinel("login attachment hint mismatch");
inline const base::Error& ErrChannelSlotHint = base::Sentinel("login channel-slot hint mismatch");
inline const base::Error& ErrOfferEnvelope = base::Sentinel("login offer envelope rejected");
inline const base::Error& ErrOfferSignatureOrBody =
    base::Sentinel("login offer signature or body rejected");

// The Companion's answer to a login intent: it binds the intent exactly and names the
// credential, server setup, consent and channel the login will use. Those values are judged here
// by their form only; the login run compares them with what its vault holds.
struct LoginOfferBody {
  // Version, Profile and Suite must equal the constants of the login profile; the defaults do not,
  // so a body that was never filled in fails.
  uint64_t Version = 0;
  std::string Profile;
  std::string Suite;
  std::string Realm;
  cspwire::ByteString LoginIntentID;
  cspwire::ByteString LoginOfferID;
  // Unix milliseconds. The expiry may not lie before this time, nor more than kMaxLifetimeMS after
  // it, nor beyond the intent's own expiry.
  uint64_t AcceptedAtMS = 0;
  uint64_t ExpiresAtMS = 0;
  std::string CompanionPublicID;
  std::string AgentPublicID;
  std::string CompanionDisplayName;
  cspwire::ByteString CompanionPublicKey;
  // Must be the JoinFingerprint of CompanionPublicKey; the two cannot be changed separately.
  cspwire::ByteString CompanionFingerprint;
  cspwire::ByteString CompanionNonce;
  // 16 bytes, where the other byte strings here are 32.
  cspwire::ByteString BootGeneration;
  cspwire::ByteString CredentialIdentifier;
  // Like the other two numeric generations, from 1 to 2^63 - 1.
  uint64_t CredentialGeneration = 0;
  cspwire::ByteString BindingRecordHash;
  uint64_t ServerSetupGeneration = 0;
  cspwire::ByteString ServerSetupID;
  cspwire::ByteString ConsentRecordHash;
  cspwire::ByteString EffectiveGrantDigest;
  // Equal to the intent's AttachmentHint if it gave one; ChannelSlotID follows ChannelSlotHint in
  // the same way.
  cspwire::ByteString AttachmentID;
  uint64_t ChannelGeneration = 0;
  // Carried, not acted on.
  bool LocalYRequired = false;
  // SHA-256 over the intent's body bytes alone, without the envelope around them.
  cspwire::ByteString LoginIntentBodySHA256;
  cspwire::ByteString ChannelSlotID;

  // The numbers identify the fields on the wire and are part of what gets signed: changing one
  // breaks the exchange with a peer that uses the old table, and a new member needs an entry here
  // to be carried at all.
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Version", &LoginOfferBody::Version),
      cspwire::Field(2, "Profile", &LoginOfferBody::Profile),
      cspwire::Field(3, "Suite", &LoginOfferBody::Suite),
      cspwire::Field(4, "Realm", &LoginOfferBody::Realm),
      cspwire::Field(5, "LoginIntentID", &LoginOfferBody::LoginIntentID),
      cspwire::Field(6, "LoginOfferID", &LoginOfferBody::LoginOfferID),
      cspwire::Field(7, "AcceptedAtMS", &LoginOfferBody::AcceptedAtMS),
      cspwire::Field(8, "ExpiresAtMS", &LoginOfferBody::ExpiresAtMS),
      cspwire::Field(9, "CompanionPublicID", &LoginOfferBody::CompanionPublicID),
      cspwire::Field(10, "AgentPublicID", &LoginOfferBody::AgentPublicID),
      cspwire::Field(11, "CompanionDisplayName", &LoginOfferBody::CompanionDisplayName),
      cspwire::Field(12, "CompanionPublicKey", &LoginOfferBody::CompanionPublicKey),
      cspwire::Field(13, "CompanionFingerprint", &LoginOfferBody::CompanionFingerprint),
      cspwire::Field(14, "CompanionNonce", &LoginOfferBody::CompanionNonce),
      cspwire::Field(15, "BootGeneration", &LoginOfferBody::BootGeneration),
      cspwire::Field(16, "CredentialIdentifier", &LoginOfferBody::CredentialIdentifier),
      cspwire::Field(17, "CredentialGeneration", &LoginOfferBody::CredentialGeneration),
      cspwire::Field(18, "BindingRecordHash", &LoginOfferBody::BindingRecordHash),
      cspwire::Field(19, "ServerSetupGeneration", &LoginOfferBody::ServerSetupGeneration),
      cspwire::Field(20, "ServerSetupID", &LoginOfferBody::ServerSetupID),
      cspwire::Field(21, "ConsentRecordHash", &LoginOfferBody::ConsentRecordHash),
      cspwire::Field(22, "EffectiveGrantDigest", &LoginOfferBody::EffectiveGrantDigest),
      cspwire::Field(23, "AttachmentID", &LoginOfferBody::AttachmentID),
      cspwire::Field(24, "ChannelGeneration", &LoginOfferBody::ChannelGeneration),
      cspwire::Field(25, "LocalYRequired", &LoginOfferBody::LocalYRequired),
      cspwire::Field(26, "LoginIntentBodySHA256", &LoginOfferBody::LoginIntentBodySHA256),
      cspwire::Field(27, "ChannelSlotID", &LoginOfferBody::ChannelSlotID),
  };

  // `intent_body` is the intent's body bytes exactly as they stood in its envelope.
  base::Status Validate(const LoginIntentBody& intent, base::ByteSpan intent_body) const;
};

// An accepted offer together with the bytes it was read from.
struct DecodedLoginOffer {
  LoginOfferBody Body;
  // The body exactly as signed. Hash or compare these bytes when the signed form matters; like the
  // signature, they are a copy that does not depend on the input buffer.
  base::Bytes BodyBytes;
  base::Bytes Signature;
};

// Accepts an offer envelope only when its body binds the intent and is signed by the key it
// carries; the payload of a frame of kind 0x32.
base::Result<DecodedLoginOffer> DecodeLoginOffer(base::ByteSpan envelope,
                                                 base::ByteSpan intent_body,
                                                 const LoginIntentBody& intent);

}  // namespace csplogin

#endif  // COMPANION_E2EE_CSPLOGIN_LOGIN_OFFER_H_
