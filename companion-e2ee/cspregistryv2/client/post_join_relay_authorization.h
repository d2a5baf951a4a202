#ifndef COMPANION_E2EE_CSPREGISTRYV2_CLIENT_POST_JOIN_RELAY_AUTHORIZATION_H_
#define COMPANION_E2EE_CSPREGISTRYV2_CLIENT_POST_JOIN_RELAY_AUTHORIZATION_H_

// A post-Join relay authorization: the proof and the Registry-signed ticket of one post-Join
// route, spent by exactly one registration attempt at a relay while it is fresh and current.
// Every copy of an authorization shares one block of material, which the claimed attempt wipes in
// place, so no copy can be replayed. For the endpoint role the attempt hands back a waiting
// authority under which the waiting Companion runs one state transition while its route lasts.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/bytes.h"
#include "base/context.h"
#include "base/result.h"
#include "companion-e2ee/cspcarrier/connection.h"
#include "companion-e2ee/cspregistryv2/client/async_mutex.h"
#include "companion-e2ee/cspregistryv2/client/client.h"
#include "companion-e2ee/cspregistryv2/client/relay_attempt.h"
#include "companion-e2ee/cspregistryv2/client/relay_authorization.h"
#include "companion-e2ee/cspregistryv2/post_join_ticket.h"

namespace cspregistryv2 {

inline const base::Error& ErrPostJoinRelayAuthorizationUnavailable =
    base::Sentinel("post-Join Relay authorization unavailable");
inline const base::Error& ErrPostJoinRelayAttemptFailed =
    base::Sentinel("post-Join Relay attempt failed");
inline const base::Error& ErrPostJoinWaitingAuthorityUnavailable =
    base::Sentinel("post-Join waiting authority unavailable");
inline const base::Error& ErrPostJoinWaitingTransitionUnavailable =
    base::Sentinel("post-Join waiting transition unavailable");
inline const base::Error& ErrPostJoinWaitingTransitionFailed =
    base::Sentinel("post-Join waiting transition failed");

// The material of one authorization and the marks of the request its ticket answers.
struct postJoinAuthorizationMaterial {
  base::SecureBytes proof;
  base::SecureBytes ticket;
  PostJoinRelayTicketBody body;
  const Client* client = nullptr;
  std::shared_ptr<relayAuthorizationUse> use;
  PreparedRequestPtr prepared;
  std::array<uint8_t, 32> requestSHA256{};
  std::array<uint8_t, 32> proofSHA256{};
  std::array<uint8_t, 32> requestID{};
  uint64_t requestExpiresAtMS = 0;
  int64_t continuousDeadline = 0;
  continuous::WallTime receiptWallHighWater{};
  int64_t receiptContinuousHighWater = 0;
  uint64_t routeExpiresAtMS = 0;
};

// A value whose copies share one material block; the zero value holds none.
class PostJoinRelayAuthorization {
 public:
  PostJoinRelayAuthorization() = default;
  explicit PostJoinRelayAuthorization(postJoinAuthorizationMaterial material);

  bool present() const { return state_ != nullptr; }
  // A copy of the material as it stands: zeros once an attempt claimed it.
  postJoinAuthorizationMaterial material() const;

 private:
  friend void clearPostJoinRelayAuthorizationMaterial(PostJoinRelayAuthorization* authorization);
  struct shared {
    mutable std::mutex mu;
    postJoinAuthorizationMaterial m;
  };
  std::shared_ptr<shared> state_;
};

// One endpoint attempt's waiting state; `mu` is held for a whole transition.
struct postJoinWaitingState {
  AsyncMutex mu;
  bool claimed = false;
  const Client* client = nullptr;
  std::array<uint8_t, 32> routeAuthorityID{};
  std::array<uint8_t, 32> routeHandle{};
  std::array<uint8_t, 32> capabilitySHA256{};
  std::array<uint8_t, 32> companionBindingSHA256{};
  std::array<uint8_t, 32> ticketID{};
  uint64_t generation = 0;
  uint64_t routeExpiresAtMS = 0;
};

// Copies share the state; the empty value (what a controller gets) holds none.
struct PostJoinWaitingAuthority {
  std::shared_ptr<postJoinWaitingState> state;
  bool empty() const { return state == nullptr; }
};

struct PostJoinRelayAttempt {
  cspcarrier::ConnectionPtr connection;
  PostJoinWaitingAuthority waiting;
};

// Registers at the relay with copies of the proof, the ticket and the body, wiped when it
// returns; it must not keep them. The freshness check may be run any number of times.
using PostJoinRelayAttemptFunc = std::function<cspcarrier::Task<RelayDialResult>(
    const base::Context&, base::ByteSpan proof, base::ByteSpan ticket, RelayFreshnessFunc,
    const PostJoinRelayTicketBody&)>;

// The one attempt, under `ctx` (which must end within 10 s). The connection and, for the
// endpoint role, its waiting authority; else ErrPostJoinRelayAuthorizationUnavailable.
cspcarrier::Task<base::Result<PostJoinRelayAttempt>> RunCurrentPostJoinRelayAuthorizationAttempt(
    const Client& client, const base::Context& ctx, PostJoinRelayAttemptFunc attempt,
    const PostJoinRelayAuthorization& authorization);

base::Status RequireCurrentPostJoinWaitingAuthority(const Client& client,
                                                    const PostJoinWaitingAuthority& waiting);
// Runs `transition` once, while the route is still valid and the Registry authority current.
cspcarrier::Task<base::Status> RunCurrentPostJoinWaitingTransition(
    const Client& client, const base::Context& ctx, const PostJoinWaitingAuthority& waiting,
    std::function<base::Status()> transition);

base::Status validateFreshPostJoinAuthorization(const Client& client,
                                                const PostJoinRelayAuthorization& authorization);
base::Status validateCurrentPostJoinAuthorization(const Client& client,
                                                  const PostJoinRelayAuthorization& authorization);
base::Status requirePostJoinWaitingFresh(const Client& client, const postJoinWaitingState& state,
                                         continuous::WallTime wall, int64_t continuous);
std::shared_ptr<postJoinWaitingState> newPostJoinWaitingAuthority(
    const postJoinAuthorizationMaterial& authorization);
// Overwrites the material shared by every copy with zeros and drops its references.
void clearPostJoinRelayAuthorizationMaterial(PostJoinRelayAuthorization* authorization);
// All 29 fields equal; an absent and an empty byte field compare equal.
bool samePostJoinRelayTicketBody(const PostJoinRelayTicketBody& a,
                                 const PostJoinRelayTicketBody& b);

}  // namespace cspregistryv2

#endif  // COMPANION_E2EE_CSPREGISTRYV2_CLIENT_POST_JOIN_RELAY_AUTHORIZATION_H_
