/*
 * Obtains short-lived media credentials in two stages: a signed Registry request fetches a
 * transport description, then a second connection, secured as that description says, carries one
 * session request and one reply. The client's clocks, the Registry bundle loaded at the start and
 * a bounded attempt window are shared by both stages and are re-checked between the steps of the
 * second. The session request is bound to the TLS connection it travels on, so it can be built
 * only after the handshake. MediaCredentialClient wires a Client from a trust store and forwards
 * to the same routine.
 */
#include "companion-e2ee/cspregistryv2/client/media_credentials.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

#include "base/primitives/hash.h"
#include "companion-e2ee/cspcarrier/clock_deadline.h"
#include "companion-e2ee/cspcarrier/dialing.h"
#include "companion-e2ee/cspregistryv2/client/attempt_window.h"
#include "companion-e2ee/cspregistryv2/client/exchange.h"
#include "companion-e2ee/cspregistryv2/client/fixed_endpoint_dialer.h"
#include "companion-e2ee/cspregistryv2/client/store_dial.h"
#include "companion-e2ee/cspregistryv2/media_transport_request.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/internal/turnaccess/session_permit.h"
#include "companion-e2ee/internal/turnaccess/transport_binding.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace cspregistryv2 {

using continuous::WallTime;

namespace {

struct X509Free {
  // Lets unique_ptr release OpenSSL objects on each early return of the configure step.
  void operator()(X509* x) { X509_free(x); }
};
struct StoreFree {
  void operator()(X509_STORE* s) { X509_STORE_free(s); }
};

// Picks between address and host name matching in clientTLS; a name that doesn't parse as an
// address gives false.
bool IsIPv4(const std::string& name) {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(name, ec);
  return !ec && address.is_v4();
}

// The connection is closed when the attempt's context ends and when the call returns.
struct ClosingConnection {
  cspcarrier::ConnectionPtr connection;
  base::Subscription closing;
  ~ClosingConnection() {
    // The subscription goes first, so its callback can't touch a connection that is being torn
    // down. A moved-from connection is null and is not closed again.
    closing.Reset();
    if (connection) (void)connection->Close();
  }
};

}  // namespace

base::Result<std::optional<RegistryTrustBundle>> mediaClientTrust::Load(WallTime now) {
  // The store is asked on every load, so a verified authority that has since been replaced stops
  // working without rebuilding the client. On success the optional always holds a bundle.
  if (!store_.RequireCurrentRegistryAuthority(verified_)) {
    return base::Fail(ErrMediaAuthorityUnavailable);
  }
  RegistryTrustBundle bundle = verified_.RegistryBundle();
  if (!bundle.ValidateAt(now, bundle.Revision)) return base::Fail(ErrMediaAuthorityExpired);
  return std::optional<RegistryTrustBundle>(std::move(bundle));
}

base::Status mediaClientTrust::RequireCurrent(const RegistryTrustBundle& bundle, WallTime now) {
  base::Result<std::optional<RegistryTrustBundle>> loaded = Load(now);
  // Whatever made the reload fail, expiry included, is reported as a changed authority.
  if (!loaded || !*loaded || !sameRegistryBundle(**loaded, bundle)) {
    return base::Fail(ErrMediaAuthorityChanged);
  }
  return base::Ok();
}

base::Result<size_t> mediaReplyLength(base::ByteSpan header) {
  if (header.size() != 4) return base::Fail(ErrMediaIssuerUnavailable);
  // Big-endian: the bytes 0, 0, 1, 2 give 256 + 2 = 258. Widening before the shift matters,
  // because a first byte of 0x80 or more shifted by 24 would overflow an int.
  const size_t length =
      (size_t{header[0]} << 24) | (size_t{header[1]} << 16) | (size_t{header[2]} << 8) | header[3];
  // The length comes from the peer, so it is bounded here, before the caller allocates a buffer of
  // that size.
  if (length == 0 || length > kMaxMediaSessionReply) return base::Fail(ErrMediaIssuerUnavailable);
  return length;
}

