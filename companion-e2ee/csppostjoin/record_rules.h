#ifndef COMPANION_E2EE_CSPPOSTJOIN_RECORD_RULES_H_
#define COMPANION_E2EE_CSPPOSTJOIN_RECORD_RULES_H_

// What every post-Join record shares: bounded exact encoding and decoding with the record's own
// refusal, the text rule, the domain digest, and the comparison and copying of the fields that two
// records declare under the same name, so that a rule such as "the capability agrees with its
// artifact authority" reads from the two declarations instead of from a list written out again.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/declaration_list.h"
#include "base/result.h"
#include "companion-e2ee/cspwire/cbor.h"
#include "companion-e2ee/cspwire/exact.h"

namespace csppostjoin {

// The largest count and time the records carry: 2^63 - 1.
inline constexpr uint64_t kMaxCount = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

using Digest = std::array<uint8_t, 32>;

// The exact encoding of `value` when it is 1 to `bound` bytes; else `refusal`.
template <cspwire::Encodable T>
base::Result<base::Bytes> marshalBounded(const T& value, size_t bound, const base::Error& refusal) {
  auto encoded = cspwire::MarshalExact(value);
  if (!encoded || encoded->empty() || encoded->size() > bound) return base::Fail(refusal);
  return encoded;
}

// Fills `target` from 1 to `bound` bytes of exact CBOR; longer input is refused before any
// decoding. On failure `target` is the zero record.
template <cspwire::Encodable T>
base::Status unmarshalBounded(base::ByteSpan data, size_t bound, T& target,
                              const base::Error& refusal) {
  if (data.empty() || data.size() > bound || !cspwire::UnmarshalExact(data, target)) {
    target = T{};
    return base::Fail(refusal);
  }
  return base::Ok();
}

// Byte length within [min, max], valid UTF-8 in NFC, no control or format character, and no white
// space at either end.
bool validText(std::string_view text, size_t min, size_t max);

// SHA-256 over the label, one zero byte and the payload.
Digest domainDigest(std::string_view label, base::ByteSpan payload);

// Exactly `size` bytes.
inline bool HasSize(base::ByteSpan bytes, size_t size) { return bytes.size() == size; }
// Exactly `size` bytes, not all zero.
bool NonZero(base::ByteSpan bytes, size_t size);
// A count: 1 to 2^63 - 1.
inline bool ValidCount(uint64_t n) { return n >= 1 && n <= kMaxCount; }

// Equal length and content, in constant time.
inline bool Same(base::ByteSpan a, base::ByteSpan b) { return base::ConstantTimeEqual(a, b); }
// Equal length and content, for bytes that are not secret.
inline bool Equal(base::ByteSpan a, base::ByteSpan b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// A fresh copy that the caller may change freely.
inline base::Bytes Copy(base::ByteSpan bytes) { return base::ToBytes(bytes); }

// Bytes lent to a callback. The callback may keep the handle, but the bytes are its own copy and
// are overwritten with zeros when the lending call returns, on every path: one that keeps the
// handle finds zeros.
class LentBytes {
 public:
  explicit LentBytes(base::ByteSpan bytes)
      : bytes_(std::make_shared<base::SecureBytes>(bytes.begin(), bytes.end())) {}

  base::ByteSpan span() const { return *bytes_; }
  operator base::ByteSpan() const { return *bytes_; }
  size_t size() const { return bytes_->size(); }
  bool empty() const { return bytes_->empty(); }

 private:
  friend class LendingScope;
  std::shared_ptr<base::SecureBytes> bytes_;
};

// Zeros the bytes it lent when it goes out of scope.
class LendingScope {
 public:
  LentBytes Lend(base::ByteSpan bytes) {
    LentBytes lent(bytes);
    lent_.push_back(lent.bytes_);
    return lent;
  }
  ~LendingScope() {
    for (const auto& bytes : lent_) base::Wipe(*bytes);
  }

 private:
  std::vector<std::shared_ptr<base::SecureBytes>> lent_;
};

namespace internal {

template <typename T>
using Specs = std::remove_cvref_t<decltype(T::kFields.specs)>;

template <typename T>
inline constexpr size_t kFieldCount = Specs<T>::kCount;

template <typename T, size_t... I>
consteval std::array<std::string_view, kFieldCount<T>> NamesOf(std::index_sequence<I...>) {
  return {std::string_view(base::DeclarationAt<I>(T::kFields.specs).name)...};
}

// The index of the field named `name` in T, or the field count when T has none. The record
// label is never shared: each record carries its own.
template <typename T>
consteval size_t IndexOf(std::string_view name) {
  constexpr auto names = NamesOf<T>(std::make_index_sequence<kFieldCount<T>>());
  if (name == "Domain") return names.size();
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return names.size();
}

template <typename V>
bool FieldEqual(const V& a, const V& b) {
  if constexpr (std::is_same_v<V, cspwire::ByteString>) {
    return Same(a, b);
  } else {
    return a == b;
  }
}

}  // namespace internal

// True when every field that A and B both declare (by name, the label aside) holds equal values.
template <typename A, typename B>
bool SameNamedFieldsEqual(const A& a, const B& b) {
  return [&]<size_t... I>(std::index_sequence<I...>) {
    bool equal = true;
    (
        [&] {
          constexpr auto spec = base::DeclarationAt<I>(A::kFields.specs);
          constexpr size_t j = internal::IndexOf<B>(spec.name);
          if constexpr (j < internal::kFieldCount<B>) {
            constexpr auto other = base::DeclarationAt<j>(B::kFields.specs);
            // Constant time across fields too: no early exit.
            equal = internal::FieldEqual(a.*(spec.member), b.*(other.member)) && equal;
          }
        }(),
        ...);
    return equal;
  }
  (std::make_index_sequence<internal::kFieldCount<A>>());
}

// Sets every field of `to` that `from` declares under the same name (the label aside) to a copy
// of the value in `from`.
template <typename From, typename To>
void CopySameNamedFields(const From& from, To& to) {
  [&]<size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          constexpr auto spec = base::DeclarationAt<I>(To::kFields.specs);
          constexpr size_t j = internal::IndexOf<From>(spec.name);
          if constexpr (j < internal::kFieldCount<From>) {
            to.*(spec.member) = from.*(base::DeclarationAt<j>(From::kFields.specs).member);
          }
        }(),
        ...);
  }
  (std::make_index_sequence<internal::kFieldCount<To>>());
}

}  // namespace csppostjoin

#endif  // COMPANION_E2EE_CSPPOSTJOIN_RECORD_RULES_H_
