#include "stream-tools/cmd/control/attached_control.h"

#include <nlohmann/json.hpp>

#include "stream-tools/cmd/control/lines.h"

namespace control {

base::Status attachedControl::emit(std::string_view kind, const nlohmann::ordered_json* payload) {
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail(ErrClosedPipe);
  if (kind == "command" && !ready_) return base::Ok();
  std::string line;
  try {
    nlohmann::ordered_json envelope = {{"type", std::string(kind)}};
    if (payload != nullptr) envelope["payload"] = *payload;
    line = envelope.dump();
  } catch (const nlohmann::json::exception&) {
    return base::Fail(ErrInvalidMessage);
  }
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
  std::string_view text = base::AsText(line);
  auto value = nlohmann::ordered_json::parse(text, nullptr, false);
  if (value.is_discarded()) return {0, ErrInvalidCommand};
  nlohmann::ordered_json command = {{"action", "control"}, {"control", std::move(value)}};
  if (auto st = EmitCommand(command); !st) return {0, st.error()};
  return {static_cast<int64_t>(line.size()), std::nullopt};
}

base::Status attachedControl::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  return base::Ok();
}

base::Status DecodeAttachedLine(std::string_view line, const std::function<void()>& show,
                                const std::function<void(message)>& update) {
  auto envelope = nlohmann::json::parse(line, nullptr, false);
  if (envelope.is_discarded() || !envelope.is_object()) return base::Fail(ErrInvalidInput);
  std::string type;
  const nlohmann::json* payload = nullptr;
  for (const auto& [key, value] : envelope.items()) {
    if (key == "type") {
      // Null counts as no type at all, as an absent member does.
      if (value.is_string())
        type = value.get<std::string>();
      else if (!value.is_null())
        return base::Fail(ErrInvalidInput);
    } else if (key == "payload") {
      payload = &value;
    } else {
      return base::Fail(ErrInvalidInput);
    }
  }
  if (type == "show") {
    if (payload != nullptr) return base::Fail(ErrInvalidShow);
    show();
    return base::Ok();
  }
  if (type == "state") {
    if (payload == nullptr) return base::Fail(ErrInvalidState);
    auto record = DecodeMessage(*payload);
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
