#include "base/option_set.h"

#include <charconv>
#include <cstdio>

namespace base {
namespace {

std::optional<bool> ParseBool(const std::string& text) {
  static const std::set<std::string> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static const std::set<std::string> kFalse = {"0", "f", "F", "FALSE", "false", "False"};
  if (kTrue.contains(text)) return true;
  if (kFalse.contains(text)) return false;
  return std::nullopt;
}

// Integers in decimal, or with a 0x, 0o, 0b or leading-0 prefix, as command lines usually accept.
template <typename T>
Status ParseInteger(const std::string& text, T* out) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 1 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') base = 16, s.remove_prefix(2);
    else if (p == 'o' || p == 'O') base = 8, s.remove_prefix(2);
    else if (p == 'b' || p == 'B') base = 2, s.remove_prefix(2);
    else base = 8, s.remove_prefix(1);
  }
  if (s.empty()) return Fail("parse error");
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (ec == std::errc::result_out_of_range) return Fail("value out of range");
  if (ec != std::errc() || end != s.data() + s.size()) return Fail("parse error");
  if constexpr (std::is_signed_v<T>) {
    constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
    if (magnitude > kMax + (negative ? 1 : 0)) return Fail("value out of range");
    *out = negative ? static_cast<T>(0 - magnitude) : static_cast<T>(magnitude);
  } else {
    if (negative) return Fail("parse error");
    *out = magnitude;
  }
  return Ok();
}

std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[5];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

}  // namespace

OptionSet::OptionSet(std::string name, Writer& output)
    : name_(std::move(name)), output_(output) {}

void OptionSet::Add(const std::string& name, Option option) { options_[name] = std::move(option); }

void OptionSet::Bool(const std::string& name, bool* target, bool default_value, std::string help) {
  *target = default_value;
  Add(name, Option{std::move(help), default_value ? "true" : "false", "", true, false,
                   [target](const std::string& v) -> Status {
                     auto b = ParseBool(v);
                     if (!b) return Fail("parse error");
                     *target = *b;
                     return Ok();
                   }});
}

void OptionSet::String(const std::string& name, std::string* target, std::string default_value,
                       std::string help) {
  *target = default_value;
  Add(name, Option{std::move(help), std::move(default_value), "string", false, true,
                   [target](const std::string& v) -> Status {
                     *target = v;
                     return Ok();
                   }});
}

void OptionSet::Int(const std::string& name, int64_t* target, int64_t default_value,
                    std::string help) {
  *target = default_value;
  Add(name, Option{std::move(help), std::to_string(default_value), "int", false, false,
                   [target](const std::string& v) { return ParseInteger(v, target); }});
}

void OptionSet::Uint(const std::string& name, uint64_t* target, uint64_t default_value,
                     std::string help) {
  *target = default_value;
  Add(name, Option{std::move(help), std::to_string(default_value), "uint", false, false,
                   [target](const std::string& v) { return ParseInteger(v, target); }});
}

void OptionSet::Print(const std::string& text) { output_.Write(AsBytes(text)); }

void OptionSet::PrintUsage() {
  if (usage_) {
    usage_();
    return;
  }
  Print(name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n");
  PrintDefaults();
}

void OptionSet::PrintDefaults() {
  for (const auto& [name, option] : options_) {
    std::string line = "  -" + name;
    if (!option.type_name.empty()) line += " " + option.type_name;
    // A one-letter boolean keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : option.help) {
      if (c == '\n') line += "\n    \t";
      else line.push_back(c);
    }
    bool zero = option.default_text.empty() || option.default_text == "false" ||
                option.default_text == "0";
    if (!zero) {
      line += " (default " + (option.quote_default ? Quote(option.default_text)
                                                    : option.default_text) + ")";
    }
    Print(line + "\n");
  }
}

Error OptionSet::Failf(std::string message) {
  Print(message + "\n");
  PrintUsage();
  return Error(std::move(message));
}

Status OptionSet::Parse(std::span<const std::string> args) {
  rest_.clear();
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail(Failf("bad flag syntax: " + s));
    }
    ++i;
    bool has_value = false;
    std::string value;
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      has_value = true;
      name.resize(eq);
    }
    auto it = options_.find(name);
    if (it == options_.end()) {
      if (name == "help" || name == "h") {
        PrintUsage();
        return Fail(ErrHelp);
      }
      return Fail(Failf("flag provided but not defined: -" + name));
    }
    Option& option = it->second;
    if (option.is_bool) {
      if (!has_value) value = "true";
      if (auto st = option.set(value); !st) {
        return Fail(Failf("invalid boolean value " + Quote(value) + " for -" + name + ": " +
                          st.error().Message()));
      }
    } else {
      if (!has_value && i < args.size()) {
        value = args[i++];
        has_value = true;
      }
      if (!has_value) return Fail(Failf("flag needs an argument: -" + name));
      if (auto st = option.set(value); !st) {
        return Fail(Failf("invalid value " + Quote(value) + " for flag -" + name + ": " +
                          st.error().Message()));
      }
    }
    given_.insert(name);
  }
  rest_.assign(args.begin() + static_cast<ptrdiff_t>(i), args.end());
  return Ok();
}

}  // namespace base
