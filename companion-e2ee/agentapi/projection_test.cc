/*
 * Runs the projection against the registry that Load returns and pins what comes out: counts,
 * names, order, refusal texts and the written JSON. The fixture loads a new registry for each
 * test, and its helpers build a discovery from the fixed request or compare schema texts with the
 * registry. Documents go from the registry through the conventional writer and, in some tests, on
 * to ValidateContract, so a change to the registry data can fail these tests as well as a change
 * to the code.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "companion-e2ee/agentapi/documents.h"
#include "companion-e2ee/agentapi/registry.h"
#include "companion-e2ee/agentapi/schema_validator.h"

namespace agentapi {
namespace {

using Json = nlohmann::ordered_json;

// GoogleTest builds a new fixture object for each test, so a test cannot pass a changed registry
// on to the next.
class RegistryProjection : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loaded = Load();
    // A fatal failure in SetUp keeps the test body from running, so no test works on an empty
    // registry. The message is evaluated on failure alone, when there is an error to read.
    ASSERT_TRUE(loaded) << loaded.error().Message();
    registry_ = std::move(*loaded);
  }

  // Identifiers, expiry and grant version are fixed because the fast start test compares them in
  // the written text. Leaving out `granted` means no grant filter, which is not the same as
  // passing an empty map.
  Discovery Discover(std::string_view endpoint,
                     std::optional<std::map<std::string, bool>> granted = std::nullopt) {
    auto discovery = registry_.DiscoveryFor(endpoint, "endpoint-1", "session-1",
                                            "2026-12-16T20:00:00Z", 3, granted);
    // ASSERT cannot be used in a function that returns a value, so a failure is recorded here and
    // the caller goes on with an empty Discovery.
    EXPECT_TRUE(discovery) << discovery.error().Message();
    return discovery.value_or(Discovery{});
  }

  // Every schema text of a written document is the registry's, byte for byte.
  void ExpectRegistryTexts(const std::map<std::string, jsonrecord::Verbatim>& schemas,
                           const std::string& written) {
    for (const auto& [name, text] : schemas) {
      // Guards the at() below. ASSERT returns from this helper and not from the test that called
      // it.
      ASSERT_TRUE(registry_.definitions.contains(name)) << name;
      EXPECT_EQ(text.text, registry_.definitions.at(name).text) << name;
      // Looks for the raw text right after its name, so a writer that reparsed or reformatted a
      // schema would fail even if the JSON meant the same.
      EXPECT_NE(written.find("\"" + name + "\":" + text.text), std::string::npos) << name;
    }
  }

  Registry registry_;
};

size_t OperationCount(const Discovery& discovery) {
  size_t count = 0;
  for (const CatalogIndex& entry : discovery.catalogs) count += entry.operations.size();
  return count;
}

TEST_F(RegistryProjection, TheFixedRequestOffersEachEndpointItsOperations) {
  struct Case {
    const char* endpoint;
    // The hybrid counts are less than the sum of the other two because common catalogs are in
    // both. For catalogs, 18 + 15 - 26 = 7 are common, which leaves 11 for mobile and 8 for
    // companion; for operations, 64 + 49 - 94 = 19 are common. Adding one to the registry's data
    // can therefore change two or three rows.
    size_t operations;
    size_t catalogs;
  } cases[] = {{"mobile", 64, 18}, {"companion", 49, 15}, {"hybrid", 94, 26}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    const Discovery discovery = Discover(c.endpoint);
    EXPECT_EQ(discovery.catalogs.size(), c.catalogs);
    EXPECT_EQ(OperationCount(discovery), c.operations);
    auto projected = registry_.Project(ProjectionRequest::Fixed(c.endpoint, std::nullopt));
    ASSERT_TRUE(projected);
    // Discovery spreads the projected operations over its catalogs; equal totals show that none is
    // lost or listed twice on the way.
    EXPECT_EQ(projected->size(), c.operations);
    size_t via_mobile = 0;
    for (const CatalogIndex& entry : discovery.catalogs) {
      EXPECT_NE(entry.id, "companion.observe");
      EXPECT_NE(entry.id, "chat.visual");
      EXPECT_EQ(entry.version, 7);
      EXPECT_EQ(entry.schema_url, "/v1/catalogs/" + entry.id);
      // The test goes by the prefix of the id, while DiscoveryProjected goes by the catalog's
      // endpoint field, so this also holds the two together.
      const bool companion = entry.id.starts_with("companion.");
      // The std::string makes this a comparison of text; two const char pointers would be compared
      // by address.
      EXPECT_EQ(entry.route, c.endpoint == std::string("hybrid") && companion ? "via_mobile" : "");
      via_mobile += entry.route == "via_mobile";
    }
    // Eight is the companion share from the table: 15 catalogs less the 7 common ones.
    EXPECT_EQ(via_mobile, c.endpoint == std::string("hybrid") ? 8u : 0u);
  }
}

TEST_F(RegistryProjection, TheHybridFastStartIsSortedByNameWithItsDefinitions) {
  const Discovery discovery = Discover("hybrid");
  std::vector<std::string> names;
  for (const FastStartOperation& entry : discovery.fast_start) {
    names.push_back(entry.operation.name);
  }
  // The comparison covers order as well as content. The indexes used below rest on it:
  // companion_exec_run is at 4 and session_status at 16, so a new fast start operation can shift
  // both.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "catalog_get", "catalog_list", "companion_desktop_capture",
                       "companion_desktop_ocr", "companion_exec_run", "companion_system_info",
                       "context_snapshot", "endpoint_catalog_snapshot", "input_release_all",
                       "mobile_camera_capture", "mobile_input_press_key", "mobile_input_type_text",
                       "mobile_observe_act_and_observe", "mobile_status_get", "operation_cancel",
                       "session_end", "session_status"}));

  const std::string written = jsonrecord::WriteConventional(discovery);
  const Json doc = Json::parse(written);
  const Json& session_status = doc["fast_start"][16];
  EXPECT_EQ(session_status["operation"]["name"], "session_status");
  // The "empty" schema needs no other definition, and an empty set is left out of the written
  // entry instead of appearing as {}.
  EXPECT_FALSE(session_status.contains("$defs"));
  EXPECT_EQ(session_status["arguments_schema"],
            Json::parse(registry_.definitions.at("empty").text));
  // exec_run needs its stdout policy; the closure follows references of references.
  const FastStartOperation& exec_run = discovery.fast_start[4];
  // An exact count, so a definition that is pulled in without being needed fails here too.
  EXPECT_EQ(exec_run.defs.size(), 1u);
  EXPECT_TRUE(exec_run.defs.contains("stdout_policy"));
  for (const FastStartOperation& entry : discovery.fast_start) {
    // The arguments schema stands beside the definitions and not among them, so
    // ExpectRegistryTexts does not cover it.
    EXPECT_EQ(entry.arguments_schema.text, registry_.definitions.at(entry.operation.schema).text);
    ExpectRegistryTexts(entry.defs, written);
  }

  // The document as the conventional writer gives it, members in the declared order.
  EXPECT_TRUE(written.starts_with(
      R"({"api_version":"tarnwick-agent-v1","registry_version":7,)"
      R"("endpoint":{"id":"endpoint-1","type":"hybrid"},)"
      R"("session":{"expires_at":"2026-12-16T20:00:00Z","grant_version":3,"id":"session-1"},)"
      R"("catalogs":[{"id":"session","version":7,"schema_url":"/v1/catalogs/session",)"
      R"("operations":["session_status","session_pause","session_resume","session_end"]},)"))
      << written.substr(0, 400);
  // DiscoveryProjected does not set the limits, context_delta or production_e2ee, so this pins
  // what a discovery has without them. The null context_delta is what the contract test at the end
  // has to replace.
  EXPECT_TRUE(written.ends_with(
      R"("limits":{"artifact_chunk_bytes":262144,"request_bytes":262144,)"
      R"("result_inline_bytes":32768},"context_delta":null,"production_e2ee":false,)"
      R"("security_notice":"Development prototype; the selected OPAQUE implementation is not )"
      R"(independently audited."})"));
}

// Separates an empty map from no map: the first filters everything out, the second filters
// nothing.
TEST_F(RegistryProjection, APresentButEmptyGrantPassesNothing) {
  const Discovery discovery = Discover("hybrid", std::map<std::string, bool>{});
  const Json doc = Json::parse(jsonrecord::WriteConventional(discovery));
  // Empty lists are still written as [] and not left out. A discovery with no operations succeeds,
  // whereas the catalog document below is refused.
  EXPECT_EQ(doc["catalogs"], Json::array());
  EXPECT_EQ(doc["fast_start"], Json::array());
  const auto document =
      registry_.CatalogDocumentFor("session", "hybrid", std::map<std::string, bool>{});
  ASSERT_FALSE(document);
  EXPECT_EQ(document.error().Message(), "catalog has no granted operations");

  // A grant mapped to false passes nothing either; one mapped to true passes its operations.
  const Discovery some = Discover(
      "mobile", std::map<std::string, bool>{{"session.observe", true}, {"session.control", false}});
  // The session catalog has four operations in the hybrid discovery above; with session.control
  // false, one remains. The other catalogs disappear because their capabilities are missing from
  // the map.
  ASSERT_EQ(some.catalogs.size(), 1u);
  EXPECT_EQ(some.catalogs[0].operations, std::vector<std::string>{"session_status"});
}

TEST_F(RegistryProjection, FeaturesAndModulesSelectTheChatOperations) {
  ProjectionRequest request = ProjectionRequest::Fixed("mobile", std::nullopt);
  // Adds to the module that Fixed already puts in the list, so the usual operations stay selected.
  request.additional_modules.push_back("internal-chat-tools");
  request.available_features = std::map<std::string, bool>{{"images", false}};
  auto without = registry_.Project(request);
  ASSERT_TRUE(without);
  auto has = [](const std::vector<Operation>& ops, std::string_view name) {
    return std::any_of(ops.begin(), ops.end(), [&](const Operation& o) { return o.name == name; });
  };
  // Both operations come from the same request, so the feature map alone separates them:
  // chat_visual_list is listed under no feature, while chat_visual_open needs "images".
  EXPECT_TRUE(has(*without, "chat_visual_list"));
  EXPECT_FALSE(has(*without, "chat_visual_open"));
  request.available_features = std::map<std::string, bool>{{"images", true}};
  auto with = registry_.Project(request);
  ASSERT_TRUE(with);
  EXPECT_TRUE(has(*with, "chat_visual_open"));
  // Two more than the 64 that the fixed request gives a mobile endpoint.
  EXPECT_EQ(with->size(), 66u);
}

TEST_F(RegistryProjection, TheEndpointCatalogCarriesItsClosedContracts) {
  auto document = registry_.CatalogDocumentFor("endpoint", "companion", std::nullopt);
  ASSERT_TRUE(document) << document.error().Message();
  // Four operations name at most eight schemas directly, one for arguments and one for the
  // response. The set below has 27, so at least 19 are there because references were followed.
  ASSERT_EQ(document->operations.size(), 4u);
  std::set<std::string> names;
  for (const auto& [name, text] : document->schemas) names.insert(name);
  // Comparing whole sets catches a missing definition as well as one that nothing refers to.
  EXPECT_EQ(names, (std::set<std::string>{"endpoint_catalog_snapshot_args",
                                          "endpoint_events_poll_args",
                                          "endpoint_catalog_confirm_args",
                                          "endpoint_confirmation_ack_args",
                                          "endpoint_catalog_snapshot_completed",
                                          "endpoint_events_poll_completed",
                                          "endpoint_catalog_confirm_completed",
                                          "endpoint_confirmation_ack_completed",
                                          "endpoint_catalog_snapshot_result",
                                          "endpoint_events_poll_result",
                                          "endpoint_events_page_result",
                                          "endpoint_events_snapshot_required_result",
                                          "endpoint_catalog_confirm_result",
                                          "endpoint_confirmation_ack_result",
                                          "endpoint_catalog_evidence",
                                          "endpoint_catalog_context_delta",
                                          "endpoint_catalog_name",
                                          "endpoint_catalog_attachment_id",
                                          "endpoint_catalog_boot_generation",
                                          "endpoint_catalog_digest",
                                          "endpoint_confirmation_challenge",
                                          "endpoint_confirmation_epoch",
                                          "endpoint_confirmation_sequence",
                                          "endpoint_catalog_state",
                                          "endpoint_catalog_reason",
                                          "endpoint_catalog_entry",
                                          "endpoint_catalog_event"}));
  const std::string written = jsonrecord::WriteConventional(*document);
  ExpectRegistryTexts(document->schemas, written);
  EXPECT_TRUE(ValidateContract("catalog_document", written)) << written.size();

  // Every catalog document of every endpoint copies the registry's texts.
  for (const char* endpoint : {"mobile", "companion", "hybrid"}) {
    const auto catalogs = registry_.EndpointCatalogs(endpoint);
    ASSERT_TRUE(catalogs);
    for (const Catalog& catalog : *catalogs) {
      auto each = registry_.CatalogDocumentFor(catalog.id, endpoint, std::nullopt);
      // Some reachable catalogs have no projected operation, such as companion.observe, and are
      // refused; they have no document to check.
      if (!each) continue;
      const std::string text = jsonrecord::WriteConventional(*each);
      ExpectRegistryTexts(each->schemas, text);
      EXPECT_TRUE(ValidateContract("catalog_document", text)) << catalog.id;
    }
  }
}

TEST_F(RegistryProjection, EachRefusalHasItsText) {
  struct Case {
    const char* name;
    base::Status status;
    const char* want;
  };
  // The calls return results of different types; this reduces each to a status with the same error
  // so that one table can hold them.
  auto status_of = [](const auto& result) -> base::Status {
    if (result) return base::Ok();
    return base::Fail(result.error());
  };
  // Each request differs from a valid fixed one in a single field, so the refusal can come from
  // that field alone.
  ProjectionRequest unknown_profile = ProjectionRequest::Fixed("mobile", std::nullopt);
  unknown_profile.profile = "everything";
  ProjectionRequest unknown_module = ProjectionRequest::Fixed("mobile", std::nullopt);
  unknown_module.additional_modules.push_back("no-such-module");
  // Two refusals for catalogs are kept apart. companion.observe is reachable but offers nothing,
  // so it has "no granted operations"; mobile.camera is not reachable from a companion and gets
  // the same "unavailable" text as an id that does not exist.
  const Case cases[] = {
      {"an endpoint type outside the three", status_of(registry_.EndpointCatalogs("desktop")),
       "endpoint type rejected"},
      {"an unknown profile", status_of(registry_.Project(unknown_profile)),
       R"(unknown projection profile "everything")"},
      {"an unknown module", status_of(registry_.Project(unknown_module)),
       R"(unknown projection module "no-such-module")"},
      {"an incomplete catalog",
       status_of(registry_.CatalogDocumentFor("companion.observe", "companion", std::nullopt)),
       "catalog has no granted operations"},
      {"an incomplete catalog seen through a Mobile",
       status_of(registry_.CatalogDocumentFor("companion.observe", "hybrid", std::nullopt)),
       "catalog has no granted operations"},
      {"a catalog that does not exist",
       status_of(registry_.CatalogDocumentFor("no.such", "hybrid", std::nullopt)),
       "catalog is unavailable for endpoint"},
      {"a Mobile catalog for a Companion",
       status_of(registry_.CatalogDocumentFor("mobile.camera", "companion", std::nullopt)),
       "catalog is unavailable for endpoint"},
      {"a discovery for an unknown endpoint type",
       status_of(registry_.DiscoveryFor("desktop", "e", "s", "t", 1, std::nullopt)),
       "endpoint type rejected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stops before error() is read from a status that holds none.
    ASSERT_FALSE(c.status);
    EXPECT_EQ(c.status.error().Message(), c.want);
  }
}

TEST_F(RegistryProjection, LookupsReadTheRegistryAsItIs) {
  EXPECT_EQ(registry_.FindOperation("catalog_get")->schema, "catalog_id");
  EXPECT_FALSE(registry_.FindOperation("catalog_put"));
  // The operation is in the registry although the projection tests above never see its catalog
  // offered: this lookup applies no filter.
  EXPECT_EQ(registry_.CatalogOperations("companion.observe").size(), 1u);
  EXPECT_TRUE(registry_.CatalogOperations("no.such").empty());
  EXPECT_EQ(*registry_.Schema("sha256"), registry_.definitions.at("sha256").text);
  EXPECT_FALSE(registry_.Schema("no_such"));
  EXPECT_TRUE(registry_.AllowsErrorCode("endpoint_events_poll", "ENDPOINT_CURSOR_INVALID"));
  // The code is valid, as the line above shows for another operation; it is refused because the
  // list belongs to each operation.
  EXPECT_FALSE(registry_.AllowsErrorCode("endpoint_catalog_snapshot", "ENDPOINT_CURSOR_INVALID"));
  EXPECT_FALSE(registry_.AllowsErrorCode("endpoint_events_poll", "endpoint_busy"));
  EXPECT_FALSE(registry_.AllowsErrorCode("no_such", "ENDPOINT_BUSY"));
  // One more than the 18 in the mobile discovery, since EndpointCatalogs also counts a catalog
  // that has no projected operation.
  EXPECT_EQ(registry_.EndpointCatalogs("mobile")->size(), 19u);
}

TEST_F(RegistryProjection, TheContractChecksProjectedDocuments) {
  Discovery discovery = Discover("hybrid");
  ASSERT_EQ(discovery.catalogs.size(), 26u);
  ASSERT_EQ(discovery.fast_start.size(), 17u);
  // The writer gives context_delta as null here, and the contract does not accept that.
  auto refused = ValidateContract("discovery", jsonrecord::WriteConventional(discovery));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "agent contract payload rejected");
  // Nothing else changes between the two checks, so the null was the sole reason for the refusal.
  discovery.context_delta.text = R"({"state_revision":0,"observed_at":"2026-12-16T18:00:00Z"})";
  EXPECT_TRUE(ValidateContract("discovery", jsonrecord::WriteConventional(discovery)));

  auto document = registry_.CatalogDocumentFor("endpoint", "companion", std::nullopt);
  ASSERT_TRUE(document);
  // Fills the document up to exactly 128 schemas. It starts with the 27 of the endpoint catalog,
  // so 101 are added, from filler.0 to filler.100.
  for (size_t i = 0; document->schemas.size() < 128; ++i) {
    document->schemas["filler." + std::to_string(i)] = jsonrecord::Verbatim{"{}"};
  }
  EXPECT_TRUE(ValidateContract("catalog_document", jsonrecord::WriteConventional(*document)));
  // The 129th schema goes over the limit, which equals kMaxJsonMembers of the bounded reader.
  document->schemas["filler:last"] = jsonrecord::Verbatim{"{}"};
  EXPECT_FALSE(ValidateContract("catalog_document", jsonrecord::WriteConventional(*document)));
  document->schemas.erase("filler:last");
  // One schema is taken out before the next is added, so the count is 128 again and the limit
  // cannot be what refuses the name with a slash.
  document->schemas.erase(document->schemas.begin());
  document->schemas["filler/slash"] = jsonrecord::Verbatim{"{}"};
  EXPECT_FALSE(ValidateContract("catalog_document", jsonrecord::WriteConventional(*document)));
}

}  // namespace
}  // namespace agentapi
