#ifndef COMPANION_E2EE_CSPJOINRUNTIME_FAKE_CONNECTION_H_
#define COMPANION_E2EE_CSPJOINRUNTIME_FAKE_CONNECTION_H_

// A Connection over one end of a socket pair for the tests of the runs: it records the frames
// written and the deadlines set, and fails at the step a test names, as a connection does whose
// deadline passed or whose peer went away in the middle of a run.

#include <cstdint>
#include <vector>

#include "base/bytes.h"
#include "base/io.h"
#include "companion-e2ee/cspjoinruntime/connection.h"
#include "companion-e2ee/cspwire/frame.h"

namespace cspjoinruntime {

inline const base::Error& ErrFakeStepFailed = base::Sentinel("fake connection: i/o timeout");
inline const base::Error& ErrFakeDeadlineRefused =
    base::Sentinel("fake connection: deadline refused");

class FakeConnection : public Connection {
 public:
  // Neither owns nor closes `fd`.
  explicit FakeConnection(int fd) : reader_(fd), writer_(fd) {}

  base::IoResult Read(base::MutableByteSpan out) override;
  base::IoResult Write(base::ByteSpan data) override;
  base::Status SetDeadline(continuous::WallTime deadline) override;

  // Step n (from 1) fails: each frame written and each frame read is one step, in the order the
  // run takes them. 0 fails nothing.
  void FailAtStep(int n) { fail_at_ = n; }
  void RefuseDeadline() { refuse_deadline_ = true; }

  int steps() const { return steps_; }
  // Every deadline set, in order; the zero time is a clearing.
  const std::vector<continuous::WallTime>& deadlines() const { return deadlines_; }
  // The frames written so far, whole ones only.
  std::vector<cspwire::Frame> WrittenFrames() const;
  std::vector<uint8_t> WrittenKinds() const;

  // One frame that crossed the connection, as its header gave it.
  struct Crossing {
    bool out;
    uint8_t kind;
    uint32_t length;
    bool operator==(const Crossing&) const = default;
  };
  // Every frame header written or read, in order.
  const std::vector<Crossing>& log() const { return log_; }

 private:
  base::FdReader reader_;
  base::FdWriter writer_;
  int fail_at_ = 0;
  bool refuse_deadline_ = false;
  int steps_ = 0;
  bool failed_ = false;
  // Where the reads stand within the incoming frame: header bytes still to come, then payload.
  size_t header_left_ = 0;
  uint8_t header_[cspwire::kFrameHeaderSize] = {};
  size_t payload_left_ = 0;
  base::Bytes written_;
  std::vector<continuous::WallTime> deadlines_;
  std::vector<Crossing> log_;
};

}  // namespace cspjoinruntime

#endif  // COMPANION_E2EE_CSPJOINRUNTIME_FAKE_CONNECTION_H_
