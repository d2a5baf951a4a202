#include "stream-tools/internal/readonlyfs/errors.h"

#include <string>

namespace readonlyfs {

base::Error TooManyEntriesError() {
  return base::Error("Remote-Ordner enthält mehr als " + std::to_string(kMaxDirectoryNames) +
                     " Einträge");
}

}  // namespace readonlyfs
