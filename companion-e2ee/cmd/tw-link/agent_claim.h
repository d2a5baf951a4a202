#ifndef COMPANION_E2EE_CMD_TW_LINK_AGENT_CLAIM_H_
#define COMPANION_E2EE_CMD_TW_LINK_AGENT_CLAIM_H_

// The records through which a person hands a session to an agent: a waiting or bound agent pipe
// (a claim), a confirmation code that names one unheld session, and a continuation token that
// lets a later process take a bound session over. All live only in the owner's memory.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/random.h"
#include "base/result.h"
#include "companion-e2ee/cmd/tw-link/owner_session.h"
#include "streaming-worker/continuous/clock.h"

namespace twlink {

using tokenDigest = std::array<uint8_t, 32>;

// The outcome of a claim: the bound session, or why it ended without one.
struct agentClaimResult {
  std::shared_ptr<OwnerSession> session;
  std::string err;
};

// One waiting or bound agent pipe. The fields below `mu` of the broker are read and written under
// the broker lock; the result queue has its own lock, for it is offered to from any task.
class agentClaim {
 public:
  std::string id;
  std::string kind;  // "direct" or "resume"
  std::string code;  // the confirmation code of a resume claim
  std::string relay;
  std::string endpoint;
  std::string computer;
  std::string session;    // registry ID of the held session
  std::string targetRef;  // "t" and a number, given at binding
  continuous::WallTime created;
  continuous::WallTime expires;
  continuous::WallTime lastSeen;
  std::string submission;         // "", "agent" or "human"
  std::string continuationToken;  // direct only; sent once, then cleared
  tokenDigest continuationHash{};
  continuous::WallTime continuationExpires;

  // Offers an outcome without waiting; the first one wins, later ones are dropped.
  void offerResult(agentClaimResult result);
  std::optional<agentClaimResult> takeResult();
  // How the serving task closes the pipe, so that its reads end; set once the pipe is served.
  void setCloser(std::function<void()> closer);
  void closeConnection();

 private:
  std::mutex mu_;
  std::optional<agentClaimResult> result_;
  bool offered_ = false;
  std::function<void()> closer_;
  bool closed_ = false;
};

// One issued confirmation code, stored under its code.
struct agentConfirmation {
  std::string code;
  std::string instance;  // the broker's instance token at issue
  std::string activeID;  // registry ID of the named session
  std::string authenticatedSessionID;
  continuous::WallTime expires;
  std::shared_ptr<agentClaim> waiter;
};

// One usable continuation token, stored under the SHA-256 of the token; the token itself is
// never kept.
struct agentContinuation {
  std::string session;
  std::string targetRef;
  continuous::WallTime expires;  // the end of the whole chain
  std::shared_ptr<agentClaim> owner;
};

// The 32 words of the confirmation codes, in table order.
inline constexpr std::array<std::string_view, 32> kConfirmationWords{
    "amber",  "apple",  "cedar",  "coral",  "eagle",  "ember",    "forest", "garden",
    "harbor", "hazel",  "island", "maple",  "meadow", "ocean",    "olive",  "orchid",
    "pearl",  "river",  "robin",  "silver", "solar",  "spruce",   "stone",  "sunset",
    "tiger",  "velvet", "violet", "willow", "winter", "woodland", "yellow", "zephyr"};

// A word, three digits and a word, drawn from six random bytes.
base::Result<std::string> confirmationCode(base::RandomSource& random);

// A continuation token's digest, the key of the continuation map.
tokenDigest continuationDigest(std::string_view token);

// The session's remaining lifetime at `now` from its expiry text; 0 for an absent session, an
// unparsable time or a past time.
std::chrono::nanoseconds guiSessionRemaining(const OwnerSession* session, continuous::WallTime now);

// UTC in RFC 3339 without fractions.
std::string agentTime(continuous::WallTime t);

// Whether a confirmation still names `session`: the same registry entry, the same authenticated
// session, and time left.
bool confirmationMatchesSession(const agentConfirmation* confirmation, const OwnerSession* session,
                                continuous::WallTime now);

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_AGENT_CLAIM_H_
