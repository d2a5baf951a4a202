#ifndef COMPANION_E2EE_CMD_TW_LINK_WINDOW_MCP_DIALOG_H_
#define COMPANION_E2EE_CMD_TW_LINK_WINDOW_MCP_DIALOG_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "companion-e2ee/internal/mcpconfig/mcpconfig.h"

// The dialog in which the person registers the link program as the MCP server `tarnix` in an
// outside AI tool's user configuration, as a model of its controls. It only shows what
// `mcpconfig` finds and plans, and asks for consent: every file is read and written there. The
// view (mcp_dialog_view.h) draws these controls; the program shows it in a window of its own.
namespace twlink {

inline constexpr std::string_view kMCPDialogTitle = "Mit KI-Agenten verbinden · MCP";
inline constexpr float kMCPDialogWidth = 680;
inline constexpr float kMCPDialogHeight = 520;
inline constexpr std::string_view kMCPDialogIntro =
    "Nur lokale Benutzerkonfigurationen werden geprüft. Keine Agenteninstallation und keine "
    "Änderung ohne Ihre Zustimmung.";
inline constexpr std::string_view kMCPDialogNote =
    "Registrierungsname: tarnix. Nur dieser Eintrag wird verwaltet. Projekt- und "
    "organisationsverwaltete Einstellungen bleiben unberührt und können die "
    "Benutzerkonfiguration übersteuern.";
inline constexpr std::string_view kMCPRegister = "Einrichten / Aktualisieren";
inline constexpr std::string_view kMCPRemove = "Registrierung entfernen …";
inline constexpr std::string_view kMCPRefresh = "Erneut prüfen";
inline constexpr std::string_view kMCPPlaceholder = "(Select one)";
inline constexpr std::string_view kMCPConfirmTitle = "Konfigurationsänderung bestätigen";
inline constexpr std::string_view kMCPNoChange = "Keine Änderung erforderlich.";
inline constexpr std::string_view kMCPCancelled = "Abgebrochen. Keine Konfigurationsänderung.";
inline constexpr std::string_view kMCPSaved =
    "Konfiguration gespeichert und erneut geprüft. Bitte den Agenten bei Bedarf neu laden. TW "
    "Link muss für MCP laufen.";

// The summary of a planned edit, waiting for the person's answer.
struct mcpConfirmation {
  std::string action;  // "register" or "remove"
  std::string summary;
  std::string confirm;  // the confirm button's label
  std::string dismiss = "Abbrechen";
};

// The controls' state, read and changed on the UI thread only.
struct mcpDialogControls {
  std::vector<std::string> labels;
  int selected = -1;  // into labels; -1 shows the placeholder
  bool choiceEnabled = true;
  std::string status;
  bool registerEnabled = false;
  bool removeEnabled = false;
  std::string result;
  std::optional<mcpConfirmation> confirmation;
};

struct mcpDialogOptions {
  // The running program's absolute path, or why it is unknown.
  base::Result<std::string> executable = base::Fail("not determined");
  // Runs the write off the UI thread.
  std::function<void(std::function<void()>)> runTask;
  // Hands work to the UI thread.
  std::function<void(std::function<void()>)> post;
  // The tools and their configurations; `mcpconfig::Discover` unless a test says otherwise.
  std::function<base::Result<std::vector<mcpconfig::Client>>()> discover = mcpconfig::Discover;
};

class mcpDialog : public std::enable_shared_from_this<mcpDialog> {
 public:
  // Builds the dialog and runs its first check. A write still running when the dialog is gone
  // finishes, and its outcome is dropped.
  static std::shared_ptr<mcpDialog> open(mcpDialogOptions options);

  mcpDialogControls& controls() { return controls_; }

  // The person's actions, on the UI thread.
  void refresh();
  void select(std::string_view label);
  void press(std::string_view action);  // "register" or "remove"
  void answerConfirmation(bool confirmed);

 private:
  explicit mcpDialog(mcpDialogOptions options) : options_(std::move(options)) {}
  void applied(const base::Result<mcpconfig::Result>& result);

  const mcpDialogOptions options_;
  mcpDialogControls controls_;
  std::vector<mcpconfig::Client> clients_;
  std::optional<mcpconfig::Client> client_;  // the selected one
  std::optional<mcpconfig::Plan> plan_;      // shown for confirmation
};

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_WINDOW_MCP_DIALOG_H_
