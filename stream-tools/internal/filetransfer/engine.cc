#include "stream-tools/internal/filetransfer/engine.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "base/job_runner.h"
#include "base/quote.h"
#include "stream-tools/internal/fileservice/service.h"
#include "stream-tools/internal/filetransfer/publish.h"
#include "stream-tools/internal/filetransfer/selection.h"
#include "stream-tools/internal/readonlyfs/system_error.h"

namespace filetransfer {
namespace {

std::string JoinPath(const std::string& a, const std::string& b) {
  if (a.empty() || a == ".") return b;
  return a + "/" + b;
}

std::string RelativeOf(const std::string& tar_name) {
  return tar_name == "payload" ? "." : tar_name.substr(std::string("payload/").size());
}

// Forwards to the receiver and reports progress as the stage fills: at most once per 100 ms of
// the engine's clock, and only when content moved since the last report.
class ProgressWriter final : public base::Writer {
 public:
  ProgressWriter(Receiver& out, const Engine& engine, continuous::Clock* clock,
                 fileservice::Progress progress)
      : out_(out), engine_(engine), clock_(clock), progress_(std::move(progress)) {
    if (clock_ != nullptr) started_ = last_time_ = clock_->Now().value_or(0);
  }
  base::IoResult Write(base::ByteSpan data) override {
    base::IoResult r = out_.Write(data);
    progress_.bytes = out_.content_bytes();
    if (!engine_.on_progress || clock_ == nullptr || progress_.bytes == last_bytes_) return r;
    base::Result<int64_t> now = clock_->Now();
    if (now && *now - last_time_ >= kProgressInterval) {
      last_time_ = *now;
      last_bytes_ = progress_.bytes;
      if (*now > started_) {
        progress_.speed =
            static_cast<double>(progress_.bytes) * 1e9 / static_cast<double>(*now - started_);
      }
      engine_.on_progress(progress_);
    }
    return r;
  }

 private:
  static constexpr int64_t kProgressInterval = 100'000'000;  // ns

  Receiver& out_;
  const Engine& engine_;
  continuous::Clock* clock_;
  fileservice::Progress progress_;
  int64_t started_ = 0;
  int64_t last_time_ = 0;
  uint64_t last_bytes_ = 0;
};

// The destination folders of one item's commit, held open while its entries are published into
// them. An entry costs a few calls relative to its folder's descriptor instead of a walk of its
// whole path for every test, link and metadata change. For names compared without regard to
// case, each folder is read once and the names this commit adds are noted as they appear.
class DestinationFolders {
 public:
  DestinationFolders(const RootedDir& root, const NameRules& rules) : root_(root), rules_(rules) {}

  // Every existing proper ancestor of `path` is a real folder (rejectSymlinkAncestors); a held
  // parent was opened without following links, so it and its ancestors are.
  base::Status CheckAncestors(const std::string& path) {
    if (folders_.Holds(SplitParent(path).first)) return base::Ok();
    return rejectSymlinkAncestors(root_, path);
  }

  base::Result<int> Folder(const std::string& path) { return folders_.Get(path); }
  base::Result<std::shared_ptr<const base::UniqueFd>> Hold(const std::string& path) {
    return folders_.Hold(path);
  }

