/*
 * Carries out HTTP/1.1 exchanges with one TLS server known by its certificate digest, blocking the
 * caller while coroutines run on a private io_context. Send connects when no connection is kept,
 * writes the request and returns the head of the answer; ReadBody then hands out the body until it
 * returns 0. The body must be read to its end or given up with FinishBody before the next Send,
 * because both use the same connection, buffer and parser. In the handshake, checkPinnedChain
 * takes the place of OpenSSL's own verification, and failed exchanges drop the connection.
 */
#include "companion-e2ee/cmd/tw-link/transfer/pinned_transfer_client.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/cspcarrier/configured_tls.h"
#include "companion-e2ee/cspcarrier/connection.h"
#include "companion-e2ee/cspcarrier/dialing.h"
#include "companion-e2ee/cspcarrier/run_blocking.h"
#include "streaming-worker/continuous/io_deadline.h"

namespace twlink {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using cspcarrier::Task;

namespace {

// Errors come back as the first element of a tuple and not as exceptions, so each await has to
// check it.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr size_t kMaxHeaderBytes = 16384;
constexpr size_t kBodyReadSize = 65536;

// The TCP connection with the progress bound: each read and each write holds a deadline
// kTransferProgressBound ahead while it waits, and a wait that reaches it closes the connection.
class progressConnection final : public cspcarrier::Connection {
 public:
  progressConnection(cspcarrier::ConnectionPtr inner, std::shared_ptr<continuous::Clock> clock)
      : inner_(std::move(inner)), clock_(std::move(clock)) {}

  bool stalled() const { return *stalled_; }

  cspcarrier::Executor executor() override { return inner_->executor(); }
  Task<base::IoResult> Read(base::MutableByteSpan out) override {
    if (out.empty()) co_return base::IoResult{};
    co_return co_await bounded(true, inner_->Read(out));
  }
  Task<base::IoResult> Write(base::ByteSpan data) override {
    return bounded(false, inner_->Write(data));
  }
  Task<base::Status> CloseWrite() override { return inner_->CloseWrite(); }
  base::Status Close() override { return inner_->Close(); }
  std::optional<cspcarrier::Address> LocalAddress() override { return inner_->LocalAddress(); }
  std::optional<cspcarrier::Address> RemoteAddress() override { return inner_->RemoteAddress(); }
  base::Status SetReadDeadline(std::optional<cspcarrier::TimePoint> d) override {
    return inner_->SetReadDeadline(d);
  }
  base::Status SetWriteDeadline(std::optional<cspcarrier::TimePoint> d) override {
    return inner_->SetWriteDeadline(d);
  }

 private:
  // Runs `io`, which has not started yet, under the progress bound of its direction.
  Task<base::IoResult> bounded(bool read, Task<base::IoResult> io) {
    // The bound covers a single read or write, not the transfer: a slow peer may go on for as long
    // as each wait ends in time.
    continuous::IoDeadline bound = arm(read);
    base::IoResult r = co_await std::move(io);
    // The alarm is dropped as soon as the wait is over; left armed, it could close an idle
    // connection between two exchanges.
    bound = continuous::IoDeadline();
    (void)(read ? inner_->SetReadDeadline(std::nullopt) : inner_->SetWriteDeadline(std::nullopt));
    note(r);
    co_return r;
  }
  continuous::IoDeadline arm(bool read) {
    continuous::IoDeadline bound = continuous::IoDeadline::After(*clock_, kTransferProgressBound);
    auto point = bound.SteadyPoint();
    (void)(read ? inner_->SetReadDeadline(point) : inner_->SetWriteDeadline(point));
    // The flag is shared but the connection is a bare pointer, so the alarm must be gone before
    // the connection is.
    bound.OnExpiry([inner = inner_.get(), stalled = stalled_] {
      *stalled = true;
      (void)inner->Close();
    });
    return bound;
  }
  void note(const base::IoResult& r) {
    if (r.err && base::Is(*r.err, cspcarrier::ErrTimeout)) *stalled_ = true;
  }

