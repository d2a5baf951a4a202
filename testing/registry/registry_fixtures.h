#ifndef TESTING_REGISTRY_REGISTRY_FIXTURES_H_
#define TESTING_REGISTRY_REGISTRY_FIXTURES_H_

// Valid Registry trust records for tests: trust keys and bundles over given public keys, and a
// security node statement. Built field by field so that a test changes one value at a time.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "companion-e2ee/cspregistrytrust/registry_trust_bundle.h"
#include "companion-e2ee/cspregistrytrust/security_node_statement_body.h"
#include "streaming-worker/continuous/clock.h"

namespace registry {

inline continuous::WallTime FromUnixMS(uint64_t ms) {
  return continuous::WallTime(std::chrono::milliseconds(ms));
}

cspregistrytrust::RegistryTrustKey TrustKey(const std::string& audience, base::ByteSpan public_key,
                                            uint64_t not_before_ms, uint64_t not_after_ms);

// A bundle of revision 1 whose preferred key is the first of `keys`.
cspregistrytrust::RegistryTrustBundle TrustBundle(
    const std::string& audience, std::vector<cspregistrytrust::RegistryTrustKey> keys);

// A statement issued and valid from `issued_ms` for seven days.
cspregistrytrust::SecurityNodeStatementBody NodeStatement(const std::string& audience,
                                                          base::ByteSpan key_id,
                                                          uint64_t issued_ms);

}  // namespace registry

#endif  // TESTING_REGISTRY_REGISTRY_FIXTURES_H_
