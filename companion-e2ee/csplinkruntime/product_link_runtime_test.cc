#include "companion-e2ee/csplinkruntime/product_link_runtime.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "companion-e2ee/csplinkruntime/embedded_material.h"
#include "companion-e2ee/csplinkruntime/package_fixture.h"
#include "companion-e2ee/cspproductrelease/test_claims.h"
#include "companion-e2ee/cspproductrelease/verify.h"

namespace csplinkruntime {
namespace {

namespace release_testing = cspproductrelease::testing;

template <typename T>
std::string OpenedText(const base::Result<T>& r) {
  return r ? "ok" : r.error().Message();
}

cspproductrelease::Verified Release(std::string_view product, uint64_t number) {
  const auto key = release_testing::ReleaseKey::FromByte(0x42);
  const auto body = release_testing::NewBody(product, number, base::Bytes(32, 0x11), key);
  auto verified = cspproductrelease::Verify(release_testing::SignBody(body, key), key.public_key);
  EXPECT_TRUE(verified) << verified.error().Message();
  return verified.value_or(cspproductrelease::Verified());
}

class ProductLinkRuntimeTest : public ::testing::Test {
 protected:
  LocalPackageConfig Config() const {
    return testing::PackageFixture::ConfigFor(dir_.path() + "/package");
  }
  bool Touched() const { return std::filesystem::exists(dir_.path() + "/package"); }
  cspvault::testDir dir_;
};

TEST_F(ProductLinkRuntimeTest, RefusesBeforeThePackageDirectoryIsTouched) {
  auto link_profile = loadEmbeddedLinkProfile();
  ASSERT_TRUE(link_profile) << link_profile.error().Message();
  const struct {
    const char* name;
    std::function<std::string()> open;
    std::string want;
  } rows[] = {
      // A signed release always has a number; the empty value stands for one without.
      {"no link release",
       [&] { return OpenedText(openProductLink(Config(), cspproductrelease::Verified())); },
       "portable Link package release unavailable"},
      {"Mobile release for the link",
       [&] { return OpenedText(openProductLink(Config(), Release("tw-mobile", 3))); },
       "portable Link package release unavailable"},
      {"the link's profile for a Mobile",
       [&] {
         return OpenedText(openProductMobile(Config(), *link_profile, Release("tw-mobile", 3)));
       },
       "portable Mobile controller product trust unavailable"},
      {"a link release for a Mobile",
       [&] {
         return OpenedText(openProductMobile(Config(), *link_profile, Release("tw-link", 3)));
       },
       "portable Mobile controller product trust unavailable"},
      {"no profile for a Mobile",
       [&] { return OpenedText(openProductMobile(Config(), {}, Release("tw-mobile", 3))); },
       "portable Mobile controller product trust unavailable"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.open(), row.want);
    EXPECT_FALSE(Touched());
  }
}

}  // namespace
}  // namespace csplinkruntime
