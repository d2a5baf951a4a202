#include "streaming-worker/continuous/fake_clock.h"

namespace continuous {

base::Result<int64_t> FakeClock::Now() {
  base::Result<int64_t> reading;
  {
    std::lock_guard lock(mu_);
    ++reads_;
    if (failures_pending_ > 0) {
      --failures_pending_;
      reading = base::Fail(ErrReadingFailed);
    } else {
      reading = now_;
    }
  }
  read_cv_.notify_all();
  return reading;
}

void FakeClock::Set(int64_t ns) {
  std::lock_guard lock(mu_);
  now_ = ns;
}

void FakeClock::Advance(std::chrono::nanoseconds by) {
  std::lock_guard lock(mu_);
  now_ += by.count();
}

void FakeClock::StepBack(std::chrono::nanoseconds by) {
  std::lock_guard lock(mu_);
  now_ -= by.count();
}

void FakeClock::FailNext(size_t count) {
  std::lock_guard lock(mu_);
  failures_pending_ = count;
}

int64_t FakeClock::Peek() const {
  std::lock_guard lock(mu_);
  return now_;
}

size_t FakeClock::Reads() const {
  std::lock_guard lock(mu_);
  return reads_;
}

bool FakeClock::WaitForReads(size_t count, std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mu_);
  return read_cv_.wait_for(lock, timeout, [&] { return reads_ >= count; });
}

}  // namespace continuous
