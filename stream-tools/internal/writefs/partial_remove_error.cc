/*
 * Writes a partial removal as one line of text and reads such a line back. Text() joins the fixed
 * message, the count and the base64url path; ParsePartialRemove takes them apart, checks each
 * piece, and accepts the result only if Text() reproduces the input byte for byte. Both directions
 * share the two labels, so changing one changes the format that the peer must understand.
 */
#include "stream-tools/internal/writefs/partial_remove_error.h"

#include <memory>

#include "base/encoding.h"
#include "stream-tools/internal/readonlyfs/share_path.h"
#include "stream-tools/internal/readonlyfs/text_encoding.h"
#include "stream-tools/internal/writefs/errors.h"

namespace writefs {
namespace {

constexpr std::string_view kCountLabel = "; bereits entfernte Einträge: ";
constexpr std::string_view kEntryLabel = "; Eintrag: ";
// Bounds the work before decoding. The longest valid path, 4096 bytes, encodes to 5462 characters
// and so still fits.
constexpr size_t kMaxEncodedPath = 8192;
constexpr int64_t kMaxCount = 10000;

std::optional<int64_t> CanonicalCount(std::string_view text) {
  // Five digits at most keep the sum far from overflow; refusing a leading zero rules out both "0"
  // and "03".
  if (text.empty() || text.size() > 5 || text.front() == '0') return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > kMaxCount) return std::nullopt;
  return value;
}

bool ValidRelative(std::string_view path) {
  if (path.size() > readonlyfs::kMaxPathBytes || !readonlyfs::IsValidUtf8(path)) return false;
  if (path == ".") return true;
  size_t start = 0;
  while (true) {
    size_t end = path.find('/', start);
    std::string_view element =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // A leading, doubled or trailing slash shows up as an empty element: in "a/" the second round
    // starts at the end of the text.
    if (element.empty() || element == "." || element == ".." ||
        element.find('\\') != std::string_view::npos ||
        element.find('\0') != std::string_view::npos) {
      return false;
    }
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace

std::string PartialRemoveError::Text() const {
  std::string text = ErrPartialRemove.Message();
  text += kCountLabel;
  text += std::to_string(Removed);
  text += kEntryLabel;
  text += base::Base64UrlEncode(base::AsBytes(Relative));
  return text;
}

base::Error PartialRemoveError::ToError() const {
  // The record is copied into shared ownership, so the error stays usable after this object is
  // gone.
  return base::Error(Text(), std::make_shared<PartialRemoveError>(*this));
}

std::optional<PartialRemoveError> ParsePartialRemove(std::string_view text) {
  const std::string prefix = ErrPartialRemove.Message() + std::string(kCountLabel);
  if (!text.starts_with(prefix)) return std::nullopt;
  std::string_view rest = text.substr(prefix.size());
  const size_t cut = rest.find(kEntryLabel);
  if (cut == std::string_view::npos) return std::nullopt;
  const std::string_view encoded = rest.substr(cut + kEntryLabel.size());
  if (encoded.size() > kMaxEncodedPath) return std::nullopt;
  auto count = CanonicalCount(rest.substr(0, cut));
  if (!count) return std::nullopt;
  auto decoded = base::Base64UrlDecode(encoded);
  if (!decoded) return std::nullopt;
  std::string relative(base::AsText(*decoded));
  if (!ValidRelative(relative)) return std::nullopt;
  PartialRemoveError parsed(*count, std::move(relative), std::nullopt);
  // Catches other spellings of the same record: should the decoder take "YQ==" for "a", Text()
  // writes "YQ" and the texts differ.
  if (parsed.Text() != text) return std::nullopt;
  return parsed;
}

}  // namespace writefs
