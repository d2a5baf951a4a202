#ifndef BASE_JSONRECORD_RECORD_H_
#define BASE_JSONRECORD_RECORD_H_

// The JSON record model, the counterpart of cspwire::Fields for JSON.
//
// A record is a struct that declares each JSON member once, and that one declaration drives the
// writer and both readers:
//
//   struct Decision {
//     std::string action;
//     std::string name;
//     bool for_all = false;
//
//     static constexpr jsonrecord::Members kMembers{
//         jsonrecord::Member("action", &Decision::action),
//         jsonrecord::Member("name", &Decision::name, jsonrecord::kOmitEmpty),
//         jsonrecord::Member("forAll", &Decision::for_all, jsonrecord::kOmitEmpty),
//     };
//   };
//
// Two names that differ at most in ASCII letter case do not compile: a lenient reader could not
// tell them apart.
//
// The writer is compact and writes members in declaration order. `kOmitEmpty` leaves a member out
// when it is empty, zero, false or absent; an absent std::optional is written as null otherwise.
// Text that is not UTF-8 is written with replacement characters rather than refused. A member may
// name a form, a function that turns its value into the text written (times, for instance); such
// a member is written only.
//
// Two read policies:
// - Strict (ReadStrict), for documents from outside whose format is ours: exactly one value and
//   nothing but white space after it, no duplicate member, no member the record does not declare,
//   names matched exactly, integers that fit their member, objects nested at most kMaxDepth deep.
//   Null is refused except for std::optional members and members declared `kNullAsAbsent`.
// - Lenient (ReadLenient), for peers that send members in other letter cases and members of newer
//   versions: only the first value of the text is read, names are matched without regard to ASCII
//   letter case, the last occurrence of a name counts, undeclared members are ignored and null
//   counts as absent (a null list element reads as the element's default).
// In both, an absent member leaves its field as it was, and a member of the wrong type fails the
// whole read.
//
// Member types: std::string, bool, integers, double, std::vector<T>, std::map<std::string, T>,
// std::optional<T>, and nested records.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/declaration_list.h"
#include "base/error.h"
#include "base/result.h"

namespace jsonrecord {

inline const base::Error& ErrSyntax = base::Sentinel("json: malformed document");
inline const base::Error& ErrTrailingData = base::Sentinel("json: data after the document");
inline const base::Error& ErrDuplicateKey = base::Sentinel("json: duplicate object key");
inline const base::Error& ErrTooDeep = base::Sentinel("json: document nested too deeply");
inline const base::Error& ErrNumberRange = base::Sentinel("json: number out of range");
inline const base::Error& ErrUnknownKey = base::Sentinel("json: unknown object key");
inline const base::Error& ErrType = base::Sentinel("json: value of the wrong type");
inline const base::Error& ErrTooManyElements = base::Sentinel("json: too many array elements");

// Objects and arrays of a strictly read document nest at most this deep.
inline constexpr size_t kMaxDepth = 32;

enum class Policy { kStrict, kLenient };

struct OmitEmptyTag {};
inline constexpr OmitEmptyTag kOmitEmpty{};
struct NullAsAbsentTag {};
inline constexpr NullAsAbsentTag kNullAsAbsent{};
// A strictly read list member holds at most this many elements.
struct AtMost {
  size_t elements;
};

template <typename Class, typename Type>
struct MemberSpec {
  using ClassType = Class;
  using MemberType = Type;
  const char* name;
  Type Class::*member;
  bool omit_empty = false;
  bool null_as_absent = false;
  size_t max_elements = 0;  // 0: no bound
  std::string (*form)(const Type&) = nullptr;
  // Whether `form` was given; kept apart because a function's address cannot be compared with
  // null in a constant expression.
  bool has_form = false;
};

template <typename T>
concept Record = requires {
  T::kMembers;
};

namespace internal {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename T>
struct IsMap<std::map<std::string, T>> : std::true_type {};

// Whether a type has a JSON form of its own (one that needs no form function).
template <typename T>
constexpr bool HasForm() {
  if constexpr (Record<T> || std::is_same_v<T, std::string> || std::is_arithmetic_v<T>) {
    return true;
  } else if constexpr (IsOptional<T>::value || IsVector<T>::value) {
    return HasForm<typename T::value_type>();
  } else if constexpr (IsMap<T>::value) {
    return HasForm<typename T::mapped_type>();
  } else {
    return false;
  }
}

template <typename Spec, typename Option>
consteval void Apply(Spec& spec, Option option) {
  if constexpr (std::is_same_v<Option, OmitEmptyTag>) {
    spec.omit_empty = true;
  } else if constexpr (std::is_same_v<Option, NullAsAbsentTag>) {
    spec.null_as_absent = true;
  } else if constexpr (std::is_same_v<Option, AtMost>) {
    spec.max_elements = option.elements;
  } else {
    spec.form = option;
    spec.has_form = true;
  }
}

consteval char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
consteval bool SameName(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (Lower(*a) != Lower(*b)) return false;
  }
  return *a == *b;
}

}  // namespace internal

