/*
 * Opens a relay node's control connection over mutual TLS 1.3 and keeps one current peer on it.
 * New checks the configuration; Connect dials, runs the handshake and swaps in a freshly started
 * peer; Call forwards to whichever peer is current. The peer pointer and the attempt count are
 * shared under `mu_`, which is let go before a call is awaited or a peer is ended.
 */
#include "companion-e2ee/internal/relaycontrol/node_client.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

#include "companion-e2ee/cspcarrier/configured_tls.h"
#include "streaming-worker/continuous/io_deadline.h"

namespace relaycontrol {

base::Result<std::unique_ptr<NodeClient>> NodeClient::New(NodeClientConfig config) {
  // The paths reach OpenSSL as C strings, so an embedded NUL would cut one short: "a.pem", NUL,
  // "x" would load a.pem.
  if (config.RegistryName.empty() || config.RegistryRoots.empty() ||
      config.Certificate.CertificateFile.empty() || config.Certificate.KeyFile.empty() ||
      config.RegistryName.find('\0') != std::string::npos ||
      config.RegistryRoots.find('\0') != std::string::npos ||
      config.Certificate.CertificateFile.find('\0') != std::string::npos ||
      config.Certificate.KeyFile.find('\0') != std::string::npos) {
    return base::Fail(ErrNodeConfigurationRejected);
  }
  // Connect dereferences the clock without a check and `config_` is const from here on, so the
  // default has to go in now.
  if (config.Clock == nullptr) config.Clock = continuous::SystemClock();
  return std::unique_ptr<NodeClient>(new NodeClient(std::move(config)));
}

NodeClient::~NodeClient() { Close(); }

cspcarrier::Task<base::Status> NodeClient::Connect(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    ++state_.Attempts;
  }
  // One bound spans the dial and the handshake: with 10 s, a dial that takes 4 s leaves 6 s for
  // TLS.
  auto [bounded, cancel] = continuous::WithTimeout(*config_.Clock, ctx, config_.ConnectTimeout);
  auto tcp = co_await cspcarrier::DialTcp(bounded, config_.Address);
  if (!tcp) {
    cancel();
    co_return base::Fail(ErrRegistryConnectionUnavailable);
  }
  const NodeClientConfig& c = config_;
  auto configure = [&c](SSL_CTX* ctx, SSL* ssl) -> base::Status {
    if (SSL_set_min_proto_version(ssl, TLS1_3_VERSION) != 1 ||
        SSL_CTX_load_verify_locations(ctx, c.RegistryRoots.c_str(), nullptr) != 1 ||
        SSL_use_certificate_chain_file(ssl, c.Certificate.CertificateFile.c_str()) != 1 ||
        SSL_use_PrivateKey_file(ssl, c.Certificate.KeyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_check_private_key(ssl) != 1) {
      return base::Fail(ErrRegistryConnectionUnavailable);
    }
    // An OpenSSL client that does not ask for this finishes the handshake even when the chain
    // check fails.
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    boost::system::error_code ec;
    boost::asio::ip::make_address(c.RegistryName, ec);
    int named = ec ? X509_VERIFY_PARAM_set1_host(param, c.RegistryName.c_str(), c.RegistryName.size())
                   : X509_VERIFY_PARAM_set1_ip_asc(param, c.RegistryName.c_str());
    if (named != 1 || (ec && SSL_set_tlsext_host_name(ssl, c.RegistryName.c_str()) != 1)) {
      return base::Fail(ErrRegistryConnectionUnavailable);
    }
    return base::Ok();
  };
  auto check = [](SSL* ssl) -> base::Status {
    // OpenSSL also reports X509_V_OK when the peer sent no certificate, hence the separate test
    // for one.
    if (SSL_version(ssl) != TLS1_3_VERSION || SSL_get_verify_result(ssl) != X509_V_OK ||
        SSL_get0_peer_certificate(ssl) == nullptr) {
      return base::Fail(ErrRegistryConnectionUnavailable);
    }
    return base::Ok();
  };
  auto tls = co_await cspcarrier::SecureConfigured(bounded, std::move(*tcp), configure, check);
  cancel();
  if (!tls) co_return base::Fail(ErrRegistryConnectionUnavailable);
  auto peer = Peer::Start(std::move(*tls), config_.Peer);
  std::shared_ptr<Peer> previous;
  {
    std::lock_guard lock(mu_);
    previous = std::exchange(peer_, peer);
    state_.Connected = true;
  }
  if (previous) previous->End(ErrChannelClosed);
  co_return base::Ok();
}

cspcarrier::Task<base::Result<Reply>> NodeClient::Call(const base::Context& ctx,
                                                       std::string_view method,
                                                       cspwire::ByteString body) {
  std::shared_ptr<Peer> peer;
  {
    std::lock_guard lock(mu_);
    // The copy keeps this peer alive through the wait; if Connect or Close ends it meanwhile, the
    // call returns ErrChannelClosed.
    peer = peer_;
  }
  if (!peer) co_return base::Fail(ErrRegistryConnectionUnavailable);
  co_return co_await peer->Call(ctx, method, std::move(body));
}

NodeClientState NodeClient::State() const {
  std::lock_guard lock(mu_);
  NodeClientState state = state_;
  // The stored flag stays true once set, so the answer is worked out from the peer, which may have
  // ended by itself.
  state.Connected = peer_ && !peer_->Done();
  return state;
}

void NodeClient::Close() {
  std::shared_ptr<Peer> peer;
  {
    std::lock_guard lock(mu_);
    // Leaves `peer_` null, so a second Close, such as the destructor's, does nothing.
    peer = std::move(peer_);
  }
  if (peer) peer->End(ErrChannelClosed);
}

}  // namespace relaycontrol
