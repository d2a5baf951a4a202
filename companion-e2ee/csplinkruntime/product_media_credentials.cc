/*
 * Turns a live product session into short-lived TURN credentials for one media node.
 * PrepareMediaCredentials takes a snapshot of the connection and fills in a permit request;
 * RequestMediaCredentials then takes a pending slot, holds an operation of the package open and
 * runs the exchange. During that exchange buildMediaSessionRequest is called back to fetch the
 * Companion's permit, check it against the connection and sign the session request. The connection
 * may change at any moment, so mediaRequestCurrent is asked again after each stretch of work done
 * without the lock. It takes mu_ itself and must not be called with mu_ held.
 */
#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "companion-e2ee/cspapplication/message.h"
#include "companion-e2ee/cspcarrier/run_blocking.h"
#include "companion-e2ee/csplinkruntime/first_join.h"
#include "companion-e2ee/csplinkruntime/product_admission.h"
#include "companion-e2ee/csplinkruntime/product_media.h"
#include "companion-e2ee/csplinkruntime/product_session.h"
#include "companion-e2ee/linkapi/records.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace csplinkruntime {
namespace {

bool nodeByte(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return !first && (c == '-' || c == '.' || c == '_');
}

// Whole Unix seconds, fractions dropped; nothing for an unusable time.
std::optional<int64_t> unixSeconds(continuous::WallTime t) {
  // The division drops the fraction, so 90,700 ms becomes 90 s. For an expiry this can only
  // shorten the time, never stretch it.
  const std::optional<uint64_t> ms = continuous::UsableUnixMS(t);
  if (!ms) return std::nullopt;
  return static_cast<int64_t>(*ms / 1000);
}

// A missing client counts as ended, so callers need no null check of their own.
bool clientEnded(const productApplication& client) { return !client || client->Done().Done(); }

base::Result<cspregistryv2::MediaCredentialClient> defaultMediaClient(
    const cspregistrytrust::Store& store, const cspconnectioninfo::VerifiedTrust& trust) {
  return cspregistryv2::MediaCredentialClient::New(store, trust);
}

}  // namespace

// Accepts lower-case letters and digits anywhere, and '-', '.' and '_' after the first byte.
// "a-._" passes, while "-a", "A1", an empty ID and one over the limit do not.
bool validMediaNodeID(std::string_view id) {
  if (id.empty() || id.size() > kMediaNodeIDMax) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    if (!nodeByte(id[i], i == 0)) return false;
  }
  return true;
}

base::Result<PreparedProductMediaRequest> ProductSession::PrepareMediaCredentials(
    std::string_view node_id, std::chrono::nanoseconds lifetime) {
  if (!validMediaNodeID(node_id) || lifetime < kMediaLifetimeMin || lifetime > kMediaLifetimeMax) {
    return base::Fail(ErrMediaAdmission);
  }
  PreparedProductMediaRequest prepared;
  // The session's address marks the request as its own, and mediaRequestCurrent refuses it in any
  // other session.
  prepared.owner = this;
  std::string expiry_text;
  continuous::WallTime issued;
  continuous::WallTime now;
  {
    // The lock covers only the snapshot. It has to be released before the random source is used
    // and before mediaRequestCurrent below, which locks mu_ again; a shared_mutex must not be
    // locked twice by one thread.
    std::shared_lock lock(mu_);
    if (closed_ || !connected_ || !product_ || random_ == nullptr || !connected_->active) {
      return base::Fail(ErrMediaAdmission);
    }
    prepared.active = connected_->active;
    // Client and expiry must come from the same route. A direct route wins when there is one, and
    // its own session record gives the expiry.
    if (connected_->direct) {
      prepared.application = connected_->direct;
      expiry_text = connected_->directInfo.session.expires_at;
    } else {
      prepared.application = connected_->application;
      expiry_text = connected_->expiresAt;
    }
    if (!prepared.application || prepared.active->owner != product_.get() ||
        !prepared.active->registry) {
      return base::Fail(ErrMediaAdmission);
    }
    // Read while the lock keeps the package, which Close takes away under the write lock.
    issued = product_->registryRequestNow();
    now = product_->registryNow();
  }
  const std::optional<int64_t> issued_s = unixSeconds(issued);
  const std::optional<int64_t> now_s = unixSeconds(now);
  const std::optional<continuous::WallTime> expires = linkapi::ParseTime(expiry_text);
  // A default time means the clock gave nothing usable. An issue time later than the present time
  // is refused as well.
  if (issued == continuous::WallTime() || now == continuous::WallTime() || !issued_s || !now_s ||
      issued > now || !expires) {
    return base::Fail(ErrMediaAdmission);
  }
  // The request ends with the shorter of the asked lifetime and the session. With 600 s asked and
  // a session that ends 90.7 s after an issue time on a whole second, it ends 90 s after issue. A
  // request whose last second has already begun is refused on the next line.
  const std::optional<int64_t> session_s = unixSeconds(std::min(issued + lifetime, *expires));
  if (!session_s || *now_s >= *session_s) return base::Fail(ErrMediaAdmission);

  turnaccess::PermitRequest& r = prepared.request;
  r.Domain = std::string(turnaccess::kPermitRequestDomain);
  r.NodeID = std::string(node_id);
  const cspwire::ByteString& fingerprint = prepared.active->agent.Fingerprint;
  // The target is a fixed-size array, so the length is checked before the copy, which would
  // otherwise run past its end or leave part of it unset.
  if (fingerprint.size() != r.ControllerFingerprint.size()) return base::Fail(ErrMediaAdmission);
  std::copy(fingerprint.begin(), fingerprint.end(), r.ControllerFingerprint.begin());
  r.ParticipantKey = r.ControllerFingerprint;
  r.IssuedAtSeconds = *issued_s;
  r.ExpiresAtSeconds = *session_s;
  base::RandomSource* random = openRandom();
  if (random == nullptr) return base::Fail(ErrMediaAdmission);
  {
    // The session's random source is shared by concurrent requests, and random_mu_ lets one of
    // them draw at a time.
    std::lock_guard lock(random_mu_);
    if (!random->Fill(r.RequestID)) return base::Fail(ErrMediaAdmission);
  }
  if (std::all_of(r.RequestID.begin(), r.RequestID.end(), [](uint8_t b) { return b == 0; })) {
    return base::Fail(ErrMediaAdmission);
  }
  // The session may have closed or changed its connection since the lock was released, so the
  // finished request is checked once more before it is handed out.
  if (!mediaRequestCurrent(prepared)) return base::Fail(ErrMediaAdmission);
  return prepared;
}

