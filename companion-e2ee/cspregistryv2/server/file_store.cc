/*
 * Keeps one decoded state in memory and replaces its file whole on each commit. A load hands out a
 * copy with a version number, and a swap must bring that number back: it goes through only while
 * the number is still current. The swap forms and the first creation of the file meet in
 * CommitLocked, which does the disk work under mu_. When a commit cannot tell whether it will
 * last, memory is marked stale, and swaps return false until a load has read the file again.
 */
#include "companion-e2ee/cspregistryv2/server/file_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/bytes.h"
#include "base/io.h"

namespace cspregistryv2 {
namespace {

// "/a/state" gives "/a", "/state" gives "/" and a bare "state" gives ".", so the result can be
// opened as a directory in each case.
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

base::Error PathError(const std::string& what, const std::string& path, int err) {
  return base::Error(what + " " + path + ": " + std::strerror(err));
}

// write may take fewer bytes than it was given, so the loop goes on with the rest until nothing is
// left.
base::Status WriteAll(int fd, base::ByteSpan data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError(errno));
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return base::Ok();
}

// The whole file, at most one byte more than a state may hold so that an oversized one is seen.
base::Result<base::SecureBytes> ReadFile(const std::string& path, bool* missing) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    // Absence is reported apart from the bytes, because an empty file also yields an empty buffer
    // and must not be replaced by a fresh state.
    if (errno == ENOENT) {
      *missing = true;
      return base::SecureBytes{};
    }
    return base::Fail(PathError("open", path, errno));
  }
  base::SecureBytes out;
  uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      base::Wipe(chunk, sizeof chunk);
      return base::Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    out.insert(out.end(), chunk, chunk + n);
    if (out.size() > kMaxStateSize) break;
  }
  base::Wipe(chunk, sizeof chunk);
  return out;
}

}  // namespace

base::Result<std::unique_ptr<FileStateStore>> FileStateStore::Open(
    std::string path, const std::function<base::Result<State>()>& initial) {
  const std::string lock_path = path + ".lock";
  // The lock sits on a file of its own since each commit renames a new file over the state's path,
  // and a lock on the replaced file would no longer guard that path.
  base::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return base::Fail(PathError("open", lock_path, errno));
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return base::Fail(ErrStateFileInUse);
    return base::Fail(PathError("lock", lock_path, errno));
  }
  std::unique_ptr<FileStateStore> store(new FileStateStore(std::move(path), std::move(lock)));
  store->sync_directory_ = [](int fd) { return ::fsync(fd); };
  // Declared after store, so a failure return unlocks the mutex before the store that contains it
  // is destroyed.
  std::lock_guard guard(store->mu_);
  bool missing = false;
  TW_ASSIGN_OR_RETURN(base::SecureBytes bytes, ReadFile(store->path_, &missing));
  if (missing) {
    if (!initial) return base::Fail(PathError("open", store->path_, ENOENT));
    TW_ASSIGN_OR_RETURN(State fresh, initial());
    TW_ASSIGN_OR_RETURN(base::Bytes encoded, EncodeState(fresh));
    const RunGuard always = [] { return true; };
    // A new store starts out stale and CommitLocked turns stale stores away, so the flag is
    // cleared before the first commit. That commit moves the version from 0 to 1.
    store->stale_ = false;
    auto committed = store->CommitLocked(store->version_, encoded, std::move(fresh), always);
    base::Wipe(encoded);
    if (!committed) return base::Fail(committed.error());
    return store;
  }
  auto decoded = DecodeState(bytes);
  if (!decoded) return base::Fail(decoded.error());
  store->state_ = std::move(*decoded);
  store->stale_ = false;
  return store;
}

// The version goes up even if the file holds what memory held, so swaps based on earlier loads
// fail. If reading or decoding fails, stale_ stays set and the next load tries again.
base::Status FileStateStore::ReadLocked() {
  bool missing = false;
  TW_ASSIGN_OR_RETURN(base::SecureBytes bytes, ReadFile(path_, &missing));
  if (missing) return base::Fail(PathError("open", path_, ENOENT));
  TW_ASSIGN_OR_RETURN(state_, DecodeState(bytes));
  ++version_;
  stale_ = false;
  return base::Ok();
}

