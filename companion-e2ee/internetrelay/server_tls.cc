#include <boost/asio/experimental/awaitable_operators.hpp>

#include "companion-e2ee/internal/relaywire/client_hello.h"
#include "companion-e2ee/internal/relaywire/wire.h"
#include "companion-e2ee/internetrelay/server_internal.h"

// TLS pass-through: a raw controller's ClientHello names an endpoint by SNI, and the records
// read are replayed to it before bytes are copied both ways.

namespace internetrelay {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

awaitable<void> Server::ServeTls(std::shared_ptr<Conn> conn, std::shared_ptr<AdmissionSlot> slot) {
  relaywire::ClientHelloReader hello;
  base::Bytes piece;
  while (!hello.Done()) {
    piece.resize(hello.Want());
    if (!co_await conn->ReadFull(piece)) co_return;
    if (!hello.Take(piece)) co_return;
  }
  if (!config_.ControlTLSName.empty() && hello.ServerName() == config_.ControlTLSName) {
    co_await ServeControl(conn, slot, hello.Records());
    co_return;
  }
  if (config_.RegistryOnly) co_return;
  if (!allow(*conn)) co_return;
  std::optional<std::string> handle =
      relaywire::handleFromSNI(hello.ServerName(), config_.SNISuffix);
  if (!handle) co_return;
  auto endpoint = takeEndpoint(*handle, std::string(relaywire::kModeRaw));
  if (!endpoint) co_return;
  slot->Release();
  conn->SetReadDeadline(0);
  co_await proxyRaw(conn, endpoint->conn, hello.Records());
  endpoint->end->Fire();
}

namespace {

awaitable<void> CopyRaw(std::shared_ptr<Conn> from, std::shared_ptr<Conn> to, int64_t idle) {
  base::Bytes buffer(kRawCopyBuffer);
  for (;;) {
    from->SetReadDeadline(from->Now() + idle);
    auto n = co_await from->ReadSome(buffer);
    if (!n) {
      to->CloseWrite();
      co_return;
    }
    to->SetWriteDeadline(to->Now() + idle);
    if (!co_await to->Write(base::ByteSpan(buffer).first(*n))) co_return;
    to->SetWriteDeadline(0);
  }
}

}  // namespace

awaitable<void> Server::proxyRaw(std::shared_ptr<Conn> controller, std::shared_ptr<Conn> endpoint,
                                 base::Bytes replay) {
  if (!replay.empty()) {
    endpoint->SetWriteDeadline(endpoint->Now() + Ns(config_.HandshakeTimeout));
    const bool written = static_cast<bool>(co_await endpoint->Write(replay));
    endpoint->SetWriteDeadline(0);
    if (!written) {
      endpoint->Close();
      co_return;
    }
  }
  // Bytes the controller sent behind its ClientHello may sit in its buffer already; reading
  // through the connection passes them on before anything read later.
  const int64_t idle = Ns(config_.IdleTimeout);
  co_await (CopyRaw(controller, endpoint, idle) && CopyRaw(endpoint, controller, idle));
  endpoint->Close();
}

}  // namespace internetrelay
