/*
 * Carries out writes below one open root directory. Path operations other than Remove go through
 * ParentWalk, which opens the parent step by step and leaves the last name to be used relative to
 * that descriptor. Begin registers a stage in stages_, where it stays until DropStage or Close
 * takes it out. mu_ guards the root and the stage tables, and mutation_ makes Mkdir, Move and
 * Remove run one at a time; mu_ is taken before mutation_.
 */
#include "stream-tools/internal/writefs/local.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "base/encoding.h"
#include "base/quote.h"
#include "base/random.h"
#include "stream-tools/internal/privatefs/registry.h"
#include "stream-tools/internal/readonlyfs/context_check.h"
#include "stream-tools/internal/readonlyfs/race_point.h"
#include "stream-tools/internal/readonlyfs/share_path.h"
#include "stream-tools/internal/readonlyfs/system_error.h"
#include "stream-tools/internal/readonlyfs/version_token.h"
#include "stream-tools/internal/writefs/disk_stage.h"
#include "stream-tools/internal/writefs/errors.h"
#include "stream-tools/internal/writefs/platform_calls.h"
#include "stream-tools/internal/writefs/preconditions.h"
#include "stream-tools/internal/writefs/stage.h"
#include "streaming-worker/continuous/io_deadline.h"

namespace writefs {

using readonlyfs::CheckContext;
using readonlyfs::Descriptor;
using readonlyfs::IsErrno;
using readonlyfs::SystemFailure;
using readonlyfs::VersionToken;

namespace {

constexpr readonlyfs::PathRules kWritablePaths{.root_allowed = false};
constexpr std::string_view kStagePrefix = ".tw-write-";

}  // namespace

// Accepts absolute paths only, and refuses a root that privatefs protects. A null clock selects
// the system clock. The result is held by a shared_ptr from the start, which weak_from_this in
// Begin relies on.
base::Result<std::shared_ptr<Local>> OpenLocal(std::string_view path,
                                               std::shared_ptr<continuous::Clock> clock) {
  // The system would open the folder named by the part before a zero byte.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) {
    return base::Fail(ErrUnsafePath);
  }
  TW_ASSIGN_OR_RETURN(Descriptor root, readonlyfs::OpenRootDirectory(path, "write-root"));
  if (privatefs::ProtectedFD(root.get())) return base::Fail(ErrUnsafePath);
  return std::shared_ptr<Local>(
      new Local(std::move(root), clock ? std::move(clock) : continuous::SystemClock()));
}

base::Result<std::shared_ptr<Filesystem>> OpenFilesystem(std::string_view path) {
  TW_ASSIGN_OR_RETURN(std::shared_ptr<Local> local, OpenLocal(path));
  return std::shared_ptr<Filesystem>(std::move(local));
}

// A destructor cannot report failures; callers that need them must call Close themselves.
Local::~Local() { (void)Close(); }

// For "a/b/c" this opens a, then b, and returns b's descriptor with the name "c"; for "c" the loop
// does not run and the parent is the root. The caller must hold mu_, since root_ is read here.
base::Result<Local::Parent> Local::ParentWalk(std::string_view path) const {
  if (!root_.valid()) return base::Fail(ErrWriteClosed);
  auto elements = readonlyfs::SplitSharePath(path, kWritablePaths);
  if (!elements) return base::Fail(ErrUnsafePath);
  // Opens the root anew, so the returned Parent owns a descriptor that Begin can move into a stage
  // while root_ stays open.
  TW_ASSIGN_OR_RETURN(Descriptor dir,
                      readonlyfs::OpenDirectoryAt(root_.get(), ".", "write-parent"));
  if (privatefs::ProtectedFD(dir.get())) return base::Fail(ErrUnsafePath);
  for (size_t i = 0; i + 1 < elements->size(); ++i) {
    TW_ASSIGN_OR_RETURN(dir,
                        readonlyfs::OpenDirectoryAt(dir.get(), (*elements)[i], "write-parent"));
    // Repeated at each level, because a protected directory may lie anywhere along the way.
    if (privatefs::ProtectedFD(dir.get())) return base::Fail(ErrUnsafePath);
  }
  std::string name = std::move(elements->back());
  // A failed stat is no error here: the name may not exist yet, as for Mkdir. Only an existing
  // entry that privatefs contains is refused.
  auto st = readonlyfs::StatAt(dir.get(), name);
  if (st && privatefs::Contains(*st)) return base::Fail(ErrUnsafePath);
  return Parent{std::move(dir), std::move(name)};
}