base::Status FileStateStore::EnsureCurrentLocked() {
  if (!stale_) return base::Ok();
  return ReadLocked();
}

base::Result<Store::Loaded> FileStateStore::Load() {
  std::lock_guard guard(mu_);
  TW_RETURN_IF_ERROR(EnsureCurrentLocked());
  TW_ASSIGN_OR_RETURN(base::Bytes encoded, EncodeState(state_));
  Loaded loaded{version_, base::SecureBytes(encoded.begin(), encoded.end())};
  // EncodeState returns plain bytes, so this copy is wiped by hand once the SecureBytes copy
  // exists.
  base::Wipe(encoded);
  return loaded;
}

base::Result<std::pair<uint64_t, State>> FileStateStore::LoadState() {
  std::lock_guard guard(mu_);
  TW_RETURN_IF_ERROR(EnsureCurrentLocked());
  return std::make_pair(version_, cloneState(state_));
}

base::Result<bool> FileStateStore::CompareAndSwap(uint64_t version, base::ByteSpan encoded) {
  const RunGuard always = [] { return true; };
  return CompareAndSwapGuarded(version, encoded, always);
}

base::Result<bool> FileStateStore::CompareAndSwapGuarded(uint64_t version, base::ByteSpan encoded,
                                                         const RunGuard& guard) {
  // Decoding first turns away bytes that are no valid state before the disk is touched, and yields
  // the value that memory will hold after the commit.
  TW_ASSIGN_OR_RETURN(State decoded, DecodeState(encoded));
  std::lock_guard lock(mu_);
  return CommitLocked(version, encoded, std::move(decoded), guard);
}

base::Result<bool> FileStateStore::CompareAndSwapState(uint64_t version, const State& state,
                                                      const RunGuard& guard) {
  // An empty guard counts as open here, whereas CommitLocked itself refuses one.
  static const RunGuard always = [] { return true; };
  TW_ASSIGN_OR_RETURN(base::Bytes encoded, EncodeState(state));
  std::lock_guard lock(mu_);
  auto result = CommitLocked(version, encoded, cloneState(state), guard ? guard : always);
  base::Wipe(encoded);
  return result;
}

// Returns true once the new state is on disk and in memory, false if the version is out of date,
// and an error otherwise. With version_ at 4, two callers that both loaded 4 cannot both win: the
// first commit makes it 5 and the second gets false.
base::Result<bool> FileStateStore::CommitLocked(uint64_t version, base::ByteSpan encoded,
                                                State decoded, const RunGuard& guard) {
  if (stale_ || version != version_) return false;
  // A process killed in the middle of a commit can leave its temporary file behind, and O_EXCL
  // would then make each later commit fail, so it is removed first.
  const std::string temp = path_ + ".tmp";
  ::unlink(temp.c_str());
  {
    base::UniqueFd fd(
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return base::Fail(PathError("create", temp, errno));
    if (auto st = WriteAll(fd.get(), encoded); !st) {
      ::unlink(temp.c_str());
      return base::Fail(st.error());
    }
    // The data must reach the disk before the rename, or a crash could leave the state's name on a
    // file with missing contents.
    if (::fsync(fd.get()) != 0) {
      // Saved because unlink may overwrite errno.
      const int err = errno;
      ::unlink(temp.c_str());
      return base::Fail(PathError("fsync", temp, err));
    }
  }
  // The last moment at which the commit can still be refused without a trace.
  if (!guard || !guard()) {
    ::unlink(temp.c_str());
    return base::Fail(ErrCommitGuardRefused);
  }
  if (::rename(temp.c_str(), path_.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return base::Fail(PathError("rename", temp, err));
  }
  const std::string dir = DirectoryOf(path_);
  base::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd || sync_directory_(dir_fd.get()) != 0) {
    // The rename has already happened, so the file may hold the new state while memory still holds
    // the old one. Neither can be vouched for until ReadLocked runs.
    stale_ = true;
    return base::Fail(ErrStateFlushUnknown);
  }
  // Memory follows only after both flushes, so a load never returns a state whose commit was
  // reported as failed unless it was read back from the file.
  state_ = std::move(decoded);
  ++version_;
  return true;
}

}  // namespace cspregistryv2
