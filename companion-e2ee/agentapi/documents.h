#ifndef COMPANION_E2EE_AGENTAPI_DOCUMENTS_H_
#define COMPANION_E2EE_AGENTAPI_DOCUMENTS_H_

// The agent-facing documents built from the registry: what an agent is offered first (Discovery)
// and one catalog with every schema its operations need (CatalogDocument). Both are written in
// the conventional form (jsonrecord::WriteConventional); schema texts are the registry's bytes.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/jsonrecord/record.h"
#include "companion-e2ee/agentapi/registry.h"

namespace agentapi {

// Which part of the registry an agent is offered.
struct ProjectionRequest {
  std::string endpoint;  // mobile, companion or hybrid
  std::string profile;
  std::vector<std::string> additional_modules;
  // Absent: no filter; present: only capabilities mapped to true pass.
  std::optional<std::map<std::string, bool>> granted_capabilities;
  // Absent: no filter; present: every feature an operation needs must be mapped to true.
  std::optional<std::map<std::string, bool>> available_features;

  // The request every projection of the link program makes.
  static ProjectionRequest Fixed(std::string endpoint,
                                 std::optional<std::map<std::string, bool>> granted);
};

struct CatalogIndex {
  std::string id;
  int64_t version = 0;
  std::string schema_url;
  std::string route;  // "via_mobile" for a Companion catalog seen through a Mobile
  std::vector<std::string> operations;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("id", &CatalogIndex::id),
      jsonrecord::Member("version", &CatalogIndex::version),
      jsonrecord::Member("schema_url", &CatalogIndex::schema_url),
      jsonrecord::Member("route", &CatalogIndex::route, jsonrecord::kOmitEmpty),
      jsonrecord::Member("operations", &CatalogIndex::operations),
  };
};

struct FastStartOperation {
  Operation operation;
  jsonrecord::Verbatim arguments_schema;
  std::map<std::string, jsonrecord::Verbatim> defs;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("operation", &FastStartOperation::operation),
      jsonrecord::Member("arguments_schema", &FastStartOperation::arguments_schema),
      jsonrecord::Member("$defs", &FastStartOperation::defs, jsonrecord::kOmitEmpty),
  };
};

struct DiscoveryEndpoint {
  std::string id;
  std::string type;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("id", &DiscoveryEndpoint::id),
      jsonrecord::Member("type", &DiscoveryEndpoint::type),
  };
};

struct DiscoverySession {
  std::string expires_at;
  int64_t grant_version = 0;
  std::string id;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("expires_at", &DiscoverySession::expires_at),
      jsonrecord::Member("grant_version", &DiscoverySession::grant_version),
      jsonrecord::Member("id", &DiscoverySession::id),
  };
};

struct DiscoveryLimits {
  int64_t artifact_chunk_bytes = 262144;
  int64_t request_bytes = 262144;
  int64_t result_inline_bytes = 32768;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("artifact_chunk_bytes", &DiscoveryLimits::artifact_chunk_bytes),
      jsonrecord::Member("request_bytes", &DiscoveryLimits::request_bytes),
      jsonrecord::Member("result_inline_bytes", &DiscoveryLimits::result_inline_bytes),
  };
};

inline constexpr std::string_view kSecurityNotice =
    "Development prototype; the selected OPAQUE implementation is not independently audited.";

struct Discovery {
  std::string api_version;
  int64_t registry_version = 0;
  // The members of these three are maps in the document, so their keys are written in
  // ascending order, as the records declare them.
  DiscoveryEndpoint endpoint;
  DiscoverySession session;
  std::vector<CatalogIndex> catalogs;
  std::vector<FastStartOperation> fast_start;
  DiscoveryLimits limits;
  // Filled by the Link API service; null until then.
  jsonrecord::Verbatim context_delta;
  bool production_e2ee = false;
  std::string security_notice;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("api_version", &Discovery::api_version),
      jsonrecord::Member("registry_version", &Discovery::registry_version),
      jsonrecord::Member("endpoint", &Discovery::endpoint),
      jsonrecord::Member("session", &Discovery::session),
      jsonrecord::Member("catalogs", &Discovery::catalogs),
      jsonrecord::Member("fast_start", &Discovery::fast_start),
      jsonrecord::Member("limits", &Discovery::limits),
      jsonrecord::Member("context_delta", &Discovery::context_delta),
      jsonrecord::Member("production_e2ee", &Discovery::production_e2ee),
      jsonrecord::Member("security_notice", &Discovery::security_notice),
  };
};

struct CatalogDocument {
  std::string api_version;
  int64_t registry_version = 0;
  Catalog catalog;
  std::vector<Operation> operations;
  std::map<std::string, jsonrecord::Verbatim> schemas;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("api_version", &CatalogDocument::api_version),
      jsonrecord::Member("registry_version", &CatalogDocument::registry_version),
      jsonrecord::Member("catalog", &CatalogDocument::catalog),
      jsonrecord::Member("operations", &CatalogDocument::operations),
      jsonrecord::Member("schemas", &CatalogDocument::schemas),
  };
};

}  // namespace agentapi

#endif  // COMPANION_E2EE_AGENTAPI_DOCUMENTS_H_