base::Result<mediaSessionReply> decodeMediaSessionReply(base::ByteSpan reply) {
  mediaSessionReply decoded;
  // A digest of any other length is refused during decoding, so the later comparison always has 32
  // bytes on this side.
  if (reply.empty() || reply.size() > kMaxMediaSessionReply ||
      !cspwire::UnmarshalExact(reply, decoded) || decoded.RequestDigest.size() != 32) {
    return base::Fail(ErrMediaIssuerUnavailable);
  }
  return decoded;
}

base::Result<mediaTLSConfig> clientTLS(const MediaTransportDescription& description,
                                       std::shared_ptr<continuous::WallClock> wall) {
  if (!wall || !description.ValidateAt(wall->Now())) {
    return base::Fail(ErrMediaConfigurationRejected);
  }
  // Copied into shared storage because both callbacks below use the certificate after
  // `description` may be gone.
  auto pinned =
      std::make_shared<base::Bytes>(description.Certificate.begin(), description.Certificate.end());
  const std::string name = description.TLSName;
  const std::string alpn = description.ALPN;
  mediaTLSConfig config;
  config.configure = [pinned, name, alpn, wall](SSL_CTX*, SSL* ssl) -> base::Status {
    const auto failed = [] { return base::Fail(ErrMediaConfigurationRejected); };
    const unsigned char* der = pinned->data();
    // d2i_X509 advances the pointer it is given, hence the separate `der` variable.
    std::unique_ptr<X509, X509Free> cert(
        d2i_X509(nullptr, &der, static_cast<long>(pinned->size())));
    std::unique_ptr<X509_STORE, StoreFree> roots(X509_STORE_new());
    // The store holds only the pinned certificate, so no system root can vouch for the peer.
    // OpenSSL takes its own references here, which lets both local owners free theirs on return.
    if (!cert || !roots || X509_STORE_add_cert(roots.get(), cert.get()) != 1 ||
        SSL_set1_verify_cert_store(ssl, roots.get()) != 1 ||
        SSL_set_min_proto_version(ssl, TLS1_3_VERSION) != 1) {
      return failed();
    }
    // With no callback, the library's own verdict stands, and a certificate that fails
    // verification ends the handshake.
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // The pinned leaf stands as a root of its own.
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // Certificate dates are judged by the client's wall clock, read when the connection is
    // configured, not by OpenSSL's system time.
    X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(turnaccess::UnixSeconds(wall->Now())));
    // An IPv4 name is matched against the certificate's address entries and gets no SNI, since
    // that extension carries host names only.
    int named = IsIPv4(name) ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                             : X509_VERIFY_PARAM_set1_host(param, name.data(), name.size());
    if (named != 1 || (!IsIPv4(name) && SSL_set_tlsext_host_name(ssl, name.c_str()) != 1)) {
      return failed();
    }
    // ALPN entries are sent as a length byte followed by the name: "h2" would become the three
    // bytes 2, 'h', '2'.
    std::string wire = std::string(1, static_cast<char>(alpn.size())) + alpn;
    // Unlike the calls above, this function returns 0 on success.
    if (SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                            wire.size()) != 0) {
      return failed();
    }
    return base::Ok();
  };
  config.check = [pinned, alpn](SSL* ssl) -> base::Status {
    const auto rejected = [] { return base::Fail(turnaccess::ErrAdmissionRejected); };
    // Stays null when the server selected no protocol, which the check below treats as a refusal.
    const unsigned char* protocol = nullptr;
    unsigned int protocol_size = 0;
    SSL_get0_alpn_selected(ssl, &protocol, &protocol_size);
    if (SSL_version(ssl) != TLS1_3_VERSION || protocol == nullptr ||
        std::string_view(reinterpret_cast<const char*>(protocol), protocol_size) != alpn ||
        SSL_get_verify_result(ssl) != X509_V_OK) {
      return rejected();
    }
    STACK_OF(X509)* chain = SSL_get0_verified_chain(ssl);
    X509* leaf = SSL_get0_peer_certificate(ssl);
    if (chain == nullptr || sk_X509_num(chain) < 1 || leaf == nullptr) return rejected();
    // With a null output pointer i2d_X509 allocates the buffer, so it is freed below on both
    // outcomes. The size tests come first in `same`, so a negative size on failure never becomes a
    // span.
    unsigned char* der = nullptr;
    int size = i2d_X509(leaf, &der);
    bool same = size > 0 && static_cast<size_t>(size) == pinned->size() &&
                base::ConstantTimeEqual(base::ByteSpan(der, static_cast<size_t>(size)), *pinned);
    OPENSSL_free(der);
    return same ? base::Ok() : rejected();
  };
  return config;
}

