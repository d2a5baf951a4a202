#include "companion-e2ee/internal/portableroot/portableroot.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/io.h"

namespace portableroot {
namespace {

#if defined(__APPLE__)
constexpr std::string_view kOS = "darwin";
#else
constexpr std::string_view kOS = "linux";
#endif

// The folder that holds the last element, as a path is split lexically: trailing slashes do not
// count, and a bare name lies in ".".
std::string dirOf(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  return dir.empty() ? "/" : std::string(dir);
}

std::string_view baseOf(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Read once while the process starts, before anything can change the working directory.
const base::Result<std::string>& startDirectory() {
  static const base::Result<std::string> dir = []() -> base::Result<std::string> {
    char buf[PATH_MAX];
    if (getcwd(buf, sizeof(buf)) == nullptr) return base::Fail(base::ErrnoError(errno));
    return std::string(buf);
  }();
  return dir;
}
[[maybe_unused]] const bool kStartDirectoryRead = (startDirectory(), true);

std::string runningExecutable() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf));
  if (n <= 0 || static_cast<size_t>(n) >= sizeof(buf)) return "";
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

std::string ForExecutable(std::string_view executable, std::string_view os) {
  std::string dir = dirOf(executable);
  if (os == "darwin" && baseOf(dir) == "MacOS") {
    std::string contents = dirOf(dir);
    if (baseOf(contents) == "Contents") return dirOf(dirOf(contents));
  }
  return dir;
}

base::Result<std::string> currentFrom(std::string_view executable,
                                      const base::Result<std::string>& start_directory,
                                      std::string_view os) {
  if (executable.empty()) return base::Fail(ErrNoExecutablePath);
  std::string path(executable);
  if (path.front() != '/') {
    if (!start_directory) return base::Fail(start_directory.error());
    if (path.starts_with("./")) path.erase(0, 2);
    path = *start_directory + "/" + path;
  }
  if (path.find('\0') == std::string::npos) {
    std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
    if (resolved) path = resolved.get();
  }
  return ForExecutable(path, os);
}

base::Result<std::string> Current() {
  return currentFrom(runningExecutable(), startDirectory(), kOS);
}

}  // namespace portableroot
