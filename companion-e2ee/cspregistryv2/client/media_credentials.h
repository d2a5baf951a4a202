#ifndef COMPANION_E2EE_CSPREGISTRYV2_CLIENT_MEDIA_CREDENTIALS_H_
#define COMPANION_E2EE_CSPREGISTRYV2_CLIENT_MEDIA_CREDENTIALS_H_

// TURN credentials from the Registry for a media session the peer admitted: one "media_transport"
// request names and pins the media access TLS service, then one media connection through the
// Registry's /media/ tunnel carries an inner TLS 1.3 connection, whose exported keying material
// the peer's permit must name, one session request and one reply.

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "companion-e2ee/cspcarrier/configured_tls.h"
#include "companion-e2ee/cspconnectioninfo/verified_trust.h"
#include "companion-e2ee/cspregistrytrust/authority/store.h"
#include "companion-e2ee/cspregistryv2/client/client.h"
#include "companion-e2ee/cspregistryv2/operations/media_transport.h"
#include "companion-e2ee/internal/turnaccess/grant.h"

namespace cspregistryv2 {

inline const base::Error& ErrMediaAuthorityUnavailable =
    base::Sentinel("Registry Media authority unavailable");
inline const base::Error& ErrMediaAuthorityExpired =
    base::Sentinel("Registry Media authority expired");
inline const base::Error& ErrMediaAuthorityChanged =
    base::Sentinel("Registry Media authority changed");
inline const base::Error& ErrMediaClientUnavailable =
    base::Sentinel("Registry Media client unavailable");
inline const base::Error& ErrMediaIssuerUnavailable =
    base::Sentinel("Media Relay credential issuer unavailable");

inline constexpr size_t kMaxMediaSessionReply = 4096;

// What the caller's builder hands back: the encoded session request and the grant it expects.
struct MediaSessionRequest {
  base::SecureBytes request;
  turnaccess::Grant grant;
};

// Builds the session request for the Registry audience and this connection's transport binding:
// the product connection flows ask the peer for a permit and sign it with the agent's key.
using MediaRequestBuilder = std::function<cspcarrier::Task<base::Result<MediaSessionRequest>>(
    const base::Context&, const std::string& audience, const turnaccess::Bytes32& binding)>;

// The trust source of a media client: the verified connection information's Registry bundle,
// while the store's current authority is that connection information's.
class mediaClientTrust final : public ClientTrust {
 public:
  mediaClientTrust(cspregistrytrust::Store store, cspconnectioninfo::VerifiedTrust verified)
      : store_(std::move(store)), verified_(std::move(verified)) {}
  base::Result<std::optional<RegistryTrustBundle>> Load(continuous::WallTime now) override;
  base::Status RequireCurrent(const RegistryTrustBundle& bundle,
                              continuous::WallTime now) override;

 private:
  const cspregistrytrust::Store store_;
  const cspconnectioninfo::VerifiedTrust verified_;
};

struct mediaSessionReply {
  cspwire::ByteString RequestDigest;
  std::string Code;
  turnaccess::Credentials Credential;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "RequestDigest", &mediaSessionReply::RequestDigest),
      cspwire::Field(2, "Code", &mediaSessionReply::Code),
      cspwire::Field(3, "Credential", &mediaSessionReply::Credential),
  };
};

// The length a reply's 4-byte header announces, when it is 1 to 4096.
base::Result<size_t> mediaReplyLength(base::ByteSpan header);
// The exact decoding of a reply's bytes.
base::Result<mediaSessionReply> decodeMediaSessionReply(base::ByteSpan reply);

// The inner TLS client of a description: TLS 1.3 only, the pinned certificate as the only root,
// TLSName, exactly its ALPN, certificates checked at `wall`'s time, and after the handshake the
// peer's leaf must be the pinned certificate byte for byte.
struct mediaTLSConfig {
  cspcarrier::ConfiguredTls::Configure configure;
  cspcarrier::ConfiguredTls::Check check;
};
base::Result<mediaTLSConfig> clientTLS(const MediaTransportDescription& description,
                                       std::shared_ptr<continuous::WallClock> wall);

// One session exchange on `client`; never partial credentials.
cspcarrier::Task<base::Result<turnaccess::Credentials>> RequestMediaCredentials(
    const std::shared_ptr<Client>& client, const base::Context& ctx,
    const MediaRequestBuilder& builder);

// A Registry client of its own for media credentials, over the verified connection information's
// Registry endpoint. Nothing is cached between calls.
class MediaCredentialClient {
 public:
  static base::Result<MediaCredentialClient> New(const cspregistrytrust::Store& store,
                                                 const cspconnectioninfo::VerifiedTrust& verified);
  // The Registry client it runs on.
  const std::shared_ptr<Client>& client() const { return client_; }

  // Over a client the caller built (tests reach a loopback Registry this way).
  static MediaCredentialClient Over(std::shared_ptr<Client> client) {
    MediaCredentialClient c;
    c.client_ = std::move(client);
    return c;
  }

  cspcarrier::Task<base::Result<turnaccess::Credentials>> RequestMediaCredentials(
      const base::Context& ctx, const MediaRequestBuilder& builder) const;

 private:
  MediaCredentialClient() = default;
  std::shared_ptr<Client> client_;
};

}  // namespace cspregistryv2

#endif  // COMPANION_E2EE_CSPREGISTRYV2_CLIENT_MEDIA_CREDENTIALS_H_
