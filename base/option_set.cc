/*
 * Parses command-line options into variables owned by the caller. Each registering method writes
 * the default to its target and stores an Option whose `set` function converts text for that
 * target. Parse walks the arguments, finds the Option by name and calls `set`, and it records the
 * name only when that succeeds. Failures go through Failf, which prints the message and the
 * summary before the error is returned. Targets are held as plain pointers, so they must stay
 * alive for as long as Parse may run.
 */
#include "base/option_set.h"

#include <charconv>
#include <cstdio>
#include <optional>
#include <string_view>

namespace base {
namespace {

// Matches whole spellings only, so "tRUE" and "yes" give nullopt.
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
  // Takes the sign and the prefix off first and parses the rest as an unsigned magnitude, so both
  // integer types share one path. `*out` is written only on success.
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // The length test keeps a lone "0" decimal. "0x1f" becomes "1f" in base 16, which is 31; "017"
  // becomes "17" in base 8, which is 15; "08" fails because 8 is no octal digit.
  if (s.size() > 1 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') base = 16, s.remove_prefix(2);
    else if (p == 'o' || p == 'O') base = 8, s.remove_prefix(2);
    else if (p == 'b' || p == 'B') base = 2, s.remove_prefix(2);
    else base = 8, s.remove_prefix(1);
  }
  // Reached by empty text, a bare sign, or a prefix without digits such as "0x".
  if (s.empty()) return Fail("parse error");
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (ec == std::errc::result_out_of_range) return Fail("value out of range");
  // from_chars stops at the first character it can't use, so the end check is what rejects "7x". A
  // second sign, as in "+-5", fails too, since an unsigned parse takes no minus.
  if (ec != std::errc() || end != s.data() + s.size()) return Fail("parse error");
  if constexpr (std::is_signed_v<T>) {
    constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
    // The negative side reaches one further: 9223372036854775808 is accepted only after a minus.
    // Negating in unsigned arithmetic then avoids signed overflow for INT64_MIN.
    if (magnitude > kMax + (negative ? 1 : 0)) return Fail("value out of range");
    *out = negative ? static_cast<T>(0 - magnitude) : static_cast<T>(magnitude);
  } else {
    if (negative) return Fail("parse error");
    *out = magnitude;
  }
  return Ok();
}

// The units of a duration in nanoseconds.
std::optional<uint64_t> DurationUnit(std::string_view unit) {
  static const std::map<std::string_view, uint64_t> kUnits = {
      {"ns", 1},
      {"us", 1000},
      {"\u00b5s", 1000},  // micro sign
      {"\u03bcs", 1000},  // Greek small letter mu
      {"ms", 1000000},
      {"s", 1000000000},
      {"m", 60ull * 1000000000},
      {"h", 3600ull * 1000000000},
  };
  auto it = kUnits.find(unit);
  if (it == kUnits.end()) return std::nullopt;
  return it->second;
}

// Reads number and unit pairs until the text is used up and adds them in nanoseconds; the one sign
// in front covers the whole sum. `*out` stays untouched on failure.
Status ParseDuration(const std::string& text, std::chrono::nanoseconds* out) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit; "1" fails in the loop, where the empty unit is
  // not found.
  if (s == "0") {
    *out = std::chrono::nanoseconds(0);
    return Ok();
  }
  if (s.empty()) return Fail("parse error");
  // Sums in 128 bits, so that no term can wrap before the range check.
  constexpr unsigned __int128 kLimit = static_cast<unsigned __int128>(1) << 63;
  unsigned __int128 total = 0;
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    unsigned __int128 whole = 0;
    bool any_whole = false;
    while (!s.empty() && is_digit(s[0])) {
      whole = whole * 10 + static_cast<unsigned>(s[0] - '0');
      // Checked per digit so that a long run can't wrap. With `whole` at most 2^63 and a unit of
      // at most 3.6e12, the product below stays far inside 128 bits.
      if (whole > kLimit) return Fail("parse error");
      any_whole = true;
      s.remove_prefix(1);
    }
    unsigned __int128 fraction = 0, scale = 1;
    bool any_fraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      while (!s.empty() && is_digit(s[0])) {
        // Digits beyond nanoseconds of an hour change nothing.
        if (scale < static_cast<unsigned __int128>(1000000000000000000ull)) {
          fraction = fraction * 10 + static_cast<unsigned>(s[0] - '0');
          scale *= 10;
        }
        any_fraction = true;
        s.remove_prefix(1);
      }
    }
    // "1." and ".5" each have a digit on one side and pass; a lone "." does not.
    if (!any_whole && !any_fraction) return Fail("parse error");
    // The unit runs up to the next digit or point, so "1m30s" yields "m" and then "s", while
    // "1sec" yields "sec" and is refused.
    size_t unit_end = 0;
    while (unit_end < s.size() && s[unit_end] != '.' && !is_digit(s[unit_end])) ++unit_end;
    std::optional<uint64_t> unit = DurationUnit(s.substr(0, unit_end));
    if (!unit) return Fail("parse error");
    s.remove_prefix(unit_end);
    // For "1.5h", whole is 1, fraction 5 and scale 10: 3.6e12 + 5 * 3.6e12 / 10 = 5.4e12 ns, or 90
    // minutes. The division comes last to keep precision and drops anything below a nanosecond.
    total += whole * *unit + fraction * *unit / scale;
    if (total > kLimit) return Fail("parse error");
  }
  // A total of exactly 2^63 fits only as the negative minimum.
  if (!negative && total == kLimit) return Fail("parse error");
  const auto magnitude = static_cast<uint64_t>(total);
  *out = std::chrono::nanoseconds(negative ? static_cast<int64_t>(0 - magnitude)
                                           : static_cast<int64_t>(magnitude));
  return Ok();
}

