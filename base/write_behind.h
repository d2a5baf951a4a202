#ifndef BASE_WRITE_BEHIND_H_
#define BASE_WRITE_BEHIND_H_

#include <cstdint>

namespace base {

// For a file written in pieces and synced once at its end: every `step` bytes the disk is started
// on what was written since, while the rest still arrives, so that the sync finds little left.
// It only starts write-back; the sync stays what makes the file durable.
class WriteBehind {
 public:
  static constexpr int64_t kDefaultStep = int64_t{8} << 20;

  explicit WriteBehind(int64_t step = kDefaultStep) : step_(step) {}

  // `bytes` more were written to `fd`, after everything reported before.
  void Wrote(int fd, int64_t bytes);

 private:
  int64_t step_;
  int64_t written_ = 0;
  int64_t started_ = 0;
};

}  // namespace base

#endif  // BASE_WRITE_BEHIND_H_
