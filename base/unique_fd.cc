/*
 * Empties or replaces `fd_` before calling close, so no descriptor is closed twice.
 */
#include "base/unique_fd.h"

#include <unistd.h>

namespace base {

void UniqueFd::Reset(int fd) {
  int old = std::exchange(fd_, fd);
  if (old >= 0 && old != fd) ::close(old);
}

int UniqueFd::Close() {
  if (fd_ < 0) return 0;
  return ::close(Release());
}

}  // namespace base
