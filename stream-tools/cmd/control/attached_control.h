#ifndef STREAM_TOOLS_CMD_CONTROL_ATTACHED_CONTROL_H_
#define STREAM_TOOLS_CMD_CONTROL_ATTACHED_CONTROL_H_

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/io.h"
#include "base/result.h"
#include "stream-tools/cmd/control/message.h"

namespace control {

inline const base::Error& ErrClosedPipe = base::Sentinel("io: read/write on closed pipe");
inline const base::Error& ErrInvalidMessage = base::Sentinel("invalid attached control message");
inline const base::Error& ErrInvalidCommand = base::Sentinel("invalid attached control command");
inline const base::Error& ErrInvalidInput = base::Sentinel("invalid attached window input");
inline const base::Error& ErrInvalidShow = base::Sentinel("invalid show input");
inline const base::Error& ErrInvalidState = base::Sentinel("invalid attached state");
inline const base::Error& ErrUnsupportedInput = base::Sentinel("unsupported attached window input");
inline const base::Error& ErrLineTooLong = base::Sentinel("attached input line too long");

// A line this program reads holds at most this many bytes with its newline; a line it writes
// holds at most this many bytes of JSON before its newline.
inline constexpr size_t kMaxLine = 65536;

// Where control lines go: a receiver's standard input in lab mode, the attached channel
// otherwise.
class ControlLineWriter : public base::Writer {
 public:
  virtual base::Status Close() = 0;
};

// The writing half of the channel to the link program: one ready line first, then a command line
// for every change the user makes. Commands written before the ready line are dropped, and after
// Close every write fails.
class attachedControl final : public ControlLineWriter {
 public:
  explicit attachedControl(base::Writer& output) : output_(output) {}
  attachedControl(const attachedControl&) = delete;
  attachedControl& operator=(const attachedControl&) = delete;

  // Writes one envelope line {"type": kind, "payload": payload}, the payload (the compact JSON
  // text of one value) left out when empty.
  base::Status emit(std::string_view kind, std::string_view payload);
  base::Status EmitReady() { return emit("ready", ""); }
  // One command, as the compact JSON text of its record.
  base::Status EmitCommand(std::string_view command) { return emit("command", command); }

  // One control line, newline included, sent as a "control" command.
  base::IoResult Write(base::ByteSpan line) override;
  base::Status Close() override;

 private:
  std::mutex mu_;
  base::Writer& output_;
  bool closed_ = false;
  bool ready_ = false;
};

// Reads the link program's lines until the input ends: `show` for each show request, `update`
// with each state record. The end of the input returns success; every malformed line ends the
// reading with its error, and a read failure is returned as it came.
base::Status readAttached(base::Reader& input, const std::function<void()>& show,
                          const std::function<void(message)>& update);

// One line without its newline, as readAttached decodes it; what it would hand on is reported
// through the same two callbacks.
base::Status DecodeAttachedLine(std::string_view line, const std::function<void()>& show,
                                const std::function<void(message)>& update);

}  // namespace control

#endif  // STREAM_TOOLS_CMD_CONTROL_ATTACHED_CONTROL_H_
