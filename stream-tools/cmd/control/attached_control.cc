#include "stream-tools/cmd/control/attached_control.h"

#include "base/jsonrecord/record.h"
#include "stream-tools/cmd/control/lines.h"

namespace control {
namespace {

// One line of the channel in either direction.
struct Envelope {
  std::string type;
  jsonrecord::Raw payload;

  static constexpr jsonrecord::Members kMembers{
      // Null counts as no type at all, as an absent member does.
      jsonrecord::Member("type", &Envelope::type, jsonrecord::kNullAsAbsent),
      jsonrecord::Member("payload", &Envelope::payload, jsonrecord::kOmitEmpty),
  };
};

// A control line of the window, handed on as it was written.
struct ControlCommand {
  std::string action = "control";
  jsonrecord::Raw control;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("action", &ControlCommand::action),
      jsonrecord::Member("control", &ControlCommand::control),
  };
};

}  // namespace

base::Status attachedControl::emit(std::string_view kind, std::string_view payload) {
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail(ErrClosedPipe);
  if (kind == "command" && !ready_) return base::Ok();
  std::string line = jsonrecord::Write(Envelope{std::string(kind), {std::string(payload)}});
  if (line.size() > kMaxLine) return base::Fail(ErrInvalidMessage);
  line.push_back('\n');
  base::IoResult written = output_.Write(base::AsBytes(line));
  if (written.err) return base::Fail(*written.err);
  if (written.count != static_cast<int64_t>(line.size())) {
    return base::Fail("short write of attached control line");
  }
  if (kind == "ready") ready_ = true;
  return base::Ok();
}

base::IoResult attachedControl::Write(base::ByteSpan line) {
  if (line.empty() || line.size() > kMaxLine) return {0, ErrInvalidCommand};
  base::Result<jsonrecord::Raw> value =
      jsonrecord::ReadRaw(base::AsText(line), jsonrecord::Policy::kKnownNames);
  if (!value) return {0, ErrInvalidCommand};
  ControlCommand command;
  command.control = std::move(*value);
  if (auto st = EmitCommand(jsonrecord::Write(command)); !st) return {0, st.error()};
  return {static_cast<int64_t>(line.size()), std::nullopt};
}

base::Status attachedControl::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  return base::Ok();
}

base::Status DecodeAttachedLine(std::string_view line, const std::function<void()>& show,
                                const std::function<void(message)>& update) {
  // The link program's lines are ours: nothing but the two members, each at most once.
  Envelope envelope;
  if (!jsonrecord::ReadStrict(line, envelope)) return base::Fail(ErrInvalidInput);
  const std::string& type = envelope.type;
  const bool payload = !envelope.payload.empty();
  if (type == "show") {
    if (payload) return base::Fail(ErrInvalidShow);
    show();
    return base::Ok();
  }
  if (type == "state") {
    if (!payload) return base::Fail(ErrInvalidState);
    auto record = ParseMessage(envelope.payload.text);
    if (!record || record->type.empty()) return base::Fail(ErrInvalidState);
    update(std::move(*record));
    return base::Ok();
  }
  return base::Fail(ErrUnsupportedInput);
}

base::Status readAttached(base::Reader& input, const std::function<void()>& show,
                          const std::function<void(message)>& update) {
  return ReadLines(input, ErrLineTooLong,
                   [&](std::string_view line) { return DecodeAttachedLine(line, show, update); });
}

}  // namespace control
