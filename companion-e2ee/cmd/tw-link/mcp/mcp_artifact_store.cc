/*
 * Puts files into a private directory under names that are never overwritten, and opens paths that
 * a remote named. New bytes go through mcpPartFile, whose Activate ends in moveNoReplace, the step
 * that gives a file its final name. moveVerifiedFile tries that same rename first and falls back
 * to copyVerified across file systems, which again ends in Activate. readBounded is the shared
 * read loop for copying and hashing. openReceivedFile stands apart: it walks from a permitted root
 * one directory descriptor at a time.
 */
#include "companion-e2ee/cmd/tw-link/mcp/mcp_artifact_store.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <vector>

#include "base/encoding.h"
#include "base/primitives/hash.h"

namespace twlink {
namespace {

// O_NOFOLLOW makes the open fail when the last component is a link, which openReceivedFile relies
// on at each step of its walk.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr size_t kBlock = 1 << 16;

std::string parentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// A rename changes the directory, not the file, so making the new name durable takes an fsync of
// the directory itself.
bool syncDirectoryOf(const std::string& path) {
  base::UniqueFd dir(open(parentOf(path).c_str(), kDirectoryFlags));
  return dir && fsync(dir.get()) == 0;
}

// The path's components, or nothing when one of them is empty, "." or "..": a remote's text that
// climbs out of a directory is never resolved.
std::optional<std::vector<std::string>> cleanComponents(std::string_view path) {
  std::vector<std::string> parts;
  // Starts past the leading slash. "/a/b" gives "a" and "b"; "/a/" is refused because an empty
  // part follows the last slash.
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

}  // namespace

bool mcpSameDigest(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

base::Result<std::string> mcpArtifactDirectoryFrom(const EnvironmentLookup& env) {
  std::string base = env("XDG_CACHE_HOME").value_or("");
  // A relative or unset value falls through to HOME, so the result never depends on the working
  // directory.
  if (!base.starts_with('/')) {
    const std::string home = env("HOME").value_or("");
    if (!home.starts_with('/')) return base::Fail("local cache directory unavailable");
    base = home + "/.cache";
  }
  while (base.size() > 1 && base.ends_with('/')) base.pop_back();
  // Cleared so that the joined path starts with one slash instead of two.
  if (base == "/") base.clear();
  const std::string dir = base + "/TarnwickLink/" + std::string(kMcpArtifactDirectoryName);
  // Creates each prefix in turn, parents first: for "/h/.cache" as base it makes "/h", then
  // "/h/.cache", and so on. The search starts at 1 to skip the root slash, and the pass where no
  // slash is found handles the whole path.
  for (size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    const std::string prefix = dir.substr(0, slash);
    if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::Fail("local artifact directory unavailable");
    }
    if (slash == std::string::npos) break;
  }
  struct stat st;
  // EEXIST above is also what mkdir reports for a plain file or a link, so the last component is
  // checked here; lstat sees a link as a link and rejects it.
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Fail("local artifact directory rejected");
  }
  return dir;
}

base::Result<std::string> mcpArtifactDirectory() {
  return mcpArtifactDirectoryFrom(ProcessEnvironment());
}

// The match is exact: "IMAGE/PNG" or "text/plain; charset=utf-8" gets ".bin".
std::string_view mcpArtifactExtension(std::string_view media_type) {
  if (media_type == "image/png") return ".png";
  if (media_type == "image/jpeg") return ".jpg";
  if (media_type == "image/webp") return ".webp";
  if (media_type == "text/plain") return ".txt";
  return ".bin";
}

std::string mcpFileURI(std::string_view path) {
  static constexpr std::string_view kKept = "-_.~$&+,/:;=@";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  // The byte must be unsigned, since a negative char would index outside kHex. A space, 0x20,
  // becomes "%20".
  for (unsigned char c : path) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || kKept.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

base::Result<mcpPartFile> mcpPartFile::Create(std::string final_path) {
  const std::string part = final_path + ".part";
  // O_EXCL fails on a ".part" file that is already there. The return below then comes before any
  // object exists, so no destructor removes a file that belongs to someone else.
  base::UniqueFd fd(open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return base::Fail("local artifact file unavailable");
  return mcpPartFile(std::move(final_path), std::move(fd));
}

mcpPartFile::mcpPartFile(mcpPartFile&& other) noexcept
    : final_(std::move(other.final_)),
      fd_(std::move(other.fd_)),
      active_(other.active_),
      behind_(other.behind_) {
  // Create returns by moving, so without this the temporary's destructor would call discard. The
  // flag means that the destructor has nothing left to remove, whether the file was activated,
  // discarded or handed on.
  other.active_ = true;  // the moved-from object owns no file any more
}

mcpPartFile::~mcpPartFile() {
  if (!active_) discard();
}

void mcpPartFile::discard() {
  fd_.Reset();
  (void)unlink(partPath().c_str());
  active_ = true;
}

// Loops because write may take only part of the data. A return of 0 counts as failure, which keeps
// the loop from spinning without progress.
base::Status mcpPartFile::Write(base::ByteSpan data) {
  while (!data.empty()) {
    const ssize_t n = write(fd_.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Fail("local artifact write failed");
    data = data.subspan(static_cast<size_t>(n));
    // Without it the sync before activation was a third of a large download's time.
    behind_.Wrote(fd_.get(), n);
  }
  return base::Ok();
}

// The order matters: data is synced before the final name appears, so that name does not point at
// unsynced bytes. The descriptor is closed afterwards, so no Write may follow.
base::Status mcpPartFile::Activate() {
  if (fsync(fd_.get()) != 0) {
    discard();
    return base::Fail("local artifact sync failed");
  }
  if (fd_.Close() != 0) {
    discard();
    return base::Fail("local artifact close failed");
  }
  if (!moveNoReplace(partPath(), final_)) {
    discard();
    return base::Fail("local artifact activation failed");
  }
  active_ = true;
  return base::Ok();
}

base::Status moveNoReplace(const std::string& from, const std::string& to) {
  // The check for an existing name and the rename are one atomic step, so no other process can
  // take the name in between. Once it succeeds the result is Ok, whatever the directory sync
  // returns.
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EXDEV) return base::Fail(ErrAcrossFileSystems);
    return base::Fail("local file could not be moved");
  }
  (void)syncDirectoryOf(to);
  return base::Ok();
}

base::Result<int64_t> readBounded(int fd, int64_t limit,
                                  const std::function<void(base::ByteSpan)>& sink) {
  std::vector<uint8_t> buffer(kBlock);
  int64_t total = 0;
  // Reading one byte past the limit lets the caller tell "exactly full" from "too long". With
  // limit 100000 the reads ask for at most 65536 and then 34465 bytes, and a longer file returns
  // 100001. The sink receives that extra byte too.
  while (total <= limit) {
    const size_t want = static_cast<size_t>(
        std::min<int64_t>(static_cast<int64_t>(buffer.size()), limit + 1 - total));
    const ssize_t n = read(fd, buffer.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail("local file could not be read");
    if (n == 0) break;
    sink(base::ByteSpan(buffer.data(), static_cast<size_t>(n)));
    total += n;
  }
  return total;
}

// Reads from the descriptor's current offset, so it must stand at the start of the file. A file
// that shrank or grew fails the count check.
base::Result<std::string> hashOpenFile(int fd, int64_t size) {
  primitives::Sha256Hasher hasher;
  TW_ASSIGN_OR_RETURN(int64_t count,
                      readBounded(fd, size, [&](base::ByteSpan data) { hasher.Update(data); }));
  if (count != size) return base::Fail("local file size differs");
  const auto digest = hasher.Final();
  return base::HexEncode(digest);
}

namespace {

// The copy across file systems: the bytes written are read back from the new file, so that what
// is activated is what was verified.
base::Status copyVerified(const std::string& source, const std::string& target, int64_t size,
                          std::string_view sha256) {
  base::UniqueFd in(open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) return base::Fail("verified local file could not be moved");
  TW_ASSIGN_OR_RETURN(mcpPartFile part, mcpPartFile::Create(target));
  base::Status written = base::Ok();
  TW_ASSIGN_OR_RETURN(int64_t count, readBounded(in.get(), size, [&](base::ByteSpan data) {
                        // The sink cannot stop the read, so the first write error is kept and
                        // later blocks are skipped.
                        if (written) written = part.Write(data);
                      }));
  if (!written || count != size) return base::Fail("verified local file could not be moved");
  // A second descriptor is needed because the part's own is write-only. From here on, each early
  // return drops `part`, which removes the ".part" file and leaves the source in place.
  base::UniqueFd back(open(part.partPath().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!back || fsync(part.fd()) != 0) return base::Fail("verified local file could not be moved");
  base::Result<std::string> digest = hashOpenFile(back.get(), size);
  if (!digest || !mcpSameDigest(*digest, sha256)) {
    return base::Fail("verified local file could not be moved");
  }
  if (!part.Activate()) return base::Fail("verified local file could not be moved");
  (void)unlink(source.c_str());
  return base::Ok();
}

}  // namespace

base::Status moveVerifiedFile(const std::string& source, const std::string& target, int64_t size,
                              std::string_view sha256) {
  base::Status moved = moveNoReplace(source, target);
  if (moved) return moved;
  // Only a file system boundary leads to the copy; a taken target name, for one, fails here. The
  // plain rename does not hash again, so the caller must have verified the source.
  if (!base::Is(moved.error(), ErrAcrossFileSystems)) {
    return base::Fail("verified local file could not be moved");
  }
  return copyVerified(source, target, size, sha256);
}

base::Result<base::UniqueFd> openReceivedFile(std::string_view path,
                                              const std::vector<std::string>& roots, int64_t size) {
  if (size < 0 || !path.starts_with('/')) return base::Fail("local file not usable");
  for (const std::string& root : roots) {
    if (!root.starts_with('/') || root.size() < 2) continue;
    std::string prefix = root;
    while (prefix.size() > 1 && prefix.ends_with('/')) prefix.pop_back();
    // The added slash keeps root "/a/rec" from matching "/a/received/x". A root that does not fit
    // or fails a later check only moves on to the next one.
    if (!path.starts_with(prefix + "/")) continue;
    const auto parts = cleanComponents(path.substr(prefix.size()));
    if (!parts || parts->empty()) continue;
    base::UniqueFd dir(open(prefix.c_str(), kDirectoryFlags));
    // Opens each directory relative to the one before, so swapping an earlier component cannot
    // redirect the walk. For root "/r" and path "/r/a/b.png" it opens "a" here and leaves "b.png"
    // for the file open.
    for (size_t i = 0; dir && i + 1 < parts->size(); ++i) {
      dir = base::UniqueFd(openat(dir.get(), (*parts)[i].c_str(), kDirectoryFlags));
    }
    if (!dir) continue;
    // Non-blocking, so that a FIFO put in the file's place cannot hold the open.
    base::UniqueFd file(
        openat(dir.get(), parts->back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    // Checked on the open descriptor, so the answer concerns the very file that is returned, even
    // if the name is replaced meanwhile.
    if (!file || fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != size) {
      continue;
    }
    // O_NONBLOCK was wanted only for the open; it is cleared so that the caller gets an ordinary
    // blocking descriptor.
    const int flags = fcntl(file.get(), F_GETFL);
    if (flags < 0 || fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) continue;
    return file;
  }
  return base::Fail("local file not usable");
}

}  // namespace twlink
