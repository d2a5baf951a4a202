#include "base/write_behind.h"

#include <fcntl.h>

namespace base {

void WriteBehind::Wrote(int fd, int64_t bytes) {
  written_ += bytes;
  if (written_ - started_ < step_) return;
  (void)sync_file_range(fd, started_, written_ - started_, SYNC_FILE_RANGE_WRITE);
  started_ = written_;
}

}  // namespace base
