#include "companion-e2ee/cspbootstrap/direct.h"

#include <boost/asio/ip/address.hpp>
#include <utility>

#include "base/encoding.h"
#include "base/host_port.h"
#include "base/jsonrecord/record.h"
#include "companion-e2ee/cspbootstrap/bootstrap.h"
#include "companion-e2ee/cspbootstrap/exchange.h"
#include "companion-e2ee/cspbootstrap/lan_protocol.h"
#include "companion-e2ee/cspcarrier/dialing.h"
#include "companion-e2ee/e2ee/bootstrap_route.h"
#include "companion-e2ee/framedrelay/connection.h"
#include "streaming-worker/continuous/io_deadline.h"

namespace cspbootstrap {
namespace {

inline const base::Error& ErrDirectAddress = base::Sentinel("direct Companion address rejected");

// The clock the time reference is anchored on: a probed system clock unless a test steps one.
base::Result<std::shared_ptr<continuous::Clock>> ContinuousOf(const DirectConfig& config) {
  if (config.Handshake.Clocks.continuous) return config.Handshake.Clocks.continuous;
  return continuous::NewSystemClock();
}

// The stream handed over together with the framed connection whose buffer it reads first, so
// that one owner holds both.
class OwnedDirectStream final : public cspcarrier::Connection {
 public:
  OwnedDirectStream(framedrelay::ConnectionPtr framed, cspcarrier::ConnectionPtr stream)
      : framed_(std::move(framed)), stream_(std::move(stream)) {}
  ~OwnedDirectStream() override {
    stream_.reset();
    framed_.reset();
  }
  cspcarrier::Executor executor() override { return stream_->executor(); }
  cspcarrier::Task<base::IoResult> Read(base::MutableByteSpan out) override {
    co_return co_await stream_->Read(out);
  }
  cspcarrier::Task<base::IoResult> Write(base::ByteSpan data) override {
    co_return co_await stream_->Write(data);
  }
  cspcarrier::Task<base::Status> CloseWrite() override { co_return co_await stream_->CloseWrite(); }
  base::Status Close() override { return stream_->Close(); }
  std::optional<cspcarrier::Address> LocalAddress() override { return stream_->LocalAddress(); }
  std::optional<cspcarrier::Address> RemoteAddress() override { return stream_->RemoteAddress(); }
  base::Status SetReadDeadline(std::optional<cspcarrier::TimePoint> deadline) override {
    return stream_->SetReadDeadline(deadline);
  }
  base::Status SetWriteDeadline(std::optional<cspcarrier::TimePoint> deadline) override {
    return stream_->SetWriteDeadline(deadline);
  }