  // existingName: the entry that `path` names under the rules, if any, with its status.
  base::Result<std::optional<std::pair<std::string, struct stat>>> existingName(
      const std::string& path) {
    using Found = std::optional<std::pair<std::string, struct stat>>;
    auto [parent, leaf] = SplitParent(path);
    base::Result<int> dir = folders_.Get(parent);
    if (!dir) {
      if (readonlyfs::IsErrno(dir.error(), ENOENT)) return Found();
      return base::Fail(dir.error());
    }
    struct stat info;
    auto keys = keys_.find(parent);
    if (made_.contains(parent)) {
      // A folder this commit made holds what it published there, which `keys_` lists; a name
      // that someone else put there meanwhile makes the publication itself fail, as it would
      // after any test.
      auto match = keys->second.find(FoldKey(leaf));
      if (match == keys->second.end()) return Found();
      if (::fstatat(*dir, match->second.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return base::Fail(readonlyfs::SystemFailure(errno));
      }
      return Found(std::make_pair(JoinPath(parent, match->second), info));
    }
    if (::fstatat(*dir, leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
      return Found(std::make_pair(path, info));
    }
    if (errno != ENOENT) return base::Fail(readonlyfs::SystemFailure(errno));
    if (!rules_.case_insensitive) return Found();
    if (keys == keys_.end()) {
      TW_ASSIGN_OR_RETURN(auto listed, ReadKeys(*dir));
      keys = keys_.emplace(parent, std::move(listed)).first;
    }
    auto match = keys->second.find(Key(rules_, leaf));
    if (match == keys->second.end()) return Found();
    TW_ASSIGN_OR_RETURN(dir, folders_.Get(parent));
    if (::fstatat(*dir, match->second.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return base::Fail(readonlyfs::SystemFailure(errno));
      keys->second.erase(match);  // gone since the folder was read
      return Found();
    }
    return Found(std::make_pair(JoinPath(parent, match->second), info));
  }

  // Notes a name that this commit made in its folder.
  void Added(const std::string& path) {
    auto [parent, leaf] = SplitParent(path);
    if (auto keys = keys_.find(parent); keys != keys_.end()) {
      keys->second.emplace(made_.contains(parent) ? FoldKey(leaf) : Key(rules_, leaf), leaf);
    }
  }
  // Notes a folder that this commit created, empty.
  void Made(const std::string& path) {
    made_.insert(path);
    keys_[path].clear();
  }

 private:
  base::Result<std::map<std::string, std::string>> ReadKeys(int dir) {
    const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return base::Fail(readonlyfs::SystemFailure(errno));
    DIR* d = fdopendir(listing);
    if (d == nullptr) {
      const int err = errno;
      ::close(listing);
      return base::Fail(readonlyfs::SystemFailure(err));
    }
    std::map<std::string, std::string> keys;
    while (struct dirent* entry = readdir(d)) {
      const std::string name = entry->d_name;
      // The first entry of a key is the one a lookup finds, as a scan in listing order would.
      if (name != "." && name != "..") keys.emplace(Key(rules_, name), name);
    }
    closedir(d);
    return keys;
  }

  // The key under which a made folder lists its names: the exact name where names are compared
  // exactly.
  std::string FoldKey(const std::string& leaf) const {
    return rules_.case_insensitive ? Key(rules_, leaf) : leaf;
  }

  const RootedDir& root_;
  const NameRules& rules_;
  FolderCache folders_{root_};
  std::set<std::string> made_;
  std::map<std::string, std::map<std::string, std::string>> keys_;
};

base::Result<std::string> approvedLeafName(const std::map<std::string, std::string>& approved,
                                           const std::string& rel, const NameRules& rules) {
  auto it = approved.find(rel);
  if (it == approved.end() || it->second.empty() || it->second == "." || it->second == ".." ||
      it->second.find('/') != std::string::npos) {
    return base::Fail(
        base::Error("missing or invalid approved destination name for " + base::Quote(rel)));
  }
  auto [repaired, reason] = Suggest(rules, it->second);
  if (!reason.empty()) {
    return base::Fail(base::Error("approved destination name " + base::Quote(it->second) +
                                  " is invalid: " + reason));
  }
  return it->second;
}

// Runs work in the order it was handed over on a task of its own, so that the one who hands it
// over goes on meanwhile; Drain waits until all of it is done. Made without a task of its own, or
// when none can be started, it runs the work in place.
class SerialTask {
 public:
  explicit SerialTask(bool own_task) : own_task_(own_task) {}
  ~SerialTask() {
    Drain();
    {
      std::lock_guard lock(mu_);
      ending_ = true;
    }
    wake_.notify_all();
    // The runner, the last member, joins the task once it has seen the end.
  }
  SerialTask(const SerialTask&) = delete;
  SerialTask& operator=(const SerialTask&) = delete;

  void Add(std::function<void()> work) {
    std::unique_lock lock(mu_);
    if (!started_ && own_task_) {
      started_ = static_cast<bool>(runner_.Start([this](const base::Context&) { Run(); }));
    }
    if (!started_) {
      lock.unlock();
      work();
      return;
    }
    queue_.push_back(std::move(work));
    wake_.notify_one();
  }

  void Drain() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return queue_.empty() && !busy_; });
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return ending_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::function<void()> work = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      lock.unlock();
      work();
      lock.lock();
      busy_ = false;
      if (queue_.empty()) idle_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  const bool own_task_;
  bool started_ = false;
  bool busy_ = false;
  bool ending_ = false;
  base::JobRunner runner_{base::Context::Background()};
};

constexpr size_t kStagedNamesBatch = 64;
// An item of fewer entries is committed without tasks of its own: they would cost more to start
// than they save.
constexpr size_t kEntriesForTasks = 64;

struct ItemRun {
  const Engine& engine;
  const base::Context& ctx;
  const RootedDir& root;
  const std::string& root_path;
  policy& decisions;
  // Called before a question is put to the person: the commit brings its reports up to date.
  std::function<void()>& before_asking;
  PasteReport& report;
  const ClipboardOffer& item;
  int64_t files = 0;  // published by this attempt

