/*
 * Implements the write side in memory on the node map of a FakeBackend. A file is written by
 * Begin, Append in order and then Commit or Abort, and its data reaches the share only at Commit.
 * A folder is built under a staging name that is later moved to its destination or deleted. `mu_`
 * guards the open writes and stages, `share_->mu` guards the nodes, and no method holds both at
 * once.
 */
#include "stream-tools/internal/webdavgateway/fake_writer.h"

#include "base/encoding.h"
#include "base/primitives/hash.h"
#include "stream-tools/internal/readonlyfs/errors.h"
#include "stream-tools/internal/writefs/errors.h"

namespace webdavgateway {
namespace {

using readonlyfs::ParentOf;

// The separator check keeps siblings apart: "a/b/c" is below "a/b", but "a/bc" is not.
bool Below(const std::string& path, const std::string& root) {
  return path == root ||
         (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
}

}  // namespace

base::Result<std::string> FakeWriter::Begin(const base::Context&, std::string_view name,
                                            int64_t expected,
                                            const writefs::Conditions& conditions) {
  {
    std::lock_guard lock(share_->mu);
    auto it = share_->nodes.find(std::string(name));
    if (!share_->nodes.contains(ParentOf(std::string(name)))) {
      return base::Fail(readonlyfs::ErrNotFound);
    }
    // CreateOnly demands that the name is absent; otherwise it must exist with exactly the given
    // version. The parent was checked before, so a missing folder reports ErrNotFound and not a
    // conflict.
    if (conditions.CreateOnly
            ? it != share_->nodes.end()
            : (it == share_->nodes.end() || it->second.version != conditions.Version)) {
      return base::Fail(writefs::ErrConflict);
    }
  }
  std::lock_guard lock(mu_);
  // Writes and stages draw on the same counter, so a write "t1" may be followed by a stage "s2".
  std::string id = "t" + std::to_string(++next_);
  open_[id] = Transaction{std::string(name), expected, conditions, ""};
  return id;
}

base::Status FakeWriter::Append(const base::Context&, std::string_view transaction, int64_t offset,
                                base::ByteSpan data) {
  std::lock_guard lock(mu_);
  auto it = open_.find(transaction);
  if (it == open_.end()) return base::Fail(writefs::ErrUnknownWrite);
  // Chunks must join without gap or overlap: after a first chunk of 32768 bytes the only accepted
  // offset is 32768. A refused chunk leaves the transaction open and its data unchanged.
  if (offset != static_cast<int64_t>(it->second.data.size()) || data.empty() ||
      data.size() > 32768) {
    return base::Fail(writefs::ErrIncomplete);
  }
  it->second.data.append(reinterpret_cast<const char*>(data.data()), data.size());
  return base::Ok();
}

base::Status FakeWriter::Commit(const base::Context&, std::string_view transaction,
                                std::string_view digest) {
  Transaction t;
  {
    std::lock_guard lock(mu_);
    auto it = open_.find(transaction);
    if (it == open_.end()) return base::Fail(writefs::ErrUnknownWrite);
    t = it->second;
    // The transaction is taken out before its data is checked, so a failed Commit ends it too and
    // a second one reports ErrUnknownWrite.
    open_.erase(it);
  }
  if (base::HexEncode(primitives::Sha256(base::AsBytes(t.data))) != digest) {
    return base::Fail(writefs::ErrChecksum);
  }
  // A negative `expected` means that no size was announced, and the check is skipped.
  if (t.expected >= 0 && t.expected != static_cast<int64_t>(t.data.size())) {
    return base::Fail(writefs::ErrIncomplete);
  }
  std::lock_guard lock(share_->mu);
  share_->nodes[t.name] =
      readonlyfs::FakeBackend::Node{false, false, t.data, share_->NextVersion()};
  return base::Ok();
}

base::Status FakeWriter::Abort(const base::Context&, std::string_view transaction) {
  std::lock_guard lock(mu_);
  // Erasing an unknown id is no error, so Abort may also follow a Commit.
  open_.erase(std::string(transaction));
  return base::Ok();
}

int FakeWriter::open_transactions() {
  std::lock_guard lock(mu_);
  return static_cast<int>(open_.size());
}

base::Status FakeWriter::Mkdir(const base::Context&, std::string_view name) {
  std::lock_guard lock(share_->mu);
  std::string n(name);
  if (share_->nodes.contains(n)) return base::Fail(writefs::ErrConflict);
  if (!share_->nodes.contains(ParentOf(n))) return base::Fail(readonlyfs::ErrNotFound);
  share_->nodes[n] = readonlyfs::FakeBackend::Node{true, false, "", share_->NextVersion()};
  return base::Ok();
}

base::Result<CollectionStage> FakeWriter::BeginCollectionStage(const base::Context& ctx,
                                                               std::string_view parent) {
  std::string id;
  {
    std::lock_guard lock(mu_);
    id = "s" + std::to_string(++next_);
  }
  // For id "s3" this gives ".stage-s3" in the root and "docs/.stage-s3" below "docs".
  std::string path = (parent == "." ? "" : std::string(parent) + "/") + ".stage-" + id;
  TW_RETURN_IF_ERROR(Mkdir(ctx, path));
  std::lock_guard lock(mu_);
  // Recorded only once the folder exists, so a failed Mkdir leaves no stage behind.
  stages_[id] = path;
  return CollectionStage{id, path};
}

base::Status FakeWriter::PublishCollectionStage(const base::Context& ctx, std::string_view stage,
                                                std::string_view destination,
                                                std::string_view version) {
  std::string path;
  {
    std::lock_guard lock(mu_);
    auto it = stages_.find(stage);
    if (it == stages_.end()) return base::Fail(writefs::ErrUnknownWrite);
    path = it->second;
  }
  // The destination must not exist yet. If the move fails, the stage stays registered and can
  // still be aborted, which deletes its folder.
  TW_RETURN_IF_ERROR(Move(ctx, path, destination, version, {.CreateOnly = true, .Version = ""}));
  std::lock_guard lock(mu_);
  stages_.erase(std::string(stage));
  ++published_stages;
  return base::Ok();
}

base::Status FakeWriter::AbortCollectionStage(const base::Context&, std::string_view stage) {
  std::string path;
  {
    std::lock_guard lock(mu_);
    auto it = stages_.find(stage);
    if (it == stages_.end()) return base::Fail(writefs::ErrUnknownWrite);
    path = it->second;
    stages_.erase(it);
    ++aborted_stages;
  }
  std::lock_guard lock(share_->mu);
  std::erase_if(share_->nodes, [&](const auto& kv) { return Below(kv.first, path); });
  return base::Ok();
}

base::Status FakeWriter::Move(const base::Context&, std::string_view from, std::string_view to,
                              std::string_view source_version,
                              const writefs::Conditions& conditions) {
  std::lock_guard lock(share_->mu);
  std::string f(from), t(to);
  auto src = share_->nodes.find(f);
  if (src == share_->nodes.end() || src->second.version != source_version) {
    return base::Fail(writefs::ErrConflict);
  }
  // Both flags being equal is the conflict: create-only with an existing target, or replacing with
  // none there.
  if (conditions.CreateOnly == share_->nodes.contains(t)) return base::Fail(writefs::ErrConflict);
  // Moved nodes are collected first, because inserting them into the map during the walk could
  // make the loop meet them again. Moving "a" to "b" turns "a/x" into "b" plus "/x", and each node
  // keeps its version.
  std::map<std::string, readonlyfs::FakeBackend::Node> moved;
  for (auto it = share_->nodes.begin(); it != share_->nodes.end();) {
    if (Below(it->first, f)) {
      moved[t + it->first.substr(f.size())] = it->second;
      it = share_->nodes.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [k, v] : moved) share_->nodes[k] = v;
  return base::Ok();
}

base::Status FakeWriter::Remove(const base::Context&, std::string_view name,
                                std::string_view version) {
  std::lock_guard lock(share_->mu);
  std::string n(name);
  auto it = share_->nodes.find(n);
  if (it == share_->nodes.end() || it->second.version != version) {
    return base::Fail(writefs::ErrConflict);
  }
  // Only the version of `name` itself was compared; everything below it goes along whatever its
  // version.
  std::erase_if(share_->nodes, [&](const auto& kv) { return Below(kv.first, n); });
  return base::Ok();
}

}  // namespace webdavgateway
