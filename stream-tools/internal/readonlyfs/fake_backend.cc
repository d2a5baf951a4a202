#include "stream-tools/internal/readonlyfs/fake_backend.h"

#include <algorithm>

#include "stream-tools/internal/readonlyfs/errors.h"

namespace readonlyfs {

std::string ParentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

FakeBackend::FakeBackend() { nodes["."] = Node{true, false, "", "root-1"}; }

// Appended: g++ 12 warns falsely (-Wrestrict) about a literal put in front.
std::string FakeBackend::NextVersion() { return std::string("v").append(std::to_string(++counter_)); }

void FakeBackend::AddDir(const std::string& path, std::string version) {
  std::lock_guard lock(mu);
  nodes[path] = Node{true, false, "", version.empty() ? NextVersion() : std::move(version)};
}

void FakeBackend::AddFile(const std::string& path, std::string content, std::string version) {
  std::lock_guard lock(mu);
  nodes[path] =
      Node{false, false, std::move(content), version.empty() ? NextVersion() : std::move(version)};
}

void FakeBackend::AddLink(const std::string& path) {
  std::lock_guard lock(mu);
  nodes[path] = Node{false, true, "", NextVersion()};
}

void FakeBackend::Touch(const std::string& path) {
  std::lock_guard lock(mu);
  nodes[path].version = NextVersion();
}

bool FakeBackend::Exists(const std::string& path) {
  std::lock_guard lock(mu);
  return nodes.contains(path);
}

std::string FakeBackend::Content(const std::string& path) {
  std::lock_guard lock(mu);
  return nodes[path].content;
}

std::vector<std::string> FakeBackend::Paths() {
  std::lock_guard lock(mu);
  std::vector<std::string> out;
  for (const auto& [p, n] : nodes) out.push_back(p);
  return out;
}

int FakeBackend::lists() {
  std::lock_guard lock(mu);
  return lists_;
}

base::Status FakeBackend::Check(const base::Context&, std::string_view path) {
  std::lock_guard lock(mu);
  if (!nodes.contains(std::string(path))) return base::Fail(ErrNotFound);
  return base::Ok();
}

base::Result<Entry> FakeBackend::statLocked(const std::string& path) {
  auto it = nodes.find(path);
  if (it == nodes.end()) return base::Fail(ErrNotFound);
  Entry e;
  size_t slash = path.rfind('/');
  e.name = slash == std::string::npos ? path : path.substr(slash + 1);
  e.directory = it->second.dir;
  e.link = it->second.link;
  if (e.link) e.unsupported = std::string(kLinkNotFollowed);
  e.size = static_cast<int64_t>(it->second.content.size());
  e.modified = Timestamp{1700000000, 0};
  e.version = it->second.version;
  return e;
}

base::Result<Entry> FakeBackend::Stat(const base::Context& ctx, std::string_view path) {
  if (hook) TW_RETURN_IF_ERROR(hook(Call{ctx, "stat", path, "", 0, 0}));
  std::lock_guard lock(mu);
  return statLocked(std::string(path));
}

base::Result<Page> FakeBackend::List(const base::Context& ctx, std::string_view path,
                                     std::string_view version, int64_t offset, int64_t limit) {
  if (hook) TW_RETURN_IF_ERROR(hook(Call{ctx, "list", path, version, offset, limit}));
  std::vector<std::string> children;
  std::string listing_version;
  {
    std::lock_guard lock(mu);
    ++lists_;
    auto self = nodes.find(std::string(path));
    if (self == nodes.end() || !self->second.dir) return base::Fail(ErrInvalidPath);
    // Derived from the folder's version, so a change between pages shows.
    listing_version = "list-" + self->second.version;
    for (const auto& [p, n] : nodes) {
      if (p != "." && ParentOf(p) == path) children.push_back(p);
    }
  }
  if (!version.empty() && version != listing_version) return base::Fail(ErrChanged);
  if (offset > static_cast<int64_t>(children.size())) return base::Fail(ErrInvalidPath);
  Page page;
  page.version = listing_version;
  int64_t end = std::min<int64_t>(children.size(), offset + limit);
  for (int64_t i = offset; i < end; ++i) {
    if (base::Result<Entry> e = Stat(ctx, children[i])) page.entries.push_back(*e);
  }
  page.next = end < static_cast<int64_t>(children.size()) ? end : -1;
  return page;
}

base::Result<base::Bytes> FakeBackend::Read(const base::Context& ctx, std::string_view path,
                                            std::string_view version, int64_t offset,
                                            int64_t length) {
  if (hook) TW_RETURN_IF_ERROR(hook(Call{ctx, "read", path, version, offset, length}));
  std::lock_guard lock(mu);
  auto it = nodes.find(std::string(path));
  if (it == nodes.end()) return base::Fail(ErrNotFound);
  if (it->second.version != version) return base::Fail(ErrChanged);
  std::string part = it->second.content.substr(offset, length);
  return base::Bytes(part.begin(), part.end());
}

}  // namespace readonlyfs