  void Report(std::string state, uint64_t bytes, uint64_t total, std::string warning = "") {
    if (!engine.on_progress) return;
    engine.on_progress(fileservice::Progress{.id = item.id,
                                             .name = item.name,
                                             .state = std::move(state),
                                             .bytes = bytes,
                                             .total = total,
                                             .files = files,
                                             .warning = std::move(warning)});
  }

  base::Status Run(const FetchFunc& fetch) {
    if (!engine.skip_paths.empty() && engine.expected_manifest_sha256.empty()) {
      return base::Fail(ErrNoSubsetFingerprint);
    }
    int64_t expected = item.size;
    if (engine.expected_bytes) {
      if (*engine.expected_bytes < 0 || *engine.expected_bytes > item.size) {
        return base::Fail(ErrSubsetBytes);
      }
      expected = *engine.expected_bytes;
    }
    const uint64_t total = static_cast<uint64_t>(expected);
    TW_ASSIGN_OR_RETURN(std::string stage_id, fileservice::NewID());
    TW_ASSIGN_OR_RETURN(std::unique_ptr<Receiver> receiver,
                        beginReceive(ctx, root, ".tw-paste-" + stage_id));
    struct Cleanup {
      Receiver& r;
      ~Cleanup() { r.cleanup(); }
    } cleanup{*receiver};
    Report("transferring", 0, total);
    ProgressWriter writer(
        *receiver, engine, engine.clock.get(),
        {.id = item.id, .name = item.name, .state = "transferring", .total = total});
    base::Result<Result> sent = fetch(ctx, item.id, writer);
    if (!sent) {
      receiver->Abort();
      return base::Fail(sent.error());
    }
    Report("verifying", receiver->content_bytes(), total);
    TW_RETURN_IF_ERROR(receiver->finish(*sent));
    TW_RETURN_IF_ERROR(Verify(receiver->entries(), expected));
    Report("committing", receiver->content_bytes(), total);
    TW_RETURN_IF_ERROR(Commit(*receiver, total));
    Report("completed", total, total);
    return base::Ok();
  }

  // The received entries against the offer: sizes, kind, manifest fingerprint, reviewed names.
  base::Status Verify(const std::vector<ReceivedEntry>& entries, int64_t expected) {
    int64_t sum = 0;
    for (const ReceivedEntry& e : entries) {
      if (!e.directory) sum += e.size;
    }
    if (entries.empty() || sum != expected || entries[0].directory != item.directory) {
      return base::Fail(ErrReceivedMetadata);
    }
    const std::string& want =
        engine.skip_paths.empty() ? item.manifest_sha256 : engine.expected_manifest_sha256;
    if (!want.empty()) {
      std::vector<ManifestEntry> manifest;
      manifest.reserve(entries.size());
      for (const ReceivedEntry& e : entries) {
        manifest.push_back(ManifestEntry{.path = RelativeOf(e.original_path),
                                         .directory = e.directory,
                                         .size = e.size,
                                         .metadata = e.metadata});
      }
      TW_ASSIGN_OR_RETURN(std::string got, manifestFingerprint(manifest));
      if (got != want) return base::Fail(ErrReceivedTree);
    }
    if (engine.approved_names) TW_RETURN_IF_ERROR(CheckApproved(entries));
    return base::Ok();
  }

  // One commit of the received entries, in archive order.
  struct Commitment {
    DestinationFolders destination;
    FolderCache stage;
    std::map<std::string, std::string> mapped;  // tar name to destination ("" when left out)
    std::vector<std::pair<std::string, Metadata>> folders;
    bool published = false;
    uint64_t bytes = 0;
    uint64_t total = 0;
    // What follows each file's publication (its metadata and its reports) runs here while the
    // commit goes on with the next entry; applying metadata and reporting had cost the commit as
    // much as publishing.
    SerialTask follow{false};
    // The staged names that publishing by link left beside the published ones, removed on a task
    // of their own a batch at a time (a name left behind goes with the stage): removing the
    // stage's 10,000 names after the commit had cost a tenth of a paste of small files.
    std::vector<std::pair<std::shared_ptr<const base::UniqueFd>, std::string>> staged_names;
    SerialTask removals{false};

