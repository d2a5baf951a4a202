#ifndef COMPANION_E2EE_CSPLINKRUNTIME_LAB_POSTGRES_FIXTURE_H_
#define COMPANION_E2EE_CSPLINKRUNTIME_LAB_POSTGRES_FIXTURE_H_

// The lab Registry's storage on the program's PostgreSQL 15 server (the service's embedded
// engine keeps no target routes): the database seeded with the lab deployment, and the service
// serving security node statements under its bootstrap trust.

#include <functional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "companion-e2ee/csplinkruntime/lab_registry_fixture.h"
#include "companion-e2ee/cspregistryv2/server/postgres_test_support.h"
#include "companion-e2ee/internal/ownerfile/ownerfile.h"
#include "testing/postgres/registry_seed.h"

namespace csplinkruntime::testing {

// A LabRegistry storage; `skip` says why there is no server when there is none, and `more` seeds
// what a program needs beyond the deployment.
inline bool OnSeededPostgres(
    LabRegistry& lab, std::vector<std::string>& argv, std::string* skip,
    const std::function<bool(const std::string& db, const trust::Deployment& d)>& more = {}) {
  postgresserver::PostgresServer* server = cspregistryv2::testing::SharedPostgres(skip);
  if (server == nullptr) return false;
  const trust::Deployment& d = lab.lab.deployment;
  const std::string& db = server->conninfo();
  if (!postgresseed::SeedDeployment(db, d) || (more && !more(db, d))) return false;
  const std::string dir = lab.dir.path();
  if (!ownerfile::WriteExclusive(dir + "/profile", d.profile_bytes) ||
      !ownerfile::WriteExclusive(dir + "/manifest", d.manifest_bytes) ||
      !ownerfile::WriteExclusive(dir + "/update", d.update_bytes)) {
    return false;
  }
  argv.insert(argv.end(),
              {"-postgres", db, "-bootstrap-profile", dir + "/profile", "-bootstrap-manifest",
               dir + "/manifest", "-bootstrap-update", dir + "/update", "-bootstrap-endpoint-id",
               base::HexEncode(d.registry_endpoint.EndpointID)});
  return true;
}

}  // namespace csplinkruntime::testing

#endif  // COMPANION_E2EE_CSPLINKRUNTIME_LAB_POSTGRES_FIXTURE_H_
