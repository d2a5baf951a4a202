/*
 * Builds the names of the vault's record, manifest and stage files and parses the first two kinds
 * back into their parts. The builders refuse wrong lengths and generations out of range, and the
 * parsers accept one spelling per value, so a name that parses is the name its builder would give
 * for the same parts. Parsing checks length and suffix first, because the fixed offsets read
 * afterwards depend on them. The functions share no state.
 */
#include "companion-e2ee/cspvault/file_names.h"

#include <algorithm>
#include <charconv>

#include "base/encoding.h"

namespace cspvault {
namespace {

constexpr std::string_view kStagePrefix = ".tw-stage-";
constexpr std::string_view kRecordSuffix = ".vrec";
constexpr std::string_view kManifestSuffix = ".vmanifest";

// An empty text passes, so callers check the length as well.
bool LowerHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool ValidGeneration(uint64_t generation) {
  return generation >= 1 && generation <= kMaxGeneration;
}

// "[1-9][0-9]*" within 63 bits and not zero.
bool ParseGeneration(std::string_view text, uint64_t& out) {
  // Demanding a first digit from 1 to 9 refuses "0" and "01", which leaves each generation a
  // single spelling.
  if (text.empty() || text[0] < '1' || text[0] > '9') return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  // A number past 64 bits, such as 18446744073709551616, is reported through ec.
  // 9223372036854775808 still fits in uint64_t and is refused by ValidGeneration, so out may have
  // been written even when the result is false.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && ValidGeneration(out);
}

// 64 lowercase hexadecimal digits into 32 bytes.
bool ParseHex32(std::string_view text, std::array<uint8_t, 32>& out) {
  // Upper case is refused before decoding; otherwise one digest could be spelled by several names.
  if (text.size() != 64 || !LowerHex(text)) return false;
  std::optional<base::Bytes> bytes = base::HexDecodeLower(text);
  if (!bytes || bytes->size() != 32) return false;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return true;
}

}  // namespace

base::Result<std::string> recordFileName(base::ByteSpan record_id, uint64_t generation,
                                         base::ByteSpan digest) {
  if (record_id.size() != 32 || !ValidGeneration(generation) || digest.size() != 32) {
    return base::Fail("vault record filename inputs rejected");
  }
  return base::HexEncode(record_id) + "-" + std::to_string(generation) + "-" +
         base::HexEncode(digest) + std::string(kRecordSuffix);
}

base::Result<std::string> manifestFileName(uint64_t generation, base::ByteSpan digest) {
  if (!ValidGeneration(generation) || digest.size() != 32) {
    return base::Fail("vault manifest filename inputs rejected");
  }
  return std::to_string(generation) + "-" + base::HexEncode(digest) + std::string(kManifestSuffix);
}

base::Result<recordFileParts> parseRecordFileName(std::string_view name) {
  const base::Error malformed("malformed vault record filename");
  // id (64) "-" generation "-" digest (64) ".vrec"
  if (name.size() < 64 + 1 + 1 + 1 + 64 + kRecordSuffix.size() || !name.ends_with(kRecordSuffix)) {
    return base::Fail(malformed);
  }
  recordFileParts parts;
  // At least 131 characters remain here, so offset 64 and offset size - 65 exist and the
  // generation slice holds at least one character.
  std::string_view rest = name.substr(0, name.size() - kRecordSuffix.size());
  // With generation 42, rest has 132 characters, its hyphens stand at 64 and 67, and the slice
  // from 65 has length 2. A surplus "-1" between the hyphens falls into that slice and fails the
  // digit check.
  if (rest[64] != '-' || rest[rest.size() - 65] != '-' ||
      !ParseHex32(rest.substr(0, 64), parts.id) ||
      !ParseHex32(rest.substr(rest.size() - 64), parts.digest) ||
      !ParseGeneration(rest.substr(65, rest.size() - 65 - 65), parts.generation)) {
    return base::Fail(malformed);
  }
  return parts;
}

base::Result<manifestFileParts> parseManifestFileName(std::string_view name) {
  const base::Error malformed("malformed vault manifest filename");
  if (name.size() < 1 + 1 + 64 + kManifestSuffix.size() || !name.ends_with(kManifestSuffix)) {
    return base::Fail(malformed);
  }
  manifestFileParts parts;
  std::string_view rest = name.substr(0, name.size() - kManifestSuffix.size());
  // The digest has a fixed length, so the hyphen is located from the end. For generation 7, rest
  // has 66 characters with the hyphen at offset 1.
  if (rest[rest.size() - 65] != '-' || !ParseHex32(rest.substr(rest.size() - 64), parts.digest) ||
      !ParseGeneration(rest.substr(0, rest.size() - 65), parts.generation)) {
    return base::Fail(malformed);
  }
  return parts;
}

base::Result<std::string> randomStageName(base::RandomSource& random) {
  std::array<uint8_t, 16> bytes{};
  TW_RETURN_IF_ERROR(random.Fill(bytes));
  return std::string(kStagePrefix) + base::HexEncode(bytes);
}

bool isStageFileName(std::string_view name) {
  // The exact length, 10 + 32 = 42, excludes names that merely begin like a stage file.
  return name.size() == kStagePrefix.size() + 32 && name.starts_with(kStagePrefix) &&
         LowerHex(name.substr(kStagePrefix.size()));
}

}  // namespace cspvault
