/*
 * Copies a local stage folder into a share through the share's write root. Each file runs as a
 * transaction of begin, append and commit. A top-level folder is filled inside a collection stage
 * and then published under its final name in one step. When either fails midway, its transaction
 * or stage is aborted under a fresh context. Entries published before a failure stay in the share
 * and are reported to the caller.
 */
#include "stream-tools/internal/fileservice/granted_publish.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "base/encoding.h"
#include "base/primitives/hash.h"
#include "stream-tools/internal/fileservice/paths.h"
#include "stream-tools/internal/privatefs/registry.h"
#include "stream-tools/internal/readonlyfs/system_error.h"
#include "stream-tools/internal/writefs/errors.h"
#include "streaming-worker/continuous/io_deadline.h"

namespace fileservice {
namespace {

// Bytes read and appended at a time: a file of 70000 bytes goes out at offsets 0, 32768 and 65536,
// the last piece holding 4464.
constexpr size_t kBlock = 32768;

// Reads the whole folder before anything is published and sorts by bytes, so the order doesn't
// depend on the file system.
base::Result<std::vector<std::string>> Names(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return base::Fail(readonlyfs::SystemFailure(errno));
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
    // Cleared before each readdir, since a null return means failure only if errno was set by that
    // very call.
    errno = 0;
  }
  const int failure = errno;
  closedir(d);
  if (failure != 0) return base::Fail(readonlyfs::SystemFailure(failure));
  std::sort(names.begin(), names.end());
  return names;
}

// The share's root is written "." or empty and must not become part of the path: "." and "x" give
// "x", "a" and "x" give "a/x".
std::string Join(const std::string& a, const std::string& b) {
  return a == "." || a.empty() ? b : a + "/" + b;
}

// The first failure stays the result; the abort's error is joined to it only if the abort failed
// as well.
base::Status WithAbort(const base::Status& done, const base::Status& aborted) {
  if (done || aborted) return done;
  return base::Fail(writefs::JoinErrors(done.error(), aborted.error()));
}

// Creates the folders and publishes the files of `local` below `stage_path`, folders first.
base::Status PublishTree(const base::Context& ctx, WriteRoot& root, const std::string& local,
                         const std::string& stage_path) {
  TW_ASSIGN_OR_RETURN(std::vector<std::string> names, Names(local));
  for (const std::string& name : names) {
    if (ctx.Done()) return base::Fail(*ctx.Err());
    const std::string from = local + "/" + name;
    const std::string to = stage_path + "/" + name;
    struct stat st;
    // lstat reports a link as a link; stat would follow it and could copy something from outside
    // the stage.
    if (lstat(from.c_str(), &st) != 0) return base::Fail(readonlyfs::SystemFailure(errno));
    if (S_ISDIR(st.st_mode)) {
      // The folder has to exist before the recursion writes into it.
      TW_RETURN_IF_ERROR(root.target().Mkdir(ctx, to));
      TW_RETURN_IF_ERROR(PublishTree(ctx, root, from, to));
    } else if (S_ISLNK(st.st_mode)) {
      return base::Fail(writefs::ErrUnsupported);
    } else {
      // Sockets, pipes and devices get here too; publishGrantedFile refuses whatever isn't a
      // regular file.
      TW_RETURN_IF_ERROR(publishGrantedFile(ctx, root, from, to));
    }
  }
  return base::Ok();
}

}  // namespace

