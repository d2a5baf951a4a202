#include "companion-e2ee/cspconnectioninfo/verified_trust.h"

#include "companion-e2ee/cspwire/exact.h"
#include "gtest/gtest.h"
#include "testing/trust/deployment.h"
#include "testing/trust/verified_deployment.h"

namespace cspconnectioninfo {
namespace {

// The chain of a generated deployment verifies for both channels, and the trust carries exactly
// the objects the deployment signed.
TEST(VerifiedTrustTest, DeploymentVerifies) {
  for (const char* channel : {"test", "production"}) {
    SCOPED_TRACE(channel);
    trust::Deployment d = trust::MakeDeployment({.channel = channel});
    trust::VerifiedDeployment v = trust::VerifyDeployment(d);
    const VerifiedTrust& t = v.trust;
    EXPECT_EQ(t.ProductRole(), "tw-link");
    EXPECT_EQ(t.ConnectionInfoID(), base::Bytes(d.connection.ConnectionInfoID.begin(),
                                                d.connection.ConnectionInfoID.end()));
    EXPECT_EQ(t.RouteHandle(),
              base::Bytes(d.connection.RouteHandle.begin(), d.connection.RouteHandle.end()));
    EXPECT_EQ(t.ConnectionExpiresAtMS(), d.connection.ExpiresAtMS);
    EXPECT_TRUE(t.MatchesCompanion(d.companion));
    EXPECT_EQ(*cspwire::MarshalExact(t.Root()), *cspwire::MarshalExact(d.profile.Roots[0]));
    EXPECT_EQ(*cspwire::MarshalExact(t.Manifest()), *cspwire::MarshalExact(d.manifest));
    EXPECT_EQ(*cspwire::MarshalExact(t.RegistryBundle()), *cspwire::MarshalExact(d.bundle));
    EXPECT_EQ(*cspwire::MarshalExact(t.RegistryEndpoint()),
              *cspwire::MarshalExact(d.registry_endpoint));
    EXPECT_EQ(*cspwire::MarshalExact(t.RelayEndpoint()), *cspwire::MarshalExact(d.relay_endpoint));
    EXPECT_EQ(t.SecurityNodeStatementBytes(), d.node_statement_bytes);
    EXPECT_TRUE(t.RequireFreshContext(d.Now(), 0));
  }
}

}  // namespace
}  // namespace cspconnectioninfo
