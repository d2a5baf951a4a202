#include "companion-e2ee/cspsupervisor/grant_digest.h"

#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"
#include "base/primitives/hash.h"

namespace cspsupervisor {
namespace {

TEST(EffectiveGrantDigestTest, BoundsTheTextAndHashesItUnderItsLabel) {
  EXPECT_TRUE(base::Is(EffectiveGrantDigest("").error(), ErrGrantRejected));
  EXPECT_EQ(EffectiveGrantDigest(std::string(65537, 'g')).error().Message(),
            "canonical effective grant rejected");
  EXPECT_TRUE(EffectiveGrantDigest(std::string(65536, 'g')));

  // The label and its zero byte are spelled out here rather than taken from the header.
  std::string input = std::string("TW canonical effective grant v1") + '\0' + "capabilities=read";
  auto digest = EffectiveGrantDigest("capabilities=read");
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, primitives::Sha256(base::AsBytes(input)));
  EXPECT_NE(*digest, *EffectiveGrantDigest("capabilities=read "));
}

}  // namespace
}  // namespace cspsupervisor
