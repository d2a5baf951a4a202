#include "base/error.h"

#include <utility>

namespace base {

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), nullptr, nullptr})) {}

Error::Error(std::string message, Error cause)
    : node_(std::make_shared<const Node>(
          Node{std::move(message), std::make_shared<const Error>(std::move(cause)), nullptr})) {}

Error::Error(std::string message, std::shared_ptr<const ErrorDetail> detail)
    : node_(std::make_shared<const Node>(Node{std::move(message), nullptr, std::move(detail)})) {}

Error Wrap(std::string_view pattern, const Error& cause) {
  std::string text;
  text.reserve(pattern.size() + cause.Message().size());
  size_t start = 0;
  while (true) {
    size_t at = pattern.find("%w", start);
    if (at == std::string_view::npos) break;
    text.append(pattern.substr(start, at - start));
    text.append(cause.Message());
    start = at + 2;
  }
  text.append(pattern.substr(start));
  return Error(std::move(text), cause);
}

bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->SameAs(target)) return true;
  }
  return false;
}

}  // namespace base
