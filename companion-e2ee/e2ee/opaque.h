#ifndef COMPANION_E2EE_E2EE_OPAQUE_H_
#define COMPANION_E2EE_E2EE_OPAQUE_H_

// The controller's side of the OPAQUE handshake that opens a descriptor or Mobile link. Every
// member of the endpoint's offer, the controller's nonce and both product releases enter the
// OPAQUE context and the transcript hash that keys the channel, so an offer changed on the way
// makes the exchange fail. Calling order: read the Offer, StartClientWithProductRelease, send the
// ClientHello, read the ServerHello, DeriveIdentities, Finish, send the ClientFinish; Abort on
// every way out.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/jsonrecord/record.h"
#include "base/random.h"
#include "base/result.h"
#include "companion-e2ee/cspcontinuous/limit.h"
#include "companion-e2ee/e2ee/binding.h"
#include "companion-e2ee/e2ee/protocol.h"
#include "companion-e2ee/internal/opaque/client.h"
#include "companion-e2ee/internal/opaque/configuration.h"

namespace e2ee {

inline constexpr std::string_view kOfferProfileV2 = "companion_opaque_relative_session_v2";
inline constexpr std::string_view kSuiteV1 =
    "TW-COMPANION-E2EE-V1/OPAQUE-RISTRETTO255-SHA512/HKDF-SHA512/AES-256-GCM";
inline constexpr std::string_view kSuiteV2 =
    "TW-COMPANION-OPAQUE-RELATIVE-SESSION-V2/OPAQUE-RISTRETTO255-SHA512";
inline constexpr size_t kMaxProductRelease = 8192;
inline constexpr size_t kMaxKE2 = 8192;

inline const base::Error& ErrBoundedPassword = base::Sentinel("bounded password required");
inline const base::Error& ErrInvalidOffer = base::Sentinel("invalid handshake offer");
inline const base::Error& ErrOfferExpired = base::Sentinel("handshake offer expired");
inline const base::Error& ErrFixedSizeValue = base::Sentinel("invalid fixed-size handshake value");
inline const base::Error& ErrBoundedValue = base::Sentinel("invalid bounded handshake value");
inline const base::Error& ErrCredentialID = base::Sentinel("invalid credential identifier");
inline const base::Error& ErrHandshakeCategory = base::Sentinel("invalid handshake category");
inline const base::Error& ErrServerRelease = base::Sentinel("invalid server product release");
inline const base::Error& ErrClientRelease = base::Sentinel("invalid client product release");
inline const base::Error& ErrHandshakeUnavailable = base::Sentinel("client handshake unavailable");
inline const base::Error& ErrHandshakeExpired = base::Sentinel("handshake expired");
inline const base::Error& ErrAuthenticationFailed = base::Sentinel("authentication failed");
inline const base::Error& ErrRelativeAdmission =
    base::Sentinel("local relative admission unavailable");

// What the endpoint opens the exchange with. Members the record does not declare are dropped
// when it is read, so the binding document holds exactly these.
struct Offer {
  int64_t Version = 0;
  std::string Profile;
  std::string Suite;
  std::string SessionID;
  std::string CredentialID;
  uint64_t PasswordGeneration = 0;
  uint64_t NativeSequenceBase = 0;
  std::string ServerNonce;
  std::string CompanionKeyID;
  std::vector<std::string> CapabilityCategories;
  std::string ProductRelease;
  int64_t ExpiresAtUnixMS = 0;
  int64_t SessionLifetimeMS = 0;
  std::string EndpointType;
  std::string EndpointID;
  std::string Locator;
  std::string RelayRealmDigest;
  std::string RouteBinding;
  // The local relative admission budget of a version 2 offer; never transmitted, and no reader
  // of offers in this system sets one.
  std::shared_ptr<cspcontinuous::Limit> RelativeAdmission;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("version", &Offer::Version),
      jsonrecord::Member("profile", &Offer::Profile),
      jsonrecord::Member("suite", &Offer::Suite),
      jsonrecord::Member("session_id", &Offer::SessionID),
      jsonrecord::Member("credential_id", &Offer::CredentialID),
      jsonrecord::Member("password_generation", &Offer::PasswordGeneration),
      jsonrecord::Member("native_sequence_base", &Offer::NativeSequenceBase),
      jsonrecord::Member("server_nonce", &Offer::ServerNonce),
      jsonrecord::Member("companion_key_id", &Offer::CompanionKeyID),
      jsonrecord::Member("capability_categories", &Offer::CapabilityCategories),
      jsonrecord::Member("product_release", &Offer::ProductRelease, jsonrecord::kOmitEmpty),
      jsonrecord::Member("expires_at_unix_ms", &Offer::ExpiresAtUnixMS),
      jsonrecord::Member("session_lifetime_ms", &Offer::SessionLifetimeMS, jsonrecord::kOmitEmpty),
      jsonrecord::Member("endpoint_type", &Offer::EndpointType),
      jsonrecord::Member("endpoint_id", &Offer::EndpointID),
      jsonrecord::Member("locator", &Offer::Locator),
      jsonrecord::Member("relay_realm_digest", &Offer::RelayRealmDigest),
      jsonrecord::Member("route_binding", &Offer::RouteBinding),
  };

