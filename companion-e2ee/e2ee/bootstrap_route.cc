/*
 * Keys an HMAC-SHA-256 with the decoded password and runs it over a fixed label, the normalized
 * realm and the normalized computer ID, so two ends holding the same three inputs compute the same
 * handle.
 */
#include "companion-e2ee/e2ee/bootstrap_route.h"

#include "base/encoding.h"
#include "base/primitives/hmac.h"
#include "companion-e2ee/e2ee/binding.h"

namespace e2ee {

base::Result<std::string> TemporaryBootstrapRoute(std::string_view realm,
                                                  std::string_view computer_id,
                                                  std::string_view password) {
  TW_ASSIGN_OR_RETURN(std::string normal_realm, NormalizeRelayRealm(realm));
  TW_ASSIGN_OR_RETURN(std::string id, NormalizeComputerID(computer_id));
  if (password.size() != 48) return base::Fail(ErrBootstrapPassword);
  auto decoded = base::HexDecodeLower(password);
  if (!decoded) return base::Fail(ErrBootstrapPassword);
  base::SecureBytes key(decoded->begin(), decoded->end());
  base::Wipe(*decoded);
  constexpr std::string_view kLabel = "TW temporary Companion bootstrap route v1";
  base::Bytes message(kLabel.begin(), kLabel.end());
  // Without the zero bytes, realm "ab" with ID "c" and realm "a" with ID "bc" would give the same
  // message.
  message.push_back(0);
  base::Append(message, base::AsBytes(normal_realm));
  message.push_back(0);
  base::Append(message, base::AsBytes(id));
  return base::HexEncode(primitives::HmacSha256(key, message));
}

}  // namespace e2ee
