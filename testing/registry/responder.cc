/*
 * Answers one request per connection in a coroutine: it reads the opening and the request, runs
 * the handler, signs the result and sends it padded to a fixed size. State is shared with the
 * test's threads, so handlers, recorded requests and counters are used under its mutex once the
 * server runs; options are set before that and only read afterwards. Handlers run on the server's
 * workers, which leaves the single I/O thread free while one blocks. A refusal simply ends the
 * coroutine, without a reply.
 */
#include "testing/registry/responder.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "base/random.h"
#include "base/tcp_server.h"
#include "companion-e2ee/cspregistrytrust/registry_trust_bundle.h"
#include "companion-e2ee/cspregistryv2/operations/registry_signing.h"
#include "companion-e2ee/cspregistryv2/service_response.h"
#include "companion-e2ee/cspregistryv2/time_reference.h"
#include "companion-e2ee/cspwire/envelope.h"
#include "companion-e2ee/cspwire/exact.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace registry {

namespace asio = boost::asio;
using asio::ip::tcp;
using cspregistryv2::ServiceRequest;
using cspregistryv2::ServiceResponseBody;

namespace {

constexpr std::string_view kOpening = "TW-REGISTRY/2 client ";
// 21 bytes of prefix, 64 digits and the line feed make 86, so the digits sit at indices 21 to 84.
constexpr size_t kOpeningSize = 86;
constexpr size_t kReplyBody = 8192;
constexpr size_t kMaxRequest = 16384;

bool LowerHex(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The preface as the client must send it: the prefix, 64 lower-case hexadecimal digits that are
// not all zero, a line feed.
bool ValidOpening(const uint8_t* line) {
  if (!std::equal(kOpening.begin(), kOpening.end(), line)) return false;
  bool nonzero = false;
  for (size_t i = kOpening.size(); i < kOpeningSize - 1; ++i) {
    if (!LowerHex(line[i])) return false;
    nonzero |= line[i] != '0';
  }
  return nonzero && line[kOpeningSize - 1] == '\n';
}

}  // namespace

struct Responder::State {
  Options options;
  mutable std::mutex mu;
  std::map<std::string, Handler, std::less<>> handlers;
  std::vector<ServiceRequest> received;
  int connections = 0;
  int finished = 0;

  // Returns a copy, so the handler runs without mu held and may itself call Handle or Received;
  // replacing it meanwhile affects only later lookups. An unknown operation gives an empty
  // Handler, which the caller must test.
  Handler HandlerFor(std::string_view operation) const {
    std::lock_guard lock(mu);
    auto it = handlers.find(operation);
    return it == handlers.end() ? Handler() : it->second;
  }

