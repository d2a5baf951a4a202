#include "testing/companion/bootstrap/companion_bootstrap.h"

#include <fcntl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>

#include "base/encoding.h"
#include "base/job_runner.h"
#include "base/jsonrecord/record.h"
#include "base/primitives/hash.h"
#include "base/random.h"
#include "base/tcp_server.h"
#include "companion-e2ee/e2ee/binding.h"
#include "companion-e2ee/e2ee/bootstrap_route.h"
#include "companion-e2ee/e2ee/protocol.h"
#include "companion-e2ee/framedrelay/connection.h"
#include "companion-e2ee/internal/opaque/messages.h"
#include "companion-e2ee/internal/opaque/registration.h"
#include "companion-e2ee/internal/opaque/server.h"
#include "companion-e2ee/internal/opaque/server_setup.h"
#include "streaming-worker/continuous/unix_ms.h"
#include "testing/companion/bootstrap/lan_product.h"
#include "testing/trust/deployment.h"

namespace companionbootstrap {
namespace {

namespace asio = boost::asio;
using cspcarrier::Task;

constexpr std::string_view kLocatorLabel = "TW public Companion bootstrap locator v1";

inline const base::Error& ErrRequest = base::Sentinel("test Companion request rejected");

#define BOOTSTRAP_CO_TRY(expr)               \
  do {                                       \
    if (auto status_ = (expr); !status_) {   \
      co_return base::Fail(status_.error()); \
    }                                        \
  } while (0)

std::string RandomText(size_t bytes) {
  base::Bytes raw(bytes);
  (void)base::SystemRandom().Fill(raw);
  return base::Base64UrlEncode(raw);
}

std::string RandomHex(size_t bytes) {
  base::Bytes raw(bytes);
  (void)base::SystemRandom().Fill(raw);
  return base::HexEncode(raw);
}

// The locator a Companion registers under in public mode, from its own realm and Computer ID.
std::string BootstrapLocator(std::string_view realm, std::string_view computer_id) {
  base::Bytes input = base::ToBytes(base::AsBytes(kLocatorLabel));
  input.push_back(0);
  base::Append(input, base::AsBytes(realm));
  input.push_back(0);
  base::Append(input, base::AsBytes(computer_id));
  return "public:" + base::HexEncode(primitives::Sha256(input));
}

std::string DeploymentCopy(uint64_t now_ms) {
  return trust::MakeDeployment({.now_ms = now_ms}).copy_text;
}

// The socket of a LAN connection in blocking mode, for the product's blocking runs; the event
// loop does nothing on it any more.
bool Blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

}  // namespace

companion::CompanionIdentity LanIdentity(uint64_t computer_id, int64_t now_ms) {
  companion::CompanionIdentity identity;
  identity.Realm = "tw-test";
  identity.PublicID = cspidentity::PublicID(uint32_t(computer_id)).Wire();
  identity.DisplayName = "Test Companion";
  identity.Generation = 1;
  identity.RegisteredAtMS = uint64_t(now_ms - 86400000);
  const trust::TestKey key = trust::KeyFor(1, trust::kCompanionKey);
  std::copy_n(key.secret.data(), identity.KeySeed.size(), identity.KeySeed.begin());
  return identity;
}

cspbootstrap::DirectReply ValidDirectReply(uint64_t computer_id, int64_t now_ms) {
  return DirectReplyOf(LanIdentity(computer_id, now_ms), now_ms);
}

cspbootstrap::DirectReply DirectReplyOf(const companion::CompanionIdentity& identity,
                                        int64_t now_ms) {
  const trust::TestKey key = trust::KeyFor(1, trust::kCompanionKey);
  uint32_t id = 0;
  for (char c : identity.PublicID) id = id * 10 + uint32_t(c - '0');
  auto binding = cspidentity::NewBinding(
      cspidentity::Realm(identity.Realm), "companion", cspidentity::PublicID(id),
      identity.DisplayName, key.public_key, identity.Generation,
      std::chrono::system_clock::time_point(
          std::chrono::milliseconds(int64_t(identity.RegisteredAtMS))));
  cspbootstrap::DirectReply reply;
  if (binding) {
    reply.companion =
        cspbootstrap::DirectCompanion{.Domain = binding->Domain,
                                      .Realm = binding->Realm.text(),
                                      .Kind = binding->Kind,
                                      .PublicID = binding->PublicID.value(),
                                      .DisplayName = binding->DisplayName,
                                      .IdentityKey = base::Base64Encode(binding->IdentityKey),
                                      .Fingerprint = base::Base64Encode(binding->Fingerprint),
                                      .Generation = binding->Generation,
                                      .RegisteredAtMS = binding->RegisteredAtMS};
  }
  reply.utc_unix_ms = now_ms;
  reply.utc_reference_expires_ms = now_ms + 60000;
  return reply;
}

struct Companion::State {
  Options options;
  std::string realm;  // the relay, or the LAN placeholder, as the binding names it
  std::string route_handle;
  std::string locator;  // public mode
  companion::CompanionIdentity identity;  // on the LAN
  std::unique_ptr<LanProductSide> product;

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(io)};
  framedrelay::ConnectionPtr relay_conn;
  std::unique_ptr<base::TcpServer> lan;

  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Status> ended;
  std::optional<e2ee::Offer> sent_offer;
  size_t replied = 0;
  size_t accepted = 0;
  std::string after;

