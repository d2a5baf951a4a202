// Reads arbitrary bytes as bounded I-JSON. What the reader accepts must keep every bound, and
// nothing may crash or run long, however the text nests or escapes.

#include <cstdlib>
#include <string_view>

#include "companion-e2ee/agentapi/decimal.h"
#include "companion-e2ee/agentapi/ijson.h"

namespace {

void Check(const agentapi::JsonValue& value, size_t depth) {
  using Kind = agentapi::JsonValue::Kind;
  if (value.kind == Kind::kNumber) {
    const auto number = agentapi::Decimal::Parse(value.text);
    if (!number || !number->FitsDouble()) std::abort();
  }
  if (value.kind != Kind::kArray && value.kind != Kind::kObject) return;
  if (depth >= agentapi::kMaxJsonDepth) std::abort();
  if (value.items.size() > agentapi::kMaxJsonItems) std::abort();
  if (value.members.size() > agentapi::kMaxJsonMembers) std::abort();
  for (size_t i = 0; i < value.members.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (value.members[i].name == value.members[j].name) std::abort();
    }
    Check(value.members[i].value, depth + 1);
  }
  for (const agentapi::JsonValue& item : value.items) Check(item, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = agentapi::ReadBoundedJson(text);
  if (value) {
    if (size == 0 || size > agentapi::kMaxJsonBytes) std::abort();
    Check(*value, 0);
  }
  return 0;
}
