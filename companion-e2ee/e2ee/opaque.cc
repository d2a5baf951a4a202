/*
 * Carries the controller's half of an OPAQUE exchange from an offer to a keyed channel.
 * StartClientWithProductRelease draws a nonce, has BindOffer check the offer and serialize it with
 * the nonce and the releases, and puts that document into the OPAQUE context before producing KE1.
 * The ClientHandshake it returns keeps the client state and the SHA-512 of the document. Finish
 * turns KE2 into KE3 and derives the channel from the session key and that hash; once KE2's text
 * has been decoded, the client state is cleared whatever the outcome.
 */
#include "companion-e2ee/e2ee/opaque.h"

#include "base/encoding.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/internal/opaque/messages.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace e2ee {
namespace {

constexpr size_t kNonceSize = 32;
constexpr size_t kMinCredentialID = 16;
constexpr size_t kMaxCredentialID = 128;
constexpr size_t kMinPassword = 8;
constexpr size_t kMaxPassword = 1024;

// Version, profile and suite must belong together, so a version 2 offer naming the version 1 suite
// is refused. The lifetime must be zero in version 1, which ends at an absolute time, and between
// 1 and the maximum in version 2.
bool ValidShape(const Offer& offer) {
  const bool v1 = offer.Version == 1 && offer.Profile == kProfile && offer.Suite == kSuiteV1 &&
                  offer.SessionLifetimeMS == 0;
  const bool v2 = offer.Version == 2 && offer.Profile == kOfferProfileV2 &&
                  offer.Suite == kSuiteV2 && offer.SessionLifetimeMS >= 1 &&
                  offer.SessionLifetimeMS <= kMaxSessionLifetime.count();
  return (v1 || v2) && ValidEndpointType(offer.EndpointType) && validEndpointID(offer.EndpointID) &&
         validDigest(offer.Locator) && validDigest(offer.RelayRealmDigest) &&
         validDigest(offer.RouteBinding);
}

// The expiry instant itself already counts as expired. Version 2 offers are not held against the
// wall clock.
bool OfferExpired(const Offer& offer, continuous::WallClock& wall) {
  return offer.Version == 1 && continuous::UnixMS(wall.Now()) >= offer.ExpiresAtUnixMS;
}

}  // namespace

OfferBinding Offer::Binding() const {
  return {EndpointType, EndpointID, Locator, RelayRealmDigest, RouteBinding};
}

void Offer::SetBinding(const OfferBinding& binding) {
  EndpointType = binding.EndpointType;
  EndpointID = binding.EndpointID;
  Locator = binding.Locator;
  RelayRealmDigest = binding.RelayRealmDigest;
  RouteBinding = binding.RouteBinding;
}

std::chrono::nanoseconds Offer::RelativeAdmissionRemaining() const {
  if (Version != 2 || !RelativeAdmission) return std::chrono::nanoseconds::zero();
  // Zero stands both for a missing budget and for one that yields no remaining time;
  // RelativeAdmissionContext reports the missing budget as an error instead.
  return RelativeAdmission->RemainingChecked().value_or(std::chrono::nanoseconds::zero());
}

base::Result<std::pair<base::Context, base::CancelFunc>> Offer::RelativeAdmissionContext(
    const base::Context& parent) const {
  if (Version != 2 || !RelativeAdmission) return base::Fail(ErrRelativeAdmission);
  return RelativeAdmission->Context(parent);
}

base::Result<base::Bytes> BoundedValue(std::string_view text, size_t max) {
  // Bounds the work before decoding without refusing a value that fits: 32 bytes take 43
  // characters, below the limit of 64.
  if (text.empty() || text.size() > 2 * max) return base::Fail(ErrBoundedValue);
  auto decoded = base::Base64UrlDecode(text);
  if (!decoded || decoded->size() > max) return base::Fail(ErrBoundedValue);
  return std::move(*decoded);
}