base::Status publishGrantedFile(const base::Context& ctx, WriteRoot& root, const std::string& local,
                                const std::string& target) {
  // O_NOFOLLOW makes a link fail with ELOOP, and O_NONBLOCK keeps the open from waiting for a
  // writer if the name is a pipe.
  const int fd = open(local.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) return base::Fail(writefs::ErrUnsupported);
    return base::Fail(readonlyfs::SystemFailure(errno));
  }
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat st;
  // Type and size are taken from the open descriptor, so they describe the file being read even if
  // its name has been replaced since.
  if (fstat(fd, &st) != 0) return base::Fail(readonlyfs::SystemFailure(errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(writefs::ErrUnsupported);
  TW_ASSIGN_OR_RETURN(std::string id,
                      root.manager().Begin(ctx, &root.target(), target, st.st_size,
                                           writefs::Conditions{.CreateOnly = true}));
  auto upload = [&]() -> base::Status {
    primitives::Sha256Hasher hasher;
    std::vector<uint8_t> block(kBlock);
    int64_t offset = 0;
    for (;;) {
      if (ctx.Done()) return base::Fail(*ctx.Err());
      const ssize_t n = read(fd, block.data(), block.size());
      if (n < 0) {
        // A read interrupted by a signal has moved no data and is tried again at the same offset.
        if (errno == EINTR) continue;
        return base::Fail(readonlyfs::SystemFailure(errno));
      }
      if (n == 0) {
        // A file shorter than it was when the transaction began is refused by the commit.
        break;
      }
      const base::ByteSpan piece(block.data(), static_cast<size_t>(n));
      TW_RETURN_IF_ERROR(root.manager().Append(ctx, id, offset, piece));
      // The hash covers exactly the bytes appended, in order, and is what the commit receives.
      hasher.Update(piece);
      offset += n;
    }
    return root.manager().Commit(ctx, id, base::HexEncode(hasher.Final()));
  };
  base::Status done = upload();
  if (!done) {
    // The caller's context may be the very thing that ended the upload, so the abort runs on a
    // background context with its own limit of 15 seconds.
    auto [abort_ctx, stop] = continuous::WithTimeout(root.clock(), base::Context::Background(),
                                                     std::chrono::seconds(15));
    base::Status aborted = root.manager().Abort(abort_ctx, id);
    stop();
    // A transaction the failure already finished has nothing left to abort.
    if (!aborted && base::Is(aborted.error(), writefs::ErrUnknownWrite)) aborted = base::Ok();
    return WithAbort(done, aborted);
  }
  return base::Ok();
}

base::Status publishGrantedDirectory(const base::Context& ctx, WriteRoot& root,
                                     const std::string& local, const std::string& target) {
  // "a/b/c" has the parent "a/b", and a name without a slash has the share's root, ".".
  const std::string parent = target.find('/') == std::string::npos
                                 ? std::string(".")
                                 : target.substr(0, target.rfind('/'));
  TW_ASSIGN_OR_RETURN(webdavgateway::CollectionStage stage, root.BeginCollectionStage(ctx, parent));
  auto publish = [&]() -> base::Status {
    TW_RETURN_IF_ERROR(PublishTree(ctx, root, local, stage.path));
    if (ctx.Done()) return base::Fail(*ctx.Err());
    // The version is taken only once the tree is complete, because every entry added to the stage
    // could change it, and publishing passes it along.
    TW_ASSIGN_OR_RETURN(std::string version, root.target().Version(ctx, stage.path));
    return root.PublishCollectionStage(ctx, stage.id, target, version);
  };
  base::Status done = publish();
  if (!done) {
    auto [abort_ctx, stop] = continuous::WithTimeout(root.clock(), base::Context::Background(),
                                                     std::chrono::seconds(120));
    // Fails the stage as a whole, so a half-filled folder doesn't appear under the target name;
    // 120 seconds leave time for a large tree.
    base::Status aborted = root.AbortCollectionStage(abort_ctx, stage.id);
    stop();
    return WithAbort(done, aborted);
  }
  return base::Ok();
}

base::Status PublishGrantedStage(const base::Context& ctx, WriteRoot& root,
                                 const std::string& stage, const std::string& destination,
                                 std::vector<std::string>& published) {
  TW_ASSIGN_OR_RETURN(std::vector<std::string> names, Names(stage));
  for (const std::string& name : names) {
    if (name == "." || name.find('/') != std::string::npos || !ValidSharePath(name)) {
      return base::Fail(writefs::ErrUnsafePath);
    }
    if (ctx.Done()) return base::Fail(*ctx.Err());
    const std::string local = stage + "/" + name;
    struct stat st;
    if (lstat(local.c_str(), &st) != 0) return base::Fail(readonlyfs::SystemFailure(errno));
    const std::string target = Join(destination, name);
    if (S_ISDIR(st.st_mode)) {
      TW_RETURN_IF_ERROR(publishGrantedDirectory(ctx, root, local, target));
    } else if (S_ISREG(st.st_mode)) {
      TW_RETURN_IF_ERROR(publishGrantedFile(ctx, root, local, target));
    } else {
      return base::Fail(writefs::ErrUnsupported);
    }
    // Added only after the entry succeeded, so on an error the list names exactly what has
    // arrived.
    published.push_back(name);
  }
  return base::Ok();
}

base::Result<std::unique_ptr<GrantedStage>> GrantedStage::Make() {
  std::string dir = JoinPath(TempDir(), "tw-granted-paste-XXXXXX");
  // mkdtemp replaces the X characters in place, so `dir` holds the real name afterwards. The
  // folder is created for its owner alone.
  if (mkdtemp(dir.data()) == nullptr) return base::Fail(readonlyfs::SystemFailure(errno));
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    const int code = errno;
    // No GrantedStage exists yet to clean up, so the new folder is removed here.
    rmdir(dir.c_str());
    return base::Fail(readonlyfs::SystemFailure(code));
  }
  return std::unique_ptr<GrantedStage>(new GrantedStage(dir, privatefs::Register(st)));
}

base::Status GrantedStage::Remove() {
  if (removed_) return base::Ok();
  // Set before the work, so a later call, the destructor's included, does nothing and returns Ok
  // even if this removal fails.
  removed_ = true;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  // Released after the removal, so the folder stays registered as private while its contents are
  // being deleted.
  release_();
  if (ec) return base::Fail(readonlyfs::SystemFailure(ec.value()));
  return base::Ok();
}

// A destructor can't report the error; a caller who needs it calls Remove first.
GrantedStage::~GrantedStage() { (void)Remove(); }

}  // namespace fileservice
