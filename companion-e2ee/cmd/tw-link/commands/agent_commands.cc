#include "companion-e2ee/cmd/tw-link/commands/agent_commands.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>

#include "base/option_set.h"
#include "companion-e2ee/cmd/tw-link/files/private_file.h"
#include "companion-e2ee/cmd/tw-link/gui/gui_launch_failure.h"
#include "companion-e2ee/cmd/tw-link/gui/mobile_lan_route.h"
#include "companion-e2ee/cmd/tw-link/owner/owner_socket.h"
#include "companion-e2ee/cmd/tw-link/text_trim.h"
#include "streaming-worker/continuous/wall_clock.h"

extern char** environ;

namespace twlink {
namespace {

constexpr size_t kGUIDescriptorFileBound = 16384;
constexpr size_t kGUILANKeyFileBound = 64;
constexpr size_t kContinuationTokenMin = 32;
constexpr size_t kContinuationTokenMax = 128;

base::Status AgentWrite(base::Writer& out, std::string_view bytes) {
  base::IoResult written = out.Write(base::AsBytes(bytes));
  if (written.err) return base::Fail(*written.err);
  return base::Ok();
}

base::Result<base::UniqueFd> DialOwner(const agentCommandSeams& seams) {
  return dialAgentIPCAt(seams.socket.empty() ? agentIPCAddress() : seams.socket);
}

// Copies what the owner sends until it closes, at most `bound` bytes; the rest is not read.
base::Status CopyOwnerReplies(int connection, base::Writer& out, size_t bound) {
  base::FdReader from_owner(connection);
  char chunk[16384];
  size_t copied = 0;
  while (copied < bound) {
    const size_t want = std::min(sizeof(chunk), bound - copied);
    base::IoResult got =
        from_owner.Read(base::MutableByteSpan(reinterpret_cast<uint8_t*>(chunk), want));
    if (got.count > 0) {
      TW_RETURN_IF_ERROR(AgentWrite(out, std::string_view(chunk, static_cast<size_t>(got.count))));
      copied += static_cast<size_t>(got.count);
    }
    if (got.err) {
      if (base::Is(*got.err, base::ErrEOF)) return base::Ok();
      return base::Fail(*got.err);
    }
  }
  return base::Ok();
}

base::Result<std::string> OwnExecutable() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n < 0) return base::Fail(base::ErrnoError(errno));
  return std::string(path, static_cast<size_t>(n));
}

base::Status StartDetached(const std::string& executable, const std::vector<std::string>& args) {
  base::UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null) return base::Fail(base::ErrnoError(errno));
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    posix_spawn_file_actions_adddup2(&actions, null.get(), fd);
  }
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::vector<std::string> argv_text = {executable};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned =
      ::posix_spawn(&pid, executable.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) return base::Fail(base::ErrnoError(spawned));
  return base::Ok();
}

// Whether the owner reads `request` at all: it closes a connection whose first line is longer
// than kAgentIPCMaxLine without a word.
bool FitsOwnerLine(const agentIPCRequest& request) {
  std::string line = encodeAgentIPCRequest(request);
  const bool fits = line.size() <= kAgentIPCMaxLine;
  base::Wipe(line);  // it carries the token
  return fits;
}

bool HasBlankByte(std::string_view text) { return text.find_first_of(" \t\r\n") != text.npos; }

// The options of `gui-connect`, as given.
struct GUIConnectOptions {
  std::string relay, endpoint_type, computer_id, descriptor_file, lan_discovery, lan_auth_file,
      password_pipe;
  bool lan_fallback_relay = false, password_stdin = false;
};

base::Status ParseGUIConnect(std::span<const std::string> args, base::Writer& out,
                             GUIConnectOptions& o) {
  base::OptionSet options("gui-connect", out);
  options.String("relay", &o.relay, "", "not accepted for ID login; route comes from Registry");
  options.String("endpoint-type", &o.endpoint_type, "mobile", "mobile or companion");
  options.String("computer-id", &o.computer_id, "", "nine-digit Registry Computer ID");
  options.String("descriptor-file", &o.descriptor_file, "",
                 "owner-only prepared Mobile LAN descriptor");
  options.String("lan-discovery", &o.lan_discovery, "",
                 "authenticated Mobile LAN discovery host:port");
  options.String("lan-auth-file", &o.lan_auth_file, "", "owner-only LAN authentication file");
  options.Bool("lan-fallback-relay", &o.lan_fallback_relay, false,
               "prepared Auto route fallback before effects only");
  options.Bool("password-stdin", &o.password_stdin, false,
               "accept one bounded password line on this waiting process pipe");
  options.String("password-pipe", &o.password_pipe, "",
                 "Windows owner-only named pipe for a delayed password and later API calls");
  return options.Parse(args);
}

