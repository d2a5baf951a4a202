#ifndef COMPANION_E2EE_CSPWIRE_CBOR_H_
#define COMPANION_E2EE_CSPWIRE_CBOR_H_

// The record model of the exact CBOR codec.
//
// A record is a struct that declares its CBOR fields once, and that one declaration drives both the
// exact encoder and the strict decoder:
//
//   struct Envelope {
//     cspwire::ByteString Body;
//     cspwire::ByteString Signature;
//
//     static constexpr cspwire::Fields kFields{
//         cspwire::Field(1, "Body", &Envelope::Body),
//         cspwire::Field(2, "Signature", &Envelope::Signature),
//     };
//   };
//
// Keys must be declared in strictly ascending order (a declaration that breaks this does not
// compile). `cspwire::Field(3, "Note", &X::Note, cspwire::kOmitEmpty)` leaves a field out when it is
// empty, zero, false or absent.
//
// Field types: unsigned and signed integers, bool, double, std::string (text), ByteString (byte
// string, or null when absent), std::array<uint8_t, N> (byte string of exactly N bytes), List<T>
// (array, or null when absent), std::optional<T> (null when absent), and nested records.

#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/declaration_list.h"
#include "base/result.h"

namespace cspwire {

// A byte string field. Absent (null, the default) and present-but-empty stay distinct: they encode
// as 0xF6 and 0x40. The storage wipes itself, since records often carry key material.
class ByteString {
 public:
  ByteString() = default;
  ByteString(base::ByteSpan bytes) : present_(true), bytes_(bytes.begin(), bytes.end()) {}
  ByteString(const base::Bytes& bytes) : ByteString(base::ByteSpan(bytes)) {}
  ByteString(const base::SecureBytes& bytes) : ByteString(base::ByteSpan(bytes)) {}
  template <size_t N>
  ByteString(const std::array<uint8_t, N>& bytes) : ByteString(base::ByteSpan(bytes)) {}
  ByteString(std::initializer_list<uint8_t> bytes) : present_(true), bytes_(bytes) {}

  static ByteString Null() { return ByteString(); }
  static ByteString Empty() { return ByteString(base::ByteSpan()); }

  bool IsNull() const { return !present_; }
  bool empty() const { return bytes_.empty(); }
  size_t size() const { return bytes_.size(); }
  const uint8_t* data() const { return bytes_.data(); }
  base::ByteSpan span() const { return bytes_; }
  operator base::ByteSpan() const { return bytes_; }
  const uint8_t& operator[](size_t i) const { return bytes_[i]; }
  auto begin() const { return bytes_.begin(); }
  auto end() const { return bytes_.end(); }

  // The storage, for filling in place; the value counts as present from then on.
  base::SecureBytes& Mutable() {
    present_ = true;
    return bytes_;
  }

  bool operator==(const ByteString& other) const = default;

 private:
  bool present_ = false;
  base::SecureBytes bytes_;
};

// An array field. Absent (null, the default) and present-but-empty stay distinct.
template <typename T>
class List {
 public:
  using value_type = T;
  List() = default;
  List(std::vector<T> items) : present_(true), items_(std::move(items)) {}
  List(std::initializer_list<T> items) : present_(true), items_(items) {}

  static List Null() { return List(); }
  static List Empty() { return List(std::vector<T>{}); }

  bool IsNull() const { return !present_; }
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  const T& operator[](size_t i) const { return items_[i]; }
  T& operator[](size_t i) { return items_[i]; }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  auto begin() { return items_.begin(); }
  auto end() { return items_.end(); }
  void push_back(T item) {
    present_ = true;
    items_.push_back(std::move(item));
  }
  const std::vector<T>& items() const { return items_; }
  std::vector<T>& Mutable() {
    present_ = true;
    return items_;
  }

  bool operator==(const List& other) const = default;

 private:
  bool present_ = false;
  std::vector<T> items_;
};

struct OmitEmptyTag {};
inline constexpr OmitEmptyTag kOmitEmpty{};

template <typename Class, typename Member>
struct FieldSpec {
  using ClassType = Class;
  using MemberType = Member;
  uint64_t key;
  const char* name;
  Member Class::*member;
  bool omit_empty;
};

template <typename Class, typename Member>
consteval FieldSpec<Class, Member> Field(uint64_t key, const char* name, Member Class::*member) {
  return {key, name, member, false};
}
template <typename Class, typename Member>
consteval FieldSpec<Class, Member> Field(uint64_t key, const char* name, Member Class::*member,
                                         OmitEmptyTag) {
  return {key, name, member, true};
}

// The field declarations of one record.
template <typename... Specs>
struct Fields {
  static constexpr size_t kCount = sizeof...(Specs);
  static_assert(kCount <= 64, "a record has at most 64 fields");
  base::DeclarationList<Specs...> specs;