  base::JobRunner runner{base::Context::Background()};

  e2ee::Offer MakeOffer() const {
    const Options& o = options;
    e2ee::Offer offer;
    offer.Version = 2;
    offer.Profile = std::string(e2ee::kOfferProfileV2);
    offer.Suite = std::string(e2ee::kSuiteV2);
    offer.SessionID = "bootstrap-" + RandomHex(8);
    offer.CredentialID = RandomText(16);
    offer.PasswordGeneration = 1;
    offer.ServerNonce = RandomText(32);
    offer.CompanionKeyID = o.computer_id;
    offer.CapabilityCategories = {std::string(cspbootstrap::kBootstrapCategory)};
    offer.ProductRelease = o.product_release;
    offer.ExpiresAtUnixMS = continuous::UnixMS(o.wall->Now()) + cspbootstrap::kSessionLifetimeMS;
    offer.SessionLifetimeMS = cspbootstrap::kSessionLifetimeMS;
    offer.EndpointType = "companion";
    offer.EndpointID = o.computer_id;
    offer.Locator = *e2ee::PublicLocator(realm, "companion", o.computer_id);
    offer.RelayRealmDigest = *e2ee::RelayRealmDigest(realm);
    offer.RouteBinding = *e2ee::RouteBinding(route_handle);
    if (o.edit_offer) o.edit_offer(offer);
    return offer;
  }

  opaque::Configuration Stretching(base::ByteSpan context) const {
    return *opaque::Configuration::Create(opaque::KeyStretching::Argon2id(options.argon2id),
                                          context);
  }

  void Report(base::Status end) {
    std::lock_guard lock(mu);
    ended = std::move(end);
    cv.notify_all();
  }

  Task<base::Result<std::unique_ptr<e2ee::Channel>>> Handshake(const base::Context& ctx,
                                                               framedrelay::Connection& conn,
                                                               const e2ee::Offer& offer);
  std::string ReplyPlaintext();
  // `lan_fd` is the LAN connection's socket, on which a product goes on with the Join.
  Task<base::Status> Serve(const base::Context& ctx, framedrelay::Connection& conn,
                           int lan_fd = -1);
  Task<base::Status> ServeLan(asio::ip::tcp::socket& socket, const base::Context& ctx);
  // One blocking run of the product on the socket, on the listener's workers.
  Task<base::Status> OnWorker(int fd, const base::Context& ctx, bool join);
};