// The prepared route's members of the request; the window then gets no arguments.
base::Status AddPreparedRoute(const GUIConnectOptions& o, agentIPCRequest& request) {
  TW_ASSIGN_OR_RETURN(base::SecureBytes descriptor,
                      readPrivate(o.descriptor_file, kGUIDescriptorFileBound));
  TW_ASSIGN_OR_RETURN(base::SecureBytes key, readPrivate(o.lan_auth_file, kGUILANKeyFileBound));
  TW_ASSIGN_OR_RETURN(
      guiLaunchRequest route,
      preparedMobileLANRequest(descriptor, o.lan_discovery, key, o.lan_fallback_relay,
                               continuous::SystemWallClock().Now()));
  if (!o.relay.empty() || o.endpoint_type != route.EndpointType ||
      (!o.computer_id.empty() && o.computer_id != route.ComputerID)) {
    return base::Fail("prepared LAN source cannot be combined with another target or Relay");
  }
  request.descriptor.text.assign(route.Descriptor.begin(), route.Descriptor.end());
  request.lan_discovery = route.LANDiscovery;
  request.lan_authentication = route.LANAuthentication;
  request.lan_fallback_relay = route.LANFallbackRelay;
  request.computer_id = route.ComputerID;
  return base::Ok();
}

}  // namespace

base::Status guiConnectCommand(std::span<const std::string> args, int input, base::Writer& out,
                               const agentCommandSeams& seams) {
  GUIConnectOptions o;
  TW_RETURN_IF_ERROR(ParseGUIConnect(args, out, o));
  if (o.password_stdin && !o.password_pipe.empty()) {
    return base::Fail("password-stdin and password-pipe are mutually exclusive");
  }
  agentIPCRequest request{.operation = "direct",
                          .relay = o.relay,
                          .endpoint_type = o.endpoint_type,
                          .computer_id = o.computer_id};
  std::vector<std::string> window = {"--relay",       o.relay,         "--endpoint-type",
                                     o.endpoint_type, "--computer-id", o.computer_id};
  if (!o.descriptor_file.empty()) {
    base::Status added = AddPreparedRoute(o, request);
    if (!added) {
      base::Wipe(request.descriptor.text.data(), request.descriptor.text.size());
      return added;
    }
    window.clear();
  } else if (!o.lan_discovery.empty() || !o.lan_auth_file.empty() || o.lan_fallback_relay) {
    return base::Fail("LAN options require their prepared descriptor");
  } else {
    TW_RETURN_IF_ERROR(validateGUIPrefill(o.relay, o.endpoint_type, o.computer_id));
  }
  base::Status result = [&]() -> base::Status {
    if (!o.password_pipe.empty()) return base::Fail("password-pipe is supported only on Windows");
    TW_ASSIGN_OR_RETURN(base::UniqueFd connection, ensureAgentGUI(window, seams));
    request.password_stdin = o.password_stdin;
    return bridgeAgentIPCWithPassword(connection.get(), input, out, request, *seams.clock);
  }();
  base::Wipe(request.descriptor.text.data(), request.descriptor.text.size());
  return result;
}

base::Status resumeCommand(std::span<const std::string> args, int input, base::Writer& out,
                           const agentCommandSeams& seams) {
  std::string code;
  base::OptionSet options("resume", out);
  options.String("confirmation-code", &code, "", "human-compared confirmation code");
  TW_RETURN_IF_ERROR(options.Parse(args));
  if (TrimSpace(code).empty()) return base::Fail("confirmation-code required");
  auto connection = DialOwner(seams);
  if (!connection) return base::Fail(ErrPreparedGUIUnavailable);
  return bridgeAgentIPCWithPassword(connection->get(), input, out,
                                    {.operation = "resume", .confirmation_code = code},
                                    *seams.clock);
}

base::Status resumeCodeCommand(base::Writer& out, const agentCommandSeams& seams) {
  auto connection = DialOwner(seams);
  if (!connection) return base::Fail(ErrPreparedGUIUnavailable);
  SocketWriter to_owner(connection->get());
  TW_RETURN_IF_ERROR(AgentWrite(to_owner, encodeAgentIPCRequest({.operation = "resume_code"})));
  return CopyOwnerReplies(connection->get(), out, kResumeCodeReplyBound);
}

base::Status readContinuationInput(base::Reader& in, agentIPCRequest& request) {
  BufferedLineReader lines(in, kPipeBuffer);
  std::string first;
  auto token_line = lines.ReadLine(first, kPipeBuffer);
  const bool ended = !token_line && base::Is(token_line.error(), base::ErrEOF);
  const std::string_view token = TrimSpace(first);
  const bool bounded = (token_line && *token_line) || ended;
  if (!bounded || token.size() < kContinuationTokenMin || token.size() > kContinuationTokenMax ||
      HasBlankByte(token)) {
    base::Wipe(first.data(), first.size());
    return base::Fail("bounded continuation token required on standard input");
  }
  request.continuation_token = std::string(token);
  base::Wipe(first.data(), first.size());
  if (ended) return base::Ok();
  size_t total = 0;
  while (true) {
    std::string line;
    auto complete = lines.ReadLine(line, kPipeBuffer);
    const bool at_end = !complete && base::Is(complete.error(), base::ErrEOF);
    if ((!complete && !at_end) || (complete && !*complete)) {
      return base::Fail("bounded continuation request input required");
    }
    if (at_end && line.empty()) return base::Ok();
    if (request.requests.size() >= kContinuationRequestsMax) {
      return base::Fail("at most 32 continuation requests are allowed");
    }
    const std::string_view trimmed = TrimSpace(line);
    if (!trimmed.empty()) {
      total += trimmed.size();
      if (total > kContinuationRequestBytes || !oneJSONValue(trimmed)) {
        return base::Fail(ErrContinuationRequests);
      }
      request.requests.push_back(jsonrecord::Verbatim{std::string(trimmed)});
    }
    if (at_end) return base::Ok();
  }
}