  consteval Fields(Specs... s) : specs(s...) {
    if constexpr (kCount > 1) {
      const uint64_t keys[] = {s.key...};
      for (size_t i = 1; i < kCount; ++i) {
        if (keys[i] <= keys[i - 1]) throw "record keys must be unique and in ascending order";
      }
    }
  }
};

template <typename T>
concept Record = requires { T::kFields; };

enum class Major : uint8_t {
  kUnsigned = 0,
  kNegative = 1,
  kBytes = 2,
  kText = 3,
  kArray = 4,
  kMap = 5,
  kTag = 6,
  kSimple = 7,
};

// Codec limits that every decode enforces.
inline constexpr int kMaxNesting = 16;
inline constexpr uint64_t kMaxArrayElements = 128;
inline constexpr uint64_t kMaxMapPairs = 64;

// Checks that `data` is exactly one well-formed data item within the codec limits: no tags, no
// indefinite lengths, valid UTF-8 texts, nesting and sizes bounded, no trailing bytes.
base::Status Validate(base::ByteSpan data);

bool ValidUtf8(base::ByteSpan text);

namespace internal {

// The shortest exact form of a floating-point value: its head byte and 2, 4 or 8 bytes.
struct FloatForm {
  uint8_t head;
  uint8_t bytes[8];
  size_t size;
};
FloatForm ShortestFloat(double value);
double HalfToDouble(uint16_t half);

base::Error TypeError(Major found, const char* field, const char* wanted);
base::Error RangeError(const char* field);

}  // namespace internal

// Writes the exact encoding into a sink: a buffer, a byte counter, or a comparison with bytes
// already at hand (so that the exactness check of a decode allocates nothing).
template <typename Sink>
class Encoder {
 public:
  explicit Encoder(Sink& sink) : sink_(sink) {}

  void Head(Major major, uint64_t arg) {
    uint8_t m = static_cast<uint8_t>(major) << 5;
    if (arg < 24) {
      sink_.Put(m | static_cast<uint8_t>(arg));
    } else if (arg <= 0xFF) {
      uint8_t b[2] = {static_cast<uint8_t>(m | 24), static_cast<uint8_t>(arg)};
      sink_.Put(b, 2);
    } else if (arg <= 0xFFFF) {
      uint8_t b[3] = {static_cast<uint8_t>(m | 25), static_cast<uint8_t>(arg >> 8),
                      static_cast<uint8_t>(arg)};
      sink_.Put(b, 3);
    } else if (arg <= 0xFFFFFFFF) {
      uint8_t b[5] = {static_cast<uint8_t>(m | 26)};
      for (int i = 0; i < 4; ++i) b[1 + i] = static_cast<uint8_t>(arg >> (24 - 8 * i));
      sink_.Put(b, 5);
    } else {
      uint8_t b[9] = {static_cast<uint8_t>(m | 27)};
      for (int i = 0; i < 8; ++i) b[1 + i] = static_cast<uint8_t>(arg >> (56 - 8 * i));
      sink_.Put(b, 9);
    }
  }
  void Null() { sink_.Put(0xF6); }
  void Bool(bool v) { sink_.Put(v ? 0xF5 : 0xF4); }
  void Bytes(base::ByteSpan bytes) {
    Head(Major::kBytes, bytes.size());
    sink_.Put(bytes.data(), bytes.size());
  }
  void Text(std::string_view text) {
    if (!ValidUtf8(base::AsBytes(text))) failed_ = true;
    Head(Major::kText, text.size());
    sink_.Put(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }
  void Float(double value) {
    internal::FloatForm form = internal::ShortestFloat(value);
    sink_.Put(form.head);
    sink_.Put(form.bytes, form.size);
  }

  // Set when a value cannot be carried (a text that is not UTF-8).
  bool failed() const { return failed_; }

 private:
  Sink& sink_;
  bool failed_ = false;
};

// Reads data items that Validate has already accepted, so reading can trust their structure.
class Decoder {
 public:
  struct Head {
    Major major;
    uint8_t info;
    uint64_t arg;
  };

  explicit Decoder(base::ByteSpan data) : data_(data) {}