  // The signed ServiceResponse of `reply` to `request`, or nothing when signing refuses it.
  std::optional<base::Bytes> Sign(const ServiceRequest& request, const Reply& reply) const {
    // The authority decides for both: a reply that sets public_key but no authority is still
    // signed with the key from the options.
    const auto& authority = reply.authority ? reply.authority : options.authority;
    const primitives::Ed25519PublicKey& key =
        reply.authority ? reply.public_key : options.public_key;
    auto key_id = cspregistrytrust::RegistrySigningKeyID(request.Audience, key);
    auto digest = cspregistryv2::RequestDigest(request);
    if (!key_id || !digest) return std::nullopt;
    const uint64_t now = continuous::UnixMSOrZero(options.clock());
    ServiceResponseBody body;
    body.Domain = std::string(cspregistryv2::kServiceResponseDomain);
    body.Version = cspregistryv2::kServiceVersion;
    body.Operation = request.Operation;
    body.Status = reply.status;
    body.Audience = request.Audience;
    body.RegistryKeyID = cspwire::ByteString(*key_id);
    body.RequestSHA256 = cspwire::ByteString(*digest);
    body.IssuedAtMS = now;
    // A time query carries fixed times, so its own expiry would lie far in the past; its answer
    // lives 30 s from now instead. A nonzero life_ms overrides either choice: at now = 1000000,
    // life_ms = 5000 gives 1005000.
    body.ExpiresAtMS =
        request.Operation == cspregistryv2::kOpTimeReference ? now + 30000 : request.ExpiresAtMS;
    if (reply.life_ms != 0) body.ExpiresAtMS = now + reply.life_ms;
    body.Result = cspwire::ByteString(reply.result);
    auto signed_response = cspregistryv2::signResponseWithRegistryAuthority(
        key, cspregistryv2::EncodeRequest, authority.get(), body, request);
    if (!signed_response) return std::nullopt;
    // Flipping one bit keeps the length, so the response still encodes and only verification of
    // the signature can fail.
    if (reply.tamper) signed_response->Signature.back() ^= 0x01;
    cspregistryv2::ServiceResponse response;
    response.Body = cspwire::ByteString(signed_response->Body);
    response.Signature = cspwire::ByteString(signed_response->Signature);
    auto encoded = cspwire::MarshalExact(response);
    // The reply has a fixed size, so a response that does not fit is not sent at all rather than
    // cut short.
    if (!encoded || encoded->size() > kReplyBody) return std::nullopt;
    return *encoded;
  }
};

std::unique_ptr<Responder> Responder::Start(Options options) {
  auto server = base::TcpServer::ListenLoopback({.io_threads = 1, .workers = 2});
  if (!server) {
    std::fprintf(stderr, "test Registry: %s\n", server.error().Message().c_str());
    std::abort();
  }
  auto state = std::make_shared<State>();
  state->options = std::move(options);
  state->handlers[std::string(cspregistryv2::kOpTimeReference)] =
      [state_ptr = state.get()](const ServiceRequest& r) {
        return Reply{.result = TimeReferenceResultBytes(
                         r.RequestID, continuous::UnixMSOrZero(state_ptr->options.clock()))};
      };
  // The coroutine needs the server for its workers. The address stays valid when the owning
  // unique_ptr is moved into the Responder below.
  base::TcpServer* raw = server->get();
  raw->Start([state, raw](tcp::socket& socket, base::Context) -> asio::awaitable<void> {
    {
      std::lock_guard lock(state->mu);
      ++state->connections;
    }
    // The destructor runs at each co_return, so refused and dropped connections count as finished
    // too.
    struct Finish {
      State& s;
      ~Finish() {
        std::lock_guard lock(s.mu);
        ++s.finished;
      }
    } finish{*state};
    // With as_tuple a failed read or write yields an error code instead of throwing, so a client
    // that hangs up leads to an ordinary co_return.
    const auto token = asio::as_tuple(asio::use_awaitable);

    uint8_t head[kOpeningSize + 4];
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(head), token);
    if (ec || !ValidOpening(head)) co_return;
    const uint8_t* p = head + kOpeningSize;
    // The length is big-endian: 00 00 01 2C means 300. It is checked before the buffer is
    // allocated, so a request costs at most kMaxRequest bytes.
    const size_t length = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3];
    if (length == 0 || length > kMaxRequest) co_return;
    base::Bytes bytes(length);
    auto [ec2, m] = co_await asio::async_read(socket, asio::buffer(bytes), token);
    if (ec2) co_return;

    base::Result<ServiceRequest> request = cspregistryv2::ParseRequest(bytes);
    if (!request) co_return;
    // A time query carries the fixed times 1 and 30001, because its sender has no trusted clock;
    // every other request must arrive within its receipt window.
    if (request->Operation != cspregistryv2::kOpTimeReference &&
        !request->ValidateReceipt(continuous::UnixMSOrZero(state->options.clock()))) {
      co_return;
    }
    {
      std::lock_guard lock(state->mu);
      // Recorded before the handler is looked up, so Received also shows requests that nobody
      // handles or that the handler drops.
      state->received.push_back(*request);
    }
    Handler handler = state->HandlerFor(request->Operation);
    if (!handler) co_return;
    const ServiceRequest& asked = *request;
    // The references stay valid because the coroutine's frame holds both objects while it waits.
    // Sign reads the clock only after this work, so a clock step made in `before` shows in the
    // answer's issue time.
    auto work = [&handler, &asked] {
      Reply reply = handler(asked);
      if (reply.before) reply.before();
      return reply;
    };
    Reply reply = co_await raw->workers().Run(work);
    if (reply.drop) co_return;
    std::optional<base::Bytes> response = state->Sign(*request, reply);
    if (!response) co_return;

    // The client gets 8196 bytes whatever the response's size. For 700 bytes the prefix is 00 00
    // 02 BC, the response fills offsets 4 to 703 and 7492 bytes of padding follow.
    base::Bytes out(4 + kReplyBody);
    const uint32_t size = static_cast<uint32_t>(response->size());
    out[0] = static_cast<uint8_t>(size >> 24);
    out[1] = static_cast<uint8_t>(size >> 16);
    out[2] = static_cast<uint8_t>(size >> 8);
    out[3] = static_cast<uint8_t>(size);
    std::copy(response->begin(), response->end(), out.begin() + 4);
    // The padding is random, so a client cannot read meaning into it.
    (void)base::SystemRandom().Fill(base::MutableByteSpan(out).subspan(4 + size));
    co_await asio::async_write(socket, asio::buffer(out), token);
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    // Wait for the client to end its side before closing, so the end of the stream arrives
    // after the whole reply.
    uint8_t probe;
    co_await socket.async_read_some(asio::buffer(&probe, 1), token);
    socket.close(ignored);
  });
  return std::unique_ptr<Responder>(new Responder(state, std::move(*server)));
}

Responder::Responder(std::shared_ptr<State> state, std::unique_ptr<base::TcpServer> server)
    : state_(std::move(state)), server_(std::move(server)) {}

// Defined here because the header only forward-declares TcpServer, and deleting it needs the
// complete type. The server goes while state_ is still held.
Responder::~Responder() { server_.reset(); }

void Responder::Handle(std::string_view operation, Handler handler) {
  std::lock_guard lock(state_->mu);
  state_->handlers[std::string(operation)] = std::move(handler);
}

uint16_t Responder::port() const { return server_->port(); }

std::vector<ServiceRequest> Responder::Received() const {
  std::lock_guard lock(state_->mu);
  return state_->received;
}

int Responder::Connections() const {
  std::lock_guard lock(state_->mu);
  return state_->connections;
}

int Responder::Finished() const {
  std::lock_guard lock(state_->mu);
  return state_->finished;
}

// The built-in time handler passes the request's ID as the nonce. A failed encoding gives empty
// bytes.
base::Bytes TimeReferenceResultBytes(base::ByteSpan nonce, uint64_t registry_time_ms) {
  cspregistryv2::TimeReferenceResult result;
  result.Domain = std::string(cspregistryv2::kTimeReferenceDomain);
  result.RequestNonce = cspwire::ByteString(nonce);
  result.RegistryTimeMS = registry_time_ms;
  auto encoded = cspwire::MarshalExact(result);
  return encoded ? *encoded : base::Bytes();
}

}  // namespace registry
