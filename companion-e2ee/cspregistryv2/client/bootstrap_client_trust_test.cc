#include "companion-e2ee/cspregistryv2/client/bootstrap_client_trust.h"

#include <gtest/gtest.h>

#include "companion-e2ee/cspregistrytrust/authority/test_support.h"
#include "companion-e2ee/cspregistryv2/client/discovery_client.h"

namespace cspregistryv2 {
namespace {

using cspregistrytrust::AuthorityStoreTest;
using cspregistrytrust::BootstrapOf;

std::string Text(const base::Status& s) { return s ? "ok" : s.error().Message(); }
template <typename T>
std::string Text(const base::Result<T>& r) {
  return r ? "ok" : r.error().Message();
}

class DiscoveryClientTrustTest : public AuthorityStoreTest {};

TEST_F(DiscoveryClientTrustTest, TrustSourceFollowsThePersistedAuthority) {
  const auto bootstrap = BootstrapOf(d_);
  verifiedBootstrapClientTrust trust(store_, bootstrap);
  const continuous::WallTime now = d_.Now();
  // Nothing persisted yet: the vault does not hold the authority the bootstrap names.
  EXPECT_EQ(Text(trust.Load(now)), "Registry discovery authority unavailable");

  ASSERT_TRUE(store_.InstallBootstrapVerified(bootstrap));
  auto loaded = trust.Load(now);
  ASSERT_TRUE(loaded) << Text(loaded);
  ASSERT_TRUE(loaded->has_value());
  EXPECT_TRUE(sameRegistryBundle(**loaded, bootstrap.RegistryBundle()));
  EXPECT_TRUE(trust.RequireCurrent(**loaded, now));

  RegistryTrustBundle other = **loaded;
  other.Revision += 1;
  EXPECT_EQ(Text(trust.RequireCurrent(other, now)), "Registry discovery authority changed");
  EXPECT_EQ(Text(trust.Load(continuous::WallTime())), "Registry discovery authority unavailable");
  // Long after the packaged material stopped being valid.
  EXPECT_EQ(Text(trust.Load(now + std::chrono::hours(24 * 400))),
            "Registry discovery authority unavailable");
  EXPECT_EQ(Text(trust.RequireCurrent(**loaded, now + std::chrono::hours(24 * 400))),
            "Registry discovery authority changed");
}

// The production discovery client is built only over a store that holds the authority its
// bootstrap trust names, judged at the store's own wall time.
TEST_F(DiscoveryClientTrustTest, NewDiscoveryClientNeedsTheStoreAndItsAuthority) {
  const auto bootstrap = BootstrapOf(d_);
  EXPECT_EQ(Text(NewDiscoveryClient(nullptr, bootstrap)), "Registry discovery unavailable");
  EXPECT_EQ(Text(NewDiscoveryClient(&store_, bootstrap)), "Registry discovery unavailable");
  EXPECT_EQ(Text(NewDiscoveryClient(&store_, {})), "Registry discovery unavailable");

  ASSERT_TRUE(store_.InstallBootstrapVerified(bootstrap));
  auto made = NewDiscoveryClient(&store_, bootstrap);
  ASSERT_TRUE(made) << Text(made);
  ASSERT_NE(made->client(), nullptr);
  // No Registry time yet: nothing has been asked.
  EXPECT_EQ(Text(made->RegistryTimeBounds()), "Registry time reference unavailable");
}

}  // namespace
}  // namespace cspregistryv2
