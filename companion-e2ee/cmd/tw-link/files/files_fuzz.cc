// The link program's own file and line decoders, on the same bytes: accepted settings are valid
// and read back the same once written; a password line is read no further than its line feed
// and its bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/io.h"
#include "companion-e2ee/cmd/tw-link/files/connection_source.h"
#include "companion-e2ee/cmd/tw-link/files/link_settings.h"

namespace {

void Settings(base::ByteSpan bytes) {
  if (bytes.size() > twlink::kMaxSettingsBytes) return;
  auto settings = twlink::decodeRelaySettings(bytes);
  if (!settings) return;
  if (!settings->Validate()) std::abort();
  const std::string written = jsonrecord::Write(*settings);
  auto again = twlink::decodeRelaySettings(base::AsBytes(written));
  if (!again || again->Host != settings->Host || again->Port != settings->Port ||
      again->CheckUpdates != settings->CheckUpdates) {
    std::abort();
  }
}

void PasswordLine(base::ByteSpan bytes) {
  base::SpanReader reader(bytes);
  auto password = twlink::readPasswordLine(&reader);
  const size_t taken = reader.consumed();
  if (taken > twlink::kMaxPasswordLine + 1) std::abort();
  for (size_t i = 0; i + 1 < taken; ++i) {
    if (bytes[i] == '\n') std::abort();
  }
  if (password && (password->empty() || password->size() > taken)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const base::ByteSpan bytes(data, size);
  Settings(bytes);
  PasswordLine(bytes);
  return 0;
}
