#include "companion-e2ee/cspidentity/service_records.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/internal/relaywire/wire.h"
#include "companion-e2ee/internetrelay/identity_registry.h"
#include "companion-e2ee/internetrelay/server_internal.h"

// Relay v1 registrations: a locator's proof checked with the identity registry, then the
// registration waits for or pairs with its other side.

namespace internetrelay {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

awaitable<void> Server::ServeRegistration(std::shared_ptr<Conn> conn,
                                          std::shared_ptr<AdmissionSlot> slot,
                                          relaywire::RegistrationLine line) {
  if (!line.locator.empty() &&
      !co_await authorizeLocatorRegistration(line.role, line.locator, line.proof)) {
    (void)co_await conn->Write(base::AsBytes(relaywire::kReplyRegistrationUnavailable));
    co_return;
  }
  if (conn->Buffered() > 0) {
    (void)co_await conn->Write(base::AsBytes(relaywire::kReplyEarlyPayload));
    co_return;
  }
  auto registered = registerPeer(conn, line.mode, line.role, line.handle, line.locator, 0);
  if (!registered) {
    (void)co_await conn->Write(base::AsBytes(relaywire::ErrLine(registered.error().Message())));
    co_return;
  }
  slot->Release();
  conn->SetReadDeadline(0);
  (void)co_await conn->Write(base::AsBytes(relaywire::kPlainAcknowledgement));
  if (registered->waiting) {
    auto paired = co_await waitForPair(registered->waiting);
    if (!paired || paired->err) co_return;
    co_await paired->end->Wait();
    co_return;
  }
  // Paired at once: this side forwards, and the waiting side's task ends with the pair.
  co_await proxyFrames(conn, registered->peer, line.role == relaywire::kRoleController);
  registered->end->Fire();
}

awaitable<bool> Server::authorizeLocatorRegistration(const std::string& role,
                                                     const std::string& locator,
                                                     const base::Bytes& proof) {
  if (!relaywire::validLocator(locator)) co_return false;
  if (publicLocatorMode(config_)) co_return true;
  if (!config_.IdentityRegistry || proof.empty()) co_return false;
  cspidentity::SignedLookup lookup;
  if (!cspwire::UnmarshalExact(proof, lookup)) co_return false;
  const std::string_view action =
      role == relaywire::kRoleEndpoint ? "rendezvous_endpoint" : "rendezvous_controller";
  if (lookup.Challenge.Action != action) co_return false;
  auto registry = config_.IdentityRegistry;
  auto wall = wall_clock_;
  auto binding = co_await Blocking<base::Result<cspidentity::Binding>>(
      [registry, wall, lookup] { return registry->LookupWithProof(lookup, wall->Now()); });
  if (!binding || !binding->Equal(lookup.Target)) co_return false;
  auto binding_locator = cspidentity::BindingLocator(*binding);
  co_return binding_locator&& locator == "sha256:" + *binding_locator;
}

}  // namespace internetrelay
