/*
 * Hands a login client, loaded from the vault or built beforehand, to a single taker. The
 * factories fill a shared state, and the takes go through takeWithIdentity, which empties that
 * state under its mutex and loads or closes clients only after releasing it. WithPostJoinRoutes
 * lends out the sealed routes before the take and checks afterwards that they still stand. A
 * handover take also moves the store, handle and identities into an additional-channel handle,
 * which has its own state and mutex and is taken or closed separately.
 */
#include "companion-e2ee/cspagentvault/login_continuation.h"

#include <utility>

#include "companion-e2ee/cspagentvault/internal_fields.h"
#include "companion-e2ee/cspagentvault/store.h"

namespace cspagentvault {
namespace {

using detail::WipeField;

// The key and fingerprint are overwritten before the binding is dropped.
void ClearBinding(cspidentity::Binding& binding) {
  WipeField(binding.IdentityKey);
  WipeField(binding.Fingerprint);
  // Resets what the two wipes leave in place, such as Kind and Realm.
  binding = cspidentity::Binding{};
}

// Accepts an empty pointer, so error paths need not know whether a client was there.
void CloseClient(ClientPtr& client) {
  if (client) client->Close();
  client.reset();
}

}  // namespace

base::Result<LoginContinuation> newLoginContinuation(std::shared_ptr<Store> store,
                                                     const csppostjoin::PreparedRouteSet& route_set,
                                                     const Id& handle,
                                                     const cspidentity::Binding& agent,
                                                     const cspidentity::Binding& companion) {
  // A zero handle must be refused here because takeWithIdentity reads it as having no vault
  // source. The vault itself is not asked, so a handle without a record passes and fails only at
  // the take.
  if (store == nullptr || base::AllZero(handle) || !agent.Validate() || !companion.Validate() ||
      agent.Kind != cspidentity::kKindAgent || companion.Kind != cspidentity::kKindCompanion ||
      agent.Realm != companion.Realm) {
    return base::Fail("Agent login continuation rejected");
  }
  LoginContinuation continuation;
  continuation.state_ = std::make_shared<LoginContinuation::loginContinuationState>();
  auto& s = *continuation.state_;
  s.store = std::move(store);
  s.handle = handle;
  s.agent = agent;
  s.companion = companion;
  // May be empty; whether it is present decides later which kind of take succeeds.
  s.sealedPrimaryRouteSet = route_set;
  return continuation;
}

base::Result<LoginContinuation> newPreparedClientContinuation(
    ClientPtr client, const csppostjoin::PreparedRouteSet& route_set) {
  if (client == nullptr || !route_set.present()) {
    // The client was passed by value, so a refusal has to close it here: the caller no longer
    // holds it.
    CloseClient(client);
    return base::Fail("Agent prepared login continuation rejected");
  }
  LoginContinuation continuation;
  continuation.state_ = std::make_shared<LoginContinuation::loginContinuationState>();
  continuation.state_->preparedClient = std::move(client);
  // Store and handle stay empty, which marks the source as a prepared client and later rules out a
  // handover.
  continuation.state_->sealedPrimaryRouteSet = route_set;
  return continuation;
}

base::Status LoginContinuation::WithPostJoinRoutes(const RoutesCallback& callback) const {
  const base::Error unavailable("Agent post-Join routes unavailable");
  if (state_ == nullptr || !callback) return base::Fail(unavailable);
  csppostjoin::PreparedRouteSet routes;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed || state_->consumed || state_->routesInUse ||
        !state_->sealedPrimaryRouteSet.present()) {
      return base::Fail(unavailable);
    }
    // Until this is reset, takes and further calls of this method are refused. Close is not held
    // back by it.
    state_->routesInUse = true;
    // The callback works on a copy, since Close may empty the sealed set while it runs.
    routes = state_->sealedPrimaryRouteSet;
  }
  base::Status result = callback(routes);
  bool revoked;
  {
    std::lock_guard lock(state_->mu);
    state_->routesInUse = false;
    const csppostjoin::PreparedRouteSet& now = state_->sealedPrimaryRouteSet;
    // The sealed set must still be the one the callback saw; a Close in between sets closed and
    // empties it.
    revoked = state_->closed || state_->consumed || !now.present() ||
              now.Digest() != routes.Digest() || now.Bytes() != routes.Bytes();
  }
  if (!revoked) return result;
  const base::Error revocation("Agent post-Join routes revoked");
  if (result) return base::Fail(revocation);
  // The callback's own error comes first and the revocation after it, so neither is lost.
  return base::Fail(base::Join({result.error(), revocation}));
}

