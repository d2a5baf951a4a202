/*
 * Builds the tool list an agent sees from the operations a session's catalogs offer.
 * applicationTools walks the catalogs in discovery order and gives each operation a self-contained
 * input schema: the named schema is parsed, fields marked read-only are removed, and the
 * definitions it refers to are gathered under `$defs`. Removing comes before gathering, which
 * keeps definitions used only by removed fields out of the result. mcpToolsTree then turns the
 * tools into the JSON for the answer.
 */
#include "companion-e2ee/cmd/tw-link/mcp/mcp_tools.h"

#include <map>
#include <set>

namespace twlink {
namespace {

using jsonrecord::Tree;

constexpr std::string_view kDefsPrefix = "#/$defs/";

// A missing schema and one that does not parse look the same to callers, which then do without it.
std::optional<Tree> schemaEntry(const agentapi::CatalogDocument& document, std::string_view name) {
  auto it = document.schemas.find(std::string(name));
  if (it == document.schemas.end()) return std::nullopt;
  base::Result<Tree> value = jsonrecord::ParseFirstValue(it->second.text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// The two fixed schemas, as the agent sees them.
constexpr std::string_view kArtifactReadInputSchema =
    R"({"type":"object","required":["artifact_ref"],)"
    R"("properties":{"artifact_ref":{"type":"string","maxLength":128}},)"
    R"("additionalProperties":false})";
constexpr std::string_view kMobileUploadInputSchema =
    R"({"type":"object","required":["local_path","target_path"],"additionalProperties":false,)"
    R"("properties":{"local_path":{"type":"string","maxLength":4096},)"
    R"("target_path":{"type":"string","maxLength":2048},)"
    R"("suggested_filename":{"type":"string","maxLength":255},)"
    R"("expected_existing_sha256":{"type":"string","pattern":"^[0-9a-f]{64}$"},)"
    R"("ttl_seconds":{"type":"integer","minimum":10,"maximum":900}}})";

Tree fixedSchema(std::string_view text) {
  base::Result<Tree> tree = jsonrecord::ParseFirstValue(text);
  return tree ? std::move(*tree) : Tree::object();
}

// Collects the definitions reachable from `root` into `defs`, each once.
void collectDefinitions(const agentapi::CatalogDocument& document, const Tree& root,
                        std::map<std::string, Tree>& defs) {
  // Names are marked before the lookup, so schemas that refer to themselves or each other cannot
  // keep the walk going, and a missing name is looked up just once.
  std::set<std::string> seen;
  std::vector<const Tree*> stack = {&root};
  // Definitions are stored before they are visited, so the stack holds pointers into `defs`,
  // whose nodes never move.
  while (!stack.empty()) {
    const Tree* value = stack.back();
    stack.pop_back();
    if (value->is_array()) {
      for (const Tree& element : *value) stack.push_back(&element);
      continue;
    }
    if (!value->is_object()) continue;
    auto ref = value->find("$ref");
    if (ref != value->end() && ref->is_string()) {
      const std::string& text = ref->get_ref<const std::string&>();
      // `#/$defs/Target` gives the name `Target`; the bare prefix is passed over because it names
      // nothing.
      if (text.size() > kDefsPrefix.size() && text.starts_with(kDefsPrefix)) {
        const std::string name = text.substr(kDefsPrefix.size());
        if (seen.insert(name).second) {
          if (std::optional<Tree> definition = schemaEntry(document, name)) {
            // Cleaned before it is stored and visited, so references inside removed fields pull in
            // nothing.
            removeReadOnlyInputFields(*definition);
            auto [slot, inserted] = defs.emplace(name, std::move(*definition));
            stack.push_back(&slot->second);
          }
        }
      }
    }
    for (const auto& member : value->items()) stack.push_back(&member.value());
  }
}

}  // namespace

// Works in place. With properties `id` (readOnly true) and `name`, both required, only `name`
// stays in `properties` and in `required`. A `readOnly` that is not a boolean true removes no
// field.
void removeReadOnlyInputFields(Tree& value) {
  if (value.is_array()) {
    for (Tree& element : value) removeReadOnlyInputFields(element);
    return;
  }
  if (!value.is_object()) return;
  std::set<std::string> deleted;
  auto properties = value.find("properties");
  if (properties != value.end() && properties->is_object()) {
    Tree kept = Tree::object();
    for (auto& [name, schema] : properties->items()) {
      auto read_only = schema.is_object() ? schema.find("readOnly") : schema.end();
      if (schema.is_object() && read_only != schema.end() && read_only->is_boolean() &&
          read_only->get<bool>()) {
        deleted.insert(name);
        continue;
      }
      removeReadOnlyInputFields(schema);
      kept[name] = std::move(schema);
    }
    *properties = std::move(kept);
  }
  auto required = value.find("required");
  // A name still required after its property was removed would ask the agent for a field it is not
  // shown. If every name goes, an empty array remains.
  if (!deleted.empty() && required != value.end() && required->is_array()) {
    Tree kept = Tree::array();
    for (Tree& name : *required) {
      if (name.is_string() && deleted.contains(name.get<std::string>())) continue;
      kept.push_back(std::move(name));
    }
    *required = std::move(kept);
  }
  value.erase("readOnly");
  for (auto& [name, member] : value.items()) {
    // `properties` was handled above, one schema at a time. Treating the map itself as a schema
    // would delete a property that happens to be named `readOnly`.
    if (name != "properties") removeReadOnlyInputFields(member);
  }
}

Tree resolvedMCPInputSchema(const agentapi::CatalogDocument& document, std::string_view name) {
  std::optional<Tree> root = schemaEntry(document, name);
  // An operation whose schema cannot be used is still listed, with a schema that takes any object.
  if (!root || !root->is_object()) return fixedSchema(R"({"type":"object"})");
  removeReadOnlyInputFields(*root);
  std::map<std::string, Tree> defs;
  collectDefinitions(document, *root, defs);
  if (!defs.empty()) {
    Tree map = Tree::object();
    for (auto& [key, definition] : defs) map[key] = std::move(definition);
    (*root)["$defs"] = std::move(map);
  }
  return std::move(*root);
}

Tree mcpMobileUploadInputSchema() { return fixedSchema(kMobileUploadInputSchema); }

base::Result<std::vector<mcpTool>> applicationTools(linkApplicationSession& session) {
  TW_ASSIGN_OR_RETURN(agentapi::Discovery discovery, session.Discovery());
  std::vector<mcpTool> tools;
  std::set<std::string> listed;
  for (const agentapi::CatalogIndex& index : discovery.catalogs) {
    base::Result<agentapi::CatalogDocument> document = session.Catalog(index.id);
    // One unreadable catalog costs only its own tools, whereas a failed discovery ends the whole
    // list.
    if (!document) continue;
    for (const agentapi::Operation& operation : document->operations) {
      // When two catalogs offer the same name, the first in discovery order wins.
      if (!listed.insert(operation.name).second) continue;
      mcpTool tool{operation.name, operation.description,
                   resolvedMCPInputSchema(*document, operation.schema)};
      // The two tools below show the agent other arguments than the target operation takes,
      // because the bridge does part of the work itself. The name stays, so calls still find the
      // operation.
      if (tool.name == "artifact_read") {
        tool.description =
            "Download and verify the complete artifact by ID as one local MCP resource.";
        tool.inputSchema = fixedSchema(kArtifactReadInputSchema);
      } else if (tool.name == "mobile_transfer_upload_to_target") {
        tool.description =
            "Upload one local TW Link file to the authorized target. Tarnwick handles transfer "
            "framing and verification internally.";
        tool.inputSchema = mcpMobileUploadInputSchema();
      }
      tools.push_back(std::move(tool));
    }
  }
  return tools;
}

Tree mcpToolsTree(const std::vector<mcpTool>& tools) {
  Tree list = Tree::array();
  for (const mcpTool& tool : tools) {
    mcpToolEntry entry{.name = tool.name, .description = tool.description};
    // The record carries its schema as JSON text, so the tree is encoded before the conversion.
    entry.inputSchema.text = jsonrecord::Encode(tool.inputSchema);
    list.push_back(jsonrecord::ToTree(entry));
  }
  return list;
}

}  // namespace twlink
