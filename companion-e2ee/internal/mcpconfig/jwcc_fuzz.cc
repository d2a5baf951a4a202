#include <cstddef>
#include <cstdint>
#include <string>

#include "companion-e2ee/internal/mcpconfig/jwcc.h"

using mcpconfig::JwccDocument;
using Json = jsonrecord::SortedTree;

namespace {

// A patch changes the decoded value by its operation only, and a plain JSON document stays
// plain.
void Check(const JwccDocument& doc, const Json& before, bool ok, const Json& expected) {
  if (!ok) return;
  auto after = doc.Decode();
  if (!after || *after != expected) __builtin_trap();
  (void)before;
}

void Patch(const JwccDocument& original, const Json& decoded, const std::string& parent,
           const Json& at) {
  const Json entry = {{"command", "/opt/tw/TarnwickLink"}, {"args", {"mcp"}}};
  if (at.is_object()) {
    JwccDocument add = original;
    Json expected = decoded;
    expected[Json::json_pointer(parent + "/tarnix")] = entry;
    const bool added = add.Add(parent + "/tarnix", entry).has_value();
    if (!added) __builtin_trap();
    Check(add, decoded, added, expected);
    if (original.standard() && !add.standard()) __builtin_trap();
    if (!at.empty()) {
      JwccDocument remove = original;
      const std::string name = at.begin().key();
      Json less = decoded;
      less[Json::json_pointer(parent)].erase(name);
      std::string token;
      for (char c : name) token += c == '~' ? "~0" : c == '/' ? "~1" : std::string(1, c);
      const bool removed = remove.Remove(parent + "/" + token).has_value();
      if (!removed) __builtin_trap();
      Check(remove, decoded, removed, less);
      if (original.standard() && !remove.standard()) __builtin_trap();
    }
  } else if (at.is_array()) {
    JwccDocument add = original;
    Json expected = decoded;
    expected[Json::json_pointer(parent)].insert(expected[Json::json_pointer(parent)].begin(),
                                                entry);
    Check(add, decoded, add.Add(parent + "/0", entry).has_value(), expected);
    JwccDocument append = original;
    Json appended = decoded;
    appended[Json::json_pointer(parent)].push_back(entry);
    Check(append, decoded, append.Add(parent + "/-", entry).has_value(), appended);
    if (!at.empty()) {
      JwccDocument remove = original;
      Json less = decoded;
      less[Json::json_pointer(parent)].erase(0);
      Check(remove, decoded, remove.Remove(parent + "/0").has_value(), less);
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
  if (decoded->is_object() && !decoded->empty() && decoded->begin()->is_structured()) {
    std::string token;
    for (char c : decoded->begin().key())
      token += c == '~' ? "~0" : c == '/' ? "~1" : std::string(1, c);
    Patch(*doc, *decoded, "/" + token, decoded->begin().value());
  }
  return 0;
}
