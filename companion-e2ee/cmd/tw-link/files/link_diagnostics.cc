/*
 * Turns an event's name and field map into one line of JSON and writes it to the given output.
 * Event admits fields by level, passes admitted values through sanitizeLinkDiagnostic, and ToTree
 * then gives the encoder its tree. Raw JSON takes a detour: it is parsed, turned into a
 * DiagnosticValue by FromTree and sanitised like a value built in code. The export writer takes
 * lines as plain bytes, counts down a remaining budget and holds its own mutex, apart from the one
 * that serialises events.
 */
#include "companion-e2ee/cmd/tw-link/files/link_diagnostics.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>

#include "base/jsonrecord/tree.h"
#include "base/timestamp.h"
#include "companion-e2ee/internal/ownerfile/errno_detail.h"

namespace twlink {
namespace {

constexpr std::string_view kRedacted = "[REDACTED]";
constexpr std::string_view kTruncated = "...[truncated]";
// Matched as substrings of a lowered key, so an entry must itself be lower case or it matches
// nothing.
constexpr std::array<std::string_view, 12> kSecretFragments = {
    "password",     "secret",       "token",         "key",         "capability",
    "descriptor",   "ciphertext",   "authorization", "data_base64", "direct_session_ref",
    "route_handle", "pinnedpubkey",
};
// Compared whole and case-sensitively with the key, unlike the fragments above.
constexpr std::array<std::string_view, 4> kStatusFields = {"state", "duration_ms", "operation",
                                                           "error_code"};

DiagnosticValue FromTree(const jsonrecord::Tree& tree) {
  switch (tree.type()) {
    case jsonrecord::Tree::value_t::boolean:
      return tree.get<bool>();
    case jsonrecord::Tree::value_t::number_integer:
      return tree.get<int64_t>();
    // Signed and unsigned integers stay apart, so a value above the int64_t maximum comes through
    // unchanged.
    case jsonrecord::Tree::value_t::number_unsigned:
      return tree.get<uint64_t>();
    case jsonrecord::Tree::value_t::number_float:
      return tree.get<double>();
    case jsonrecord::Tree::value_t::string:
      return tree.get<std::string>();
    case jsonrecord::Tree::value_t::array: {
      DiagnosticValue::List list;
      list.reserve(tree.size());
      for (const auto& element : tree) list.push_back(FromTree(element));
      return list;
    }
    case jsonrecord::Tree::value_t::object: {
      DiagnosticValue::Map map;
      for (const auto& [key, member] : tree.items()) map[key] = FromTree(member);
      return map;
    }
    default:
      return nullptr;
  }
}

jsonrecord::Tree ToTree(const DiagnosticValue& value) {
  return std::visit(
      [](const auto& v) -> jsonrecord::Tree {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, DiagnosticValue::List>) {
          jsonrecord::Tree list = jsonrecord::Tree::array();
          for (const auto& element : v) list.push_back(ToTree(element));
          return list;
        } else if constexpr (std::is_same_v<T, DiagnosticValue::Map>) {
          // std::map iterates in ascending byte order of the keys, the order lines are written in.
          jsonrecord::Tree object = jsonrecord::Tree::object();
          for (const auto& [key, member] : v) object[key] = ToTree(member);
          return object;
        } else if constexpr (std::is_same_v<T, DiagnosticValue::Binary>) {
          return jsonrecord::Tree{{"binary", true}, {"bytes", v.bytes.size()}};
        } else if constexpr (std::is_same_v<T, DiagnosticValue::RawJSON> ||
                             std::is_same_v<T, DiagnosticValue::RecordJSON>) {
          // Raw JSON has been decoded by the sanitiser before it gets here; a record is its own
          // writer's text.
          auto tree = jsonrecord::ParseFirstValue(v.text);
          return tree ? *tree : jsonrecord::Tree();
        } else {
          return jsonrecord::Tree(v);
        }
      },
      value.kind());
}

DiagnosticValue::Map SanitizeMap(const DiagnosticValue::Map& map, int level) {
  DiagnosticValue::Map out;
  for (const auto& [key, member] : map) {
    // A secret key discards its member whatever the type, so nothing below it is visited; other
    // members are sanitised at the same level.
    out[key] = linkDiagnosticSecretField(key) ? DiagnosticValue(kRedacted)
                                              : sanitizeLinkDiagnostic(member, level);
  }
  return out;
}

}  // namespace

bool linkDiagnosticSecretField(std::string_view key) {
  std::string lower(key);
  // std::tolower is undefined for a negative char, hence the unsigned char parameter for bytes
  // above 127.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // A fragment may sit anywhere: keyboard counts as secret because it holds key.
  return std::any_of(kSecretFragments.begin(), kSecretFragments.end(),
                     [&](std::string_view fragment) { return lower.contains(fragment); });
}