base::Status continueCommand(std::span<const std::string> args, int input, base::Writer& out,
                             const agentCommandSeams& seams) {
  base::OptionSet options("continue", out);
  TW_RETURN_IF_ERROR(options.Parse(args));
  if (!options.Args().empty()) {
    return base::Fail("continue accepts the token and optional requests only on standard input");
  }
  agentIPCRequest request{.operation = "continue"};
  base::FdReader from_agent(input);
  TW_RETURN_IF_ERROR(readContinuationInput(from_agent, request));
  // Requests within their own bound may still make a line the owner would not read, and its
  // silence would end the command as if the batch had run.
  if (!FitsOwnerLine(request)) return base::Fail(ErrContinuationRequests);
  auto connection = DialOwner(seams);
  if (!connection) return base::Fail(ErrPreparedGUIUnavailable);
  SocketWriter to_owner(connection->get());
  TW_RETURN_IF_ERROR(AgentWrite(to_owner, encodeAgentIPCRequest(request)));
  return CopyOwnerReplies(connection->get(), out, kContinueReplyBound);
}

base::Result<bool> activateAgentGUIConnection(int connection) {
  SocketWriter to_owner(connection);
  if (!AgentWrite(to_owner, encodeAgentIPCRequest({.operation = "activate"}))) {
    return base::Fail(ErrGUIActivation);
  }
  base::FdReader from_owner_fd(connection);
  BufferedLineReader from_owner(from_owner_fd, kResumeCodeReplyBound);
  std::string reply;
  (void)from_owner.ReadLine(reply, kResumeCodeReplyBound);
  const agentOwnerLine answer = decodeAgentOwnerLine(reply);
  if (answer.state == "gui_visible") return true;
  if (!answer.object || answer.reason.empty()) return base::Fail(ErrGUIActivation);
  return base::Fail(answer.reason);
}

base::Result<bool> activateExistingAgentGUI(const agentCommandSeams& seams) {
  auto connection = DialOwner(seams);
  if (!connection) return false;
  return activateAgentGUIConnection(connection->get());
}

base::Result<std::string> nativeGUIExecutable(const std::string& executable, std::string_view os,
                                              int (*stat)(const char*, struct stat*)) {
  if (os != "windows") return executable;
  const size_t slash = executable.find_last_of("/\\");
  std::string base = executable.substr(slash == std::string::npos ? 0 : slash + 1);
  std::transform(base.begin(), base.end(), base.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (base == "tarnwicklinkgui.exe") return executable;
  const std::string sibling =
      executable.substr(0, slash == std::string::npos ? 0 : slash + 1) + "TarnwickLinkGUI.exe";
  struct stat st {};
  if (stat(sibling.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return sibling;
  return base::Fail(
      "native Windows GUI is unavailable; use the Windows x64 package for graphical password "
      "entry");
}

base::Result<base::UniqueFd> ensureAgentGUI(const std::vector<std::string>& window_args,
                                            const agentCommandSeams& seams) {
  TW_ASSIGN_OR_RETURN(bool shown, activateExistingAgentGUI(seams));
  if (shown) return DialOwner(seams);
  TW_ASSIGN_OR_RETURN(std::string own, seams.executable ? seams.executable() : OwnExecutable());
  TW_ASSIGN_OR_RETURN(std::string executable, nativeGUIExecutable(own, seams.os, seams.stat));
  std::vector<std::string> args = {"gui"};
  args.insert(args.end(), window_args.begin(), window_args.end());
  TW_RETURN_IF_ERROR(seams.startGUI ? seams.startGUI(executable, args)
                                    : StartDetached(executable, args));
  continuous::Clock& clock = *seams.clock;
  TW_ASSIGN_OR_RETURN(int64_t deadline, clock.After(kGUIReadyBound));
  while (true) {
    if (auto connection = DialOwner(seams)) return std::move(*connection);
    TW_ASSIGN_OR_RETURN(int64_t now, clock.Now());
    if (now >= deadline) return base::Fail(ErrGUINotReady);
    TW_RETURN_IF_ERROR(clock.SleepFor(base::Context::Background(), kGUIDialPeriod));
  }
}

}  // namespace twlink
