#ifndef STREAM_TOOLS_INTERNAL_WRITEFS_CONDITIONS_H_
#define STREAM_TOOLS_INTERNAL_WRITEFS_CONDITIONS_H_

#include <string>

namespace writefs {

// The precondition of a write on its destination: either the name must not exist yet
// (CreateOnly), or it must be a regular file that still carries the version token the caller saw.
struct Conditions {
  bool CreateOnly = false;
  std::string Version;

  // Exactly one of the two is given.
  bool Consistent() const { return CreateOnly == Version.empty(); }
};

}  // namespace writefs

#endif  // STREAM_TOOLS_INTERNAL_WRITEFS_CONDITIONS_H_
