/*
 * Fills plain trust records from the caller's arguments and fixed test values. Keys made by
 * TrustKey go into TrustBundle, and a KeyID computed there can be handed to NodeStatement; no
 * signature is made here.
 */
#include "testing/registry/registry_fixtures.h"

#include <cstdlib>

namespace registry {

cspregistrytrust::RegistryTrustKey TrustKey(const std::string& audience, base::ByteSpan public_key,
                                            uint64_t not_before_ms, uint64_t not_after_ms) {
  // The ID is computed from both the audience and the public key, so a test that changes either in
  // the returned record keeps the old KeyID.
  auto key_id = cspregistrytrust::RegistrySigningKeyID(audience, public_key);
  if (!key_id) std::abort();
  cspregistrytrust::RegistryTrustKey key;
  key.Domain = std::string(cspregistrytrust::kTrustKeyDomain);
  key.Audience = audience;
  key.KeyID = *key_id;
  key.PublicKey = public_key;
  key.NotBeforeMS = not_before_ms;
  key.NotAfterMS = not_after_ms;
  return key;
}

cspregistrytrust::RegistryTrustBundle TrustBundle(
    const std::string& audience, std::vector<cspregistrytrust::RegistryTrustKey> keys) {
  cspregistrytrust::RegistryTrustBundle bundle;
  bundle.Domain = std::string(cspregistrytrust::kTrustBundleDomain);
  bundle.Audience = audience;
  bundle.Revision = 1;
  // Must be read before the next line moves the keys away. With no keys, PreferredKeyID stays as
  // constructed.
  if (!keys.empty()) bundle.PreferredKeyID = keys.front().KeyID;
  bundle.Keys = cspwire::List<cspregistrytrust::RegistryTrustKey>(std::move(keys));
  return bundle;
}

cspregistrytrust::SecurityNodeStatementBody NodeStatement(const std::string& audience,
                                                          base::ByteSpan key_id,
                                                          uint64_t issued_ms) {
  cspregistrytrust::SecurityNodeStatementBody s;
  s.Domain = std::string(cspregistrytrust::kNodeStatementDomain);
  s.Version = 1;
  s.Audience = audience;
  s.Channel = "test";
  s.Realm = cspidentity::Realm("tarnwick.test");
  // The two digests use different fill bytes, so mixing them up shows.
  s.ServiceManifestSHA256 = base::Bytes(32, 0x81);
  s.RegistryKeyID = key_id;
  s.NodeID = "relay-1.eu_west";
  s.NodeKeySHA256 = base::Bytes(32, 0x82);
  s.NodeRevision = 4;
  // {1: "relay.test", 2: 443}
  s.EndpointCBOR = base::Bytes{0xA2, 0x01, 0x6A, 'r', 'e',  'l',  'a',  'y', '.',
                               't',  'e',  's',  't', 0x02, 0x19, 0x01, 0xBB};
  s.IssuedAtMS = issued_ms;
  s.NotBeforeMS = issued_ms;
  // Seven days are 604800000 ms: issued at 1000, the statement expires at 604801000.
  s.ExpiresAtMS = issued_ms + 7ull * 86400000;
  return s;
}

}  // namespace registry