// One member: its JSON name, the field it fills, then any of kOmitEmpty, kNullAsAbsent, AtMost{n}
// and a form.
template <typename Class, typename Type, typename... Options>
consteval MemberSpec<Class, Type> Member(const char* name, Type Class::*member,
                                         Options... options) {
  MemberSpec<Class, Type> spec{name, member};
  (internal::Apply(spec, options), ...);
  if (!internal::HasForm<Type>() && !spec.has_form) throw "this member type needs a form";
  return spec;
}

// The member declarations of one record.
template <typename... Specs>
struct Members {
  static constexpr size_t kCount = sizeof...(Specs);
  base::DeclarationList<Specs...> specs;

  consteval Members(Specs... s) : specs(s...) {
    const char* names[] = {s.name..., nullptr};
    for (size_t i = 0; i < kCount; ++i) {
      for (size_t j = 0; j < i; ++j) {
        if (internal::SameName(names[i], names[j])) throw "a record declares a member name twice";
      }
    }
  }
};

namespace internal {

// A JSON value being written; the library's tree behind it stays in the .cc file.
class Out {
 public:
  explicit Out(nlohmann::ordered_json* json) : json_(json) {}
  void Null();
  void String(std::string_view value);
  void Bool(bool value);
  void Signed(int64_t value);
  void Unsigned(uint64_t value);
  void Double(double value);
  void Object();
  void Array();
  // The slot of a new member of this object, or of a new element of this array.
  Out AddMember(std::string_view name);
  Out AddElement();

 private:
  nlohmann::ordered_json* json_;
};

// A read-only view of one decoded value.
class In {
 public:
  explicit In(const nlohmann::ordered_json* json) : json_(json) {}
  bool IsNull() const;
  bool IsObject() const;
  bool IsArray() const;
  base::Status String(std::string& out) const;
  base::Status Bool(bool& out) const;
  base::Status Signed(int64_t min, int64_t max, int64_t& out) const;
  base::Status Unsigned(uint64_t max, uint64_t& out) const;
  base::Status Double(double& out) const;
  size_t Size() const;
  In Element(size_t i) const;
  // The members of an object in document order.
  size_t MemberCount() const;
  std::string_view MemberName(size_t i) const;
  In MemberValue(size_t i) const;
  // The member a lenient reader takes for `name`: the last one whose name matches in any ASCII
  // letter case; null when there is none.
  std::optional<In> FindFolded(std::string_view name) const;

