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
// Text that is not UTF-8 is written with replacement characters rather than refused.
//
// Forms: a member whose JSON value is text in a form of its own is read as it is written.
// - `TextForm{write, read}`: a value written as the text `write` gives and read from a string by
//   `read` (times, for instance); text that `read` refuses fails the read with ErrForm.
// - `kAsText`: an integer written as its decimal text, for peers whose numbers cannot hold every
//   integer; read from the same text only ("-" for a negative number, no leading zero, no sign
//   or space otherwise).
// - A `Raw` member holds any JSON value as its compact text, null included; so does a string
//   member declared `kAsJson`, for records whose string field carries embedded JSON.
// - A `Verbatim` member holds the exact text of a JSON value as the document wrote it, and is
//   written back unchanged (definitions that are copied byte for byte into other documents).
// A member may also name a bare function in place of a TextForm; such a member is written only.
//
// Read policies (Policy below), each a set of rules the model applies to every record:
// - Strict (ReadStrict), for documents from outside whose format is ours: exactly one value and
//   nothing but white space after it, no duplicate member, no member the record does not declare,
//   names matched exactly, integers that fit their member, objects nested at most kMaxDepth deep.
//   Null is refused except for std::optional members and members declared `kNullAsAbsent`.
// - Lenient (ReadLenient), for peers that send members in other letter cases and members of newer
//   versions: only the first value of the text is read, names are matched without regard to ASCII
//   letter case, the last occurrence of a name counts, undeclared members are ignored and null
//   counts as absent (a null list element reads as the element's default).
// - Known names (Policy::kKnownNames), for line protocols whose peers add members freely but
//   spell the known ones exactly: one whole value, names matched exactly, the last occurrence of
//   a name counts, undeclared members are ignored, a null member counts as absent.
// - Best effort (Policy::kBestEffort), for records of which every member is a hint: as known
//   names, but a member that cannot be read counts as absent, and a number with a zero fraction
//   reads as an integer.
// - Folded strict (Policy::kFoldedStrict), for documents that another side's conventional
//   encoder writes and ours only reads (link descriptors): as strict, but names are matched
//   without regard to ASCII letter case and the last occurrence of a name counts.
// - Any number (Policy::kAnyNumber), for line protocols whose peers write every number as
//   whatever kind of JSON number they hold: as known names, but a number with a fraction reads as
//   the integer it cuts to towards zero (a value outside the member's range still fails).
// - Lenient with whole lists (Policy::kLenientLists), for packets of peers that add members and
//   spell names in other cases but whose lists the receiver acts on element by element: as
//   lenient, but a list element or map value must be read like any value (null is refused),
//   AtMost bounds a list, and objects and arrays nest at most kMaxDepth deep (embedded JSON too,
//   so that writing it out again cannot exhaust the stack).
// In all of them an absent member leaves its field as it was, and except in best effort a member
// of the wrong type fails the whole read.
//
// Member types: std::string, bool, integers, double, std::vector<T>, std::map<std::string, T>,
// std::optional<T>, std::array<T, N> (a list of exactly N elements), Raw, Verbatim, and nested
// records. A list of the declaring record itself is declared `Recursive{levels}`: records read
// through such members nest at most `levels` deep, so that a reader's recursion stays bounded.
//
// Writers: `Write` gives the compact form; `WriteConventional` the conventional form of
// conventional.h, for JSON that is hashed, authenticated or handed to agents; `WriteUnaltered` the
// compact form, or none where `Write` would have to alter a value (a number that is not finite,
// written as null, or text that is not UTF-8, written with replacement characters), for peers
// that must never read a value that was not there.

#include <array>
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
inline const base::Error& ErrForm = base::Sentinel("json: text not in the member's form");

// Objects and arrays of a strictly read document (and of one read with whole lists) nest at most
// this deep.
inline constexpr size_t kMaxDepth = 32;

// The rules a reader applies; the named policies below are the only ones there are.
struct Policy {
  enum class Text : uint8_t {
    kStrictDocument,  // one value, no duplicate member, at most kMaxDepth deep
    kFirstValue,      // the first value; what follows is not looked at
    kWholeDocument,   // one value; a repeated member replaces the earlier one
  };
  Text text = Text::kStrictDocument;
  bool fold_names = false;               // names matched without regard to ASCII letter case
  bool refuse_unknown = false;           // a member the record does not declare fails the read
  bool null_is_absent = false;           // a null member counts as absent
  bool null_element_is_default = false;  // a null list element or map value reads as default
  bool unreadable_is_absent = false;     // a member that cannot be read counts as absent
  bool integral_fractions = false;       // a number with a zero fraction reads as an integer
  bool truncated_fractions = false;      // a number with a fraction reads as its integer part
  bool bound_lists = false;              // AtMost bounds a list
  bool bound_depth = false;              // the first value nests at most kMaxDepth deep

