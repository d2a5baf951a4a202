#ifndef COMPANION_E2EE_CMD_TW_LINK_COMMANDS_AGENT_COMMANDS_H_
#define COMPANION_E2EE_CMD_TW_LINK_COMMANDS_AGENT_COMMANDS_H_

// The agent's client commands of the owner: `gui-connect` and `resume` stay running as the
// agent's pipe, `resume-code` and `continue` ask one thing and end. `gui-connect` starts the
// desktop window itself when no owner answers. Every wait (keep-alives, the lockstep answer, the
// window's start) is measured on the clock of the seams, so tests step it.

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/io.h"
#include "base/jsonrecord/tree.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "companion-e2ee/cmd/tw-link/commands/ipc_client.h"
#include "companion-e2ee/cmd/tw-link/entry.h"
#include "companion-e2ee/cmd/tw-link/owner/agent_ipc_request.h"
#include "streaming-worker/continuous/clock.h"

namespace twlink {

inline const base::Error& ErrPreparedGUIUnavailable =
    base::Sentinel("prepared Tarnwick Link GUI unavailable");
inline const base::Error& ErrGUINotReady =
    base::Sentinel("local Tarnwick Link GUI did not become ready");
inline const base::Error& ErrGUIActivation = base::Sentinel("existing GUI activation failed");
inline const base::Error& ErrAgentPasswordLine =
    base::Sentinel("bounded password line required on password-pipe");
inline const base::Error& ErrClaimChallenge = base::Sentinel("local claim challenge unavailable");
inline const base::Error& ErrContinuationRequests =
    base::Sentinel("continuation requests must be one JSON value per line");
inline const base::Error& ErrAgentRequestLine =
    base::Sentinel("agent request line exceeds its bound");

inline constexpr std::chrono::milliseconds kKeepAlivePeriod{500};
inline constexpr std::chrono::milliseconds kLockstepAnswer{100};
inline constexpr std::chrono::milliseconds kGUIDialPeriod{25};
inline constexpr std::chrono::seconds kGUIReadyBound{20};
inline constexpr size_t kResumeCodeReplyBound = 32768;
inline constexpr size_t kContinueReplyBound = 69206016;
inline constexpr size_t kPipeBuffer = 524288;
inline constexpr size_t kPasswordLineBound = 4096;
inline constexpr size_t kContinuationRequestsMax = 32;
inline constexpr size_t kContinuationRequestBytes = 49152;

// What the commands reach outside themselves, replaceable for tests.
struct agentCommandSeams {
  std::shared_ptr<continuous::Clock> clock = continuous::SystemClock();
  // The owner socket; agentIPCAddress() when empty.
  std::string socket;
  // The program's own executable as the system reports it.
  std::function<base::Result<std::string>()> executable;
  // Starts the window's program detached from the terminal, standard streams on the null
  // device, without waiting for it.
  std::function<base::Status(const std::string& executable, const std::vector<std::string>& args)>
      startGUI;
  std::string os = std::string(kTargetOS);
  int (*stat)(const char*, struct stat*) = ::stat;
};

// The commands read the agent's lines from the descriptor `input`, so that they can stop
// waiting on it once the owner has gone.
base::Status guiConnectCommand(std::span<const std::string> args, int input, base::Writer& out,
                               const agentCommandSeams& seams = {});
base::Status resumeCommand(std::span<const std::string> args, int input, base::Writer& out,
                           const agentCommandSeams& seams = {});
base::Status resumeCodeCommand(base::Writer& out, const agentCommandSeams& seams = {});
base::Status continueCommand(std::span<const std::string> args, int input, base::Writer& out,
                             const agentCommandSeams& seams = {});

// A connection to the owner, starting the window first when none answers.
base::Result<base::UniqueFd> ensureAgentGUI(const std::vector<std::string>& window_args,
                                            const agentCommandSeams& seams);
// Whether an owner answered and showed its window; its refusal as the failure.
base::Result<bool> activateExistingAgentGUI(const agentCommandSeams& seams);
base::Result<bool> activateAgentGUIConnection(int connection);
base::Result<std::string> nativeGUIExecutable(const std::string& executable, std::string_view os,
                                              int (*stat)(const char*, struct stat*));

// The pipe bridges: the plain one with its keep-alive, the lockstep one that hands over a
// password, and the lockstep request phase.
base::Status bridgeAgentIPCWithPassword(int connection, int input, base::Writer& out,
                                        const agentIPCRequest& request, continuous::Clock& clock);
base::Status bridgeAgentIPCLockstep(int connection, int input, base::Writer& out,
                                    bool password_wanted, continuous::Clock& clock);
base::Status bridgeAgentRequestsLockstep(int connection, BufferedLineReader& owner,
                                         BufferedLineReader& input, base::Writer& out);

base::Result<base::SecureBytes> readPasswordFromAgentPipe(BufferedLineReader& input);

// One owner line as the commands look at it: leniently, only the members they use.
struct agentOwnerLine {
  bool object = false;
  std::string state, challenge, reason, request_id;
  std::string operation;  // of a request line the agent sent
};
agentOwnerLine decodeAgentOwnerLine(std::string_view line);
// Reads one owner line, copying every byte to `out` as it comes; the line when it fit the
// commands' look bound, nothing for a longer one (which the agent still received whole).
base::Result<std::optional<std::string>> copyAgentOwnerLine(BufferedLineReader& owner,
                                                            base::Writer& out);

// `continue`'s standard input: the token line, then the request lines, into `request`.
base::Status readContinuationInput(base::Reader& in, agentIPCRequest& request);

// The text of the member `request_id`, empty when missing or not text.
std::string requestID(const jsonrecord::Tree& object);

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_COMMANDS_AGENT_COMMANDS_H_
