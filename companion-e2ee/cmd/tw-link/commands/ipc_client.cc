#include "companion-e2ee/cmd/tw-link/commands/ipc_client.h"

#include <sys/socket.h>

#include <cerrno>

#include "base/jsonrecord/compact.h"
#include "base/jsonrecord/tree.h"
#include "base/option_set.h"
#include "companion-e2ee/cmd/tw-link/owner/owner_socket.h"

namespace twlink {
namespace {

struct DiscoverPayload {
  std::string tarnwick = "discover";
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("tarnwick", &DiscoverPayload::tarnwick)};
};

base::Status WriteAll(base::Writer& out, std::string_view bytes) {
  base::IoResult written = out.Write(base::AsBytes(bytes));
  if (written.err) return base::Fail(*written.err);
  return base::Ok();
}

// The one option of every client: a help request prints the summary and ends successfully.
// Returns false after help.
base::Result<bool> ParseSession(const std::string& name, std::span<const std::string> args,
                                base::Writer& out, std::string* session,
                                std::vector<std::string>* rest = nullptr) {
  base::OptionSet options(name, out);
  options.String("session", session, "", "authenticated session ID");
  if (auto parsed = options.Parse(args); !parsed) {
    if (base::Is(parsed.error(), base::ErrHelp)) return false;
    return base::Fail(parsed.error());
  }
  if (rest != nullptr) *rest = options.Args();
  return true;
}

base::Status ShortCommand(std::string_view name, std::span<const std::string> args,
                          base::Writer& out) {
  std::string session;
  TW_ASSIGN_OR_RETURN(bool go_on, ParseSession(std::string(name), args, out, &session));
  if (!go_on) return base::Ok();
  return ipcExchangeLimit(out, kIPCReplyBound,
                          agentIPCRequest{.operation = std::string(name), .session_id = session});
}

// Reads at most `limit` bytes; what lies beyond is left unread.
base::Result<std::string> ReadUpTo(base::Reader& in, size_t limit) {
  std::string bytes;
  char chunk[16384];
  while (bytes.size() < limit) {
    const size_t want = std::min(sizeof(chunk), limit - bytes.size());
    base::IoResult got = in.Read(base::MutableByteSpan(reinterpret_cast<uint8_t*>(chunk), want));
    bytes.append(chunk, static_cast<size_t>(got.count));
    if (got.err) {
      if (base::Is(*got.err, base::ErrEOF)) break;
      return base::Fail(*got.err);
    }
  }
  return bytes;
}

}  // namespace

base::IoResult SocketWriter::Write(base::ByteSpan data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {static_cast<int64_t>(done), base::ErrnoError(errno)};
    done += static_cast<size_t>(n);
  }
  return {static_cast<int64_t>(done), std::nullopt};
}

bool oneJSONValue(std::string_view text) { return jsonrecord::Tree::accept(text); }

base::Status ipcExchangeLimit(base::Writer& out, size_t bound, const agentIPCRequest& request) {
  auto socket = dialAgentIPC();
  if (!socket) return base::Fail(ErrOwnerNotRunning);
  SocketWriter to_owner(socket->get());
  TW_RETURN_IF_ERROR(WriteAll(to_owner, encodeAgentIPCRequest(request)));
  base::FdReader from_owner(socket->get());
  TW_ASSIGN_OR_RETURN(std::string reply, ReadUpTo(from_owner, bound + 1));
  if (reply.size() > bound || !oneJSONValue(reply)) return base::Fail(ErrInvalidIPCResponse);
  if (reply.empty() || reply.back() != '\n') reply.push_back('\n');
  return WriteAll(out, reply);
}

base::Status ipcStatusCommand(std::span<const std::string> args, base::Writer& out) {
  return ShortCommand("status", args, out);
}

base::Status ipcDisconnectCommand(std::span<const std::string> args, base::Writer& out) {
  return ShortCommand("disconnect", args, out);
}

base::Status ipcHandoverCommand(std::span<const std::string> args, base::Writer& out) {
  std::string session;
  std::vector<std::string> rest;
  TW_ASSIGN_OR_RETURN(bool go_on, ParseSession("handover", args, out, &session, &rest));
  if (!go_on) return base::Ok();
  if (!rest.empty()) return base::Fail("handover accepts only --session");
  return ipcExchangeLimit(out, kIPCReplyBound,
                          agentIPCRequest{.operation = "handover", .session_id = session});
}

base::Status ipcRequestCommand(std::span<const std::string> args, base::Reader& in,
                               base::Writer& out, bool discovery) {
  std::string session;
  TW_ASSIGN_OR_RETURN(bool go_on, ParseSession("request", args, out, &session));
  if (!go_on) return base::Ok();
  agentIPCRequest request{.operation = "request", .session_id = session};
  if (discovery) {
    request.payload.text = jsonrecord::Write(DiscoverPayload{});
  } else {
    auto payload = ReadUpTo(in, kCallRequestBound + 1);
    if (!payload || payload->empty() || payload->size() > kCallRequestBound ||
        !oneJSONValue(*payload)) {
      return base::Fail("one bounded JSON request is required on stdin");
    }
    // One request line, however the agent spread the request over lines.
    request.payload.text = jsonrecord::WithoutSpace(*payload);
  }
  return ipcExchangeLimit(out, kIPCReplyBound, request);
}

base::Status ipcMediaCommand(std::span<const std::string> args, base::Writer& out) {
  std::string session;
  base::OptionSet options("media", out);
  options.String("session-id", &session, "", "already approved local session");
  if (auto parsed = options.Parse(args); !parsed) {
    if (base::Is(parsed.error(), base::ErrHelp)) return base::Ok();
    return base::Fail(parsed.error());
  }
  const std::vector<std::string>& rest = options.Args();
  if (rest.size() != 1 ||
      (rest[0] != "show" && rest[0] != "files" && rest[0] != "stop" && rest[0] != "status")) {
    return base::Fail("media requires show, files, stop, or status");
  }
  return ipcExchangeLimit(
      out, kIPCReplyBound,
      agentIPCRequest{.operation = "media", .session_id = session, .media_action = rest[0]});
}

base::Status ipcMCPCommand(std::span<const std::string> args, int input, base::Writer& out) {
  std::string session;
  std::vector<std::string> rest;
  TW_ASSIGN_OR_RETURN(bool go_on, ParseSession("mcp", args, out, &session, &rest));
  if (!go_on) return base::Ok();
  if (!rest.empty()) return base::Fail("mcp accepts only --session");
  if (!session.empty()) {
    return base::Fail("mcp uses agent-local target_ref, not a remote session ID");
  }
  auto socket = dialAgentIPC();
  if (!socket) return base::Fail(ErrOwnerNotRunning);
  return bridgeMCPAgentStream(socket->get(), input, out);
}

}  // namespace twlink
