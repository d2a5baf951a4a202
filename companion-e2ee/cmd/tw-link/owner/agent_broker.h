#ifndef COMPANION_E2EE_CMD_TW_LINK_OWNER_AGENT_BROKER_H_
#define COMPANION_E2EE_CMD_TW_LINK_OWNER_AGENT_BROKER_H_

#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/jsonrecord/tree.h"
#include "base/local_server.h"
#include "base/random.h"
#include "base/result.h"
#include "companion-e2ee/cmd/tw-link/owner/agent_claim.h"
#include "companion-e2ee/cmd/tw-link/owner/agent_ipc_request.h"
#include "companion-e2ee/cmd/tw-link/owner/agent_targets.h"
#include "companion-e2ee/cmd/tw-link/owner/owner_media.h"
#include "companion-e2ee/cmd/tw-link/owner/owner_session.h"
#include "companion-e2ee/cmd/tw-link/owner/owner_socket.h"
#include "companion-e2ee/cmd/tw-link/version.h"
#include "streaming-worker/continuous/clock.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace twlink {

class waiterPipe;

inline const base::Error& ErrNoActiveSession = base::Sentinel("no active session");
inline const base::Error& ErrUnknownLocalAgentCommand =
    base::Sentinel("unknown local agent command");

// The owner process's state behind the owner IPC socket: the listener and its connections, and
// the connected sessions that local scripts and agents may use, fed by the session registry's
// hooks. Lock order: a session's execution lock, then `mu_`; `mu_` is held only for short map
// reads and updates, never across a call into a session, the registry or the window.
class agentBroker {
 public:
  struct Settings {
    std::string instance;                      // the owner's instance token
    OwnerManager* manager = nullptr;           // absent in an owner without registry or window
    OwnerApplicationBridge* bridge = nullptr;  // the tool bridge and capture pipeline
    OwnerMedia* media = nullptr;               // absent while no session can have media
    buildIdentity identity;
    int workers = 8;  // handlers waiting on sessions at the same time
    // What the short operations' bounds are measured on; the system's continuous clock when null.
    std::shared_ptr<continuous::Clock> clock;
    // What the expiries of codes, claims and continuations are judged on, since they are compared
    // with the sessions' own expiry times; the system's wall clock when null.
    std::shared_ptr<continuous::WallClock> wall;
    // Codes and tokens; the system's source when null.
    base::RandomSource* random = nullptr;
    // The program that the local fast start names to agents; its bare name when empty.
    std::string executable;
  };
  explicit agentBroker(Settings settings);
  // Closes, then waits for every connection being served.
  ~agentBroker();
  agentBroker(const agentBroker&) = delete;
  agentBroker& operator=(const agentBroker&) = delete;

  // Binds the socket at agentIPCAddress() (or `path`) and starts serving; the bind's error is
  // returned unchanged.
  base::Status start();
  base::Status startAt(const std::string& path);
  // Stops accepting and removes the socket file; once only.
  void close();

  // The registry's connect and end hooks: `launch` is what the start that made the session
  // carried, which binds a waiting direct claim with the same target.
  void sessionConnected(std::shared_ptr<OwnerSession> session);
  void sessionConnected(std::shared_ptr<OwnerSession> session, const ownerLaunchTarget& launch);
  void sessionEnded(const std::shared_ptr<OwnerSession>& session);

  // The session a short operation acts on: by registry ID or session ID, or the only one.
  base::Result<std::shared_ptr<OwnerSession>> selectedSession(std::string_view session_id);

  // One agent request on a session whose execution lock the caller holds. `terminal` tells
  // whether the request ends the session, also when it failed.
  base::Result<std::string> executeAgentRequest(OwnerSession* session, std::string_view payload,
                                                bool& terminal);

  // What runs after a reply has reached the client; empty for most operations.
  using AfterDelivery = std::function<void()>;
  // The short operations: each writes its reply to `out`.
  AfterDelivery handleStatus(const agentIPCRequest& request, base::Writer& out);
  AfterDelivery handleApplicationRequest(const agentIPCRequest& request, base::Writer& out);
  AfterDelivery handleDisconnect(const agentIPCRequest& request, base::Writer& out);
  AfterDelivery handleHandover(const agentIPCRequest& request, base::Writer& out);
  AfterDelivery handleActivate(const agentIPCRequest& request, base::Writer& out);
  AfterDelivery handleCapture(const agentIPCRequest& request, base::Writer& out);
  AfterDelivery handleMedia(const agentIPCRequest& request, base::Writer& out);
  AfterDelivery handleResumeCode(const agentIPCRequest& request, base::Writer& out);
  AfterDelivery handleContinue(const agentIPCRequest& request, base::Writer& out);

