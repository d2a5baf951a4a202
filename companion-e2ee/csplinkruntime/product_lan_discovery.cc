/*
 * Judges a Discovery document in a fixed order: contract and decoding first, then the Companion's
 * name with the session's prefix and grant, then the length of the session ID, then the expiry.
 * The first failing step picks one of three errors, and nothing is kept between calls.
 */
#include <chrono>
#include <string>

#include "base/bytes.h"
#include "base/encoding.h"
#include "base/timestamp.h"
#include "companion-e2ee/agentapi/schema_validator.h"
#include "companion-e2ee/csplinkruntime/product_connected_session.h"
#include "companion-e2ee/csplinkruntime/product_lan.h"

namespace csplinkruntime {
namespace {

constexpr std::string_view kSessionPrefix = "link-";
constexpr size_t kSessionBytes = 16;

}  // namespace

base::Status verifyDirectProductDiscoveryAt(base::ByteSpan document, continuous::WallTime now,
                                            const cspidentity::Binding& companion) {
  if (document.empty() || !agentapi::ValidateContract("discovery", base::AsText(document))) {
    return base::Fail(ErrLanDiscoveryIdentity);
  }
  base::Result<productDiscoveryProjection> p = decodeProductDiscovery(document);
  if (!p) return base::Fail(ErrLanDiscoveryIdentity);
  // No Registry vouches for this Companion: only the ID its password handshake proved counts.
  const std::string expected = "companion:" + companion.PublicID.Wire();
  const std::string& session = p->session.id;
  // A session of just "link-" counts as an identity failure here; a longer one of the wrong length
  // gets the session error below.
  if (p->endpoint.type != "companion" || p->endpoint.id.size() != expected.size() ||
      !base::ConstantTimeEqual(base::AsBytes(p->endpoint.id), base::AsBytes(expected)) ||
      session.size() <= kSessionPrefix.size() || !session.starts_with(kSessionPrefix) ||
      p->session.grant_version == 0) {
    return base::Fail(ErrLanDiscoveryIdentity);
  }
  auto id = base::Base64UrlDecode(std::string_view(session).substr(kSessionPrefix.size()));
  if (!id || id->size() != kSessionBytes) return base::Fail(ErrLanDiscoverySession);
  std::optional<base::Timestamp> expires = base::ParseTimestamp(p->session.expires_at);
  // A default WallTime means that no time is known and is refused, since nearly every expiry would
  // lie after it. An expiry equal to `now` has already ended.
  if (!expires || now == continuous::WallTime() ||
      expires->Compare(
          base::Timestamp::Of(std::chrono::time_point_cast<std::chrono::nanoseconds>(now))) <= 0) {
    return base::Fail(ErrLanDiscoveryExpiry);
  }
  return base::Ok();
}

}  // namespace csplinkruntime
