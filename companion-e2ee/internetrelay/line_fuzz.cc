// Classifies arbitrary text as a relay line, as dispatch does after reading it: trimmed, then as
// a relay v2 line or a relay v1 line. Registrations that pass must hold what the wire allows.

#include <cstdlib>
#include <string_view>

#include "companion-e2ee/internetrelay/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > internetrelay::kMaxLineBytes) return 0;
  std::string_view line =
      internetrelay::TrimLine(std::string_view(reinterpret_cast<const char*>(data), size));
  if (line.starts_with(internetrelay::kRelayV2LinePrefix)) {
    (void)internetrelay::ParseRelayV2Line(line);
    return 0;
  }
  internetrelay::RelayV1Line parsed = internetrelay::ParseRelayV1Line(line);
  if (auto* reg = std::get_if<internetrelay::RegistrationLine>(&parsed)) {
    if (!internetrelay::validHandle(reg->handle)) std::abort();
    if (!reg->locator.empty() && !internetrelay::validLocator(reg->locator)) std::abort();
    if (reg->proof.size() > internetrelay::kMaxProofBytes) std::abort();
    if (reg->mode == "raw" && (reg->role != "endpoint" || !reg->locator.empty())) std::abort();
  }
  (void)internetrelay::handleFromSNI(line, internetrelay::kDefaultSNISuffix);
  return 0;
}