base::Result<cspregistryv2::MediaCredentialClient> ProductSession::mediaCredentialClient(
    const activeProductConnection& active) {
  // Called inside an admitted operation of the connection's package, which keeps it open.
  const productMediaClientFactory& factory = mediaClient_ ? mediaClient_ : defaultMediaClient;
  return factory(*active.owner->trustStore(), active.trust);
}

// The owner pointer is only compared with the present package, never followed. Connection and
// client are compared by identity, so an equal but new one does not count. Time is compared in
// whole seconds: a request that expires at second 90 is current through second 89.
bool ProductSession::mediaRequestCurrent(const PreparedProductMediaRequest& request) {
  if (request.owner != this || !request.active || !request.application) return false;
  std::shared_lock lock(mu_);
  if (closed_ || !product_ || request.active->owner != product_.get()) return false;
  const std::optional<int64_t> now_s = unixSeconds(product_->registryNow());
  if (!now_s || *now_s >= request.request.ExpiresAtSeconds) return false;
  if (!connected_ || connected_->active != request.active) return false;
  if (request.application != connected_->application && request.application != connected_->direct) {
    return false;
  }
  return !clientEnded(request.application);
}

int ProductSession::mediaPendingForTesting() {
  std::shared_lock lock(mu_);
  return mediaPending_;
}

// The check and the increment share one exclusive lock, so two callers cannot both take the last
// slot. Each success must be matched by one releaseMediaSlot.
bool ProductSession::acquireMediaSlot() {
  std::unique_lock lock(mu_);
  if (closed_ || mediaPending_ >= kMediaPendingMax) return false;
  ++mediaPending_;
  return true;
}

void ProductSession::releaseMediaSlot() {
  std::unique_lock lock(mu_);
  --mediaPending_;
}

// Blocks the calling thread until the exchange ends. The guards below are destroyed in reverse
// order: the exchange is cancelled first, then the package operation is released, and the slot is
// given back last.
base::Result<turnaccess::Credentials> ProductSession::RequestMediaCredentials(
    const base::Context& ctx, const PreparedProductMediaRequest& request) {
  if (ctx.Done() || !mediaRequestCurrent(request)) return base::Fail(ErrMediaAdmission);
  if (!acquireMediaSlot()) return base::Fail(ErrMediaIssuer);
  struct slot {
    ProductSession* session;
    ~slot() { session->releaseMediaSlot(); }
  } held{this};

  LocalPackage* package = request.active->owner;
  base::Result<packageOperation> operation = base::Fail(ErrMediaAdmission);
  {
    // Admitted while the lock keeps the package; once admitted, the package's Close waits for
    // the release.
    std::shared_lock lock(mu_);
    // The check at the top let go of the lock, so the package is compared again here before it is
    // used through the raw pointer.
    if (closed_ || product_.get() != package) return base::Fail(ErrMediaAdmission);
    operation = package->beginOperation(ctx);
  }
  if (!operation) return base::Fail(ErrMediaAdmission);
  struct released {
    std::function<void()> release;
    ~released() {
      if (release) release();
    }
  } end{operation->release};

  // The exchange's context is a child of the operation's, so whatever ends the operation ends the
  // exchange too.
  auto [exchange, cancel] = base::Context::WithCancel(operation->context);
  // The exchange ends at once when the client that asks the Companion ends.
  base::Subscription client_watch = request.application->Done().OnDone(cancel);
  struct cancelled {
    base::CancelFunc cancel;
    ~cancelled() { cancel(); }
  } cancel_on_exit{cancel};

  TW_ASSIGN_OR_RETURN(cspregistryv2::MediaCredentialClient client,
                      mediaCredentialClient(*request.active));
  // The coroutine reaches its captures through this lambda object, so the builder has to live
  // until RunBlocking returns. As a local variable it does.
  cspregistryv2::MediaRequestBuilder builder = [this, &request](const base::Context& c,
                                                                const std::string& audience,
                                                                const turnaccess::Bytes32& binding)
      -> cspcarrier::Task<base::Result<cspregistryv2::MediaSessionRequest>> {
    co_return buildMediaSessionRequest(c, request, audience, binding);
  };
  TW_ASSIGN_OR_RETURN(turnaccess::Credentials credentials,
                      cspcarrier::RunBlocking(client.RequestMediaCredentials(exchange, builder)));
  client_watch.Reset();
  // Credentials that arrive after the client ended, the session closed or the request expired are
  // dropped and not returned.
  if (exchange.Done() || !mediaRequestCurrent(request)) return base::Fail(ErrMediaAdmission);
  return credentials;
}

