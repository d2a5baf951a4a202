#ifndef TESTING_SHAREFS_MATCHERS_H_
#define TESTING_SHAREFS_MATCHERS_H_

#include "base/error.h"
#include "gmock/gmock.h"

namespace sharefs {

// Matches a failed base::Result or base::Status whose error is, or wraps, the error value
// `expected` (by identity, as every layer of the file service compares them).
MATCHER_P(FailsWith, expected, "fails with \"" + expected.Message() + "\"") {
  if (arg) {
    *result_listener << "succeeded";
    return false;
  }
  *result_listener << "failed with \"" << arg.error().Message() << "\"";
  return base::Is(arg.error(), expected);
}

// Matches a successful base::Result or base::Status.
MATCHER(Succeeds, "succeeds") {
  if (!arg) *result_listener << "failed with \"" << arg.error().Message() << "\"";
  return static_cast<bool>(arg);
}

}  // namespace sharefs

#endif  // TESTING_SHAREFS_MATCHERS_H_