 private:
  const nlohmann::ordered_json* json_;
};

// What kOmitEmpty leaves out; a nested record is never empty.
template <typename T>
bool Empty(const T& value) {
  if constexpr (IsOptional<T>::value) {
    return !value.has_value();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return value == T{};
  } else if constexpr (requires { value.empty(); }) {
    return value.empty();
  } else {
    return false;
  }
}

template <typename T>
void Write(Out out, const T& value);

template <Record T>
void WriteRecord(Out out, const T& record) {
  out.Object();
  base::ApplyDeclarations(
      [&](const auto&... spec) {
        (
            [&] {
              const auto& field = record.*(spec.member);
              if (spec.omit_empty && Empty(field)) return;
              using Type = std::remove_cvref_t<decltype(field)>;
              Out slot = out.AddMember(spec.name);
              if constexpr (HasForm<Type>()) {
                if (!spec.has_form) return Write(slot, field);
              }
              slot.String(spec.form(field));
            }(),
            ...);
      },
      T::kMembers.specs);
}

template <typename T>
void Write(Out out, const T& value) {
  if constexpr (Record<T>) {
    WriteRecord(out, value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    out.String(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    out.Bool(value);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    out.Signed(value);
  } else if constexpr (std::is_integral_v<T>) {
    out.Unsigned(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    out.Double(value);
  } else if constexpr (IsOptional<T>::value) {
    if (value) {
      Write(out, *value);
    } else {
      out.Null();
    }
  } else if constexpr (IsVector<T>::value) {
    out.Array();
    for (const auto& element : value) Write(out.AddElement(), element);
  } else if constexpr (IsMap<T>::value) {
    out.Object();
    for (const auto& [name, element] : value) Write(out.AddMember(name), element);
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this member type");
  }
}

template <typename T>
base::Status Read(In in, Policy policy, size_t max_elements, T& out);

// A list element or map value: null is the element's default to a lenient reader.
template <typename T>
base::Status ReadElement(In in, Policy policy, T& out) {
  if (policy == Policy::kLenient && in.IsNull()) {
    out = T{};
    return base::Ok();
  }
  return Read(in, policy, 0, out);
}

template <typename Spec, typename Class>
base::Status ReadMember(const Spec& spec, In value, Policy policy, Class& record) {
  using Type = typename Spec::MemberType;
  if (value.IsNull() && (policy == Policy::kLenient || spec.null_as_absent)) return base::Ok();
  // A member written through a form is written only.
  if constexpr (!HasForm<Type>()) {
    return base::Fail(ErrType);
  } else {
    if (spec.has_form) return base::Fail(ErrType);
    return Read(value, policy, spec.max_elements, record.*(spec.member));
  }
}

template <Record T>
base::Status ReadRecord(In in, Policy policy, T& record) {
  if (!in.IsObject()) return base::Fail(ErrType);
  base::Status status;
  if (policy == Policy::kLenient) {
    base::ApplyDeclarations(
        [&](const auto&... spec) {
          (
              [&] {
                if (!status) return;
                if (std::optional<In> value = in.FindFolded(spec.name)) {
                  status = ReadMember(spec, *value, policy, record);
                }
              }(),
              ...);
        },
        T::kMembers.specs);
    return status;
  }
  for (size_t i = 0; i < in.MemberCount() && status; ++i) {
    const std::string_view name = in.MemberName(i);
    bool known = false;
    base::ApplyDeclarations(
        [&](const auto&... spec) {
          (
              [&] {
                if (known || name != spec.name) return;
                known = true;
                status = ReadMember(spec, in.MemberValue(i), policy, record);
              }(),
              ...);
        },
        T::kMembers.specs);
    if (!known) return base::Fail(ErrUnknownKey);
  }
  return status;
}

template <typename T>
base::Status Read(In in, Policy policy, size_t max_elements, T& out) {
  if constexpr (Record<T>) {
    return ReadRecord(in, policy, out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return in.String(out);
  } else if constexpr (std::is_same_v<T, bool>) {
    return in.Bool(out);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    int64_t value = 0;
    TW_RETURN_IF_ERROR(
        in.Signed(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), value));
    out = static_cast<T>(value);
    return base::Ok();
  } else if constexpr (std::is_integral_v<T>) {
    uint64_t value = 0;
    TW_RETURN_IF_ERROR(in.Unsigned(std::numeric_limits<T>::max(), value));
    out = static_cast<T>(value);
    return base::Ok();
  } else if constexpr (std::is_floating_point_v<T>) {
    double value = 0;
    TW_RETURN_IF_ERROR(in.Double(value));
    out = static_cast<T>(value);
    return base::Ok();
  } else if constexpr (IsOptional<T>::value) {
    if (in.IsNull()) {
      out.reset();
      return base::Ok();
    }
    typename T::value_type value{};
    TW_RETURN_IF_ERROR(Read(in, policy, max_elements, value));
    out = std::move(value);
    return base::Ok();
  } else if constexpr (IsVector<T>::value) {
    if (!in.IsArray()) return base::Fail(ErrType);
    if (policy == Policy::kStrict && max_elements != 0 && in.Size() > max_elements) {
      return base::Fail(ErrTooManyElements);
    }
    T list(in.Size());
    for (size_t i = 0; i < list.size(); ++i) {
      TW_RETURN_IF_ERROR(ReadElement(in.Element(i), policy, list[i]));
    }
    out = std::move(list);
    return base::Ok();
  } else if constexpr (IsMap<T>::value) {
    if (!in.IsObject()) return base::Fail(ErrType);
    T map;
    for (size_t i = 0; i < in.MemberCount(); ++i) {
      TW_RETURN_IF_ERROR(
          ReadElement(in.MemberValue(i), policy, map[std::string(in.MemberName(i))]));
    }
    out = std::move(map);
    return base::Ok();
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this member type");
  }
}

// The parsers behind the two policies; the strict one wipes the document's strings when the
// reader returns, since they may be secrets the reader copied out.
base::Status ParseStrict(std::string_view text, const std::function<base::Status(In)>& read);
base::Status ParseLenient(std::string_view text, const std::function<base::Status(In)>& read);
std::string Encode(const std::function<void(Out)>& write);

}  // namespace internal

// The compact text of a record.
template <Record T>
std::string Write(const T& record) {
  return internal::Encode([&](internal::Out out) { internal::Write(out, record); });
}

// Reads a whole document strictly into `record`. On failure the record may be partly filled.
template <Record T>
base::Status ReadStrict(std::string_view text, T& record) {
  return internal::ParseStrict(
      text, [&](internal::In in) { return internal::ReadRecord(in, Policy::kStrict, record); });
}

// Reads the first value of `text` leniently into `record`; an object is required.
template <Record T>
base::Status ReadLenient(std::string_view text, T& record) {
  return internal::ParseLenient(
      text, [&](internal::In in) { return internal::ReadRecord(in, Policy::kLenient, record); });
}

}  // namespace jsonrecord

#endif  // BASE_JSONRECORD_RECORD_H_
