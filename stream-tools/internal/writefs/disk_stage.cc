/*
 * Carries a write from its first byte to its published name. Prepare secures a private directory
 * and makes the data file in it, Append adds to that file, and Commit rereads and hashes it, then
 * renames it onto the destination; Abort throws it away instead. published_ marks the rename as
 * done and finished_ marks the clean-up as done, and either one ends further writing. Locks are
 * taken in the order mu_, the owner's mu_ (shared), the owner's mutation_.
 */
#include "stream-tools/internal/writefs/disk_stage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <shared_mutex>

#include "base/bytes.h"
#include "base/encoding.h"
#include "base/primitives/hash.h"
#include "stream-tools/internal/readonlyfs/context_check.h"
#include "stream-tools/internal/readonlyfs/race_point.h"
#include "stream-tools/internal/readonlyfs/system_error.h"
#include "stream-tools/internal/writefs/errors.h"
#include "stream-tools/internal/writefs/local.h"
#include "stream-tools/internal/writefs/platform_calls.h"
#include "stream-tools/internal/writefs/preconditions.h"

namespace writefs {

using readonlyfs::CheckContext;
using readonlyfs::Descriptor;
using readonlyfs::IsErrno;
using readonlyfs::SameFile;
using readonlyfs::SystemFailure;

namespace {

constexpr char kDataName[] = "data";
constexpr size_t kVerifyChunk = 32768;

// The type is checked along with the identity, so a match also proves that the entry is a
// directory.
bool SameDirectory(const struct stat& st, const struct stat& identity) {
  return S_ISDIR(st.st_mode) && SameFile(st, identity);
}

}  // namespace

// Touches nothing on disk. The stage takes over the parent descriptor, which keeps pointing at the
// same directory even if that is renamed later.
DiskStage::DiskStage(std::weak_ptr<Local> owner, Conditions conditions, std::string path,
                     std::string destination, std::string private_name, Descriptor parent)
    : owner_(std::move(owner)),
      conditions_(std::move(conditions)),
      path_(std::move(path)),
      destination_(std::move(destination)),
      private_(std::move(private_name)),
      parent_(std::move(parent)) {}

// A stage that goes away unreleased (its clean-up failed) keeps its directory registered: what
// is left in it must stay out of every share.
DiskStage::~DiskStage() = default;

// The identity is recorded and registered before the directory is opened or filled, so it is
// already private when data arrives, and a failure in a later step leaves RemovePrivate an
// identity to check against.
base::Status DiskStage::Prepare() {
  TW_ASSIGN_OR_RETURN(struct stat identity, readonlyfs::StatAt(parent_.get(), private_));
  private_identity_ = identity;
  release_privacy_ = privatefs::Register(identity);

  TW_ASSIGN_OR_RETURN(dir_, readonlyfs::OpenDirectoryAt(parent_.get(), private_, "write-private"));
  auto opened = dir_.Stat();
  // The name could have been given to another directory between the stat and the open.
  if (!opened || !SameDirectory(*opened, identity)) return base::Fail(ErrUnsafePath);
  // The list goes first; after that the mode 0700 alone decides who gets in.
  TW_RETURN_IF_ERROR(ClearAcl(dir_));
  if (fchmod(dir_.get(), 0700) != 0) return base::Fail(SystemFailure("chmod", dir_.name(), errno));

  if (conditions_.CreateOnly) {
    // O_EXCL makes the open fail if the name exists, so the file is known to be new. It is opened
    // for reading too because Commit reads it back through the same descriptor.
    TW_ASSIGN_OR_RETURN(
        file_, readonlyfs::OpenAt(dir_.get(), kDataName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW,
                                  "write-data", 0600));
    return base::Ok();
  }
  return PrepareReplacement();
}

// Clones the destination and then empties the clone, which leaves a file without content that
// still has the attributes of the one it will replace.
base::Status DiskStage::PrepareReplacement() {
  {
    TW_ASSIGN_OR_RETURN(Replacement replacement,
                        OpenReplacement(parent_.get(), destination_, conditions_.Version));
    TW_ASSIGN_OR_RETURN(bool flagged, ImmutableOrAppendOnly(replacement.fd));
    if (flagged) return base::Fail(ErrUnsupported);
  }
  TW_RETURN_IF_ERROR(CloneForReplacement(parent_.get(), destination_, dir_.get(), kDataName));
  TW_ASSIGN_OR_RETURN(
      Descriptor data,
      readonlyfs::OpenAt(dir_.get(), kDataName, O_RDWR | O_NOFOLLOW | O_NONBLOCK, "write-data"));
  // The clone took time; the file it was made from must still be the version the caller saw.
  TW_RETURN_IF_ERROR(CheckDestination(parent_.get(), destination_, false, conditions_.Version));
  if (ftruncate(data.get(), 0) != 0) {
    return base::Fail(SystemFailure("truncate", data.name(), errno));
  }
  // Set last, so that after a failure above file_ stays unset and the local descriptor closes
  // itself.
  file_ = std::move(data);
  return base::Ok();
}

// Walks path_ again from the root and compares the directory reached with the one held since the
// start. If "dir" was renamed and a new "dir" made, the two differ and the write stops; if "dir"
// is missing, the error of the walk is returned.
base::Status DiskStage::CheckParent(const Local& owner) const {
  TW_ASSIGN_OR_RETURN(Local::Parent walked, owner.ParentWalk(path_));
  TW_ASSIGN_OR_RETURN(struct stat reached, walked.dir.Stat());
  TW_ASSIGN_OR_RETURN(struct stat held, parent_.Stat());
  if (!SameFile(reached, held)) return base::Fail(ErrUnsafePath);
  return base::Ok();
}

base::Status DiskStage::Append(const base::Context& ctx, base::ByteSpan data) {
  auto self = shared_from_this();
  std::lock_guard lock(mu_);
  TW_RETURN_IF_ERROR(CheckContext(ctx));
  auto owner = owner_.lock();
  if (!owner) return base::Fail(ErrWriteClosed);
  std::shared_lock root(owner->mu_);
  if (finished_ || published_) return base::Fail(ErrWriteClosed);
  // Empty data is refused too. The length of data is bounded before it is added to size_, so the
  // sum cannot overflow.
  if (data.empty() || data.size() > kMaxAppendBytes ||
      size_ + static_cast<int64_t>(data.size()) > kMaxWriteBytes) {
    return base::Fail(ErrLimit);
  }
  TW_RETURN_IF_ERROR(CheckParent(*owner));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(file_.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Bytes written before the failure are in the file and must be counted. If 60 of 100 bytes
      // went out, size_ grows by 60 and still equals the file's length.
      size_ += static_cast<int64_t>(done);
      return base::Fail(SystemFailure("write", file_.name(), errno));
    }
    // Leaving the loop here avoids spinning on a write that makes no progress; it is reported
    // below as a short write.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  size_ += static_cast<int64_t>(done);
  if (done < data.size()) return base::Fail(base::Error("short write"));
  return base::Ok();
}

// A failed size or digest check changes neither published_ nor finished_, so the caller may commit
// again with other values or abort.
base::Status DiskStage::Commit(const base::Context& ctx, int64_t size, std::string_view digest) {
  // Declared before the lock and so destroyed after it: mu_ still exists when it is unlocked, even
  // if Release makes the owner drop its reference.
  auto self = shared_from_this();
  std::lock_guard lock(mu_);
  TW_RETURN_IF_ERROR(CheckContext(ctx));
  auto owner = owner_.lock();
  if (!owner) return base::Fail(ErrWriteClosed);
  {
    // Held for this block only, because Release further down must run without the root's lock.
    std::shared_lock root(owner->mu_);
    if (finished_ || published_) return base::Fail(ErrWriteClosed);
    TW_RETURN_IF_ERROR(CheckParent(*owner));
    if (size != size_) return base::Fail(ErrChecksum);

    // The content must reach the disk before the rename, or a crash could leave the destination
    // name on incomplete data.
    if (fsync(file_.get()) != 0) return base::Fail(SystemFailure("sync", file_.name(), errno));
    if (lseek(file_.get(), 0, SEEK_SET) < 0) {
      return base::Fail(SystemFailure("seek", file_.name(), errno));
    }
    // The digest is taken from the file as read back, not from the buffers given to Append, so it
    // covers what was really stored.
    primitives::Sha256Hasher hash;
    base::Bytes chunk(kVerifyChunk);
    int64_t total = 0;
    while (true) {
      TW_RETURN_IF_ERROR(CheckContext(ctx));
      ssize_t n = read(file_.get(), chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail(SystemFailure("read", file_.name(), errno));
      if (n == 0) break;
      total += n;
      // Stops as soon as the file proves longer than promised instead of reading on to its end.
      if (total > size) return base::Fail(ErrChecksum);
      hash.Update(base::ByteSpan(chunk.data(), static_cast<size_t>(n)));
    }
    // The comparison is by character, so a digest in upper case does not match.
    if (total < size || base::HexEncode(hash.Final()) != digest) return base::Fail(ErrChecksum);

    // The rename works on the name, while the hash was read through file_. The entry, a fresh open
    // of it and file_ must therefore all be the same regular file, or unverified content could be
    // published.
    TW_ASSIGN_OR_RETURN(struct stat named, readonlyfs::StatAt(dir_.get(), kDataName));
    if (!S_ISREG(named.st_mode)) return base::Fail(ErrUnsafePath);
    TW_ASSIGN_OR_RETURN(Descriptor verify,
                        readonlyfs::OpenAt(dir_.get(), kDataName,
                                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK, "write-verify"));
    TW_ASSIGN_OR_RETURN(struct stat verified, verify.Stat());
    TW_ASSIGN_OR_RETURN(struct stat written, file_.Stat());
    if (!S_ISREG(verified.st_mode) || !SameFile(verified, written) || !SameFile(named, written)) {
      return base::Fail(ErrUnsafePath);
    }
    TW_RETURN_IF_ERROR(Publish(ctx, *owner));
    published_ = true;
  }
  // Published: whatever the clean-up does from here is only recorded, never reported.
  auto removed = RemovePrivate();
  if (removed) {
    Release();
  } else {
    // The stage stays unfinished and keeps its descriptors, so a later Abort can try the clean-up
    // again.
    owner->RecordCleanupFailure(this, removed.error());
  }
  return base::Ok();
}

base::Status DiskStage::Publish(const base::Context& ctx, Local& owner) {
  // Other stages can hold the root's shared lock at the same time; mutation_ keeps one stage's
  // check and rename from interleaving with another's.
  std::lock_guard mutation(owner.mutation_);
  TW_RETURN_IF_ERROR(CheckContext(ctx));
  TW_RETURN_IF_ERROR(CheckParent(owner));
  TW_RETURN_IF_ERROR(
      CheckDestination(parent_.get(), destination_, conditions_.CreateOnly, conditions_.Version));
  TW_RETURN_IF_ERROR(CheckContext(ctx));
  readonlyfs::ReachRacePoint("stage-publish", path_);
  auto renamed = conditions_.CreateOnly
                     ? RenameNew(dir_.get(), kDataName, parent_.get(), destination_)
                     : RenameReplace(dir_.get(), kDataName, parent_.get(), destination_);
  // The destination can still appear after the check above. RenameNew then fails, and the caller
  // sees the same conflict as if the check had caught it.
  if (!renamed && (IsErrno(renamed.error(), EEXIST) || IsErrno(renamed.error(), ENOTEMPTY))) {
    return base::Fail(ErrConflict);
  }
  return renamed;
}

// Deletes the directory only while the name, and the descriptor if one is open, still match the
// recorded identity. A name that is already gone counts as success; a directory that is not empty
// fails and stays.
base::Status DiskStage::RemovePrivate() {
  if (!private_identity_) return base::Fail(ErrUnsafePath);
  if (dir_.valid()) {
    auto held = dir_.Stat();
    if (!held || !SameFile(*held, *private_identity_)) return base::Fail(ErrUnsafePath);
  }
  auto named = readonlyfs::StatAt(parent_.get(), private_);
  if (!named) {
    if (IsErrno(named.error(), ENOENT)) return base::Ok();
    return base::Fail(named.error());
  }
  if (!SameDirectory(*named, *private_identity_)) return base::Fail(ErrUnsafePath);
  if (unlinkat(parent_.get(), private_.c_str(), AT_REMOVEDIR) != 0) {
    return base::Fail(SystemFailure(errno));
  }
  return base::Ok();
}

// Handles a data entry that may have been swapped: a regular file is opened and compared first, a
// link is removed without touching its target, and anything else is refused.
base::Status DiskStage::DiscardStageData() {
  auto named = readonlyfs::StatAt(dir_.get(), kDataName);
  if (!named) {
    if (IsErrno(named.error(), ENOENT)) return base::Ok();
    return base::Fail(named.error());
  }
  if (S_ISREG(named->st_mode)) {
    TW_ASSIGN_OR_RETURN(Descriptor data, OpenEventOnly(dir_.get(), kDataName, "private-discard"));
    auto opened = data.Stat();
    if (!opened || !S_ISREG(opened->st_mode) || !SameFile(*opened, *named)) {
      return base::Fail(ErrUnsafePath);
    }
    TW_RETURN_IF_ERROR(ClearAcl(data));
  } else if (!S_ISLNK(named->st_mode)) {
    return base::Fail(ErrUnsafePath);
  }
  if (unlinkat(dir_.get(), kDataName, 0) != 0 && errno != ENOENT) {
    return base::Fail(SystemFailure(errno));
  }
  return base::Ok();
}

// Works through the held descriptors without walking path_, so it also cleans up after the parent
// was moved. Once finished it succeeds again without doing anything, and after an error it can be
// repeated.
base::Status DiskStage::Abort(const base::Context& ctx) {
  auto self = shared_from_this();
  std::lock_guard lock(mu_);
  TW_RETURN_IF_ERROR(CheckContext(ctx));
  if (finished_) return base::Ok();
  // After publishing, the data file has already moved to the destination and only the directory is
  // left. Otherwise the data must go first, since RemovePrivate cannot delete a directory with
  // content.
  if (!published_ && dir_.valid()) {
    if (!private_identity_) return base::Fail(ErrUnsafePath);
    TW_ASSIGN_OR_RETURN(struct stat held, dir_.Stat());
    if (!SameDirectory(held, *private_identity_)) return base::Fail(ErrUnsafePath);
    TW_RETURN_IF_ERROR(DiscardStageData());
  }
  TW_RETURN_IF_ERROR(RemovePrivate());
  Release();
  return base::Ok();
}

// Called only once the directory is gone, so nothing is left that still needs the privacy given up
// here.
void DiskStage::Release() {
  if (release_privacy_) release_privacy_();
  (void)file_.Close();
  (void)dir_.Close();
  (void)parent_.Close();
  finished_ = true;
  if (auto owner = owner_.lock()) owner->DropStage(this);
}

}  // namespace writefs
