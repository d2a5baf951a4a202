// COPY never copies on the share's side: the source is read through the share's read access under
// its version tokens and written back through the Writer, so every byte of a copy is verified
// like an upload, and a folder becomes visible whole or not at all.

#include <vector>

#include "base/encoding.h"
#include "base/primitives/hash.h"
#include "stream-tools/internal/readonlyfs/backend.h"
#include "stream-tools/internal/readonlyfs/errors.h"
#include "stream-tools/internal/webdavgateway/relative.h"
#include "stream-tools/internal/webdavgateway/write_handler.h"
#include "stream-tools/internal/writefs/errors.h"

namespace webdavgateway {
namespace {

using readonlyfs::kMaxPageEntries;

// A file of 70000 bytes goes over in pieces of 32768, 32768 and 4464 bytes.
constexpr int64_t kCopyChunk = 32768;
constexpr int kEntriesAllowed = 9999;
constexpr int kMaxFolders = 128;
constexpr int kMaxCopyDepth = 64;

// A listed name becomes one path component of the stage, so a separator or a dot name would lead
// out of its folder. The explicit length 3 keeps the NUL in the search set; without it the literal
// would end before the NUL.
bool UnsafeName(std::string_view name) {
  return name.empty() || name == "." || name == ".." ||
         name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
}

}  // namespace

// Copies one file in one write transaction. Nothing is committed until the source has been read to
// its end and found at the same version again.
base::Status WriteHandler::copyFileData(const base::Context& ctx, std::string_view source,
                                        std::string_view destination,
                                        const writefs::Conditions& conditions,
                                        const readonlyfs::Entry& entry) const {
  if (entry.size < 0 || entry.size > kMaxPutBytes) return base::Fail(writefs::ErrLimit);
  TW_ASSIGN_OR_RETURN(std::string id, writer_->Begin(ctx, destination, entry.size, conditions));
  // From here each early return, including those hidden in the macros, runs the abort until Disarm
  // is called.
  CleanupGuard guard(abortTransaction(
      id, "Abgebrochene WebDAV-Kopierdaten konnten noch nicht vollständig entfernt werden"));
  primitives::Sha256Hasher digest;
  for (int64_t offset = 0; offset < entry.size;) {
    int64_t want = std::min(kCopyChunk, entry.size - offset);
    TW_ASSIGN_OR_RETURN(base::Bytes data, reader_->Read(ctx, source, entry.version, offset, want));
    // A short read means that the file no longer has the size in entry. Going on would leave a
    // gap, because offset moves by want and not by the bytes received.
    if (static_cast<int64_t>(data.size()) < want) return base::Fail(readonlyfs::ErrChanged);
    TW_RETURN_IF_ERROR(writer_->Append(ctx, id, offset, base::ByteSpan(data.data(), data.size())));
    digest.Update(base::ByteSpan(data.data(), data.size()));
    offset += want;
  }
  // The reads carry the version too, but an empty file has no reads at all; this check is the one
  // that covers it.
  TW_ASSIGN_OR_RETURN(readonlyfs::Entry again, reader_->Stat(ctx, source));
  if (again.version != entry.version) return base::Fail(readonlyfs::ErrChanged);
  TW_RETURN_IF_ERROR(writer_->Commit(ctx, id, base::HexEncode(digest.Final())));
  // Disarm only after Commit has succeeded, so that a failed commit still aborts the transaction.
  guard.Disarm();
  return base::Ok();
}

// Builds the copy in a stage and publishes it under the destination name in one step. With content
// false the stage stays empty and only the folder itself appears.
base::Status WriteHandler::copyCollection(const base::Context& ctx, std::string_view source,
                                          std::string_view destination, bool content,
                                          const readonlyfs::Entry& entry) const {
  // The stage is begun in the folder that will hold the destination: "a/b/dst" gives "a/b", and a
  // name without a slash gives ".".
  size_t slash = destination.rfind('/');
  std::string parent =
      slash == std::string_view::npos ? "." : std::string(destination.substr(0, slash));
  TW_ASSIGN_OR_RETURN(CollectionStage stage, writer_->BeginCollectionStage(ctx, parent));
  CleanupGuard guard(abortStage(stage.id));
  if (content) {
    // The folder count starts at 1 because the copied folder counts as well, which leaves 127 for
    // those below it.
    Budget budget{kEntriesAllowed, 1};
    TW_RETURN_IF_ERROR(copyCollectionContents(ctx, std::string(source), stage.path, budget, 0));
  }
  TW_ASSIGN_OR_RETURN(readonlyfs::Entry again, reader_->Stat(ctx, source));
  if (again.version != entry.version) return base::Fail(readonlyfs::ErrChanged);
  // The stage's version is read after the last write into it, since filling it may change that
  // version, and goes to the publish call as the expected one.
  TW_ASSIGN_OR_RETURN(readonlyfs::Entry staged, reader_->Stat(ctx, stage.path));
  TW_RETURN_IF_ERROR(writer_->PublishCollectionStage(ctx, stage.id, destination, staged.version));
  guard.Disarm();
  return base::Ok();
}

// Copies one folder level page by page and calls itself for subfolders. The budget is passed by
// reference, so its limits hold for the whole tree and not per folder.
base::Status WriteHandler::copyCollectionContents(const base::Context& ctx,
                                                  const std::string& source,
                                                  const std::string& target, Budget& budget,
                                                  int depth) const {
  // The copied folder has depth 0, so folders at depth 63 are still read and one at depth 64
  // fails, even when it is empty.
  if (depth >= kMaxCopyDepth) return base::Fail(writefs::ErrLimit);
  std::string version;
  int64_t offset = 0;
  while (true) {
    TW_ASSIGN_OR_RETURN(readonlyfs::Page page,
                        reader_->List(ctx, source, version, offset, kMaxPageEntries));
    // The first page is asked for without a version and fixes the one that the later pages must
    // show. Mixing pages of two versions could skip or repeat entries.
    if (offset == 0) {
      version = page.version;
    } else if (page.version != version) {
      return base::Fail(readonlyfs::ErrChanged);
    }
    for (const readonlyfs::Entry& e : page.entries) {
      if (budget.entries_left <= 0) return base::Fail(writefs::ErrLimit);
      --budget.entries_left;
      // One entry that cannot be copied fails the whole folder, so that no copy is published with
      // something silently left out.
      if (e.link || !e.unsupported.empty() || e.version.empty() || UnsafeName(e.name)) {
        return base::Fail(writefs::ErrUnsupported);
      }
      std::string from = JoinRelative(source, e.name);
      std::string to = JoinRelative(target, e.name);
      if (!e.directory) {
        TW_RETURN_IF_ERROR(copyFileData(ctx, from, to, {.CreateOnly = true, .Version = ""}, e));
        continue;
      }
      if (++budget.folders > kMaxFolders) return base::Fail(writefs::ErrLimit);
      // The folder must exist before the call below writes its children into it.
      TW_RETURN_IF_ERROR(writer_->Mkdir(ctx, to));
      TW_RETURN_IF_ERROR(copyCollectionContents(ctx, from, to, budget, depth + 1));
    }
    if (page.next < 0) {
      // Lists once more under the recorded version, for the error alone: the entries are dropped,
      // and a failure ends the copy.
      TW_ASSIGN_OR_RETURN(readonlyfs::Page last, reader_->List(ctx, source, version, 0, 1));
      (void)last;
      return base::Ok();
    }
    // An offset that does not grow would make this loop read the same page forever.
    if (page.next <= offset) return base::Fail(readonlyfs::ErrChanged);
    offset = page.next;
  }
}

}  // namespace webdavgateway
