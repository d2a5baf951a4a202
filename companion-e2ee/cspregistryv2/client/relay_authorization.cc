/*
 * Turns a verified rendezvous proof into a relay authorization and spends that authorization on
 * one connection attempt. Preparation binds the proof to a registry request, execution sends it,
 * and validation checks the returned ticket and snapshots the request's hash, id, deadline and
 * clock marks. Later checks compare that snapshot with the live request: the fresh one uses clocks
 * and hashes, while the current one also verifies proof and ticket again under the bundle loaded
 * at that moment. A shared use record, with its mutex and claimed flag, keeps one prepared ticket
 * from being dialed twice. Callers see the same unavailable error whichever step failed.
 */
#include "companion-e2ee/cspregistryv2/client/relay_authorization.h"

#include <boost/asio/this_coro.hpp>

#include "base/primitives/hash.h"
#include "companion-e2ee/cspregistryv2/client/client_authority.h"
#include "companion-e2ee/cspregistryv2/internal_bytes.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace cspregistryv2 {

using continuous::WallTime;
using cspcarrier::ConnectionPtr;
using cspcarrier::Task;

namespace {

using detail::Equal32;

// Bounds how far a ticket's issue time may lie ahead of the local wall clock: at now_ms 1000000,
// an IssuedAtMS of 1120000 passes and 1120001 is refused.
constexpr uint64_t kTicketAheadMS = 120000;

// Goes through a nanosecond count, so the stored receipt mark and the clock reading later
// subtracted from it have the same resolution.
WallTime Canonical(WallTime t) {
  return WallTime(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()));
}

}  // namespace

// The proof must verify for the current bundle's audience before a request is prepared, so a bad
// proof never reaches the network step.
base::Result<std::shared_ptr<PreparedRendezvousTicket>> PrepareRendezvousTicket(
    const Client& client, base::ByteSpan proof) {
  const auto unavailable = [] { return base::Fail(ErrRelayAuthorizationUnavailable); };
  base::Result<RegistryTrustBundle> bundle = client.loadCurrentBundle(client.wallNow());
  if (!bundle) return unavailable();
  base::Result<VerifiedRendezvousProof> verified = VerifyRendezvousProof(proof, bundle->Audience);
  if (!verified) return unavailable();
  base::Result<PreparedRequestPtr> request = client.prepare(kOpRendezvousTicket, proof);
  if (!request) return unavailable();
  auto prepared = std::make_shared<PreparedRendezvousTicket>();
  prepared->request = std::move(*request);
  prepared->proof = base::ToBytes(proof);
  prepared->body = verified->Body;
  // Created once per prepared ticket and shared by pointer, so several authorizations validated
  // from the same prepared ticket still have a single claim between them.
  prepared->use = std::make_shared<relayAuthorizationUse>();
  return prepared;
}

// The client and context are held by reference across the await and must outlive the task; the
// prepared ticket is held by shared pointer.
Task<base::Result<RelayAuthorization>> ExecuteRendezvousTicket(
    const Client& client, const base::Context& ctx,
    std::shared_ptr<PreparedRendezvousTicket> prepared) {
  const auto unavailable = [] { return base::Fail(ErrRelayAuthorizationUnavailable); };
  if (!prepared || !prepared->request || prepared->proof.empty() ||
      !preparedRequestMatches(prepared->request.get(), kOpRendezvousTicket, prepared->proof)) {
    co_return unavailable();
  }
  base::Result<ServiceResponseBody> body = co_await client.execute(ctx, prepared->request);
  if (!body || body->Status != kStatusOK) co_return unavailable();
  co_return validateRelayAuthorization(client, *prepared, *body);
}