    void RemoveStagedNames() {
      if (staged_names.empty()) return;
      removals.Add([names = std::move(staged_names)] {
        for (const auto& [folder, leaf] : names) (void)::unlinkat(folder->get(), leaf.c_str(), 0);
      });
      staged_names.clear();
    }
  };

  base::Status Commit(Receiver& receiver, uint64_t total) {
    const bool tasks = receiver.entries().size() >= kEntriesForTasks;
    Commitment c{.destination = DestinationFolders(root, engine.rules),
                 .stage = FolderCache(receiver.stage()),
                 .bytes = receiver.content_bytes(),
                 .total = total,
                 .follow = SerialTask(tasks),
                 .removals = SerialTask(tasks)};
    // Reports keep the order of a commit that did everything in place: the follower's come
    // first whenever the commit asks the person or reports itself.
    before_asking = [&c] { c.follow.Drain(); };
    // What this commit published reaches the disk before the item is reported done, or fails:
    // one barrier for the whole destination instead of a flush per file.
    struct Settle {
      Commitment& c;
      std::function<void()>& before_asking;
      const RootedDir& root;
      ~Settle() {
        c.follow.Drain();
        before_asking = nullptr;
        if (c.published) (void)root.SyncFilesystem();  // the item fails already
      }
    } settle{c, before_asking, root};
    for (const ReceivedEntry& e : receiver.entries()) {
      if (ctx.Done()) return base::Fail(*ctx.Err());
      TW_RETURN_IF_ERROR(CommitEntry(c, e));
    }
    c.RemoveStagedNames();
    // Removing the stage's folders waits for the disk (their blocks are given back), as the
    // barrier below does: the two wait at once.
    c.removals.Add([&receiver] { receiver.cleanup(); });
    c.follow.Drain();
    for (auto it = c.folders.rbegin(); it != c.folders.rend(); ++it) {
      for (const std::string& warning : applyMetadata(root, it->first, it->second)) {
        report.warnings.push_back(it->first + ": " + warning);
      }
    }
    c.published = c.published || !c.folders.empty();
    if (engine.expected_bytes) {
      for (const std::string& path : engine.skip_paths) report.skipped.push_back(path);
    }
    if (c.published) {
      c.published = false;
      // A failed barrier leaves what was published possibly lost: the item is not done.
      TW_RETURN_IF_ERROR(root.SyncFilesystem());
    }
    return base::Ok();
  }

  base::Status CommitEntry(Commitment& c, const ReceivedEntry& e) {
    const std::string rel = RelativeOf(e.original_path);
    if (engine.skip_paths.contains(rel)) {
      c.mapped[e.original_path] = "";
      report.skipped.push_back(rel);
      return base::Ok();
    }
    std::string parent = ".";
    if (e.original_path != "payload") {
      auto [tar_parent, leaf] = SplitParent(e.original_path);
      auto it = c.mapped.find(tar_parent);
      if (it == c.mapped.end() || it->second.empty()) {
        c.mapped[e.original_path] = "";
        return base::Ok();
      }
      parent = it->second;
    }
    const std::string leaf =
        e.original_path == "payload" ? item.name : SplitParent(e.original_path).second;
    std::string name;
    if (engine.approved_names) {
      TW_ASSIGN_OR_RETURN(name, approvedLeafName(*engine.approved_names, rel, engine.rules));
    } else {
      base::Result<std::string> settled = decisions.name(ctx, leaf);
      if (!settled && base::Is(settled.error(), ErrItemSkipped)) {
        c.mapped[e.original_path] = "";
        report.skipped.push_back(rel);
        return base::Ok();
      }
      if (!settled) return base::Fail(settled.error());
      name = *settled;
    }
    std::string target = JoinPath(parent, name);
    TW_RETURN_IF_ERROR(c.destination.CheckAncestors(target));
    TW_ASSIGN_OR_RETURN(auto existing, c.destination.existingName(target));
    bool replace = false;
    if (existing) {
      if (e.directory && S_ISDIR(existing->second.st_mode)) {
        target = existing->first;  // a folder merges into the folder of that name
        c.mapped[e.original_path] = target;
        c.folders.emplace_back(target, e.metadata);
        return base::Ok();
      }
      TW_ASSIGN_OR_RETURN(
          fileservice::Decision decision,
          decisions.ask(ctx, fileservice::Question{.kind = "conflict",
                                                   .name = target,
                                                   .reason = "exists",
                                                   .choices = {"replace", "keepBoth", "cancel"}}));
      if (decision.action == "cancel") {
        return base::Fail(ctx.Err() ? *ctx.Err() : ErrCanceledByAnswer);
      } else if (decision.action == "replace") {
        replace = true;
      } else if (decision.action == "keepBoth") {
        TW_ASSIGN_OR_RETURN(target, KeepBoth(c.destination, parent, name));
      } else {
        return base::Fail(ErrInvalidDecision);
      }
    }
    if (e.directory) return CommitFolder(c, e, parent, target, replace);
    return CommitFile(c, e, parent, target, replace);
  }