  Head PeekHead() const;
  Head ReadHead();
  base::ByteSpan Take(size_t n) {
    base::ByteSpan out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  bool PeekNull() const { return pos_ < data_.size() && data_[pos_] == 0xF6; }

 private:
  base::ByteSpan data_;
  size_t pos_ = 0;
};

// Codec<T>: how one field type is encoded, decoded and judged empty.
template <typename T, typename = void>
struct Codec;

template <typename T>
concept Encodable = requires { sizeof(Codec<T>); };

template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>)
struct Codec<T> {
  template <typename S>
  static void Encode(Encoder<S>& e, T v) {
    e.Head(Major::kUnsigned, v);
  }
  static base::Status Decode(Decoder& d, T& v, const char* field) {
    Decoder::Head h = d.ReadHead();
    if (h.major != Major::kUnsigned) {
      return std::unexpected(internal::TypeError(h.major, field, "unsigned integer"));
    }
    if (h.arg > std::numeric_limits<T>::max()) {
      return std::unexpected(internal::RangeError(field));
    }
    v = static_cast<T>(h.arg);
    return {};
  }
  static bool IsEmpty(T v) { return v == 0; }
};

template <std::signed_integral T>
struct Codec<T> {
  template <typename S>
  static void Encode(Encoder<S>& e, T v) {
    if (v >= 0) {
      e.Head(Major::kUnsigned, static_cast<uint64_t>(v));
    } else {
      e.Head(Major::kNegative, static_cast<uint64_t>(-(static_cast<int64_t>(v) + 1)));
    }
  }
  static base::Status Decode(Decoder& d, T& v, const char* field) {
    Decoder::Head h = d.ReadHead();
    if (h.major == Major::kUnsigned) {
      if (h.arg > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        return std::unexpected(internal::RangeError(field));
      }
      v = static_cast<T>(h.arg);
      return {};
    }
    if (h.major == Major::kNegative) {
      // The value is -1 - arg.
      if (h.arg > static_cast<uint64_t>(-(static_cast<int64_t>(std::numeric_limits<T>::min()) + 1))) {
        return std::unexpected(internal::RangeError(field));
      }
      v = static_cast<T>(-1 - static_cast<int64_t>(h.arg));
      return {};
    }
    return std::unexpected(internal::TypeError(h.major, field, "integer"));
  }
  static bool IsEmpty(T v) { return v == 0; }
};

template <>
struct Codec<bool> {
  template <typename S>
  static void Encode(Encoder<S>& e, bool v) {
    e.Bool(v);
  }
  static base::Status Decode(Decoder& d, bool& v, const char* field);
  static bool IsEmpty(bool v) { return !v; }
};

template <>
struct Codec<double> {
  template <typename S>
  static void Encode(Encoder<S>& e, double v) {
    e.Float(v);
  }
  static base::Status Decode(Decoder& d, double& v, const char* field);
  static bool IsEmpty(double v) { return v == 0; }
};

template <>
struct Codec<std::string> {
  template <typename S>
  static void Encode(Encoder<S>& e, const std::string& v) {
    e.Text(v);
  }
  static base::Status Decode(Decoder& d, std::string& v, const char* field);
  static bool IsEmpty(const std::string& v) { return v.empty(); }
};

template <>
struct Codec<ByteString> {
  template <typename S>
  static void Encode(Encoder<S>& e, const ByteString& v) {
    if (v.IsNull()) {
      e.Null();
    } else {
      e.Bytes(v);
    }
  }
  static base::Status Decode(Decoder& d, ByteString& v, const char* field);
  static bool IsEmpty(const ByteString& v) { return v.empty(); }
};

namespace internal {
base::Status DecodeFixedBytes(Decoder& d, uint8_t* out, size_t size, const char* field);
}  // namespace internal

template <size_t N>
struct Codec<std::array<uint8_t, N>> {
  template <typename S>
  static void Encode(Encoder<S>& e, const std::array<uint8_t, N>& v) {
    e.Bytes(v);
  }
  static base::Status Decode(Decoder& d, std::array<uint8_t, N>& v, const char* field) {
    return internal::DecodeFixedBytes(d, v.data(), N, field);
  }
  static bool IsEmpty(const std::array<uint8_t, N>&) { return N == 0; }
};

template <typename T>
struct Codec<List<T>> {
  template <typename S>
  static void Encode(Encoder<S>& e, const List<T>& v) {
    if (v.IsNull()) {
      e.Null();
      return;
    }
    e.Head(Major::kArray, v.size());
    for (const T& item : v) Codec<T>::Encode(e, item);
  }
  static base::Status Decode(Decoder& d, List<T>& v, const char* field) {
    if (d.PeekNull()) {
      d.ReadHead();
      v = List<T>();
      return {};
    }
    Decoder::Head h = d.ReadHead();
    if (h.major != Major::kArray) return std::unexpected(internal::TypeError(h.major, field, "array"));
    std::vector<T>& items = v.Mutable();
    items.clear();
    items.resize(h.arg);
    for (T& item : items) {
      if (auto st = Codec<T>::Decode(d, item, field); !st) return st;
    }
    return {};
  }
  static bool IsEmpty(const List<T>& v) { return v.empty(); }
};

template <typename T>
struct Codec<std::optional<T>> {
  template <typename S>
  static void Encode(Encoder<S>& e, const std::optional<T>& v) {
    if (!v) {
      e.Null();
    } else {
      Codec<T>::Encode(e, *v);
    }
  }
  static base::Status Decode(Decoder& d, std::optional<T>& v, const char* field) {
    if (d.PeekNull()) {
      d.ReadHead();
      v.reset();
      return {};
    }
    v.emplace();
    return Codec<T>::Decode(d, *v, field);
  }
  static bool IsEmpty(const std::optional<T>& v) { return !v.has_value(); }
};

namespace internal {
base::Error UnknownKeyError(uint64_t key);
base::Error DuplicateKeyError(uint64_t key);
base::Error MapKeyTypeError();
}  // namespace internal

// The per-member steps below, one immediately called lambda per declared member, are inlined by
// demand: clang left them out of line, and decoding a 1 KiB record took twice as long.
template <Record T>
struct Codec<T> {
  template <typename S>
  static void Encode(Encoder<S>& e, const T& v) {
    constexpr auto& specs = T::kFields.specs;
    uint64_t count = 0;
    base::ApplyDeclarations(
        [&](const auto&... spec) { ((count += Written(v, spec) ? 1 : 0), ...); }, specs);
    e.Head(Major::kMap, count);
    base::ApplyDeclarations(
        [&](const auto&... spec) {
          (
              [&]() __attribute__((always_inline)) {
                if (Written(v, spec)) {
                  e.Head(Major::kUnsigned, spec.key);
                  Codec<typename std::decay_t<decltype(spec)>::MemberType>::Encode(
                      e, v.*(spec.member));
                }
              }(),
              ...);
        },
        specs);
  }

