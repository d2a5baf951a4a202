#ifndef COMPANION_E2EE_AGENTAPI_REGISTRY_H_
#define COMPANION_E2EE_AGENTAPI_REGISTRY_H_

// The agent operation registry: the one built-in description of every canonical operation an AI
// agent can ask an endpoint to perform. It is a JSON document fixed at build time; agents only
// ever see projections of it (projection.h), and every argument and closed response is checked
// against its schemas (schema_validator.h).

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/jsonrecord/record.h"
#include "base/result.h"

namespace agentapi {

struct Catalog {
  std::string id;
  std::string endpoint;  // common, mobile or companion
  std::string purpose;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("id", &Catalog::id),
      jsonrecord::Member("endpoint", &Catalog::endpoint),
      jsonrecord::Member("purpose", &Catalog::purpose),
  };
};

// One operation, exactly as catalog and discovery documents carry it.
struct Operation {
  std::string name;
  std::string catalog;
  std::string capability;
  std::string effect;
  std::string safety;
  int64_t bootstrap = 0;
  std::string schema;
  std::string response_schema;
  std::vector<std::string> error_codes;
  std::string description;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("name", &Operation::name),
      jsonrecord::Member("catalog", &Operation::catalog),
      jsonrecord::Member("capability", &Operation::capability),
      jsonrecord::Member("effect", &Operation::effect),
      jsonrecord::Member("safety", &Operation::safety),
      jsonrecord::Member("bootstrap", &Operation::bootstrap),
      jsonrecord::Member("schema", &Operation::schema),
      jsonrecord::Member("response_schema", &Operation::response_schema, jsonrecord::kOmitEmpty),
      jsonrecord::Member("error_codes", &Operation::error_codes, jsonrecord::kOmitEmpty),
      jsonrecord::Member("description", &Operation::description),
  };
};

struct ProjectionModule {
  std::string id;
  std::vector<std::string> catalogs;
  std::vector<std::string> operations;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("id", &ProjectionModule::id),
      jsonrecord::Member("catalogs", &ProjectionModule::catalogs, jsonrecord::kOmitEmpty),
      jsonrecord::Member("operations", &ProjectionModule::operations, jsonrecord::kOmitEmpty),
  };
};

struct ProjectionProfile {
  std::string id;
  std::vector<std::string> modules;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("id", &ProjectionProfile::id),
      jsonrecord::Member("modules", &ProjectionProfile::modules),
  };
};

struct OperationStatus {
  std::string default_status;
  std::vector<std::string> incomplete;
  std::vector<std::string> announced;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("default", &OperationStatus::default_status),
      jsonrecord::Member("incomplete", &OperationStatus::incomplete, jsonrecord::kOmitEmpty),
      jsonrecord::Member("announced", &OperationStatus::announced, jsonrecord::kOmitEmpty),
  };
};

struct ProjectionRequest;
struct CatalogDocument;
struct Discovery;

// A loaded registry. Never changed after Load; any number of tasks may read it at once.
struct Registry {
  std::string api_version;
  int64_t registry_version = 0;
  std::string schema_dialect;
  std::vector<ProjectionModule> projection_modules;
  std::vector<ProjectionProfile> projection_profiles;
  OperationStatus operation_status;
  std::map<std::string, std::vector<std::string>> feature_requirements;
  std::vector<Catalog> catalogs;
  std::vector<Operation> operations;
  // Definition name -> the exact JSON text of the definition in the document.
  std::map<std::string, jsonrecord::Verbatim> definitions;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("api_version", &Registry::api_version),
      jsonrecord::Member("registry_version", &Registry::registry_version),
      jsonrecord::Member("schema_dialect", &Registry::schema_dialect),
      jsonrecord::Member("projection_modules", &Registry::projection_modules),
      jsonrecord::Member("projection_profiles", &Registry::projection_profiles),
      jsonrecord::Member("operation_status", &Registry::operation_status),
      jsonrecord::Member("feature_requirements", &Registry::feature_requirements,
                         jsonrecord::kOmitEmpty),
      jsonrecord::Member("catalogs", &Registry::catalogs),
      jsonrecord::Member("operations", &Registry::operations),
      jsonrecord::Member("$defs", &Registry::definitions),
  };

  // The structural checks of a loaded document; the first failure.
  base::Status Validate() const;

  // "functional", "incomplete" or "announced".
  std::string_view Status(std::string_view operation) const;

  // Lookups and projections (projection.cc).
  std::optional<Operation> FindOperation(std::string_view name) const;
  // The same in place, for lookups on every call that need no copy; null when there is none.
  const Operation* OperationNamed(std::string_view name) const;
  base::Result<std::vector<Catalog>> EndpointCatalogs(std::string_view endpoint) const;
  std::vector<Operation> CatalogOperations(std::string_view catalog) const;
  std::optional<std::string> Schema(std::string_view name) const;
  base::Result<std::vector<Operation>> Project(const ProjectionRequest& request) const;
  base::Result<CatalogDocument> CatalogDocumentProjected(std::string_view catalog,
                                                         const ProjectionRequest& request) const;
  base::Result<agentapi::CatalogDocument> CatalogDocumentFor(
      std::string_view catalog, std::string_view endpoint,
      const std::optional<std::map<std::string, bool>>& granted) const;
  base::Result<agentapi::Discovery> DiscoveryProjected(const ProjectionRequest& request,
                                                       std::string_view endpoint_id,
                                                       std::string_view session_id,
                                                       std::string_view expires_at,
                                                       int64_t grant_version) const;
  base::Result<agentapi::Discovery> DiscoveryFor(
      std::string_view endpoint, std::string_view endpoint_id, std::string_view session_id,
      std::string_view expires_at, int64_t grant_version,
      const std::optional<std::map<std::string, bool>>& granted) const;
  bool AllowsErrorCode(std::string_view operation, std::string_view code) const;

  // Validation of calls and completed responses (schema_validator.cc).
  base::Status ValidateArguments(std::string_view operation, std::string_view arguments) const;
  base::Status ValidateCompletedResponse(std::string_view operation,
                                         std::string_view response) const;
};

// The embedded documents, exactly as built into the program.
std::string_view EmbeddedRegistryDocument();
std::string_view EmbeddedContractDocument();

// Decodes and validates the embedded registry, afresh on every call.
base::Result<Registry> Load();
// Load over other bytes, for the checks' own tests.
base::Result<Registry> LoadDocument(std::string_view document);

// SHA-256 over the digest label, a zero byte, the document's length (64-bit big endian) and the
// embedded bytes.
std::array<uint8_t, 32> RegistryDigest();

// The patterns the registry's names and error codes follow.
bool IsRegistryName(std::string_view text);
bool IsErrorCode(std::string_view text);

}  // namespace agentapi

#endif  // COMPANION_E2EE_AGENTAPI_REGISTRY_H_
