// Feeds arbitrary bytes to the decoders of the Registry's PostgreSQL rows, which an operator or
// another front end wrote: the policy row, a post-Join capability record and a security node's
// endpoint. The first byte picks the decoder. Nothing may crash, and what decodes must encode
// back to the very same bytes.

#include <cstdint>
#include <cstdlib>

#include "companion-e2ee/cspregistryv2/server/postgres_engine.h"
#include "companion-e2ee/cspregistryv2/server/postgres_nodes.h"
#include "companion-e2ee/cspwire/exact.h"

namespace {

template <typename R>
void RoundTrip(const R& record, base::ByteSpan bytes) {
  auto encoded = cspwire::MarshalExact(record);
  if (!encoded || *encoded != base::Bytes(bytes.begin(), bytes.end())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const base::ByteSpan bytes(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto policy = cspregistryv2::decodeRegistryPolicy(bytes);
      if (!policy) return 0;
      RoundTrip(*policy, bytes);
      (void)policy->state();
      break;
    }
    case 1: {
      cspregistryv2::PostJoinCapabilityRecord record;
      if (!cspwire::UnmarshalExact(bytes, record)) return 0;
      RoundTrip(record, bytes);
      (void)record.Validate();
      break;
    }
    default: {
      // A node row that agrees with whatever the endpoint says, so that the endpoint's own
      // rules are what decides.
      cspregistryv2::SecurityNodeRow row;
      row.node.node_id = "relay-1";
      row.node.key_sha256 = base::Bytes(32, 1);
      row.node.roles = 1;
      row.node.revision = 1;
      row.channel = "test";
      row.endpoint_cbor = base::Bytes(bytes.begin(), bytes.end());
      cspconnectioninfo::FixedServiceEndpoint endpoint;
      if (cspwire::UnmarshalExact(bytes, endpoint)) {
        RoundTrip(endpoint, bytes);
        if (endpoint.NodeKeySHA256.size() == 32) row.node.key_sha256 = base::ToBytes(endpoint.NodeKeySHA256);
        if (endpoint.EndpointID.size() == 32) row.node.security_endpoint_id = base::ToBytes(endpoint.EndpointID);
        row.host = endpoint.Host;
        row.port = endpoint.Port <= INT64_MAX ? static_cast<int64_t>(endpoint.Port) : -1;
      }
      auto node = cspregistryv2::decodeConfiguredSecurityNode(row, {});
      if (node && node->endpoint.Host != row.host) std::abort();
      break;
    }
  }
  return 0;
}