// The shortest text ParseDuration reads back: "0s", "750ns", "1.5µs", "500ms", "1m30s", "2h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d) {
  const bool negative = d.count() < 0;
  // Negates as unsigned because the minimum count has no positive signed counterpart.
  uint64_t u = negative ? 0 - static_cast<uint64_t>(d.count()) : static_cast<uint64_t>(d.count());
  auto fraction = [](uint64_t v, int digits, std::string& out) {
    // `digits` decimals of v, trailing zeros and a bare point dropped; returns v without them.
    std::string decimals;
    bool printed = false;
    for (int i = 0; i < digits; ++i) {
      const char digit = static_cast<char>('0' + v % 10);
      // Digits arrive from the right, so zeros are skipped until the first other digit; zeros
      // after that are significant and kept.
      printed = printed || digit != '0';
      if (printed) decimals.insert(decimals.begin(), digit);
      v /= 10;
    }
    if (printed) out = "." + decimals + out;
    return v;
  };
  std::string out;
  if (u == 0) return "0s";
  if (u < 1000000000) {
    int digits = 0;
    if (u < 1000) {
      out = "ns";
    } else if (u < 1000000) {
      out = "\u00b5s", digits = 3;
    } else {
      out = "ms", digits = 6;
    }
    // For 1500 ns, `digits` is 3: the decimals 0, 0, 5 shrink to ".5", the value left is 1, and
    // the text becomes "1.5µs".
    u = fraction(u, digits, out);
    out = std::to_string(u) + out;
  } else {
    out = "s";
    u = fraction(u, 9, out);
    // The text grows from right to left. For 90 s this puts down "30s", then one minute remains
    // and gives "1m30s". Hours are the largest unit and are not reduced, so two days print as
    // "48h0m0s".
    out = std::to_string(u % 60) + out;
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return negative ? "-" + out : out;
}

// Escapes quotes, backslashes and control characters so that a value stays on one line of a
// message. Bytes from 0x80 up pass unchanged, which keeps UTF-8 text readable.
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

// Registering a name again replaces the earlier option, whose target then keeps its default.
void OptionSet::Add(const std::string& name, Option option) { options_[name] = std::move(option); }

void OptionSet::Bool(const std::string& name, bool* target, bool default_value, std::string help) {
  *target = default_value;
  // The two flags in each Option are `is_bool` and then `quote_default`; being positional, they
  // are easy to swap.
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
  // The default is moved only now, after it was copied to the target.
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

void OptionSet::Duration(const std::string& name, std::chrono::nanoseconds* target,
                         std::chrono::nanoseconds default_value, std::string help) {
  *target = default_value;
  Add(name, Option{std::move(help), FormatDuration(default_value), "duration", false, false,
                   [target](const std::string& v) { return ParseDuration(v, target); }});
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
    // Defaults that read as empty, false or zero are left out of the summary.
    bool zero = option.default_text.empty() || option.default_text == "false" ||
                option.default_text == "0" || option.default_text == "0s";
    if (!zero) {
      line += " (default " + (option.quote_default ? Quote(option.default_text)
                                                    : option.default_text) + ")";
    }
    Print(line + "\n");
  }
}

// Prints first and moves the message into the error last, since the move empties it.
Error OptionSet::Failf(std::string message) {
  Print(message + "\n");
  PrintUsage();
  return Error(std::move(message));
}

// Applies options as it goes: when a later one fails, the targets of earlier ones keep their new
// values and Args() is empty.
Status OptionSet::Parse(std::span<const std::string> args) {
  rest_.clear();
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" counts as an ordinary argument and ends the options, like any text without a
    // dash.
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
    // Splits at the first "=", so "-session=a=b" gives "a=b". "-session=" gives an empty value
    // that still counts as present and takes no further argument.
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      has_value = true;
      name.resize(eq);
    }
    auto it = options_.find(name);
    if (it == options_.end()) {
      // Looked at only after the lookup fails, so a program may define its own "h" or "help".
      if (name == "help" || name == "h") {
        PrintUsage();
        return Fail(ErrHelp);
      }
      return Fail(Failf("flag provided but not defined: -" + name));
    }
    Option& option = it->second;
    // A boolean never takes the next argument: in "-json false" the option becomes true, and
    // "false" ends the options.
    if (option.is_bool) {
      if (!has_value) value = "true";
      if (auto st = option.set(value); !st) {
        return Fail(Failf("invalid boolean value " + Quote(value) + " for -" + name + ": " +
                          st.error().Message()));
      }
    } else {
      // The next argument is taken even if it starts with a dash, which lets "-timeout -1.5h"
      // work.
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