  cspcarrier::ConnectionPtr inner_;
  std::shared_ptr<continuous::Clock> clock_;
  std::shared_ptr<std::atomic<bool>> stalled_ = std::make_shared<std::atomic<bool>>(false);
};

// Hashes the DER form of the public key info, so a new certificate for the same key gives the same
// digest. Returns nothing if the key cannot be encoded.
std::optional<base::Bytes> spkiDigest(X509* certificate) {
  X509_PUBKEY* key = X509_get_X509_PUBKEY(certificate);
  unsigned char* der = nullptr;
  int length = key ? i2d_X509_PUBKEY(key, &der) : -1;
  if (length <= 0) return std::nullopt;
  auto digest = primitives::Sha256(base::ByteSpan(der, static_cast<size_t>(length)));
  OPENSSL_free(der);
  return base::Bytes(digest.begin(), digest.end());
}

struct target {
  std::string host;  // without brackets
  uint16_t port = 443;
  std::string authority;
  std::string path;
};

std::optional<target> targetOf(std::string_view url_text) {
  auto url = boost::urls::parse_absolute_uri(url_text);
  if (!url || url->scheme() != "https") return std::nullopt;
  target t;
  t.host = url->host_address();
  if (url->has_port()) {
    // Boost.URL reports 0 also for an empty port and for one too large for 16 bits, so ":" and
    // ":70000" are refused here like ":0".
    if (url->port_number() == 0) return std::nullopt;
    t.port = url->port_number();
  }
  t.authority = url->encoded_host_and_port();
  t.path = url->encoded_path().empty() ? "/" : std::string(url->encoded_path());
  return t;
}

class pinnedClient final : public pinnedTransferClient {
 public:
  pinnedClient(target t, std::string token, base::Bytes pin, std::string spki,
               std::shared_ptr<continuous::Clock> clock)
      : target_(std::move(t)),
        bearer_("Bearer " + token),
        pin_(std::move(pin)),
        spki_(std::move(spki)),
        clock_(std::move(clock)) {}
  ~pinnedClient() override { CloseIdle(); }

  base::Result<transferResponse> Send(
      const base::Context& ctx, std::string_view method,
      std::initializer_list<std::pair<std::string_view, std::string>> headers,
      base::ByteSpan body) override {
    http::request<http::buffer_body> request{http::string_to_verb(method), target_.path, 11};
    request.set(http::field::host, target_.authority);
    request.set(http::field::authorization, bearer_);
    for (const auto& [name, value] : headers) request.set(name, value);
    request.body().data = const_cast<uint8_t*>(body.data());
    request.body().size = body.size();
    // The whole body is in this one buffer. With `more` set, the serializer would stop and ask for
    // another.
    request.body().more = false;
    // An empty PUT must still state a length of 0; a GET without a body states none.
    if (method != "GET" || !body.empty()) request.content_length(body.size());
    // A connection kept from the previous exchange may have been closed by the server meanwhile;
    // a request that fails on it is sent once more on a fresh one. A stall is no such close: sent
    // again it would wait out the progress bound a second time.
    const bool reused = connection_ != nullptr;
    auto answered = exchange(ctx, request);
    if (!answered && reused && !stalled_ && !base::Is(answered.error(), ErrTransferRedirect) &&
        !ctx.Done()) {
      answered = exchange(ctx, request);
    }
    return answered;
  }

  // Returns 0 at the end of the body. If the server does not keep the connection, that also drops
  // the parser, and a further call fails.
  base::Result<size_t> ReadBody(const base::Context& ctx, base::MutableByteSpan out) override {
    if (!parser_ || !connection_) return base::Fail(ErrTransferBody);
    if (parser_->is_done()) return finished();
    return cspcarrier::RunBlocking(io_, readBody(ctx, out));
  }

  void FinishBody() override {
    // Unread body bytes would be taken for the head of the next answer, so the connection goes
    // too. After a complete body it stays for the next request.
    if (parser_ && !parser_->is_done()) drop();
    parser_.reset();
  }

  void CloseIdle() override { drop(); }

  // Why the last handshake was refused, for the tests of the pin rules.
  const std::optional<base::Error>& pinFailure() const { return pin_failure_; }

 private:
  base::Result<transferResponse> exchange(const base::Context& ctx,
                                          http::request<http::buffer_body>& request) {
    parser_.reset();
    if (!connection_) {
      auto connected = cspcarrier::RunBlocking(io_, connect(ctx));
      if (!connected) return base::Fail(connected.error());
      connection_ = std::move(*connected);
    }
    stalled_ = false;
    auto head = cspcarrier::RunBlocking(io_, roundTrip(ctx, request));
    if (!head) {
      // Must be read before drop(), which clears progress_.
      stalled_ = progress_ != nullptr && progress_->stalled();
      drop();
    }
    return head;
  }

