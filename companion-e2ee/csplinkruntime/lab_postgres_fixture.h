#ifndef COMPANION_E2EE_CSPLINKRUNTIME_LAB_POSTGRES_FIXTURE_H_
#define COMPANION_E2EE_CSPLINKRUNTIME_LAB_POSTGRES_FIXTURE_H_

// The lab Registry's storage on the program's PostgreSQL 15 server (the service's embedded
// engine keeps no target routes): the database seeded with the lab deployment, and the service
// serving security node statements under its bootstrap trust.

#include <functional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/cspconnectioninfo/ip_address.h"
#include "companion-e2ee/csplinkruntime/lab_registry_fixture.h"
#include "companion-e2ee/cspregistryv2/server/postgres_test_support.h"
#include "companion-e2ee/internal/ownerfile/ownerfile.h"
#include "testing/postgres/registry_seed.h"

namespace csplinkruntime::testing {

// A security relay of the lab's channel beside the deployment's own, never dialled: `edit` gives
// it its address, and its node key is a digest of `name`.
inline cspconnectioninfo::FixedServiceEndpoint ExtraRelay(
    const trust::Deployment& d, std::string_view name,
    const std::function<void(cspconnectioninfo::FixedServiceEndpoint&)>& edit) {
  cspconnectioninfo::FixedServiceEndpoint e = d.relay_endpoint;
  e.NodeKeySHA256 = cspwire::ByteString(primitives::Sha256(base::AsBytes(name)));
  edit(e);
  trust::SealEndpoint(e);
  return e;
}
inline cspconnectioninfo::FixedServiceEndpoint NamedRelay(const trust::Deployment& d) {
  return ExtraRelay(d, "named relay", [](auto& e) {
    e.HostKind = std::string(cspconnectioninfo::kHostKindDNS);
    e.Host = "relay.example.net";
    e.Port = 7444;
  });
}
inline cspconnectioninfo::FixedServiceEndpoint IPv6Relay(const trust::Deployment& d) {
  return ExtraRelay(d, "IPv6 relay", [](auto& e) {
    e.Host = "::1";
    e.Port = 7443;
    e.AllowedTargets = {
        cspconnectioninfo::IPPrefixOf(*cspconnectioninfo::Prefix::Parse("::1/128"))};
    e.Carrier = std::string(cspconnectioninfo::kCarrierWSS);
  });
}

// Both more relays in the database.
inline bool SeedExtraRelays(const std::string& db, const trust::Deployment& d) {
  return postgresseed::SeedSecurityNode(db, "named-relay", NamedRelay(d), d.channel) &&
         postgresseed::SeedSecurityNode(db, "ipv6-relay", IPv6Relay(d), d.channel);
}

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