  base::Status CommitFolder(Commitment& c, const ReceivedEntry& e, const std::string& parent,
                            const std::string& target, bool replace) {
    if (replace) return base::Fail(ErrDirectoryReplace);
    const std::string target_leaf = SplitParent(target).second;
    TW_ASSIGN_OR_RETURN(int dir, c.destination.Folder(parent));
    const bool made = ::mkdirat(dir, target_leaf.c_str(), 0700) == 0;
    if (!made) {
      if (errno != EEXIST) return base::Fail(readonlyfs::SystemFailure(errno));
      // Made meanwhile: it must be a folder, and no link, to be entered below.
      TW_RETURN_IF_ERROR(c.destination.Folder(target));
    }
    c.destination.Added(target);
    if (made) c.destination.Made(target);
    c.mapped[e.original_path] = target;
    c.folders.emplace_back(target, e.metadata);
    return base::Ok();
  }

  base::Status CommitFile(Commitment& c, const ReceivedEntry& e, const std::string& parent,
                          const std::string& target, bool replace) {
    const std::string target_leaf = SplitParent(target).second;
    const auto [stage_parent, stage_leaf] = SplitParent(e.stage_path);
    TW_ASSIGN_OR_RETURN(std::shared_ptr<const base::UniqueFd> from, c.stage.Hold(stage_parent));
    TW_ASSIGN_OR_RETURN(std::shared_ptr<const base::UniqueFd> into, c.destination.Hold(parent));
    if (replace) {
      if (::renameat(from->get(), stage_leaf.c_str(), into->get(), target_leaf.c_str()) != 0) {
        return base::Fail(readonlyfs::SystemFailure(errno));
      }
    } else {
      TW_RETURN_IF_ERROR(publishNoReplaceAt(from->get(), stage_leaf, into->get(), target_leaf));
    }
    c.published = true;
    c.destination.Added(target);
    c.mapped[e.original_path] = target;
    report.completed.push_back(JoinPath(root_path, target));
    c.follow.Add([this, &c, into = std::move(into), target_leaf, target, metadata = e.metadata] {
      for (const std::string& warning : applyMetadataAt(into->get(), target_leaf, metadata)) {
        report.warnings.push_back(target + ": " + warning);
        Report("warning", c.bytes, c.total, warning);
      }
      ++files;
      Report("committing", c.bytes, c.total);
    });
    // A rename took the staged name already.
    if (!replace) {
      c.staged_names.emplace_back(std::move(from), stage_leaf);
      if (c.staged_names.size() >= kStagedNamesBatch) c.RemoveStagedNames();
    }
    return base::Ok();
  }

  base::Status CheckApproved(const std::vector<ReceivedEntry>& entries) {
    std::set<std::string> seen;
    for (const ReceivedEntry& e : entries) {
      const std::string rel = RelativeOf(e.original_path);
      if (!seen.insert(rel).second) {
        return base::Fail(base::Error("duplicate received selection entry " + base::Quote(rel)));
      }
      if (!engine.skip_paths.contains(rel)) {
        TW_RETURN_IF_ERROR(approvedLeafName(*engine.approved_names, rel, engine.rules));
      }
    }
    for (const auto& [rel, name] : *engine.approved_names) {
      if (!seen.contains(rel) || engine.skip_paths.contains(rel)) {
        return base::Fail(base::Error("approved destination entry " + base::Quote(rel) +
                                      " is missing from received selection"));
      }
    }
    return base::Ok();
  }