base::Result<std::shared_ptr<Stage>> Local::Begin(const base::Context& ctx, std::string_view path,
                                                  const Conditions& conditions) {
  TW_RETURN_IF_ERROR(CheckContext(ctx));
  std::shared_ptr<DiskStage> stage;
  base::Status prepared;
  {
    // Held exclusively from the limit check to the insertion, so two concurrent calls cannot both
    // take the last free slot.
    std::unique_lock lock(mu_);
    if (!root_.valid()) return base::Fail(ErrWriteClosed);
    if (!conditions.Consistent()) return base::Fail(ErrConflict);
    if (stages_.size() >= kMaxStages) return base::Fail(ErrLimit);
    TW_ASSIGN_OR_RETURN(Parent parent, ParentWalk(path));
    TW_RETURN_IF_ERROR(
        CheckDestination(parent.dir.get(), parent.name, conditions.CreateOnly, conditions.Version));
    // The 32 bytes become 64 hex digits, making a 74-character name with the prefix. Should the
    // name exist after all, mkdirat fails rather than reusing that directory.
    uint8_t random[32];
    TW_RETURN_IF_ERROR(base::SystemRandom().Fill(random));
    std::string private_name = std::string(kStagePrefix) + base::HexEncode(random);
    if (mkdirat(parent.dir.get(), private_name.c_str(), 0700) != 0) {
      return base::Fail(SystemFailure(errno));
    }
    // The stage gets only a weak reference back, as stages_ already owns the stage and a strong
    // one would form a cycle.
    stage = std::make_shared<DiskStage>(weak_from_this(), conditions, std::string(path),
                                        std::move(parent.name), std::move(private_name),
                                        std::move(parent.dir));
    stages_.emplace(stage.get(), stage);
    prepared = stage->Prepare();
  }
  if (prepared) return std::shared_ptr<Stage>(stage);

  // Runs after mu_ is released, because RecordCleanupFailure locks it again. The fresh context
  // keeps a cancelled request from stopping the clean-up, and the timeout bounds it.
  auto [cleanup, cancel] = continuous::WithTimeout(*clock_, base::Context(), kCleanupTimeout);
  auto aborted = stage->Abort(cleanup);
  cancel();
  if (aborted) return base::Fail(prepared.error());
  RecordCleanupFailure(stage.get(), aborted.error());
  // The preparation error goes first, so it remains the cause that callers can test for.
  return base::Fail(JoinErrors(prepared.error(), aborted.error()));
}

// Frees a slot under kMaxStages and forgets any warning for the stage. Takes mu_ itself, so it
// must not be called with the lock held.
void Local::DropStage(const DiskStage* stage) {
  std::unique_lock lock(mu_);
  stages_.erase(stage);
  cleanup_errors_.erase(stage);
}

void Local::RecordCleanupFailure(const DiskStage* stage, const base::Error& err) {
  std::unique_lock lock(mu_);
  // A later failure of the same stage replaces the earlier one, leaving one warning per stage.
  cleanup_errors_.insert_or_assign(stage, err);
}

std::vector<std::string> Local::CleanupWarnings() {
  std::shared_lock lock(mu_);
  std::vector<std::string> warnings;
  for (const auto& [stage, err] : cleanup_errors_) {
    warnings.push_back("staged write " + base::Quote(stage->path()) +
                       " not cleaned up: " + err.Message());
  }
  return warnings;
}

base::Status Local::Close() {
  Descriptor root;
  std::vector<std::shared_ptr<DiskStage>> stages;
  {
    std::unique_lock lock(mu_);
    // Moving the root out makes root_ invalid, which is how the other methods recognise a closed
    // filesystem.
    root = std::move(root_);
    for (auto& [key, stage] : stages_) stages.push_back(stage);
    stages_.clear();
  }
  std::vector<base::Error> failures;
  // The aborts run without mu_, so a stage can call back into methods that lock it. One failure
  // does not stop the rest.
  for (auto& stage : stages) {
    if (auto aborted = stage->Abort(base::Context()); !aborted) {
      failures.push_back(aborted.error());
    }
  }
  if (auto closed = root.Close(); !closed) failures.push_back(closed.error());
  return JoinErrors(failures);
}

base::Result<std::string> Local::RootVersion(const base::Context& ctx) {
  std::shared_lock lock(mu_);
  TW_RETURN_IF_ERROR(CheckContext(ctx));
  if (!root_.valid()) return base::Fail(ErrWriteClosed);
  TW_ASSIGN_OR_RETURN(struct stat st, root_.Stat());
  return VersionToken(st);
}

