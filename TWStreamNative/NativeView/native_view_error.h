#ifndef TWSTREAMNATIVE_NATIVEVIEW_NATIVE_VIEW_ERROR_H_
#define TWSTREAMNATIVE_NATIVEVIEW_NATIVE_VIEW_ERROR_H_

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace NativeView {

// The integer code that every error of the viewer's video path carries, in the "NativeView"
// domain; the error's text is its description.
struct NativeViewErrorDetail : base::ErrorDetail {
  explicit NativeViewErrorDetail(int32_t c) : code(c) {}
  int32_t code;
};

// An error with a code and a description; without one the description names the code.
base::Error NativeViewError(int32_t code, std::string description = "");

// The code of an error made by NativeViewError, if it is one.
std::optional<int32_t> NativeViewErrorCode(const base::Error& err);

}  // namespace NativeView

#endif  // TWSTREAMNATIVE_NATIVEVIEW_NATIVE_VIEW_ERROR_H_