base::Result<LoginContinuation::taken> LoginContinuation::takeWithIdentity(bool post_join) const {
  const base::Error unavailable("Agent login continuation unavailable");
  if (state_ == nullptr) return base::Fail(unavailable);
  taken t;
  {
    std::lock_guard lock(state_->mu);
    auto& s = *state_;
    const bool from_vault = s.store != nullptr && !base::AllZero(s.handle);
    const bool prepared = s.preparedClient != nullptr;
    // Exactly one source must be set: from_vault == prepared refuses both none (false, false) and
    // two (true, true). A refusal here comes before the state is used up, so a take tried during a
    // routes callback can be repeated later.
    if (s.closed || s.consumed || s.routesInUse || from_vault == prepared) {
      return base::Fail(unavailable);
    }
    // Used up from here on, whatever follows.
    s.consumed = true;
    t.routeSet = std::exchange(s.sealedPrimaryRouteSet, csppostjoin::PreparedRouteSet());
    t.client = std::move(s.preparedClient);
    t.store = std::move(s.store);
    t.handle = std::exchange(s.handle, Id{});
    t.agent = s.agent;
    t.companion = s.companion;
    // The state keeps no identity after the take; the copies in t are now the ones to wipe on
    // every path.
    ClearBinding(s.agent);
    ClearBinding(s.companion);
  }
  // Comes after the state was used up, so a take of the wrong kind spends the handle. For example,
  // a plain take with routes present compares true with false and fails.
  if (t.routeSet.present() != post_join) {
    CloseClient(t.client);
    ClearBinding(t.agent);
    ClearBinding(t.companion);
    return base::Fail(unavailable);
  }
  if (t.client == nullptr) {
    // Runs without the mutex. The store and handle stay in t, because a handover passes them on. A
    // load error is returned as it is, and the handle stays used up.
    auto client = t.store->loadClientExact(t.handle, t.agent, t.companion, post_join);
    if (!client) {
      ClearBinding(t.agent);
      ClearBinding(t.companion);
      return base::Fail(client.error());
    }
    t.client = std::move(*client);
  }
  return t;
}

base::Result<LoginContinuation::PostJoinTake> LoginContinuation::take(bool post_join) const {
  auto t = takeWithIdentity(post_join);
  if (!t) return base::Fail(t.error());
  // Callers of take need only the client and the routes, so the identities end here and the store
  // reference goes with t.
  ClearBinding(t->agent);
  ClearBinding(t->companion);
  return PostJoinTake{std::move(t->client), std::move(t->routeSet)};
}

base::Result<ClientPtr> LoginContinuation::TakeClient() const {
  auto t = take(false);
  if (!t) return base::Fail(t.error());
  return std::move(t->Client);
}

base::Result<LoginContinuation::PostJoinTake> LoginContinuation::TakePostJoinClient() const {
  return take(true);
}

base::Result<LoginContinuation::HandoverTake> LoginContinuation::TakePostJoinHandoverClients()
    const {
  auto t = takeWithIdentity(true);
  // A prepared client has no store to open a second channel from. It has been taken by now, so it
  // is closed and lost to later takes. A vault load error is replaced by the handover message too.
  if (!t || t->store == nullptr || base::AllZero(t->handle)) {
    if (t) {
      CloseClient(t->client);
      ClearBinding(t->agent);
      ClearBinding(t->companion);
    }
    return base::Fail("Agent handover login continuation unavailable");
  }
  HandoverTake out;
  out.Additional.state_ = std::make_shared<AdditionalChannelContinuation::state>();
  // No lock is needed: the new state is not shared with anyone until out is returned.
  auto& a = *out.Additional.state_;
  a.store = std::move(t->store);
  a.handle = t->handle;
  a.agent = t->agent;
  a.companion = t->companion;
  ClearBinding(t->agent);
  ClearBinding(t->companion);
  out.Client = std::move(t->client);
  out.RouteSet = std::move(t->routeSet);
  return out;
}

void LoginContinuation::Close() const {
  if (state_ == nullptr) return;
  ClientPtr prepared;
  {
    std::lock_guard lock(state_->mu);
    auto& s = *state_;
    // Makes repeated calls harmless. After a take there is little left to clear, and a client
    // already handed out is not touched.
    if (s.closed) return;
    s.closed = true;
    s.handle.fill(0);
    ClearBinding(s.agent);
    ClearBinding(s.companion);
    s.sealedPrimaryRouteSet = csppostjoin::PreparedRouteSet();
    s.store.reset();
    // Moved out so that the client is closed after the mutex is released.
    prepared = std::move(s.preparedClient);
  }
  CloseClient(prepared);
}

base::Result<ClientPtr> AdditionalChannelContinuation::TakeClient() const {
  const base::Error unavailable("Agent additional channel continuation unavailable");
  if (state_ == nullptr) return base::Fail(unavailable);
  std::shared_ptr<Store> store;
  Id handle{};
  cspidentity::Binding agent, companion;
  {
    std::lock_guard lock(state_->mu);
    auto& s = *state_;
    if (s.consumed || s.store == nullptr || base::AllZero(s.handle)) return base::Fail(unavailable);
    // Set before the load, so a load that fails uses the handle up as well.
    s.consumed = true;
    store = std::move(s.store);
    handle = std::exchange(s.handle, Id{});
    agent = s.agent;
    companion = s.companion;
    ClearBinding(s.agent);
    ClearBinding(s.companion);
  }
  auto client = store->loadAdditionalChannelClientExact(handle, agent, companion);
  ClearBinding(agent);
  ClearBinding(companion);
  return client;
}

void AdditionalChannelContinuation::Close() const {
  if (state_ == nullptr) return;
  std::lock_guard lock(state_->mu);
  auto& s = *state_;
  // There is no separate closed flag: a closed handle looks like a taken one to TakeClient.
  s.consumed = true;
  s.store.reset();
  s.handle.fill(0);
  ClearBinding(s.agent);
  ClearBinding(s.companion);
}

}  // namespace cspagentvault
