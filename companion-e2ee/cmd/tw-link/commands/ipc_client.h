#ifndef COMPANION_E2EE_CMD_TW_LINK_COMMANDS_IPC_CLIENT_H_
#define COMPANION_E2EE_CMD_TW_LINK_COMMANDS_IPC_CLIENT_H_

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/io.h"
#include "base/result.h"
#include "companion-e2ee/cmd/tw-link/owner/agent_ipc_request.h"

// The short clients of the owner process that already runs for the user, and the `mcp` shim that
// an agent's host starts. Each dials the owner's socket, sends one request line and copies what
// the owner answers to standard output; what the owner does with it is the owner's.
namespace twlink {

inline const base::Error& ErrOwnerNotRunning =
    base::Sentinel("native Tarnwick Link is not running");
inline const base::Error& ErrInvalidIPCResponse =
    base::Sentinel("native Link IPC returned an invalid response");
inline const base::Error& ErrInvalidMCPRequest = base::Sentinel("invalid MCP request");
inline const base::Error& ErrInvalidTargetRef = base::Sentinel("invalid agent target reference");
inline const base::Error& ErrMCPResponseLimit =
    base::Sentinel("native Link IPC response exceeds MCP limit");
inline const base::Error& ErrInvalidMCPResponse =
    base::Sentinel("native Link IPC returned an invalid MCP response");
inline const base::Error& ErrMCPLineTooLong = base::Sentinel("MCP input line exceeds bound");

inline constexpr size_t kIPCReplyBound = 2097152;
inline constexpr size_t kCallRequestBound = 49152;
inline constexpr size_t kMCPInputLineBound = 49152;
inline constexpr size_t kMCPOwnerLineBound = 50331648;
inline constexpr size_t kMCPOwnerReadBuffer = 65536;

base::Status ipcStatusCommand(std::span<const std::string> args, base::Writer& out);
base::Status ipcDisconnectCommand(std::span<const std::string> args, base::Writer& out);
base::Status ipcHandoverCommand(std::span<const std::string> args, base::Writer& out);
// `call` (discovery off) sends the one JSON request read from `in`; `discover` reads nothing.
base::Status ipcRequestCommand(std::span<const std::string> args, base::Reader& in,
                               base::Writer& out, bool discovery);
// `media` shows, stops or reads the picture and files of the owner's session.
base::Status ipcMediaCommand(std::span<const std::string> args, base::Writer& out);
// The shim reads the agent's messages from the descriptor `input`, so that it can stop waiting
// on it once the owner has gone.
base::Status ipcMCPCommand(std::span<const std::string> args, int input, base::Writer& out);

// Writes to a connected socket: a peer that has gone is a write error (EPIPE), never the signal
// that would end the process before it could say why.
class SocketWriter final : public base::Writer {
 public:
  explicit SocketWriter(int fd) : fd_(fd) {}
  base::IoResult Write(base::ByteSpan data) override;

 private:
  int fd_;
};

// Sends `request` to the owner and copies its whole reply, at most `bound` bytes of one JSON
// value, to `out`, ending it with a line feed.
base::Status ipcExchangeLimit(base::Writer& out, size_t bound, const agentIPCRequest& request);

// True when `text` is exactly one JSON value, white space around it allowed.
bool oneJSONValue(std::string_view text);

// What the shim forwards of one agent message: the target reference it named under
// params.arguments.target_ref (empty when none) and the message without it.
struct MCPForward {
  std::string target_ref;
  std::string message;
};
base::Result<MCPForward> extractMCPTargetRef(std::string_view message);

// Reads one owner line, its line feed kept, through `reader`.
class BufferedLineReader;
base::Result<std::string> readBoundedMCPResponse(BufferedLineReader& reader);

// Opens the agent stream on the connected owner socket and carries the agent's messages from
// `input` to it and the owner's lines back to `out` until the input has ended and every response
// has come, or one side fails.
base::Status bridgeMCPAgentStream(int socket, int input, base::Writer& out);

// A reader that hands out lines of a descriptor through a buffer of its own.
class BufferedLineReader {
 public:
  BufferedLineReader(base::Reader& source, size_t buffer)
      : source_(source), buffer_(buffer, '\0') {}
  // Appends bytes up to and including the next line feed to `line`, at most `limit` bytes in
  // all; returns true once a line feed was taken, false when the limit came first. End of stream
  // and read errors are returned.
  base::Result<bool> ReadLine(std::string& line, size_t limit);

 private:
  base::Reader& source_;
  std::string buffer_;
  size_t start_ = 0;
  size_t end_ = 0;
  std::optional<base::Error> pending_;  // the error that came with the last bytes read
};

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_COMMANDS_IPC_CLIENT_H_