  Task<base::Result<cspcarrier::ConnectionPtr>> connect(const base::Context& ctx) {
    // One time limit covers the name lookup, the dialling of the addresses in turn and the TLS
    // handshake.
    auto [bounded, release] = continuous::WithTimeout(*clock_, ctx, kTransferConnectBound);
    std::vector<cspcarrier::Address> addresses;
    boost::system::error_code ec;
    auto literal = asio::ip::make_address(target_.host, ec);
    if (!ec) {
      addresses.emplace_back(literal, target_.port);
    } else {
      auto found = co_await cspcarrier::SystemResolver().LookupIP(bounded, target_.host);
      if (found) {
        for (const auto& ip : *found) addresses.push_back(cspcarrier::ToAddress(ip, target_.port));
      }
    }
    cspcarrier::ConnectionPtr tcp;
    for (const auto& address : addresses) {
      auto dialled = co_await cspcarrier::DialTcp(bounded, address);
      if (dialled) {
        tcp = std::move(*dialled);
        break;
      }
    }
    if (!tcp) {
      release();
      co_return base::Fail(cspcarrier::ErrTransportUnavailable);
    }
    auto progress = std::make_unique<progressConnection>(std::move(tcp), clock_);
    // A plain pointer to an object that the secured connection owns from here on. It is cleared
    // wherever that connection goes away.
    progress_ = progress.get();
    pin_failure_.reset();
    auto secured = co_await cspcarrier::SecureConfigured(
        bounded, std::move(progress),
        [this](SSL_CTX* context, SSL* ssl) { return configure(context, ssl); }, nullptr);
    release();
    if (!secured) {
      progress_ = nullptr;
      // A refused pin is reported in place of the general handshake error it causes.
      co_return base::Fail(pin_failure_ ? *pin_failure_ : secured.error());
    }
    co_return cspcarrier::ConnectionPtr(std::move(*secured));
  }

