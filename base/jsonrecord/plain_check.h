#ifndef BASE_JSONRECORD_PLAIN_CHECK_H_
#define BASE_JSONRECORD_PLAIN_CHECK_H_

// The quick reader of plain documents held against the library's own parser, for its test and
// its fuzz target: what the quick reader reads, the library reads to the same tree, with the same
// kind of number everywhere, and each value's noted text is the text the record model's own
// placing finds for it.

#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/jsonrecord/plain.h"
#include "base/jsonrecord/record.h"
#include "base/jsonrecord/source.h"
#include "base/jsonrecord/tree.h"

namespace jsonrecord::internal {

template <typename TreeType>
bool SameTree(const TreeType& a, const TreeType& b) {
  if (a.type() != b.type()) return false;
  if (a.is_number_float()) {
    const double x = a.template get<double>(), y = b.template get<double>();
    return x == y && std::signbit(x) == std::signbit(y);
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    auto left = a.items().begin();
    auto right = b.items().begin();
    for (; left != a.items().end(); ++left, ++right) {
      if (left.key() != right.key() || !SameTree(left.value(), right.value())) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!SameTree(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

inline size_t TreeDepth(const Tree& tree) {
  if (!tree.is_structured()) return 0;
  size_t deepest = 0;
  for (const Tree& child : tree) deepest = std::max(deepest, TreeDepth(child));
  return deepest + 1;
}

inline bool SameSpans(const Tree& node, const Source& placed, const Source& noted) {
  if (placed.Span(&node) != noted.Span(&node)) return false;
  if (node.is_structured()) {
    for (const Tree& child : node) {
      if (!SameSpans(child, placed, noted)) return false;
    }
  }
  return true;
}

// The library's tree of the first value of `text` (with `whole`, of the one value), or none.
inline std::optional<Tree> LibraryTree(std::string_view text, bool whole) {
  Tree tree;
  nlohmann::detail::json_sax_dom_parser<Tree> builder(tree, /*allow_exceptions=*/false);
  if (!Tree::sax_parse(text.begin(), text.end(), &builder, Tree::input_format_t::json, whole) ||
      tree.is_discarded()) {
    return std::nullopt;
  }
  return tree;
}

// A record's shape for the check: "t" taken as text, "r" read as a record of the same shape,
// "b" built; every other member left out.
inline const Shape& CheckedShape() {
  static Shape::Member members[3];
  static const Shape shape{members, 3};
  // Filled once, the shape naming itself.
  static const bool filled = [] {
    members[0] = {"t", Shape::Kind::kText};
    members[1] = {"r", Shape::Kind::kRecord, &shape};
    members[2] = {"b", Shape::Kind::kBuilt};
    return true;
  }();
  (void)filled;
  return shape;
}

// Whether an object read through `shape` holds what the library's object holds of the shape's
// members: the same members, each built the same or, taken as text, noted with the text the
// library's placing finds.
inline bool SameShaped(const Tree& shaped, const Tree& library, const Shape& shape,
                       const Source& noted, const Source& placed) {
  if (!shaped.is_object() || !library.is_object()) return SameTree(shaped, library);
  size_t declared = 0;
  for (const auto& [name, value] : library.items()) {
    const Shape::Member* member = nullptr;
    for (size_t i = 0; i < shape.count; ++i) {
      if (EqualFoldAscii(name, shape.members[i].name)) member = &shape.members[i];
    }
    if (member == nullptr) continue;
    ++declared;
    if (!shaped.contains(name)) return false;
    const Tree& read = shaped.at(name);
    if (member->kind == Shape::Kind::kText) {
      if (!read.is_null() || noted.Span(&read) != placed.Span(&value)) return false;
    } else if (member->kind == Shape::Kind::kRecord) {
      if (!SameShaped(read, value, *member->nested, noted, placed)) return false;
    } else if (!SameTree(read, value)) {
      return false;
    }
  }
  return declared == shaped.size();
}

// Empty when the quick reader agrees with the library on `text`; else what differs.
inline std::string PlainDisagreement(std::string_view text) {
  for (const bool whole : {false, true}) {
    for (const size_t max_depth : {size_t{0}, size_t{2}}) {
      std::vector<std::string_view> spans;
      const std::optional<Tree> plain = ReadPlain(text, whole, max_depth, &spans);
      if (!plain) continue;
      const std::optional<Tree> library = LibraryTree(text, whole);
      if (!library) return "read what the library refuses";
      if (!SameTree(*plain, *library)) return "read another tree";
      if (max_depth != 0 && TreeDepth(*plain) > max_depth) return "read past the depth";
      const Source placed(text, &*plain);
      const Source noted(text, &*plain, spans);
      if (!SameSpans(*plain, placed, noted)) return "noted another text of a value";
    }
  }
  // Read as a record, it builds of the document what the record reads, and that the same.
  std::vector<std::string_view> spans;
  const Shape& shape = CheckedShape();
  if (const std::optional<Tree> shaped = ReadPlain(text, /*whole=*/true, 0, &spans, &shape,
                                                   /*fold=*/true, /*skip_unknown=*/true)) {
    const std::optional<Tree> library = LibraryTree(text, /*whole=*/true);
    if (!library) return "read as a record what the library refuses";
    const Source noted(text, &*shaped, spans);
    const Source placed(text, &*library);
    if (!SameShaped(*shaped, *library, shape, noted, placed)) return "read another record";
  }
  // The strict reading takes the quick reader's tree where it has one.
  if (const std::optional<Tree> plain = ReadPlain(text, /*whole=*/true, kMaxDepth, nullptr)) {
    const base::Result<Tree> strict = ParseStrictTree(text);
    if (!strict) return "read what the strict parse refuses";
    if (!SameTree(*plain, *strict)) return "read another tree than the strict parse";
  }
  if (IsOneValue(text) != Tree::accept(text.begin(), text.end()))
    return "decided validity otherwise";
  if (const std::optional<SortedTree> sorted = ReadPlainSorted(text)) {
    const SortedTree library = SortedTree::parse(text.begin(), text.end(), nullptr, false);
    if (library.is_discarded() || !SameTree(*sorted, library)) return "read another sorted tree";
  }
  return "";
}

}  // namespace jsonrecord::internal

#endif  // BASE_JSONRECORD_PLAIN_CHECK_H_
