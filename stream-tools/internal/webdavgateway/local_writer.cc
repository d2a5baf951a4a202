/*
 * Carries out the gateway's writes on a local filesystem. File transactions go to manager_, which
 * Begin hands the root to work on, while directory creation, moves and removals go straight to
 * root_. Collection stages are kept here: BeginCollectionStage makes a directory and records its
 * path in stages_ under a random id, and that id later goes to either PublishCollectionStage,
 * which moves the directory into place, or AbortCollectionStage, which removes it. stage_mu_
 * guards stages_ and is held across the filesystem calls of these steps.
 */
#include "stream-tools/internal/webdavgateway/local_writer.h"

#include <cerrno>

#include "base/encoding.h"
#include "stream-tools/internal/readonlyfs/errors.h"
#include "stream-tools/internal/readonlyfs/system_error.h"
#include "stream-tools/internal/writefs/errors.h"
#include "streaming-worker/continuous/io_deadline.h"

namespace webdavgateway {
namespace {

// Bounds cleanup that runs on a background context, where no caller's deadline or cancellation
// applies.
constexpr auto kStageCleanup = std::chrono::seconds(15);

// The parent of a collection stage: "." or a plain share path.
bool ValidParent(std::string_view parent) {
  if (parent == ".") return true;
  if (parent.empty() || parent.size() > 4000) return false;
  if (parent.find('\\') != std::string_view::npos || parent.find('\0') != std::string_view::npos)
    return false;
  // Checks one element per round. "a//b" passes "a", then fails on the empty element; a leading or
  // trailing slash fails the same way.
  size_t start = 0;
  while (true) {
    size_t slash = parent.find('/', start);
    std::string_view element = parent.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (element.empty() || element == "." || element == ".." || element.size() >= 256) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Absence can arrive as the library's own error or as a plain ENOENT; both count.
bool Gone(const base::Error& err) {
  return base::Is(err, readonlyfs::ErrNotFound) || readonlyfs::IsErrno(err, ENOENT);
}

}  // namespace

LocalWriter::LocalWriter(std::shared_ptr<writefs::Filesystem> root, base::RandomSource* random,
                         std::shared_ptr<continuous::Clock> clock)
    : root_(std::move(root)),
      random_(random ? random : &base::SystemRandom()),
      clock_(clock ? std::move(clock) : continuous::SystemClock()),
      manager_(writefs::NewManager(clock_)) {}

LocalWriter::~LocalWriter() {
  auto [ctx, cancel] = continuous::WithTimeout(*clock_, base::Context::Background(), kStageCleanup);
  (void)manager_->Close(ctx);
  cancel();
}

base::Status LocalWriter::Abort(const base::Context& ctx, std::string_view transaction) {
  return manager_->Abort(ctx, transaction);
}

base::Status LocalWriter::Append(const base::Context& ctx, std::string_view transaction,
                                 int64_t offset, base::ByteSpan data) {
  return manager_->Append(ctx, transaction, offset, data);
}

base::Result<std::string> LocalWriter::Begin(const base::Context& ctx, std::string_view name,
                                             int64_t expected,
                                             const writefs::Conditions& conditions) {
  return manager_->Begin(ctx, root_.get(), name, expected, conditions);
}

base::Status LocalWriter::Commit(const base::Context& ctx, std::string_view transaction,
                                 std::string_view digest) {
  return manager_->Commit(ctx, transaction, digest);
}

base::Status LocalWriter::Mkdir(const base::Context& ctx, std::string_view name) {
  return root_->Mkdir(ctx, name);
}

base::Status LocalWriter::Move(const base::Context& ctx, std::string_view from, std::string_view to,
                               std::string_view source_version,
                               const writefs::Conditions& conditions) {
  return root_->Move(ctx, from, to, source_version, conditions);
}

base::Status LocalWriter::Remove(const base::Context& ctx, std::string_view name,
                                 std::string_view version) {
  return root_->Remove(ctx, name, version);
}

base::Result<CollectionStage> LocalWriter::BeginCollectionStage(const base::Context& ctx,
                                                                std::string_view parent) {
  if (!ValidParent(parent)) return base::Fail(writefs::ErrUnsafePath);
  uint8_t id_bytes[24];
  TW_RETURN_IF_ERROR(random_->Fill(base::MutableByteSpan(id_bytes, sizeof id_bytes)));
  CollectionStage stage;
  // The 24 random bytes become 48 hex digits, so the id holds no slash and adds a single path
  // element.
  stage.id = base::HexEncode(base::ByteSpan(id_bytes, sizeof id_bytes));
  std::string name = std::string(kCollectionStagePrefix) + stage.id;
  stage.path = parent == "." ? name : std::string(parent) + "/" + name;
  {
    // One lock spans the count, the Mkdir and the insertion, so concurrent calls cannot pass the
    // limit together. A failed Mkdir records nothing.
    std::lock_guard lock(stage_mu_);
    if (stages_.size() >= kMaxCollectionStages) return base::Fail(writefs::ErrLimit);
    TW_RETURN_IF_ERROR(root_->Mkdir(ctx, stage.path));
    stages_[stage.id] = stage.path;
  }
  // On this path the caller gets an error and no id, so it could never abort the stage itself. The
  // cleanup needs a fresh context because ctx has ended, and the lock above must already be
  // released because AbortCollectionStage takes it.
  if (ctx.Done()) {
    base::Error ended = ctx.Err().value_or(base::ErrCanceled);
    auto [clean, cancel] =
        continuous::WithTimeout(*clock_, base::Context::Background(), kStageCleanup);
    base::Status aborted = AbortCollectionStage(clean, stage.id);
    cancel();
    if (!aborted) return base::Fail(base::Join({ended, aborted.error()}));
    return base::Fail(ended);
  }
  return stage;
}

base::Status LocalWriter::PublishCollectionStage(const base::Context& ctx, std::string_view stage,
                                                 std::string_view destination,
                                                 std::string_view version) {
  std::lock_guard lock(stage_mu_);
  auto it = stages_.find(stage);
  if (it == stages_.end()) return base::Fail(writefs::ErrUnknownWrite);
  // A reference into the map entry, valid only until the erase below.
  const std::string& path = it->second;
  // A directory cannot move onto or into itself. For path "a/s", both "a/s" and "a/s/b" are
  // refused, while "a/sx" passes thanks to the added slash.
  if (destination == path || destination.starts_with(path + "/") || version.empty()) {
    return base::Fail(writefs::ErrUnsafePath);
  }
  writefs::Conditions create_only{.CreateOnly = true, .Version = ""};
  // A failed move returns before the erase, so the stage stays known and can be published again or
  // aborted.
  TW_RETURN_IF_ERROR(root_->Move(ctx, path, destination, version, create_only));
  stages_.erase(it);
  return base::Ok();
}

base::Status LocalWriter::AbortCollectionStage(const base::Context& ctx, std::string_view stage) {
  std::lock_guard lock(stage_mu_);
  auto it = stages_.find(stage);
  if (it == stages_.end()) return base::Fail(writefs::ErrUnknownWrite);
  // Remove needs the current version, so it is read first. A directory already gone, here or at
  // the removal, counts as aborted; other errors keep the entry for another try.
  base::Result<std::string> version = root_->Version(ctx, it->second);
  if (!version) {
    if (!Gone(version.error())) return base::Fail(version.error());
    stages_.erase(it);
    return base::Ok();
  }
  base::Status removed = root_->Remove(ctx, it->second, *version);
  if (!removed && !Gone(removed.error())) return removed;
  stages_.erase(it);
  return base::Ok();
}

}  // namespace webdavgateway
