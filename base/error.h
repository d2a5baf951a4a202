#ifndef BASE_ERROR_H_
#define BASE_ERROR_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Optional typed payload of an error, for the few errors whose callers branch on more than
// identity (for example a validity error that says whether it is "not yet valid").
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

// An error value: one fixed English sentence and an optional wrapped cause.
//
// Copies share one immutable node, so an error constant keeps its identity when it is returned,
// stored or wrapped: `Is(err, ErrX)` holds for `ErrX` itself and for any error that wraps it,
// never for a fresh error that merely has the same text.
class Error {
 public:
  explicit Error(std::string message);
  Error(std::string message, Error cause);
  Error(std::string message, std::shared_ptr<const ErrorDetail> detail);
  Error(std::string message, Error cause, std::shared_ptr<const ErrorDetail> detail);

  // The whole text, with the texts of wrapped causes already substituted.
  const std::string& Message() const { return node_->message; }
  // The wrapped cause (the first, for a joined error), or null.
  const Error* Cause() const { return node_->causes.empty() ? nullptr : &node_->causes.front(); }
  // Every wrapped cause: one for a wrapping error, several for a joined one.
  const std::vector<Error>& Causes() const { return node_->causes; }
  const ErrorDetail* Detail() const { return node_->detail.get(); }

  // True when both name the same error value (not merely the same text).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  friend Error Join(std::vector<Error> errors);
  struct Node {
    std::string message;
    std::vector<Error> causes;
    std::shared_ptr<const ErrorDetail> detail;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// An error value that callers recognise by identity, for namespace-scope constants:
//
//   inline const base::Error& ErrX = base::Sentinel("x unavailable");
//
// The value is never destroyed, so threads that outlive static destruction (deadline timers,
// watchers) can still return and compare it while the process exits.
inline const Error& Sentinel(std::string message) { return *new Error(std::move(message)); }

// Wraps `cause`: every "%w" in `pattern` is replaced by the cause's text, and the cause stays
// reachable through `Is` and `As`. A pattern without "%w" is used as it stands.
Error Wrap(std::string_view pattern, const Error& cause);

// One error standing for several: its text is theirs joined by line feeds, and `Is` and `As`
// see each of them. Joining one error gives that error back.
Error Join(std::vector<Error> errors);

// True when `err` or any error it wraps (through every branch of a joined error) is `target`.
bool Is(const Error& err, const Error& target);

// The first detail of type T in `err` or the errors it wraps, depth first, or null.
template <typename T>
const T* As(const Error& err) {
  if (const auto* detail = dynamic_cast<const T*>(err.Detail())) return detail;
  for (const Error& cause : err.Causes()) {
    if (const T* detail = As<T>(cause)) return detail;
  }
  return nullptr;
}

}  // namespace base

#endif  // BASE_ERROR_H_
