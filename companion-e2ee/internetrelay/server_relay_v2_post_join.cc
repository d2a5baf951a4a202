#include "companion-e2ee/cspregistryv2/post_join_registration.h"
#include "companion-e2ee/internal/relaywire/relay_v2.h"
#include "companion-e2ee/internal/relaywire/wire.h"
#include "companion-e2ee/internetrelay/relay_v2.h"
#include "companion-e2ee/internetrelay/server_internal.h"

// Post-join relay v2 registrations ("TW-RELAY/2 post-join"): the endpoint waits with its
// observation; a controller takes it, and each side gets its acknowledgement before frames flow.

namespace internetrelay {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

awaitable<base::Status> Server::handlePostJoinRelayV2(
    std::shared_ptr<Conn> conn, const std::string& line, const std::string& role,
    const std::string& route_field, int64_t proof_deadline, std::shared_ptr<AdmissionSlot> slot) {
  if (role != relaywire::kRoleEndpoint && role != relaywire::kRoleController) {
    co_return base::Fail(ErrPostJoinRole);
  }
  base::Result<std::array<uint8_t, 32>> route = relaywire::decodeRelayV2Route(route_field);
  if (!route) co_return base::Fail(route.error());
  base::Result<RelayV2Object> object =
      co_await readRelayV2Object(conn, cspregistryv2::kMaxPostJoinRegistrationSize);
  if (!object || conn->Buffered() > 0) co_return base::Fail(ErrPostJoinFraming);
  base::Result<cspregistryv2::PostJoinRelayRegistration> registration =
      cspregistryv2::DecodePostJoinRelayRegistration(object->bare);
  if (!registration || registration->RequesterRole != role) {
    co_return base::Fail(ErrPostJoinRegistration);
  }
  const std::array<uint8_t, 32> transcript = relaywire::relayV2Transcript(line, {object->framed});
  base::Result<RelayV2Possession> possession = co_await relayV2Possession(conn);
  if (!possession) co_return base::Fail(possession.error());

  RelayV2Authority& authority = *config_.RegistryV2Authority;
  std::optional<AdmittedPostJoinRegistration> admitted;
  uint64_t now_ms = 0;
  base::Status verified = co_await verifyRelayAdmission(proof_deadline, [&]() -> base::Status {
    now_ms = continuous::UnixMSOrZero(wall_clock_->Now());
    base::Result<AdmittedPostJoinRegistration> r = authority.AdmitPostJoinRelayRegistration(
        registration->Proof, registration->Ticket, transcript, possession->challenge,
        possession->signature, now_ms);
    if (!r) return base::Fail(r.error());
    admitted = std::move(*r);
    return base::Ok();
  });
  if (!verified || !admitted) co_return base::Fail(ErrPostJoinAdmission);

  const cspregistryv2::PostJoinRelayTicketBody& body = admitted->body;
  const bool release_bound =
      body.RetryReleaseSHA256.empty()
          ? base::AllZero(registration->RetryReleaseSHA256) &&
                registration->RetryReleaseSHA256.size() == 32
          : Equal32(registration->RetryReleaseSHA256, body.RetryReleaseSHA256);
  if (body.RequesterRole != role || registration->RouteRole != body.RouteRole ||
      !Equal32(body.RouteHandle, *route) ||
      !Equal32(body.CapabilitySHA256, registration->CapabilitySHA256) || !release_bound) {
    co_return base::Fail(ErrPostJoinRouteBinding);
  }
  slot->Release();
  base::Bytes product_acknowledgement;
  {
    std::lock_guard lock(mu_);
    product_acknowledgement = product_acknowledgement_;
  }
  base::Result<base::Bytes> ack = boundRelayV2Acknowledgement(
      product_acknowledgement, authority, relaywire::kPostJoinCompletionLabel, registration->Ticket,
      transcript, possession->challenge);
  if (!ack) co_return base::Fail(ack.error());
  base::Result<std::string> handle = postJoinRelayV2PairHandle(body);
  if (!handle) co_return base::Fail(handle.error());

  if (role == relaywire::kRoleEndpoint) {
    base::Result<base::Bytes> wire =
        postJoinRelayV2WaitingWire(admitted->routeExpiresAtMS, now_ms, *ack, body);
    if (!wire) co_return base::Fail(wire.error());
    base::Result<Registered> registered =
        registerPeer(conn, std::string(kModePostJoinV2), role, *handle, "",
                     localExpiry(admitted->routeExpiresAtMS, now_ms), *ack);
    if (!registered) co_return base::Fail(registered.error());
    if (!registered->waiting) {
      // Only controllers pair with a waiting endpoint; nothing waits for an endpoint.
      if (registered->end) registered->end->Fire();
      co_return base::Fail(ErrPostJoinWaitingAcknowledgement);
    }
    conn->SetReadDeadline(0);
    const bool written = static_cast<bool>(co_await conn->Write(*wire));
    base::Wipe(*wire);
    if (!written) {
      std::lock_guard lock(mu_);
      removeWaiting(registered->waiting);
      co_return base::Fail(ErrPostJoinWaitingAcknowledgement);
    }
    base::Result<PairResult> paired = co_await waitForPair(registered->waiting);
    if (!paired) co_return base::Fail(paired.error());
    co_await paired->end->Wait();
    co_return base::Ok();
  }

  base::Result<TakenEndpoint> taken = takeEndpoint(*handle, std::string(kModePostJoinV2));
  if (!taken) co_return base::Fail(taken.error());
  FireOnExit fire{taken->end};
  conn->SetReadDeadline(0);
  taken->conn->SetReadDeadline(0);
  bool acknowledged = !taken->acknowledgement.empty();
  if (acknowledged)
    acknowledged = static_cast<bool>(co_await taken->conn->Write(taken->acknowledgement));
  if (acknowledged) acknowledged = static_cast<bool>(co_await conn->Write(*ack));
  base::Wipe(taken->acknowledgement);
  if (!acknowledged) {
    taken->conn->Close();
    co_return base::Fail(ErrPostJoinPairedAcknowledgement);
  }
  co_await proxyFrames(conn, taken->conn, true);
  co_return base::Ok();
}

}  // namespace internetrelay