  static const Policy kStrict;
  static const Policy kLenient;
  static const Policy kKnownNames;
  static const Policy kBestEffort;
  static const Policy kLenientLists;
  static const Policy kFoldedStrict;
  static const Policy kAnyNumber;

  friend constexpr bool operator==(const Policy&, const Policy&) = default;
};

inline constexpr Policy Policy::kStrict{
    .text = Text::kStrictDocument, .refuse_unknown = true, .bound_lists = true};
inline constexpr Policy Policy::kLenient{.text = Text::kFirstValue,
                                         .fold_names = true,
                                         .null_is_absent = true,
                                         .null_element_is_default = true};
inline constexpr Policy Policy::kKnownNames{.text = Text::kWholeDocument, .null_is_absent = true};
inline constexpr Policy Policy::kBestEffort{.text = Text::kWholeDocument,
                                            .null_is_absent = true,
                                            .unreadable_is_absent = true,
                                            .integral_fractions = true};
inline constexpr Policy Policy::kAnyNumber{
    .text = Text::kWholeDocument, .null_is_absent = true, .truncated_fractions = true};
inline constexpr Policy Policy::kFoldedStrict{.text = Text::kWholeDocument,
                                              .fold_names = true,
                                              .refuse_unknown = true,
                                              .bound_lists = true,
                                              .bound_depth = true};
inline constexpr Policy Policy::kLenientLists{.text = Text::kFirstValue,
                                              .fold_names = true,
                                              .null_is_absent = true,
                                              .bound_lists = true,
                                              .bound_depth = true};

struct OmitEmptyTag {};
inline constexpr OmitEmptyTag kOmitEmpty{};
struct NullAsAbsentTag {};
inline constexpr NullAsAbsentTag kNullAsAbsent{};
struct AsTextTag {};
inline constexpr AsTextTag kAsText{};
struct AsJsonTag {};
inline constexpr AsJsonTag kAsJson{};
// A strictly read list member holds at most this many elements.
struct AtMost {
  size_t elements;
};
// A list of the declaring record itself, nested at most `levels` deep.
struct Recursive {
  size_t levels;
};

// A value written as text and read back from it.
template <typename Type>
struct TextForm {
  constexpr TextForm(std::string (*w)(const Type&), std::optional<Type> (*r)(std::string_view))
      : write(w), read(r) {}
  std::string (*write)(const Type&);
  std::optional<Type> (*read)(std::string_view);
};

// Any JSON value as its compact text. Empty text is no value: kOmitEmpty leaves it out, and it is
// written as null otherwise. Of text that is not one JSON value, the first value is written, or
// null when there is none.
struct Raw {
  std::string text;

  bool empty() const { return text.empty(); }
  friend bool operator==(const Raw&, const Raw&) = default;
};

// The exact text of one JSON value, white space inside it included. Read from a tree rather than
// from a text, it holds the value's compact text. Written, text that is not one JSON value is
// written as null, so that a record never writes a broken document.
struct Verbatim {
  std::string text;

  bool empty() const { return text.empty(); }
  friend bool operator==(const Verbatim&, const Verbatim&) = default;
};

template <typename Class, typename Type>
struct MemberSpec {
  using ClassType = Class;
  using MemberType = Type;
  const char* name;
  Type Class::*member;
  bool omit_empty = false;
  bool null_as_absent = false;
  bool as_text = false;
  bool as_json = false;
  size_t max_elements = 0;  // 0: no bound
  size_t max_levels = 0;    // 0: not recursive
  std::string (*form)(const Type&) = nullptr;
  std::optional<Type> (*read_form)(std::string_view) = nullptr;
  // Whether `form` and `read_form` were given; kept apart because a function's address cannot be
  // compared with null in a constant expression.
  bool has_form = false;
  bool has_read_form = false;
  // The name's length, taken once where the member is declared rather than at each read and write.
  size_t name_size = 0;
  // Whether the name is written as it stands between quotes in every form (printable ASCII but
  // the quote, the backslash, "<", ">" and "&"), decided where it is declared.
  bool plain_name = false;