base::Result<base::Bytes> FixedSizeValue(std::string_view text, size_t size) {
  auto decoded = BoundedValue(text, size);
  // Failures of BoundedValue are folded into ErrFixedSizeValue, so callers see one error for bad
  // text and wrong size alike.
  if (!decoded || decoded->size() != size) return base::Fail(ErrFixedSizeValue);
  return decoded;
}

base::Result<std::string> BindOffer(const Offer& offer, std::string_view client_nonce,
                                    std::string_view client_product_release,
                                    continuous::WallClock& wall) {
  if (!ValidShape(offer)) return base::Fail(ErrInvalidOffer);
  auto nonce = base::Base64UrlDecode(client_nonce);
  // The expiry must be positive in version 2 as well, although only version 1 compares it with the
  // clock.
  if (offer.CompanionKeyID != offer.EndpointID || offer.SessionID.empty() ||
      offer.SessionID.size() > kMaxIdentifier || offer.CompanionKeyID.empty() ||
      offer.CompanionKeyID.size() > kMaxIdentifier || offer.ExpiresAtUnixMS <= 0 ||
      offer.PasswordGeneration == 0 || !nonce || nonce->size() != kNonceSize ||
      offer.CapabilityCategories.empty()) {
    return base::Fail(ErrInvalidOffer);
  }
  if (OfferExpired(offer, wall)) return base::Fail(ErrOfferExpired);
  TW_RETURN_IF_ERROR(FixedSizeValue(offer.ServerNonce, kNonceSize));
  if (auto id = BoundedValue(offer.CredentialID, kMaxCredentialID);
      !id || id->size() < kMinCredentialID) {
    return base::Fail(ErrCredentialID);
  }
  for (const std::string& category : offer.CapabilityCategories) {
    if (!ValidCategory(category)) return base::Fail(ErrHandshakeCategory);
  }
  if (!offer.ProductRelease.empty() && !BoundedValue(offer.ProductRelease, kMaxProductRelease)) {
    return base::Fail(ErrServerRelease);
  }
  if (!client_product_release.empty() &&
      !BoundedValue(client_product_release, kMaxProductRelease)) {
    return base::Fail(ErrClientRelease);
  }
  // The nonce and releases enter as the text that is sent, not as decoded bytes. The written bytes
  // feed the OPAQUE context and the transcript hash, so a change in member order or formatting
  // breaks agreement with the other side.
  BindingDocument document{offer, std::string(client_nonce), std::string(client_product_release)};
  return jsonrecord::WriteConventional(document);
}

base::Result<opaque::Configuration> HandshakeConfiguration(
    std::string_view suite, std::string_view binding_document,
    const opaque::Argon2idParameters& argon2id) {
  base::Bytes context(suite.begin(), suite.end());
  // Marks where the suite ends and the document begins.
  context.push_back(0);
  base::Append(context, base::AsBytes(binding_document));
  return opaque::Configuration::Create(opaque::KeyStretching::Argon2id(argon2id), context);
}

// The differing prefixes keep the two identities apart even when the session ID and the key ID are
// the same string.
Identities DeriveIdentities(std::string_view session_id, std::string_view companion_key_id) {
  Identities identities;
  base::Append(identities.Client, base::AsBytes("agent:"));
  base::Append(identities.Client, base::AsBytes(session_id));
  base::Append(identities.Server, base::AsBytes("companion:"));
  base::Append(identities.Server, base::AsBytes(companion_key_id));
  return identities;
}

