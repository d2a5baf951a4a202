// The bridges between an agent's standard streams and the owner's conversation on the socket.
#include <mutex>
#include <optional>

#include "base/job_runner.h"
#include "base/jsonrecord/record.h"
#include "companion-e2ee/cmd/tw-link/commands/agent_commands.h"
#include "companion-e2ee/cmd/tw-link/owner/agent_claim.h"
#include "companion-e2ee/linkruntime/descriptor.h"

namespace twlink {
namespace {

constexpr size_t kPipeOwnerReadBuffer = 4096;
// An owner line is read in pieces of at most this much; a longer one still reaches the agent
// whole but is not looked at.
constexpr size_t kPipeOwnerLineLook = kPipeBuffer;

base::Status PipeWrite(base::Writer& out, std::string_view bytes) {
  base::IoResult written = out.Write(base::AsBytes(bytes));
  if (written.err) return base::Fail(*written.err);
  return base::Ok();
}

std::string PipeFrame(std::string_view state, std::string_view challenge = {}) {
  return jsonrecord::Write(
             agentIPCFrame{.state = std::string(state), .challenge = std::string(challenge)}) +
         "\n";
}

void TrimPipeLineEnd(std::string& line) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
}

// The socket writes of the plain bridge, serialised.
class PipeOwnerWrites {
 public:
  explicit PipeOwnerWrites(int connection) : to_owner_(connection) {}
  base::Status Write(std::string_view bytes) {
    std::lock_guard lock(mu_);
    return PipeWrite(to_owner_, bytes);
  }

 private:
  std::mutex mu_;
  SocketWriter to_owner_;
};

// Writes a keep-alive every period until stopped; stopping waits until it has ended.
class PipeKeepAlive {
 public:
  PipeKeepAlive(PipeOwnerWrites& writes, continuous::Clock& clock) {
    (void)runner_.Start([&writes, &clock](const base::Context& ctx) {
      while (clock.SleepFor(ctx, kKeepAlivePeriod)) {
        if (!writes.Write(PipeFrame("waiting"))) return;
      }
    });
  }
  void Stop() {
    std::call_once(stopped_, [&] { (void)runner_.Stop(base::JobRunner::kStopBound); });
  }
  ~PipeKeepAlive() { Stop(); }

 private:
  base::JobRunner runner_{base::Context::Background()};
  std::once_flag stopped_;
};

std::string PipeText(const jsonrecord::Tree& object, std::string_view name) {
  auto member = object.find(name);
  if (member == object.end() || !member->is_string()) return "";
  return member->get<std::string>();
}

}  // namespace

std::string requestID(const jsonrecord::Tree& object) { return PipeText(object, "request_id"); }

agentOwnerLine decodeAgentOwnerLine(std::string_view line) {
  auto tree = jsonrecord::ParseStrictTree(line);
  if (!tree || !tree->is_object()) return {};
  return {.object = true,
          .state = PipeText(*tree, "state"),
          .challenge = PipeText(*tree, "challenge"),
          .reason = PipeText(*tree, "reason"),
          .request_id = requestID(*tree),
          .operation = PipeText(*tree, "operation")};
}

base::Result<std::optional<std::string>> copyAgentOwnerLine(BufferedLineReader& owner,
                                                            base::Writer& out) {
  bool looked = true;
  while (true) {
    std::string piece;
    auto complete = owner.ReadLine(piece, kPipeOwnerLineLook);
    if (!piece.empty()) TW_RETURN_IF_ERROR(PipeWrite(out, piece));
    if (!complete) return base::Fail(complete.error());
    if (*complete) return looked ? std::optional<std::string>(std::move(piece)) : std::nullopt;
    looked = false;
  }
}

