// tw-test-owner: the owner stand-in of the tests. It runs the real broker on the owner IPC socket
// of its environment over scripted sessions, prints the socket path as its first line and serves
// until its standard input ends. A refused bind ends it with status 1.
//
//   tw-test-owner [--sessions N] [--window-refuses REASON] [--launch-fails REASON] [--mcp-tools]
//                 [--window-less]
//
// Its window is shown from the start (or refuses to show with REASON). What a person and the
// launcher would do is scripted: every prefill of the window prints "prefill RELAY|TYPE|ID"; a
// password an agent hands over starts a session for that claim's target at once and prints
// "launch TYPE|ID" (with --launch-fails that start fails with REASON); the line "connect" on
// standard input stands for a person connecting in the window to the last prefilled target and
// prints "connect TYPE|ID". A scripted session answers the first look of a bound agent (a fast
// start and a context delta).
//
// With --mcp-tools the sessions are "s1", "s2", … with the Computer IDs of kComputerIDs, and
// their tool bridge lists the tools "echo" (answers "echo from " and the session) and
// "reconnect" (answers, then ends its session and connects a new one in its place). The
// window's target chooser prints "choose NAME|HINT|COUNT" and picks the session whose Computer
// ID the hint names, else the first one offered;
// --window-less leaves the chooser out, as an owner without a window has none.
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/io.h"
#include "base/jsonrecord/tree.h"
#include "base/option_set.h"
#include "companion-e2ee/cmd/tw-link/owner/agent_broker.h"
#include "companion-e2ee/cmd/tw-link/owner/fake_owner_application_bridge.h"
#include "companion-e2ee/cmd/tw-link/owner/fake_owner_manager.h"
#include "companion-e2ee/cmd/tw-link/owner/fake_owner_session.h"
#include "companion-e2ee/cmd/tw-link/owner/gui_token.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace {

void Say(const std::string& line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::cout << line << std::endl;
}

constexpr std::string_view kComputerIDs[] = {"123456782", "223456781", "323456780", "423456789"};
constexpr std::string_view kScriptedTools =
    R"([{"name":"echo","description":"Answers with the session it ran on.",)"
    R"("inputSchema":{"type":"object","properties":{"x":{"type":"string"}}}},)"
    R"({"name":"reconnect","description":"Ends this session; a new one takes its place.",)"
    R"("inputSchema":{"type":"object"}}])";

// The i-th scripted session of --mcp-tools, started i seconds after the first.
std::shared_ptr<twlink::FakeOwnerSession> ToolSession(int64_t i, continuous::WallTime first) {
  const std::string id = "s" + std::to_string(i + 1);
  twlink::guiSessionFields fields =
      twlink::FakeOwnerSession::ValidForAnHour(id, continuous::SystemWallClock())->Fields();
  const std::string_view computer = kComputerIDs[i % std::size(kComputerIDs)];
  fields.Endpoint = "companion:" + std::string(computer);
  fields.ComputerID = std::string(computer);
  fields.StartedAt = first + std::chrono::seconds(i);
  return std::make_shared<twlink::FakeOwnerSession>(std::move(fields));
}

// The tool bridge of --mcp-tools: lists the scripted tools and answers their calls.
class ScriptedBridge final : public twlink::FakeOwnerApplicationBridge {
 public:
  ScriptedBridge(twlink::agentBroker*& broker, int64_t& sessions, continuous::WallTime first)
      : broker_(broker), sessions_(sessions), first_(first) {
    SetTools(std::string(kScriptedTools));
  }

