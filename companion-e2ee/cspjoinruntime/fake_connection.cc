/*
 * Passes bytes through to the socket while following the frame boundaries in both directions.
 * Reads rebuild each incoming header piece by piece, and writes take the header from the start of
 * the data; both count steps in one shared counter and append to one log. When the counter reaches
 * the chosen step, that call and every later read or write fail.
 */
#include "companion-e2ee/cspjoinruntime/fake_connection.h"

#include <algorithm>

namespace cspjoinruntime {

base::IoResult FakeConnection::Read(base::MutableByteSpan out) {
  if (failed_) return {0, ErrFakeStepFailed};
  if (header_left_ == 0 && payload_left_ == 0) {
    // steps_ is raised before the comparison, so 0 never matches. With 2, the first frame passes
    // whole and the second fails before a byte of it moves.
    if (++steps_ == fail_at_) {
      failed_ = true;
      return {0, ErrFakeStepFailed};
    }
    header_left_ = cspwire::kFrameHeaderSize;
  }
  // Never past the end of the current frame, so that the next read starts the next step.
  const size_t limit = header_left_ > 0 ? header_left_ : payload_left_;
  base::IoResult r = reader_.Read(out.first(std::min(out.size(), limit)));
  const size_t n = r.count > 0 ? static_cast<size_t>(r.count) : 0;
  if (header_left_ > 0) {
    // A header may arrive in pieces: with two bytes already in, the next ones go to index 2.
    std::copy_n(out.begin(), n, header_ + (cspwire::kFrameHeaderSize - header_left_));
    header_left_ -= n;
    if (header_left_ == 0) {
      payload_left_ = (size_t{header_[1]} << 24) | (size_t{header_[2]} << 16) |
                      (size_t{header_[3]} << 8) | size_t{header_[4]};
      log_.push_back({false, header_[0], static_cast<uint32_t>(payload_left_)});
    }
  } else {
    payload_left_ -= n;
  }
  return r;
}

base::IoResult FakeConnection::Write(base::ByteSpan data) {
  if (failed_) return {0, ErrFakeStepFailed};
  // Each call counts as a step, so a frame has to come in a single Write.
  if (++steps_ == fail_at_) {
    failed_ = true;
    return {0, ErrFakeStepFailed};
  }
  if (data.size() >= cspwire::kFrameHeaderSize) {
    log_.push_back({true, data[0],
                    (uint32_t{data[1]} << 24) | (uint32_t{data[2]} << 16) |
                        (uint32_t{data[3]} << 8) | uint32_t{data[4]}});
  }
  base::IoResult r = writer_.Write(data);
  if (r.count > 0) written_.insert(written_.end(), data.begin(), data.begin() + r.count);
  return r;
}

base::Status FakeConnection::SetDeadline(continuous::WallTime deadline) {
  if (refuse_deadline_) return base::Fail(ErrFakeDeadlineRefused);
  deadlines_.push_back(deadline);
  return base::Ok();
}

std::vector<cspwire::Frame> FakeConnection::WrittenFrames() const {
  std::vector<cspwire::Frame> frames;
  size_t at = 0;
  while (written_.size() - at >= cspwire::kFrameHeaderSize) {
    const size_t length = (size_t{written_[at + 1]} << 24) | (size_t{written_[at + 2]} << 16) |
                          (size_t{written_[at + 3]} << 8) | size_t{written_[at + 4]};
    // Subtracting instead of adding keeps a huge length from overflowing the check.
    if (written_.size() - at - cspwire::kFrameHeaderSize < length) break;
    const auto begin = written_.begin() + static_cast<ptrdiff_t>(at + cspwire::kFrameHeaderSize);
    frames.push_back({written_[at], base::Bytes(begin, begin + static_cast<ptrdiff_t>(length))});
    at += cspwire::kFrameHeaderSize + length;
  }
  return frames;
}

std::vector<uint8_t> FakeConnection::WrittenKinds() const {
  std::vector<uint8_t> kinds;
  for (const cspwire::Frame& f : WrittenFrames()) kinds.push_back(f.Kind);
  return kinds;
}

}  // namespace cspjoinruntime
