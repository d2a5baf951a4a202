#include "companion-e2ee/cmd/tw-link/mcp/mcp_tools.h"

#include <gtest/gtest.h>

#include "companion-e2ee/cmd/tw-link/mcp/mcp_fixture.h"

namespace twlink {
namespace {

agentapi::CatalogDocument Doc(std::map<std::string, std::string> schemas) {
  agentapi::CatalogDocument doc;
  for (auto& [name, text] : schemas) doc.schemas[name].text = text;
  return doc;
}

class McpToolListTest : public McpFixture {};

TEST_F(McpToolListTest, SchemasResolveDefinitionsAndLoseReadOnlyMembers) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> schemas;
    const char* expected;
  } cases[] = {
      {"missing schema", {}, R"({"type":"object"})"},
      {"schema not an object", {{"in", "[1]"}}, R"({"type":"object"})"},
      {"read-only property leaves properties and required",
       {{"in", R"({"type":"object","required":["a","ref"],"properties":{
          "ref":{"type":"string","readOnly":true},"a":{"type":"string","readOnly":false}}})"}},
       R"({"type":"object","required":["a"],"properties":{"a":{"type":"string"}}})"},
      {"nested and in a definition",
       {{"in", R"({"properties":{"o":{"properties":{"x":{"readOnly":true},"y":{}},
          "required":["x","y"]},"d":{"$ref":"#/$defs/D"}},"readOnly":"yes"})"},
        {"D", R"({"properties":{"z":{"readOnly":true},"w":{"type":"integer"}},"required":["z"]})"}},
       R"({"properties":{"o":{"properties":{"y":{}},"required":["y"]},"d":{"$ref":"#/$defs/D"}},
          "$defs":{"D":{"properties":{"w":{"type":"integer"}},"required":[]}}})"},
      {"A references B, B referenced twice",
       {{"in", R"({"$defs":{"old":{}},"properties":{"a":{"$ref":"#/$defs/A"},
          "b":{"items":[{"$ref":"#/$defs/B"}]}}})"},
        {"A", R"({"properties":{"b":{"$ref":"#/$defs/B"}}})"},
        {"B", R"({"type":"string"})"}},
       R"({"properties":{"a":{"$ref":"#/$defs/A"},"b":{"items":[{"$ref":"#/$defs/B"}]}},
          "$defs":{"A":{"properties":{"b":{"$ref":"#/$defs/B"}}},"B":{"type":"string"}}})"},
      {"other forms and missing names stay, adding nothing",
       {{"in", R"({"properties":{"a":{"$ref":"#/definitions/A"},"b":{"$ref":"#/$defs/"},
          "c":{"$ref":"#/$defs/gone"},"d":{"$ref":"#/$defs/bad"}}})"},
        {"A", R"({"type":"string"})"},
        {"bad", "{broken"}},
       R"({"properties":{"a":{"$ref":"#/definitions/A"},"b":{"$ref":"#/$defs/"},
          "c":{"$ref":"#/$defs/gone"},"d":{"$ref":"#/$defs/bad"}}})"},
      {"no reference, no $defs", {{"in", R"({"type":"object","properties":{}})"}},
       R"({"type":"object","properties":{}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(S(resolvedMCPInputSchema(Doc(c.schemas), "in")), S(c.expected)) << c.what;
  }
}

TEST_F(McpToolListTest, ListFollowsDiscoveryOrderWithOverrides) {
  service_->index = {{"first", {"b_op", "shared", "artifact_read"}},
                     {"unreadable", {"lost"}},
                     {"second", {"shared", "mobile_transfer_upload_to_target", "a_op"}}};
  agentapi::CatalogDocument first;
  first.operations = {Op("b_op", "read_only", "b_in", "B"), Op("shared", "read_only", "s1", "S1"),
                      Op("artifact_read", "read_only", "ar_in", "read blocks")};
  first.schemas["b_in"].text = R"({"type":"object","properties":{"q":{"type":"string"}}})";
  first.schemas["ar_in"].text = R"({"type":"object","required":["artifact_ref","offset"]})";
  first.schemas["s1"].text = R"({"title":"first"})";
  agentapi::CatalogDocument second;
  second.operations = {Op("shared", "read_only", "s2", "S2"),
                       Op("mobile_transfer_upload_to_target", "write", "", "raw"),
                       Op("a_op", "write", "", "A")};
  second.schemas["s2"].text = R"({"title":"second"})";
  service_->catalogs = {{"first", first}, {"second", second}};

  base::Result<std::vector<mcpTool>> tools = applicationTools(*session_);
  ASSERT_TRUE(tools);
  const jsonrecord::Tree list = mcpToolsTree(*tools);
  EXPECT_EQ(S(list), S(R"([
    {"name":"b_op","description":"B","inputSchema":{"type":"object","properties":{"q":{"type":"string"}}}},
    {"name":"shared","description":"S1","inputSchema":{"title":"first"}},
    {"name":"artifact_read",
     "description":"Download and verify the complete artifact by ID as one local MCP resource.",
     "inputSchema":{"type":"object","required":["artifact_ref"],
       "properties":{"artifact_ref":{"type":"string","maxLength":128}},"additionalProperties":false}},
    {"name":"mobile_transfer_upload_to_target",
     "description":"Upload one local TW Link file to the authorized target. Tarnwick handles transfer framing and verification internally.",
     "inputSchema":{"type":"object","required":["local_path","target_path"],"additionalProperties":false,
       "properties":{"local_path":{"type":"string","maxLength":4096},
         "target_path":{"type":"string","maxLength":2048},
         "suggested_filename":{"type":"string","maxLength":255},
         "expected_existing_sha256":{"type":"string","pattern":"^[0-9a-f]{64}$"},
         "ttl_seconds":{"type":"integer","minimum":10,"maximum":900}}}},
    {"name":"a_op","description":"A","inputSchema":{"type":"object"}}])"));
}

TEST_F(McpToolListTest, DiscoveryErrorEndsTheList) {
  service_->discovery_ok = false;
  base::Result<std::vector<mcpTool>> tools = applicationTools(*session_);
  ASSERT_FALSE(tools);
  EXPECT_EQ(tools.error().Message(), "discovery unavailable");
  service_->discovery_ok = true;
  service_->index = {{"unreadable", {"x"}}};
  tools = applicationTools(*session_);
  ASSERT_TRUE(tools);
  EXPECT_TRUE(tools->empty());
}

}  // namespace
}  // namespace twlink
