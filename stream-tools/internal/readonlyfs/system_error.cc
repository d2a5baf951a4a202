/*
 * Builds errors that pair the system's text with a SystemError detail, from which ErrnoOf reads
 * the number back.
 */
#include "stream-tools/internal/readonlyfs/system_error.h"

#include <cstring>
#include <memory>
#include <string>

#include "base/error.h"

namespace readonlyfs {

base::Error SystemFailure(int code) {
  return base::Error(std::strerror(code), std::make_shared<SystemError>(code));
}

// Op "open" on descriptor "root" with ENOENT gives "open root: No such file or directory".
base::Error SystemFailure(std::string_view op, std::string_view descriptor, int code) {
  std::string text(op);
  text += " ";
  text += descriptor;
  text += ": ";
  text += std::strerror(code);
  return base::Error(std::move(text), std::make_shared<SystemError>(code));
}

std::optional<int> ErrnoOf(const base::Error& err) {
  if (const auto* sys = base::As<SystemError>(err)) return sys->code;
  return std::nullopt;
}

}  // namespace readonlyfs
