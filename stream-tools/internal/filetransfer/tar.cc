/*
 * Writes and reads tar streams one 512-byte block at a time. The writer puts whatever a ustar
 * header cannot hold into a PAX header ahead of the entry, and the reader folds such headers back
 * into the entry that follows. Both count the entry's outstanding data in remaining_ and its fill
 * up to the next block in padding_, and settle these before moving to another header. The caller
 * alternates between a header call and data calls; a reader failure is kept and returned again by
 * later calls.
 */
#include "stream-tools/internal/filetransfer/tar.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <string_view>

namespace filetransfer {
namespace {

// Eleven octal digits end at 8589934591, so a size of 8 GiB or more needs a PAX record.
constexpr int64_t kMaxOctal11 = 077777777777;  // what a 12-byte octal field holds

// A byte range inside the 512-byte header block.
struct Field {
  size_t offset;
  size_t width;
};
constexpr Field kName{0, 100};
constexpr Field kMode{100, 8};
constexpr Field kUid{108, 8};
constexpr Field kGid{116, 8};
constexpr Field kSize{124, 12};
constexpr Field kMtime{136, 12};
constexpr Field kChecksum{148, 8};
constexpr size_t kTypeflag = 156;
constexpr Field kLinkname{157, 100};
constexpr Field kMagic{257, 6};
constexpr Field kVersion{263, 2};
// Only the reader uses this field; the writer puts long names into a PAX path record instead.
constexpr Field kPrefix{345, 155};

using Block = std::array<uint8_t, kTarBlock>;

// Cuts text that is too long and adds no terminator. The zeroed block supplies the NUL, and text
// that fills the field has none.
void PutString(Block& block, Field field, std::string_view text) {
  std::memcpy(block.data() + field.offset, text.data(), std::min(text.size(), field.width));
}

// Fills digits from the right: mode 0644 in an 8-byte field becomes 0000644, and the last byte
// stays the block's NUL. A negative value is written as zero, and digits beyond the field are
// lost, so callers limit the value first.
void PutOctal(Block& block, Field field, int64_t value) {
  // width-1 digits and a NUL.
  std::string digits(field.width - 1, '0');
  uint64_t v = value < 0 ? 0 : static_cast<uint64_t>(value);
  for (size_t i = digits.size(); i-- > 0 && v != 0; v >>= 3)
    digits[i] = static_cast<char>('0' + (v & 7));
  PutString(block, field, digits);
}

// The sum is taken with the checksum field itself read as spaces, so it must run after every other
// field is set. The largest possible sum, 512 * 255 or 377000 in octal, fits the six digits.
void PutChecksum(Block& block) {
  std::memset(block.data() + kChecksum.offset, ' ', kChecksum.width);
  uint64_t sum = 0;
  for (uint8_t b : block) sum += b;
  char text[8];
  std::snprintf(text, sizeof text, "%06o", static_cast<unsigned>(sum & 0777777));
  std::memcpy(block.data() + kChecksum.offset, text, 6);
  block[kChecksum.offset + 6] = 0;
  block[kChecksum.offset + 7] = ' ';
}

// Text of exactly the field's width fits. Non-ASCII text and embedded NULs do not, because the
// header could not carry them unambiguously.
bool FitsUstarString(std::string_view text, size_t width) {
  if (text.size() > width) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c != '\0' && static_cast<unsigned char>(c) < 0x80; });
}

