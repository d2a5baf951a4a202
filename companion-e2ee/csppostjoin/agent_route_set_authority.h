#ifndef COMPANION_E2EE_CSPPOSTJOIN_AGENT_ROUTE_SET_AUTHORITY_H_
#define COMPANION_E2EE_CSPPOSTJOIN_AGENT_ROUTE_SET_AUTHORITY_H_

// The agent's judge of whether the RouteSet that a Companion sent with an enrolment consent may be
// used now: the trust store must still hold the Companion's current Registry authority, the
// connection information must be fresh, the RouteSet signed by the Companion, bound to that
// connection information and in agreement with the agent's view of the enrolment, and the primary
// capability within its lifetime by the authority time and, from its first acceptance on, by the
// continuous clock. One per product Join; the enrolment agent and the credential vault use it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/result.h"
#include "companion-e2ee/cspconnectioninfo/verified_connection.h"
#include "companion-e2ee/cspconnectioninfo/verified_trust.h"
#include "companion-e2ee/cspenroll/enrollment_consent.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/csppostjoin/prepared_route_set.h"
#include "companion-e2ee/cspregistrytrust/authority/store.h"
#include "streaming-worker/continuous/clock.h"

namespace csppostjoin {

inline constexpr size_t kMaxRememberedRouteSets = 64;

inline const base::Error& ErrAgentAuthority = base::Sentinel("post-Join Agent authority rejected");
inline const base::Error& ErrAgentAuthorityClock =
    base::Sentinel("post-Join Agent authority clock rejected");
inline const base::Error& ErrAgentAuthorityUnavailable =
    base::Sentinel("post-Join Agent authority unavailable");
inline const base::Error& ErrAgentRouteSet = base::Sentinel("post-Join Agent RouteSet rejected");
inline const base::Error& ErrAgentCommitAuthority =
    base::Sentinel("post-Join Agent commit authority rejected");
inline const base::Error& ErrAuthorityTime = base::Sentinel("post-Join authority time rejected");
inline const base::Error& ErrRouteDeadline = base::Sentinel("post-Join route deadline rejected");
inline const base::Error& ErrAgentRouteDeadlineExpired =
    base::Sentinel("post-Join Agent route deadline expired");
inline const base::Error& ErrAgentRouteDeadlineLimit =
    base::Sentinel("post-Join Agent route deadline limit reached");

// Checks the RouteSet again at the later of the commit's time and `at`.
using RouteSetRecheck = std::function<base::Status(continuous::WallTime at)>;
// Work done under a current RouteSet, given the authority time it was judged at.
using AgentRouteSetCallback =
    std::function<base::Status(continuous::WallTime t, const RouteSetRecheck& recheck)>;

// The lock order is the trust store's coordination lock, then `deadlineMu_`; nothing is called
// while `deadlineMu_` is held.
class AgentRouteSetAuthority {
 public:
  AgentRouteSetAuthority(const AgentRouteSetAuthority&) = delete;
  AgentRouteSetAuthority& operator=(const AgentRouteSetAuthority&) = delete;

  base::Result<PreparedRouteSet> PrepareCurrent(const cspenroll::EnrollmentConsent& consent,
                                                const cspidentity::Binding& agent,
                                                const cspidentity::Binding& companion,
                                                continuous::WallTime t);
  base::Status RequireCurrent(const cspenroll::EnrollmentConsent& consent,
                              const cspidentity::Binding& agent,
                              const cspidentity::Binding& companion, continuous::WallTime t);
  base::Status WithCurrentAgentRouteSet(const cspenroll::EnrollmentConsent& consent,
                                        const cspidentity::Binding& agent,
                                        const cspidentity::Binding& companion,
                                        continuous::WallTime t, const AgentRouteSetCallback& fn);

 private:
  friend base::Result<std::unique_ptr<AgentRouteSetAuthority>> NewAgentRouteSetAuthority(
      cspconnectioninfo::VerifiedConnection, std::shared_ptr<continuous::Clock>,
      const cspregistrytrust::Store*, continuous::WallTime, cspconnectioninfo::VerifiedTrust);

  AgentRouteSetAuthority(cspconnectioninfo::VerifiedConnection connection,
                         cspconnectioninfo::VerifiedTrust trust,
                         std::shared_ptr<continuous::Clock> continuous,
                         const cspregistrytrust::Store* trust_store);

  // One full check at authority time `t`; keeps the prepared route set in `kept` when given.
  base::Status requireCurrentAt(const cspenroll::EnrollmentConsent& consent,
                                const cspidentity::Binding& agent,
                                const cspidentity::Binding& companion, continuous::WallTime t,
                                PreparedRouteSet* kept);
  base::Status rememberOrRequireDeadline(base::ByteSpan route_set, base::ByteSpan companion_key,
                                         continuous::WallTime t, int64_t c);

  const cspconnectioninfo::VerifiedConnection connection_;
  const cspconnectioninfo::VerifiedTrust trust_;
  const std::shared_ptr<continuous::Clock> continuous_;
  const cspregistrytrust::Store* const trustStore_;

  std::mutex deadlineMu_;
  std::map<Digest, int64_t> deadlines_;
};

// The authority of one product Join. `trust_store` and `continuous` must outlive it.
base::Result<std::unique_ptr<AgentRouteSetAuthority>> NewAgentRouteSetAuthority(
    cspconnectioninfo::VerifiedConnection connection, std::shared_ptr<continuous::Clock> continuous,
    const cspregistrytrust::Store* trust_store, continuous::WallTime now,
    cspconnectioninfo::VerifiedTrust trust);

// The later of the caller's and the store's time; both must be usable.
base::Result<continuous::WallTime> currentAuthorityTime(continuous::WallTime caller,
                                                        continuous::WallTime store);

struct routeDeadline {
  int64_t deadline = 0;
  Digest digest{};
};
// The continuous deadline of a RouteSet first accepted at authority time `t` and reading `c`.
base::Result<routeDeadline> routeContinuousDeadline(base::ByteSpan route_set,
                                                    base::ByteSpan companion_key,
                                                    continuous::WallTime t, int64_t c);

}  // namespace csppostjoin

#endif  // COMPANION_E2EE_CSPPOSTJOIN_AGENT_ROUTE_SET_AUTHORITY_H_
