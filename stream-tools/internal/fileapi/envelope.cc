#include "stream-tools/internal/fileapi/envelope.h"

#include <utility>

namespace fileapi {

jsonrecord::Tree AnswerTree(jsonrecord::Tree result, std::optional<std::string> error) {
  // The result's place is kept by a null first, so that the members stay in declaration order.
  Answer answer{.result = jsonrecord::Raw{"null"}, .error = std::move(error)};
  jsonrecord::Tree tree = jsonrecord::ToTree(answer);
  tree[Answer::kResult] = std::move(result);
  return tree;
}

}  // namespace fileapi
