// The product connection's entry: what it refuses before anything is opened, and the refusals of
// the runtime it opens, which leave no package directory behind.

#include "companion-e2ee/csplinkruntime/product_connect.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "companion-e2ee/csplinkruntime/embedded_material.h"
#include "companion-e2ee/csplinkruntime/package_fixture.h"
#include "companion-e2ee/cspproductrelease/test_claims.h"
#include "companion-e2ee/cspproductrelease/verify.h"

namespace csplinkruntime {
namespace {

namespace release_testing = cspproductrelease::testing;

std::string Text(const base::Status& s) { return s ? "ok" : s.error().Message(); }
template <typename T>
std::string Text(const base::Result<T>& r) {
  return r ? "ok" : r.error().Message();
}

cspproductrelease::Verified Release(std::string_view product) {
  const auto key = release_testing::ReleaseKey::FromByte(0x42);
  const auto body = release_testing::NewBody(product, 3, base::Bytes(32, 0x11), key);
  auto verified = cspproductrelease::Verify(release_testing::SignBody(body, key), key.public_key);
  EXPECT_TRUE(verified) << verified.error().Message();
  return verified.value_or(cspproductrelease::Verified());
}

class ProductConnectTest : public ::testing::Test {
 protected:
  // A configuration that passes every check of the entry, by copy text.
  ProductConnectConfig Config() const {
    ProductConnectConfig c;
    c.Package = testing::PackageFixture::ConfigFor(Root());
    c.ProductRelease = Release("tw-link");
    c.ConnectionInfo = "copied";
    c.AgentDisplayName = "agent";
    c.RequestedGrantDigest.fill(0x47);
    c.Compare = [](const ProductComparisonPrompt&) {
      return base::Result<cspjoinruntime::CodeReview>(cspjoinruntime::CodeReview{});
    };
    return c;
  }
  std::string Root() const { return dir_.path() + "/package"; }
  bool Touched() const { return std::filesystem::exists(Root()); }
  static ProductIDBootstrap ByID(uint32_t id) {
    return {id, [](const base::Context&, const ProductBootstrapRoute&)
                    -> cspcarrier::Task<base::Result<std::string>> {
              co_return base::Fail("never fetched");
            }};
  }
  cspvault::testDir dir_;
};

TEST_F(ProductConnectTest, RefusesTheConfigurationBeforeAnythingOpens) {
  auto [ended, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  struct Row {
    std::string name;
    std::function<void(ProductConnectConfig&)> edit;
    base::Context ctx = base::Context::Background();
  };
  const std::vector<Row> rows = {
      {"both a copy text and a Computer ID",
       [](ProductConnectConfig& c) { c.IDBootstrap = ByID(123456789); }},
      {"neither", [](ProductConnectConfig& c) { c.ConnectionInfo.clear(); }},
      {"a Computer ID of eight digits",
       [](ProductConnectConfig& c) {
         c.ConnectionInfo.clear();
         c.IDBootstrap = ByID(99999999);
       }},
      {"a Computer ID of ten digits",
       [](ProductConnectConfig& c) {
         c.ConnectionInfo.clear();
         c.IDBootstrap = ByID(1000000000);
       }},
      {"a Computer ID without a fetch",
       [](ProductConnectConfig& c) {
         c.ConnectionInfo.clear();
         c.IDBootstrap = ProductIDBootstrap{123456789, nullptr};
       }},
      {"no display name", [](ProductConnectConfig& c) { c.AgentDisplayName.clear(); }},
      {"an all-zero grant digest", [](ProductConnectConfig& c) { c.RequestedGrantDigest = {}; }},
      {"no comparison", [](ProductConnectConfig& c) { c.Compare = nullptr; }},
      {"an ended context", [](ProductConnectConfig&) {}, ended},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ProductConnectConfig c = Config();
    row.edit(c);
    EXPECT_EQ(Text(ConnectProduct(row.ctx, std::move(c))),
              "portable Link product connection configuration rejected");
    EXPECT_FALSE(Touched());
  }
}

TEST_F(ProductConnectTest, TheComputerIDBoundsAreInside) {
  for (const uint32_t id : {100000000u, 999999999u}) {
    SCOPED_TRACE(id);
    ProductConnectConfig c = Config();
    c.ConnectionInfo.clear();
    c.IDBootstrap = ByID(id);
    EXPECT_EQ(Text(checkProductConnectConfig(base::Context::Background(), c)), "ok");
  }
}

// The release selects the role: a Mobile controller's release with the link's own profile is
// refused by the runtime, before the package is touched, and so is the Mobile's without one.
TEST_F(ProductConnectTest, AMobileReleaseNeedsAMobileControllerProfile) {
  auto link_profile = loadEmbeddedLinkProfile();
  ASSERT_TRUE(link_profile) << link_profile.error().Message();
  for (const bool with_profile : {true, false}) {
    SCOPED_TRACE(with_profile ? "the link's profile" : "no profile");
    ProductConnectConfig c = Config();
    c.ProductRelease = Release("tw-mobile");
    if (with_profile) c.MobileControllerProfile = *link_profile;
    EXPECT_EQ(Text(ConnectProduct(base::Context::Background(), std::move(c))),
              "portable Mobile controller product trust unavailable");
    EXPECT_FALSE(Touched());
  }
}

}  // namespace
}  // namespace csplinkruntime