Task<base::Result<std::unique_ptr<e2ee::Channel>>> Companion::State::Handshake(
    const base::Context& ctx, framedrelay::Connection& conn, const e2ee::Offer& offer) {
  // The password file of a real Companion: registered once per offer, on its own identities.
  const base::Bytes client_identity = base::ToBytes(base::AsBytes("agent:" + offer.SessionID));
  const base::Bytes server_identity =
      base::ToBytes(base::AsBytes("companion:" + offer.CompanionKeyID));
  auto setup = opaque::ServerSetup::Generate(base::SystemRandom());
  auto credential = base::Base64UrlDecode(offer.CredentialID);
  if (!setup || !credential) co_return base::Fail(ErrRequest);
  const auto registration = Stretching({});
  const base::ByteSpan password = base::AsBytes(options.password);
  auto start = opaque::CreateRegistrationRequest(registration, password, base::SystemRandom());
  if (!start) co_return base::Fail(start.error());
  auto response =
      opaque::CreateRegistrationResponse(registration, *setup, start->request, *credential);
  if (!response) co_return base::Fail(response.error());
  auto record =
      opaque::FinalizeRegistrationRequest(registration, password, start->blind, *response,
                                          server_identity, client_identity, base::SystemRandom());
  if (!record) co_return base::Fail(record.error());

  BOOTSTRAP_CO_TRY(co_await conn.Write(ctx, framedrelay::kKindOffer, offer));
  e2ee::ClientHello hello;
  BOOTSTRAP_CO_TRY(co_await conn.Read(ctx, framedrelay::kKindClientHello, &hello));
  const std::string document = jsonrecord::WriteConventional(
      e2ee::BindingDocument{offer, hello.ClientNonce, hello.ProductRelease});
  base::Bytes context = base::ToBytes(base::AsBytes(offer.Suite));
  context.push_back(0);
  base::Append(context, base::AsBytes(document));
  const auto transcript = primitives::Sha512(base::AsBytes(document));
  auto server = opaque::Server::Create(Stretching(context));
  auto ke1_bytes = base::Base64UrlDecode(hello.KE1);
  if (!server || !ke1_bytes) co_return base::Fail(ErrRequest);
  auto ke1 = opaque::KE1::Deserialize(*ke1_bytes);
  if (!ke1) co_return base::Fail(ke1.error());
  auto ke2 = server->GenerateKE2(*setup, server_identity, record->record, *credential, *ke1,
                                 client_identity, base::SystemRandom());
  if (!ke2) co_return base::Fail(ke2.error());
  // A named record, not a temporary in the co_await: GCC 12 destroys such an aggregate twice.
  const e2ee::ServerHello server_hello{base::Base64UrlEncode(ke2->Serialize())};
  BOOTSTRAP_CO_TRY(co_await conn.Write(ctx, framedrelay::kKindServerHello, server_hello));
  e2ee::ClientFinish finish;
  BOOTSTRAP_CO_TRY(co_await conn.Read(ctx, framedrelay::kKindClientFinish, &finish));
  auto ke3_bytes = base::Base64UrlDecode(finish.KE3);
  if (!ke3_bytes) co_return base::Fail(ErrRequest);
  auto ke3 = opaque::KE3::Deserialize(*ke3_bytes);
  if (!ke3) co_return base::Fail(ke3.error());
  auto key = server->Finish(*ke3);
  if (!key) co_return base::Fail(key.error());
  auto channel = e2ee::deriveChannel(*key, transcript, false);
  if (!channel) co_return base::Fail(channel.error());
  BOOTSTRAP_CO_TRY((*channel)->BindSessionForDuration(
      offer.SessionID, offer.CapabilityCategories,
      std::chrono::milliseconds(cspbootstrap::kSessionLifetimeMS)));
  co_return std::move(*channel);
}

std::string Companion::State::ReplyPlaintext() {
  const uint64_t now_ms = uint64_t(continuous::UnixMS(options.wall->Now()));
  if (options.mode == Mode::kLan) {
    cspbootstrap::DirectReply reply = DirectReplyOf(identity, int64_t(now_ms));
    if (options.edit_direct_reply) options.edit_direct_reply(reply);
    const std::string record = jsonrecord::Write(reply);
    return options.direct_plaintext ? options.direct_plaintext(record) : record;
  }
  const std::string copy = options.copy_text ? options.copy_text(now_ms) : DeploymentCopy(now_ms);
  if (options.reply_plaintext) return options.reply_plaintext(copy);
  return jsonrecord::Write(cspbootstrap::ConnectionInfoReply{copy});
}

