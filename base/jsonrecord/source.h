#ifndef BASE_JSONRECORD_SOURCE_H_
#define BASE_JSONRECORD_SOURCE_H_

// Where each value of a parsed tree stands in the text it was parsed from; only the record
// model's own reader uses it.

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/jsonrecord/tree.h"

namespace jsonrecord::internal {

class Source {
 public:
  // `text` and `root` outlive the Source; `root` was parsed from `text`.
  Source(std::string_view text, const Tree* root) : text_(text), root_(root) {}
  // The same where the reader noted the exact text of every value already, in the order of a
  // pre-order walk of `root` (none: they are found in the text as above).
  Source(std::string_view text, const Tree* root, std::vector<std::string_view> preorder)
      : text_(text), root_(root), preorder_(std::move(preorder)) {}

  // The exact text of `node`, a value of the tree; none when it cannot be placed. The places are
  // found on the first call, so that readers of records without verbatim members pay nothing.
  std::optional<std::string_view> Span(const Tree* node) const;

 private:
  void SkipSpace(size_t& pos) const;
  size_t SkipValue(size_t pos) const;
  void Place(const Tree& node, size_t& pos, size_t depth) const;
  void Assign(const Tree& node, size_t& next) const;

  std::string_view text_;
  const Tree* root_;
  std::vector<std::string_view> preorder_;
  mutable bool placed_ = false;
  // Sorted by node once placed: a document has a few dozen values, which a hash map spent an
  // allocation each on.
  mutable std::vector<std::pair<const Tree*, std::string_view>> spans_;
};

}  // namespace jsonrecord::internal

#endif  // BASE_JSONRECORD_SOURCE_H_
