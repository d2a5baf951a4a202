#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "base/bytes.h"
#include "companion-e2ee/cmd/tw-link/owner/agent_broker.h"
#include "companion-e2ee/cmd/tw-link/owner/agent_ipc_reply.h"
#include "companion-e2ee/cmd/tw-link/owner/terminal_delivery.h"
#include "companion-e2ee/cmd/tw-link/owner/waiter_pipe.h"

namespace twlink {
namespace {

constexpr std::chrono::milliseconds kPoll{1250};
constexpr std::chrono::milliseconds kProbeEcho{1500};
constexpr std::chrono::seconds kVisibleWait{120};
constexpr size_t kProxyLine = 512 * 1024;

struct waitingForHuman {
  std::string state = "waiting_for_human";
  std::string confirmation_code;
  std::string continuation_token;
  std::string continuation_expires_at;
  static constexpr auto kOmit = jsonrecord::kOmitEmpty;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("state", &waitingForHuman::state),
      jsonrecord::Member("confirmation_code", &waitingForHuman::confirmation_code),
      jsonrecord::Member("continuation_token", &waitingForHuman::continuation_token, kOmit),
      jsonrecord::Member("continuation_expires_at", &waitingForHuman::continuation_expires_at,
                         kOmit),
  };
};

struct stateLine {
  std::string state;
  std::string challenge;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("state", &stateLine::state),
      jsonrecord::Member("challenge", &stateLine::challenge, jsonrecord::kOmitEmpty),
  };
};

struct claimConnected {
  std::string state = "connected";
  std::string channel = "owner_bound_stdio";
  std::string endpoint;
  std::string transport;
  std::string expires_at;
  jsonrecord::Verbatim local_fast_start;
  std::string target_ref;
  jsonrecord::Verbatim discovery;
  jsonrecord::Verbatim context_delta;
  std::string bootstrap_state;
  static constexpr auto kOmit = jsonrecord::kOmitEmpty;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("state", &claimConnected::state),
      jsonrecord::Member("channel", &claimConnected::channel),
      jsonrecord::Member("endpoint", &claimConnected::endpoint),
      jsonrecord::Member("transport", &claimConnected::transport),
      jsonrecord::Member("expires_at", &claimConnected::expires_at),
      jsonrecord::Member("local_fast_start", &claimConnected::local_fast_start),
      jsonrecord::Member("target_ref", &claimConnected::target_ref),
      jsonrecord::Member("discovery", &claimConnected::discovery, kOmit),
      jsonrecord::Member("context_delta", &claimConnected::context_delta, kOmit),
      jsonrecord::Member("bootstrap_state", &claimConnected::bootstrap_state, kOmit),
  };
};

void WriteLine(waiterPipe& pipe, const auto& record) {
  std::string line = jsonrecord::Write(record);
  line.push_back('\n');
  pipe.write(line);
}

void WriteState(waiterPipe& pipe, std::string state) {
  WriteLine(pipe, stateLine{.state = std::move(state)});
}

void WriteUnavailable(waiterPipe& pipe, std::string reason) {
  WriteLine(pipe, agentIPCReply{.state = "unavailable", .reason = std::move(reason)});
}

// Waits for the window to become visible and reports it to the claim, until `stop`.
class visibleWatch {
 public:
  visibleWatch(agentBroker& broker, continuous::Clock& clock, base::Context visible,
               std::string claim_id) {
    auto [ctx, cancel] = base::Context::WithCancel(visible);
    stop_ = std::move(cancel);
    task_ = std::thread([&broker, &clock, ctx, visible, id = std::move(claim_id)] {
      (void)clock.SleepFor(ctx, kVisibleWait);
      if (visible.Done()) broker.directProgress(id, "gui_visible");
    });
  }
  ~visibleWatch() {
    stop_();
    task_.join();
  }

 private:
  base::CancelFunc stop_;
  std::thread task_;
};

}  // namespace

