#include "stream-tools/internal/filetransfer/engine.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <utility>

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

struct ItemRun {
  const Engine& engine;
  const base::Context& ctx;
  const RootedDir& root;
  const std::string& root_path;
  policy& decisions;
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
    const std::vector<ReceivedEntry>& entries = receiver->entries();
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
    Report("committing", receiver->content_bytes(), total);
    DestinationFolders destination(root, engine.rules);
    FolderCache stage(receiver->stage());
    // What this commit published reaches the disk before the item is reported done, or fails:
    // one barrier for the whole destination instead of a flush per file.
    struct Durable {
      const RootedDir& root;
      bool published = false;
      ~Durable() {
        if (published) (void)root.SyncFilesystem();  // the item fails already
      }
    } durable{root};
    std::map<std::string, std::string> mapped;  // tar name to destination ("" when left out)
    std::vector<std::pair<std::string, Metadata>> folders;
    for (const ReceivedEntry& e : entries) {
      if (ctx.Done()) return base::Fail(*ctx.Err());
      const std::string rel = RelativeOf(e.original_path);
      if (engine.skip_paths.contains(rel)) {
        mapped[e.original_path] = "";
        report.skipped.push_back(rel);
        continue;
      }
      std::string parent = ".";
      if (e.original_path != "payload") {
        auto [tar_parent, leaf] = SplitParent(e.original_path);
        auto it = mapped.find(tar_parent);
        if (it == mapped.end() || it->second.empty()) {
          mapped[e.original_path] = "";
          continue;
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
          mapped[e.original_path] = "";
          report.skipped.push_back(rel);
          continue;
        }
        if (!settled) return base::Fail(settled.error());
        name = *settled;
      }
      std::string target = JoinPath(parent, name);
      TW_RETURN_IF_ERROR(destination.CheckAncestors(target));
      TW_ASSIGN_OR_RETURN(auto existing, destination.existingName(target));
      bool replace = false;
      if (existing) {
        if (e.directory && S_ISDIR(existing->second.st_mode)) {
          target = existing->first;  // a folder merges into the folder of that name
          mapped[e.original_path] = target;
          folders.emplace_back(target, e.metadata);
          continue;
        }
        TW_ASSIGN_OR_RETURN(fileservice::Decision decision,
                            decisions.ask(ctx, fileservice::Question{
                                                   .kind = "conflict",
                                                   .name = target,
                                                   .reason = "exists",
                                                   .choices = {"replace", "keepBoth", "cancel"}}));
        if (decision.action == "cancel") {
          return base::Fail(ctx.Err() ? *ctx.Err() : ErrCanceledByAnswer);
        } else if (decision.action == "replace") {
          replace = true;
        } else if (decision.action == "keepBoth") {
          TW_ASSIGN_OR_RETURN(target, KeepBoth(destination, parent, name));
        } else {
          return base::Fail(ErrInvalidDecision);
        }
      }
      const std::string target_leaf = SplitParent(target).second;
      if (e.directory) {
        if (replace) return base::Fail(ErrDirectoryReplace);
        TW_ASSIGN_OR_RETURN(int dir, destination.Folder(parent));
        const bool made = ::mkdirat(dir, target_leaf.c_str(), 0700) == 0;
        if (!made) {
          if (errno != EEXIST) return base::Fail(readonlyfs::SystemFailure(errno));
          // Made meanwhile: it must be a folder, and no link, to be entered below.
          TW_RETURN_IF_ERROR(destination.Folder(target));
        }
        destination.Added(target);
        if (made) destination.Made(target);
        mapped[e.original_path] = target;
        folders.emplace_back(target, e.metadata);
        continue;
      }
      const auto [stage_parent, stage_leaf] = SplitParent(e.stage_path);
      TW_ASSIGN_OR_RETURN(int from, stage.Get(stage_parent));
      TW_ASSIGN_OR_RETURN(int into, destination.Folder(parent));
      if (replace) {
        if (::renameat(from, stage_leaf.c_str(), into, target_leaf.c_str()) != 0) {
          return base::Fail(readonlyfs::SystemFailure(errno));
        }
      } else {
        TW_RETURN_IF_ERROR(publishNoReplaceAt(from, stage_leaf, into, target_leaf));
      }
      durable.published = true;
      destination.Added(target);
      mapped[e.original_path] = target;
      report.completed.push_back(JoinPath(root_path, target));
      for (const std::string& warning : applyMetadataAt(into, target_leaf, e.metadata)) {
        report.warnings.push_back(target + ": " + warning);
        Report("warning", receiver->content_bytes(), total, warning);
      }
      ++files;
      Report("committing", receiver->content_bytes(), total);
    }
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
      for (const std::string& warning : applyMetadata(root, it->first, it->second)) {
        report.warnings.push_back(it->first + ": " + warning);
      }
    }
    durable.published = durable.published || !folders.empty();
    if (engine.expected_bytes) {
      for (const std::string& path : engine.skip_paths) report.skipped.push_back(path);
    }
    if (durable.published) {
      durable.published = false;
      // A failed barrier leaves what was published possibly lost: the item is not done.
      TW_RETURN_IF_ERROR(root.SyncFilesystem());
    }
    Report("completed", total, total);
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
  policy decisions(item_rules, ask);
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
      ItemRun run{scoped, ctx, destination, destination_path, decisions, report, *item};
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
