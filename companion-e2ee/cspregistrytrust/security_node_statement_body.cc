/*
 * Checks a node statement's fields and times, and then that its endpoint bytes are the one exact
 * encoding of a map with unsigned integer keys. ValidateAt reaches the encoding check only when
 * every field rule holds. IsExactUnsignedKeyMap lets the codec establish that the bytes are well
 * formed, and then has ExactForm walk them once, item by item, with a single read position.
 */
#include "companion-e2ee/cspregistrytrust/security_node_statement_body.h"

#include <cstring>

#include "companion-e2ee/cspregistrytrust/registry_trust_bundle.h"
#include "companion-e2ee/cspregistryv2/post_join_ticket.h"
#include "companion-e2ee/cspregistryv2/record_rules.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace cspregistrytrust {

namespace {

using continuous::kMaxUnixMS;
using cspregistryv2::IsNonZero32;

// A reader that checks the exact form of data items already known to be well formed and within
// the codec's limits: shortest heads, shortest floats and map keys in ascending byte order
// without duplicates.
class ExactForm {
 public:
  explicit ExactForm(base::ByteSpan data) : data_(data) {}

  // With `unsigned_keys`, the item must be a map whose keys are all unsigned integers.
  bool Item(bool unsigned_keys = false) {
    uint8_t initial = data_[pos_++];
    auto major = static_cast<cspwire::Major>(initial >> 5);
    uint8_t info = initial & 0x1F;
    if (unsigned_keys && major != cspwire::Major::kMap) return false;
    // This has to come before Argument, because what follows a float's head is its value and not a
    // length or count.
    if (major == cspwire::Major::kSimple) return SimpleOrFloat(info);
    uint64_t arg = 0;
    if (!Argument(info, arg)) return false;
    switch (major) {
      case cspwire::Major::kBytes:
      case cspwire::Major::kText:
        // The content is skipped unread, since only the head can have more than one form here.
        pos_ += arg;
        return true;
      case cspwire::Major::kArray:
        for (uint64_t i = 0; i < arg; ++i) {
          if (!Item()) return false;
        }
        return true;
      case cspwire::Major::kMap: {
        base::ByteSpan previous;
        for (uint64_t i = 0; i < arg; ++i) {
          size_t start = pos_;
          // Looks at the key's first byte before Item moves past it. Nested items are read with
          // the default `unsigned_keys`, so a map inside a value may have text keys.
          if (unsigned_keys && (data_[pos_] >> 5) != 0) return false;
          if (!Item()) return false;
          base::ByteSpan key = data_.subspan(start, pos_ - start);
          // The comparison is strict, so a repeated key fails as well as one out of order.
          if (i > 0 && !Before(previous, key)) return false;
          previous = key;
          if (!Item()) return false;
        }
        return true;
      }
      default:
        return true;  // integers: the argument was all
    }
  }

 private:
  bool Argument(uint8_t info, uint64_t& arg) {
    if (info < 24) {
      arg = info;
      return true;
    }
    size_t n = size_t{1} << (info - 24);  // 1, 2, 4 or 8 bytes; well-formedness was checked
    arg = 0;
    for (size_t i = 0; i < n; ++i) arg = (arg << 8) | data_[pos_++];
    // The least value that needs this width: 24 for one byte, 256 for two, 65536 for four and 2^32
    // for eight. Thus 19 00 10 holds 16, which is below 256, and is refused. One byte is a case of
    // its own because the shift would give 1.
    uint64_t min = info == 24 ? 24 : (uint64_t{1} << (8 * (n / 2)));
    return arg >= min;
  }

  bool SimpleOrFloat(uint8_t info) {
    if (info < 24) return true;
    if (info == 24) return data_[pos_++] >= 32;
    size_t n = size_t{1} << (info - 24);
    const uint8_t* raw = data_.data() + pos_;
    uint64_t bits = 0;
    for (size_t i = 0; i < n; ++i) bits = (bits << 8) | data_[pos_++];
    double value = 0;
    if (info == 25) {
      value = cspwire::internal::HalfToDouble(static_cast<uint16_t>(bits));
    } else if (info == 26) {
      float f;
      uint32_t b32 = static_cast<uint32_t>(bits);
      std::memcpy(&f, &b32, 4);
      value = f;
    } else {
      std::memcpy(&value, &bits, 8);
    }
    // The value is encoded again and must give the same head and bytes. FA 3F 80 00 00 is 1.0,
    // which also fits a half as F9 3C 00, so the longer form is refused.
    cspwire::internal::FloatForm form = cspwire::internal::ShortestFloat(value);
    return form.head == (0xE0 | info) && form.size == n && std::memcmp(form.bytes, raw, n) == 0;
  }

  // Deterministic order: shorter encodings first, then bytewise.
  static bool Before(base::ByteSpan a, base::ByteSpan b) {
    if (a.size() != b.size()) return a.size() < b.size();
    return std::memcmp(a.data(), b.data(), a.size()) < 0;
  }

  base::ByteSpan data_;
  size_t pos_ = 0;
};

}  // namespace

bool validNodeID(std::string_view id) {
  if (id.empty() || id.size() > kMaxNodeIDSize) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && (i == 0 || (c != '.' && c != '_' && c != '-'))) return false;
  }
  return true;
}

bool IsExactUnsignedKeyMap(base::ByteSpan data) {
  // Item checks neither bounds nor tags nor bytes after the map, so it may run only on input that
  // cspwire::Validate has accepted. Empty input stops here, as Item reads a first byte at once.
  if (data.empty() || !cspwire::Validate(data)) return false;
  return ExactForm(data).Item(/*unsigned_keys=*/true);
}

base::Status SecurityNodeStatementBody::ValidateAt(uint64_t t_ms) const {
  // The order of the time checks matters: ExpiresAtMS >= NotBeforeMS >= IssuedAtMS is established
  // before the subtraction, so the unsigned lifetime can't wrap around. Unlike a trust key's
  // window, this one includes its last millisecond.
  bool ok =
      Domain == kNodeStatementDomain && Version == 1 && validAudience(Audience) &&
      (Channel == cspregistryv2::kChannelProduction || Channel == cspregistryv2::kChannelTest) &&
      Realm.Validate().has_value() && IsNonZero32(ServiceManifestSHA256) &&
      IsNonZero32(RegistryKeyID) && validNodeID(NodeID) && IsNonZero32(NodeKeySHA256) &&
      NodeRevision != 0 && NodeRevision <= continuous::kMaxUnixMS &&
      cspregistryv2::SizedBytes(EndpointCBOR, 1, kMaxEndpointCBORSize) && IssuedAtMS != 0 &&
      NotBeforeMS >= IssuedAtMS && ExpiresAtMS >= NotBeforeMS &&
      ExpiresAtMS <= continuous::kMaxUnixMS &&
      ExpiresAtMS - IssuedAtMS <= kMaxNodeStatementLifetimeMS && NotBeforeMS <= t_ms &&
      t_ms <= ExpiresAtMS;
  if (!ok) return base::Fail(ErrNodeStatementRejected);
  // A statement that breaks a field rule and also has a badly encoded endpoint reports
  // ErrNodeStatementRejected, as that check comes first.
  if (!IsExactUnsignedKeyMap(EndpointCBOR)) return base::Fail(ErrNodeEndpointEncoding);
  return base::Ok();
}

}  // namespace cspregistrytrust