  OfferBinding Binding() const;
  void SetBinding(const OfferBinding& binding);

  // The time left of the relative admission budget of a version 2 offer that has one, else 0.
  std::chrono::nanoseconds RelativeAdmissionRemaining() const;
  // A child of `parent` that ends when that budget runs out.
  base::Result<std::pair<base::Context, base::CancelFunc>> RelativeAdmissionContext(
      const base::Context& parent) const;
};

struct ClientHello {
  std::string ClientNonce;
  std::string KE1;
  std::string ProductRelease;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("client_nonce", &ClientHello::ClientNonce),
      jsonrecord::Member("ke1", &ClientHello::KE1),
      jsonrecord::Member("product_release", &ClientHello::ProductRelease, jsonrecord::kOmitEmpty),
  };
};

struct ServerHello {
  std::string KE2;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("ke2", &ServerHello::KE2),
  };
};

struct ClientFinish {
  std::string KE3;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("ke3", &ClientFinish::KE3),
  };
};

// What both sides hash: the offer, the controller's nonce and its release.
struct BindingDocument {
  Offer OfferValue;
  std::string ClientNonce;
  std::string ClientProductRelease;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("offer", &BindingDocument::OfferValue),
      jsonrecord::Member("client_nonce", &BindingDocument::ClientNonce),
      jsonrecord::Member("client_product_release", &BindingDocument::ClientProductRelease,
                         jsonrecord::kOmitEmpty),
  };
};

// The decoded bytes of a text value of at most `max` bytes (ErrBoundedValue otherwise), and of
// exactly `size` bytes (ErrFixedSizeValue).
base::Result<base::Bytes> BoundedValue(std::string_view text, size_t max);
base::Result<base::Bytes> FixedSizeValue(std::string_view text, size_t size);

// The checks of an offer before it is bound, and the binding document's bytes; `client_nonce` is
// the text the controller sends. The wall clock tells whether a version 1 offer has expired.
base::Result<std::string> BindOffer(const Offer& offer, std::string_view client_nonce,
                                    std::string_view client_product_release,
                                    continuous::WallClock& wall);

// The OPAQUE configuration of a handshake: Argon2id over the given costs, context = suite, one
// zero byte, binding document.
base::Result<opaque::Configuration> HandshakeConfiguration(
    std::string_view suite, std::string_view binding_document,
    const opaque::Argon2idParameters& argon2id);

struct Identities {
  base::Bytes Client;
  base::Bytes Server;
};
// "agent:" and the session ID; "companion:" and the companion key ID.
Identities DeriveIdentities(std::string_view session_id, std::string_view companion_key_id);

// What a handshake may be given besides its inputs: the key stretching costs (the engine's
// defaults unless a test makes them cheap) and the clocks of the channel it ends in.
struct HandshakeOptions {
  opaque::Argon2idParameters Argon2id;
  ChannelClocks Clocks;
};

class ClientHandshake;

struct ClientStart {
  std::unique_ptr<ClientHandshake> Handshake;
  std::string ClientNonce;
  std::string KE1;
  std::string ProductRelease;
};

struct ClientResult {
  std::string KE3;
  std::unique_ptr<Channel> SecureChannel;
};

// The controller's state between ClientHello and ClientFinish. One owner, one task.
class ClientHandshake {
 public:
  ~ClientHandshake() { Abort(); }
  ClientHandshake(const ClientHandshake&) = delete;
  ClientHandshake& operator=(const ClientHandshake&) = delete;

  // KE3 and the channel bound to the offer.
  base::Result<ClientResult> Finish(std::string_view ke2, base::ByteSpan client_identity,
                                    base::ByteSpan server_identity);
  // Wipes the state; harmless after Finish and more than once.
  void Abort();

 private:
  friend base::Result<ClientStart> StartClientWithProductRelease(base::ByteSpan, std::string_view,
                                                                 base::RandomSource*, const Offer&,
                                                                 HandshakeOptions);
  ClientHandshake(opaque::Client client, std::string binding_document, Offer offer,
                  HandshakeOptions options);

  std::optional<opaque::Client> client_;
  std::string binding_document_;
  base::SecretArray<64> transcript_hash_;
  Offer offer_;
  HandshakeOptions options_;
};

// Checks the password and binds the offer; `random` null means the system's source.
base::Result<ClientStart> StartClientWithProductRelease(base::ByteSpan password,
                                                        std::string_view product_release,
                                                        base::RandomSource* random,
                                                        const Offer& offer,
                                                        HandshakeOptions options = {});

}  // namespace e2ee

#endif  // COMPANION_E2EE_E2EE_OPAQUE_H_
