/*
 * Presents several sources as one share whose root "." is a fixed list of drive names. Calls on
 * the root are answered from the stored names and version; for other paths Resolve splits off the
 * first element as the drive and the call passes to that drive's source with the remainder.
 * Operations hold the mutex shared until the source has answered, and Close takes it exclusively,
 * so sources are not closed by it under a running call. A drive that cannot be served is
 * represented by an UnavailableDrive, which answers reads and lookups with its stored cause.
 */
#include "stream-tools/internal/readonlyfs/drives.h"

#include <algorithm>
#include <mutex>

#include "stream-tools/internal/readonlyfs/context_check.h"
#include "stream-tools/internal/readonlyfs/errors.h"
#include "stream-tools/internal/readonlyfs/share_path.h"

namespace readonlyfs {

base::Status UnavailableDrive::Check(const base::Context&, std::string_view) {
  return base::Fail(cause_);
}
base::Status UnavailableDrive::Close() {
  closed_.store(true);
  return base::Ok();
}
base::Result<Page> UnavailableDrive::List(const base::Context&, std::string_view, std::string_view,
                                          int64_t, int64_t) {
  return base::Fail(cause_);
}
base::Result<base::Bytes> UnavailableDrive::Read(const base::Context&, std::string_view,
                                                 std::string_view, int64_t, int64_t) {
  return base::Fail(cause_);
}
base::Result<Entry> UnavailableDrive::Stat(const base::Context&, std::string_view) {
  return base::Fail(cause_);
}

// The vector sets the order of the listing, while the map serves lookups only.
Drives::Drives(std::vector<std::string> names,
               std::map<std::string, std::shared_ptr<Source>> sources, std::string version)
    : sources_(std::move(sources)), names_(std::move(names)), version_(std::move(version)) {}

Drives::~Drives() { (void)Close(); }

// Splits at the first slash: "C/docs/a.txt" becomes drive "C" with path "docs/a.txt", "C" alone
// becomes path ".", and "C/" is refused. The caller must hold the mutex for as long as it uses the
// result, because the source comes back as a raw pointer that Close may invalidate. The root "."
// has to be handled before calling.
base::Result<Drives::Resolved> Drives::Resolve(std::string_view path) const {
  if (!sources_) return base::Fail(ErrClosed);
  if (path.size() > kMaxPathBytes || path.find('\\') != std::string_view::npos ||
      path.find('\0') != std::string_view::npos) {
    return base::Fail(ErrInvalidPath);
  }
  const size_t slash = path.find('/');
  std::string drive(path.substr(0, slash));
  auto it = sources_->find(drive);
  // A name mapped to a null source is refused like an unknown one.
  if (it == sources_->end() || !it->second) return base::Fail(ErrInvalidPath);
  std::string rest = ".";
  if (slash != std::string_view::npos) {
    rest = std::string(path.substr(slash + 1));
    if (rest.empty()) return base::Fail(ErrInvalidPath);
  }
  return Resolved{it->second.get(), std::move(drive), std::move(rest)};
}

base::Status Drives::Check(const base::Context& ctx, std::string_view path) {
  std::shared_lock lock(mu_);
  TW_RETURN_IF_ERROR(CheckContext(ctx));
  if (!sources_) return base::Fail(ErrClosed);
  if (path == ".") return base::Ok();
  TW_ASSIGN_OR_RETURN(Resolved resolved, Resolve(path));
  return resolved.source->Check(ctx, resolved.path);
}

base::Result<Entry> Drives::Stat(const base::Context& ctx, std::string_view path) {
  std::shared_lock lock(mu_);
  TW_RETURN_IF_ERROR(CheckContext(ctx));
  if (!sources_) return base::Fail(ErrClosed);
  if (path == ".") {
    Entry entry;
    entry.name = ".";
    entry.directory = true;
    entry.version = version_;
    return entry;
  }
  TW_ASSIGN_OR_RETURN(Resolved resolved, Resolve(path));
  TW_ASSIGN_OR_RETURN(Entry entry, resolved.source->Stat(ctx, resolved.path));
  // The top folder of a drive is reported under its drive name, matching the name the root listing
  // shows, whatever name the source gave it.
  if (resolved.path == ".") entry.name = resolved.drive;
  return entry;
}

base::Result<Page> Drives::List(const base::Context& ctx, std::string_view path,
                                std::string_view version, int64_t offset, int64_t limit) {
  std::shared_lock lock(mu_);
  TW_RETURN_IF_ERROR(CheckContext(ctx));
  if (!sources_) return base::Fail(ErrClosed);
  if (path != ".") {
    TW_ASSIGN_OR_RETURN(Resolved resolved, Resolve(path));
    return resolved.source->List(ctx, resolved.path, version, offset, limit);
  }
  const int64_t count = static_cast<int64_t>(names_.size());
  // An offset equal to the count is valid and yields an empty last page. Checking both ranges
  // first also keeps offset + limit from overflowing below.
  if (offset < 0 || offset > count || limit < 1 || limit > kMaxPageEntries) {
    return base::Fail(ErrInvalidPath);
  }
  // An empty version skips the comparison, as on a first page.
  if (!version.empty() && version != version_) return base::Fail(ErrChanged);
  Page page;
  page.version = version_;
  const int64_t end = std::min(offset + limit, count);
  for (int64_t i = offset; i < end; ++i) {
    const std::string& name = names_[static_cast<size_t>(i)];
    Entry entry;
    entry.name = name;
    entry.directory = true;
    entry.version = version_;
    auto it = sources_->find(name);
    if (it != sources_->end()) {
      // An unavailable drive stays in the listing and carries the text of its cause, so a client
      // sees why it cannot be entered.
      if (auto* unavailable = dynamic_cast<UnavailableDrive*>(it->second.get())) {
        entry.unsupported = unavailable->cause().Message();
      }
    }
    page.entries.push_back(std::move(entry));
  }
  // With 230 names and a limit of 100, offset 100 gives next 200, and offset 200 ends at 230 and
  // gives -1, the mark for no further page.
  page.next = end < count ? end : -1;
  return page;
}

base::Result<base::Bytes> Drives::Read(const base::Context& ctx, std::string_view path,
                                       std::string_view version, int64_t offset, int64_t length) {
  std::shared_lock lock(mu_);
  TW_RETURN_IF_ERROR(CheckContext(ctx));
  // The root is a list of drives and has no bytes to read. The closed state needs no check here,
  // since Resolve makes it.
  if (path == ".") return base::Fail(ErrInvalidPath);
  TW_ASSIGN_OR_RETURN(Resolved resolved, Resolve(path));
  return resolved.source->Read(ctx, resolved.path, version, offset, length);
}

base::Status Drives::Close() {
  // Waits for running operations to give up their shared locks.
  std::unique_lock lock(mu_);
  if (!sources_) return base::Ok();
  for (auto& [name, source] : *sources_) {
    // A source's failure to close is dropped so that the remaining ones are still closed.
    if (source) (void)source->Close();
  }
  // The empty optional is the closed state that later calls test, and it makes a second Close,
  // such as the destructor's, do nothing.
  sources_.reset();
  return base::Ok();
}

}  // namespace readonlyfs
