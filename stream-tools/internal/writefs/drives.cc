/*
 * Forwards each call to one of several drives, picked by the first segment of the path. Resolve
 * does the shared checks and splits the path, and the public methods then pass the remainder to
 * the drive found. A reader lock on mu_ lasts for the whole forwarded call, while Close takes the
 * lock exclusively, so a drive cannot be dropped while a call is using it.
 */
#include "stream-tools/internal/writefs/drives.h"

#include <mutex>

#include "stream-tools/internal/readonlyfs/context_check.h"
#include "stream-tools/internal/readonlyfs/share_path.h"
#include "stream-tools/internal/writefs/errors.h"

namespace writefs {

Drives::Drives(std::vector<std::string> names,
               std::map<std::string, std::shared_ptr<Filesystem>> sources, std::string version)
    : sources_(std::move(sources)), names_(std::move(names)), version_(std::move(version)) {}

// Returns a raw drive pointer, valid only while the caller keeps holding mu_. "D/a/b" splits at
// index 1 into drive "D" and rest "a/b"; a bare "D" yields rest "." and is refused when `mutating`
// is set.
base::Result<Drives::Resolved> Drives::Resolve(const base::Context& ctx, std::string_view path,
                                               bool mutating) const {
  TW_RETURN_IF_ERROR(readonlyfs::CheckContext(ctx));
  if (closed_) return base::Fail(ErrWriteClosed);
  if (!readonlyfs::SplitSharePath(path, {.root_allowed = false})) {
    return base::Fail(ErrUnsafePath);
  }
  const size_t slash = path.find('/');
  // Without a slash, find gives npos and substr takes the whole path as the drive name.
  std::string name(path.substr(0, slash));
  auto it = sources_.find(name);
  if (it == sources_.end() || !it->second) return base::Fail(ErrUnsafePath);
  if (slash == std::string_view::npos) {
    if (mutating) return base::Fail(ErrUnsafePath);
    return Resolved{it->second.get(), std::move(name), "."};
  }
  std::string rest(path.substr(slash + 1));
  if (rest.find(':') != std::string::npos) return base::Fail(ErrUnsafePath);
  return Resolved{it->second.get(), std::move(name), std::move(rest)};
}

base::Result<std::string> Drives::RootVersion(const base::Context& ctx) {
  std::shared_lock lock(mu_);
  TW_RETURN_IF_ERROR(readonlyfs::CheckContext(ctx));
  if (closed_) return base::Fail(ErrWriteClosed);
  return version_;
}

base::Result<std::string> Drives::Version(const base::Context& ctx, std::string_view path) {
  // Handled before locking because RootVersion takes mu_ itself, and before Resolve because that
  // refuses the virtual root.
  if (path == ".") return RootVersion(ctx);
  std::shared_lock lock(mu_);
  TW_ASSIGN_OR_RETURN(Resolved resolved, Resolve(ctx, path, false));
  if (resolved.rest == ".") return resolved.drive->RootVersion(ctx);
  return resolved.drive->Version(ctx, resolved.rest);
}

base::Result<std::shared_ptr<Stage>> Drives::Begin(const base::Context& ctx, std::string_view path,
                                                   const Conditions& conditions) {
  std::shared_lock lock(mu_);
  TW_ASSIGN_OR_RETURN(Resolved resolved, Resolve(ctx, path, true));
  return resolved.drive->Begin(ctx, resolved.rest, conditions);
}

base::Status Drives::Mkdir(const base::Context& ctx, std::string_view path) {
  std::shared_lock lock(mu_);
  TW_ASSIGN_OR_RETURN(Resolved resolved, Resolve(ctx, path, true));
  return resolved.drive->Mkdir(ctx, resolved.rest);
}

base::Status Drives::Remove(const base::Context& ctx, std::string_view path,
                            std::string_view version) {
  std::shared_lock lock(mu_);
  TW_ASSIGN_OR_RETURN(Resolved resolved, Resolve(ctx, path, true));
  return resolved.drive->Remove(ctx, resolved.rest, version);
}

base::Status Drives::Move(const base::Context& ctx, std::string_view from, std::string_view to,
                          std::string_view source_version, const Conditions& conditions) {
  std::shared_lock lock(mu_);
  TW_ASSIGN_OR_RETURN(Resolved source, Resolve(ctx, from, true));
  TW_ASSIGN_OR_RETURN(Resolved destination, Resolve(ctx, to, true));
  // Compared only after both ends resolve, so a malformed path or unknown drive reports
  // ErrUnsafePath rather than ErrUnsupported.
  if (source.name != destination.name) return base::Fail(ErrUnsupported);
  return source.drive->Move(ctx, source.rest, destination.rest, source_version, conditions);
}

std::vector<std::string> Drives::CleanupWarnings() {
  std::shared_lock lock(mu_);
  std::vector<std::string> warnings;
  for (const std::string& name : names_) {
    auto it = sources_.find(name);
    // Drives already dropped by Close keep their entry in names_, so a failed lookup is normal
    // here.
    if (it == sources_.end() || !it->second) continue;
    for (std::string& warning : it->second->CleanupWarnings()) {
      warnings.push_back(name + ": " + std::move(warning));
    }
  }
  return warnings;
}

base::Status Drives::Close() {
  std::unique_lock lock(mu_);
  // Stays set even if a drive fails below, so path calls are refused from now on.
  closed_ = true;
  std::vector<base::Error> failures;
  for (const std::string& name : names_) {
    auto it = sources_.find(name);
    if (it == sources_.end()) continue;
    if (!it->second) {
      sources_.erase(it);
      continue;
    }
    if (auto closed = it->second->Close(); !closed) {
      // A drive that failed stays in sources_: a later Close tries it again, and CleanupWarnings
      // can still ask it.
      failures.push_back(closed.error());
    } else {
      sources_.erase(it);
    }
  }
  return JoinErrors(failures);
}

}  // namespace writefs
