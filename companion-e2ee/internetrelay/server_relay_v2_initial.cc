#include "companion-e2ee/cspregistryv2/node_authority_failure.h"
#include "companion-e2ee/cspregistryv2/rendezvous_proof.h"
#include "companion-e2ee/internal/relaywire/relay_v2.h"
#include "companion-e2ee/internal/relaywire/wire.h"
#include "companion-e2ee/internetrelay/relay_v2.h"
#include "companion-e2ee/internetrelay/server_internal.h"

// Initial relay v2 registrations ("TW-RELAY/2 frame"): proof and ticket, possession, admission by
// the authority, then the two sides pair under the pair handle of the admitted body.

namespace internetrelay {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

awaitable<base::Status> Server::handleInitialRelayV2(
    std::shared_ptr<Conn> conn, const std::string& line, const std::string& role,
    const std::string& route_field, int64_t proof_deadline, std::shared_ptr<AdmissionSlot> slot) {
  if (role != relaywire::kRoleEndpoint && role != relaywire::kRoleController) {
    co_return base::Fail(ErrRelayV2Role);
  }
  base::Result<std::array<uint8_t, 32>> route = relaywire::decodeRelayV2Route(route_field);
  if (!route) co_return base::Fail(route.error());
  base::Result<RelayV2Object> proof =
      co_await readRelayV2Object(conn, cspregistryv2::kMaxRendezvousProofSize);
  if (!proof) co_return base::Fail(proof.error());
  base::Result<RelayV2Object> ticket =
      co_await readRelayV2Object(conn, cspregistryv2::kMaxRelayTicketSize);
  if (!ticket || conn->Buffered() > 0) co_return base::Fail(ErrRelayV2Framing);
  const std::array<uint8_t, 32> transcript =
      relaywire::relayV2Transcript(line, {proof->framed, ticket->framed});
  base::Result<RelayV2Possession> possession = co_await relayV2Possession(conn);
  if (!possession) co_return base::Fail(possession.error());

  RelayV2Authority& authority = *config_.RegistryV2Authority;
  std::optional<AdmittedRelayRegistration> admitted;
  uint64_t now_ms = 0;
  base::Status verified = co_await verifyRelayAdmission(proof_deadline, [&]() -> base::Status {
    now_ms = continuous::UnixMSOrZero(wall_clock_->Now());
    base::Result<AdmittedRelayRegistration> r =
        authority.AdmitRelayRegistration(proof->bare, ticket->bare, transcript,
                                         possession->challenge, possession->signature, now_ms);
    if (!r) return base::Fail(r.error());
    admitted = std::move(*r);
    return base::Ok();
  });
  if (!verified || !admitted) {
    const auto* stage =
        verified ? nullptr : base::As<cspregistryv2::nodeAuthorityFailure>(verified.error());
    if (stage && !stage->stage.empty()) {
      co_return base::Fail("Relay v2 registration unavailable (" + stage->stage + ")");
    }
    co_return base::Fail(ErrRelayV2Admission);
  }
  const cspregistryv2::RelayRegistrationTicketBody& body = admitted->body;
  if (body.Role != role || !Equal32(body.RouteHandle, *route)) {
    co_return base::Fail(ErrRelayV2RouteBinding);
  }
  if (admitted->expiresAtMS <= now_ms || admitted->expiresAtMS > continuous::kMaxUnixMS) {
    co_return base::Fail(ErrRelayV2Expiry);
  }
  slot->Release();
  base::Bytes product_acknowledgement;
  {
    std::lock_guard lock(mu_);
    product_acknowledgement = product_acknowledgement_;
  }
  base::Result<base::Bytes> ack = boundRelayV2Acknowledgement(
      product_acknowledgement, authority, relaywire::kFrameCompletionLabel, ticket->bare,
      transcript, possession->challenge);
  if (!ack) co_return base::Fail(ack.error());
  base::Result<std::string> handle = initialRelayV2PairHandle(body);
  if (!handle) co_return base::Fail(handle.error());
  base::Result<Registered> registered =
      registerPeer(conn, std::string(kModeFrameV2), role, *handle, "",
                   localExpiry(admitted->expiresAtMS, now_ms));
  if (!registered) co_return base::Fail(registered.error());
  FireOnExit fire{registered->waiting ? nullptr : registered->end};

  conn->SetReadDeadline(0);
  if (!co_await conn->Write(*ack)) {
    if (registered->waiting) {
      std::lock_guard lock(mu_);
      removeWaiting(registered->waiting);
    }
    co_return base::Fail(ErrRelayV2Acknowledgement);
  }
  if (registered->waiting) {
    base::Result<PairResult> paired = co_await waitForPair(registered->waiting);
    if (!paired) co_return base::Fail(paired.error());
    co_await paired->end->Wait();
    co_return base::Ok();
  }
  co_await proxyFrames(conn, registered->peer, role == relaywire::kRoleController);
  co_return base::Ok();
}

}  // namespace internetrelay
