// Classifies arbitrary text as a relay line, as dispatch does after reading it: trimmed, then as
// a relay v2 line or a relay v1 line. Registrations that pass must hold what the wire allows.

#include <cstdlib>
#include <string_view>

#include "companion-e2ee/internal/relaywire/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > relaywire::kMaxLineBytes) return 0;
  std::string_view line =
      relaywire::TrimLine(std::string_view(reinterpret_cast<const char*>(data), size));
  if (line.starts_with(relaywire::kRelayV2LinePrefix)) {
    (void)relaywire::ParseRelayV2Line(line);
    return 0;
  }
  relaywire::RelayV1Line parsed = relaywire::ParseRelayV1Line(line);
  if (auto* reg = std::get_if<relaywire::RegistrationLine>(&parsed)) {
    if (!relaywire::validHandle(reg->handle)) std::abort();
    if (!reg->locator.empty() && !relaywire::validLocator(reg->locator)) std::abort();
    if (reg->proof.size() > relaywire::kMaxProofBytes) std::abort();
    if (reg->mode == "raw" && (reg->role != "endpoint" || !reg->locator.empty())) std::abort();
  }
  (void)relaywire::handleFromSNI(line, relaywire::kDefaultSNISuffix);
  return 0;
}