void agentBroker::handleWaiter(int fd, std::string received, std::string_view kind,
                               const agentIPCRequest& request) {
  waiterPipe pipe(fd, std::move(received), clock());
  base::Result<std::shared_ptr<agentClaim>> registered = registerWaiter(kind, wallNow(), request);
  if (!registered) {
    WriteUnavailable(pipe, registered.error().Message());
    return;
  }
  const std::shared_ptr<agentClaim> claim = *registered;
  claim->setCloser([&pipe] { pipe.close(); });
  converse(pipe, claim);
  releaseClaim(claim);
  claim->setCloser({});
}

void agentBroker::converse(waiterPipe& pipe, const std::shared_ptr<agentClaim>& claim) {
  waitingForHuman first{.confirmation_code = claim->code};
  if (claim->kind == "direct") {
    std::lock_guard lock(mu_);
    first.continuation_token = std::exchange(claim->continuationToken, {});
    first.continuation_expires_at = agentTime(claim->continuationExpires);
  }
  WriteLine(pipe, first);
  base::Wipe(first.continuation_token);

  std::optional<visibleWatch> watch;
  base::Context visible =
      settings_.manager ? settings_.manager->guiVisibleSignal() : base::Context::Background();
  if (visible.Done()) {
    WriteState(pipe, "gui_visible");
  } else {
    watch.emplace(*this, clock(), visible, claim->id);
  }
  const std::chrono::nanoseconds left =
      claim->expires > wallNow() ? claim->expires - wallNow() : std::chrono::nanoseconds{};
  base::Result<int64_t> expiry = clock().After(left);
  const bool polls = claim->lockstep || claim->passwordStdin;

  for (;;) {
    const agentClaim::Ready ready = claim->ready();
    base::Result<int64_t> now = clock().Now();
    const bool expired = !expiry || !now || *now >= *expiry;
    enum Source { kResult, kProgress, kTimer, kProbe };
    std::vector<Source> sources;
    if (ready.result) sources.push_back(kResult);
    if (ready.progress) sources.push_back(kProgress);
    if (expired) sources.push_back(kTimer);
    if (ready.probe) sources.push_back(kProbe);
    if (!sources.empty()) {
      uint8_t pick = 0;
      (void)random().Fill(base::MutableByteSpan(&pick, 1));
      switch (sources[pick % sources.size()]) {
        case kResult:
          watch.reset();
          connectClaim(pipe, claim, *claim->takeResult());
          return;
        case kProgress:
          if (std::optional<std::string> word = claim->takeProgress()) WriteState(pipe, *word);
          continue;
        case kTimer:
          WriteState(pipe, "expired");
          return;
        case kProbe:
          if (std::shared_ptr<agentClaimProbe> probe = claim->takeProbe()) {
            const bool echoed = writeClaimProbe(pipe, claim, probe->challenge);
            probe->result.set(echoed);
            if (!echoed) return;
          }
          continue;
      }
    }
    if (polls) WriteState(pipe, "agent_poll");
    std::string line;
    const waiterPipe::Read read = pipe.readLine(line, kProxyLine, kPoll);
    if (read == waiterPipe::Read::kTimeout) continue;
    if (read != waiterPipe::Read::kLine) return;
    if (!handleFrame(pipe, claim, line)) return;
  }
}

bool agentBroker::handleFrame(waiterPipe& pipe, const std::shared_ptr<agentClaim>& claim,
                              std::string& line) {
  agentIPCFrame frame;
  const bool decoded = decodeAgentIPCFrame(line, frame);
  base::Wipe(line);
  if (!decoded) return false;
  if (frame.state == "password_submit" && claim->kind == "direct" && claim->passwordStdin) {
    const bool accepted = submitDirectPassword(claim, frame.password);
    base::Wipe(frame.password);
    if (!accepted) {
      WriteUnavailable(pipe, "password_submission_rejected");
      return false;
    }
    WriteState(pipe, "password_received");
    return true;
  }
  base::Wipe(frame.password);
  if (frame.state != "waiting") return false;
  std::lock_guard lock(mu_);
  claim->lastSeen = wallNow();
  return true;
}