  constexpr std::string_view Name() const { return {name, name_size}; }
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
template <typename T>
struct IsArray : std::false_type {};
template <typename T, size_t N>
struct IsArray<std::array<T, N>> : std::true_type {};

template <typename T>
inline constexpr bool kIsInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// Whether a type has a JSON form of its own (one that needs no form function).
template <typename T>
constexpr bool HasForm() {
  if constexpr (Record<T> || std::is_same_v<T, std::string> || std::is_same_v<T, Raw> ||
                std::is_same_v<T, Verbatim> || std::is_arithmetic_v<T>) {
    return true;
  } else if constexpr (IsOptional<T>::value || IsVector<T>::value || IsArray<T>::value) {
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
  } else if constexpr (std::is_same_v<Option, AsTextTag>) {
    if (!kIsInteger<typename Spec::MemberType>) throw "only an integer is kept as text";
    spec.as_text = true;
  } else if constexpr (std::is_same_v<Option, AsJsonTag>) {
    if (!std::is_same_v<typename Spec::MemberType, std::string>) throw "only a string holds JSON";
    spec.as_json = true;
  } else if constexpr (std::is_same_v<Option, AtMost>) {
    spec.max_elements = option.elements;
  } else if constexpr (std::is_same_v<Option, Recursive>) {
    using Type = typename Spec::MemberType;
    if constexpr (!IsVector<Type>::value) {
      throw "only a list is recursive";
    } else if constexpr (!std::is_same_v<typename Type::value_type, typename Spec::ClassType>) {
      throw "a recursive list holds the declaring record";
    }
    if (option.levels == 0) throw "a recursive list nests at least one level";
    spec.max_levels = option.levels;
  } else if constexpr (std::is_same_v<Option, TextForm<typename Spec::MemberType>>) {
    spec.form = option.write;
    spec.read_form = option.read;
    spec.has_form = true;
    spec.has_read_form = true;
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

// One member: its JSON name, the field it fills, then any of kOmitEmpty, kNullAsAbsent, kAsText,
// AtMost{n} and a form.
template <typename Class, typename Type, typename... Options>
consteval MemberSpec<Class, Type> Member(const char* name, Type Class::*member,
                                         Options... options) {
  MemberSpec<Class, Type> spec{name, member};
  spec.name_size = std::char_traits<char>::length(name);
  spec.plain_name = true;
  for (const char* c = name; *c != '\0'; ++c) {
    if (*c < 0x20 || *c > 0x7E || *c == '"' || *c == '\\' || *c == '<' || *c == '>' || *c == '&') {
      spec.plain_name = false;
    }
  }
  (internal::Apply(spec, options), ...);
  // The declaring record is not complete yet, so a recursive list's form cannot be asked for.
  if constexpr (!(std::is_same_v<Options, Recursive> || ...)) {
    if (!internal::HasForm<Type>() && !spec.has_form) throw "this member type needs a form";
  }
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

// How an integer member takes a number with a fraction.
enum class Fractions : uint8_t {
  kRefused,
  kIntegral,   // a zero fraction: the integer it equals
  kTruncated,  // any fraction: the integer it cuts to towards zero
};

inline Fractions FractionsOf(const Policy& policy) {
  if (policy.integral_fractions) return Fractions::kIntegral;
  if (policy.truncated_fractions) return Fractions::kTruncated;
  return Fractions::kRefused;
}

// A JSON value being written: into a tree of the library's (which stays in the .cc file), or
// straight onto the end of a conventional text, so that writing a record builds no tree. Every
// slot gets exactly one value, and an object or array is ended once its members are written.
class Out {
 public:
  explicit Out(nlohmann::ordered_json* json) : json_(json) {}
  // Writes the value in the conventional form onto the end of `text`.
  explicit Out(std::string* text) : text_(text) {}
  void Null();
  void String(std::string_view value);
  void Bool(bool value);
  void Signed(int64_t value);
  void Unsigned(uint64_t value);
  void Double(double value);
  void Raw(std::string_view text);
  void Verbatim(std::string_view text);
  void Object();
  void Array();
  // The slot of a new member of this object, or of a new element of this array. A `plain` name
  // needs no escape in any form.
  Out AddMember(std::string_view name, bool plain = false);
  Out AddElement();
  // After the last member of an object or element of an array.
  void End();

 private:
  nlohmann::ordered_json* json_ = nullptr;
  std::string* text_ = nullptr;
  char close_ = 0;       // of the object or array this value is, in a text
  bool filled_ = false;  // whether that object or array has a member or element yet
};

// The text a document was parsed from, for the exact text of its values.
class Source;

// A read-only view of one decoded value, and how many recursive lists lead to it.
class In {
 public:
  explicit In(const nlohmann::ordered_json* json, const Source* source = nullptr, size_t levels = 0)
      : json_(json), source_(source), levels_(levels) {}
  bool IsNull() const;
  bool IsObject() const;
  bool IsArray() const;
  base::Status String(std::string& out) const;
  base::Status Bool(bool& out) const;
  // A number with a fraction counts as an integer as `fractions` says.
  base::Status Signed(int64_t min, int64_t max, Fractions fractions, int64_t& out) const;
  base::Status Unsigned(uint64_t max, Fractions fractions, uint64_t& out) const;
  // An integer written as decimal text.
  base::Status SignedText(int64_t min, int64_t max, int64_t& out) const;
  base::Status UnsignedText(uint64_t max, uint64_t& out) const;
  base::Status Double(double& out) const;
  // The compact text of the value.
  void Raw(std::string& out) const;
  // The exact text of the value in its document; its compact text without a document.
  void Verbatim(std::string& out) const;
  size_t Size() const;
  In Element(size_t i) const;
  // The members of an object in document order.
  size_t MemberCount() const;
  std::string_view MemberName(size_t i) const;
  In MemberValue(size_t i) const;
  // The member a reader takes for `name`: the last one whose name matches exactly, or in any
  // ASCII letter case with `fold`; null when there is none.
  std::optional<In> Find(std::string_view name, bool fold) const;
  // Whether member `i` is the one declared as `name`: exactly, or in any ASCII letter case with
  // `fold`.
  bool MemberIs(size_t i, std::string_view name, bool fold) const;
  size_t Levels() const { return levels_; }
  // The same value, one recursive list further down.
  In Nested() const { return In(json_, source_, levels_ + 1); }

 private:
  const nlohmann::ordered_json* json_;
  const Source* source_;
  size_t levels_;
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

template <typename Spec, typename Type>
void WriteMember(const Spec& spec, Out slot, const Type& field) {
  if constexpr (kIsInteger<Type>) {
    if (spec.as_text) return slot.String(std::to_string(field));
  }
  if constexpr (std::is_same_v<Type, std::string>) {
    if (spec.as_json) return slot.Raw(field);
  }
  if constexpr (HasForm<Type>()) {
    if (!spec.has_form) return Write(slot, field);
  }
  slot.String(spec.form(field));
}

template <Record T>
void WriteRecord(Out out, const T& record) {
  out.Object();
  base::ApplyDeclarations(
      [&](const auto&... spec) {
        (
            [&] {
              const auto& field = record.*(spec.member);
              if (spec.omit_empty && Empty(field)) return;
              WriteMember(spec, out.AddMember(spec.Name(), spec.plain_name), field);
            }(),
            ...);
      },
      T::kMembers.specs);
  out.End();
}

template <typename T>
void Write(Out out, const T& value) {
  if constexpr (Record<T>) {
    WriteRecord(out, value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    out.String(value);
  } else if constexpr (std::is_same_v<T, Raw>) {
    out.Raw(value.text);
  } else if constexpr (std::is_same_v<T, Verbatim>) {
    out.Verbatim(value.text);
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
  } else if constexpr (IsVector<T>::value || IsArray<T>::value) {
    out.Array();
    for (const auto& element : value) Write(out.AddElement(), element);
    out.End();
  } else if constexpr (IsMap<T>::value) {
    out.Object();
    for (const auto& [name, element] : value) Write(out.AddMember(name), element);
    out.End();
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this member type");
  }
}

template <typename T>
base::Status Read(In in, const Policy& policy, size_t max_elements, T& out);

// A list element or map value.
template <typename T>
base::Status ReadElement(In in, const Policy& policy, T& out) {
  if (policy.null_element_is_default && in.IsNull()) {
    out = T{};
    return base::Ok();
  }
  return Read(in, policy, 0, out);
}

template <typename Spec, typename Type>
base::Status ReadField(const Spec& spec, In value, const Policy& policy, Type& field) {
  if constexpr (std::is_same_v<Type, std::string>) {
    if (spec.as_json) {
      value.Raw(field);
      return base::Ok();
    }
  }
  if (spec.max_levels != 0) {
    if (value.IsArray() && value.Size() != 0 && value.Levels() >= spec.max_levels) {
      return base::Fail(ErrTooDeep);
    }
    value = value.Nested();
  }
  if constexpr (kIsInteger<Type>) {
    if (spec.as_text) {
      if constexpr (std::is_signed_v<Type>) {
        int64_t number = 0;
        TW_RETURN_IF_ERROR(value.SignedText(std::numeric_limits<Type>::min(),
                                            std::numeric_limits<Type>::max(), number));
        field = static_cast<Type>(number);
      } else {
        uint64_t number = 0;
        TW_RETURN_IF_ERROR(value.UnsignedText(std::numeric_limits<Type>::max(), number));
        field = static_cast<Type>(number);
      }
      return base::Ok();
    }
  }
  if (spec.has_form) {
    // A member written through a bare function is written only.
    if (!spec.has_read_form) return base::Fail(ErrType);
    std::string text;
    TW_RETURN_IF_ERROR(value.String(text));
    std::optional<Type> parsed = spec.read_form(text);
    if (!parsed) return base::Fail(ErrForm);
    field = std::move(*parsed);
    return base::Ok();
  }
  if constexpr (HasForm<Type>()) {
    return Read(value, policy, spec.max_elements, field);
  } else {
    return base::Fail(ErrType);
  }
}

template <typename Spec, typename Class>
base::Status ReadMember(const Spec& spec, In value, const Policy& policy, Class& record) {
  using Type = typename Spec::MemberType;
  // A raw member holds whatever value is there, null included.
  if (value.IsNull() && !std::is_same_v<Type, Raw> && !std::is_same_v<Type, Verbatim> &&
      !spec.as_json && (policy.null_is_absent || spec.null_as_absent)) {
    return base::Ok();
  }
  Type& field = record.*(spec.member);
  if (!policy.unreadable_is_absent) return ReadField(spec, value, policy, field);
  Type read = field;
  if (ReadField(spec, value, policy, read)) field = std::move(read);
  return base::Ok();
}

template <Record T>
base::Status ReadRecord(In in, const Policy& policy, T& record) {
  if (!in.IsObject()) return base::Fail(ErrType);
  base::Status status;
  if (!policy.refuse_unknown) {
    base::ApplyDeclarations(
        [&](const auto&... spec) {
          (
              [&] {
                if (!status) return;
                if (std::optional<In> value = in.Find(spec.Name(), policy.fold_names)) {
                  status = ReadMember(spec, *value, policy, record);
                }
              }(),
              ...);
        },
        T::kMembers.specs);
    return status;
  }
  for (size_t i = 0; i < in.MemberCount() && status; ++i) {
    bool known = false;
    base::ApplyDeclarations(
        [&](const auto&... spec) {
          (
              [&] {
                if (known || !in.MemberIs(i, spec.Name(), policy.fold_names)) return;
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
base::Status Read(In in, const Policy& policy, size_t max_elements, T& out) {
  if constexpr (Record<T>) {
    return ReadRecord(in, policy, out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return in.String(out);
  } else if constexpr (std::is_same_v<T, Raw>) {
    in.Raw(out.text);
    return base::Ok();
  } else if constexpr (std::is_same_v<T, Verbatim>) {
    in.Verbatim(out.text);
    return base::Ok();
  } else if constexpr (std::is_same_v<T, bool>) {
    return in.Bool(out);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    int64_t value = 0;
    TW_RETURN_IF_ERROR(in.Signed(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                 FractionsOf(policy), value));
    out = static_cast<T>(value);
    return base::Ok();
  } else if constexpr (std::is_integral_v<T>) {
    uint64_t value = 0;
    TW_RETURN_IF_ERROR(in.Unsigned(std::numeric_limits<T>::max(), FractionsOf(policy), value));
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
    if (policy.bound_lists && max_elements != 0 && in.Size() > max_elements) {
      return base::Fail(ErrTooManyElements);
    }
    T list(in.Size());
    for (size_t i = 0; i < list.size(); ++i) {
      TW_RETURN_IF_ERROR(ReadElement(in.Element(i), policy, list[i]));
    }
    out = std::move(list);
    return base::Ok();
  } else if constexpr (IsArray<T>::value) {
    if (!in.IsArray() || in.Size() != out.size()) return base::Fail(ErrType);
    T list{};
    for (size_t i = 0; i < list.size(); ++i) {
      TW_RETURN_IF_ERROR(ReadElement(in.Element(i), policy, list[i]));
    }
    out = list;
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

// What a reader of a record's text needs to build of it: the members the record declares, each
// built, taken as its exact text (Verbatim) or read as a record of its own. A command's output or
// an embedded definition is most of a document, and building its tree only to take its text back
// cost as much as the rest of the read; a peer's members that the record does not declare are
// never read at all.
struct Shape {
  enum class Kind : uint8_t { kBuilt, kText, kRecord };
  struct Member {
    std::string_view name;
    Kind kind = Kind::kBuilt;
    const Shape* nested = nullptr;  // of a record
  };
  const Member* members = nullptr;
  size_t count = 0;
};

template <typename T>
struct Unoptional {
  using type = T;
};
template <typename T>
struct Unoptional<std::optional<T>> {
  using type = T;
};

template <Record T>
struct ShapeOf;

// Only a plain Verbatim member is taken as text: an optional one is read as absent where its
// value is null. Lists and maps of records are built whole.
template <typename Spec>
constexpr Shape::Member ShapeMember(const Spec& spec) {
  using Type = typename Spec::MemberType;
  using Nested = typename Unoptional<Type>::type;
  if (spec.has_form || spec.as_json || spec.max_levels != 0) return {spec.Name()};
  if constexpr (std::is_same_v<Type, Verbatim>) {
    return {spec.Name(), Shape::Kind::kText};
  } else if constexpr (Record<Nested>) {
    return {spec.Name(), Shape::Kind::kRecord, &ShapeOf<Nested>::kShape};
  } else {
    return {spec.Name()};
  }
}

template <Record T>
struct ShapeOf {
  static constexpr auto kMembers = base::ApplyDeclarations(
      [](const auto&... spec) {
        return std::array<Shape::Member, sizeof...(spec)>{ShapeMember(spec)...};
      },
      T::kMembers.specs);
  static constexpr Shape kShape{kMembers.data(), kMembers.size()};
};

// Parses `text` as `policy` takes it and calls `read` with its value; a strictly parsed
// document's strings are wiped when the reader returns, since they may be secrets the reader
// copied out. With `shape`, the reader of a record may leave unbuilt what the record takes as
// text (a null in the tree that has its exact text) and, where the policy ignores them, the
// members it does not declare (absent from the tree).
base::Status Parse(std::string_view text, const Policy& policy,
                   const std::function<base::Status(In)>& read, const Shape* shape = nullptr);
std::string Encode(const std::function<void(Out)>& write);
std::string EncodeConventional(const std::function<void(Out)>& write);
std::optional<std::string> EncodeUnaltered(const std::function<void(Out)>& write);

}  // namespace internal

// The compact text of a record.
template <Record T>
std::string Write(const T& record) {
  return internal::Encode([&](internal::Out out) { internal::Write(out, record); });
}

// The conventional text of a record (conventional.h).
template <Record T>
std::string WriteConventional(const T& record) {
  return internal::EncodeConventional([&](internal::Out out) { internal::Write(out, record); });
}

// The compact text of a record, or none where Write would alter a value: a number that is not
// finite or text that is not UTF-8.
template <Record T>
std::optional<std::string> WriteUnaltered(const T& record) {
  return internal::EncodeUnaltered([&](internal::Out out) { internal::Write(out, record); });
}

// Reads a document into `record` by `policy`; an object is required. On failure the record may
// be partly filled.
template <Record T>
base::Status Read(std::string_view text, T& record, const Policy& policy) {
  return internal::Parse(
      text, policy, [&](internal::In in) { return internal::ReadRecord(in, policy, record); },
      &internal::ShapeOf<T>::kShape);
}

// The value of a document as `policy` takes it, as its compact text.
base::Result<Raw> ReadRaw(std::string_view text, const Policy& policy);

// Reads a whole document strictly into `record`. On failure the record may be partly filled.
template <Record T>
base::Status ReadStrict(std::string_view text, T& record) {
  return Read(text, record, Policy::kStrict);
}

// Reads the first value of `text` leniently into `record`; an object is required.
template <Record T>
base::Status ReadLenient(std::string_view text, T& record) {
  return Read(text, record, Policy::kLenient);
}

}  // namespace jsonrecord

#endif  // BASE_JSONRECORD_RECORD_H_