std::string FormatPaxTime(const Time& time) {
  std::string out = std::to_string(time.seconds);
  if (time.nanoseconds != 0) {
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%09lld", static_cast<long long>(time.nanoseconds));
    // Drops trailing zeros, so 5 seconds and 250000000 nanoseconds give 5.25. The loop stops
    // because a nonzero fraction has a nonzero digit.
    std::string f(fraction);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out;
}

std::string PaxRecord(const std::string& key, const std::string& value) {
  const size_t body = 1 + key.size() + 1 + value.size() + 1;  // " key=value\n"
  size_t length = body + 1;
  // The length counts its own digits, so it is repeated until it agrees with itself. With a body
  // of 98 bytes it goes 99, 100, 101 and stays there, as 3 + 98 is 101.
  while (std::to_string(length).size() + body != length)
    length = std::to_string(length).size() + body;
  return std::to_string(length) + " " + key + "=" + value + "\n";
}

// Turns dir/file into dir/PaxHeaders.0/file. Cutting it to 100 bytes costs nothing here, since
// TarReader ignores the name of an extended header.
std::string PaxHeaderName(const std::string& name) {
  const size_t slash = name.rfind('/');
  std::string dir = slash == std::string::npos ? "" : name.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  std::string out = dir + "PaxHeaders.0/" + base;
  if (out.size() > kName.width) out.resize(kName.width);
  return out;
}

Block UstarBlock(const std::string& name, char type, int64_t mode, int64_t size, int64_t mtime,
                 const std::string& link_name) {
  Block block{};
  PutString(block, kName, name);
  PutOctal(block, kMode, mode);
  PutOctal(block, kUid, 0);
  PutOctal(block, kGid, 0);
  PutOctal(block, kSize, size);
  PutOctal(block, kMtime, mtime);
  block[kTypeflag] = static_cast<uint8_t>(type);
  PutString(block, kLinkname, link_name);
  PutString(block, kMagic, std::string_view("ustar\0", 6));
  PutString(block, kVersion, "00");
  // Comes last, because it sums all the fields above.
  PutChecksum(block);
  return block;
}

// The view points into the block and must not outlive it.
std::string_view FieldText(const Block& block, Field field) {
  std::string_view text(reinterpret_cast<const char*>(block.data() + field.offset), field.width);
  const size_t nul = text.find('\0');
  return nul == std::string_view::npos ? text : text.substr(0, nul);
}

// Reads either octal text or the binary form used for large numbers. The result is never negative,
// and a blank field counts as 0.
std::optional<int64_t> ParseNumeric(const Block& block, Field field) {
  const uint8_t* p = block.data() + field.offset;
  if (p[0] & 0x80) {
    // Base-256: a positive big-endian number after the marker bit.
    if (p[0] != 0x80) return std::nullopt;
    uint64_t value = 0;
    for (size_t i = 1; i < field.width; ++i) {
      // From 2^55 on, shifting by another eight bits would pass INT64_MAX.
      if (value >> 55) return std::nullopt;
      value = (value << 8) | p[i];
    }
    if (value > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(value);
  }
  std::string_view text(reinterpret_cast<const char*>(p), field.width);
  const size_t first = text.find_first_not_of(std::string_view(" \0", 2));
  if (first == std::string_view::npos) return 0;
  const size_t last = text.find_last_not_of(std::string_view(" \0", 2));
  text = text.substr(first, last - first + 1);
  int64_t value = 0;
  for (char c : text) {
    // Tested before multiplying: the largest value let through, 2^60 - 1, times 8 plus 7 is
    // exactly INT64_MAX.
    if (c < '0' || c > '7' || value > (INT64_MAX >> 3)) return std::nullopt;
    value = value * 8 + (c - '0');
  }
  return value;
}

bool ChecksumMatches(const Block& block) {
  std::optional<int64_t> stored = ParseNumeric(block, kChecksum);
  if (!stored) return false;
  // Some old tar programs summed the bytes as signed, so either sum is accepted. They differ only
  // for bytes from 0x80 up: 0xC3 adds 195 to one and -61 to the other.
  int64_t unsigned_sum = 0;
  int64_t signed_sum = 0;
  for (size_t i = 0; i < block.size(); ++i) {
    const bool in_field = i >= kChecksum.offset && i < kChecksum.offset + kChecksum.width;
    const uint8_t b = in_field ? ' ' : block[i];
    unsigned_sum += b;
    signed_sum += static_cast<int8_t>(b);
  }
  return *stored == unsigned_sum || *stored == signed_sum;
}

std::optional<int64_t> ParseDecimal(std::string_view text) {
  // Eighteen digits always fit in int64_t, so the loop needs no overflow check. A sign is refused
  // as a non-digit.
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::optional<Time> ParsePaxTime(std::string_view text) {
  bool negative = false;
  if (!text.empty() && text[0] == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  const size_t dot = text.find('.');
  std::optional<int64_t> seconds = ParseDecimal(text.substr(0, dot));
  if (!seconds) return std::nullopt;
  int64_t nanos = 0;
  if (dot != std::string_view::npos) {
    std::string_view fraction = text.substr(dot + 1);
    if (fraction.empty()) return std::nullopt;
    // The scale reaches 0 after nine digits, so further digits are checked but add nothing.
    int64_t scale = 100000000;
    for (char c : fraction) {
      if (c < '0' || c > '9') return std::nullopt;
      nanos += (c - '0') * scale;
      scale /= 10;
    }
  }
  int64_t s = *seconds;
  if (negative) {
    s = -s;
    // Nanoseconds stay positive and count forward from the lower second: -1.25 becomes -2 seconds
    // and 750000000 nanoseconds.
    if (nanos != 0) {
      s -= 1;
      nanos = 1000000000 - nanos;
    }
  }
  return Time::Local(s, nanos);
}

// The records of one extended header; false for a malformed one.
bool ParsePaxRecords(std::string_view data, std::map<std::string, std::string>& out) {
  while (!data.empty()) {
    const size_t space = data.find(' ');
    if (space == std::string_view::npos) return false;
    std::optional<int64_t> length = ParseDecimal(data.substr(0, space));
    // The length covers the whole record, its own digits and the newline included. In "14
    // path=a.txt" plus newline the space is at 2, leaving 11 bytes for the key, value and newline.
    if (!length || *length <= static_cast<int64_t>(space) + 1 ||
        *length > static_cast<int64_t>(data.size())) {
      return false;
    }
    std::string_view record = data.substr(space + 1, static_cast<size_t>(*length) - space - 1);
    data.remove_prefix(static_cast<size_t>(*length));
    if (record.empty() || record.back() != '\n') return false;
    record.remove_suffix(1);
    // Splits at the first equals sign, so a value may contain more of them or be empty. A repeated
    // key keeps its last value.
    const size_t equals = record.find('=');
    if (equals == std::string_view::npos || equals == 0) return false;
    out[std::string(record.substr(0, equals))] = std::string(record.substr(equals + 1));
  }
  return true;
}

}  // namespace

base::Status TarWriter::Emit(base::ByteSpan bytes) {
  base::IoResult result = out_.Write(bytes);
  if (result.err) return base::Fail(*result.err);
  if (result.count != static_cast<int64_t>(bytes.size())) {
    return base::Fail(base::Error("short write"));
  }
  return base::Ok();
}

base::Status TarWriter::FinishEntry() {
  // The header already promised this many bytes; going on early would make the reader take the
  // next header for data.
  if (remaining_ > 0) return base::Fail(ErrTarMissedData);
  if (padding_ > 0) {
    const Block zero{};
    TW_RETURN_IF_ERROR(Emit(base::ByteSpan(zero.data(), static_cast<size_t>(padding_))));
    padding_ = 0;
  }
  return base::Ok();
}

base::Status TarWriter::WriteHeader(const TarHeader& header) {
  if (closed_) return base::Fail(base::Error("tar writer closed"));
  TW_RETURN_IF_ERROR(FinishEntry());
  if (header.size < 0) return base::Fail(ErrTarHeader);
  // Values computed below replace records of the same key given by the caller.
  std::map<std::string, std::string> records = header.pax;
  if (!FitsUstarString(header.name, kName.width)) records["path"] = header.name;
  if (!FitsUstarString(header.link_name, kLinkname.width)) records["linkpath"] = header.link_name;
  if (header.size > kMaxOctal11) records["size"] = std::to_string(header.size);
  if (header.modified.nanoseconds != 0 || header.modified.seconds < 0 ||
      header.modified.seconds > kMaxOctal11) {
    records["mtime"] = FormatPaxTime(header.modified);
  }
  if (!header.accessed.IsZero()) records["atime"] = FormatPaxTime(header.accessed);

  std::string pax;
  for (const auto& [key, value] : records) pax += PaxRecord(key, value);
  if (!pax.empty()) {
    const int64_t size = static_cast<int64_t>(pax.size());
    const Block x = UstarBlock(PaxHeaderName(header.name), 'x', 0, size, 0, "");
    TW_RETURN_IF_ERROR(Emit(x));
    TW_RETURN_IF_ERROR(Emit(base::AsBytes(pax)));
    const Block zero{};
    // The outer remainder turns a full 512 into 0: 14 bytes need 498 more, while 512 bytes need
    // none.
    const size_t pad = (kTarBlock - pax.size() % kTarBlock) % kTarBlock;
    TW_RETURN_IF_ERROR(Emit(base::ByteSpan(zero.data(), pad)));
  }
  // The ustar fields get the nearest value they can hold; the PAX records above carry the exact
  // one.
  const int64_t mtime = std::clamp<int64_t>(header.modified.seconds, 0, kMaxOctal11);
  const Block block = UstarBlock(header.name, header.type, header.mode & 07777,
                                 std::min(header.size, kMaxOctal11), mtime, header.link_name);
  TW_RETURN_IF_ERROR(Emit(block));
  remaining_ = header.size;
  // The padding is written by FinishEntry, once the data is complete. A size of 1000 needs 24
  // bytes to reach 1024.
  padding_ = (kTarBlock - header.size % kTarBlock) % kTarBlock;
  return base::Ok();
}

base::Status TarWriter::Write(base::ByteSpan data) {
  // Refused before anything is emitted, so the stream never holds part of an oversized write.
  if (static_cast<int64_t>(data.size()) > remaining_) return base::Fail(ErrTarWriteTooLong);
  TW_RETURN_IF_ERROR(Emit(data));
  remaining_ -= static_cast<int64_t>(data.size());
  return base::Ok();
}

base::Status TarWriter::Close() {
  if (closed_) return base::Ok();
  TW_RETURN_IF_ERROR(FinishEntry());
  closed_ = true;
  const std::array<uint8_t, 2 * kTarBlock> end{};
  return Emit(end);
}

// An end of input is reported through ended only where the caller allows it; elsewhere it becomes
// ErrUnexpectedEOF.
base::Status TarReader::ReadBlock(uint8_t* block, bool end_allowed, bool* ended) {
  base::IoResult result = base::ReadFull(in_, base::MutableByteSpan(block, kTarBlock));
  if (!result.err) return base::Ok();
  if (end_allowed && base::Is(*result.err, base::ErrEOF)) {
    *ended = true;
    return base::Ok();
  }
  if (base::Is(*result.err, base::ErrEOF)) return base::Fail(base::ErrUnexpectedEOF);
  return base::Fail(*result.err);
}

// Reads and discards, as the input is a plain reader, and takes no more than count bytes from it.
base::Status TarReader::Skip(int64_t count) {
  std::array<uint8_t, 4096> scratch;
  while (count > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(count, scratch.size()));
    base::IoResult result = base::ReadFull(in_, base::MutableByteSpan(scratch.data(), want));
    if (result.err) {
      if (base::Is(*result.err, base::ErrEOF)) return base::Fail(base::ErrUnexpectedEOF);
      return base::Fail(*result.err);
    }
    count -= static_cast<int64_t>(want);
  }
  return base::Ok();
}

base::Result<std::string> TarReader::ReadSpecial(int64_t size) {
  // The size comes from the stream, so it is bounded before memory is set aside for it.
  if (size > kMaxTarSpecialSize) return base::Fail(ErrTarHeaderTooLong);
  std::string data(static_cast<size_t>(size), '\0');
  base::IoResult result = base::ReadFull(
      in_, base::MutableByteSpan(reinterpret_cast<uint8_t*>(data.data()), data.size()));
  if (result.err && !data.empty()) {
    if (base::Is(*result.err, base::ErrEOF)) return base::Fail(base::ErrUnexpectedEOF);
    return base::Fail(*result.err);
  }
  TW_RETURN_IF_ERROR(Skip((kTarBlock - size % kTarBlock) % kTarBlock));
  return data;
}

base::Result<std::optional<TarHeader>> TarReader::Next() {
  if (failed_) return base::Fail(*failed_);
  if (done_) return std::optional<TarHeader>();
  auto fail = [&](base::Error err) {
    failed_ = err;
    return base::Fail(std::move(err));
  };
  // The caller may leave an entry partly read; the rest is passed over here to reach the next
  // header.
  if (base::Status skipped = Skip(remaining_ + padding_); !skipped) return fail(skipped.error());
  remaining_ = padding_ = 0;

  // These gather over any number of special headers and apply to the next ordinary entry.
  std::map<std::string, std::string> pax;
  std::optional<std::string> long_name;
  std::optional<std::string> long_link;
  while (true) {
    Block block;
    bool ended = false;
    if (base::Status read = ReadBlock(block.data(), true, &ended); !read) return fail(read.error());
    // A stream that stops where a header should be has lost its end marker, and with it any
    // proof that nothing after it went missing.
    if (ended) return fail(base::ErrUnexpectedEOF);
    // Must precede the checksum test, which a zero block fails: its stored sum reads as 0, but the
    // field counted as eight spaces gives 256.
    if (base::AllZero(block)) {
      Block second;
      if (base::Status read = ReadBlock(second.data(), false, &ended); !read) {
        return fail(read.error());
      }
      if (!base::AllZero(second)) return fail(ErrTarHeader);
      done_ = true;
      return std::optional<TarHeader>();
    }
    if (!ChecksumMatches(block)) return fail(ErrTarHeader);
    std::optional<int64_t> size = ParseNumeric(block, kSize);
    std::optional<int64_t> mode = ParseNumeric(block, kMode);
    std::optional<int64_t> mtime = ParseNumeric(block, kMtime);
    if (!size || !mode || !mtime) return fail(ErrTarHeader);
    const char type = static_cast<char>(block[kTypeflag]);

    if (type == 'x' || type == 'L' || type == 'K') {
      base::Result<std::string> data = ReadSpecial(*size);
      if (!data) return fail(data.error());
      if (type == 'x') {
        if (!ParsePaxRecords(*data, pax)) return fail(ErrTarHeader);
      } else {
        std::string text = *data;
        // GNU long names end with a NUL, which is not part of the name.
        const size_t nul = text.find('\0');
        if (nul != std::string::npos) text.resize(nul);
        (type == 'L' ? long_name : long_link) = std::move(text);
      }
      continue;
    }

    TarHeader header;
    header.type = type;
    header.mode = *mode;
    header.size = *size;
    header.modified = Time::Local(*mtime, 0);
    header.name = std::string(FieldText(block, kName));
    header.link_name = std::string(FieldText(block, kLinkname));
    // GNU headers have a space after ustar and fail this test, so their different use of the
    // prefix bytes is not mistaken for a path.
    const bool ustar = FieldText(block, kMagic) == "ustar" && FieldText(block, kVersion) == "00";
    if (ustar) {
      std::string_view prefix = FieldText(block, kPrefix);
      if (!prefix.empty()) header.name = std::string(prefix) + "/" + header.name;
    }
    // Later assignments win: a GNU long name replaces the header's name, and a PAX path replaces
    // both.
    if (long_name) header.name = *long_name;
    if (long_link) header.link_name = *long_link;
    for (auto& [key, value] : pax) {
      if (key == "path") {
        header.name = value;
      } else if (key == "linkpath") {
        header.link_name = value;
      } else if (key == "size") {
        std::optional<int64_t> n = ParseDecimal(value);
        if (!n) return fail(ErrTarHeader);
        header.size = *n;
      } else if (key == "mtime" || key == "atime") {
        std::optional<Time> t = ParsePaxTime(value);
        if (!t) return fail(ErrTarHeader);
        (key == "mtime" ? header.modified : header.accessed) = *t;
      } else {
        // Records with no field of their own, such as TW.metadata, reach the caller unchanged.
        header.pax[key] = value;
      }
    }
    if (header.size < 0) return fail(ErrTarHeader);
    // Set after the PAX records are applied, because a size record replaces the header's size and
    // decides where the next header begins.
    remaining_ = header.size;
    padding_ = (kTarBlock - header.size % kTarBlock) % kTarBlock;
    return std::optional<TarHeader>(std::move(header));
  }
}

base::IoResult TarReader::Read(base::MutableByteSpan out) {
  if (failed_) return {0, *failed_};
  if (remaining_ == 0) return {0, base::ErrEOF};
  // Never asks for more than the entry still holds, so padding and the next header stay in the
  // input for Next.
  const size_t want = static_cast<size_t>(std::min<int64_t>(remaining_, out.size()));
  if (want == 0) return {0, std::nullopt};
  base::IoResult result = in_.Read(out.first(want));
  // Counted before the error is looked at, since a failing read may still have delivered bytes.
  remaining_ -= result.count;
  if (result.err) {
    // Data is still owed here, so an end of input means a truncated entry, not its normal end.
    base::Error err = base::Is(*result.err, base::ErrEOF) ? base::ErrUnexpectedEOF : *result.err;
    failed_ = err;
    return {result.count, err};
  }
  return result;
}

}  // namespace filetransfer
