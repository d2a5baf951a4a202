#ifndef COMPANION_E2EE_CSPPRODUCTRELEASE_TEST_CLAIMS_H_
#define COMPANION_E2EE_CSPPRODUCTRELEASE_TEST_CLAIMS_H_

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "companion-e2ee/cspproductrelease/body.h"

// The manufacturer's side of release claims, for tests: the system only verifies claims, while
// the release keys and the signing stay with the maker.
namespace cspproductrelease::testing {

struct ReleaseKey {
  base::Bytes seed;
  base::Bytes public_key;

  // A key from a 32-byte seed of one repeated byte.
  static ReleaseKey FromByte(uint8_t fill);
  static ReleaseKey FromSeed(base::ByteSpan seed);
};

// A valid body for `product` signed by `key`.
Body NewBody(std::string_view product, uint64_t release, base::ByteSpan manifest_sha256,
             const ReleaseKey& key, std::vector<Requirement> requires_minimum = {});

// The exact envelope bytes of `body` signed by `key`; `body_bytes` variants sign bytes as given,
// so tests can sign bodies that break the rules.
base::Bytes SignBody(const Body& body, const ReleaseKey& key);
base::Bytes SignBodyBytes(base::ByteSpan body_bytes, const ReleaseKey& key);

}  // namespace cspproductrelease::testing

#endif  // COMPANION_E2EE_CSPPRODUCTRELEASE_TEST_CLAIMS_H_
