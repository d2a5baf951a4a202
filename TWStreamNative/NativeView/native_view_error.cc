/*
 * Builds errors whose text is the description and whose attached detail holds the code, so that
 * the code can be read back by type without parsing the text.
 */
#include "TWStreamNative/NativeView/native_view_error.h"

#include <memory>

namespace NativeView {

base::Error NativeViewError(int32_t code, std::string description) {
  if (description.empty()) {
    description =
        "the operation could not be completed (NativeView error " + std::to_string(code) + ")";
  }
  return base::Error(std::move(description), std::make_shared<NativeViewErrorDetail>(code));
}

std::optional<int32_t> NativeViewErrorCode(const base::Error& err) {
  if (const auto* detail = base::As<NativeViewErrorDetail>(err)) return detail->code;
  return std::nullopt;
}

}  // namespace NativeView