base::Result<cspregistryv2::MediaSessionRequest> ProductSession::buildMediaSessionRequest(
    const base::Context& ctx, const PreparedProductMediaRequest& prepared,
    const std::string& audience, const turnaccess::Bytes32& binding) {
  const base::Error& rejected = ErrMediaAdmission;
  if (!mediaRequestCurrent(prepared) || ctx.Done()) return base::Fail(rejected);
  const activeProductConnection& active = *prepared.active;
  // The exchange holds an admitted operation of this package, so it stays open meanwhile.
  LocalPackage& package = *active.owner;
  // Audience and transport binding belong to one exchange, so they go into a copy and the prepared
  // request stays unchanged.
  turnaccess::PermitRequest request = prepared.request;
  request.Audience = audience;
  request.TransportBinding = binding;

  auto encoded = turnaccess::EncodePermitRequest(package.registryNow(), request);
  if (!encoded) return base::Fail(rejected);
  struct wiped {
    base::Bytes& bytes;
    ~wiped() { base::Wipe(bytes); }
  } wipe_encoded{*encoded};
  auto reply =
      requestWithApplication(ctx, prepared.application, cspapplication::kMediaPermit, *encoded);
  if (!reply) return base::Fail(rejected);
  wiped wipe_reply{*reply};
  // The permit is checked against the completed copy, so it has to answer this audience and this
  // binding as well as the node and times.
  auto verified = turnaccess::VerifyPermitResponse(*reply, package.registryNow(), request);
  if (!verified) return base::Fail(rejected);
  const auto& [permit, body] = *verified;

  // The Companion must be the target and the local agent the controller. A permit that is well
  // signed but names other parties is refused here.
  if (!samePublicBinding(body.Target, active.companion) ||
      !samePublicBinding(body.Controller, active.agent)) {
    return base::Fail(rejected);
  }
  const base::Bytes own_release = active.productRelease.EnvelopeBytes();
  if (body.ControllerProduct != active.productRelease.Product() ||
      !std::ranges::equal(body.ControllerRelease, own_release)) {
    return base::Fail(rejected);
  }
  // The round trip to the Companion may have taken a while, so the state is checked again before
  // the private key is fetched.
  if (!mediaRequestCurrent(prepared) || ctx.Done()) return base::Fail(rejected);
  auto admission = productRelayAdmission(active.productRelease, active.trust);
  if (!admission || !admission->VerifyRemoteEnvelope(body.TargetRelease, body.TargetProduct)) {
    return base::Fail(rejected);
  }
  // The key is loaded only once the permit has passed. Its binding must still be the agent of this
  // connection, or the signature would speak for another identity.
  auto key = package.agentIdentityMaterial();
  if (!key || !samePublicBinding(key->binding, active.agent)) return base::Fail(rejected);
  if (ctx.Done()) return base::Fail(rejected);
  auto signed_request = turnaccess::SignSessionRequest(
      permit, base::ByteSpan(key->privateKey.data(), key->privateKey.size()),
      package.registryNow());
  if (!signed_request) return base::Fail(rejected);
  // Signed bytes for a request that is no longer current are wiped and never leave this method.
  if (!mediaRequestCurrent(prepared) || ctx.Done()) {
    base::Wipe(*signed_request);
    return base::Fail(rejected);
  }
  cspregistryv2::MediaSessionRequest out;
  // The result gets its own copy, and the signing buffer is wiped straight after, so one copy of
  // the signed request remains.
  out.request.assign(signed_request->begin(), signed_request->end());
  base::Wipe(*signed_request);
  out.grant = body.Grant;
  return out;
}

}  // namespace csplinkruntime
