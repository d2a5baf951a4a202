/*
 * Works out which of the registry's operations an endpoint may see and builds the catalog and
 * discovery documents from them. EndpointCatalogs narrows the catalogs by endpoint type, then
 * Project filters the operations by modules, status, grants and features; both document builders
 * run these two steps first and copy what they need into the result. CatalogDocumentFor and
 * DiscoveryFor are the same builders behind the request that ProjectionRequest::Fixed makes. The
 * Registry methods here are const and read shared tables, so they may be called in any order.
 */
#include <algorithm>
#include <set>

#include "base/quote.h"
#include "companion-e2ee/agentapi/documents.h"
#include "companion-e2ee/agentapi/ijson.h"
#include "companion-e2ee/agentapi/registry.h"

namespace agentapi {
namespace {

// Eight characters: "#/$defs/sha256" leaves the definition name "sha256" after them.
constexpr std::string_view kDefsPrefix = "#/$defs/";

// A hybrid endpoint matches whatever the catalog's endpoint is, while "mobile" reaches the common
// and the mobile catalogs. An unknown type would still match the common ones, so KnownEndpoint has
// to be asked first, as EndpointCatalogs does.
bool Reachable(const Catalog& catalog, std::string_view endpoint) {
  return catalog.endpoint == "common" || catalog.endpoint == endpoint || endpoint == "hybrid";
}

bool KnownEndpoint(std::string_view endpoint) {
  return endpoint == "mobile" || endpoint == "companion" || endpoint == "hybrid";
}

// Appends names as it meets them, duplicates included; ReferencedDefinitions drops the repeats.
// The recursion has no limit of its own, so the value must come from the bounded reader, which
// stops at kMaxJsonDepth.
void CollectReferences(const JsonValue& value, std::vector<std::string>& names) {
  if (value.kind == JsonValue::Kind::kObject) {
    // The size test leaves out a bare prefix with no name after it.
    if (const JsonValue* ref = value.Find("$ref");
        ref != nullptr && ref->kind == JsonValue::Kind::kString &&
        ref->text.size() > kDefsPrefix.size() && ref->text.starts_with(kDefsPrefix)) {
      names.push_back(ref->text.substr(kDefsPrefix.size()));
    }
    // A reference may have siblings that hold further references, so the members are walked even
    // after a match.
    for (const JsonMember& member : value.members) CollectReferences(member.value, names);
  } else if (value.kind == JsonValue::Kind::kArray) {
    for (const JsonValue& item : value.items) CollectReferences(item, names);
  }
}

// Every definition that `schema` needs, directly or through others; copies of the registry's
// texts.
std::map<std::string, jsonrecord::Verbatim> ReferencedDefinitions(
    const Registry& registry, const std::string& schema,
    std::map<std::string, jsonrecord::Verbatim> collected = {}) {
  // The starting text has no name here, so its definition joins the result only if something
  // refers back to it. Names already in `collected` are not expanded again: a caller that passes a
  // filled map must have their references in it too, or be passing that very definition as
  // `schema`.
  std::vector<std::string> work{schema};
  while (!work.empty()) {
    // Moved out before pop_back destroys the element.
    const std::string text = std::move(work.back());
    work.pop_back();
    const auto decoded = decodeSchemaJSON(text);
    if (!decoded) continue;
    std::vector<std::string> names;
    CollectReferences(*decoded, names);
    for (const std::string& name : names) {
      const auto found = registry.definitions.find(name);
      // The check on `collected` also ends cycles: if a refers to b and b to a, each name is
      // queued at most once. A name that the registry lacks is left out.
      if (found == registry.definitions.end() || collected.contains(name)) continue;
      collected.emplace(name, found->second);
      work.push_back(found->second.text);
    }
  }
  return collected;
}

}  // namespace

// A null `granted` turns the grant filter off, whereas an empty map lets no operation through. The
// features stay null, so feature_requirements have no effect on a fixed request.
ProjectionRequest ProjectionRequest::Fixed(std::string endpoint,
                                           std::optional<std::map<std::string, bool>> granted) {
  return ProjectionRequest{.endpoint = std::move(endpoint),
                           .profile = "extended",
                           .additional_modules = {"external-maintenance-tools"},
                           .granted_capabilities = std::move(granted),
                           .available_features = std::nullopt};
}

// Gives the first match in registry order. The pointer goes into `operations` and must not outlive
// a change to it; FindOperation returns a copy instead.
const Operation* Registry::OperationNamed(std::string_view name) const {
  for (const Operation& op : operations) {
    if (op.name == name) return &op;
  }
  return nullptr;
}

std::optional<Operation> Registry::FindOperation(std::string_view name) const {
  if (const Operation* op = OperationNamed(name)) return *op;
  return std::nullopt;
}

base::Result<std::vector<Catalog>> Registry::EndpointCatalogs(std::string_view endpoint) const {
  if (!KnownEndpoint(endpoint)) return base::Fail("endpoint type rejected");
  std::vector<Catalog> reachable;
  for (const Catalog& catalog : catalogs) {
    if (Reachable(catalog, endpoint)) reachable.push_back(catalog);
  }
  return reachable;
}

// Looks at neither endpoint, status nor grants, so it can return operations that Project leaves
// out.
std::vector<Operation> Registry::CatalogOperations(std::string_view catalog) const {
  std::vector<Operation> out;
  for (const Operation& op : operations) {
    if (op.catalog == catalog) out.push_back(op);
  }
  return out;
}

std::optional<std::string> Registry::Schema(std::string_view name) const {
  const auto found = definitions.find(std::string(name));
  if (found == definitions.end()) return std::nullopt;
  return found->second.text;
}

// Pools the modules of the profile and of the request into two sets, then filters the registry's
// operations in one pass. The result therefore keeps registry order and does not repeat an
// operation that two modules select. The endpoint is checked first, then the profile, then the
// modules, and one unknown module refuses the whole request.
base::Result<std::vector<Operation>> Registry::Project(const ProjectionRequest& request) const {
  TW_ASSIGN_OR_RETURN(const std::vector<Catalog> reachable, EndpointCatalogs(request.endpoint));
  const auto profile =
      std::find_if(projection_profiles.begin(), projection_profiles.end(),
                   [&](const ProjectionProfile& p) { return p.id == request.profile; });
  if (profile == projection_profiles.end()) {
    return base::Fail("unknown projection profile " + base::Quote(request.profile));
  }
  std::vector<std::string> module_ids = profile->modules;
  module_ids.insert(module_ids.end(), request.additional_modules.begin(),
                    request.additional_modules.end());
  std::set<std::string> selected_catalogs, selected_operations;
  for (const std::string& id : module_ids) {
    const auto module = std::find_if(projection_modules.begin(), projection_modules.end(),
                                     [&](const ProjectionModule& m) { return m.id == id; });
    if (module == projection_modules.end()) {
      return base::Fail("unknown projection module " + base::Quote(id));
    }
    selected_catalogs.insert(module->catalogs.begin(), module->catalogs.end());
    selected_operations.insert(module->operations.begin(), module->operations.end());
  }
  std::set<std::string> reachable_ids;
  for (const Catalog& catalog : reachable) reachable_ids.insert(catalog.id);

  std::vector<Operation> projected;
  for (const Operation& op : operations) {
    // Either way in is enough: a module can take a whole catalog, or name a single operation
    // without the rest of its catalog.
    if (!selected_catalogs.contains(op.catalog) && !selected_operations.contains(op.name)) continue;
    // This holds for operations selected by name too: their catalog must still be reachable for
    // the endpoint.
    if (!reachable_ids.contains(op.catalog) || Status(op.name) != "functional") continue;
    // No map means no filter. Within a map, a missing capability counts the same as one set to
    // false.
    if (request.granted_capabilities) {
      const auto granted = request.granted_capabilities->find(op.capability);
      if (granted == request.granted_capabilities->end() || !granted->second) continue;
    }
    if (request.available_features) {
      // An operation needs all the features that list it and passes if none does. With {"images":
      // false}, one listed under "images" is dropped and an unlisted one stays; a feature missing
      // from the map counts as unavailable.
      const bool usable = std::all_of(
          feature_requirements.begin(), feature_requirements.end(), [&](const auto& feature) {
            if (std::find(feature.second.begin(), feature.second.end(), op.name) ==
                feature.second.end()) {
              return true;
            }
            const auto available = request.available_features->find(feature.first);
            return available != request.available_features->end() && available->second;
          });
      if (!usable) continue;
    }
    projected.push_back(op);
  }
  return projected;
}

base::Result<CatalogDocument> Registry::CatalogDocumentProjected(
    std::string_view catalog, const ProjectionRequest& request) const {
  TW_ASSIGN_OR_RETURN(const std::vector<Catalog> reachable, EndpointCatalogs(request.endpoint));
  // The search covers the reachable catalogs, so one that exists for another endpoint type gets
  // the same refusal as one that does not exist.
  const auto found = std::find_if(reachable.begin(), reachable.end(),
                                  [&](const Catalog& c) { return c.id == catalog; });
  if (found == reachable.end()) return base::Fail("catalog is unavailable for endpoint");
  TW_ASSIGN_OR_RETURN(const std::vector<Operation> projected, Project(request));
  CatalogDocument document{
      .api_version = api_version, .registry_version = registry_version, .catalog = *found};
  for (const Operation& op : projected) {
    if (op.catalog != catalog) continue;
    document.operations.push_back(op);
    for (const std::string* name : {&op.schema, &op.response_schema}) {
      const auto definition = definitions.find(*name);
      // A schema name that is empty or undefined is skipped, and the operation stays in the
      // document.
      if (name->empty() || definition == definitions.end()) continue;
      // Adding the definition and expanding it at once keeps the map closed under references,
      // which is what lets ReferencedDefinitions skip names it finds there. The start text belongs
      // to the registry, so moving the map away does not touch it.
      document.schemas.emplace(*name, definition->second);
      document.schemas =
          ReferencedDefinitions(*this, definition->second.text, std::move(document.schemas));
    }
  }
  // A reachable catalog whose operations were all filtered out is refused rather than returned
  // empty.
  if (document.operations.empty()) return base::Fail("catalog has no granted operations");
  return document;
}

base::Result<CatalogDocument> Registry::CatalogDocumentFor(
    std::string_view catalog, std::string_view endpoint,
    const std::optional<std::map<std::string, bool>>& granted) const {
  return CatalogDocumentProjected(catalog,
                                  ProjectionRequest::Fixed(std::string(endpoint), granted));
}

base::Result<Discovery> Registry::DiscoveryProjected(const ProjectionRequest& request,
                                                     std::string_view endpoint_id,
                                                     std::string_view session_id,
                                                     std::string_view expires_at,
                                                     int64_t grant_version) const {
  TW_ASSIGN_OR_RETURN(const std::vector<Catalog> reachable, EndpointCatalogs(request.endpoint));
  TW_ASSIGN_OR_RETURN(const std::vector<Operation> projected, Project(request));
  Discovery discovery{
      .api_version = api_version,
      .registry_version = registry_version,
      .endpoint = {.id = std::string(endpoint_id), .type = request.endpoint},
      .session = {.expires_at = std::string(expires_at),
                  .grant_version = grant_version,
                  .id = std::string(session_id)},
      .security_notice = std::string(kSecurityNotice),
  };
  for (const Catalog& catalog : reachable) {
    CatalogIndex entry{
        .id = catalog.id, .version = registry_version, .schema_url = "/v1/catalogs/" + catalog.id};
    // The route is set just for companion catalogs seen from a hybrid endpoint; a companion
    // endpoint gets the same catalogs without it.
    if (request.endpoint == "hybrid" && catalog.endpoint == "companion") entry.route = "via_mobile";
    for (const Operation& op : projected) {
      if (op.catalog == catalog.id) entry.operations.push_back(op.name);
    }
    // A catalog with no projected operation is left out, so the index can be shorter than the list
    // of reachable catalogs.
    if (!entry.operations.empty()) discovery.catalogs.push_back(std::move(entry));
  }
  for (const Operation& op : projected) {
    // A positive bootstrap puts an operation in the fast start; how large it is does not affect
    // the order.
    if (op.bootstrap <= 0) continue;
    const auto schema = definitions.find(op.schema);
    if (schema == definitions.end()) continue;
    // Each entry has its own definitions, so one that two operations need is copied into both,
    // unlike the shared map of a catalog document.
    discovery.fast_start.push_back(
        FastStartOperation{.operation = op,
                           .arguments_schema = schema->second,
                           .defs = ReferencedDefinitions(*this, schema->second.text)});
  }
  // Sorted by name, while the catalogs and their operations stay in registry order.
  std::sort(discovery.fast_start.begin(), discovery.fast_start.end(),
            [](const FastStartOperation& a, const FastStartOperation& b) {
              return a.operation.name < b.operation.name;
            });
  return discovery;
}

base::Result<Discovery> Registry::DiscoveryFor(
    std::string_view endpoint, std::string_view endpoint_id, std::string_view session_id,
    std::string_view expires_at, int64_t grant_version,
    const std::optional<std::map<std::string, bool>>& granted) const {
  return DiscoveryProjected(ProjectionRequest::Fixed(std::string(endpoint), granted), endpoint_id,
                            session_id, expires_at, grant_version);
}

// An unknown code, an unknown operation and a known code that the operation does not list all give
// false.
bool Registry::AllowsErrorCode(std::string_view operation, std::string_view code) const {
  if (!IsErrorCode(code)) return false;
  const std::optional<Operation> op = FindOperation(operation);
  return op &&
         std::find(op->error_codes.begin(), op->error_codes.end(), code) != op->error_codes.end();
}

}  // namespace agentapi
