/*
 * Feeds arbitrary bytes to the parser and, for text that parses and decodes, compares each edit of
 * the text with the same edit made on the decoded tree. The entry point picks the places to edit,
 * Patch builds the expected tree beside a fresh copy of the document, and Check compares the two.
 * A mismatch traps, which the fuzzer reports as a crash.
 */
#include <cstddef>
#include <cstdint>
#include <string>

#include "companion-e2ee/internal/mcpconfig/jwcc.h"

using mcpconfig::JwccDocument;
using Json = jsonrecord::SortedTree;

namespace {

// Every operation here applies, and changes the decoded value by what it names only.
void Check(const JwccDocument& doc, bool ok, const Json& expected) {
  // The document comes in by reference, so the Decode below sees it as the edit left it, whichever
  // argument the caller evaluated first.
  if (!ok) __builtin_trap();
  auto after = doc.Decode();
  if (!after || *after != expected) __builtin_trap();
}

// Escapes a member name for use in a pointer. Going character by character keeps the tilde of a
// new "~1" from being escaped again: "a~/b" becomes "a~0~1b".
std::string Token(const std::string& name) {
  std::string token;
  for (char c : name) token += c == '~' ? "~0" : c == '/' ? "~1" : std::string(1, c);
  return token;
}

void Patch(const JwccDocument& original, const Json& decoded, const std::string& parent,
           const Json& at) {
  const Json entry = {{"command", "/opt/tw/TarnwickLink"}, {"args", {"mcp"}}};
  if (at.is_object()) {
    JwccDocument add = original;
    Json expected = decoded;
    // Assignment creates the member or overwrites one already there, which is also what "add" must
    // do with an existing name.
    expected[Json::json_pointer(parent + "/tarnix")] = entry;
    Check(add, add.Add(parent + "/tarnix", entry).has_value(), expected);
    // A plain JSON document stays plain.
    if (original.standard() && !add.standard()) __builtin_trap();
    if (!at.empty()) {
      JwccDocument remove = original;
      const std::string name = at.begin().key();
      Json less = decoded;
      // The tree erases by the decoded name, while the pointer below needs the escaped one.
      less[Json::json_pointer(parent)].erase(name);
      Check(remove, remove.Remove(parent + "/" + Token(name)).has_value(), less);
      if (original.standard() && !remove.standard()) __builtin_trap();
    }
  } else if (at.is_array()) {
    JwccDocument add = original;
    Json expected = decoded;
    expected[Json::json_pointer(parent)].insert(expected[Json::json_pointer(parent)].begin(),
                                                entry);
    Check(add, add.Add(parent + "/0", entry).has_value(), expected);
    JwccDocument append = original;
    Json appended = decoded;
    appended[Json::json_pointer(parent)].push_back(entry);
    Check(append, append.Add(parent + "/-", entry).has_value(), appended);
    if (!at.empty()) {
      JwccDocument remove = original;
      Json less = decoded;
      less[Json::json_pointer(parent)].erase(0);
      Check(remove, remove.Remove(parent + "/0").has_value(), less);
    }
  }
}

}  // namespace

// Any text: parsed or refused; a parsed document decodes, and add and remove on its top and on
// its first member change exactly what they name.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = JwccDocument::Parse(std::string(reinterpret_cast<const char*>(data), size));
  if (!doc) return 0;
  auto decoded = doc->Decode();
  if (!decoded) return 0;
  Patch(*doc, *decoded, "", *decoded);
  // The tree's first member is tried too if it is an object or array, so edits also run one level
  // down.
  if (decoded->is_object() && !decoded->empty() && decoded->begin()->is_structured()) {
    Patch(*doc, *decoded, "/" + Token(decoded->begin().key()), decoded->begin().value());
  }
  return 0;
}
