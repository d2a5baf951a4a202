/*
 * Makes random text tokens and extracts the Computer ID from an endpoint text, checking neither
 * the type nor the ID's form.
 */
#include "companion-e2ee/cmd/tw-link/owner/gui_token.h"

#include "base/bytes.h"
#include "base/encoding.h"
#include "companion-e2ee/cmd/tw-link/text_trim.h"

namespace twlink {
base::Result<std::string> guiRandomToken(size_t count, base::RandomSource& random) {
  base::Bytes bytes(count);
  TW_RETURN_IF_ERROR(random.Fill(bytes));
  return base::Base64UrlEncode(bytes);
}

std::string endpointComputerID(std::string_view endpoint) {
  constexpr std::string_view kCompanion = "companion";
  constexpr std::string_view kRepeated = "companion:";
  const std::string_view text = TrimSpace(endpoint);
  // Only the first colon splits type from ID, so "companion:x:1" gives "x:1".
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return {};
  std::string_view id = TrimSpace(text.substr(colon + 1));
  // A Companion endpoint text may carry its type twice ("companion:companion:123456789").
  if (text.substr(0, colon) == kCompanion && id.starts_with(kRepeated)) {
    // Trimmed again, because a space may follow the second type as well.
    id = TrimSpace(id.substr(kRepeated.size()));
  }
  return std::string(id);
}

}  // namespace twlink