DiagnosticValue sanitizeLinkDiagnostic(const DiagnosticValue& value, int level) {
  return std::visit(
      [&](const auto& v) -> DiagnosticValue {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, DiagnosticValue::Binary>) {
          return DiagnosticValue::Map{{"binary", true}, {"bytes", uint64_t{v.bytes.size()}}};
        } else if constexpr (std::is_same_v<T, DiagnosticValue::Map>) {
          return SanitizeMap(v, level);
        } else if constexpr (std::is_same_v<T, DiagnosticValue::RawJSON>) {
          // Parsing before sanitising is what exposes the keys inside the text. Text the strict
          // parser refuses is replaced by its size, so "not json" gives 8 bytes.
          auto tree = jsonrecord::ParseStrictTree(v.text);
          if (!tree) {
            return DiagnosticValue::Map{{"invalid_json", true}, {"bytes", uint64_t{v.text.size()}}};
          }
          return sanitizeLinkDiagnostic(FromTree(*tree), level);
        } else if constexpr (std::is_same_v<T, std::string>) {
          const size_t limit = level >= 3 ? 2048 : 256;
          // A text of exactly the limit stays whole. At level 2 a 300-byte text keeps 256 bytes
          // and gains the 14-byte mark, 270 in all.
          if (v.size() <= limit) return v;
          return v.substr(0, limit) + std::string(kTruncated);
        } else if constexpr (std::is_same_v<T, DiagnosticValue::List>) {
          DiagnosticValue::List out;
          out.reserve(v.size());
          for (const auto& element : v) out.push_back(sanitizeLinkDiagnostic(element, level));
          return out;
        } else {
          // Null, booleans, numbers and records pass unchanged.
          return value;
        }
      },
      value.kind());
}

linkDiagnostics::linkDiagnostics(int level, base::Writer* out, continuous::WallClock& clock)
    : level_(level), out_(out), clock_(clock) {}

void linkDiagnostics::Event(std::string_view name, const DiagnosticFields& fields) {
  if (level_ <= 0 || out_ == nullptr) return;
  DiagnosticValue::Map line;
  line["time"] = base::FormatTimestamp(base::Timestamp::Of(clock_.Now()));
  line["event"] = name;
  for (const auto& [key, value] : fields) {
    // The secret test comes before the level filters, so at level 1 a token field still shows up
    // as redacted rather than vanishing.
    if (linkDiagnosticSecretField(key)) {
      line[key] = kRedacted;
      continue;
    }
    if (level_ == 1 &&
        std::find(kStatusFields.begin(), kStatusFields.end(), key) == kStatusFields.end()) {
      continue;
    }
    // Matters at level 2: level 1 has dropped result already, as it is no status field.
    if (level_ < 3 && key == "result") continue;
    line[key] = sanitizeLinkDiagnostic(value, level_);
  }
  std::string text = jsonrecord::EncodeConventional(ToTree(line));
  // The line feed joins the text before the single Write, so no other event can come between a
  // line and its end.
  text.push_back('\n');
  std::lock_guard lock(mu_);
  out_->Write(base::AsBytes(text));
}

void Event(linkDiagnostics* diagnostics, std::string_view name, const DiagnosticFields& fields) {
  if (diagnostics != nullptr) diagnostics->Event(name, fields);
}

// Writes as much of the data as the budget allows and reports the full size. With 100 bytes left,
// a 150-byte line stores 100 and returns 150; the next call finds the budget at 0 and writes
// nothing.
base::IoResult boundedLinkDiagnosticExport::Write(base::ByteSpan data) {
  std::lock_guard lock(mu_);
  const auto whole = static_cast<int64_t>(data.size());
  if (!file_ || remaining_ <= 0) return {whole, std::nullopt};
  const size_t take = std::min(data.size(), static_cast<size_t>(remaining_));
  size_t done = 0;
  while (done < take) {
    const ssize_t n = ::write(file_.get(), data.data() + done, take - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Bytes stored before the error still count against the bound.
      remaining_ -= static_cast<int64_t>(done);
      return {static_cast<int64_t>(done), base::ErrnoError(errno)};
    }
    done += static_cast<size_t>(n);
  }
  remaining_ -= static_cast<int64_t>(done);
  return {whole, std::nullopt};
}

base::Status boundedLinkDiagnosticExport::Close() {
  std::lock_guard lock(mu_);
  if (!file_) return base::Ok();
  if (::fsync(file_.get()) != 0) {
    // Saved first, because closing the descriptor in Reset can change errno.
    const int code = errno;
    file_.Reset();
    return base::Fail(base::ErrnoError(code));
  }
  if (file_.Close() != 0) return base::Fail(base::ErrnoError(errno));
  return base::Ok();
}

base::Result<std::unique_ptr<boundedLinkDiagnosticExport>> newLinkDiagnosticExport(
    std::string_view path, int64_t limit) {
  if (path.empty() || limit <= 0) return base::Fail(ErrDiagnosticExportArguments);
  // c_str() would end at the NUL and open a shorter path than the one given.
  if (path.find('\0') != std::string_view::npos) {
    return base::Fail(ownerfile::ErrnoError("open", path, EINVAL));
  }
  const std::string clean = std::filesystem::path(path).lexically_normal().string();
  // O_EXCL with O_CREAT makes an existing name, even a dangling link, fail with EEXIST instead of
  // being reused.
  base::UniqueFd file(
      ::open(clean.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return base::Fail(ownerfile::ErrnoError("open", clean, errno));
  return std::make_unique<boundedLinkDiagnosticExport>(std::move(file), limit);
}

}  // namespace twlink