  base::Result<std::string> executeApplicationMCP(const base::Context&,
                                                  twlink::OwnerApplicationSession* application,
                                                  std::string_view payload) override {
    auto* session = dynamic_cast<twlink::FakeOwnerSession*>(application);
    base::Result<jsonrecord::Tree> message = jsonrecord::ParseStrictTree(payload);
    if (session == nullptr || !message || !message->is_object()) return base::Fail("no session");
    const jsonrecord::Tree id = message->value("id", jsonrecord::Tree());
    const std::string method = message->value("method", "");
    std::string tool;
    if (method == "tools/call" && message->contains("params") && (*message)["params"].is_object()) {
      tool = (*message)["params"].value("name", "");
    }
    const std::string name = session->Fields().ID;
    jsonrecord::Tree answer = {{"jsonrpc", "2.0"}, {"id", id}};
    if (tool == "echo" || tool == "reconnect") {
      answer["result"] = {
          {"content", jsonrecord::Tree::array({{{"type", "text"}, {"text", "echo from " + name}}})},
          {"isError", false}};
    } else {
      answer["error"] = {{"code", -32601}, {"message", "method not found"}};
    }
    if (tool == "reconnect") Replace(name);
    return jsonrecord::Encode(answer);
  }

 private:
  // Runs on the stream's task, which holds the ended session's execution lock: the lock order
  // lets the broker lock be taken under it.
  void Replace(const std::string& name) {
    std::shared_ptr<twlink::OwnerSession> ended;
    std::shared_ptr<twlink::FakeOwnerSession> next;
    {
      std::lock_guard lock(mu_);
      auto it = live_.find(name);
      if (it != live_.end()) {
        ended = it->second;
        live_.erase(it);
      }
      next = ToolSession(sessions_++, first_);
      live_[next->Fields().ID] = next;
    }
    if (ended) broker_->sessionEnded(ended);
    broker_->sessionConnected(next);
  }

 public:
  void Track(const std::shared_ptr<twlink::FakeOwnerSession>& session) {
    std::lock_guard lock(mu_);
    live_[session->Fields().ID] = session;
  }

 private:
  twlink::agentBroker*& broker_;
  int64_t& sessions_;
  const continuous::WallTime first_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<twlink::FakeOwnerSession>> live_;
};

// The window and launcher of the script: records prefills, and turns a claim's password or a
// person's "connect" into a session the broker is told about.
class ScriptedManager final : public twlink::FakeOwnerManager {
 public:
  void SetBroker(twlink::agentBroker* broker) { broker_ = broker; }

  void prefillForClaim(std::string_view relay, std::string_view endpoint_type,
                       std::string_view computer_id) override {
    twlink::FakeOwnerManager::prefillForClaim(relay, endpoint_type, computer_id);
    std::lock_guard lock(mu_);
    prefill_ = twlink::ownerLaunchTarget{.relay = std::string(relay),
                                         .endpoint_type = std::string(endpoint_type),
                                         .computer_id = std::string(computer_id)};
    Say("prefill " + prefill_.relay + "|" + prefill_.endpoint_type + "|" + prefill_.computer_id);
  }

  void SetLaunchFailure(std::string failure) { launch_failure_ = std::move(failure); }

  // Called on the claim's launch task, which may block for the broker's probe.
  base::Status startForClaim(twlink::ownerLaunchTarget target,
                             base::SecureBytes password) override {
    base::Wipe(password.data(), password.size());
    Say("launch " + target.endpoint_type + "|" + target.computer_id);
    if (!launch_failure_.empty()) return base::Fail(launch_failure_);
    // The progress a start reports, as the owner's own starts do.
    broker_->directProgress(target.agent_claim_id, "connection_starting");
    Connect(target);
    broker_->directProgress(target.agent_claim_id, "connection_authenticated");
    broker_->directProgress(target.agent_claim_id, "connection_registered");
    return base::Ok();
  }

  // A person connects in the window to the prefilled target, on a task of its own.
  void PersonConnects() {
    twlink::ownerLaunchTarget target;
    {
      std::lock_guard lock(mu_);
      target = prefill_;
    }
    Say("connect " + target.endpoint_type + "|" + target.computer_id);
    std::lock_guard lock(mu_);
    people_.emplace_back([this, target] { Connect(target); });
  }

  void JoinPeople() {
    std::vector<std::thread> people;
    {
      std::lock_guard lock(mu_);
      people.swap(people_);
    }
    for (std::thread& person : people) person.join();
  }

