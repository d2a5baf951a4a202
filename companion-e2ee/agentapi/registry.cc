#include "companion-e2ee/agentapi/registry.h"

#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "base/bytes.h"
#include "base/primitives/hash.h"
#include "base/quote.h"

namespace agentapi {
namespace {

constexpr std::string_view kApiVersion = "tarnwick-agent-v1";
constexpr std::string_view kSchemaDialect = "https://json-schema.org/draft/2020-12/schema";
constexpr std::string_view kDigestLabel = "TW canonical agent registry digest v1";

const RE2& NamePattern() {
  static const RE2 pattern("^[a-z][a-z0-9_]*$");
  return pattern;
}

const RE2& ErrorCodePattern() {
  static const RE2 pattern("^[A-Z][A-Z0-9_]*$");
  return pattern;
}

base::Error Quoted(std::string_view format, std::string_view first) {
  std::string text(format);
  text.replace(text.find("%q"), 2, base::Quote(first));
  return base::Error(std::move(text));
}

base::Error Quoted(std::string_view format, std::string_view first, std::string_view second) {
  std::string text(format);
  text.replace(text.find("%q"), 2, base::Quote(first));
  text.replace(text.find("%q"), 2, base::Quote(second));
  return base::Error(std::move(text));
}

bool Contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

base::Status ValidateCatalogs(const Registry& registry, std::set<std::string>& ids) {
  for (const Catalog& catalog : registry.catalogs) {
    if (catalog.id.empty() || catalog.purpose.empty() ||
        catalog.id.find_first_of(" /\\") != std::string::npos) {
      return base::Fail(Quoted("invalid catalog %q", catalog.id));
    }
    if (catalog.endpoint != "common" && catalog.endpoint != "mobile" &&
        catalog.endpoint != "companion") {
      return base::Fail(Quoted("invalid endpoint %q", catalog.endpoint));
    }
    if (!ids.insert(catalog.id).second) {
      return base::Fail(Quoted("duplicate catalog %q", catalog.id));
    }
  }
  return base::Ok();
}

base::Status ValidateOperation(const Registry& registry, const Operation& op,
                               const std::set<std::string>& catalogs,
                               std::set<std::string>& names) {
  if (!IsRegistryName(op.name) || op.description.empty() || op.capability.empty() ||
      op.effect.empty() || op.safety.empty()) {
    return base::Fail(Quoted("invalid operation %q", op.name));
  }
  if (!names.insert(op.name).second) return base::Fail(Quoted("duplicate operation %q", op.name));
  if (!catalogs.contains(op.catalog)) {
    return base::Fail(Quoted("operation %q references unknown catalog %q", op.name, op.catalog));
  }
  if (!registry.definitions.contains(op.schema)) {
    return base::Fail(Quoted("operation %q references unknown schema %q", op.name, op.schema));
  }
  if (!op.response_schema.empty() && !registry.definitions.contains(op.response_schema)) {
    return base::Fail(
        Quoted("operation %q references unknown response schema %q", op.name, op.response_schema));
  }
  if (op.catalog == "endpoint" && (op.response_schema.empty() || op.error_codes.empty())) {
    return base::Fail(Quoted("endpoint operation %q lacks a closed response contract", op.name));
  }
  std::set<std::string_view> codes;
  for (const std::string& code : op.error_codes) {
    if (!IsErrorCode(code)) {
      return base::Fail(Quoted("operation %q has invalid error code %q", op.name, code));
    }
    if (!codes.insert(code).second) {
      return base::Fail(Quoted("operation %q repeats error code %q", op.name, code));
    }
  }
  if (op.bootstrap != 0 && op.bootstrap != 10) {
    return base::Fail(Quoted("operation %q has invalid bootstrap priority", op.name));
  }
  return base::Ok();
}

base::Status ValidateProjections(const Registry& registry, const std::set<std::string>& catalogs,
                                 const std::set<std::string>& operations) {
  std::set<std::string> modules;
  for (const ProjectionModule& module : registry.projection_modules) {
    std::string name = module.id;
    std::replace(name.begin(), name.end(), '-', '_');
    if (!IsRegistryName(name) || (module.catalogs.empty() && module.operations.empty())) {
      return base::Fail(Quoted("invalid projection module %q", module.id));
    }
    if (!modules.insert(module.id).second) {
      return base::Fail(Quoted("duplicate projection module %q", module.id));
    }
    for (const std::string& catalog : module.catalogs) {
      if (!catalogs.contains(catalog)) {
        return base::Fail(
            Quoted("projection module %q references unknown catalog %q", module.id, catalog));
      }
    }
    for (const std::string& operation : module.operations) {
      if (!operations.contains(operation)) {
        return base::Fail(
            Quoted("projection module %q references unknown operation %q", module.id, operation));
      }
    }
  }
  std::set<std::string> profiles;
  for (const ProjectionProfile& profile : registry.projection_profiles) {
    if (!IsRegistryName(profile.id) || profile.modules.empty() ||
        !profiles.insert(profile.id).second) {
      return base::Fail(Quoted("invalid or duplicate projection profile %q", profile.id));
    }
    for (const std::string& module : profile.modules) {
      if (!modules.contains(module)) {
        return base::Fail(
            Quoted("projection profile %q references unknown module %q", profile.id, module));
      }
    }
  }
  return base::Ok();
}

base::Status ValidateStatus(const Registry& registry, const std::set<std::string>& operations) {
  const OperationStatus& status = registry.operation_status;
  if (status.default_status != "functional") {
    return base::Fail("operation status default must be functional");
  }
  std::set<std::string_view> listed;
  for (const auto& [list_name, list] :
       {std::pair{"incomplete", &status.incomplete}, std::pair{"announced", &status.announced}}) {
    for (const std::string& name : *list) {
      if (!operations.contains(name) || !listed.insert(name).second) {
        return base::Fail("invalid or repeated " + std::string(list_name) + " operation " +
                          base::Quote(name));
      }
    }
  }
  for (const auto& [feature, names] : registry.feature_requirements) {
    if (!IsRegistryName(feature)) return base::Fail(Quoted("invalid consumer feature %q", feature));
    for (const std::string& name : names) {
      if (!operations.contains(name)) {
        return base::Fail(
            Quoted("consumer feature %q references unknown operation %q", feature, name));
      }
    }
  }
  return base::Ok();
}

}  // namespace

bool IsRegistryName(std::string_view text) { return RE2::FullMatch(text, NamePattern()); }
bool IsErrorCode(std::string_view text) { return RE2::FullMatch(text, ErrorCodePattern()); }

base::Status Registry::Validate() const {
  if (api_version != kApiVersion || registry_version <= 0) {
    return base::Fail("agent registry version rejected");
  }
  if (schema_dialect != kSchemaDialect) return base::Fail("agent registry schema dialect rejected");
  std::set<std::string> catalog_ids;
  TW_RETURN_IF_ERROR(ValidateCatalogs(*this, catalog_ids));
  std::set<std::string> names;
  for (const Operation& op : operations) {
    TW_RETURN_IF_ERROR(ValidateOperation(*this, op, catalog_ids, names));
  }
  if (operations.empty()) return base::Fail("empty operation registry");
  TW_RETURN_IF_ERROR(ValidateProjections(*this, catalog_ids, names));
  return ValidateStatus(*this, names);
}

std::string_view Registry::Status(std::string_view operation) const {
  if (Contains(operation_status.incomplete, operation)) return "incomplete";
  if (Contains(operation_status.announced, operation)) return "announced";
  return operation_status.default_status;
}

base::Result<Registry> LoadDocument(std::string_view document) {
  Registry registry;
  if (base::Status read = jsonrecord::ReadStrict(document, registry); !read) {
    return base::Fail(base::Wrap("decode agent registry: %w", read.error()));
  }
  TW_RETURN_IF_ERROR(registry.Validate());
  return registry;
}

base::Result<Registry> Load() { return LoadDocument(EmbeddedRegistryDocument()); }

std::array<uint8_t, 32> RegistryDigest() {
  const std::string_view document = EmbeddedRegistryDocument();
  primitives::Sha256Hasher hasher;
  hasher.Update(
      base::ByteSpan(reinterpret_cast<const uint8_t*>(kDigestLabel.data()), kDigestLabel.size()));
  const uint8_t zero = 0;
  hasher.Update(base::ByteSpan(&zero, 1));
  std::array<uint8_t, 8> length{};
  const uint64_t size = document.size();
  for (size_t i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(size >> (56 - 8 * i));
  hasher.Update(base::ByteSpan(length.data(), length.size()));
  hasher.Update(base::ByteSpan(reinterpret_cast<const uint8_t*>(document.data()), document.size()));
  return hasher.Final();
}

}  // namespace agentapi
