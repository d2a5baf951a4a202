#ifndef TESTING_POSTGRES_REGISTRY_SEED_H_
#define TESTING_POSTGRES_REGISTRY_SEED_H_

// The rows an operator provisions before a Registry on PostgreSQL can serve a signed test
// deployment: the policy row and the deployment's relay as a configured security node. Written
// through libpqxx with parameters only, in one transaction each, into a database that holds the
// Registry schema and no policy yet (an emptied one, say).
//
//   auto server = postgresserver::PostgresServer::Start();
//   trust::Deployment d = trust::MakeDeployment();
//   ASSERT_TRUE(postgresseed::SeedDeployment((*server)->conninfo(), d));
//   // tw-registry-service -postgres CONNINFO -bootstrap-profile ... of the same deployment

#include <string>
#include <string_view>

#include "base/result.h"
#include "companion-e2ee/cspconnectioninfo/fixed_service_endpoint.h"
#include "testing/trust/deployment.h"

namespace postgresseed {

// The node ID under which SeedDeployment configures the deployment's relay.
inline constexpr std::string_view kDeploymentRelayNode = "deployment-relay";

// A security relay node of `channel`: its node row (security role, the endpoint's node key digest,
// revision 1) and its one security endpoint. The endpoint must name a node key digest; a node ID
// or endpoint ID already configured is refused by the database.
base::Status SeedSecurityNode(const std::string& conninfo, std::string_view node_id,
                              const cspconnectioninfo::FixedServiceEndpoint& endpoint,
                              std::string_view channel);

// The policy row (the deployment's realm accepted, its Registry endpoint ID, and the relay trust
// of its verified connection information, post-Join trust included) and the deployment's relay
// as the security node kDeploymentRelayNode of its channel.
base::Status SeedDeployment(const std::string& conninfo, const trust::Deployment& deployment);

}  // namespace postgresseed

#endif  // TESTING_POSTGRES_REGISTRY_SEED_H_