base::Result<ClientStart> StartClientWithProductRelease(base::ByteSpan password,
                                                        std::string_view product_release,
                                                        base::RandomSource* random,
                                                        const Offer& offer,
                                                        HandshakeOptions options) {
  if (password.size() < kMinPassword || password.size() > kMaxPassword) {
    return base::Fail(ErrBoundedPassword);
  }
  base::RandomSource& source = random != nullptr ? *random : base::SystemRandom();
  base::Bytes nonce(kNonceSize);
  TW_RETURN_IF_ERROR(source.Fill(nonce));
  const std::string nonce_text = base::Base64UrlEncode(nonce);
  // The wall clock is dereferenced here, so `options.Clocks.wall` must not be null.
  TW_ASSIGN_OR_RETURN(std::string document,
                      BindOffer(offer, nonce_text, product_release, *options.Clocks.wall));
  TW_ASSIGN_OR_RETURN(opaque::Configuration config,
                      HandshakeConfiguration(offer.Suite, document, options.Argon2id));
  TW_ASSIGN_OR_RETURN(opaque::Client client, opaque::Client::Create(std::move(config)));
  TW_ASSIGN_OR_RETURN(opaque::KE1 ke1, client.GenerateKE1(password, source));
  ClientStart start;
  start.ClientNonce = nonce_text;
  start.KE1 = base::Base64UrlEncode(ke1.Serialize());
  start.ProductRelease = product_release;
  // The constructor is private and open only to this friend, which std::make_unique is not. The
  // document can be moved now because the configuration has already been built from it.
  start.Handshake.reset(
      new ClientHandshake(std::move(client), std::move(document), offer, std::move(options)));
  return start;
}

ClientHandshake::ClientHandshake(opaque::Client client, std::string binding_document, Offer offer,
                                 HandshakeOptions options)
    : client_(std::move(client)),
      binding_document_(std::move(binding_document)),
      transcript_hash_(primitives::Sha512(base::AsBytes(binding_document_))),
      offer_(std::move(offer)),
      options_(std::move(options)) {}

base::Result<ClientResult> ClientHandshake::Finish(std::string_view ke2,
                                                   base::ByteSpan client_identity,
                                                   base::ByteSpan server_identity) {
  // After Abort the client is gone, so a late Finish ends here.
  if (!client_ || !client_->HasState()) return base::Fail(ErrHandshakeUnavailable);
  if (OfferExpired(offer_, *options_.Clocks.wall)) {
    Abort();
    return base::Fail(ErrHandshakeExpired);
  }
  TW_ASSIGN_OR_RETURN(base::Bytes ke2_bytes, BoundedValue(ke2, kMaxKE2));
  auto message = opaque::KE2::Deserialize(ke2_bytes);
  if (!message) {
    client_->Clear();
    // A malformed KE2 and a failed login give the same error, so the caller cannot tell them
    // apart.
    return base::Fail(ErrAuthenticationFailed);
  }
  auto login = client_->GenerateKE3(client_identity, server_identity, *message);
  client_->Clear();
  if (!login) return base::Fail(ErrAuthenticationFailed);
  TW_ASSIGN_OR_RETURN(std::unique_ptr<Channel> channel,
                      deriveChannel(login->session_key, transcript_hash_, true, options_.Clocks));
  // Version 2 counts the session's lifetime from this binding, for example 60000 ms from now,
  // while version 1 ends at the offer's absolute expiry.
  if (offer_.Version == 2) {
    TW_RETURN_IF_ERROR(
        channel->BindSessionForDuration(offer_.SessionID, offer_.CapabilityCategories,
                                        std::chrono::milliseconds(offer_.SessionLifetimeMS)));
  } else {
    TW_RETURN_IF_ERROR(channel->BindSession(offer_.SessionID, offer_.CapabilityCategories,
                                            offer_.ExpiresAtUnixMS));
  }
  ClientResult result;
  result.KE3 = base::Base64UrlEncode(login->ke3.Serialize());
  result.SecureChannel = std::move(channel);
  return result;
}

// The destructor runs this too, so it must tolerate a client already cleared by Finish or removed
// by an earlier call.
void ClientHandshake::Abort() {
  if (client_) client_->Clear();
  client_.reset();
  base::Wipe(binding_document_);
  transcript_hash_ = base::SecretArray<64>();
}

}  // namespace e2ee
