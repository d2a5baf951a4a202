#ifndef COMPANION_E2EE_CMD_TW_LINK_COMMANDS_PRODUCT_CONNECT_H_
#define COMPANION_E2EE_CMD_TW_LINK_COMMANDS_PRODUCT_CONNECT_H_

// `product-connect`: a person at a terminal connects the link program to a Companion product by
// its public ConnectionInfo, a one-time Wormhole invitation, or its Computer ID with a temporary
// password, reviews the Companion's identity and security code there, and the process then stays
// as the window-less owner of that one session until it ends or the process is told to stop.

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/io.h"
#include "base/result.h"
#include "companion-e2ee/cmd/tw-link/commands/ipc_client.h"
#include "companion-e2ee/cmd/tw-link/gui/gui_launcher.h"
#include "companion-e2ee/csplinkruntime/local_package.h"
#include "companion-e2ee/csplinkruntime/product_connect.h"

namespace twlink {

inline const base::Error& ErrProductConnectUsage = base::Sentinel(
    "product-connect requires ConnectionInfo, Wormhole code, or Companion ID with one Relay/LAN "
    "address and owner-only password file");
inline const base::Error& ErrProductConnectTerminal =
    base::Sentinel("product-connect requires an interactive local terminal");
inline const base::Error& ErrConnectionInfoFile =
    base::Sentinel("bounded regular ConnectionInfo file required");
inline const base::Error& ErrConnectionInfoUnavailable =
    base::Sentinel("ConnectionInfo file unavailable");
inline const base::Error& ErrConnectionInfoText =
    base::Sentinel("ConnectionInfo copy text required");
inline const base::Error& ErrProductPasswordFile =
    base::Sentinel("owner-only temporary Companion password unavailable");
inline const base::Error& ErrProductInvitationFile =
    base::Sentinel("owner-only Companion invitation code unavailable");
inline const base::Error& ErrProductSessionIdentity =
    base::Sentinel("product Link session identity unavailable");
inline const base::Error& ErrProductSASComparison =
    base::Sentinel("product SAS comparison unavailable");
inline const base::Error& ErrSecurityCodeReview = base::Sentinel("security code review cancelled");
inline const base::Error& ErrRecoveryPrompt =
    base::Sentinel("product prepared recovery prompt unavailable");
inline const base::Error& ErrRecoveryCandidate =
    base::Sentinel("product prepared recovery candidate rejected");

inline constexpr std::string_view kPassphrasePrompt = "TW Link Vault passphrase: ";
inline constexpr std::string_view kReviewQuestion =
    "Compare it with the Companion code if desired, then type CONTINUE: ";
inline constexpr std::string_view kProductReadyLine =
    "Product E2EE connected; private local IPC is ready.";
inline constexpr std::string_view kReconciledLine =
    "Interrupted enrollment reconciliation completed. Obtain fresh ConnectionInfo and connect "
    "again.";
inline constexpr size_t kMaxConnectionInfoFile = 262144;
inline constexpr size_t kMaxProductSecretFile = 128;
inline constexpr size_t kTerminalBuffer = 4096;
inline constexpr size_t kMaxAgentName = 80;

// The options after the rules on their combination; the agent name comes trimmed.
struct productConnectOptions {
  std::string connectionInfoFile;
  std::string lan;
  std::string computerID;
  std::string passwordFile;
  std::string wormholeCodeFile;
  std::string agentName;
};

// The options of `args` (parse messages and help on `out`), or ErrProductConnectUsage for a
// combination, a positional argument or an agent name the command does not take. A help request
// returns base::ErrHelp.
base::Result<productConnectOptions> parseProductConnectOptions(std::span<const std::string> args,
                                                               base::Writer& out);

// The public copy text of the regular file at `path`, without the white space around it.
base::Result<base::SecureBytes> readPublicProductConnectionInfo(std::string_view path);

// A password file's one line feed at the end, then one carriage return before it, dropped.
void trimPasswordFileLineEnding(base::SecureBytes& password);

// The security-code review at the terminal: the four review lines and the question on `out`, and
// one answer line from `answers`, accepted only as CONTINUE.
csplinkruntime::ProductComparison compareProductSASWithArm(BufferedLineReader* answers,
                                                           base::Writer& out);

// The reconciliation question for interrupted enrolments; yes only for "RECONCILE ALL N".
csplinkruntime::ProductPreparedRecoveryDecision chooseProductPreparedRecovery(
    BufferedLineReader* answers, base::Writer* out);

// The command's steps that reach the network, the package's files or standard error, so that a
// test can put its own in their place.
struct productConnectCommandSeams {
  // The routes by Computer ID with a password, by an invitation's relay and on the LAN.
  std::shared_ptr<companionProductRoutes> routes;
  // The ConnectionInfo route: fills in the packaged release, connects with `config` and serves
  // the product session to `on_session` until the owner's session or `ctx` ends.
  std::function<base::Status(const base::Context& ctx, csplinkruntime::ProductConnectConfig& config,
                             const twlinkproducts::productSessionCallback& on_session)>
      connectByConnectionInfo;
  // The Wormhole mailbox invitations are received from; empty: the Wormhole client's default.
  std::string mailbox;
  // The store root whose passphrase file names the vault's passphrase, and where the owner's
  // settings live.
  std::string storeRoot;
  // Where the diagnostic lines of the ConnectionInfo route go.
  base::Writer* diagnostics = nullptr;
  std::shared_ptr<continuous::Clock> clock;
};
// The program's own: the package's routes, the default mailbox and store root, and standard
// error.
productConnectCommandSeams programProductConnectSeams();

// The command: `terminal` is the descriptor of the process's standard input, `out` its standard
// output.
base::Status productConnect(std::span<const std::string> args, int terminal, base::Writer& out);
base::Status productConnectWith(std::span<const std::string> args, int terminal, base::Writer& out,
                                const productConnectCommandSeams& seams);

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_COMMANDS_PRODUCT_CONNECT_H_