base::Result<RelayAuthorization> validateRelayAuthorization(const Client& client,
                                                            const PreparedRendezvousTicket& p,
                                                            const ServiceResponseBody& body) {
  const auto unavailable = [] { return base::Fail(ErrRelayAuthorizationUnavailable); };
  if (!p.request || p.proof.empty() || body.Status != kStatusOK ||
      body.Operation != kOpRendezvousTicket ||
      !validateWithRequest(body, p.request->request(), EncodeRequest)) {
    return unavailable();
  }
  const WallTime now = client.wallNow();
  base::Result<RegistryTrustBundle> bundle = client.loadCurrentBundle(now);
  // The same clock reading serves the load and the currency check, so both judge the bundle at one
  // instant.
  if (!bundle || !client.requireCurrentBundle(*bundle, now)) return unavailable();
  std::optional<RegistryTrustKey> key = preferredTrustKey(*bundle);
  if (!key) return unavailable();
  base::Result<RelayRegistrationTicketBody> ticket =
      VerifyRelayTicket(body.Result, bundle->Audience, key->KeyID, key->PublicKey);
  if (!ticket || !ticketMatchesProof(p.proof, *ticket, p.body)) return unavailable();

  RelayAuthorization a;
  bool ok = false;
  // The callback copies or hashes what it needs from the request state. An early return leaves ok
  // false, which discards the partly filled authorization.
  p.request->readState([&](const ServiceRequest& request, base::ByteSpan encoded, int64_t deadline,
                           int64_t continuous_high_water, WallTime wall_high_water) {
    if (!p.use || p.request->owner() != &client || request.RequestID.size() != 32 || deadline < 0 ||
        continuous_high_water < 0 || wall_high_water == WallTime()) {
      return;
    }
    a.relayVerifiedRequestSHA256 = primitives::Sha256(encoded);
    std::copy(request.RequestID.begin(), request.RequestID.end(), a.relayVerifiedRequestID.begin());
    a.relayVerifiedRequestExpiresAtMS = request.ExpiresAtMS;
    a.relayVerifiedContinuousDeadline = deadline;
    a.relayVerifiedReceiptWallHighWater = Canonical(wall_high_water);
    a.relayVerifiedReceiptContinuousHighWater = continuous_high_water;
    ok = true;
  });
  if (!ok) return unavailable();
  a.relayProof = p.proof;
  a.relayTicket = base::ToBytes(body.Result);
  a.relayBody = *ticket;
  // The client's address is kept as its identity: a later check through a different client object
  // fails, even one configured alike.
  a.relayVerifiedClient = &client;
  a.relayVerifiedUse = p.use;
  a.relayVerifiedPrepared = p.request;
  a.relayVerifiedProofSHA256 = primitives::Sha256(p.proof);
  return a;
}

// Loads no bundle and verifies no signature, so it can be repeated inside an attempt and by the
// dial itself. It relies on the snapshot taken at validation.
base::Status validateFreshRelayAuthorization(const Client& client, const RelayAuthorization& a) {
  const auto unavailable = [] { return base::Fail(ErrRelayAuthorizationUnavailable); };
  if (!a.relayVerifiedPrepared || !client.continuousClock()) return unavailable();
  const WallTime now = Canonical(client.wallNow());
  base::Result<int64_t> c = client.continuousClock()->Now();
  if (!c || a.relayVerifiedClient != &client) return unavailable();
  if (base::AllZero(a.relayVerifiedRequestSHA256) || base::AllZero(a.relayVerifiedProofSHA256) ||
      base::AllZero(a.relayVerifiedRequestID) || a.relayVerifiedRequestExpiresAtMS == 0) {
    return unavailable();
  }
  const int64_t deadline = a.relayVerifiedContinuousDeadline;
  const int64_t high_water = a.relayVerifiedReceiptContinuousHighWater;
  std::optional<uint64_t> now_ms = continuous::UsableUnixMS(now);
  if (high_water < 0 || high_water > deadline || !now_ms) return unavailable();
  // Both ends are inclusive: with a high water of 500 and a deadline of 900, readings 500 to 900
  // pass, while 499 and 901 fail.
  if (*c < 0 || *c < high_water || *c > deadline) return unavailable();
  const WallTime wall_high_water = a.relayVerifiedReceiptWallHighWater;
  // The wall clock may have stepped back since receipt, but by no more than the limit. A request
  // expiring exactly at now_ms still passes.
  if (wall_high_water == WallTime() || wall_high_water - now > kWallStepBackLimit ||
      a.relayVerifiedRequestExpiresAtMS < *now_ms) {
    return unavailable();
  }
  if (a.relayBody.IssuedAtMS > *now_ms + kTicketAheadMS || a.relayBody.ExpiresAtMS < *now_ms) {
    return unavailable();
  }
  if (!Equal32(primitives::Sha256(a.relayProof), a.relayVerifiedProofSHA256)) {
    return unavailable();
  }
  bool ok = false;
  const PreparedRequest* prepared = a.relayVerifiedPrepared.get();
  // The live request must still equal the snapshot in hash, id, expiry and deadline, whereas its
  // two high-water marks may have advanced but not fallen back.
  prepared->readState([&](const ServiceRequest& request, base::ByteSpan encoded, int64_t d,
                          int64_t continuous_high_water, WallTime wall) {
    bool same = prepared->owner() == &client;
    same &= Equal32(primitives::Sha256(encoded), a.relayVerifiedRequestSHA256);
    same &= Equal32(request.RequestID, a.relayVerifiedRequestID);
    same &= request.ExpiresAtMS == a.relayVerifiedRequestExpiresAtMS;
    same &= d == deadline;
    same &= continuous_high_water >= high_water;
    same &= wall >= wall_high_water;
    ok = same && preparedRequestMatches(prepared, kOpRendezvousTicket, a.relayProof);
  });
  if (!ok) return unavailable();
  return base::Ok();
}

