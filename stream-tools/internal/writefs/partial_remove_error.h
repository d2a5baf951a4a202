#ifndef STREAM_TOOLS_INTERNAL_WRITEFS_PARTIAL_REMOVE_ERROR_H_
#define STREAM_TOOLS_INTERNAL_WRITEFS_PARTIAL_REMOVE_ERROR_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace writefs {

// A removal that stopped after some entries were already gone: how many, and which entry (relative
// to the removed one, "." for itself) stopped it. Its text is a stable format that crosses the
// peer channel and is read back on the other side with ParsePartialRemove. Callers find it in an
// error with base::As<PartialRemoveError>.
class PartialRemoveError : public base::ErrorDetail {
 public:
  PartialRemoveError(int64_t removed, std::string relative, std::optional<base::Error> cause)
      : Removed(removed), Relative(std::move(relative)), Cause(std::move(cause)) {}

  // "Löschen wurde nur teilweise abgeschlossen; bereits entfernte Einträge: <count>; Eintrag:
  // <relative path in unpadded base64url>".
  std::string Text() const;
  // The error that carries this record.
  base::Error ToError() const;

  int64_t Removed;
  std::string Relative;
  std::optional<base::Error> Cause;
};

// Reads back exactly the texts that PartialRemoveError writes (counts 1..10,000, valid relative
// paths); anything else gives nothing. The result has no cause.
std::optional<PartialRemoveError> ParsePartialRemove(std::string_view text);

}  // namespace writefs

#endif  // STREAM_TOOLS_INTERNAL_WRITEFS_PARTIAL_REMOVE_ERROR_H_
