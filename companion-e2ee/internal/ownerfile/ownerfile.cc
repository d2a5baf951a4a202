/*
 * Checks arguments and paths, then hands the system work to the platform functions. A path holding
 * a zero byte is refused; any other is cleaned and made absolute, and that prepared form is what
 * the platform layer works on and the caller gets back. The creating functions run EnsureDirectory
 * on the parent first, while Read leaves the parent's owner and mode unexamined.
 */
#include "companion-e2ee/internal/ownerfile/ownerfile.h"

#include <errno.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/encoding.h"
#include "companion-e2ee/internal/ownerfile/platform.h"

namespace ownerfile {
namespace {

constexpr int kTempAttempts = 8;

// EEXIST is the one error after which MkdirTemp tries another name.
bool isExist(const base::Error& err) {
  const auto* detail = base::As<ErrnoDetail>(err);
  return detail != nullptr && detail->code == EEXIST;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> names;
  size_t start = 0;
  // The bound is inclusive because start moves one past each slash: for "a/b" it goes 0, 2, 4, and
  // 4 > 3 ends the loop.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view name = path.substr(start, end - start);
    start = end + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      // A ".." removes the name before it, but not a ".." already kept at the front of a relative
      // path. Above the root it is dropped.
      if (!names.empty() && names.back() != "..") {
        names.pop_back();
      } else if (!rooted) {
        names.push_back(name);
      }
      continue;
    }
    names.push_back(name);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += '/';
    out.append(names[i]);
  }
  // Not assigned: g++ 12 warns falsely (-Wrestrict) about a literal assigned to a string.
  if (out.empty()) return ".";
  return out;
}

base::Result<std::string> preparePath(std::string_view path) {
  // The system would take the path before a zero byte in its place.
  if (path.find('\0') != std::string_view::npos) return base::Fail("path holds a zero byte");
  std::string cleaned = cleanPath(path);
  if (cleaned.front() == '/') return cleaned;
  // With a null buffer getcwd allocates the result, which must be freed. Linux can report an
  // unreachable directory without a leading slash, and joining to that would not give an absolute
  // path.
  std::unique_ptr<char, decltype(&std::free)> cwd(getcwd(nullptr, 0), &std::free);
  if (!cwd || cwd.get()[0] != '/') return base::Fail("current directory unavailable");
  return cleanPath(std::string(cwd.get()) + "/" + cleaned);
}

std::pair<std::string, std::string> splitPath(const std::string& path) {
  // For the root both halves are "/", so WriteExclusive ends in EnsureDirectory's refusal of "/".
  if (path == "/") return {"/", "/"};
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

base::Result<std::string> EnsureDirectory(std::string_view path) {
  auto prepared = preparePath(path);
  if (!prepared || *prepared == "/") return base::Fail("owner-private directory path rejected");
  TW_RETURN_IF_ERROR(platformEnsureDirectory(*prepared));
  return *prepared;
}

base::Result<std::string> MkdirTemp(std::string_view parent, std::string_view prefix,
                                    base::RandomSource& random) {
  // Tested before EnsureDirectory, so a refused prefix does not leave a new parent directory
  // behind.
  if (prefix.find('\0') != std::string_view::npos) {
    return base::Fail("owner-private directory path rejected");
  }
  TW_ASSIGN_OR_RETURN(std::string dir, EnsureDirectory(parent));
  // Each round draws fresh digits.
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    std::array<uint8_t, 16> suffix;
    if (!random.Fill(suffix)) return base::Fail("owner-private directory randomness unavailable");
    std::string path = cleanPath(dir + "/" + std::string(prefix) + base::HexEncode(suffix));
    auto created = platformCreateDirectory(path);
    if (created) return path;
    if (!isExist(created.error())) return base::Fail(created.error());
  }
  return base::Fail("owner-private directory collision");
}

base::Result<std::string> WriteExclusive(std::string_view path, base::ByteSpan contents) {
  if (contents.empty() || contents.size() > kMaxContents) {
    return base::Fail("owner-private file payload rejected");
  }
  auto prepared = preparePath(path);
  if (!prepared) return base::Fail("owner-private file path rejected");
  auto [dir, name] = splitPath(*prepared);
  if (name == "." || name == "..") return base::Fail("owner-private file path rejected");
  TW_RETURN_IF_ERROR(EnsureDirectory(dir));
  TW_RETURN_IF_ERROR(platformWriteExclusive(*prepared, contents, platformSyncDirectory));
  return *prepared;
}

base::Result<base::SecureBytes> Read(std::string_view path, size_t max) {
  if (max < 1 || max > kMaxContents) return base::Fail("owner-private file bound rejected");
  auto prepared = preparePath(path);
  if (!prepared) return base::Fail("owner-private file path rejected");
  const std::string name = splitPath(*prepared).second;
  if (name == "." || name == "..") return base::Fail("owner-private file path rejected");
  return platformRead(*prepared, max);
}

}  // namespace ownerfile
