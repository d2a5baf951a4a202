#include "stream-tools/internal/filetransfer/engine.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <utility>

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

// The existing entry that `path` names under the rules, if any.
base::Result<std::optional<std::string>> existingName(const RootedDir& root,
                                                      const std::string& path,
                                                      const NameRules& rules) {
  base::Result<struct stat> info = root.Lstat(path);
  if (info) return std::optional<std::string>(path);
  if (!readonlyfs::IsErrno(info.error(), ENOENT)) return base::Fail(info.error());
  if (!rules.case_insensitive) return std::optional<std::string>();
  auto [parent, leaf] = SplitParent(path);
  base::Result<base::UniqueFd> fd = root.OpenDir(parent);
  if (!fd) {
    if (readonlyfs::IsErrno(fd.error(), ENOENT)) return std::optional<std::string>();
    return base::Fail(fd.error());
  }
  DIR* dir = fdopendir(fd->get());
  if (dir == nullptr) return base::Fail(readonlyfs::SystemFailure(errno));
  fd->Release();
  const std::string want = Key(rules, leaf);
  std::optional<std::string> found;
  while (struct dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != ".." && Key(rules, name) == want) {
      found = JoinPath(parent, name);
      break;
    }
  }
  closedir(dir);
  return found;
}

base::Result<std::string> approvedLeafName(const std::map<std::string, std::string>& approved,
                                           const std::string& rel, const NameRules& rules) {
  auto it = approved.find(rel);
  if (it == approved.end() || it->second.empty() || it->second == "." || it->second == ".." ||
      it->second.find('/') != std::string::npos) {
    return base::Fail(
        base::Error("missing or invalid approved destination name for \"" + rel + "\""));
  }
  auto [repaired, reason] = Suggest(rules, it->second);
  if (!reason.empty()) {
    return base::Fail(
        base::Error("approved destination name \"" + it->second + "\" is invalid: " + reason));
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

  void Report(std::string state, uint64_t bytes, uint64_t total, std::string warning = "") {
    if (!engine.on_progress) return;
    engine.on_progress(fileservice::Progress{.id = item.id,
                                             .name = item.name,
                                             .state = std::move(state),
                                             .bytes = bytes,
                                             .total = total,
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
      TW_RETURN_IF_ERROR(rejectSymlinkAncestors(root, target));
      TW_ASSIGN_OR_RETURN(std::optional<std::string> existing,
                          existingName(root, target, engine.rules));
      bool replace = false;
      if (existing) {
        base::Result<struct stat> info = root.Lstat(*existing);
        if (e.directory && info && S_ISDIR(info->st_mode)) {
          target = *existing;  // a folder merges into the folder of that name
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
          return base::Fail(ctx.Err() ? *ctx.Err() : base::ErrCanceled);
        } else if (decision.action == "replace") {
          replace = true;
        } else if (decision.action == "keepBoth") {
          TW_ASSIGN_OR_RETURN(target, KeepBoth(parent, name));
        } else {
          return base::Fail(ErrInvalidDecision);
        }
      }
      if (e.directory) {
        if (replace) return base::Fail(ErrDirectoryReplace);
        TW_RETURN_IF_ERROR(root.MkdirAll(target, 0700));
        mapped[e.original_path] = target;
        folders.emplace_back(target, e.metadata);
        continue;
      }
      const std::string source = JoinPath(receiver->stage_name(), e.stage_path);
      if (replace) {
        if (renameat(root.fd(), source.c_str(), root.fd(), target.c_str()) != 0) {
          return base::Fail(readonlyfs::SystemFailure(errno));
        }
      } else {
        TW_RETURN_IF_ERROR(publishNoReplaceWithLink(root, source, target, RootedLink(root)));
      }
      mapped[e.original_path] = target;
      report.completed.push_back(JoinPath(root_path, target));
      for (const std::string& warning : applyMetadata(root, target, e.metadata)) {
        report.warnings.push_back(target + ": " + warning);
        Report("warning", receiver->content_bytes(), total, warning);
      }
    }
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
      for (const std::string& warning : applyMetadata(root, it->first, it->second)) {
        report.warnings.push_back(it->first + ": " + warning);
      }
    }
    if (engine.expected_bytes) {
      for (const std::string& path : engine.skip_paths) report.skipped.push_back(path);
    }
    Report("completed", total, total);
    return base::Ok();
  }

  base::Status CheckApproved(const std::vector<ReceivedEntry>& entries) {
    std::set<std::string> seen;
    for (const ReceivedEntry& e : entries) {
      const std::string rel = RelativeOf(e.original_path);
      if (!seen.insert(rel).second) {
        return base::Fail(base::Error("duplicate received selection entry \"" + rel + "\""));
      }
      if (!engine.skip_paths.contains(rel)) {
        TW_RETURN_IF_ERROR(approvedLeafName(*engine.approved_names, rel, engine.rules));
      }
    }
    for (const auto& [rel, name] : *engine.approved_names) {
      if (!seen.contains(rel) || engine.skip_paths.contains(rel)) {
        return base::Fail(base::Error("approved destination entry \"" + rel +
                                      "\" is missing from received selection"));
      }
    }
    return base::Ok();
  }

  base::Result<std::string> KeepBoth(const std::string& parent, const std::string& name) {
    for (int k = 2; k <= 1000; ++k) {
      const std::string candidate = keepBothWithinRules(name, k, engine.rules);
      if (candidate.empty()) return base::Fail(ErrKeepBothDoesNotFit);
      const std::string target = JoinPath(parent, candidate);
      TW_ASSIGN_OR_RETURN(std::optional<std::string> existing,
                          existingName(root, target, engine.rules));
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
      if (ctx.Done() &&
          (base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded))) {
        return base::Fail(err);
      }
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
