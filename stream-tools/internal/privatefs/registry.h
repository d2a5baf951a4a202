#ifndef STREAM_TOOLS_INTERNAL_PRIVATEFS_REGISTRY_H_
#define STREAM_TOOLS_INTERNAL_PRIVATEFS_REGISTRY_H_

#include <sys/stat.h>

#include <cstdint>
#include <functional>

namespace privatefs {

// The file-system identity of a directory. Directories are known by identity rather than by path
// so that a private directory stays protected however it is reached: through another share,
// through a parent share, or after it was moved.
struct Identity {
  uint64_t device = 0;
  uint64_t inode = 0;
  friend bool operator==(const Identity&, const Identity&) = default;
  friend auto operator<=>(const Identity&, const Identity&) = default;
};

// The one rule by which every share root reads device and inode numbers from a stat record, so
// that identities and version tokens of the read-only and writable roots agree.
Identity Key(const struct stat& st);

// Undoes one registration. It may be called any number of times, from any thread; only the first
// call counts.
using ReleaseFunc = std::function<void()>;

// Process-wide registry of the file service's own working directories inside or beside shared
// folders (above all the stage directories of staged writes), which no share may show, read,
// enter or write. Registrations are counted, so a directory registered by several owners stays
// protected until the last of them releases it.
ReleaseFunc Register(const struct stat& st);

// True when the identity of `st` is registered.
bool Contains(const struct stat& st);

// True when the open descriptor names a registered directory, and also when the descriptor cannot
// be identified at all: an unknown descriptor is treated as protected.
bool ProtectedFD(int fd);

}  // namespace privatefs

#endif  // STREAM_TOOLS_INTERNAL_PRIVATEFS_REGISTRY_H_