 private:
  void Connect(const twlink::ownerLaunchTarget& target) {
    auto id = twlink::guiRandomToken(15);
    if (!id) return;
    twlink::guiSessionFields fields =
        twlink::FakeOwnerSession::ValidForAnHour(*id, continuous::SystemWallClock())->Fields();
    fields.Endpoint = target.endpoint_type + ":" + target.computer_id;
    fields.ComputerID = target.computer_id;
    auto session = std::make_shared<twlink::FakeOwnerSession>(std::move(fields));
    session->OfferBootstrap();
    Know(*id);
    broker_->sessionConnected(session, target);
  }

  twlink::agentBroker* broker_ = nullptr;
  std::string launch_failure_;
  std::mutex mu_;
  twlink::ownerLaunchTarget prefill_;
  std::vector<std::thread> people_;
};

base::Status Serve(const std::vector<std::string>& args) {
  base::FdWriter err(STDERR_FILENO);
  base::OptionSet options("tw-test-owner", err);
  int64_t sessions = 1;
  std::string window_refuses;
  bool mcp_tools = false;
  bool window_less = false;
  options.Bool("mcp-tools", &mcp_tools, false,
               "sessions with scripted MCP tools and a target chooser");
  options.Bool("window-less", &window_less, false, "no target chooser");
  options.Int("sessions", &sessions, 1, "scripted sessions the owner holds");
  options.String("window-refuses", &window_refuses, "", "why the window cannot be shown");
  std::string launch_fails;
  options.String("launch-fails", &launch_fails, "", "why a start for a claim's password fails");
  TW_RETURN_IF_ERROR(options.Parse(args));
  if (sessions < 0 || sessions > 64) return base::Fail("--sessions takes 0 to 64");

  ScriptedManager manager;
  manager.SetLaunchFailure(launch_fails);
  manager.SetNativeActivate(window_refuses.empty() ? base::Ok() : base::Fail(window_refuses));
  manager.ShowWindow();
  if (mcp_tools && !window_less) {
    manager.SetChooser(
        [](const twlink::FakeOwnerManager::targetQuestion& question) -> base::Result<std::string> {
          Say("choose " + question.agent_name + "|" + question.hint + "|" +
              std::to_string(question.choices.size()));
          if (question.choices.empty()) return base::Fail("nothing to choose");
          for (const twlink::agentTargetChoice& choice : question.choices) {
            if (choice.ComputerID == question.hint) return choice.SessionID;
          }
          return question.choices.front().SessionID;
        });
  }
  twlink::agentBroker* broker_seen = nullptr;
  int64_t next_session = sessions;
  const continuous::WallTime first = continuous::SystemWallClock().Now();
  twlink::FakeOwnerApplicationBridge plain_bridge;
  ScriptedBridge tool_bridge(broker_seen, next_session, first);
  TW_ASSIGN_OR_RETURN(std::string instance, twlink::guiRandomToken(24));
  twlink::agentBroker broker(twlink::agentBroker::Settings{
      .instance = instance,
      .manager = &manager,
      .bridge =
          mcp_tools ? static_cast<twlink::OwnerApplicationBridge*>(&tool_bridge) : &plain_bridge,
      .identity = twlink::BuildIdentity()});
  manager.SetBroker(&broker);
  broker_seen = &broker;
  for (int64_t i = 0; mcp_tools && i < sessions; ++i) {
    auto session = ToolSession(i, first);
    tool_bridge.Track(session);
    broker.sessionConnected(session);
  }
  for (int64_t i = 0; !mcp_tools && i < sessions; ++i) {
    TW_ASSIGN_OR_RETURN(std::string id, twlink::guiRandomToken(15));
    manager.Know(id);
    broker.sessionConnected(
        twlink::FakeOwnerSession::ValidForAnHour(id, continuous::SystemWallClock()));
  }
  const std::string path = twlink::agentIPCAddress();
  TW_RETURN_IF_ERROR(broker.startAt(path));
  Say(path);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "connect") manager.PersonConnects();
  }
  manager.JoinPeople();
  broker.close();
  return base::Ok();
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  base::Status served = Serve(args);
  if (!served) {
    std::cerr << "tw-test-owner: " << served.error().Message() << std::endl;
    return 1;
  }
  return 0;
}
