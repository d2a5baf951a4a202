/*
 * Works out what an MCP client's configuration holds and how its text should change. For
 * comparison, decode turns the bytes into values, sectionOf picks the servers, and desiredEntry
 * builds the wanted entry on top of the existing one. For the change itself, editDocument (JSON)
 * and editTOML go back to the original bytes rather than to the decoded values, so text outside
 * the entry keeps its form. Each step reports its failure with its own sentinel.
 */
#include "companion-e2ee/internal/mcpconfig/config_edit.h"

#include <sys/stat.h>

#include <utility>

#include "companion-e2ee/internal/mcpconfig/jwcc.h"
#include "companion-e2ee/internal/mcpconfig/toml_entry.h"

namespace mcpconfig {
namespace {

const base::Error& ErrTomlInvalid =
    base::Sentinel("TOML-Konfiguration ist ungültig; keine Änderung");
const base::Error& ErrJsonInvalid =
    base::Sentinel("JSON-Konfiguration ist ungültig; keine Änderung");
const base::Error& ErrNotStandardJson =
    base::Sentinel("Claude-Konfiguration ist kein gültiges JSON");
const base::Error& ErrDuplicateKeys =
    base::Sentinel("Doppelte Konfigurationsschlüssel; keine Änderung");
const base::Error& ErrNotObject = base::Sentinel("Konfiguration muss ein Objekt sein");
const base::Error& ErrSectionNotObject =
    base::Sentinel("MCP-Bereich ist kein Objekt; keine Änderung");
const base::Error& ErrNotEditable = base::Sentinel("JSON-Konfiguration nicht bearbeitbar");
const base::Error& ErrSectionNotAddable = base::Sentinel("MCP-Bereich nicht anlegbar");
const base::Error& ErrEntryNotRemovable = base::Sentinel("MCP-Eintrag nicht entfernbar");
const base::Error& ErrEntryNotAddable = base::Sentinel("MCP-Eintrag nicht anlegbar");
const base::Error& ErrTomlEntry = base::Sentinel("MCP-TOML-Eintrag nicht erzeugbar");

// An RFC 6901 reference token.
std::string PointerToken(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// stat follows links, so a link and its target count as the same file. If either path can't be
// looked at, the answer is false.
bool SameFile(const std::string& a, std::string_view b) {
  struct stat sa {
  }, sb{};
  return stat(a.c_str(), &sa) == 0 && stat(std::string(b).c_str(), &sb) == 0 &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

base::Result<Json> decode(const Client& client, std::string_view bytes) {
  if (Blank(bytes)) return Json::object();
  Json document;
  if (client.Format == "toml") {
    auto decoded = DecodeToml(bytes);
    if (!decoded) return base::Fail(ErrTomlInvalid);
    document = std::move(*decoded);
  } else {
    auto parsed = JwccDocument::Parse(std::string(bytes));
    if (!parsed) return base::Fail(ErrJsonInvalid);
    // Comments and trailing commas parse in either case; a client whose format is exactly "json"
    // is refused them here.
    if (client.Format == "json" && !parsed->standard()) return base::Fail(ErrNotStandardJson);
    auto decoded = parsed->Decode();
    // Once the text has parsed, a repeated member name is what makes Decode fail.
    if (!decoded) return base::Fail(ErrDuplicateKeys);
    document = std::move(*decoded);
  }
  if (!document.is_object()) return base::Fail(ErrNotObject);
  return document;
}

base::Result<Json> sectionOf(const Client& client, const Json& document) {
  const auto it = document.find(client.Section);
  if (it == document.end()) return Json::object();
  if (!it->is_object()) return base::Fail(ErrSectionNotObject);
  return *it;
}

std::string commandOf(const Json& entry) {
  if (!entry.is_object()) return "";
  const auto it = entry.find("command");
  if (it == entry.end()) return "";
  const Json* first = &*it;
  // The command may be an array of program and arguments, as desiredEntry writes it for
  // "opencode"; its first element is the program.
  if (it->is_array()) {
    if (it->empty()) return "";
    first = &(*it)[0];
  }
  if (!first->is_string()) return "";
  const std::string& text = first->get_ref<const std::string&>();
  // A relative command gives "", which desiredEntry takes as no earlier program to keep.
  return text.starts_with('/') ? text : "";
}

Json desiredEntry(const Client& client, std::string_view executable, const Json& existing) {
  // Starting from a copy carries over keys this function doesn't know, such as environment
  // settings.
  Json entry = existing.is_object() ? existing : Json::object();
  std::string program(executable);
  // The person may have written the same program under another path (a link, say); a path
  // that still names it is theirs to keep.
  if (const std::string old = commandOf(existing); !old.empty() && SameFile(old, executable)) {
    program = old;
  }
  // Noted now because "enabled" is written at the end just for entries that had it or for
  // "opencode"; an entry switched off with false comes back as true.
  const bool had_enabled = entry.contains("enabled");
  if (client.ID == "opencode") {
    entry["type"] = "local";
    entry["command"] = Json::array({program, "mcp"});
    // This form holds "mcp" inside the command array, so an "args" left from before would be a
    // second argument list.
    entry.erase("args");
  } else {
    entry["command"] = program;
    entry["args"] = Json::array({"mcp"});
    if (client.ID == "claude") entry["type"] = "stdio";
  }
  if (had_enabled || client.ID == "opencode") entry["enabled"] = true;
  return entry;
}

base::Result<std::string> editDocument(const Client& client, std::string_view bytes,
                                       const std::optional<Json>& entry) {
  // The parser needs a value, so blank input starts as an empty object.
  auto parsed = JwccDocument::Parse(Blank(bytes) ? std::string("{}\n") : std::string(bytes));
  if (!parsed) return base::Fail(ErrNotEditable);
  JwccDocument doc = std::move(*parsed);
  const std::string section = "/" + PointerToken(client.Section);
  if (doc.Find(section) == nullptr) {
    // With no section there is nothing to remove, and the input goes back byte for byte, even when
    // blank.
    if (!entry) return std::string(bytes);
    if (!doc.ApplyPatch(
            Json::array({{{"op", "add"}, {"path", section}, {"value", Json::object()}}}))) {
      return base::Fail(ErrSectionNotAddable);
    }
  }
  // A name is escaped before it joins the pointer, so "a/b" becomes the one token "a~1b" and not
  // two levels.
  const std::string pointer = section + "/" + PointerToken(kEntryName);
  // An old entry is removed and the new one added, not replaced in place, so it ends up as the
  // last member of its section.
  if (doc.Find(pointer) != nullptr &&
      !doc.ApplyPatch(Json::array({{{"op", "remove"}, {"path", pointer}}}))) {
    return base::Fail(ErrEntryNotRemovable);
  }
  if (entry &&
      !doc.ApplyPatch(Json::array({{{"op", "add"}, {"path", pointer}, {"value", *entry}}}))) {
    return base::Fail(ErrEntryNotAddable);
  }
  return doc.text();
}

base::Result<std::string> editTOML(const Client& client, std::string_view bytes,
                                   const std::optional<Json>& entry) {
  // Replacing and removing begin alike, by cutting the old tables; a replacement is then appended
  // at the end of the text.
  std::string out = WithoutEntryTables(bytes, client.Section, kEntryName);
  if (entry) {
    auto lines = EncodeEntry(client.Section, kEntryName, *entry);
    if (!lines) return base::Fail(ErrTomlEntry);
    // Ends a last line that has no newline, or leaves a blank line when it has one.
    out += "\n";
    out += *lines;
  }
  return out;
}

}  // namespace mcpconfig