  base::Status configure(SSL_CTX* context, SSL* ssl) {
    if (SSL_set_min_proto_version(ssl, TLS1_2_VERSION) != 1) return base::Fail("tls version");
    // The ALPN list has a length byte before each name: 8 for "http/1.1". The call below returns 0
    // on success, unlike its neighbours.
    static constexpr unsigned char kALPN[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    if (SSL_set_alpn_protos(ssl, kALPN, sizeof(kALPN)) != 0) return base::Fail("tls alpn");
    boost::system::error_code ec;
    (void)asio::ip::make_address(target_.host, ec);
    // Server name indication is for host names, so it is sent only when the host does not parse as
    // an address.
    if (ec) SSL_set_tlsext_host_name(ssl, target_.host.c_str());
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(context, &pinnedClient::verify, this);
    return base::Ok();
  }

  // Replaces OpenSSL's whole chain verification, host name included.
  static int verify(X509_STORE_CTX* store, void* arg) {
    auto* self = static_cast<pinnedClient*>(arg);
    base::Status checked =
        checkPinnedChain(X509_STORE_CTX_get0_untrusted(store), self->pin_, self->spki_);
    if (checked) return 1;
    self->pin_failure_ = checked.error();
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }

  Task<base::Result<transferResponse>> roundTrip(const base::Context& ctx,
                                                 http::request<http::buffer_body>& request) {
    // Closes the connection when the context ends, which makes the pending read or write return.
    base::Subscription closing = cspcarrier::CloseWhenDone(ctx, *connection_);
    cspcarrier::AsioStream stream(*connection_);
    auto [wrote, written] = co_await http::async_write(stream, request, kAwait);
    if (wrote) co_return base::Fail(ErrTransferExchange);
    buffer_.clear();
    // Beast reads as much as the buffer has room for, at least 512 bytes: room for 64 KiB keeps
    // a body's reads to a few per 256 KiB instead of hundreds.
    buffer_.reserve(kBodyReadSize);
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    // Beast's default limit would end large downloads; the size is left to the reader of the body.
    parser_->body_limit(boost::none);
    auto [read, count] = co_await http::async_read_header(stream, buffer_, *parser_, kAwait);
    if (read) co_return base::Fail(ErrTransferExchange);
    transferResponse response{.status = parser_->get().result_int()};
    // Not followed, so the bearer token does not travel to another address.
    if (response.status >= 300 && response.status < 400) {
      co_return base::Fail(ErrTransferRedirect);
    }
    if (!parser_->chunked() && parser_->content_length()) {
      response.content_length = *parser_->content_length();
    }
    co_return response;
  }

  Task<base::Result<size_t>> readBody(const base::Context& ctx, base::MutableByteSpan out) {
    base::Subscription closing = cspcarrier::CloseWhenDone(ctx, *connection_);
    cspcarrier::AsioStream stream(*connection_);
    auto& body = parser_->get().body();
    body.data = out.data();
    body.size = out.size();
    auto [ec, n] = co_await http::async_read(stream, buffer_, *parser_, kAwait);
    // need_buffer means that `out` is full, which is no failure. The parser leaves the unused room
    // in body.size: 1000 left of 65536 gives 64536 bytes read.
    if (ec && ec != http::error::need_buffer) {
      // A stall counts as a failed exchange, a body that breaks off as a bad body; callers report
      // the two differently.
      co_return base::Fail(progress_ && progress_->stalled() ? ErrTransferExchange
                                                             : ErrTransferBody);
    }
    size_t got = out.size() - body.size;
    if (got == 0 && parser_->is_done()) co_return finished();
    co_return got;
  }

  base::Result<size_t> finished() {
    if (!parser_->keep_alive()) drop();
    return size_t{0};
  }

  void drop() {
    if (connection_) (void)connection_->Close();
    parser_.reset();
    if (connection_) {
      // Lets the close reach the connection beneath before it goes away.
      io_.restart();
      io_.poll();
    }
    connection_.reset();
    progress_ = nullptr;
  }

  const target target_;
  const std::string bearer_;
  const base::Bytes pin_;
  const std::string spki_;
  const std::shared_ptr<continuous::Clock> clock_;
  // Declared before the connection, so it is destroyed after it.
  asio::io_context io_;
  cspcarrier::ConnectionPtr connection_;
  progressConnection* progress_ = nullptr;
  bool stalled_ = false;  // the last exchange ended on the progress bound
  beast::flat_buffer buffer_;
  std::optional<http::response_parser<http::buffer_body>> parser_;
  std::optional<base::Error> pin_failure_;
};

}  // namespace

// Compares digests and nothing else: issuer, dates and host name are not looked at. An extra
// certificate is refused even behind the right leaf.
base::Status checkPinnedChain(STACK_OF(X509) * presented, base::ByteSpan certificate_sha256,
                              std::string_view spki_pin) {
  if (presented == nullptr || sk_X509_num(presented) != 1) {
    return base::Fail(ErrTransferChainRejected);
  }
  X509* leaf = sk_X509_value(presented, 0);
  unsigned char* der = nullptr;
  int length = i2d_X509(leaf, &der);
  if (length <= 0) return base::Fail(ErrTransferChainRejected);
  auto digest = primitives::Sha256(base::ByteSpan(der, static_cast<size_t>(length)));
  OPENSSL_free(der);
  if (!base::ConstantTimeEqual(digest, certificate_sha256)) {
    return base::Fail(ErrTransferPinMismatch);
  }
  // The key pin is optional and comes on top of the certificate pin.
  if (spki_pin.empty()) return base::Ok();
  constexpr std::string_view kPrefix = "sha256//";
  if (!spki_pin.starts_with(kPrefix)) return base::Fail(ErrTransferSPKIRejected);
  auto spki = spkiDigest(leaf);
  if (!spki) return base::Fail(ErrTransferSPKIRejected);
  std::string expected = std::string(kPrefix) + base::Base64Encode(*spki);
  if (!base::ConstantTimeEqual(base::AsBytes(expected), base::AsBytes(spki_pin))) {
    return base::Fail(ErrTransferSPKIMismatch);
  }
  return base::Ok();
}

base::Result<std::unique_ptr<pinnedTransferClient>> pinnedMobileTransferClient(
    const mobileTransferDescriptor& descriptor, std::shared_ptr<continuous::Clock> clock) {
  auto pin = base::HexDecode(descriptor.CertificateSHA256);
  if (!pin || pin->size() != primitives::kSha256Size) return base::Fail(ErrTransferPinText);
  auto t = targetOf(descriptor.URL);
  if (!t) return base::Fail(ErrTransferExchange);
  // No connection is made yet; the first Send does that. Without a clock the system's is used.
  return std::unique_ptr<pinnedTransferClient>(std::make_unique<pinnedClient>(
      std::move(*t), descriptor.Authorization.token, std::move(*pin), descriptor.SPKIPin,
      clock ? std::move(clock) : continuous::SystemClock()));
}

}  // namespace twlink
