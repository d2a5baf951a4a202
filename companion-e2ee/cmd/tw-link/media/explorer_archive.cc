/*
 * Checks a zip held in memory and unpacks it into a new directory, in two passes over the same
 * opened archive. The first pass fails on a bad name, type, duplicate or size before anything is
 * written; the second copies the regular files while hashing them and creates the symbolic links
 * last. The digests and link targets go into the bundle, and its check compares the disk with
 * them, for the first time as the last step of unpacking. A failed unpacking removes its
 * directory, and a bundle that was removed fails its check.
 */
#include "companion-e2ee/cmd/tw-link/media/explorer_archive.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <memory>
#include <set>

#include "base/primitives/hash.h"
#include "base/unique_fd.h"
#include "companion-e2ee/cmd/tw-link/media/media_file_digest.h"

namespace twlink {
namespace {

namespace fs = std::filesystem;

// The trailing slash belongs to the prefix, so neither "TWFileExplorer.app" alone nor
// "TWFileExplorer.appx/y" matches.
constexpr std::string_view kBundlePrefix = "TWFileExplorer.app/";
constexpr std::string_view kFrameworksPrefix = "TWFileExplorer.app/Contents/Frameworks/";
// The file explorer's window toolkit ships its engine as this framework beside the app's own.
constexpr std::string_view kEngineFramework = "ImGui.framework";

// zip_discard closes without writing anything back, and frees the source that the archive took
// over when it was opened.
struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipCloser>;
// Serves the early returns. Where reading succeeds the file is released and closed by hand,
// because the result of zip_fclose would be lost here.
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ZipFile = std::unique_ptr<zip_file_t, ZipFileCloser>;

base::Status Ended(const base::Context& ctx) {
  if (std::optional<base::Error> err = ctx.Err()) return base::Fail(*err);
  return {};
}

// Unchanged by lexical cleaning: no empty, "." or ".." element anywhere.
bool CleanRelative(std::string_view name) {
  size_t start = 0;
  while (true) {
    const size_t slash = name.find('/', start);
    // For the last element `slash` is npos and the huge count is cut to the rest of the name. In
    // "a//b" the second round finds the slash at its own start, so the element is empty and the
    // name is refused.
    const std::string_view part = name.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool ValidMemberName(std::string_view name) {
  return !name.empty() && name.size() <= kExplorerMaxName &&
         name.find_first_of(std::string_view("\\\0", 2)) == std::string_view::npos &&
         name.starts_with(kBundlePrefix) && name.size() > kBundlePrefix.size() &&
         CleanRelative(name);
}

// The zip source refers to the caller's bytes without copying or freeing them (the 0), so
// `archive` must outlive the returned handle.
ZipArchive OpenArchive(base::ByteSpan archive) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  if (source == nullptr) {
    zip_error_fini(&error);
    return nullptr;
  }
  zip_t* opened = zip_open_from_source(source, ZIP_RDONLY, &error);
  // On success the opened archive owns the source; only after a failure is it still ours to free.
  if (opened == nullptr) zip_source_free(source);
  zip_error_fini(&error);
  return ZipArchive(opened);
}

// Directory, regular file or symbolic link, told from the Unix mode where the archive carries
// one; a name ending in "/" is a directory whatever else is recorded.
base::Result<explorerMember> MemberOf(zip_t* archive, uint64_t index) {
  zip_stat_t stat;
  zip_stat_init(&stat);
  // The name is taken as the archive stores it, without conversion. A member without a size is
  // refused because the limits and the copy both rest on that number.
  if (zip_stat_index(archive, index, ZIP_FL_ENC_RAW, &stat) != 0 || stat.name == nullptr ||
      (stat.valid & ZIP_STAT_SIZE) == 0) {
    return base::Fail(ErrExplorerArchiveRejected);
  }
  std::string name = stat.name;
  const bool directory_name = name.ends_with('/');
  if (directory_name) name.pop_back();
  if (!ValidMemberName(name)) return base::Fail(ErrExplorerPathRejected);
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) {
    return base::Fail(ErrExplorerArchiveRejected);
  }
  // Unix archivers keep the mode in the upper 16 bits: 0100755 there gives a regular file with
  // execute bits. For another system the mode is 0, which below means a plain file without execute
  // bits unless the name ended in "/".
  const mode_t mode = system == ZIP_OPSYS_UNIX ? static_cast<mode_t>(attributes >> 16) : 0;
  explorerMember member{.name = std::move(name),
                        .declared = stat.size,
                        .executable = (mode & 0111) != 0,
                        .index = index};
  const mode_t type = mode & S_IFMT;
  if (directory_name) {
    // The trailing slash settles the kind, but a recorded type that contradicts it, such as a
    // symbolic link, is refused.
    if (type != 0 && type != S_IFDIR) return base::Fail(ErrExplorerPathRejected);
    member.kind = explorerMember::Kind::kDirectory;
  } else if (type == S_IFLNK) {
    member.kind = explorerMember::Kind::kAlias;
  } else if (type == 0 || type == S_IFREG) {
    member.kind = explorerMember::Kind::kFile;
  } else if (type == S_IFDIR) {
    member.kind = explorerMember::Kind::kDirectory;
  } else {
    return base::Fail(ErrExplorerPathRejected);
  }
  return member;
}

// A symbolic link's target is stored as the member's contents, so it is read like a file and then
// has to pass validExplorerAlias.
base::Result<std::string> AliasTarget(zip_t* archive, const explorerMember& member) {
  if (member.declared > kExplorerMaxAlias) return base::Fail(ErrExplorerAliasRejected);
  ZipFile file(zip_fopen_index(archive, member.index, 0));
  if (!file) return base::Fail(ErrExplorerAliasUnavailable);
  // One byte more than the limit bounds the read even when the member holds more than it declares;
  // a target that long matches none of the accepted ones.
  std::string target(kExplorerMaxAlias + 1, '\0');
  size_t filled = 0;
  while (filled < target.size()) {
    const zip_int64_t got = zip_fread(file.get(), target.data() + filled, target.size() - filled);
    if (got < 0) return base::Fail(ErrExplorerAliasRejected);
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
  if (zip_fclose(file.release()) != 0) return base::Fail(ErrExplorerAliasRejected);
  target.resize(filled);
  if (!validExplorerAlias(member.name, target)) return base::Fail(ErrExplorerAliasRejected);
  return target;
}

base::Result<explorerArchiveIndex> IndexOpened(const base::Context& ctx, zip_t* archive) {
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  if (count < 1 || static_cast<uint64_t>(count) > kExplorerMaxMembers) {
    return base::Fail(ErrExplorerArchiveRejected);
  }
  explorerArchiveIndex index;
  std::set<std::string, std::less<>> names;
  uint64_t expansion = 0;
  bool executable = false;
  for (uint64_t i = 0; i < static_cast<uint64_t>(count); ++i) {
    if (base::Status live = Ended(ctx); !live) return base::Fail(live.error());
    base::Result<explorerMember> member = MemberOf(archive, i);
    if (!member) return base::Fail(member.error());
    // Names are compared after the trailing slash is gone, so "x/" and "x" count as the same
    // member.
    if (!names.insert(member->name).second) return base::Fail(ErrExplorerPathRejected);
    if (member->kind == explorerMember::Kind::kAlias) {
      base::Result<std::string> target = AliasTarget(archive, *member);
      if (!target) return base::Fail(target.error());
      index.aliases[member->name] = std::move(*target);
    }
    // The sum cannot slip past the limit by wrapping around: it is at most kExplorerMaxExpansion
    // before the addition, and a member large enough to overflow it fails the first test below.
    expansion += member->declared;
    if (member->declared > kExplorerMaxMember || expansion > kExplorerMaxExpansion) {
      return base::Fail(ErrExplorerExpansionRejected);
    }
    // Only the name is looked at here; the execute bit is tested on the unpacked copy by check().
    executable |= member->name == kExplorerExecutable;
    index.members.push_back(std::move(*member));
  }
  if (!executable) return base::Fail(ErrExplorerExecutableMissing);
  return index;
}

// Creates `relative` below `root` one element at a time, mode 0700, refusing anything on the way
// that is not a directory.
bool MakeDirectories(const fs::path& root, const fs::path& relative) {
  fs::path made = root;
  for (const fs::path& part : relative) {
    made /= part;
    struct stat st;
    // An existing directory is fine, as members share parents. lstat does not follow links, so a
    // link standing in the way fails S_ISDIR instead of leading the path elsewhere.
    if ((::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) || ::lstat(made.c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode)) {
      return false;
    }
  }
  return true;
}

base::Result<explorerDigest> CopyMember(zip_t* archive, const explorerMember& member,
                                        const fs::path& path) {
  ZipFile file(zip_fopen_index(archive, member.index, 0));
  if (!file) return base::Fail(ErrExplorerMemberOpenUnavailable);
  // O_EXCL makes an existing file an error, so a member is written only to a file created here.
  base::UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            member.executable ? 0700 : 0600));
  if (!out.valid()) return base::Fail(ErrExplorerMemberUnavailable);
  primitives::Sha256Hasher hasher;
  std::vector<uint8_t> buffer(64 * 1024);
  uint64_t copied = 0;
  bool failed = false;
  // One byte past the declared size is enough to tell a member that holds more than it says.
  while (copied <= member.declared) {
    // With 100 declared, the first read asks for at most 101 bytes. After exactly 100 the next
    // asks for 1 and must get 0; a 101st byte ends the loop with `copied` unequal to the declared
    // size.
    const uint64_t want = std::min<uint64_t>(buffer.size(), member.declared + 1 - copied);
    const zip_int64_t got = zip_fread(file.get(), buffer.data(), want);
    if (got < 0) failed = true;
    if (got <= 0) break;
    const base::ByteSpan piece(buffer.data(), static_cast<size_t>(got));
    hasher.Update(piece);
    // write may take only part of the piece, so the rest is offered again until nothing is left.
    for (size_t written = 0; written < piece.size();) {
      const ssize_t n = ::write(out.get(), piece.data() + written, piece.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return base::Fail(ErrExplorerMemberDamaged);
      written += static_cast<size_t>(n);
    }
    copied += static_cast<uint64_t>(got);
  }
  if (zip_fclose(file.release()) != 0) failed = true;
  // A write error can surface as late as close, so its result counts as well.
  if (::close(out.Release()) != 0) failed = true;
  if (failed || copied != member.declared) return base::Fail(ErrExplorerMemberDamaged);
  return hasher.Final();
}

// The second pass, into the directory that the caller removes on failure.
base::Status Unpack(const base::Context& ctx, zip_t* archive, const explorerArchiveIndex& index,
                    explorerBundle& bundle) {
  const fs::path root = bundle.directory;
  for (const explorerMember& member : index.members) {
    if (base::Status live = Ended(ctx); !live) return live;
    const fs::path path = root / member.name;
    // Links wait for the loop below, so that no directory or file of this loop is created through
    // one.
    if (member.kind == explorerMember::Kind::kAlias) continue;
    const bool directory = member.kind == explorerMember::Kind::kDirectory;
    if (!MakeDirectories(root,
                         directory ? fs::path(member.name) : fs::path(member.name).parent_path())) {
      return base::Fail(ErrExplorerDirectoryUnavailable);
    }
    if (member.kind == explorerMember::Kind::kDirectory) continue;
    base::Result<explorerDigest> digest = CopyMember(archive, member, path);
    if (!digest) return base::Fail(digest.error());
    bundle.digests[member.name] = *digest;
  }
  for (const auto& [name, target] : index.aliases) {
    const fs::path path = root / name;
    if (!MakeDirectories(root, fs::path(name).parent_path())) {
      return base::Fail(ErrExplorerAliasDirectoryUnavailable);
    }
    int linked;
    do {
      linked = ::symlink(target.c_str(), path.c_str());
    } while (linked != 0 && errno == EINTR);
    if (linked != 0) return base::Fail(ErrExplorerAliasUnavailable);
    bundle.aliases[name] = target;
  }
  // Whatever check() finds, an ended context included, is reported as this one error.
  if (!bundle.check(ctx)) return base::Fail(ErrExplorerExecutableRejected);
  return {};
}

}  // namespace

bool validExplorerAlias(std::string_view name, std::string_view target) {
  if (!name.starts_with(kFrameworksPrefix)) return false;
  const std::string_view rest = name.substr(kFrameworksPrefix.size());
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view framework = rest.substr(0, slash);
  const std::string_view inner = rest.substr(slash + 1);
  if (framework != "App.framework" && framework != kEngineFramework) return false;
  // Drops the 10 characters of ".framework": "App.framework" leaves "App", whose link must then
  // read exactly "Versions/Current/App".
  const std::string_view base_name = framework.substr(0, framework.size() - 10);
  if (inner == "Versions/Current") return target == "A";
  for (std::string_view linked : {base_name, std::string_view("Resources"),
                                  std::string_view("Headers"), std::string_view("Modules")}) {
    if (inner == linked) return target == std::string("Versions/Current/") + std::string(linked);
  }
  return false;
}

base::Result<explorerArchiveIndex> indexExplorerArchive(const base::Context& ctx,
                                                        base::ByteSpan archive) {
  if (ctx.Done() || archive.empty() || archive.size() > kExplorerMaxArchive) {
    return base::Fail(ErrExplorerArchiveUnavailable);
  }
  ZipArchive opened = OpenArchive(archive);
  if (!opened) return base::Fail(ErrExplorerArchiveRejected);
  return IndexOpened(ctx, opened.get());
}

base::Result<explorerBundle> unpackExplorerBundle(const base::Context& ctx,
                                                  base::ByteSpan archive) {
  if (ctx.Done() || archive.empty() || archive.size() > kExplorerMaxArchive) {
    return base::Fail(ErrExplorerArchiveUnavailable);
  }
  ZipArchive opened = OpenArchive(archive);
  if (!opened) return base::Fail(ErrExplorerArchiveRejected);
  // The whole index is accepted before a directory exists, so a refused archive leaves nothing on
  // disk to remove.
  base::Result<explorerArchiveIndex> index = IndexOpened(ctx, opened.get());
  if (!index) return base::Fail(index.error());

  std::error_code ec;
  std::string pattern =
      (fs::temp_directory_path(ec) / (std::string(kExplorerDirectoryPrefix) + "XXXXXX")).string();
  // mkdtemp replaces the X characters inside `pattern` itself and creates the directory with mode
  // 0700.
  if (ec || ::mkdtemp(pattern.data()) == nullptr) return base::Fail(ErrExplorerOwnerUnavailable);
  explorerBundle bundle{.directory = pattern};
  if (base::Status unpacked = Unpack(ctx, opened.get(), *index, bundle); !unpacked) {
    bundle.Remove();
    return base::Fail(unpacked.error());
  }
  return bundle;
}

base::Status explorerBundle::check(const base::Context& ctx) const {
  if (directory.empty()) return base::Fail(ErrExplorerOwnerUnavailable);
  if (base::Status live = Ended(ctx); !live) return live;
  std::error_code ec;
  // Links in the path to the directory are resolved first, because the alias targets below are
  // compared in resolved form.
  const fs::path root = fs::canonical(directory, ec);
  if (ec) return base::Fail(ErrExplorerOwnerUnavailable);
  // The final slash keeps a sibling such as "/t/ab" from passing as being inside "/t/a".
  const std::string inside = root.string() + "/";
  for (const auto& [name, target] : aliases) {
    const fs::path path = root / name;
    std::error_code read_error;
    if (fs::read_symlink(path, read_error).string() != target || read_error) {
      return base::Fail(ErrExplorerAliasChanged);
    }
    std::error_code resolve_error;
    const fs::path resolved = fs::canonical(path, resolve_error);
    // The link's own text may be unchanged while a directory on its way was replaced, so the place
    // it finally reaches is tested too. A link that leads to nothing fails here as well.
    if (resolve_error || !resolved.string().starts_with(inside)) {
      return base::Fail(ErrExplorerAliasEscaped);
    }
  }
  for (const auto& [name, digest] : digests) {
    if (base::Status live = Ended(ctx); !live) return live;
    bool unopened = false;
    std::optional<mediaFileDigest> found =
        digestRegularFile(root / name, kExplorerMaxMember, &unopened);
    if (unopened) return base::Fail(ErrExplorerMemberUnavailable);
    // An empty `found` also differs from the recorded digest, so a file that opened but could not
    // be digested counts as changed.
    if (found != digest) return base::Fail(ErrExplorerMemberChanged);
  }
  struct stat st;
  if (::lstat((root / kExplorerExecutable).c_str(), &st) != 0 || (st.st_mode & S_IXUSR) == 0) {
    return base::Fail(ErrExplorerNotExecutable);
  }
  return {};
}

void explorerBundle::Remove() {
  if (directory.empty()) return;
  std::error_code ec;
  fs::remove_all(directory, ec);
  // Clearing the path makes a second Remove do nothing and a later check() fail at its first test.
  directory.clear();
  digests.clear();
  aliases.clear();
}

}  // namespace twlink
