#ifndef COMPANION_E2EE_INTERNAL_OWNERFILE_ERRNO_DETAIL_H_
#define COMPANION_E2EE_INTERNAL_OWNERFILE_ERRNO_DETAIL_H_

#include <string_view>

#include "base/error.h"

namespace ownerfile {

// The operating-system error number behind an error that this package passes through unchanged,
// so that callers can tell, for example, an existing name (EEXIST) from other failures:
//   if (auto* e = base::As<ownerfile::ErrnoDetail>(err); e && e->code == EEXIST) ...
struct ErrnoDetail final : base::ErrorDetail {
  explicit ErrnoDetail(int errno_code) : code(errno_code) {}
  int code;
};

// An error "<op> <path>: <description of code>" carrying ErrnoDetail{code}.
base::Error ErrnoError(std::string_view op, std::string_view path, int code);

}  // namespace ownerfile

#endif  // COMPANION_E2EE_INTERNAL_OWNERFILE_ERRNO_DETAIL_H_