 private:
  framedrelay::ConnectionPtr framed_;
  cspcarrier::ConnectionPtr stream_;
};

// The LAN address as the TCP endpoint to connect to: an IP address as written, or the first
// address the system resolves a host name to.
cspcarrier::Task<base::Result<cspcarrier::Address>> TcpAddress(const base::Context& ctx,
                                                               std::string_view address) {
  auto host_port = base::SplitHostPort(address);
  if (!host_port) co_return base::Fail(host_port.error());
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(host_port->host, ec);
  if (ec) {
    auto resolved = co_await cspcarrier::SystemResolver().LookupIP(ctx, host_port->host);
    if (!resolved) co_return base::Fail(resolved.error());
    if (resolved->empty()) co_return base::Fail(ErrDirectAddress);
    ip = boost::asio::ip::make_address(resolved->front().String(), ec);
    if (ec) co_return base::Fail(ErrDirectAddress);
  }
  co_return cspcarrier::Address(ip, host_port->port);
}

base::Result<cspidentity::Binding> CompanionBinding(const DirectCompanion& record) {
  auto key = base::Base64Decode(record.IdentityKey);
  auto fingerprint = base::Base64Decode(record.Fingerprint);
  if (!key || !fingerprint || record.PublicID > UINT32_MAX) return base::Fail(ErrDirectIdentity);
  cspidentity::Binding binding;
  binding.Domain = record.Domain;
  binding.Realm = cspidentity::Realm(record.Realm);
  binding.Kind = record.Kind;
  binding.PublicID = cspidentity::PublicID(uint32_t(record.PublicID));
  binding.DisplayName = record.DisplayName;
  binding.IdentityKey = cspwire::ByteString(*key);
  binding.Fingerprint = cspwire::ByteString(*fingerprint);
  binding.Generation = record.Generation;
  binding.RegisteredAtMS = record.RegisteredAtMS;
  return binding;
}

// Offer, handshake, the sealed request and the verified reply; the caller owns the connection.
cspcarrier::Task<
    base::Result<std::pair<cspidentity::Binding, std::shared_ptr<DirectTimeReference>>>>
directExchange(const base::Context& parent, framedrelay::Connection& conn,
               const DirectBinding& expected, const DirectConfig& config) {
  auto system = ContinuousOf(config);
  if (!system) co_return base::Fail(system.error());
  const std::shared_ptr<continuous::Clock> clock = std::move(*system);
  auto [ctx, cancel] = continuous::WithTimeout(*clock, parent, kExchangeBound);
  base::Subscription close_on_end = cspcarrier::CloseWhenDone(ctx, conn.socket());
  const uint8_t first = kDirectBootstrapByte;
  if (auto written = co_await conn.socket().Write(base::ByteSpan(&first, 1)); written.err) {
    co_return base::Fail(*written.err);
  }
  e2ee::Offer offer{};
  if (auto read = co_await conn.Read(ctx, framedrelay::kKindOffer, &offer); !read) {
    co_return base::Fail(read.error());
  }
  if (!offerFieldsMatch(offer, expected.ComputerID, expected.Binding, true)) {
    co_return base::Fail(ErrDirectOffer);
  }
  if (auto admitted = config.Admission.VerifyRemote(offer.ProductRelease, "tw-companion");
      !admitted) {
    co_return base::Fail(admitted.error());
  }
  auto channel = co_await runHandshake(ctx, conn, offer, expected.ComputerID, config.Password,
                                       config.Admission, config.Handshake, config.Random, "");
  if (!channel) co_return base::Fail(channel.error());
  struct Closer {
    e2ee::Channel& channel;
    ~Closer() { channel.Close(); }
  } closer{**channel};

  auto request_reading = clock->Now();
  if (!request_reading) co_return base::Fail(request_reading.error());
  auto request = (*channel)->Seal(kDirectRequestID, kBootstrapCategory, offer.ExpiresAtUnixMS,
                                  base::AsBytes(kDirectRequest));
  if (!request || !co_await conn.WriteSecureFrame(ctx, *request)) {
    co_return base::Fail(ErrDirectRequest);
  }
  auto reply = co_await conn.ReadSecureFrame<e2ee::Frame>(ctx);
  if (!reply) co_return base::Fail(reply.error());
  auto plaintext = (*channel)->Open(*reply);
  if (!plaintext || reply->RequestID != kDirectRequestID || reply->Category != kBootstrapCategory ||
      reply->DeadlineUnixMS != offer.ExpiresAtUnixMS || plaintext->size() > kMaxDirectReply) {
    co_return base::Fail(ErrDirectResponse);
  }
  auto decoded = decodeDirectReply(base::AsText(*plaintext));
  if (!decoded || !decoded->Companion.Validate() || decoded->Companion.Kind != "companion" ||
      decoded->Companion.PublicID.Wire() != expected.ComputerID) {
    co_return base::Fail(ErrDirectIdentity);
  }
  auto reply_reading = clock->Now();
  if (!reply_reading) co_return base::Fail(reply_reading.error());
  auto reference = newDirectTimeReference(clock, *request_reading, *reply_reading,
                                          decoded->UTCUnixMS, decoded->ExpiresUnixMS);
  if (!reference) co_return base::Fail(reference.error());
  co_return std::pair{std::move(decoded->Companion), std::move(*reference)};
}

}  // namespace

base::Result<DirectBinding> directBinding(std::string_view computer_id, base::ByteSpan password) {
  TW_ASSIGN_OR_RETURN(std::string normalized, e2ee::NormalizeComputerID(computer_id));
  TW_ASSIGN_OR_RETURN(
      std::string route,
      e2ee::TemporaryBootstrapRoute(kDirectPlaceholderRelay, normalized, base::AsText(password)));
  TW_ASSIGN_OR_RETURN(e2ee::OfferBinding binding,
                      e2ee::NewOfferBinding(kDirectPlaceholderRelay, e2ee::kEndpointCompanion,
                                            normalized, normalized, route));
  return DirectBinding{.ComputerID = std::move(normalized), .Binding = std::move(binding)};
}

base::Result<DecodedDirectReply> decodeDirectReply(std::string_view plaintext) {
  DirectReply reply;
  if (plaintext.size() > kMaxDirectReply || !jsonrecord::ReadLenient(plaintext, reply)) {
    return base::Fail(ErrDirectIdentity);
  }
  TW_ASSIGN_OR_RETURN(cspidentity::Binding binding, CompanionBinding(reply.companion));
  return DecodedDirectReply{.Companion = std::move(binding),
                            .UTCUnixMS = reply.utc_unix_ms,
                            .ExpiresUnixMS = reply.utc_reference_expires_ms};
}

cspcarrier::Task<base::Result<cspcarrier::ConnectionPtr>> DialDirect(const base::Context& ctx,
                                                                     std::string address) {
  auto endpoint = co_await TcpAddress(ctx, address);
  if (!endpoint) co_return base::Fail(endpoint.error());
  co_return co_await cspcarrier::DialTcp(ctx, *endpoint);
}

cspcarrier::Task<base::Result<DirectResult>> FetchDirect(const base::Context& ctx,
                                                         const DirectConfig& config) {
  if (ctx.Done() || config.Address.empty() || config.Admission.LocalProduct() != "tw-link") {
    co_return base::Fail(ErrDirectUnavailable);
  }
  auto expected = directBinding(config.ComputerID, config.Password);
  if (!expected) co_return base::Fail(expected.error());
  auto socket = co_await DialDirect(ctx, config.Address);
  if (!socket) co_return base::Fail(socket.error());
  auto wrapped = framedrelay::WrapDirect(std::move(*socket), framedrelay::kDefaultMaximum);
  if (!wrapped) co_return base::Fail(wrapped.error());
  framedrelay::ConnectionPtr conn = std::move(*wrapped);
  auto verified = co_await directExchange(ctx, *conn, *expected, config);
  if (verified && config.OnTimeReference) {
    if (auto accepted = config.OnTimeReference(verified->second); !accepted) {
      verified = base::Fail(accepted.error());
    }
  }
  if (!verified) {
    conn->Close();
    co_return base::Fail(verified.error());
  }
  auto stream = conn->TakeDirectStream();
  if (!stream) {
    conn->Close();
    co_return base::Fail(stream.error());
  }
  DirectResult result;
  result.Stream = std::make_unique<OwnedDirectStream>(std::move(conn), std::move(*stream));
  result.Companion = std::move(verified->first);
  co_return result;
}

}  // namespace cspbootstrap