Task<base::Status> Companion::State::Serve(const base::Context& ctx,
                                           framedrelay::Connection& conn, int lan_fd) {
  const e2ee::Offer offer = MakeOffer();
  {
    std::lock_guard lock(mu);
    sent_offer = offer;
  }
  auto channel = co_await Handshake(ctx, conn, offer);
  if (!channel) co_return base::Fail(channel.error());
  auto request = co_await conn.ReadSecureFrame<e2ee::Frame>(ctx);
  if (!request) co_return base::Fail(request.error());
  auto plain = (*channel)->Open(*request);
  const bool lan = options.mode == Mode::kLan;
  const std::string_view expected =
      lan ? cspbootstrap::kDirectRequest : cspbootstrap::kBootstrapRequest;
  if (!plain || base::AsText(*plain) != expected) co_return base::Fail(ErrRequest);
  const std::string text = ReplyPlaintext();
  auto reply = (*channel)->Seal(
      options.reply_request_id.empty() ? request->RequestID : options.reply_request_id,
      request->Category, request->DeadlineUnixMS + options.reply_deadline_delta_ms,
      base::AsBytes(text));
  if (!reply) co_return base::Fail(reply.error());
  BOOTSTRAP_CO_TRY(co_await conn.WriteSecureFrame(ctx, *reply));
  {
    std::lock_guard lock(mu);
    ++replied;
  }
  if (product && lan_fd >= 0) co_return co_await OnWorker(lan_fd, ctx, true);
  // The link program ends the connection; on the LAN it goes on with the Join first, whose bytes
  // are kept for the test to see.
  while (true) {
    uint8_t buffer[256];
    auto read = co_await conn.socket().Read(base::MutableByteSpan(buffer, sizeof buffer));
    {
      std::lock_guard lock(mu);
      after.append(reinterpret_cast<const char*>(buffer), size_t(read.count));
    }
    if (!read.err) continue;
    if (base::Is(*read.err, base::ErrEOF)) co_return base::Ok();
    co_return base::Fail(*read.err);
  }
}

Task<base::Status> Companion::State::OnWorker(int fd, const base::Context& ctx, bool join) {
  if (!Blocking(fd)) co_return base::Fail(ErrRequest);
  const uint64_t now_ms = uint64_t(continuous::UnixMS(options.wall->Now()));
  LanProductSide* side = product.get();
  auto work = [side, fd, ctx, now_ms, join] {
    // A blocked read ends with the listener's close.
    base::Subscription stop = ctx.OnDone([fd] { ::shutdown(fd, SHUT_RDWR); });
    return join ? side->ServeJoin(fd, ctx, now_ms) : side->ServeLogin(fd, ctx, now_ms);
  };
  co_return co_await lan->workers().Run(std::move(work));
}

// A bootstrap begins with 0xF0; a product answers any other connection with a Login.
Task<base::Status> Companion::State::ServeLan(asio::ip::tcp::socket& socket,
                                              const base::Context& ctx) {
  {
    std::lock_guard lock(mu);
    ++accepted;
  }
  uint8_t first = 0;
  auto [ec, peeked] = co_await socket.async_receive(
      asio::buffer(&first, 1), asio::socket_base::message_peek, asio::as_tuple(asio::use_awaitable));
  if (ec || peeked != 1) co_return base::Fail(ErrRequest);
  if (first != cspbootstrap::kDirectBootstrapByte) {
    if (!product) co_return base::Fail(ErrRequest);
    co_return co_await OnWorker(socket.native_handle(), ctx, false);
  }
  const int fd = socket.native_handle();
  auto wrapped = framedrelay::WrapDirect(cspcarrier::WrapTcp(std::move(socket)), 0);
  if (!wrapped) co_return base::Fail(wrapped.error());
  framedrelay::ConnectionPtr conn = std::move(*wrapped);
  base::Subscription bound = cspcarrier::CloseWhenDone(ctx, conn->socket());
  auto read = co_await cspcarrier::ReadFull(conn->socket(), base::MutableByteSpan(&first, 1));
  base::Status served = base::Fail(ErrRequest);
  if (read) served = co_await Serve(ctx, *conn, fd);
  conn->Close();
  co_return served;
}

