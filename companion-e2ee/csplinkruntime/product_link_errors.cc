#include "companion-e2ee/csplinkruntime/product_link_errors.h"

#include <array>

#include "base/bytes.h"
#include "base/encoding.h"
#include "companion-e2ee/cspconnectioninfo/clock_validity_error.h"
#include "companion-e2ee/cspregistryv2/client/registry_time.h"

namespace csplinkruntime {
namespace {

// The error in `err`'s chain, depth first, whose own detail is a T.
template <typename T>
const base::Error* findDetailed(const base::Error& err) {
  if (dynamic_cast<const T*>(err.Detail()) != nullptr) return &err;
  for (const base::Error& cause : err.Causes()) {
    if (const base::Error* found = findDetailed<T>(cause)) return found;
  }
  return nullptr;
}

}  // namespace

base::Error productE2ELinkError(std::string_view message, const base::Error& cause) {
  const base::Error* shown = findDetailed<cspregistryv2::TimeReferenceError>(cause);
  if (shown == nullptr) shown = findDetailed<cspconnectioninfo::ClockValidityError>(cause);
  if (shown == nullptr) return base::Error(std::string(message));
  return base::Error(std::string(message) + ": " + shown->Message(), *shown);
}

base::Result<std::string> productApplicationRequestID(base::RandomSource* random) {
  std::array<uint8_t, 24> bytes{};
  base::RandomSource& source = random != nullptr ? *random : base::SystemRandom();
  const base::Status filled = source.Fill(bytes);
  if (!filled) {
    base::Wipe(bytes);
    return base::Fail(ErrProductRequestIdentity);
  }
  std::string id = base::Base64UrlEncode(bytes);
  base::Wipe(bytes);
  return id;
}

}  // namespace csplinkruntime
