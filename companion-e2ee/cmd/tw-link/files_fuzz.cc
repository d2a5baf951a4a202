// The settings decoder: whatever the file holds, accepted settings are valid and written again
// they read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "companion-e2ee/cmd/tw-link/link_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > twlink::kMaxSettingsBytes) return 0;
  auto settings = twlink::decodeRelaySettings(base::ByteSpan(data, size));
  if (!settings) return 0;
  if (!settings->Validate()) std::abort();
  const std::string written = jsonrecord::Write(*settings);
  auto again = twlink::decodeRelaySettings(base::AsBytes(written));
  if (!again || again->Host != settings->Host || again->Port != settings->Port ||
      again->CheckUpdates != settings->CheckUpdates) {
    std::abort();
  }
  return 0;
}
