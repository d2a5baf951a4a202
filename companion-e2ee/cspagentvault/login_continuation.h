#ifndef COMPANION_E2EE_CSPAGENTVAULT_LOGIN_CONTINUATION_H_
#define COMPANION_E2EE_CSPAGENTVAULT_LOGIN_CONTINUATION_H_

// One-shot handles through which the product connection flows take the login client of a
// credential that was just enrolled or resumed, without seeing the credential: loaded from the
// vault at the take, or prepared in advance. After a join the handle also seals the Companion's
// primary route set, which the flow first uses to reach the relay and then takes with the client.

#include <functional>
#include <memory>
#include <mutex>

#include "base/result.h"
#include "companion-e2ee/cspagentvault/credential.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/csploginflow/client.h"
#include "companion-e2ee/csppostjoin/prepared_route_set.h"

namespace cspagentvault {

class Store;

using ClientPtr = std::unique_ptr<csploginflow::Client>;

// The one-shot handle for a login client on an additional channel of the same credential. Its take
// and its Close both use it up. Copies share one state.
class AdditionalChannelContinuation {
 public:
  AdditionalChannelContinuation() = default;

  base::Result<ClientPtr> TakeClient() const;
  void Close() const;

 private:
  friend class LoginContinuation;
  struct state {
    std::mutex mu;
    std::shared_ptr<Store> store;
    Id handle{};
    cspidentity::Binding agent, companion;
    bool consumed = false;
  };
  std::shared_ptr<state> state_;
};

// Open from its creation until the first take that passes its checks or Close. Copies of the
// handle act on one shared state. Its mutex is never held while a callback runs, the vault is
// asked for a client or a client is closed.
class LoginContinuation {
 public:
  LoginContinuation() = default;

  using RoutesCallback = std::function<base::Status(const csppostjoin::PreparedRouteSet&)>;
  // Runs `callback` with the sealed route set; takes fail while it runs. A Close or a take that
  // happens meanwhile revokes the callback's result.
  base::Status WithPostJoinRoutes(const RoutesCallback& callback) const;

  // For a continuation without sealed route set.
  base::Result<ClientPtr> TakeClient() const;

  struct PostJoinTake {
    ClientPtr Client;
    csppostjoin::PreparedRouteSet RouteSet;
  };
  base::Result<PostJoinTake> TakePostJoinClient() const;

  struct HandoverTake {
    ClientPtr Client;
    AdditionalChannelContinuation Additional;
    csppostjoin::PreparedRouteSet RouteSet;
  };
  // Only for a continuation whose client comes from the vault.
  base::Result<HandoverTake> TakePostJoinHandoverClients() const;

  void Close() const;

 private:
  struct loginContinuationState {
    std::mutex mu;
    std::shared_ptr<Store> store;
    Id handle{};
    cspidentity::Binding agent, companion;
    csppostjoin::PreparedRouteSet sealedPrimaryRouteSet;
    ClientPtr preparedClient;
    bool consumed = false;
    bool closed = false;
    bool routesInUse = false;
  };
  struct taken {
    ClientPtr client;
    csppostjoin::PreparedRouteSet routeSet;
    std::shared_ptr<Store> store;
    Id handle{};
    cspidentity::Binding agent, companion;
  };

  friend base::Result<LoginContinuation> newLoginContinuation(
      std::shared_ptr<Store> store, const csppostjoin::PreparedRouteSet& route_set,
      const Id& handle, const cspidentity::Binding& agent, const cspidentity::Binding& companion);
  friend base::Result<LoginContinuation> newPreparedClientContinuation(
      ClientPtr client, const csppostjoin::PreparedRouteSet& route_set);

  base::Result<taken> takeWithIdentity(bool post_join) const;
  base::Result<PostJoinTake> take(bool post_join) const;

  std::shared_ptr<loginContinuationState> state_;
};

// A continuation whose client is loaded from the vault at the take; an empty route set means
// none.
base::Result<LoginContinuation> newLoginContinuation(std::shared_ptr<Store> store,
                                                     const csppostjoin::PreparedRouteSet& route_set,
                                                     const Id& handle,
                                                     const cspidentity::Binding& agent,
                                                     const cspidentity::Binding& companion);
// A continuation that hands out a client built in advance, always with a sealed route set.
base::Result<LoginContinuation> newPreparedClientContinuation(
    ClientPtr client, const csppostjoin::PreparedRouteSet& route_set);

}  // namespace cspagentvault

#endif  // COMPANION_E2EE_CSPAGENTVAULT_LOGIN_CONTINUATION_H_
