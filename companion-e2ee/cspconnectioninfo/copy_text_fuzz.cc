// Feeds arbitrary text to the copy-text decoder, which reads what a person pastes. Nothing may
// crash or read out of bounds; an accepted text must be the one text of its envelope, and must
// then be received and read back at its own issue time.

#include <cstdlib>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "companion-e2ee/cspconnectioninfo/connection_info.h"
#include "companion-e2ee/cspconnectioninfo/verified_connection.h"
#include "companion-e2ee/cspwire/exact.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cspconnectioninfo;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = DecodeCopy(text);
  if (!decoded) return 0;
  auto envelope = cspwire::MarshalExact(decoded->envelope);
  Require(envelope.has_value() &&
          std::string(kCopyTextPrefix) + base::Base64UrlEncode(*envelope) == text);
  Require(decoded->body.ValidateStructure().has_value());

  const uint64_t issued = decoded->body.IssuedAtMS;
  auto connection = VerifyCopyAt(text, issued, 0);
  Require(connection.has_value() && connection->EnvelopeBytes() == *envelope);
  auto body = connection->bodyAt(issued);
  Require(body.has_value() &&
          *cspwire::MarshalExact(*body) == *cspwire::MarshalExact(decoded->body));
  Require(
      connection->fresh()->requireCurrent(decoded->body.ConnectionInfoID, issued, 0).has_value());
  return 0;
}