base::Result<std::unique_ptr<Companion>> Companion::Start(Options options) {
  auto state = std::make_shared<State>();
  state->options = std::move(options);
  const Options& o = state->options;
  if (o.mode == Mode::kLan) {
    state->realm = std::string(cspbootstrap::kDirectPlaceholderRelay);
    state->identity =
        LanIdentity(std::stoull(o.computer_id), continuous::UnixMS(o.wall->Now()));
    if (o.product) state->product = std::make_unique<LanProductSide>(*o.product, state->identity);
  } else {
    TW_ASSIGN_OR_RETURN(state->realm, e2ee::NormalizeRelayRealm(o.relay));
  }
  if (o.mode == Mode::kPublic) {
    state->route_handle = RandomHex(32);
    state->locator = BootstrapLocator(state->realm, o.computer_id);
  } else {
    TW_ASSIGN_OR_RETURN(state->route_handle,
                        e2ee::TemporaryBootstrapRoute(state->realm, o.computer_id, o.password));
  }

  if (o.mode == Mode::kLan) {
    base::TcpServer::Settings settings;
    settings.loopback_only = false;
    TW_ASSIGN_OR_RETURN(state->lan, base::TcpServer::Listen(o.listen, std::move(settings)));
    std::weak_ptr<State> weak = state;
    state->lan->Start([weak](asio::ip::tcp::socket& socket, base::Context ctx) -> Task<void> {
      auto s = weak.lock();
      if (!s) co_return;
      base::Status served = co_await s->ServeLan(socket, ctx);
      s->Report(served);
    });
    return std::unique_ptr<Companion>(new Companion(state));
  }

  TW_RETURN_IF_ERROR(
      state->runner.Start([raw = state.get()](const base::Context&) { raw->io.run(); }));
  const cspproductadmission::Admission* admission =
      o.admission.LocalProduct().empty() ? nullptr : &o.admission;
  auto conn = asio::co_spawn(
                  state->io,
                  [&]() -> Task<base::Result<framedrelay::ConnectionPtr>> {
                    const base::Context ctx;
                    if (o.mode == Mode::kPublic) {
                      co_return co_await framedrelay::DialEndpointWithProductAdmission(
                          ctx, o.relay, state->route_handle, state->locator, 0, admission);
                    }
                    co_return co_await framedrelay::dial(ctx, o.relay, "endpoint",
                                                         state->route_handle, "", 0, {}, admission);
                  },
                  asio::use_future)
                  .get();
  if (!conn) {
    state->guard.reset();
    return base::Fail(conn.error());
  }
  state->relay_conn = std::move(*conn);
  asio::co_spawn(
      state->io,
      [state]() -> Task<void> {
        const base::Context ctx;
        auto served = co_await state->Serve(ctx, *state->relay_conn);
        state->relay_conn->Close();
        state->Report(served);
      },
      asio::detached);
  return std::unique_ptr<Companion>(new Companion(state));
}

Companion::~Companion() {
  if (state_->lan) {
    // Its connections end with it; the loop below never ran on the LAN.
    state_->lan.reset();
    return;
  }
  asio::post(state_->io, [state = state_] {
    if (state->relay_conn) state->relay_conn->Close();
  });
  state_->guard.reset();
  (void)state_->runner.Stop(kWaitBound);
}

std::string Companion::Address() const { return state_->lan ? state_->lan->address() : ""; }

e2ee::Offer Companion::SentOffer() {
  std::lock_guard lock(state_->mu);
  return state_->sent_offer.value_or(e2ee::Offer{});
}

base::Status Companion::WaitEnded() {
  std::unique_lock lock(state_->mu);
  if (!state_->cv.wait_for(lock, kWaitBound, [&] { return state_->ended.has_value(); })) {
    return base::Fail(ErrTimedOut);
  }
  return *state_->ended;
}

std::string Companion::AfterReply() {
  std::lock_guard lock(state_->mu);
  return state_->after;
}

size_t Companion::Replied() {
  std::lock_guard lock(state_->mu);
  return state_->replied;
}

size_t Companion::Accepted() {
  std::lock_guard lock(state_->mu);
  return state_->accepted;
}

base::Result<Companion::ProductSide> Companion::WaitEnrolled() {
  if (!state_->product) return base::Fail(ErrRequest);
  return state_->product->Wait([](const ProductSide& side) { return side.enrolled.has_value(); });
}

base::Result<Companion::ProductSide> Companion::WaitLogins(size_t logins) {
  if (!state_->product) return base::Fail(ErrRequest);
  return state_->product->Wait([logins](const ProductSide& side) { return side.logins >= logins; });
}

base::Result<Companion::ProductSide> Companion::WaitApplicationEnded() {
  if (!state_->product) return base::Fail(ErrRequest);
  return state_->product->Wait(
      [](const ProductSide& side) { return side.application.has_value(); });
}

}  // namespace companionbootstrap