namespace {

// The agent's input, copied unchanged to the owner until it ends.
void CopyAgentInput(const base::Context& ctx, int connection, int input) {
  base::FdReader from_agent(input, ctx);
  SocketWriter to_owner(connection);
  char chunk[16384];
  while (true) {
    base::IoResult got =
        from_agent.Read(base::MutableByteSpan(reinterpret_cast<uint8_t*>(chunk), sizeof(chunk)));
    if (got.count > 0 &&
        !PipeWrite(to_owner, std::string_view(chunk, static_cast<size_t>(got.count)))) {
      return;
    }
    if (got.err) return;
  }
}

bool TerminalState(std::string_view state) {
  return state == "expired" || state == "rejected" || state == "unavailable";
}

// The owner line of a read, or an empty look for one too long to look at.
agentOwnerLine Look(const std::optional<std::string>& line) {
  return line ? decodeAgentOwnerLine(*line) : agentOwnerLine{};
}

// Whether a write to the owner went through. It fails when the owner has already ended the
// conversation, and then the owner's last lines are still queued unread: they reach the agent
// first, and a terminal one ends the bridge (false) as it would have in turn. Otherwise the
// write's failure is the bridge's.
base::Result<bool> WroteToOwner(BufferedLineReader& owner, base::Writer& out,
                                base::Status written) {
  if (written) return true;
  while (true) {
    auto read = copyAgentOwnerLine(owner, out);
    if (!read) return base::Fail(written.error());
    if (TerminalState(Look(*read).state)) return false;
  }
}

// Once connected, the owner's lines answer the agent's requests; a refusal among them ends the
// pipe, and the agent's host must not take that end for a success.
base::Error RequestRefused(const agentOwnerLine& line) {
  return base::Error("agent request " + line.state + (line.reason.empty() ? "" : ": ") +
                     line.reason);
}

}  // namespace

base::Status bridgeAgentIPCWithPassword(int connection, int input, base::Writer& out,
                                        const agentIPCRequest& request, continuous::Clock& clock) {
  {
    SocketWriter to_owner(connection);
    TW_RETURN_IF_ERROR(PipeWrite(to_owner, encodeAgentIPCRequest(request)));
  }
  if (request.password_stdin || request.lockstep) {
    return bridgeAgentIPCLockstep(connection, input, out, request.password_stdin, clock);
  }
  PipeOwnerWrites writes(connection);
  PipeKeepAlive keep_alive(writes, clock);
  // Declared last: its copier of the agent's input is stopped before what it writes to goes.
  base::JobRunner copier(base::Context::Background());
  base::FdReader from_owner_fd(connection);
  BufferedLineReader from_owner(from_owner_fd, kPipeOwnerReadBuffer);
  bool connected = false;
  while (true) {
    auto read = copyAgentOwnerLine(from_owner, out);
    if (!read) {
      keep_alive.Stop();
      return base::Fail(read.error());
    }
    const agentOwnerLine line = Look(*read);
    if (TerminalState(line.state)) {
      if (connected) return base::Fail(RequestRefused(line));
      return base::Ok();
    }
    if (line.state == "claim_ready") {
      keep_alive.Stop();
      if (line.challenge.empty()) return base::Fail(ErrClaimChallenge);
      TW_ASSIGN_OR_RETURN(
          bool wrote,
          WroteToOwner(from_owner, out, writes.Write(PipeFrame("claim_ack", line.challenge))));
      if (!wrote) return base::Ok();
    } else if (line.state == "connected") {
      connected = true;
      keep_alive.Stop();
      TW_RETURN_IF_ERROR(copier.Start([connection, input](const base::Context& ctx) {
        CopyAgentInput(ctx, connection, input);
      }));
    }
  }
}

