/*
 * Checks the connection text, opens the pool and registry, then loads the optional bootstrap and
 * media files into one PostgresParts. Both files are judged at the same now_ms, while the registry
 * and relay control share the clock. The first failure returns at once, so a caller gets either
 * complete parts or an error.
 */
#include "companion-e2ee/cmd/tw-registry-service/postgres_setup.h"

#include <libpq-fe.h>

#include <fstream>

#include "base/encoding.h"
#include "companion-e2ee/cmd/tw-registry-service/registry_server.h"
#include "companion-e2ee/cspwire/exact.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace twregistryservice {
namespace {

constexpr size_t kMaxMaterialFile = 65536;

base::Result<base::Bytes> ReadSmallFile(const std::string& path) {
  // The stream opens a C string, which would end at the first NUL and name another file.
  if (path.find('\0') != std::string::npos) return base::Fail("file name rejected");
  std::ifstream file(path, std::ios::binary);
  if (!file) return base::Fail(base::Error("open " + path + ": cannot read"));
  base::Bytes bytes;
  char c;
  while (file.get(c)) {
    // Tested before the append: a file of exactly 65536 bytes passes, and one more byte fails.
    if (bytes.size() >= kMaxMaterialFile) return base::Fail(base::Error(path + ": too large"));
    bytes.push_back(static_cast<uint8_t>(c));
  }
  return bytes;
}

}  // namespace

base::Status ValidatePostgresConninfo(const std::string& conninfo) {
  // libpq also reads a C string, so text after a NUL would escape the password check below.
  if (conninfo.empty() || conninfo.find('\0') != std::string::npos) {
    return base::Fail("-postgres connection text rejected");
  }
  char* message = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(conninfo.c_str(), &message);
  if (parsed == nullptr) {
    if (message != nullptr) PQfreemem(message);
    return base::Fail("-postgres connection text rejected");
  }
  bool password = false;
  for (PQconninfoOption* o = parsed; o->keyword != nullptr; ++o) {
    // Only options set in the text have a value here, in URI or keyword form alike. An empty
    // "password=" counts as none.
    if (std::string_view(o->keyword) == "password" && o->val != nullptr && *o->val != '\0') {
      password = true;
    }
  }
  // Freed before the verdict, so both outcomes release the array.
  PQconninfoFree(parsed);
  if (password) {
    return base::Fail("-postgres must not carry a password: put it in libpq's password file");
  }
  return base::Ok();
}

base::Result<PostgresParts> OpenPostgres(const Options& options, uint64_t now_ms,
                                         std::shared_ptr<continuous::Clock> clock) {
  TW_RETURN_IF_ERROR(ValidatePostgresConninfo(options.postgres));
  PostgresParts parts;
  TW_ASSIGN_OR_RETURN(auto pool,
                      cspregistryv2::PostgresPool::New(options.postgres, options.postgres_pool));
  pool->Warm();
  parts.registry =
      std::make_shared<cspregistryv2::PostgresRegistry>(std::move(pool), clock);

  // The profile path alone switches this block on; without it the other bootstrap options are not
  // read and parts.bootstrap stays empty.
  if (!options.bootstrap_profile.empty()) {
    TW_ASSIGN_OR_RETURN(base::Bytes profile, ReadSmallFile(options.bootstrap_profile));
    TW_ASSIGN_OR_RETURN(base::Bytes manifest, ReadSmallFile(options.bootstrap_manifest));
    TW_ASSIGN_OR_RETURN(base::Bytes update, ReadSmallFile(options.bootstrap_update));
    auto endpoint_id = base::HexDecode(options.bootstrap_endpoint_id);
    // Two digits make one byte, so 64 digits give 32; 62 digits give 31 and are refused.
    if (!endpoint_id || endpoint_id->size() != 32) {
      return base::Fail("-bootstrap-endpoint-id must be 64 hexadecimal digits");
    }
    TW_ASSIGN_OR_RETURN(parts.bootstrap,
                        cspconnectioninfo::verifyRegistryBootstrapArtifactsAt(
                            profile, manifest, update, *endpoint_id, now_ms, true));
  }
  if (!options.media_transport.empty()) {
    TW_ASSIGN_OR_RETURN(base::Bytes encoded, ReadSmallFile(options.media_transport));
    cspregistryv2::MediaTransportDescription description;
    auto at = continuous::WallTimeOfMS(now_ms);
    // The order matters: the description is decoded before it is validated, and the time is tested
    // before it is dereferenced.
    if (!cspwire::UnmarshalExact(encoded, description) || !at || !description.ValidateAt(*at)) {
      return base::Fail("Registry media transport file rejected");
    }
    parts.media = std::move(description);
  }
  // Nodes connect through the node control side, which this program does not run: the table of
  // connected nodes stays empty and every recommendation answers "unavailable".
  parts.control = std::make_shared<cspregistryv2::RelayControlService>(
      cspregistryv2::RelayControlConfig{}, std::move(clock));
  return parts;
}

}  // namespace twregistryservice
