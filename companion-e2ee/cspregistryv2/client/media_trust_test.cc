#include <gtest/gtest.h>

#include "companion-e2ee/cspregistryv2/client/authority_test_world.h"
#include "companion-e2ee/cspregistryv2/client/media_credentials.h"

namespace cspregistryv2::authtest {
namespace {

// The media client's trust source over a real vault and trust store holding the deployment's
// Registry authority.
class MediaCredentialsTest : public AuthorityWorld {};

TEST_F(MediaCredentialsTest, TrustSourceFollowsTheStore) {
  mediaClientTrust source(store_, v.trust);
  const continuous::WallTime now = store_.TimeNow();
  auto loaded = source.Load(now);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  ASSERT_TRUE(*loaded);
  EXPECT_TRUE(sameRegistryBundle(**loaded, v.trust.RegistryBundle()));
  EXPECT_TRUE(source.RequireCurrent(**loaded, now));

  RegistryTrustBundle other = **loaded;
  other.Revision += 1;
  EXPECT_EQ(Text(source.RequireCurrent(other, now)), "Registry Media authority changed");
  // Checked at the caller's time, long after the bundle's keys ended.
  const continuous::WallTime later = now + std::chrono::hours(24 * 3650);
  auto expired = source.Load(later);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().Message(), "Registry Media authority expired");
  EXPECT_EQ(Text(source.RequireCurrent(**loaded, later)), "Registry Media authority changed");
}

TEST_F(MediaCredentialsTest, AuthorityOfAnotherConnectionRefused) {
  // A deployment whose Registry authority the store never installed.
  trust::DeploymentOptions options;
  options.seed = 2;
  trust::VerifiedDeployment stranger = trust::VerifyDeployment(trust::MakeDeployment(options), 1);
  mediaClientTrust source(store_, stranger.trust);
  auto loaded = source.Load(store_.TimeNow());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().Message(), "Registry Media authority unavailable");
  EXPECT_FALSE(MediaCredentialClient::New(store_, stranger.trust));
  EXPECT_TRUE(MediaCredentialClient::New(store_, v.trust));
}

}  // namespace
}  // namespace cspregistryv2::authtest
