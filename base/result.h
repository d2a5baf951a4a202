#ifndef BASE_RESULT_H_
#define BASE_RESULT_H_

#include <expected>
#include <utility>

#include "base/error.h"

namespace base {

// A value or the error that stood in its way. A class rather than an alias of std::expected so that
// it can be [[nodiscard]]: a dropped Result is a failure nobody looked at.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  using Base::operator=;
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};
using Status = Result<void>;

// `return base::Fail(err);` from a function returning any Result.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

inline Status Ok() { return {}; }

}  // namespace base

#define TW_CONCAT_INNER_(a, b) a##b
#define TW_CONCAT_(a, b) TW_CONCAT_INNER_(a, b)

// Returns the error of a Status or Result expression from the enclosing function.
#define TW_RETURN_IF_ERROR(expr)                                              \
  do {                                                                        \
    if (auto tw_status_ = (expr); !tw_status_) {                              \
      return ::std::unexpected<::base::Error>(std::move(tw_status_).error()); \
    }                                                                         \
  } while (false)

// `TW_ASSIGN_OR_RETURN(auto x, F());` declares x from a successful Result, or returns its error.
#define TW_ASSIGN_OR_RETURN(lhs, expr) \
  TW_ASSIGN_OR_RETURN_IMPL_(TW_CONCAT_(tw_result_, __LINE__), lhs, expr)
#define TW_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)                            \
  auto tmp = (expr);                                                         \
  if (!tmp) return ::std::unexpected<::base::Error>(std::move(tmp).error()); \
  lhs = std::move(*tmp)

#endif  // BASE_RESULT_H_