  base::Result<std::string> KeepBoth(DestinationFolders& destination, const std::string& parent,
                                     const std::string& name) {
    for (int k = 2; k <= 1000; ++k) {
      if (ctx.Done()) return base::Fail(*ctx.Err());
      const std::string candidate = keepBothWithinRules(name, k, engine.rules);
      if (candidate.empty()) return base::Fail(ErrKeepBothDoesNotFit);
      const std::string target = JoinPath(parent, candidate);
      TW_ASSIGN_OR_RETURN(auto existing, destination.existingName(target));
      if (!existing) return target;
    }
    return base::Fail(ErrTooManyCollisions);
  }
};

}  // namespace

base::Status Engine::Paste(const base::Context& ctx, const std::string& destination,
                           const FetchFunc& fetch, const ClipboardOffer& offer,
                           PasteReport& report) {
  if (!validClipboardOffer(offer) || destination.empty() || destination.front() != '/' || !fetch) {
    return base::Fail(ErrInvalidPaste);
  }
  TW_ASSIGN_OR_RETURN(RootedDir root, RootedDir::Open(CleanPath(destination)));
  return PasteRoot(ctx, root, CleanPath(destination), fetch, offer, report);
}

base::Status Engine::PasteRoot(const base::Context& ctx, const RootedDir& destination,
                               const std::string& destination_path, const FetchFunc& fetch,
                               const ClipboardOffer& offer, PasteReport& report) {
  if (!destination.valid() || !validClipboardOffer(offer) || !fetch) {
    return base::Fail(ErrInvalidPasteHandle);
  }
  if (ctx.Done()) return base::Fail(*ctx.Err());
  NameRules item_rules = rules;
  if (item_rules.os.empty()) {
    item_rules.os = "darwin";
    item_rules.case_insensitive = true;
  }
  std::function<void()> before_asking;
  AskCallback asking;
  if (ask) {
    asking = [&](const base::Context& c, const fileservice::Question& question) {
      if (before_asking) before_asking();
      return ask(c, question);
    };
  }
  policy decisions(item_rules, asking);
  Engine scoped = *this;
  scoped.rules = item_rules;
  if (!scoped.clock) {
    base::Result<std::shared_ptr<continuous::Clock>> system = continuous::NewSystemClock();
    if (system) scoped.clock = *system;
  }
  std::vector<const ClipboardOffer*> items = offer.Entries();
  for (const ClipboardOffer* item : items) {
    for (;;) {
      if (ctx.Done()) return base::Fail(*ctx.Err());
      const size_t before = report.completed.size();
      ItemRun run{scoped,    ctx,           destination, destination_path,
                  decisions, before_asking, report,      *item};
      base::Status done = run.Run(fetch);
      if (done) break;
      base::Error err = done.error();
      const size_t published = report.completed.size() - before;
      if (published > 0) {
        err = base::Wrap("%w (Teilübertragung: " + std::to_string(published) +
                             " Datei(en) bereits am Ziel gespeichert; sie werden nicht "
                             "automatisch gelöscht)",
                         err);
      }
      if (base::Is(err, ErrItemSkipped)) {
        report.skipped.push_back(item->name);
        run.Report("skipped", 0, 0);
        break;
      }
      // The job's end, or the person's "cancel" to a question of this item: no question about
      // the failure follows.
      const bool ended =
          base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded);
      if (base::Is(err, ErrCanceledByAnswer) || (ctx.Done() && ended)) return base::Fail(err);
      base::Result<fileservice::Decision> decision =
          decisions.ask(ctx, fileservice::Question{.kind = "error",
                                                   .name = item->name,
                                                   .suggested = err.Message(),
                                                   .reason = failureKindForOS(err, "darwin"),
                                                   .choices = {"retry", "skip", "cancel"}});
      if (!decision) return base::Fail(decision.error());
      if (decision->action == "cancel") {
        run.Report("canceled", 0, 0, err.Message());
        return base::Fail(ctx.Err() ? *ctx.Err() : base::ErrCanceled);
      }
      if (decision->action == "skip") {
        report.skipped.push_back(item->name);
        report.warnings.push_back(item->name + ": " + err.Message());
        run.Report("skipped", 0, 0, err.Message());
        break;
      }
    }
  }
  return base::Ok();
}

}  // namespace filetransfer