// Holds the proof and ticket to the bundle in force now rather than the one seen at receipt, so a
// changed audience or preferred key is noticed.
base::Status validateCurrentRelayAuthorization(const Client& client, const RelayAuthorization& a) {
  const auto unavailable = [] { return base::Fail(ErrRelayAuthorizationUnavailable); };
  if (!validateFreshRelayAuthorization(client, a)) return unavailable();
  const WallTime now = client.wallNow();
  base::Result<RegistryTrustBundle> bundle = client.loadCurrentBundle(now);
  if (!bundle || !client.requireCurrentBundle(*bundle, now)) return unavailable();
  std::optional<RegistryTrustKey> key = preferredTrustKey(*bundle);
  if (!key) return unavailable();
  base::Result<VerifiedRendezvousProof> proof =
      VerifyRendezvousProof(a.relayProof, bundle->Audience);
  base::Result<RelayRegistrationTicketBody> ticket =
      VerifyRelayTicket(a.relayTicket, bundle->Audience, key->KeyID, key->PublicKey);
  // The stored body is compared with the freshly verified one because the dial is handed the
  // stored copy.
  if (!proof || !ticket || !ticketMatchesProof(a.relayProof, *ticket, proof->Body) ||
      !sameRelayTicketBody(*ticket, a.relayBody)) {
    return unavailable();
  }
  return base::Ok();
}

Task<base::Result<ConnectionPtr>> RunCurrentRelayAuthorizationAttempt(const Client& client,
                                                                      const base::Context& ctx,
                                                                      RelayDialFunc dial,
                                                                      const RelayAuthorization& a) {
  const auto unavailable = [] { return base::Fail(ErrRelayAuthorizationUnavailable); };
  const authenticatedClientAuthority* authority = authenticatedAuthorityOf(client);
  // This copy keeps the mutex alive until the unlocker, declared after it and so destroyed first,
  // has released it.
  const std::shared_ptr<relayAuthorizationUse> use = a.relayVerifiedUse;
  if (!client.continuousClock() || a.relayVerifiedClient != &client || !use ||
      !a.relayVerifiedPrepared || !authority || !authority->hasRelayAttemptRunner() || ctx.Done() ||
      !dial) {
    co_return unavailable();
  }
  // Held across the whole attempt, so a concurrent caller waits here and then sees the claim. If
  // the first caller failed before claiming, the next may still proceed.
  co_await use->mu.Lock();
  Unlocker unlock{use->mu};
  if (use->claimed || !validateCurrentRelayAuthorization(client, a)) co_return unavailable();

  // Taken before leaving for the worker thread, because the dial must run on this executor while
  // the worker blocks on its result.
  const cspcarrier::Executor executor = co_await boost::asio::this_coro::executor;
  bool started = false;
  ConnectionPtr kept;
  // Runs on a worker thread and captures this coroutine's locals by reference, which holds because
  // the coroutine stays suspended until the runner returns.
  RelayAttemptFunc attempt = [&]() -> base::Status {
    // Checked again because waiting for a worker and for the coordination lock takes time, during
    // which a deadline may pass.
    if (use->claimed || !validateFreshRelayAuthorization(client, a)) {
      return base::Fail(ErrRelayAuthorizationUnavailable);
    }
    // Spent from here on, whatever the dial does.
    use->claimed = true;
    started = true;
    const RelayRegistrationTicketBody body = a.relayBody;
    // The dial works on separate copies that are wiped once it ends. The blocking wait keeps them
    // alive for as long as the dial runs.
    base::SecureBytes proof(a.relayProof.begin(), a.relayProof.end());
    base::SecureBytes ticket(a.relayTicket.begin(), a.relayTicket.end());
    const RelayFreshnessFunc fresh = [&client, &a] {
      return validateFreshRelayAuthorization(client, a);
    };
    base::Result<RelayDialResult> dialed =
        awaitOnExecutor(executor, dial(ctx, proof, ticket, fresh, body));
    base::Wipe(proof);
    base::Wipe(ticket);
    if (!dialed) return base::Fail(ErrRelayAttemptFailed);
    // A dial may return both an error and a connection, so the connection is closed here rather
    // than dropped.
    if (!dialed->status || !dialed->connection) {
      closeConnection(dialed->connection);
      return base::Fail(ErrRelayAttemptFailed);
    }
    kept = std::move(dialed->connection);
    return base::Ok();
  };
  base::Status ran = co_await runRelayAttemptOffExecutor(*authority, ctx, std::move(attempt));
  // The runner's status alone is not enough: it could succeed without calling the attempt, or fail
  // after the attempt had stored a connection, which must then be closed.
  if (!ran || !started || !kept) {
    closeConnection(kept);
    co_return unavailable();
  }
  co_return std::move(kept);
}

}  // namespace cspregistryv2
