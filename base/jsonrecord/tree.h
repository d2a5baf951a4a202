#ifndef BASE_JSONRECORD_TREE_H_
#define BASE_JSONRECORD_TREE_H_

// Records as parts of a larger document that a component assembles itself (the file service's
// answers and envelopes): the decoded tree, and records written into it or read out of it. Only
// code that builds such documents includes this header; it brings the JSON library with it.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/jsonrecord/record.h"
#include "base/result.h"

namespace jsonrecord {

// Members keep their order, so that documents are written in the order they were built.
using Tree = nlohmann::ordered_json;
// Members in ascending order of their names, for free-form objects that are compared and written
// in that order whatever order they came in (the Link API's argument maps).
using SortedTree = nlohmann::json;

// The first JSON value of `text`, as the lenient policy reads it: whatever follows it is not
// looked at, and of a member name that occurs twice in one object the last occurrence counts, at
// the place where it occurred. ErrSyntax when there is no complete first value.
base::Result<Tree> ParseFirstValue(std::string_view text);

// A whole document as the library's own parser reads it into a sorted tree, where the quick
// reader of plain documents can read it; none where it declines (the library's parser reads any
// document it declines exactly as before).
std::optional<SortedTree> ReadPlainSorted(std::string_view text);
// Whether `text` is one JSON value with nothing but white space after it, as the library's
// acceptor decides; plain documents are decided by the quick reader.
bool IsOneValue(std::string_view text);

// A whole document read by the strict policy's rules (see record.h).
base::Result<Tree> ParseStrictTree(std::string_view text);
// Overwrites the strings of a tree, for documents that may carry secrets.
void WipeTree(Tree& tree);

// The one writer: compact, members in order, text that is not UTF-8 written with replacement
// characters rather than refused.
std::string Encode(const Tree& tree);
// The same in the conventional form of conventional.h (members still in the tree's order).
std::string EncodeConventional(const Tree& tree);
// A sorted tree in the conventional form: its keys come out in ascending byte order.
std::string EncodeConventional(const SortedTree& tree);

template <Record T>
Tree ToTree(const T& record) {
  Tree tree;
  internal::Write(internal::Out(&tree), record);
  return tree;
}

// Reads a decoded value into `record` by `policy`.
template <Record T>
base::Status ReadTree(const Tree& tree, T& record, Policy policy) {
  return internal::ReadRecord(internal::In(&tree), policy, record);
}

// Reads one value of any member type by `policy`, for readers that pick single members out of a
// tree; `out` is left as it was on failure.
template <typename T>
base::Status ReadValue(const Tree& tree, T& out, Policy policy) {
  T value{};
  TW_RETURN_IF_ERROR(internal::Read(internal::In(&tree), policy, 0, value));
  out = std::move(value);
  return base::Ok();
}

// The member of `object` that the lenient policy takes for `name`: the last one whose name
// matches in any ASCII letter case; null when there is none or `object` is no object.
const Tree* FindFolded(const Tree& object, std::string_view name);

}  // namespace jsonrecord

#endif  // BASE_JSONRECORD_TREE_H_
