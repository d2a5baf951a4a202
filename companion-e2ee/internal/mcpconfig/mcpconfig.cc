/*
 * Finds the configuration files of three agent programs and registers or removes one named MCP
 * entry in them. Discover yields the clients, Inspect reports the state of the entry, Prepare
 * computes the complete new text without writing, and Apply carries out that plan once it is
 * confirmed. The plan holds the bytes and identity of the file as read, and Apply refuses to go on
 * if the file no longer matches them. Writing goes through a lock file, a verified backup and a
 * temporary file that is renamed over the configuration.
 */
#include "companion-e2ee/internal/mcpconfig/mcpconfig.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <utility>

#include "base/primitives/hash.h"
#include "companion-e2ee/internal/mcpconfig/config_edit.h"

namespace mcpconfig {
namespace {

// An unset variable and an empty one both give "", so callers treat them alike.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

std::optional<std::string> HomeDirectory() {
  if (std::string home = Env("HOME"); !home.empty()) return home;
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buffer[4096];
  // getpwuid_r returns 0 even if the user has no entry and then leaves found null, so both are
  // tested. The directory string lies in the local buffer and has to be copied out before
  // returning.
  if (getpwuid_r(getuid(), &pw, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

bool Exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling symbolic link still counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

bool OnSearchPath(const std::string& program) {
  const std::string path = Env("PATH");
  size_t pos = 0;
  // Each round moves pos one past the end of the element, so the last one ends the loop: for
  // "/a:/b" pos goes 0, 3, 6, and 6 exceeds the size of 5.
  while (pos <= path.size()) {
    const size_t colon = path.find(':', pos);
    const size_t end = colon == std::string::npos ? path.size() : colon;
    const std::string dir = path.substr(pos, end - pos);
    pos = end + 1;
    // An empty element would mean the current directory, which says nothing about the person's
    // installed tools.
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + program;
    struct stat st {};
    // Directories can carry the execute bit too, hence the test for a regular file. stat follows
    // links, so a linked program is found.
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return true;
    }
  }
  return false;
}

// The path must contain a slash; Prepare makes sure of it by requiring an absolute one.
// "/a/b.toml" gives "/a", and "/b.toml" gives "/" instead of an empty string.
std::string Directory(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// Prepare compares documents through this to see whether anything but the entry differs. A section
// left empty is dropped as well, otherwise the first registration in a file without the section
// would look like a foreign change: {} and a document whose section holds just the entry both
// reduce to {}.
Json WithoutEntry(const Client& client, Json document) {
  const auto it = document.find(client.Section);
  if (it != document.end() && it->is_object()) {
    it->erase(std::string(kEntryName));
    if (it->empty()) document.erase(it);
  }
  return document;
}

// Builds the text the person confirms. The entry must be set unless the action is "remove",
// because its command is read without a check.
std::string Summary(const Plan& plan, const std::optional<Json>& old_entry,
                    const std::optional<Json>& entry, std::string_view executable) {
  std::string text = "In " + plan.Client.Label + " ";
  if (plan.Action == "remove") {
    text +=
        "ausschließlich tarnix entfernen. TW Link und laufende Verbindungen werden nicht "
        "beendet.";
  } else {
    text += old_entry ? "den lokalen MCP-Eintrag tarnix aktualisieren"
                      : "den lokalen MCP-Eintrag tarnix hinzufügen";
    text += ".\nStartprogramm: " + commandOf(*entry) + "\nStartargumente: mcp";
    if (old_entry) {
      // The old program is named only where it is known and differs, so that the person sees which
      // program gets replaced.
      if (const std::string old = commandOf(*old_entry); !old.empty() && old != executable) {
        text += "\nBisheriges Startprogramm: " + old;
      }
      const auto enabled = old_entry->find("enabled");
      if (enabled != old_entry->end() && *enabled == false) {
        text += "\nDer bisher deaktivierte Eintrag wird aktiviert.";
      }
    }
  }
  text += "\nKonfiguration: " + plan.Client.Path +
          "\nVorher wird eine geschützte Sicherung angelegt. Andere Einstellungen bleiben "
          "unverändert. Der Agent muss eventuell neu geladen werden.";
  return text;
}

// The file is as the plan read it.
base::Status Unchanged(const Plan& plan) {
  auto now = readConfig(plan.Client.Path);
  // Identity is compared only for an existing file. A different file with the same bytes still
  // counts as changed.
  if (!now || now->exists != plan.existed || now->bytes != plan.before ||
      (now->exists && now->identity != plan.identity)) {
    return base::Fail(ErrChangedSincePreview);
  }
  return base::Ok();
}

// Removes a file when Apply returns, unless it was released.
class RemoveOnReturn {
 public:
  explicit RemoveOnReturn(std::string path) : path_(std::move(path)) {}
  ~RemoveOnReturn() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  // A copy would unlink the same path a second time.
  RemoveOnReturn(const RemoveOnReturn&) = delete;
  RemoveOnReturn& operator=(const RemoveOnReturn&) = delete;
  void Release() { path_.clear(); }

 private:
  std::string path_;
};

// Keeps the message and the original error but attaches the backup's path, so the caller can tell
// the person where it is. Without a backup the error passes through untouched.
base::Error WithBackup(const base::Error& err, const std::string& backup) {
  if (backup.empty()) return err;
  return base::Error(err.Message(), err, std::make_shared<BackupKept>(backup));
}

// The backup of the old bytes, read back and compared by digest before anything else is written.
base::Result<std::string> protectFile(const Plan& plan, std::string& made) {
  const std::string dir = Directory(plan.Client.Path);
  TW_ASSIGN_OR_RETURN(const std::string name,
                      RandomName(BaseName(plan.Client.Path) + ".tarnix-backup-"));
  const std::string path = dir + "/" + name;
  auto fd = CreateOwnerOnly(path);
  if (!fd) return base::Fail("Geschützte Sicherung nicht möglich");
  // Set as soon as the file exists and before it is written, so a failure further down still
  // reports the file left behind.
  made = path;
  if (!WriteAndClose(std::move(*fd), plan.before)) {
    return base::Fail("Sicherung unvollständig; Konfiguration unverändert");
  }
  auto back = readConfig(path);
  const auto digest = [](std::string_view bytes) {
    return primitives::Sha256(
        base::ByteSpan(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  };
  if (!back || !back->exists || digest(back->bytes) != digest(plan.before)) {
    return base::Fail("Sicherung nicht bestätigt; Konfiguration unverändert");
  }
  return path;
}

base::Status replaceFile(const Plan& plan, const std::string& temporary) {
  // rename replaces the target in one step, so a reader finds either the old file or the new one,
  // never a half-written one.
  if (rename(temporary.c_str(), plan.Client.Path.c_str()) != 0) {
    return base::Fail(
        "Konfiguration konnte nicht atomar ersetzt werden; Sicherung bleibt erhalten");
  }
  SyncDirectory(Directory(plan.Client.Path));
  auto back = readConfig(plan.Client.Path);
  if (!back || !back->exists || back->bytes != plan.after) {
    return base::Fail(
        "Konfiguration nach dem Schreiben nicht bestätigt; Sicherung bleibt erhalten");
  }
  return base::Ok();
}

base::Result<Result> ApplyLocked(const Plan& plan, std::string& backup) {
  // The plan may have waited for confirmation for any length of time, so the file is compared
  // again before anything is written.
  TW_RETURN_IF_ERROR(Unchanged(plan));
  if (plan.existed) {
    // On failure the macro returns before assigning, and backup keeps what protectFile stored
    // through its reference.
    TW_ASSIGN_OR_RETURN(backup, protectFile(plan, backup));
  }
  TW_ASSIGN_OR_RETURN(const std::string name, RandomName(".tarnix-config-"));
  // In the same directory as the configuration, because rename cannot cross file systems.
  const std::string temporary = Directory(plan.Client.Path) + "/" + name;
  auto fd = CreateOwnerOnly(temporary);
  if (!fd) return base::Fail("Temporäre Konfiguration nicht möglich");
  // Created after the file, so a failed creation does not unlink something this call did not make.
  RemoveOnReturn stale(temporary);
  if (!WriteAndClose(std::move(*fd), plan.after)) {
    return base::Fail("Neue Konfiguration konnte nicht sicher geschrieben werden");
  }
  // Writing the backup and the temporary file took time, so edits made meanwhile are caught here,
  // just before the old file is replaced.
  TW_RETURN_IF_ERROR(Unchanged(plan));
  TW_RETURN_IF_ERROR(replaceFile(plan, temporary));
  stale.Release();
  return Result{.Changed = true, .Backup = backup};
}

}  // namespace

base::Result<std::vector<Client>> Discover() {
  const auto home = HomeDirectory();
  if (!home) return base::Fail(ErrNoHome);
  std::vector<Client> clients = {
      {"claude", "Claude Code", *home + "/.claude.json", "json", "mcpServers"},
      {"codex", "Codex", "", "toml", "mcp_servers"},
      {"opencode", "OpenCode", "", "jsonc", "mcp"},
  };
  // These references hold only while the vector is not resized.
  Client& claude = clients[0];
  Client& codex = clients[1];
  Client& opencode = clients[2];
  const std::string codex_home = Env("CODEX_HOME");
  codex.Path = (codex_home.empty() ? *home + "/.codex" : codex_home) + "/config.toml";
  const std::string opencode_config = Env("OPENCODE_CONFIG");
  const std::string xdg = Env("XDG_CONFIG_HOME");
  opencode.Path = !opencode_config.empty()
                      ? opencode_config
                      : (xdg.empty() ? *home + "/.config" : xdg) + "/opencode/opencode.json";
  // From here to the detection loop, a non-empty Detection means that the client is ruled out, and
  // the later steps skip it.
  if (!Env("CLAUDE_CONFIG_DIR").empty()) {
    claude.Detection = "Eigenes CLAUDE_CONFIG_DIR: automatische Änderung nicht unterstützt";
  }
  for (Client& client : clients) {
    if (client.Detection.empty() && !client.Path.starts_with('/')) {
      client.Detection = "Konfigurationspfad ist nicht absolut";
    }
  }
  // A path named by OPENCODE_CONFIG is used as it is; only the default location is searched for
  // both spellings.
  if (opencode.Detection.empty() && opencode_config.empty()) {
    std::string variant = opencode.Path;
    // Five is the length of ".json", so "opencode.json" becomes "opencode.jsonc".
    if (variant.ends_with(".json")) variant.resize(variant.size() - 5);
    variant += ".jsonc";
    const bool plain = Exists(opencode.Path);
    if (Exists(variant)) {
      if (plain) {
        opencode.Detection =
            "JSON und JSONC vorhanden: bitte erst die verwendete Konfiguration klären";
      } else {
        // With neither file present the path stays on the ".json" name.
        opencode.Path = variant;
      }
    }
  }
  for (Client& client : clients) {
    if (!client.Detection.empty()) continue;
    if (OnSearchPath(client.ID)) {
      client.Detected = true;
      client.Detection = "Programm gefunden";
    }
    if (Exists(client.Path)) {
      client.Detected = true;
      // A program found on the search path keeps its message, as it was set first.
      if (client.Detection.empty()) client.Detection = "Konfiguration vorhanden";
    }
    // The app bundle is a last resort, tried when neither a program on the search path nor a
    // configuration was found.
    if (client.ID == "codex" && !client.Detected) {
      for (const std::string& app :
           {std::string("/Applications/Codex.app"), *home + "/Applications/Codex.app"}) {
        if (Exists(app)) {
          client.Detected = true;
          client.Detection = "Codex-App gefunden";
          break;
        }
      }
    }
    if (client.Detection.empty()) client.Detection = "Nicht gefunden";
  }
  return clients;
}

base::Result<Inspection> Inspect(const Client& client, std::string_view executable) {
  TW_ASSIGN_OR_RETURN(const ConfigBytes file, readConfig(client.Path));
  TW_ASSIGN_OR_RETURN(const Json document, decode(client, file.bytes));
  TW_ASSIGN_OR_RETURN(const Json section, sectionOf(client, document));
  Inspection out{.Client = client, .State = "absent", .Text = "Noch nicht eingerichtet"};
  const auto it = section.find(std::string(kEntryName));
  if (it == section.end()) return out;
  if (!it->is_object()) return base::Fail("Vorhandener MCP-Eintrag ist ungültig");
  out.Exists = true;
  out.Command = commandOf(*it);
  // Tested before the comparison, so an entry switched off on purpose is not reported as an
  // outdated one. Only a literal false counts; a missing member means enabled.
  const auto enabled = it->find("enabled");
  if (enabled != it->end() && *enabled == false) {
    out.State = "disabled";
    out.Text = "Bewusst deaktiviert; Aktivierung nur nach Bestätigung";
  } else if (*it == desiredEntry(client, executable, *it)) {
    out.State = "current";
    out.Text = "Bereits eingerichtet";
  } else {
    out.State = "update";
    out.Text = "Vorhandene Registrierung prüfen / aktualisieren";
  }
  return out;
}

base::Result<Plan> Prepare(const Client& client, std::string_view executable,
                           std::string_view action) {
  if (action != "register" && action != "remove") {
    return base::Fail("Unbekannte Registrierungsaktion");
  }
  // Directory relies on the slash in the configuration path.
  if (!client.Path.starts_with('/') || !executable.starts_with('/')) {
    return base::Fail("Absolute Programm- und Konfigurationspfade erforderlich");
  }
  TW_ASSIGN_OR_RETURN(ConfigBytes file, readConfig(client.Path));
  TW_ASSIGN_OR_RETURN(const Json document, decode(client, file.bytes));
  TW_ASSIGN_OR_RETURN(const Json section, sectionOf(client, document));
  Plan plan{.Client = client,
            .Action = std::string(action),
            .before = std::move(file.bytes),
            .existed = file.exists,
            .identity = file.identity};
  std::optional<Json> old_entry;
  if (const auto it = section.find(std::string(kEntryName)); it != section.end()) {
    if (!it->is_object()) return base::Fail("Vorhandener Eintrag ist ungültig");
    old_entry = *it;
  }
  // Stays empty for "remove", which is how the editors are told to delete the entry.
  std::optional<Json> entry;
  if (action == "register") {
    if (old_entry) {
      // An entry under the same name that points to a remote server belongs to something else and
      // is not converted. A null url does not count as one. Removal skips this test.
      const auto url = old_entry->find("url");
      const auto type = old_entry->find("type");
      if ((url != old_entry->end() && !url->is_null()) ||
          (type != old_entry->end() && (*type == "remote" || *type == "http" || *type == "sse"))) {
        return base::Fail(
            "Namenskonflikt mit nicht lokalem MCP-Server; keine automatische Umstellung");
      }
    }
    // The old entry goes in as the base, or an empty object if there is none.
    entry = desiredEntry(client, executable, old_entry.value_or(Json::object()));
  }
  TW_ASSIGN_OR_RETURN(plan.after, client.Format == "toml"
                                      ? editTOML(client, plan.before, entry)
                                      : editDocument(client, plan.before, entry));
  // Nothing but the entry may differ, whatever the editor did to the text.
  TW_ASSIGN_OR_RETURN(const Json before, decode(client, plan.before));
  TW_ASSIGN_OR_RETURN(const Json after, decode(client, plan.after));
  if (WithoutEntry(client, before) != WithoutEntry(client, after)) {
    return base::Fail("Bearbeitung würde fremde Einstellungen verändern; keine Änderung");
  }
  // Compares decoded values, not bytes, so removing an entry that is not there gives a plan
  // without a change, and Apply then returns without asking.
  plan.Changed = before != after;
  plan.Summary = Summary(plan, old_entry, entry, executable);
  return plan;
}

// Nothing on disk is touched before the confirmation. A missing callback counts as a refusal.
base::Result<Result> Apply(const Plan* plan,
                           const std::function<bool(const std::string&)>& confirm) {
  if (plan == nullptr) return base::Fail("Änderungsplan fehlt");
  if (!plan->Changed) return Result{};
  if (!confirm || !confirm(plan->Summary)) {
    return base::Fail("Änderung nicht bestätigt; Konfiguration unverändert");
  }
  // The lock file lies beside the configuration, so the directory has to exist first.
  if (!MakeDirectories(Directory(plan->Client.Path))) {
    return base::Fail("Konfigurationsverzeichnis nicht verfügbar");
  }
  const std::string lock = plan->Client.Path + ".tarnix.lock";
  if (!CreateOwnerOnly(lock)) return base::Fail(ErrBusy);
  // Built only once the lock was created, so a call that ends with ErrBusy leaves the other
  // holder's lock in place.
  RemoveOnReturn unlock(lock);
  // Lives out here so that the path survives a failure inside ApplyLocked and can be added to the
  // error.
  std::string backup;
  auto result = ApplyLocked(*plan, backup);
  if (!result) return base::Fail(WithBackup(result.error(), backup));
  return result;
}

}  // namespace mcpconfig
