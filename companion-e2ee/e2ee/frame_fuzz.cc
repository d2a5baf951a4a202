// Reads arbitrary text as a frame and opens it on a bound channel, and as a frame's plaintext.
// A frame that opens carries exactly its declared plaintext and never opens twice; the inner test
// and the terminal test take any text without harm.

#include <cstdlib>

#include "base/random.h"
#include "companion-e2ee/e2ee/protocol.h"
#include "companion-e2ee/e2ee/session.h"
#include "streaming-worker/continuous/fake_clock.h"
#include "streaming-worker/continuous/fake_wall_clock.h"

namespace {

// The seed corpus holds frames sealed by the target side of this channel.
std::unique_ptr<e2ee::Channel> ControllerChannel(continuous::FakeWallClock& wall) {
  static auto clock = std::make_shared<continuous::FakeClock>(1);
  const base::Bytes secret(32, 0x11);
  const base::Bytes transcript(64, 0x22);
  auto channel = e2ee::deriveChannel(secret, transcript, true, {clock, &wall});
  if (!channel ||
      !(*channel)->BindSessionForDuration("s-1", {"exec", "session"}, std::chrono::hours(1))) {
    std::abort();
  }
  return std::move(*channel);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = base::AsText(base::ByteSpan(data, size));
  static continuous::FakeWallClock wall{
      continuous::WallTime(std::chrono::milliseconds(1767225600000))};
  e2ee::Frame frame;
  if (jsonrecord::ReadLenient(text, frame)) {
    auto channel = ControllerChannel(wall);
    auto opened = channel->OpenJSON(frame);
    if (opened) {
      if (static_cast<int64_t>(opened->size()) + 16 != frame.CiphertextLength) std::abort();
      if (channel->Open(frame)) std::abort();
    }
  }
  (void)e2ee::validateInner(base::ByteSpan(data, size), "s-1", "r-1", "exec", 1);
  (void)e2ee::IsTerminalMessage(text);
  return 0;
}