cspcarrier::Task<base::Result<turnaccess::Credentials>> RequestMediaCredentials(
    const std::shared_ptr<Client>& client, const base::Context& ctx,
    const MediaRequestBuilder& builder) {
  // Two outcomes are kept apart for the caller: unavailable when the service couldn't be reached
  // or used, rejected when the session request itself was not acceptable.
  const auto unavailable = [] { return base::Fail(ErrMediaIssuerUnavailable); };
  const auto rejected = [] { return base::Fail(turnaccess::ErrAdmissionRejected); };
  if (!client || ctx.Done() || !builder) co_return unavailable();

  // Loaded before the request goes out and compared again after the answer, so a Registry
  // authority that changes during the round trip voids the description.
  base::Result<RegistryTrustBundle> bundle = client->loadCurrentBundle(client->wallNow());
  if (!bundle) co_return unavailable();
  mediaTransportRequest payload{.Domain = std::string(kMediaTransportRequestDomain)};
  base::Result<base::Bytes> encoded = cspwire::MarshalExact(payload);
  if (!encoded) co_return unavailable();
  base::Result<PreparedRequestPtr> prepared = client->prepare(kOpMediaTransport, *encoded);
  if (!prepared) co_return unavailable();
  base::Result<ServiceResponseBody> body = co_await client->execute(ctx, *prepared);
  if (!body || body->Status != "ok") co_return unavailable();
  MediaTransportDescription description;
  if (!cspwire::UnmarshalExact(body->Result, description)) co_return unavailable();
  if (!client->requireCurrentBundle(*bundle, client->wallNow())) co_return unavailable();
  base::Result<mediaTLSConfig> tls =
      clientTLS(description, std::make_shared<ClientWallClock>(*client));
  if (!tls) co_return unavailable();

  base::Result<std::pair<WallTime, int64_t>> started =
      (*prepared)->captureAndAdvanceClocks(*client);
  if (!started) co_return unavailable();
  // The window takes the continuous reading before the wall reading, the reverse of the captured
  // pair, hence second and then first.
  base::Result<std::unique_ptr<ClientAttemptWindow>> window =
      ClientAttemptWindow::New(*client, ctx, **prepared, *bundle, started->second, started->first);
  if (!window) co_return unavailable();
  ClientAttemptWindow& w = **window;
  ClientAttemptWindow::Bound bound = co_await w.boundContext(ctx, *prepared);
  const uint64_t answer_expires_ms = body->ExpiresAtMS;
  const PreparedRequestPtr request_state = *prepared;
  // Run before and after the blocking steps below. It combines the attempt window with the expiry
  // of the Registry's answer, which is exclusive: an answer expiring at 60000 ms passes at 59999
  // and fails at 60000.
  const CheckFunc check = [&w, request_state, client, answer_expires_ms]() -> base::Status {
    TW_RETURN_IF_ERROR(w.check(*request_state));
    if (continuous::UnixMS(client->wallNow()) >= static_cast<int64_t>(answer_expires_ms)) {
      return base::Fail(ErrRequestDeadline);
    }
    return base::Ok();
  };

  // A nested coroutine, so that each early return still reaches bound.Stop() below. It reads its
  // captures from the closure, so `attempt` has to stay a named local until it has been awaited.
  auto attempt = [&]() -> cspcarrier::Task<base::Result<turnaccess::Credentials>> {
    const DialFunc& dial =
        client->parts().mediaDial ? client->parts().mediaDial : client->parts().dial;
    base::Result<cspcarrier::ConnectionPtr> dialed =
        co_await DialRegistryOnce(bound.ctx, dial, check);
    if (!dialed) co_return unavailable();
    ClosingConnection tunnel{std::move(*dialed), {}};
    // Closing the connection when the context ends is what wakes a read or write still waiting on
    // it.
    tunnel.closing = cspcarrier::CloseWhenDone(bound.ctx, *tunnel.connection);
    if (!check()) co_return unavailable();
    // On the system's clock: its steady deadline stays with the connection when TLS takes the
    // tunnel over, where a stepped clock's alarm would outlive a handshake that drops it.
    auto io_bound = cspcarrier::SetDeadlineAfter(*tunnel.connection, cspcarrier::Deadlines::kBoth,
                                                 *continuous::SystemClock(), w.remaining());

    // The TLS connection takes the tunnel over; closing it closes the tunnel.
    tunnel.closing.Reset();
    // The subscription above refers to the tunnel's connection and must be dropped before that
    // connection is moved away. Afterwards `tunnel` holds null and closes nothing.
    base::Result<std::unique_ptr<cspcarrier::ConfiguredTls>> secured =
        co_await cspcarrier::SecureConfigured(bound.ctx, std::move(tunnel.connection),
                                              tls->configure, tls->check);
    if (!secured) co_return unavailable();
    // Taken before ownership moves into `media`; it stays valid as long as `media` holds the
    // connection.
    cspcarrier::ConfiguredTls* inner = secured->get();
    ClosingConnection media{std::move(*secured), {}};
    media.closing = cspcarrier::CloseWhenDone(bound.ctx, *media.connection);
    if (!check()) co_return unavailable();

    // Derived from this TLS connection and handed to the builder, so the session request belongs
    // to this connection alone.
    base::Result<turnaccess::Bytes32> binding =
        turnaccess::SessionTransportBinding(inner->native());
    if (!binding) co_return rejected();
    base::Result<MediaSessionRequest> built =
        co_await builder(bound.ctx, bundle->Audience, *binding);
    if (!built) co_return rejected();
    const base::SecureBytes& session = built->request;
    // The builder's result is verified here against the same audience and binding, so a bad
    // request is refused before any of it is sent.
    if (!turnaccess::VerifySessionRequest(session, bundle->Audience, client->wallNow(), *binding)) {
      co_return rejected();
    }
    {
      turnaccess::SessionPermitBody permit;
      turnaccess::SessionRequest parsed;
      // The returned credentials are later validated against `built->grant`, so that grant must be
      // the one inside the permit, not merely what the builder reported.
      if (!cspwire::UnmarshalExact(session, parsed) ||
          !cspwire::UnmarshalExact(parsed.Permit.Body, permit) || !(permit.Grant == built->grant)) {
        co_return rejected();
      }
    }
    if (!check()) co_return rejected();

    const uint32_t n = static_cast<uint32_t>(session.size());
    // The mirror of mediaReplyLength: a 258-byte session is announced as 0, 0, 1, 2.
    const uint8_t length[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                               static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    if (!co_await WriteRegistryFull(*media.connection, length, check) ||
        !co_await WriteRegistryFull(*media.connection, session, check) || !check()) {
      co_return unavailable();
    }
    uint8_t header[4];
    if (!co_await cspcarrier::ReadFull(*media.connection, header) || !check()) {
      co_return unavailable();
    }
    base::Result<size_t> reply_length = mediaReplyLength(header);
    if (!reply_length) co_return unavailable();
    base::SecureBytes reply(*reply_length);
    if (!co_await cspcarrier::ReadFull(*media.connection, reply) || !check()) {
      co_return unavailable();
    }
    // The reply must be followed by a clean end of stream. One extra byte, or an error other than
    // EOF, discards it.
    uint8_t extra[1];
    base::IoResult after = co_await media.connection->Read(extra);
    if (after.count != 0 || !after.err || !base::Is(*after.err, base::ErrEOF) || !check()) {
      co_return unavailable();
    }
    base::Result<mediaSessionReply> decoded = decodeMediaSessionReply(reply);
    if (!decoded) co_return unavailable();
    // The digest is compared before the code is read, so a rejection also counts only when it
    // answers the exact bytes sent.
    const auto digest = primitives::Sha256(session);
    if (!base::ConstantTimeEqual(decoded->RequestDigest, digest)) co_return unavailable();
    // Only this code means the session was refused; any other non-empty code counts as the issuer
    // being unavailable.
    if (decoded->Code == "session_rejected") co_return rejected();
    if (!decoded->Code.empty()) co_return unavailable();
    // The window is checked once more, so credentials that arrive too late are dropped even when
    // they fit the grant.
    if (!decoded->Credential.ValidateFor(client->wallNow(), built->grant) || !check()) {
      co_return unavailable();
    }
    co_return std::move(decoded->Credential);
  };
  base::Result<turnaccess::Credentials> result = co_await attempt();
  // Awaited on success and failure alike, before the window and the context it bounds go out of
  // scope.
  co_await bound.Stop();
  co_return result;
}

base::Result<MediaCredentialClient> MediaCredentialClient::New(
    const cspregistrytrust::Store& store, const cspconnectioninfo::VerifiedTrust& verified) {
  auto trust = std::make_shared<mediaClientTrust>(store, verified);
  // Loads once up front, so an authority that is already replaced or expired fails construction
  // with its own error and not the first request.
  if (auto loaded = trust->Load(store.TimeNow()); !loaded) return base::Fail(loaded.error());
  base::Result<std::shared_ptr<continuous::Clock>> clock = continuous::NewSystemClock();
  if (!clock) return base::Fail(clock.error());
  base::Result<FixedRegistryEndpointDialer> dialer = FixedRegistryEndpointDialer::New(
      verified.RegistryAddressFilter(), &cspcarrier::SystemResolver(), &cspcarrier::SystemDialer(),
      verified.RegistryEndpoint());
  if (!dialer) return base::Fail(dialer.error());
  ClientParts parts;
  parts.trust = trust;
  // Supplies the dial function that the check below requires. The dialer and the client get the
  // same continuous clock, so their deadlines can be compared.
  setStoreClockedDial(parts, store, *dialer, *clock, /*media=*/true);
  parts.random = &base::SystemRandom();
  ClientClocks clocks;
  clocks.continuous = *clock;
  // Wall time comes from the store, so the client and the trust checks judge expiry by the same
  // clock.
  clocks.wall = store.WallClock();
  clocks.request = store.RequestClock();
  if (!parts.trust || !parts.dial || !clocks.continuous || !clocks.wall) {
    return base::Fail(ErrClientConfiguration);
  }
  return Over(Client::newWithClocks(std::move(parts), std::move(clocks)));
}

cspcarrier::Task<base::Result<turnaccess::Credentials>>
MediaCredentialClient::RequestMediaCredentials(const base::Context& ctx,
                                               const MediaRequestBuilder& builder) const {
  if (!client_) co_return base::Fail(ErrMediaClientUnavailable);
  // The qualified name is needed: unqualified, it would find this member function instead of the
  // one in the namespace.
  co_return co_await cspregistryv2::RequestMediaCredentials(client_, ctx, builder);
}

}  // namespace cspregistryv2
