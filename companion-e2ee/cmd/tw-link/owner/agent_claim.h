#ifndef COMPANION_E2EE_CMD_TW_LINK_OWNER_AGENT_CLAIM_H_
#define COMPANION_E2EE_CMD_TW_LINK_OWNER_AGENT_CLAIM_H_

// The records through which a person hands a session to an agent: a waiting or bound agent pipe
// (a claim), a confirmation code that names one unheld session, and a continuation token that
// lets a later process take a bound session over. All live only in the owner's memory.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/context.h"
#include "base/random.h"
#include "base/result.h"
#include "companion-e2ee/cmd/tw-link/owner/agent_ipc_request.h"
#include "companion-e2ee/cmd/tw-link/owner/owner_session.h"
#include "streaming-worker/continuous/clock.h"

namespace twlink {

using tokenDigest = std::array<uint8_t, 32>;

// Random bytes of a continuation token.
inline constexpr size_t kContinuationTokenBytes = 32;

// The outcome of a claim: the bound session, or why it ended without one.
struct agentClaimResult {
  std::shared_ptr<OwnerSession> session;
  std::string err;
};

// A one-shot value that a task waits for on a clock, for at most a bound.
template <typename T>
class claimSignal {
 public:
  claimSignal() { std::tie(ctx_, fire_) = base::Context::WithCancel(base::Context::Background()); }
  // The first value wins.
  void set(T value) {
    {
      std::lock_guard lock(mu_);
      if (value_) return;
      value_ = std::move(value);
    }
    fire_();
  }
  std::optional<T> waitFor(continuous::Clock& clock, std::chrono::nanoseconds bound) {
    (void)clock.SleepFor(ctx_, bound);
    std::lock_guard lock(mu_);
    return value_;
  }

 private:
  std::mutex mu_;
  std::optional<T> value_;
  base::Context ctx_;
  base::CancelFunc fire_;
};

// A liveness challenge put to a waiting pipe, and the conversation's answer.
struct agentClaimProbe {
  std::string challenge;
  claimSignal<bool> result;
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
  ownerLaunchTarget lanRoute;  // the prepared Mobile LAN route of a direct request
  bool lockstep = false;
  bool passwordStdin = false;

  // Which of the result, progress and probe queues hold something.
  struct Ready {
    bool result = false, progress = false, probe = false;
  };
  Ready ready();
  // Offers a progress word without waiting; dropped when eight wait already.
  void offerProgress(std::string word);
  std::optional<std::string> takeProgress();
  // Offers a probe without waiting; false when one waits already.
  bool offerProbe(std::shared_ptr<agentClaimProbe> probe);
  std::shared_ptr<agentClaimProbe> takeProbe();
  void withdrawProbe(const std::shared_ptr<agentClaimProbe>& probe);

  // Offers an outcome without waiting; the first one wins, later ones are dropped.
  void offerResult(agentClaimResult result);
  std::optional<agentClaimResult> takeResult();
  // How the serving task closes the pipe, so that its reads end; set once the pipe is served.
  void setCloser(std::function<void()> closer);
  void closeConnection();

 private:
  std::mutex mu_;
  std::optional<agentClaimResult> result_;
  std::deque<std::string> progress_;
  std::shared_ptr<agentClaimProbe> probe_;
  bool offered_ = false;
  std::mutex close_mu_;           // held while the closer runs; taken before `mu_`
  std::function<void()> closer_;  // written under both locks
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

// A frame that a waiting pipe writes, read leniently: other members are ignored.
struct agentIPCFrame {
  std::string state;
  std::string challenge;
  base::SecureBytes password;  // standard base64 with padding on the wire
  static constexpr auto kOmit = jsonrecord::kOmitEmpty;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("state", &agentIPCFrame::state),
      jsonrecord::Member("challenge", &agentIPCFrame::challenge, kOmit),
      jsonrecord::Member("password", &agentIPCFrame::password, agentIPCRequest::kBase64, kOmit),
  };
};
// Whether `line` is a frame with a state; a failed decode leaves no password behind.
bool decodeAgentIPCFrame(std::string_view line, agentIPCFrame& frame);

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

#endif  // COMPANION_E2EE_CMD_TW_LINK_OWNER_AGENT_CLAIM_H_
