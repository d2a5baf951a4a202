#ifndef COMPANION_E2EE_CMD_TW_LINK_OWNER_WAITER_PIPE_H_
#define COMPANION_E2EE_CMD_TW_LINK_OWNER_WAITER_PIPE_H_

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"
#include "streaming-worker/continuous/clock.h"

namespace twlink {

// The blocking side of one owner connection that holds a conversation: lines read with a
// deadline on the broker's clock, lines written whole, and a close that any task may call to
// end the reads. The descriptor stays the server's.
class waiterPipe {
 public:
  enum class Read { kLine, kTimeout, kFailed };

  waiterPipe(int fd, std::string received, continuous::Clock& clock);
  ~waiterPipe();
  waiterPipe(const waiterPipe&) = delete;
  waiterPipe& operator=(const waiterPipe&) = delete;

  // One line without its line feed into `line`, within `within` when given; a line above
  // `limit` bytes, the end of input or a closed pipe fail.
  Read readLine(std::string& line, size_t limit,
                std::optional<std::chrono::nanoseconds> within = std::nullopt);
  // A failed write is not reported: the next read fails and ends the conversation.
  void write(std::string_view bytes);
  void close();

 private:
  bool waitReadable(std::optional<int64_t> due, bool& timed_out);

  const int fd_;
  std::string buffer_;
  continuous::Clock& clock_;
  int wake_ = -1;  // an eventfd that a stepped clock's expiry and close() signal
  std::atomic<bool> closed_{false};
};

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_OWNER_WAITER_PIPE_H_