  // Names the one prepared session (held by no claim, no batch running on it, time left) by a
  // fresh code; older codes for it and a waiting direct claim are cancelled.
  base::Result<agentConfirmation> issueConfirmation(continuous::WallTime now);

  // The claims: a pipe of `gui-connect` ("direct") or `resume` ("resume") registered as the
  // request asks, or why not (the reply's reason).
  base::Result<std::shared_ptr<agentClaim>> registerWaiter(std::string_view kind,
                                                           continuous::WallTime now,
                                                           const agentIPCRequest& request);
  // Forgets a claim everywhere, when its conversation ends.
  void releaseClaim(const std::shared_ptr<agentClaim>& claim);
  // Starts a connection for the waiting direct claim's password; false when refused.
  bool submitDirectPassword(const std::shared_ptr<agentClaim>& claim, base::ByteSpan password);
  void failDirectSubmission(const std::shared_ptr<agentClaim>& claim, std::string err);
  // The start's reports for the claim it carries; nothing for a claim that no longer waits.
  void failDirectSubmissionByID(std::string_view claim_id, const base::Error& err);
  void directProgress(std::string_view claim_id, std::string_view state);
  // Puts a challenge to the claim's pipe and waits for its echo.
  bool probeClaim(const std::shared_ptr<agentClaim>& claim);

  // Binds a direct claim whose pipe proved alive to `session`: its target reference, its hold
  // on the session and its first continuation. The claim receives the outcome.
  void bindClaim(const std::shared_ptr<agentClaim>& claim,
                 const std::shared_ptr<OwnerSession>& session);

  // A person's password for the waiting prepared Mobile LAN claim (agent_lan_claims.cc):
  // `handled` when such a claim waits and the outcome is its own; then either the route (with
  // fresh copies of its secrets) and the claim's ID, or why not. `password_check` runs under the
  // broker lock once the target matched.
  struct humanLANClaim {
    bool handled = false;
    ownerLaunchTarget route;
    base::Status status;
  };
  humanLANClaim takeHumanLANClaim(std::string_view endpoint_type, std::string_view computer_id,
                                  const std::function<base::Status()>& password_check);
  // Whether the waiting direct claim carries a prepared route for exactly this target.
  bool pendingMobileLAN(std::string_view endpoint_type, std::string_view computer_id);

