/*
 * Declares the fixed strings and CBOR map layouts for the Companion's side of enrolment and login.
 * A record is a plain struct whose kFields table ties integer map keys to members, so the keys,
 * the member types and the kOmitEmpty flags together make up the wire format. Enrolment records
 * repeat identifiers and hashes from the ones before them, which chains the steps together. Login
 * starts from an intent and an offer, and its later records refer to a transcript hash instead of
 * repeating those two. Renumbering a key or rewording a label breaks agreement with the agent.
 */
#ifndef TESTING_COMPANION_LOGIN_RECORDS_H_
#define TESTING_COMPANION_LOGIN_RECORDS_H_

// The Companion's own declarations of the enrolment and login records and labels. They are
// written out here again on purpose, from the protocol's definition rather than from the agent's
// code, so that a test of the agent against this Companion does not compare the agent's code with
// itself.

#include <cstdint>
#include <string>

#include "companion-e2ee/cspwire/cbor.h"

namespace companionlogin {

using cspwire::ByteString;
using cspwire::Field;
using cspwire::kOmitEmpty;

// Enrolment and login have separate profile and suite strings, so a record of one protocol cannot
// pass for a record of the other once these fields are compared. They have to match byte for byte
// at both ends.
inline constexpr char kOpaqueProfile[] = "link_opaque_pop_v1";
// Adjacent literals join with nothing between them, so the slash that ends the first piece is the
// separator. Without it the text would run on as SHA512KSF-IDENTITY and no longer match.
inline constexpr char kOpaqueSuite[] =
    "TW-LINK-OPAQUE-POP-V1/OPAQUE-3DH-RISTRETTO255-SHA512/HKDF-SHA512/HMAC-SHA512/SHA512/"
    "KSF-IDENTITY";
inline constexpr char kLoginProfile[] = "link_login_v1";
// This suite also names the signature scheme, the cipher and the deterministic CBOR encoding, so a
// change to one of those calls for a new suite string as well as new code.
inline constexpr char kLoginSuite[] =
    "TW-LINK-LOGIN-V1/OPAQUE-3DH-RISTRETTO255-SHA512/HKDF-SHA512/HMAC-SHA512/Ed25519/"
    "ChaCha20Poly1305/CBOR-RFC8949-DET";

// Every label the Companion signs, MACs, hashes or derives under.
namespace labels {
// Distinct labels keep the uses apart: a MAC or signature made for one purpose does not verify for
// another, even over the same bytes. No two texts in this namespace are equal, and a new label
// must keep it that way.
inline constexpr char kIdentityFingerprint[] = "TW link_join_v1 Ed25519 identity";
inline constexpr char kCredentialId[] = "TW Link OPAQUE credential id v1";
inline constexpr char kClientIdentity[] = "TW Link OPAQUE client v1";
inline constexpr char kServerIdentity[] = "TW Link OPAQUE server v1";
inline constexpr char kContext[] = "TW Link OPAQUE context v1";
inline constexpr char kBindingRecord[] = "TW Link OPAQUE binding v1";
// The receipt and ack labels carry the link_join_v1 prefix although the enrolment profile is
// link_opaque_pop_v1. The prefix is part of the labelled bytes, so it must not be aligned with the
// profile name.
inline constexpr char kReceipt[] = "TW link_join_v1 authorized receipt";
inline constexpr char kAck[] = "TW link_join_v1 authorized ack";
inline constexpr char kIntent[] = "TW link_login_v1 login intent";
inline constexpr char kOffer[] = "TW link_login_v1 login offer";
inline constexpr char kTranscript[] = "TW link_login_v1 composite transcript";
inline constexpr char kChannelID[] = "TW link_login_v1 channel id";
// The i2r and r2i keys get a label each, so one secret yields two different keys and data sealed
// under one does not open under the other.
inline constexpr char kI2R[] = "TW link_login_v1 i2r key";
inline constexpr char kR2I[] = "TW link_login_v1 r2i key";
// Each side confirms under its own label, so a confirmation sent back to its maker does not pass
// as the peer's.
inline constexpr char kAgentConfirmation[] = "TW link_login_v1 agent confirmation";
inline constexpr char kCompanionConfirmation[] = "TW link_login_v1 companion confirmation";
inline constexpr char kPop[] = "TW link_login_v1 PoP";
inline constexpr char kAgentFinished[] = "TW link_login_v1 agent finished";
inline constexpr char kReconciliation[] = "TW link_login_v1 reconciliation";
inline constexpr char kReady[] = "TW link_login_v1 companion ready";
inline constexpr char kAgentAck[] = "TW link_login_v1 agent ack";
inline constexpr char kCommitted[] = "TW link_login_v1 companion committed";
// login_answers.cc writes the same text as a literal into the Domain of its adoption target, so
// the two spellings have to change together.
inline constexpr char kAdoptionTarget[] = "TW Link Application adoption target v1";
}  // namespace labels

// OPAQUE client or server identity.
struct Party {
  // The layout has no key for the role, so a client's and a server's identity have the same shape
  // and it falls to the Domain text to separate them.
  std::string Domain, Realm;
  ByteString Fingerprint;
  // The number in an entry is the map key on the wire, and the pointer says which member holds the
  // value. The table has to follow the members, since its initializer can name only members
  // already declared. Being static, it adds nothing to the size of an object.
  static constexpr cspwire::Fields kFields{
      Field(1, "Domain", &Party::Domain),
      Field(2, "Realm", &Party::Realm),
      Field(3, "Fingerprint", &Party::Fingerprint),
  };
};

// Names both roles, the realm and both generations in one record. Key 1 is a text Domain where the
// enrolment messages have an integer Version, so an encoded context can never equal an encoded
// message.
struct OpaqueContext {
  std::string Domain, Profile, Suite, ClientRole, ServerRole, Realm;
  // The credential and the server setup are counted separately, so replacing either one changes
  // the context even when the other stays the same.
  uint64_t CredentialGeneration = 0;
  ByteString EnrollmentTranscript;
  uint64_t ServerSetupGeneration = 0;
  ByteString ServerSetupID;
  static constexpr cspwire::Fields kFields{
      Field(1, "Domain", &OpaqueContext::Domain),
      Field(2, "Profile", &OpaqueContext::Profile),
      Field(3, "Suite", &OpaqueContext::Suite),
      Field(4, "ClientRole", &OpaqueContext::ClientRole),
      Field(5, "ServerRole", &OpaqueContext::ServerRole),
      Field(6, "Realm", &OpaqueContext::Realm),
      Field(7, "CredentialGeneration", &OpaqueContext::CredentialGeneration),
      Field(8, "EnrollmentTranscript", &OpaqueContext::EnrollmentTranscript),
      Field(9, "ServerSetupGeneration", &OpaqueContext::ServerSetupGeneration),
      Field(10, "ServerSetupID", &OpaqueContext::ServerSetupID),
  };
};

// The first five keys of every enrolment message are these; each record repeats them so that it
// stays one flat map.
#define TW_ENROLL_HEADER(T)                                           \
  Field(1, "Version", &T::Version), Field(2, "Profile", &T::Profile), \
      Field(3, "Suite", &T::Suite), Field(4, "Kind", &T::Kind),       \
      Field(5, "TranscriptHash", &T::TranscriptHash)

// Keys 6 to 9 hold the offer, enrolment, credential generation and credential identifier here and
// in Request, Response, Upload and ReceiptBody alike, so these can be compared key by key across
// the exchange. TW_ENROLL_HEADER works only on a type that has members with exactly the five names
// it uses.
struct Consent {
  uint64_t Version = 0;
  std::string Profile, Suite, Kind;
  ByteString TranscriptHash, OfferID, EnrollmentID;
  uint64_t CredentialGeneration = 0;
  // The identities and the context are byte strings, not nested Party or OpaqueContext maps. The
  // receiver therefore has the sender's exact bytes to hash or compare, and does not depend on
  // encoding them again.
  ByteString CredentialIdentifier, ConsentRecordHash, EffectiveGrantDigest, BootGeneration,
      ClientIdentity, ServerIdentity, Context, LoginHandle;
  uint64_t ServerSetupGeneration = 0;
  // Both route fields are marked kOmitEmpty, so empty ones leave no key behind. A consent without
  // routes has keys 1 to 18, and one with both has keys 1 to 20. The bytes differ from a map that
  // holds empty strings, which matters wherever the record is hashed.
  ByteString ServerSetupID, RouteSet, RouteSetSHA256;
  static constexpr cspwire::Fields kFields{
      TW_ENROLL_HEADER(Consent),
      Field(6, "OfferID", &Consent::OfferID),
      Field(7, "EnrollmentID", &Consent::EnrollmentID),
      Field(8, "CredentialGeneration", &Consent::CredentialGeneration),
      Field(9, "CredentialIdentifier", &Consent::CredentialIdentifier),
      Field(10, "ConsentRecordHash", &Consent::ConsentRecordHash),
      Field(11, "EffectiveGrantDigest", &Consent::EffectiveGrantDigest),
      Field(12, "BootGeneration", &Consent::BootGeneration),
      Field(13, "ClientIdentity", &Consent::ClientIdentity),
      Field(14, "ServerIdentity", &Consent::ServerIdentity),
      Field(15, "Context", &Consent::Context),
      Field(16, "LoginHandle", &Consent::LoginHandle),
      Field(17, "ServerSetupGeneration", &Consent::ServerSetupGeneration),
      Field(18, "ServerSetupID", &Consent::ServerSetupID),
      Field(19, "RouteSet", &Consent::RouteSet, kOmitEmpty),
      Field(20, "RouteSetSHA256", &Consent::RouteSetSHA256, kOmitEmpty),
  };
};

// Key 10 is OpaqueRequest here but RequestHash in Response and Upload, and both are byte strings.
// A decoder cannot notice such a mix-up from the types, so Kind has to be checked before the later
// keys are trusted to mean anything.
struct Request {
  uint64_t Version = 0;
  std::string Profile, Suite, Kind;
  ByteString TranscriptHash, OfferID, EnrollmentID;
  uint64_t CredentialGeneration = 0;
  // RequestHash travels beside the request and comes back in Response and Upload, which ties both
  // of them to this one request.
  ByteString CredentialIdentifier, OpaqueRequest, RequestHash;
  static constexpr cspwire::Fields kFields{
      TW_ENROLL_HEADER(Request),
      Field(6, "OfferID", &Request::OfferID),
      Field(7, "EnrollmentID", &Request::EnrollmentID),
      Field(8, "CredentialGeneration", &Request::CredentialGeneration),
      Field(9, "CredentialIdentifier", &Request::CredentialIdentifier),
      Field(10, "OpaqueRequest", &Request::OpaqueRequest),
      Field(11, "RequestHash", &Request::RequestHash),
  };
};

// Answers one particular request by carrying its RequestHash, and brings a ResponseHash that
// Upload repeats in turn.
struct Response {
  uint64_t Version = 0;
  std::string Profile, Suite, Kind;
  ByteString TranscriptHash, OfferID, EnrollmentID;
  uint64_t CredentialGeneration = 0;
  // The route set appears again here, under keys 13 and 14 instead of the consent's 19 and 20.
  // With both empty the map ends at key 12.
  ByteString CredentialIdentifier, RequestHash, OpaqueResponse, ResponseHash, RouteSet,
      RouteSetSHA256;
  static constexpr cspwire::Fields kFields{
      TW_ENROLL_HEADER(Response),
      Field(6, "OfferID", &Response::OfferID),
      Field(7, "EnrollmentID", &Response::EnrollmentID),
      Field(8, "CredentialGeneration", &Response::CredentialGeneration),
      Field(9, "CredentialIdentifier", &Response::CredentialIdentifier),
      Field(10, "RequestHash", &Response::RequestHash),
      Field(11, "OpaqueResponse", &Response::OpaqueResponse),
      Field(12, "ResponseHash", &Response::ResponseHash),
      Field(13, "RouteSet", &Response::RouteSet, kOmitEmpty),
      Field(14, "RouteSetSHA256", &Response::RouteSetSHA256, kOmitEmpty),
  };
};

// Carries the registration record and the binding record in full, each followed by its hash. The
// receipt then needs to repeat only the two hashes.
struct Upload {
  uint64_t Version = 0;
  std::string Profile, Suite, Kind;
  ByteString TranscriptHash, OfferID, EnrollmentID;
  uint64_t CredentialGeneration = 0;
  // Inside this struct the name BindingRecord means this byte string, not the struct declared
  // further down. Of the routes only the hash is sent, since the consent and the response have
  // room for the set itself.
  ByteString CredentialIdentifier, RequestHash, ResponseHash, RegistrationRecord,
      RegistrationRecordHash, BindingRecord, BindingRecordHash, ClientCommitNonce, RouteSetSHA256;
  static constexpr cspwire::Fields kFields{
      TW_ENROLL_HEADER(Upload),
      Field(6, "OfferID", &Upload::OfferID),
      Field(7, "EnrollmentID", &Upload::EnrollmentID),
      Field(8, "CredentialGeneration", &Upload::CredentialGeneration),
      Field(9, "CredentialIdentifier", &Upload::CredentialIdentifier),
      Field(10, "RequestHash", &Upload::RequestHash),
      Field(11, "ResponseHash", &Upload::ResponseHash),
      Field(12, "RegistrationRecord", &Upload::RegistrationRecord),
      Field(13, "RegistrationRecordHash", &Upload::RegistrationRecordHash),
      Field(14, "BindingRecord", &Upload::BindingRecord),
      Field(15, "BindingRecordHash", &Upload::BindingRecordHash),
      Field(16, "ClientCommitNonce", &Upload::ClientCommitNonce),
      Field(17, "RouteSetSHA256", &Upload::RouteSetSHA256, kOmitEmpty),
  };
};

// Gathers what both sides agreed on into one record that stands alone: it has a Domain and no
// Version or Kind, and its transcript hash sits at key 18, not key 5. It has no field for its own
// hash, which could not be part of the bytes it is computed from; Upload carries that hash beside
// it.
struct BindingRecord {
  std::string Domain, Profile, Suite;
  ByteString EnrollmentID, OfferID;
  std::string Realm;
  // The public IDs are integers here but text in Intent and Offer, so comparing them needs a
  // conversion: the text "7" there is the number 7 here. The 32-bit width limits the range but not
  // the encoding, because deterministic CBOR writes an integer by its value.
  uint32_t AgentPublicID = 0, CompanionPublicID = 0;
  std::string AgentDisplayName, CompanionDisplayName;
  ByteString AgentFingerprint, CompanionFingerprint;
  uint64_t CredentialGeneration = 0;
  // RegistrationRecordHash and ClientCommitNonce also appear in Upload, and the other fields in
  // this declaration also appear in Consent. A binding record that disagrees with either message
  // can therefore be detected field by field.
  ByteString CredentialIdentifier, ClientIdentity, ServerIdentity, Context, TranscriptHash,
      BootGeneration, ConsentRecordHash, EffectiveGrantDigest, RegistrationRecordHash,
      ClientCommitNonce, LoginHandle;
  uint64_t ServerSetupGeneration = 0;
  ByteString ServerSetupID, RouteSetSHA256;
  static constexpr cspwire::Fields kFields{
      Field(1, "Domain", &BindingRecord::Domain),
      Field(2, "Profile", &BindingRecord::Profile),
      Field(3, "Suite", &BindingRecord::Suite),
      Field(4, "EnrollmentID", &BindingRecord::EnrollmentID),
      Field(5, "OfferID", &BindingRecord::OfferID),
      Field(6, "Realm", &BindingRecord::Realm),
      Field(7, "AgentPublicID", &BindingRecord::AgentPublicID),
      Field(8, "CompanionPublicID", &BindingRecord::CompanionPublicID),
      Field(9, "AgentDisplayName", &BindingRecord::AgentDisplayName),
      Field(10, "CompanionDisplayName", &BindingRecord::CompanionDisplayName),
      Field(11, "AgentFingerprint", &BindingRecord::AgentFingerprint),
      Field(12, "CompanionFingerprint", &BindingRecord::CompanionFingerprint),
      Field(13, "CredentialGeneration", &BindingRecord::CredentialGeneration),
      Field(14, "CredentialIdentifier", &BindingRecord::CredentialIdentifier),
      Field(15, "ClientIdentity", &BindingRecord::ClientIdentity),
      Field(16, "ServerIdentity", &BindingRecord::ServerIdentity),
      Field(17, "Context", &BindingRecord::Context),
      Field(18, "TranscriptHash", &BindingRecord::TranscriptHash),
      Field(19, "BootGeneration", &BindingRecord::BootGeneration),
      Field(20, "ConsentRecordHash", &BindingRecord::ConsentRecordHash),
      Field(21, "EffectiveGrantDigest", &BindingRecord::EffectiveGrantDigest),
      Field(22, "RegistrationRecordHash", &BindingRecord::RegistrationRecordHash),
      Field(23, "ClientCommitNonce", &BindingRecord::ClientCommitNonce),
      Field(24, "LoginHandle", &BindingRecord::LoginHandle),
      Field(25, "ServerSetupGeneration", &BindingRecord::ServerSetupGeneration),
      Field(26, "ServerSetupID", &BindingRecord::ServerSetupID),
      Field(27, "RouteSetSHA256", &BindingRecord::RouteSetSHA256, kOmitEmpty),
  };
};

// Holds the content of the receipt without a MAC key, unlike Ack and Ready, so authentication has
// to be added around its encoded bytes. It names the registration and binding records by hash
// only, so checking it needs the upload.
struct ReceiptBody {
  uint64_t Version = 0;
  std::string Profile, Suite, Kind;
  ByteString TranscriptHash, OfferID, EnrollmentID;
  uint64_t CredentialGeneration = 0;
  ByteString CredentialIdentifier, RegistrationRecordHash, BindingRecordHash, ConsentRecordHash,
      EffectiveGrantDigest, AttachmentID;
  uint64_t AuthorizedAtMS = 0;
  // The nonce from Upload comes back here, which ties the receipt to one commit attempt and not
  // just to the enrolment.
  ByteString ClientCommitNonce, LoginHandle;
  uint64_t ServerSetupGeneration = 0;
  ByteString ServerSetupID, RouteSetSHA256;
  static constexpr cspwire::Fields kFields{
      TW_ENROLL_HEADER(ReceiptBody),
      Field(6, "OfferID", &ReceiptBody::OfferID),
      Field(7, "EnrollmentID", &ReceiptBody::EnrollmentID),
      Field(8, "CredentialGeneration", &ReceiptBody::CredentialGeneration),
      Field(9, "CredentialIdentifier", &ReceiptBody::CredentialIdentifier),
      Field(10, "RegistrationRecordHash", &ReceiptBody::RegistrationRecordHash),
      Field(11, "BindingRecordHash", &ReceiptBody::BindingRecordHash),
      Field(12, "ConsentRecordHash", &ReceiptBody::ConsentRecordHash),
      Field(13, "EffectiveGrantDigest", &ReceiptBody::EffectiveGrantDigest),
      Field(14, "AttachmentID", &ReceiptBody::AttachmentID),
      Field(15, "AuthorizedAtMS", &ReceiptBody::AuthorizedAtMS),
      Field(16, "ClientCommitNonce", &ReceiptBody::ClientCommitNonce),
      Field(17, "LoginHandle", &ReceiptBody::LoginHandle),
      Field(18, "ServerSetupGeneration", &ReceiptBody::ServerSetupGeneration),
      Field(19, "ServerSetupID", &ReceiptBody::ServerSetupID),
      Field(20, "RouteSetSHA256", &ReceiptBody::RouteSetSHA256, kOmitEmpty),
  };
};

// ReceiptHash stands in for the identifiers that the other enrolment messages repeat at keys 6 to
// 9. The MAC sits in the same map as the data it protects, so it cannot be part of its own input.
struct Ack {
  uint64_t Version = 0;
  std::string Profile, Suite, Kind;
  ByteString TranscriptHash, ReceiptHash, MAC;
  static constexpr cspwire::Fields kFields{
      TW_ENROLL_HEADER(Ack),
      Field(6, "ReceiptHash", &Ack::ReceiptHash),
      Field(7, "MAC", &Ack::MAC),
  };
};

#undef TW_ENROLL_HEADER

// The login records write out their keys because the enrolment header does not fit: Intent and
// Offer have Realm at key 4 and no Kind. The frame kind tells these two apart, as ServeLogin reads
// the intent from 0x31 and sends the offer in 0x32.
struct Intent {
  uint64_t Version = 0;
  std::string Profile, Suite, Realm;
  ByteString LoginIntentID;
  uint64_t IssuedAtMS = 0, ExpiresAtMS = 0;
  std::string CompanionPublicID, AgentPublicID, AgentDisplayName;
  // No field of this record is marked kOmitEmpty, so an unused hint or recovery value still takes
  // its key, as an empty byte string. An intent has the same 20 keys with or without recovery
  // data.
  ByteString AgentPublicKey, AgentFingerprint, AgentNonce, LoginHandle, RequestedGrantDigest,
      AttachmentHint, RecoveryEnrollmentID, RecoveryCommitNonce, RecoveryReceiptHash,
      ChannelSlotHint;
  static constexpr cspwire::Fields kFields{
      Field(1, "Version", &Intent::Version),
      Field(2, "Profile", &Intent::Profile),
      Field(3, "Suite", &Intent::Suite),
      Field(4, "Realm", &Intent::Realm),
      Field(5, "LoginIntentID", &Intent::LoginIntentID),
      Field(6, "IssuedAtMS", &Intent::IssuedAtMS),
      Field(7, "ExpiresAtMS", &Intent::ExpiresAtMS),
      Field(8, "CompanionPublicID", &Intent::CompanionPublicID),
      Field(9, "AgentPublicID", &Intent::AgentPublicID),
      Field(10, "AgentDisplayName", &Intent::AgentDisplayName),
      Field(11, "AgentPublicKey", &Intent::AgentPublicKey),
      Field(12, "AgentFingerprint", &Intent::AgentFingerprint),
      Field(13, "AgentNonce", &Intent::AgentNonce),
      Field(14, "LoginHandle", &Intent::LoginHandle),
      Field(15, "RequestedGrantDigest", &Intent::RequestedGrantDigest),
      Field(16, "AttachmentHint", &Intent::AttachmentHint),
      Field(17, "RecoveryEnrollmentID", &Intent::RecoveryEnrollmentID),
      Field(18, "RecoveryCommitNonce", &Intent::RecoveryCommitNonce),
      Field(19, "RecoveryReceiptHash", &Intent::RecoveryReceiptHash),
      Field(20, "ChannelSlotHint", &Intent::ChannelSlotHint),
  };
};

// Shares keys 1 to 5 with Intent, and the numbering parts from key 6 on: ExpiresAtMS is key 7
// there and key 8 here. It brings the enrolment's results into the login through the credential,
// binding, consent and server setup fields.
struct Offer {
  uint64_t Version = 0;
  std::string Profile, Suite, Realm;
  ByteString LoginIntentID, LoginOfferID;
  uint64_t AcceptedAtMS = 0, ExpiresAtMS = 0;
  std::string CompanionPublicID, AgentPublicID, CompanionDisplayName;
  ByteString CompanionPublicKey, CompanionFingerprint, CompanionNonce, BootGeneration,
      CredentialIdentifier;
  uint64_t CredentialGeneration = 0;
  ByteString BindingRecordHash;
  uint64_t ServerSetupGeneration = 0;
  ByteString ServerSetupID, ConsentRecordHash, EffectiveGrantDigest, AttachmentID;
  uint64_t ChannelGeneration = 0;
  // This key has no kOmitEmpty flag, so false is written out as a value and is not expressed by a
  // missing key.
  bool LocalYRequired = false;
  // LoginIntentID says which intent is answered, while this hash fixes its content: an altered
  // intent that keeps its ID gives a different hash.
  ByteString LoginIntentBodySHA256, ChannelSlotID;
  static constexpr cspwire::Fields kFields{
      Field(1, "Version", &Offer::Version),
      Field(2, "Profile", &Offer::Profile),
      Field(3, "Suite", &Offer::Suite),
      Field(4, "Realm", &Offer::Realm),
      Field(5, "LoginIntentID", &Offer::LoginIntentID),
      Field(6, "LoginOfferID", &Offer::LoginOfferID),
      Field(7, "AcceptedAtMS", &Offer::AcceptedAtMS),
      Field(8, "ExpiresAtMS", &Offer::ExpiresAtMS),
      Field(9, "CompanionPublicID", &Offer::CompanionPublicID),
      Field(10, "AgentPublicID", &Offer::AgentPublicID),
      Field(11, "CompanionDisplayName", &Offer::CompanionDisplayName),
      Field(12, "CompanionPublicKey", &Offer::CompanionPublicKey),
      Field(13, "CompanionFingerprint", &Offer::CompanionFingerprint),
      Field(14, "CompanionNonce", &Offer::CompanionNonce),
      Field(15, "BootGeneration", &Offer::BootGeneration),
      Field(16, "CredentialIdentifier", &Offer::CredentialIdentifier),
      Field(17, "CredentialGeneration", &Offer::CredentialGeneration),
      Field(18, "BindingRecordHash", &Offer::BindingRecordHash),
      Field(19, "ServerSetupGeneration", &Offer::ServerSetupGeneration),
      Field(20, "ServerSetupID", &Offer::ServerSetupID),
      Field(21, "ConsentRecordHash", &Offer::ConsentRecordHash),
      Field(22, "EffectiveGrantDigest", &Offer::EffectiveGrantDigest),
      Field(23, "AttachmentID", &Offer::AttachmentID),
      Field(24, "ChannelGeneration", &Offer::ChannelGeneration),
      Field(25, "LocalYRequired", &Offer::LocalYRequired),
      Field(26, "LoginIntentBodySHA256", &Offer::LoginIntentBodySHA256),
      Field(27, "ChannelSlotID", &Offer::ChannelSlotID),
  };
};

// A bind carries a 64-byte signature, a finished or ack message a 64-byte MAC, in key 6.
struct Proof {
  // One layout serves several messages that share frame kind 0x36, so Kind is what tells a bind
  // from a finished or an ack. TranscriptHash ties the proof to a single login.
  uint64_t Version = 0;
  std::string Profile, Suite, Kind;
  ByteString TranscriptHash, Value;
  static constexpr cspwire::Fields kFields{
      Field(1, "Version", &Proof::Version),
      Field(2, "Profile", &Proof::Profile),
      Field(3, "Suite", &Proof::Suite),
      Field(4, "Kind", &Proof::Kind),
      Field(5, "TranscriptHash", &Proof::TranscriptHash),
      Field(6, "Value", &Proof::Value),
  };
};

struct Wrapped {
  // Body stays an encoded byte string, so the MAC can be checked over the bytes as they arrived,
  // before they are decoded.
  ByteString Body, MAC;
  static constexpr cspwire::Fields kFields{
      Field(1, "Body", &Wrapped::Body),
      Field(2, "MAC", &Wrapped::MAC),
  };
};

// Its first five keys match those of Proof, Ready and Committed, and Status at key 6 decides how
// the rest is read. No key is left out when empty, so the map has 15 keys whatever the status.
struct Reconciliation {
  uint64_t Version = 0;
  std::string Profile, Suite, Kind;
  ByteString TranscriptHash;
  uint64_t Status = 0;
  // For status 2, login_answers.cc builds two forms of answer. Its direct retry sets the core and
  // leaves the three retry byte fields alone, while its relay retry sets the core and all three.
  ByteString EnrollmentID, ClientCommitNonce, ReceiptHash, AuthorizedReceipt, Status2Core,
      RetryCapabilitySHA256, RetryRelease, RetryWaitingObservation;
  bool DirectRetry = false;
  static constexpr cspwire::Fields kFields{
      Field(1, "Version", &Reconciliation::Version),
      Field(2, "Profile", &Reconciliation::Profile),
      Field(3, "Suite", &Reconciliation::Suite),
      Field(4, "Kind", &Reconciliation::Kind),
      Field(5, "TranscriptHash", &Reconciliation::TranscriptHash),
      Field(6, "Status", &Reconciliation::Status),
      Field(7, "EnrollmentID", &Reconciliation::EnrollmentID),
      Field(8, "ClientCommitNonce", &Reconciliation::ClientCommitNonce),
      Field(9, "ReceiptHash", &Reconciliation::ReceiptHash),
      Field(10, "AuthorizedReceipt", &Reconciliation::AuthorizedReceipt),
      Field(11, "Status2Core", &Reconciliation::Status2Core),
      Field(12, "RetryCapabilitySHA256", &Reconciliation::RetryCapabilitySHA256),
      Field(13, "RetryRelease", &Reconciliation::RetryRelease),
      Field(14, "RetryWaitingObservation", &Reconciliation::RetryWaitingObservation),
      Field(15, "DirectRetry", &Reconciliation::DirectRetry),
  };
};

// Repeats the consent hash and the grant digest, so the agent can compare what the Companion is
// ready to serve with what was offered. As in Ack, the MAC is the last key of the map it protects.
struct Ready {
  uint64_t Version = 0;
  std::string Profile, Suite, Kind;
  ByteString TranscriptHash, ConsentRecordHash, EffectiveGrantDigest, MAC;
  static constexpr cspwire::Fields kFields{
      Field(1, "Version", &Ready::Version),
      Field(2, "Profile", &Ready::Profile),
      Field(3, "Suite", &Ready::Suite),
      Field(4, "Kind", &Ready::Kind),
      Field(5, "TranscriptHash", &Ready::TranscriptHash),
      Field(6, "ConsentRecordHash", &Ready::ConsentRecordHash),
      Field(7, "EffectiveGrantDigest", &Ready::EffectiveGrantDigest),
      Field(8, "MAC", &Ready::MAC),
  };
};

// Has no MAC key of its own, unlike Ready. The consent hash and grant digest are at keys 9 and 10
// here but 6 and 7 in Ready, so code for one cannot be reused on the other by key.
struct Committed {
  uint64_t Version = 0;
  std::string Profile, Suite, Kind;
  ByteString TranscriptHash, AttachmentID, ChannelSlotID;
  uint64_t ChannelGeneration = 0;
  // The adoption target and its hash are the two fields marked kOmitEmpty. A login with no
  // application to adopt has keys 1 to 10, and one with a target has 12.
  ByteString ConsentRecordHash, EffectiveGrantDigest, ApplicationAdoptionTarget,
      ApplicationAdoptionTargetSHA256;
  static constexpr cspwire::Fields kFields{
      Field(1, "Version", &Committed::Version),
      Field(2, "Profile", &Committed::Profile),
      Field(3, "Suite", &Committed::Suite),
      Field(4, "Kind", &Committed::Kind),
      Field(5, "TranscriptHash", &Committed::TranscriptHash),
      Field(6, "AttachmentID", &Committed::AttachmentID),
      Field(7, "ChannelSlotID", &Committed::ChannelSlotID),
      Field(8, "ChannelGeneration", &Committed::ChannelGeneration),
      Field(9, "ConsentRecordHash", &Committed::ConsentRecordHash),
      Field(10, "EffectiveGrantDigest", &Committed::EffectiveGrantDigest),
      Field(11, "ApplicationAdoptionTarget", &Committed::ApplicationAdoptionTarget, kOmitEmpty),
      Field(12, "ApplicationAdoptionTargetSHA256", &Committed::ApplicationAdoptionTargetSHA256,
            kOmitEmpty),
  };
};

}  // namespace companionlogin

#endif  // TESTING_COMPANION_LOGIN_RECORDS_H_
