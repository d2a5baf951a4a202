/*
 * Passes bytes from a writer to a reader by lending the writer's own buffer: Offer publishes a
 * pointer, Read copies from it and advances taken_, and AwaitTaken sleeps until all is taken or
 * reading is closed. One mutex guards this state, and one condition variable wakes both sides.
 */
#include "stream-tools/internal/filetransfer/sync_pipe.h"

#include <algorithm>
#include <cstring>

namespace filetransfer {

base::IoResult SyncPipe::Write(base::ByteSpan data) {
  base::IoResult offered = Offer(data);
  if (offered.err || data.empty()) return offered;
  return AwaitTaken();
}

base::IoResult SyncPipe::Offer(base::ByteSpan data) {
  std::lock_guard lock(mu_);
  if (write_closed_) return {0, ErrClosedPipe};
  if (read_closed_) return {0, read_error_.value_or(ErrClosedPipe)};
  pending_ = data.data();
  pending_size_ = data.size();
  taken_ = 0;
  if (!data.empty()) cv_.notify_all();
  return {0, std::nullopt};
}

base::IoResult SyncPipe::AwaitTaken() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return taken_ == pending_size_ || read_closed_; });
  const size_t taken = taken_;
  const size_t wanted = pending_size_;
  // Withdraws the borrowed pointer before returning, since the caller may then reuse its buffer.
  pending_ = nullptr;
  pending_size_ = taken_ = 0;
  // If the reader takes 300 of 1000 bytes and closes, the result is 300 together with the error.
  if (taken < wanted) return {static_cast<int64_t>(taken), read_error_.value_or(ErrClosedPipe)};
  return {static_cast<int64_t>(taken), std::nullopt};
}

base::IoResult SyncPipe::Read(base::MutableByteSpan out) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return read_closed_ || write_closed_ || taken_ < pending_size_; });
  if (read_closed_) return {0, ErrClosedPipe};
  // Checked before the end of the stream, so bytes offered before CloseWrite are still delivered.
  if (taken_ < pending_size_) {
    const size_t n = std::min(out.size(), pending_size_ - taken_);
    std::memcpy(out.data(), pending_ + taken_, n);
    taken_ += n;
    if (taken_ == pending_size_) cv_.notify_all();
    return {static_cast<int64_t>(n), std::nullopt};
  }
  return {0, write_error_.value_or(base::ErrEOF)};
}

void SyncPipe::CloseWrite(std::optional<base::Error> err) {
  std::lock_guard lock(mu_);
  // The first close decides the error; later ones change nothing.
  if (write_closed_) return;
  write_closed_ = true;
  write_error_ = std::move(err);
  cv_.notify_all();
}

void SyncPipe::CloseRead(std::optional<base::Error> err) {
  std::lock_guard lock(mu_);
  if (read_closed_) return;
  read_closed_ = true;
  read_error_ = std::move(err);
  cv_.notify_all();
}

}  // namespace filetransfer
