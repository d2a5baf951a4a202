/*
 * Cleans, splits and joins paths as text, finds the home and temporary folders, and checks a
 * selected path's parent folders on disk. The check combines the rest: it picks the deepest known
 * folder that holds the parent, then looks at each folder below it for links. The text functions
 * never touch the file system, so ".." is resolved without regard to links.
 */
#include "stream-tools/internal/fileservice/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "stream-tools/internal/readonlyfs/system_error.h"

namespace fileservice {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes a real element before it, is dropped at the root and is kept at the front
      // of a relative path: "/a/../../b" gives "/b", "a/../../b" gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string ParentDir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Keeping the slash makes the parent of "/a" come out as "/" and not as ".".
  return CleanPath(path.substr(0, slash + 1));
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string joined(dir);
  joined += '/';
  joined += name;
  return CleanPath(joined);
}

base::Result<std::string> HomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr) {
    // HOME set but empty is an error; the account entry is used only when HOME is unset.
    if (*home == '\0') return base::Fail("$HOME is not defined");
    return std::string(home);
  }
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // A missing account gives result 0 with `found` null, so both are tested. pw_dir points into
  // `buffer`, hence the copy returned below.
  if (getpwuid_r(geteuid(), &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      pw.pw_dir == nullptr || *pw.pw_dir == '\0') {
    return base::Fail("$HOME is not defined");
  }
  return std::string(pw.pw_dir);
}

std::string_view TrimSpace(std::string_view text) {
  const char* blanks = " \t\n\v\f\r";
  size_t b = text.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  return text.substr(b, text.find_last_not_of(blanks) - b + 1);
}

std::string TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp == nullptr || *tmp == '\0') return "/tmp";
  return tmp;
}

namespace {

bool Within(const std::string& dir, const std::string& anchor) {
  if (dir == anchor) return true;
  if (anchor == "/") return !dir.empty() && dir.front() == '/';
  // The slash after the anchor is required, so "/tmpfiles" is not within "/tmp".
  return dir.size() > anchor.size() && dir.compare(0, anchor.size(), anchor) == 0 &&
         dir[anchor.size()] == '/';
}

}  // namespace

base::Status RejectSelectedPathSymlinkAncestors(std::string_view clean) {
  const std::string dir = ParentDir(clean);
  std::vector<std::string> anchors = {"/", CleanPath(TempDir())};
  // Without a known home folder the other two anchors still serve.
  if (auto home = HomeDir(); home.has_value()) anchors.push_back(CleanPath(*home));
  std::string anchor;
  for (const std::string& candidate : anchors) {
    if (Within(dir, candidate) && candidate.size() > anchor.size()) anchor = candidate;
  }
  if (anchor.empty()) return base::Fail("Rel: can't make " + dir + " relative to /");
  if (dir == anchor) return base::Ok();
  std::string_view rest = std::string_view(dir).substr(anchor == "/" ? 1 : anchor.size() + 1);

  int fd = open(anchor.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(readonlyfs::SystemFailure("open", anchor, errno));
  std::string prefix;
  size_t i = 0;
  base::Status status = base::Ok();
  while (i <= rest.size()) {
    size_t j = rest.find('/', i);
    if (j == std::string_view::npos) j = rest.size();
    if (!prefix.empty()) prefix += '/';
    prefix += rest.substr(i, j - i);
    i = j + 1;
    struct stat st;
    // AT_SYMLINK_NOFOLLOW concerns only the last element, so the prefix grows by one folder per
    // step: for "a/b" first "a", then "a/b". The first failure ends the walk.
    if (fstatat(fd, prefix.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      status = base::Fail(readonlyfs::SystemFailure("lstat", JoinPath(anchor, prefix), errno));
      break;
    }
    if (!S_ISDIR(st.st_mode)) {
      status = base::Fail("linked or non-directory source ancestor is not followed: " + prefix);
      break;
    }
  }
  close(fd);
  return status;
}

}  // namespace fileservice