  static base::Status Decode(Decoder& d, T& v, const char* field) {
    Decoder::Head h = d.ReadHead();
    if (h.major != Major::kMap) return std::unexpected(internal::TypeError(h.major, field, "map"));
    uint64_t seen = 0;
    for (uint64_t i = 0; i < h.arg; ++i) {
      Decoder::Head key = d.ReadHead();
      if (key.major != Major::kUnsigned) return std::unexpected(internal::MapKeyTypeError());
      base::Status st;
      bool found = false;
      size_t index = 0;
      base::ApplyDeclarations(
          [&](const auto&... spec) {
            (
                [&]() __attribute__((always_inline)) {
                  if (!found && spec.key == key.arg) {
                    found = true;
                    if (seen & (uint64_t{1} << index)) {
                      st = std::unexpected(internal::DuplicateKeyError(key.arg));
                      return;
                    }
                    seen |= uint64_t{1} << index;
                    st = Codec<typename std::decay_t<decltype(spec)>::MemberType>::Decode(
                        d, v.*(spec.member), spec.name);
                  }
                  if (!found) ++index;
                }(),
                ...);
          },
          T::kFields.specs);
      if (!found) return std::unexpected(internal::UnknownKeyError(key.arg));
      if (!st) return st;
    }
    return {};
  }

  static bool IsEmpty(const T&) { return false; }

 private:
  template <typename Spec>
  static bool Written(const T& v, const Spec& spec) {
    return !spec.omit_empty ||
           !Codec<typename Spec::MemberType>::IsEmpty(v.*(spec.member));
  }
};

// Sinks for the encoder.
template <typename Buffer>
struct AnyBufferSink {
  Buffer& out;
  void Put(uint8_t b) { out.push_back(b); }
  void Put(const uint8_t* p, size_t n) { out.insert(out.end(), p, p + n); }
};
using BufferSink = AnyBufferSink<base::Bytes>;
struct CountSink {
  size_t size = 0;
  void Put(uint8_t) { ++size; }
  void Put(const uint8_t*, size_t n) { size += n; }
};
struct CompareSink {
  base::ByteSpan expected;
  size_t pos = 0;
  bool equal = true;
  void Put(uint8_t b) {
    if (pos >= expected.size() || expected[pos] != b) equal = false;
    ++pos;
  }
  void Put(const uint8_t* p, size_t n) {
    if (pos + n > expected.size() || (n > 0 && std::memcmp(expected.data() + pos, p, n) != 0)) {
      equal = false;
    }
    pos += n;
  }
};

}  // namespace cspwire

#endif  // COMPANION_E2EE_CSPWIRE_CBOR_H_