bool agentBroker::writeClaimProbe(waiterPipe& pipe, const std::shared_ptr<agentClaim>& claim,
                                  const std::string& challenge) {
  WriteLine(pipe, stateLine{.state = "claim_ready", .challenge = challenge});
  base::Result<int64_t> due = clock().After(kProbeEcho);
  for (;;) {
    base::Result<int64_t> now = clock().Now();
    if (!due || !now || *now >= *due) return false;
    std::string line;
    if (pipe.readLine(line, kProxyLine, std::chrono::nanoseconds(*due - *now)) !=
        waiterPipe::Read::kLine) {
      return false;
    }
    agentIPCFrame frame;
    const bool decoded = decodeAgentIPCFrame(line, frame);
    base::Wipe(frame.password);
    if (!decoded) return false;
    if (frame.state == "waiting") {
      std::lock_guard lock(mu_);
      claim->lastSeen = wallNow();
      continue;
    }
    if (frame.state != "claim_ack" ||
        !base::ConstantTimeEqual(base::AsBytes(frame.challenge), base::AsBytes(challenge)) ||
        frame.challenge.size() != challenge.size()) {
      return false;
    }
    std::lock_guard lock(mu_);
    claim->lastSeen = wallNow();
    return true;
  }
}

void agentBroker::connectClaim(waiterPipe& pipe, const std::shared_ptr<agentClaim>& claim,
                               const agentClaimResult& result) {
  if (!result.session) {
    WriteUnavailable(pipe, "claim_cancelled");
    return;
  }
  const std::shared_ptr<OwnerSession>& session = result.session;
  claimConnected connected;
  {
    std::lock_guard execution(session->agentExecution());
    {
      std::lock_guard lock(mu_);
      if (!holdsLocked(claim.get(), claim->session)) return;
      connected.target_ref = claim->targetRef;
    }
    base::Result<agentBootstrapResult> bootstrap = agentBootstrap(session.get(), random());
    if (bootstrap) {
      connected.discovery.text = std::move(bootstrap->discovery);
      connected.context_delta.text = std::move(bootstrap->context_delta);
    } else {
      connected.bootstrap_state = "discovery_unavailable";
    }
  }
  const guiSessionFields fields = session->Fields();
  connected.endpoint = fields.Endpoint;
  connected.transport = fields.Transport;
  connected.expires_at = fields.ExpiresAt;
  connected.local_fast_start.text = localAgentFastStart(settings_.executable);
  WriteLine(pipe, connected);
  proxyAgentChannel(pipe, session, claim);
}

void agentBroker::proxyAgentChannel(waiterPipe& pipe, const std::shared_ptr<OwnerSession>& session,
                                    const std::shared_ptr<agentClaim>& claim) {
  for (;;) {
    std::string line;
    if (pipe.readLine(line, kProxyLine) != waiterPipe::Read::kLine) return;
    if (!jsonrecord::ReadRaw(line, jsonrecord::Policy::kStrict)) {
      WriteLine(pipe, agentIPCReply{.state = "rejected", .reason = "bounded_json_required"});
      continue;
    }
    bool terminal = false;
    base::Result<std::string> reply;
    {
      std::lock_guard execution(session->agentExecution());
      {
        std::lock_guard lock(mu_);
        if (!holdsLocked(claim.get(), claim->session)) return;
      }
      reply = executeAgentRequest(session.get(), line, terminal);
    }
    base::Wipe(line);
    if (!reply) {
      if (base::Is(reply.error(), ErrUnknownLocalAgentCommand)) {
        WriteLine(pipe, agentIPCReply{.state = "rejected", .reason = "unknown_local_command"});
        continue;
      }
      WriteLine(pipe, agentIPCReply{.state = "ended", .reason = "session_unavailable"});
      return;
    }
    pipe.write(*reply + "\n");
    if (terminal) {
      completeTerminalAfterDelivery(session->Application(), *reply);
      return;
    }
  }
}

}  // namespace twlink
