#ifndef COMPANION_E2EE_INTERNAL_MCPCONFIG_MCPCONFIG_H_
#define COMPANION_E2EE_INTERNAL_MCPCONFIG_MCPCONFIG_H_

// The link program's entry `tarnix` in the user-level configurations of three outside AI tools
// (Claude Code, Codex, OpenCode): found, inspected, planned, confirmed and written. An edit never
// touches another entry or setting: it is planned in full first, checked to change nothing but
// the entry, shown to the person as a German summary, and written under a lock file with a
// protected backup, a temporary file and an atomic rename, then read back. Every call reads the
// file again; nothing is kept between calls. The MCP configuration dialog is the one user.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "companion-e2ee/internal/mcpconfig/config_file.h"

namespace mcpconfig {

// The name of the entry in every tool's configuration.
inline constexpr std::string_view kEntryName = "tarnix";

// One outside tool and where its configuration lives.
struct Client {
  std::string ID;       // "claude", "codex" or "opencode"; also its program's name
  std::string Label;    // "Claude Code", "Codex", "OpenCode"
  std::string Path;     // the configuration file
  std::string Format;   // "json", "toml" or "jsonc"
  std::string Section;  // the top-level key of the MCP servers
  bool Detected = false;
  std::string Detection;  // German status text of the discovery
};

// An edit planned, shown and then applied.
struct Plan {
  ::mcpconfig::Client Client;
  std::string Action;  // "register" or "remove"
  std::string Summary;
  bool Changed = false;  // the edit changes the decoded document
  std::string before;
  std::string after;
  bool existed = false;
  FileIdentity identity;
};

struct Result {
  bool Changed = false;  // the file was replaced
  std::string Backup;    // empty when the file did not exist before
};

struct Inspection {
  ::mcpconfig::Client Client;
  std::string State;  // "absent", "update", "disabled" or "current"
  std::string Text;
  bool Exists = false;
  std::string Command;  // the entry's start program
};

// Carried by errors of Apply once the backup exists, which is kept in every case.
struct BackupKept : base::ErrorDetail {
  explicit BackupKept(std::string path) : path(std::move(path)) {}
  std::string path;
};

inline const base::Error& ErrNoHome = base::Sentinel("Benutzerverzeichnis nicht verfügbar");
inline const base::Error& ErrBusy =
    base::Sentinel("Konfiguration wird bereits bearbeitet; später erneut prüfen");
inline const base::Error& ErrChangedSincePreview = base::Sentinel(
    "Konfiguration hat sich seit der Vorschau geändert; bitte erneut prüfen und bestätigen");

// The three tools in their fixed order.
base::Result<std::vector<Client>> Discover();

base::Result<Inspection> Inspect(const Client& client, std::string_view executable);

base::Result<Plan> Prepare(const Client& client, std::string_view executable,
                           std::string_view action);

// `confirm` receives the plan's summary and says whether the person agreed.
base::Result<Result> Apply(const Plan* plan,
                           const std::function<bool(const std::string&)>& confirm);

}  // namespace mcpconfig

#endif  // COMPANION_E2EE_INTERNAL_MCPCONFIG_MCPCONFIG_H_
