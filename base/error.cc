/*
 * Builds errors as shared immutable nodes that form a tree through their causes. Wrap and Join
 * compose the text once, when the node is made, and Is later walks the causes comparing nodes, not
 * texts.
 */
#include "base/error.h"

#include <utility>

namespace base {

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), {}, nullptr})) {}

Error::Error(std::string message, Error cause)
    : node_(std::make_shared<const Node>(Node{std::move(message), {std::move(cause)}, nullptr})) {}

Error::Error(std::string message, std::shared_ptr<const ErrorDetail> detail)
    : node_(std::make_shared<const Node>(Node{std::move(message), {}, std::move(detail)})) {}

Error::Error(std::string message, Error cause, std::shared_ptr<const ErrorDetail> detail)
    : node_(std::make_shared<const Node>(
          Node{std::move(message), {std::move(cause)}, std::move(detail)})) {}

Error Join(std::vector<Error> errors) {
  // Returning the sole error itself keeps its identity and detail. An empty list instead falls
  // through to a new error with empty text and no causes.
  if (errors.size() == 1) return errors.front();
  std::string text;
  for (const Error& e : errors) {
    if (!text.empty()) text.push_back('\n');
    text += e.Message();
  }
  return Error(std::make_shared<const Error::Node>(
      Error::Node{std::move(text), std::move(errors), nullptr}));
}

Error Wrap(std::string_view pattern, const Error& cause) {
  std::string text;
  text.reserve(pattern.size() + cause.Message().size());
  size_t start = 0;
  while (true) {
    size_t at = pattern.find("%w", start);
    if (at == std::string_view::npos) break;
    text.append(pattern.substr(start, at - start));
    text.append(cause.Message());
    // The search goes on in the pattern, not in the text built so far, so a "%w" inside the
    // cause's message stays as it is.
    start = at + 2;
  }
  text.append(pattern.substr(start));
  return Error(std::move(text), cause);
}

bool Is(const Error& err, const Error& target) {
  // The recursion ends because a node's causes are fixed when it is built, so no error can contain
  // itself.
  if (err.SameAs(target)) return true;
  for (const Error& cause : err.Causes()) {
    if (Is(cause, target)) return true;
  }
  return false;
}

}  // namespace base