 private:
  // Serves one accepted connection: its first line, one reply, then the connection is closed.
  boost::asio::awaitable<void> handle(base::LocalServer::Socket& socket, base::Context ctx,
                                      base::WorkerPool& workers);
  void writeRejected(base::Writer& out, std::string_view state, std::string_view reason);
  // The conversation of a claim on its pipe: registration, the waiting passes, the binding and
  // then the proxy of request lines. `received` is what was read after the request line.
  void handleWaiter(int fd, std::string received, std::string_view kind,
                    const agentIPCRequest& request);
  void converse(waiterPipe& pipe, const std::shared_ptr<agentClaim>& claim);
  // One frame of a waiting pipe; false ends the conversation.
  bool handleFrame(waiterPipe& pipe, const std::shared_ptr<agentClaim>& claim, std::string& line);
  bool writeClaimProbe(waiterPipe& pipe, const std::shared_ptr<agentClaim>& claim,
                       const std::string& challenge);
  void connectClaim(waiterPipe& pipe, const std::shared_ptr<agentClaim>& claim,
                    const agentClaimResult& result);
  void proxyAgentChannel(waiterPipe& pipe, const std::shared_ptr<OwnerSession>& session,
                         const std::shared_ptr<agentClaim>& claim);
  // An agent stream (agent_stream.cc): the MCP server on one connection, its references and
  // the messages it routes to the sessions they name.
  struct agentStream;
  struct requestedTarget {
    std::string ref;
    std::string label;
  };
  void handleAgentStream(int fd, std::string received);
  void serveAgentMessage(const std::string& agent, agentStream& stream,
                         const agentIPCRequest& request);
  void routeAgentMessage(const std::string& agent, agentStream& stream,
                         const agentIPCRequest& request, const jsonrecord::Verbatim& id);
  // The tools/list answer line.
  std::string agentToolsResponse(const std::string& agent, const jsonrecord::Verbatim& id);
  std::vector<agentTargetEntry> assignedAgentTargets(const std::string& agent);
  base::Result<std::shared_ptr<OwnerSession>> selectedAgentSession(const std::string& agent,
                                                                   std::string_view ref);
  base::Result<requestedTarget> requestAgentTarget(const std::string& agent,
                                                   std::string_view agent_name,
                                                   std::string_view hint);
  // `mu_` held.
  void signalAgentStreamsLocked();
  // Ends every open agent stream and waits for its handler; `mu_` not held.
  void endAgentStreams();
  std::vector<std::string> unclaimedSessionsLocked();
  continuous::WallTime wallNow();
  continuous::Clock& clock();
  // The launch tasks of claims' passwords, joined when the broker goes.
  std::mutex launches_mu_;
  std::vector<std::thread> launches_;
  base::RandomSource& random();
  // The expiry sweep of claims, codes and continuations; `mu_` held.
  void expireLocked(continuous::WallTime now);
  // Deletes every code for `session`; their waiters receive `why`. `mu_` held.
  void dropConfirmationsLocked(std::string_view session, std::string_view why);
  // The unheld sessions with time left. `mu_` held.
  std::vector<std::shared_ptr<OwnerSession>> preparedSessionsLocked(continuous::WallTime now);
  // Whether `claim` still holds `session`: claimed by it and no batch running. `mu_` held.
  bool holdsLocked(const agentClaim* claim, const std::string& session);
  // The batch after its continuation was taken; `mu_` not held.
  AfterDelivery runContinuation(const std::shared_ptr<agentContinuation>& taken,
                                const std::shared_ptr<OwnerSession>& session,
                                const std::string& next_token, const agentIPCRequest& request,
                                bool ends_session, base::Writer& out);
  // The capture pipeline of the tool bridge, writing its result object to `out`.
  base::Status capture(OwnerApplicationSession* application, std::string_view target,
                       std::string_view format, std::string_view output, base::Writer& out);

  const Settings settings_;

  std::mutex mu_;
  std::unique_ptr<unixAgentListener> listener_;
  std::map<std::string, std::shared_ptr<OwnerSession>> sessions_;
  bool closed_ = false;
  // The claim side: the one waiting direct claim, the one under probe and the session it is
  // probed for, the holders of sessions and the ends their agents asked for.
  std::shared_ptr<agentClaim> direct_;
  std::shared_ptr<agentClaim> directProbe_;
  std::string directSession_;
  uint64_t nextCLITarget_ = 0;
  std::map<std::string, std::shared_ptr<agentClaim>> claimed_;
  std::set<std::string> agentEnding_;
  std::map<std::string, agentConfirmation> confirmations_;
  std::map<tokenDigest, std::shared_ptr<agentContinuation>> continuations_;
  std::map<std::string, std::shared_ptr<agentContinuation>> continuationActive_;
  agentTargets targets_;
  std::map<std::string, std::shared_ptr<agentStream>> streams_;
  // The pipes of the agent streams whose handlers still run, closed streams among them: the
  // broker's end closes each and waits until its handler has returned, before the server takes
  // their descriptors back. No stream starts once `ending_` is set.
  std::set<waiterPipe*> openStreams_;
  std::condition_variable streamsEnded_;
  bool ending_ = false;

  // Declared last: destroyed first, it ends every connection before the state they use.
  std::unique_ptr<base::LocalServer> server_;
};

// The first discovery document and context delta of a bound session, both raw JSON.
struct agentBootstrapResult {
  std::string discovery;
  std::string context_delta;
};
base::Result<agentBootstrapResult> agentBootstrap(OwnerSession* session,
                                                  base::RandomSource& random);

// The local commands an agent may run itself, as the connected replies carry them (raw JSON).
std::string localAgentFastStart(std::string_view executable);

// The checks of a continuation batch; whether it ends the session.
base::Result<bool> validateContinuationRequests(const std::vector<jsonrecord::Verbatim>& requests);

// The operation name of an agent request: a canonical call's `operation`, or the tool name of an
// MCP "tools/call"; empty otherwise.
std::string semanticAgentOperation(std::string_view payload);

// Whether a capture names what the capture pipeline can make: a Mobile JPEG at an absolute path.
bool validCaptureRequest(std::string_view target, std::string_view format, std::string_view output);

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_OWNER_AGENT_BROKER_H_