base::Result<std::string> Local::Version(const base::Context& ctx, std::string_view path) {
  std::shared_lock lock(mu_);
  TW_RETURN_IF_ERROR(CheckContext(ctx));
  TW_ASSIGN_OR_RETURN(Parent parent, ParentWalk(path));
  TW_ASSIGN_OR_RETURN(struct stat st, MetadataAt(parent.dir.get(), parent.name));
  return VersionToken(st);
}

base::Status Local::Mkdir(const base::Context& ctx, std::string_view path) {
  std::shared_lock lock(mu_);
  // Readers such as Version share mu_ and carry on meanwhile, while Begin and Close wait for the
  // change to finish.
  std::lock_guard mutation(mutation_);
  TW_RETURN_IF_ERROR(CheckContext(ctx));
  TW_ASSIGN_OR_RETURN(Parent parent, ParentWalk(path));
  // Checked again because the walk may take time; this is the last chance to cancel before the
  // disk changes.
  TW_RETURN_IF_ERROR(CheckContext(ctx));
  if (mkdirat(parent.dir.get(), parent.name.c_str(), 0700) != 0) {
    // mkdirat itself decides whether the name is free, which leaves no gap between a check and the
    // creation.
    if (errno == EEXIST) return base::Fail(ErrConflict);
    return base::Fail(SystemFailure(errno));
  }
  return base::Ok();
}

base::Status Local::Move(const base::Context& ctx, std::string_view from, std::string_view to,
                         std::string_view source_version, const Conditions& conditions) {
  std::shared_lock lock(mu_);
  std::lock_guard mutation(mutation_);
  TW_RETURN_IF_ERROR(CheckContext(ctx));
  // Moving an entry below itself is refused: from "a" to "a/b" has a slash at index 1. "ab" shares
  // the prefix but has 'b' there, so it passes.
  if (!readonlyfs::SplitSharePath(from, kWritablePaths) ||
      !readonlyfs::SplitSharePath(to, kWritablePaths) || from == to ||
      (to.size() > from.size() && to.starts_with(from) && to[from.size()] == '/')) {
    return base::Fail(ErrUnsafePath);
  }
  if (!conditions.Consistent()) return base::Fail(ErrConflict);
  TW_ASSIGN_OR_RETURN(Parent source, ParentWalk(from));
  TW_ASSIGN_OR_RETURN(Parent destination, ParentWalk(to));
  TW_ASSIGN_OR_RETURN(struct stat st,
                      RequireVersion(source.dir.get(), source.name, source_version));
  // Only a regular file may replace something; other kinds can be moved only to a new name.
  if (!conditions.CreateOnly && !S_ISREG(st.st_mode)) return base::Fail(ErrUnsupported);
  TW_RETURN_IF_ERROR(CheckDestination(destination.dir.get(), destination.name,
                                      conditions.CreateOnly, conditions.Version));
  if (!conditions.CreateOnly) {
    TW_RETURN_IF_ERROR(
        OpenReplacement(destination.dir.get(), destination.name, conditions.Version));
  }
  TW_RETURN_IF_ERROR(CheckContext(ctx));
  readonlyfs::ReachRacePoint("move-rename", to);
  auto renamed =
      conditions.CreateOnly
          ? RenameNew(source.dir.get(), source.name, destination.dir.get(), destination.name)
          : RenameReplace(source.dir.get(), source.name, destination.dir.get(), destination.name);
  // The destination can still change between the checks and the rename, so a name found taken here
  // is reported as a conflict too.
  if (!renamed && (IsErrno(renamed.error(), EEXIST) || IsErrno(renamed.error(), ENOTEMPTY))) {
    return base::Fail(ErrConflict);
  }
  return renamed;
}

base::Status Local::Remove(const base::Context& ctx, std::string_view path,
                           std::string_view version) {
  // Both locks last until the whole tree is dealt with, so no Mkdir, Move or Close on this object
  // can interleave with the removal.
  std::shared_lock lock(mu_);
  std::lock_guard mutation(mutation_);
  TW_RETURN_IF_ERROR(CheckContext(ctx));
  TW_ASSIGN_OR_RETURN(std::unique_ptr<RemovalCursor> first, NewRemovalCursor(ctx, path, version));
  return RemoveBounded(ctx, std::move(first));
}

}  // namespace writefs