base::Status bridgeAgentIPCLockstep(int connection, int input, base::Writer& out,
                                    bool password_wanted, continuous::Clock& clock) {
  base::FdReader from_owner_fd(connection);
  BufferedLineReader from_owner(from_owner_fd, kPipeBuffer);
  base::FdReader from_agent_fd(input);
  BufferedLineReader from_agent(from_agent_fd, kPipeBuffer);
  SocketWriter to_owner(connection);
  bool waiting_for_human = false;
  bool gui_visible = false;
  bool password_sent = false;
  while (true) {
    TW_ASSIGN_OR_RETURN(std::optional<std::string> read, copyAgentOwnerLine(from_owner, out));
    const agentOwnerLine line = Look(read);
    if (TerminalState(line.state)) return base::Ok();
    if (line.state == "connected") {
      return bridgeAgentRequestsLockstep(connection, from_owner, from_agent, out);
    }
    if (line.state == "agent_poll") {
      TW_RETURN_IF_ERROR(clock.SleepFor(base::Context::Background(), kLockstepAnswer));
      TW_ASSIGN_OR_RETURN(bool wrote,
                          WroteToOwner(from_owner, out, PipeWrite(to_owner, PipeFrame("waiting"))));
      if (!wrote) return base::Ok();
    } else if (line.state == "claim_ready") {
      if (line.challenge.empty()) return base::Fail(ErrClaimChallenge);
      TW_ASSIGN_OR_RETURN(
          bool wrote, WroteToOwner(from_owner, out,
                                   PipeWrite(to_owner, PipeFrame("claim_ack", line.challenge))));
      if (!wrote) return base::Ok();
    } else if (line.state == "gui_visible") {
      gui_visible = true;
    } else if (line.state == "waiting_for_human") {
      waiting_for_human = true;
    }
    if (!password_wanted || password_sent || !waiting_for_human || !gui_visible) continue;
    TW_RETURN_IF_ERROR(PipeWrite(out, PipeFrame("password_input_requested")));
    TW_ASSIGN_OR_RETURN(base::SecureBytes password, readPasswordFromAgentPipe(from_agent));
    std::string submit = jsonrecord::Write(agentIPCFrame{.state = "password_submit",
                                                         .password = std::move(password)}) +
                         "\n";
    base::Status sent = PipeWrite(to_owner, submit);
    base::Wipe(submit.data(), submit.size());
    TW_ASSIGN_OR_RETURN(bool wrote, WroteToOwner(from_owner, out, std::move(sent)));
    if (!wrote) return base::Ok();
    password_sent = true;
    TW_RETURN_IF_ERROR(PipeWrite(out, PipeFrame("password_frame_sent")));
  }
}

base::Status bridgeAgentRequestsLockstep(int connection, BufferedLineReader& owner,
                                         BufferedLineReader& input, base::Writer& out) {
  SocketWriter to_owner(connection);
  while (true) {
    std::string line;
    auto complete = input.ReadLine(line, kPipeBuffer + 1);
    const bool at_end = !complete && base::Is(complete.error(), base::ErrEOF);
    if (!complete && !at_end) return base::Fail(complete.error());
    if (complete && !*complete) {
      base::Wipe(line.data(), line.size());
      return base::Fail(ErrAgentRequestLine);
    }
    if (at_end && line.empty()) return base::Ok();
    TrimPipeLineEnd(line);
    const agentOwnerLine sent = decodeAgentOwnerLine(line);
    line.push_back('\n');
    base::Status written = PipeWrite(to_owner, line);
    base::Wipe(line.data(), line.size());
    TW_RETURN_IF_ERROR(written);
    TW_ASSIGN_OR_RETURN(std::optional<std::string> read, copyAgentOwnerLine(owner, out));
    if (sent.operation == "session_end") {
      const agentOwnerLine reply = Look(read);
      const bool present = !reply.request_id.empty();
      const bool match = present && reply.request_id == sent.request_id;
      if (present && match && reply.state == "completed") return base::Ok();
      return base::Fail(std::string("session_end completion response rejected: state=") +
                        jsonrecord::Encode(jsonrecord::Tree(reply.state)) +
                        " request_id_present=" + (present ? "true" : "false") +
                        " request_id_match=" + (match ? "true" : "false"));
    }
    if (at_end) return base::Ok();
  }
}

base::Result<base::SecureBytes> readPasswordFromAgentPipe(BufferedLineReader& input) {
  std::string line;
  auto complete = input.ReadLine(line, kPasswordLineBound + 1);
  const bool at_end = !complete && base::Is(complete.error(), base::ErrEOF);
  if ((!complete && !at_end) || (complete && !*complete)) {
    base::Wipe(line.data(), line.size());
    return base::Fail(ErrAgentPasswordLine);
  }
  TrimPipeLineEnd(line);
  auto password = linkruntime::ParsePassword(base::AsBytes(line));
  base::Wipe(line.data(), line.size());
  return password;
}

}  // namespace twlink
