#include "stream-tools/cmd/control/attached_control.h"

#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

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
  std::vector<uint8_t> buffer(kMaxLine);
  size_t start = 0;    // first byte of the line being read
  size_t scanned = 0;  // bytes before this hold no newline
  size_t end = 0;
  bool at_end = false;
  auto text = [&](size_t from, size_t to) {
    return std::string_view(reinterpret_cast<const char*>(buffer.data()) + from, to - from);
  };
  for (;;) {
    if (const void* found = std::memchr(buffer.data() + scanned, '\n', end - scanned)) {
      size_t at = static_cast<size_t>(static_cast<const uint8_t*>(found) - buffer.data());
      TW_RETURN_IF_ERROR(DecodeAttachedLine(text(start, at), show, update));
      start = scanned = at + 1;
      continue;
    }
    scanned = end;
    if (at_end) {
      if (start < end) TW_RETURN_IF_ERROR(DecodeAttachedLine(text(start, end), show, update));
      return base::Ok();
    }
    if (end - start == kMaxLine) return base::Fail(ErrLineTooLong);
    if (end == buffer.size()) {
      std::memmove(buffer.data(), buffer.data() + start, end - start);
      end -= start;
      scanned = end;
      start = 0;
    }
    base::IoResult got =
        input.Read(base::MutableByteSpan(buffer.data() + end, buffer.size() - end));
    end += static_cast<size_t>(got.count);
    if (got.err) {
      if (!base::Is(*got.err, base::ErrEOF)) return base::Fail(*got.err);
      at_end = true;
    }
  }
}

}  // namespace control
