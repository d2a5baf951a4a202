#ifndef COMPANION_E2EE_CSPBOOTSTRAP_TEST_VALUES_H_
#define COMPANION_E2EE_CSPBOOTSTRAP_TEST_VALUES_H_

// What the bootstrap tests share: cheap key stretching, the test Companion's ID and codes, and
// the manufacturer's releases of the products that meet in a bootstrap.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "companion-e2ee/cspproductadmission/admission.h"
#include "companion-e2ee/cspproductrelease/test_claims.h"
#include "companion-e2ee/cspproductrelease/verify.h"
#include "companion-e2ee/internal/opaque/configuration.h"

namespace cspbootstrap {

namespace claims = cspproductrelease::testing;

inline constexpr opaque::Argon2idParameters kCheap{.passes = 1, .memory_kib = 256, .lanes = 4};
inline constexpr std::string_view kComputerID = "123456789";
inline const std::string kTemporary = "0123456789abcdef0123456789abcdef0123456789abcdef";
inline const std::string kMobileCode = "abacus-123-zoom";

// The manufacturer's releases of the link program, the Companion and the relay, under one key.
struct Releases {
  claims::ReleaseKey key = claims::ReleaseKey::FromByte(7);

  cspproductadmission::Admission Admission(std::string_view product) const {
    auto verified = cspproductrelease::Verify(Signed(product), key.public_key);
    EXPECT_TRUE(verified) << verified.error().Message();
    return cspproductadmission::Admission{verified ? *verified : cspproductrelease::Verified(),
                                          {key.public_key}};
  }
  std::string Text(std::string_view product) const {
    return base::Base64UrlEncode(Signed(product));
  }
  // Each product accepts the other two from release 1.
  base::Bytes Signed(std::string_view product) const {
    std::vector<cspproductrelease::Requirement> partners;
    for (std::string_view other : {"tw-companion", "tw-link", "tw-mobile", "tw-relay"}) {
      if (other != product) partners.push_back({std::string(other), 1});
    }
    return claims::SignBody(claims::NewBody(product, 3, base::Bytes(32, 1), key, partners), key);
  }
};
}  // namespace cspbootstrap

#endif  // COMPANION_E2EE_CSPBOOTSTRAP_TEST_VALUES_H_
