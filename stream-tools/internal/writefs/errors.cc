/*
 * Reduces write failures to a few shared values by identity first and then by errno, and joins
 * several failures into one.
 */
#include "stream-tools/internal/writefs/errors.h"

#include <cerrno>
#include <string>

#include "stream-tools/internal/readonlyfs/system_error.h"
#include "stream-tools/internal/writefs/partial_remove_error.h"

namespace writefs {

base::Error ClassifyError(const base::Error& err) {
  // Must come first: a partial removal caused by EACCES would otherwise become ErrWriteDenied and
  // lose its details.
  if (base::As<PartialRemoveError>(err) != nullptr) return err;
  for (const base::Error* kind : {&ErrNoSpace, &ErrBusy, &ErrWriteDenied}) {
    if (base::Is(err, *kind)) return *kind;
  }
  // An error without an errno counts as 0, which matches no case and so comes back unchanged.
  switch (readonlyfs::ErrnoOf(err).value_or(0)) {
    case ENOSPC:
    case EDQUOT:
      return ErrNoSpace;
    case EBUSY:
    case ETXTBSY:
      return ErrBusy;
    case EACCES:
    case EPERM:
    case EROFS:
      return ErrWriteDenied;
    default:
      return err;
  }
}

base::Status ClassifyError(const base::Status& status) {
  if (status) return status;
  return base::Fail(ClassifyError(status.error()));
}

base::Status JoinErrors(const std::vector<base::Error>& errors) {
  if (errors.empty()) return base::Ok();
  // A lone error is passed on unwrapped, so it keeps its identity.
  if (errors.size() == 1) return base::Fail(errors.front());
  std::string text;
  for (const base::Error& err : errors) {
    if (!text.empty()) text += "\n";
    text += err.Message();
  }
  return base::Fail(base::Error(std::move(text), errors.front()));
}

base::Error JoinErrors(const base::Error& first, const base::Error& second) {
  return JoinErrors(std::vector<base::Error>{first, second}).error();
}

}  // namespace writefs
