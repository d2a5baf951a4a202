/*
 * Turns an errno value into a readable error and attaches the number, so that callers can branch
 * on the code and not on the wording.
 */
#include "companion-e2ee/internal/ownerfile/errno_detail.h"

#include <string.h>

#include <cctype>
#include <memory>
#include <string>

namespace ownerfile {

base::Error ErrnoError(std::string_view op, std::string_view path, int code) {
  // Null for a number the C library does not know.
  const char* description = strerrordesc_np(code);
  std::string text = description ? description : "errno " + std::to_string(code);
  // Error sentences start in lower case.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  std::string message;
  message.append(op).append(" ").append(path).append(": ").append(text);
  return base::Error(std::move(message), std::make_shared<const ErrnoDetail>(code));
}

}  // namespace ownerfile
