/*
 * Removes an entry with everything below it, within fixed limits on entries, directories, depth
 * and name bytes. NewRemovalCursor opens a cursor on the entry, and RemoveBounded has a Collector
 * walk down from it, keeping one open cursor per entry. Only when the whole tree has been
 * collected and validated again does deletion start, in reverse order of collection so that
 * directories are empty when their turn comes. Cursors borrow the directory descriptor of the
 * cursor above them, so they are also closed from the bottom up.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "stream-tools/internal/privatefs/registry.h"
#include "stream-tools/internal/readonlyfs/context_check.h"
#include "stream-tools/internal/readonlyfs/race_point.h"
#include "stream-tools/internal/readonlyfs/share_path.h"
#include "stream-tools/internal/readonlyfs/system_error.h"
#include "stream-tools/internal/readonlyfs/text_encoding.h"
#include "stream-tools/internal/readonlyfs/version_token.h"
#include "stream-tools/internal/writefs/errors.h"
#include "stream-tools/internal/writefs/local.h"
#include "stream-tools/internal/writefs/partial_remove_error.h"
#include "stream-tools/internal/writefs/platform_calls.h"
#include "stream-tools/internal/writefs/preconditions.h"
#include "stream-tools/internal/writefs/removal_cursor.h"

namespace writefs {

using readonlyfs::CheckContext;
using readonlyfs::Descriptor;
using readonlyfs::IsErrno;
using readonlyfs::SameFile;
using readonlyfs::SystemFailure;
using readonlyfs::VersionToken;

// The cursor of a local root. Its parent is the directory descriptor of the cursor above it (or,
// for the removed entry, the descriptor of its parent walk, which it owns).
class UnixRemovalCursor : public RemovalCursor {
 public:
  // `initial` is the baseline for all later checks. `parent` must stay open as long as this cursor
  // is used, which `owned_parent` ensures for the first cursor and the cursor above ensures for
  // the others.
  UnixRemovalCursor(Local* owner, std::string path, std::string name, int parent,
                    std::optional<Descriptor> owned_parent, const struct stat& initial)
      : owner_(owner),
        path_(std::move(path)),
        name_(std::move(name)),
        parent_(parent),
        owned_parent_(std::move(owned_parent)),
        initial_(initial) {}
  ~UnixRemovalCursor() override { (void)Close(); }

  base::Status Prepare(const base::Context& ctx);

  base::Result<std::unique_ptr<RemovalCursor>> Child(const base::Context& ctx,
                                                     std::string_view name) override;
  base::Result<std::vector<std::string>> Children(const base::Context& ctx,
                                                  int64_t maximum) override;
  base::Status Close() override;
  bool Directory() const override { return S_ISDIR(initial_.st_mode); }
  base::Status Unlink(const base::Context& ctx, bool modified) override;
  base::Status Validate(const base::Context& ctx, bool modified) override;

 private:
  base::Status RequireSameMount() const;

  Local* const owner_;
  const std::string path_;
  const std::string name_;
  const int parent_;
  std::optional<Descriptor> owned_parent_;
  Descriptor directory_;  // "bounded-remove-directory", for directories
  const struct stat initial_;
};

// Keeps the removal from descending into another filesystem mounted inside the share.
base::Status UnixRemovalCursor::RequireSameMount() const {
  TW_ASSIGN_OR_RETURN(bool same, SameMount(directory_, parent_));
  if (!same) return base::Fail(ErrUnsupported);
  return base::Ok();
}

base::Status UnixRemovalCursor::Prepare(const base::Context& ctx) {
  TW_RETURN_IF_ERROR(CheckContext(ctx));
  if (privatefs::Contains(initial_) || privatefs::ProtectedFD(parent_)) {
    return base::Fail(ErrUnsafePath);
  }
  // Unlinking needs write and search permission on the containing directory, not on the entry.
  // AT_EACCESS tests the effective IDs, which unlinkat also uses. Asking here reports a missing
  // permission before anything has been deleted.
  if (faccessat(parent_, ".", W_OK | X_OK, AT_EACCESS) != 0) {
    return base::Fail(SystemFailure(errno));
  }
  // Other entries never get a descriptor of their own, so Children and Child refuse to work on
  // them.
  if (!Directory()) return base::Ok();
  TW_ASSIGN_OR_RETURN(directory_,
                      readonlyfs::OpenDirectoryAt(parent_, name_, "bounded-remove-directory"));
  TW_ASSIGN_OR_RETURN(struct stat opened, directory_.Stat());
  // The name may have been given to another directory between the earlier stat and this open, so
  // the opened one must still match the baseline.
  if (VersionToken(opened) != VersionToken(initial_) || privatefs::Contains(opened)) {
    return base::Fail(ErrConflict);
  }
  return RequireSameMount();
}

base::Result<std::vector<std::string>> UnixRemovalCursor::Children(const base::Context& ctx,
                                                                   int64_t maximum) {
  TW_RETURN_IF_ERROR(CheckContext(ctx));
  if (!directory_.valid() || maximum < 0) return base::Fail(ErrUnsafePath);
  // Asks for one name beyond the maximum to tell a full directory from an overfull one: with a
  // maximum of 3, three names pass and a fourth gives ErrLimit.
  TW_ASSIGN_OR_RETURN(std::vector<std::string> names,
                      readonlyfs::ReadNames(directory_, static_cast<size_t>(maximum) + 1));
  if (names.size() > static_cast<size_t>(maximum)) return base::Fail(ErrLimit);
  TW_RETURN_IF_ERROR(CheckContext(ctx));
  return names;
}

base::Result<std::unique_ptr<RemovalCursor>> UnixRemovalCursor::Child(const base::Context& ctx,
                                                                      std::string_view name) {
  // The name has to be a single component, so that the lookup stays in this directory. The
  // explicit length 3 keeps the NUL in the set of refused characters.
  if (!directory_.valid() || name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return base::Fail(ErrUnsafePath);
  }
  const std::string child_name(name);
  TW_ASSIGN_OR_RETURN(struct stat st, MetadataAt(directory_.get(), child_name));
  // The child borrows this cursor's descriptor and must not be used after this cursor is closed.
  auto child = std::make_unique<UnixRemovalCursor>(owner_, path_ + "/" + child_name, child_name,
                                                   directory_.get(), std::nullopt, st);
  if (auto prepared = child->Prepare(ctx); !prepared) {
    (void)child->Close();
    return base::Fail(prepared.error());
  }
  return std::unique_ptr<RemovalCursor>(std::move(child));
}

// Checks that the path still leads to the held parent directory and that the name there is still
// the entry first seen. `modified` waives only the version comparison, for a directory whose
// children this removal has already deleted; identity, mode and owner must match regardless.
base::Status UnixRemovalCursor::Validate(const base::Context& ctx, bool modified) {
  TW_RETURN_IF_ERROR(CheckContext(ctx));
  auto walked = owner_->ParentWalk(path_);
  if (!walked) {
    // The entry existed when the cursor was made, so its absence now means a concurrent change.
    if (IsErrno(walked.error(), ENOENT)) return base::Fail(ErrConflict);
    return base::Fail(walked.error());
  }
  TW_ASSIGN_OR_RETURN(struct stat reached, walked->dir.Stat());
  struct stat held;
  if (fstat(parent_, &held) != 0) return base::Fail(SystemFailure("stat", "removal-parent", errno));
  // If "a" in "a/b" was renamed and a new "a" took its place, the walk reaches a different
  // directory than the held one.
  if (!SameFile(reached, held)) return base::Fail(ErrConflict);

  auto st = MetadataAt(parent_, name_);
  if (!st) {
    if (IsErrno(st.error(), ENOENT)) return base::Fail(ErrConflict);
    return base::Fail(st.error());
  }
  if (privatefs::Contains(*st)) return base::Fail(ErrUnsafePath);
  if (!SameFile(*st, initial_) || st->st_mode != initial_.st_mode ||
      st->st_uid != initial_.st_uid || st->st_gid != initial_.st_gid) {
    return base::Fail(ErrConflict);
  }
  if (!modified && VersionToken(*st) != VersionToken(initial_)) return base::Fail(ErrConflict);
  if (Directory()) {
    TW_ASSIGN_OR_RETURN(struct stat opened, directory_.Stat());
    if (!SameFile(opened, initial_)) return base::Fail(ErrConflict);
    // Repeated from Prepare, since the mount situation may have changed in the meantime.
    TW_RETURN_IF_ERROR(RequireSameMount());
  }
  return base::Ok();
}

base::Status UnixRemovalCursor::Unlink(const base::Context& ctx, bool modified) {
  TW_RETURN_IF_ERROR(Validate(ctx, modified));
  TW_RETURN_IF_ERROR(CheckContext(ctx));
  readonlyfs::ReachRacePoint("remove-unlink", path_);
  // AT_REMOVEDIR fails on a directory that is not empty, so an entry added after collection is not
  // deleted with it. ENOENT means the entry vanished after Validate and counts as a conflict.
  if (unlinkat(parent_, name_.c_str(), Directory() ? AT_REMOVEDIR : 0) != 0) {
    if (errno == ENOENT) return base::Fail(ErrConflict);
    return base::Fail(SystemFailure(errno));
  }
  return base::Ok();
}

// Tries both descriptors even if the first close fails, and reports the failures together.
base::Status UnixRemovalCursor::Close() {
  std::vector<base::Error> failures;
  if (auto closed = directory_.Close(); !closed) failures.push_back(closed.error());
  if (owned_parent_) {
    if (auto closed = owned_parent_->Close(); !closed) failures.push_back(closed.error());
  }
  return JoinErrors(failures);
}

base::Result<std::unique_ptr<RemovalCursor>> Local::NewRemovalCursor(const base::Context& ctx,
                                                                     std::string_view path,
                                                                     std::string_view version) {
  TW_ASSIGN_OR_RETURN(Parent parent, ParentWalk(path));
  // The entry must still carry the version the caller names; the metadata returned here becomes
  // the cursor's baseline.
  TW_ASSIGN_OR_RETURN(struct stat st, RequireVersion(parent.dir.get(), parent.name, version));
  // Read before the descriptor is moved, because the order in which the arguments below are
  // evaluated is unspecified.
  const int parent_fd = parent.dir.get();
  auto cursor = std::make_unique<UnixRemovalCursor>(this, std::string(path), parent.name, parent_fd,
                                                    std::move(parent.dir), st);
  TW_RETURN_IF_ERROR(cursor->Prepare(ctx));
  return std::unique_ptr<RemovalCursor>(std::move(cursor));
}

namespace {

struct Node {
  std::unique_ptr<RemovalCursor> cursor;
  // An index stays valid when the vector of nodes reallocates; a pointer would not.
  int parent;  // index of the node of its directory, -1 for the removed entry
  // Set once a direct child has been unlinked.
  bool modified;
  std::string path;
};

// Stricter than the check in Child: a name that is not valid UTF-8 makes the whole removal fail
// before any deletion.
bool SafeName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && readonlyfs::IsValidUtf8(name) &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

class Collector {
 public:
  explicit Collector(const base::Context& ctx) : ctx_(ctx) {}

  // Takes the cursor over in every case: it is either closed at once or stored in nodes_, where
  // the destructor closes it. A directory is stored before its children, so a parent's index is
  // always lower than theirs.
  base::Status Visit(std::unique_ptr<RemovalCursor> cursor, int parent, int depth,
                     std::string path) {
    if (nodes_.size() >= kMaxRemovalEntries || depth > kMaxRemovalDepth) {
      (void)cursor->Close();
      return base::Fail(ErrLimit);
    }
    const int index = static_cast<int>(nodes_.size());
    nodes_.push_back(Node{std::move(cursor), parent, false, std::move(path)});
    TW_RETURN_IF_ERROR(CheckContext(ctx_));
    // Refers to the cursor and not to its Node, because the recursion below can reallocate nodes_
    // while the cursor itself stays in place.
    RemovalCursor& self = *nodes_[static_cast<size_t>(index)].cursor;
    if (!self.Directory()) return self.Validate(ctx_, false);
    if (++directories_ > kMaxRemovalDirectories) return base::Fail(ErrLimit);
    // Passes on only the remaining allowance: with a limit of 100 and 40 nodes stored, this
    // directory may list at most 60 names. Siblings still waiting in directories above are caught
    // by the check at the top of Visit.
    TW_ASSIGN_OR_RETURN(
        std::vector<std::string> names,
        self.Children(ctx_, static_cast<int64_t>(kMaxRemovalEntries - nodes_.size())));
    // Gives a repeatable order and puts duplicates side by side, where the comparison with the
    // previous name finds them.
    std::sort(names.begin(), names.end());
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string& name = names[i];
      // Counted over the whole tree, not per directory.
      name_bytes_ += name.size();
      if (name_bytes_ > kMaxRemovalNameBytes) return base::Fail(ErrLimit);
      if (!SafeName(name) || (i > 0 && name == names[i - 1])) return base::Fail(ErrUnsafePath);
      TW_ASSIGN_OR_RETURN(std::unique_ptr<RemovalCursor> child, self.Child(ctx_, name));
      // Fetched anew for each child, as the previous recursion may have moved the nodes.
      const std::string& base_path = nodes_[static_cast<size_t>(index)].path;
      std::string child_path = base_path == "." ? name : base_path + "/" + name;
      if (child_path.size() > readonlyfs::kMaxPathBytes) {
        (void)child->Close();
        return base::Fail(ErrLimit);
      }
      TW_RETURN_IF_ERROR(Visit(std::move(child), index, depth + 1, std::move(child_path)));
    }
    // Nothing has been deleted yet, so a version that changed while the children were collected is
    // a conflict.
    return self.Validate(ctx_, false);
  }

  std::vector<Node>& nodes() { return nodes_; }

  // Goes backwards so that children are closed before the directory whose descriptor they borrow.
  ~Collector() {
    for (auto it = nodes_.rbegin(); it != nodes_.rend(); ++it) (void)it->cursor->Close();
  }

 private:
  const base::Context& ctx_;
  std::vector<Node> nodes_;
  int directories_ = 0;
  size_t name_bytes_ = 0;
};

}  // namespace

base::Status RemoveBounded(const base::Context& ctx, std::unique_ptr<RemovalCursor> first) {
  Collector collector(ctx);
  TW_RETURN_IF_ERROR(collector.Visit(std::move(first), -1, 0, "."));
  std::vector<Node>& nodes = collector.nodes();
  // A last pass over the complete tree before the first unlink; an error up to here leaves
  // everything in place.
  for (Node& node : nodes) TW_RETURN_IF_ERROR(node.cursor->Validate(ctx, node.modified));

  int64_t removed = 0;
  // Nodes collected as ".", "a", "a/x", "b" are removed as "b", "a/x", "a", ".".
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
    auto unlinked = it->cursor->Unlink(ctx, it->modified);
    if (!unlinked) {
      // With nothing removed the plain error suffices. Otherwise the caller learns how far it got:
      // if "a/x" fails after "b" is gone, the count is 1 and the path "a/x".
      if (removed == 0) return unlinked;
      return base::Fail(PartialRemoveError(removed, it->path, unlinked.error()).ToError());
    }
    // Deleting a child alters its directory's metadata, so that directory's own Unlink must skip
    // the version comparison. Reverse order guarantees the flag is set in time.
    if (it->parent >= 0) nodes[static_cast<size_t>(it->parent)].modified = true;
    ++removed;
  }
  if (removed != static_cast<int64_t>(nodes.size())) {
    return base::Fail(base::Error("internal bounded removal count mismatch"));
  }
  return base::Ok();
}

}  // namespace writefs
