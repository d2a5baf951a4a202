/*
 * Carries file times, permission bits and flags between the local file system, a JSON record and
 * the tar and ZIP forms of a transfer. On the sending side a file's status becomes a record, which
 * is stored as JSON in a tar header or a ZIP extra field. On the receiving side the tar header's
 * own fields are the starting point and the JSON record overrides them. The result is then applied
 * to the entry through descriptors, times first and mode last, with problems collected as
 * warnings.
 */
#include "stream-tools/internal/filetransfer/metadata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "base/jsonrecord/record.h"
#include "stream-tools/internal/readonlyfs/system_error.h"

namespace filetransfer {
namespace {

const base::Error& ErrBadMetadata = base::Sentinel("invalid file metadata record");

// Microseconds, as the descriptor call of the platform this format came from sets them.
struct timespec ToMicroTimespec(const Time& time) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(time.seconds);
  // Integer division cuts instead of rounding: 123456789 ns becomes 123456000 ns.
  ts.tv_nsec = static_cast<long>(time.nanoseconds / 1000 * 1000);
  return ts;
}

}  // namespace

// Written straight to text: the record holds times, a number and flags, whose text both writers
// give alike, and building a tree first cost a sender of small files a fifth of its time.
std::string MetadataJson(const Metadata& metadata) {
  return jsonrecord::WriteConventional(metadata);
}

base::Status DecodeMetadataJson(std::string_view text, Metadata& base) {
  // Decoding starts from a copy of the caller's values, so keys missing from the text keep them
  // and a failure half-way through changes nothing.
  Metadata record = base;
  if (!jsonrecord::ReadLenient(text, record)) return base::Fail(ErrBadMetadata);
  base = record;
  return base::Ok();
}

base::Bytes MetadataZipExtra(const Metadata& metadata) {
  const std::string json = MetadataJson(metadata);
  base::Bytes out;
  out.reserve(4 + json.size());
  // Low byte first: identifier 0x5457 is written as 57 54, and a text of 300 bytes (0x012c) has
  // the length bytes 2c 01.
  out.push_back(static_cast<uint8_t>(kMetadataZipExtraId & 0xff));
  out.push_back(static_cast<uint8_t>(kMetadataZipExtraId >> 8));
  out.push_back(static_cast<uint8_t>(json.size() & 0xff));
  out.push_back(static_cast<uint8_t>((json.size() >> 8) & 0xff));
  out.insert(out.end(), json.begin(), json.end());
  return out;
}

std::tuple<Time, Time, bool> nativeMetadata(const std::string& path, const struct stat& info) {
  Time created;
  const Time accessed = Time::Local(info.st_atim.tv_sec, info.st_atim.tv_nsec);
  struct statx sx;
  // A path with a NUL inside would be cut short by c_str() and could name another file. When the
  // call is skipped or fails, the creation time stays unset and no error is reported.
  if (!path.empty() && path.find('\0') == std::string::npos &&
      ::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) == 0 &&
      (sx.stx_mask & STATX_BTIME) != 0) {
    // Reached only when the kernel marked the birth time as filled in; a successful statx alone
    // does not promise that.
    created = Time::Local(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
  }
  return {created, accessed, false};
}

Metadata metadataFor(const std::string& path, const struct stat& info) {
  Metadata metadata;
  metadata.modified = Time::Local(info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
  // Set-user-ID, set-group-ID and sticky bits are dropped: 04755 is recorded as 0755.
  metadata.mode = static_cast<uint32_t>(info.st_mode & 0777);
  // Read-only means that nobody has a write bit: 0444 counts, 0644 does not.
  metadata.read_only = (info.st_mode & 0222) == 0;
  std::tie(metadata.created, metadata.accessed, metadata.hidden) = nativeMetadata(path, info);
  return metadata;
}

// One statx supplies both results, so record and status describe the same entry even if the name
// is replaced meanwhile. Keep the record's rules in step with metadataFor, since the JSON texts
// are compared.
base::Result<std::pair<Metadata, struct stat>> metadataAt(int dir, const std::string& leaf) {
  struct statx sx;
  if (::statx(dir, leaf.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
    return base::Fail(readonlyfs::SystemFailure(errno));
  }
  struct stat info {};
  info.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  info.st_ino = sx.stx_ino;
  info.st_mode = sx.stx_mode;
  info.st_nlink = sx.stx_nlink;
  info.st_uid = sx.stx_uid;
  info.st_gid = sx.stx_gid;
  info.st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
  info.st_size = static_cast<off_t>(sx.stx_size);
  info.st_blksize = sx.stx_blksize;
  info.st_blocks = static_cast<blkcnt_t>(sx.stx_blocks);
  info.st_atim = {sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec};
  info.st_mtim = {sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
  info.st_ctim = {sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec};
  // The hidden flag keeps its default of false, as nativeMetadata also reports it.
  Metadata metadata;
  metadata.modified = Time::Local(info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
  metadata.mode = static_cast<uint32_t>(info.st_mode & 0777);
  metadata.read_only = (info.st_mode & 0222) == 0;
  metadata.accessed = Time::Local(info.st_atim.tv_sec, info.st_atim.tv_nsec);
  if ((sx.stx_mask & STATX_BTIME) != 0) {
    metadata.created = Time::Local(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
  }
  return std::make_pair(metadata, info);
}

void encodeMetadata(TarHeader& header, const Metadata& metadata) {
  header.pax[std::string(kMetadataPaxKey)] = MetadataJson(metadata);
  header.accessed = metadata.accessed;
}

Metadata decodeMetadata(const TarHeader& header) {
  Metadata metadata;
  // Defaults from the plain header fields. They remain for every key the record leaves out, and
  // entirely when there is no usable record.
  metadata.modified = header.modified;
  metadata.accessed = header.accessed;
  metadata.mode = static_cast<uint32_t>(header.mode & 0777);
  auto record = header.pax.find(std::string(kMetadataPaxKey));
  if (record != header.pax.end() && !record->second.empty() &&
      record->second.size() <= kMaxMetadataRecord) {
    (void)DecodeMetadataJson(record->second, metadata);
  }
  return metadata;
}

// Read-only access is enough, because futimens with explicit times and fchmod depend on owning the
// file, not on a writable descriptor. It also lets folders be opened, which write access would
// not.
base::Result<base::UniqueFd> openMetadataTarget(const RootedDir& root, const std::string& path) {
  return root.OpenFile(path, O_RDONLY);
}

base::Status setFileTimes(const RootedDir& root, const std::string& path, const Time& accessed,
                          const Time& modified) {
  TW_ASSIGN_OR_RETURN(base::UniqueFd fd, openMetadataTarget(root, path));
  // futimens expects the access time first and the modification time second.
  const struct timespec times[2] = {ToMicroTimespec(accessed), ToMicroTimespec(modified)};
  if (::futimens(fd.get(), times) != 0) return base::Fail(readonlyfs::SystemFailure(errno));
  return base::Ok();
}

mode_t AppliedMode(const Metadata& metadata, mode_t umask) {
  // A read-only record with mode 0755 gives 0555. An ordinary one with mode 0666 under umask 022
  // gives 0644.
  const mode_t mode = metadata.read_only ? (metadata.mode & 0555) : (metadata.mode & 0777);
  return mode & ~umask;
}

mode_t ProcessUmask() {
  // Worked out on the first call and kept, so a later change of the process's umask is not noticed
  // here. Initialization of a local static is thread-safe.
  static const mode_t mask = [] {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      unsigned value = 0;
      // The value is octal, hence %o, and the blank in the format matches the tab after the colon:
      // "0022" gives 022.
      if (std::sscanf(line.c_str(), "Umask: %o", &value) == 1) return static_cast<mode_t>(value);
    }
    // Kernels without the status line: the mask can only be read by setting it.
    const mode_t old = ::umask(022);
    ::umask(old);
    return old;
  }();
  return mask;
}

std::vector<std::string> nativeApplyMetadata(const RootedDir& root, const std::string& path,
                                             const Metadata& metadata) {
  std::vector<std::string> warnings;
  base::Result<base::UniqueFd> fd = openMetadataTarget(root, path);
  if (!fd) {
    warnings.push_back("Metadatenziel ohne Link nicht erreichbar: " + fd.error().Message());
    return warnings;
  }
  // fchmod does not apply the umask by itself, so AppliedMode has to take those bits away.
  if (::fchmod(fd->get(), AppliedMode(metadata, ProcessUmask())) != 0) {
    warnings.push_back("Zugriffsmodus: " + readonlyfs::SystemFailure(errno).Message());
  }
  // This platform can set neither a creation time nor a hidden flag; both are left as they are.
  return warnings;
}

std::vector<std::string> applyMetadata(const RootedDir& root, const std::string& path,
                                       const Metadata& metadata) {
  std::vector<std::string> warnings;
  // A record without an access time uses the modification time for both.
  const Time& accessed = metadata.accessed.IsZero() ? metadata.modified : metadata.accessed;
  // Times go first because each step opens the entry anew for reading: a mode such as 0200, once
  // applied, could make the second open fail. A failure here does not keep the mode from being
  // set.
  if (base::Status set = setFileTimes(root, path, accessed, metadata.modified); !set) {
    warnings.push_back("Dateizeiten konnten nicht vollständig gesetzt werden: " +
                       set.error().Message());
  }
  std::vector<std::string> native = nativeApplyMetadata(root, path, metadata);
  warnings.insert(warnings.end(), native.begin(), native.end());
  return warnings;
}

std::vector<std::string> applyMetadataAt(int dir, const std::string& leaf,
                                         const Metadata& metadata) {
  std::vector<std::string> warnings;
  // O_NOFOLLOW guards only the last part of a path, so the leaf must be a single name; a slash
  // could lead through a link, and "." or ".." would name a folder other than an entry of this
  // one.
  if (leaf.empty() || leaf == "." || leaf == ".." || leaf.find('/') != std::string::npos) {
    const std::string text = readonlyfs::SystemFailure(EINVAL).Message();
    return {"Dateizeiten konnten nicht vollständig gesetzt werden: " + text,
            "Metadatenziel ohne Link nicht erreichbar: " + text};
  }
  const int fd = ::openat(dir, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // Neither step can run without the descriptor, so both warnings are given, as applyMetadata does
  // when its two opens fail.
  if (fd < 0) {
    const std::string text = readonlyfs::SystemFailure(errno).Message();
    return {"Dateizeiten konnten nicht vollständig gesetzt werden: " + text,
            "Metadatenziel ohne Link nicht erreichbar: " + text};
  }
  // Owns the descriptor from here on and closes it on return; the raw fd below is only borrowed.
  base::UniqueFd target(fd);
  const Time& accessed = metadata.accessed.IsZero() ? metadata.modified : metadata.accessed;
  const struct timespec times[2] = {ToMicroTimespec(accessed), ToMicroTimespec(metadata.modified)};
  if (::futimens(fd, times) != 0) {
    warnings.push_back("Dateizeiten konnten nicht vollständig gesetzt werden: " +
                       readonlyfs::SystemFailure(errno).Message());
  }
  // Tried even when setting the times failed, so one call can return both warnings.
  if (::fchmod(fd, AppliedMode(metadata, ProcessUmask())) != 0) {
    warnings.push_back("Zugriffsmodus: " + readonlyfs::SystemFailure(errno).Message());
  }
  return warnings;
}

}  // namespace filetransfer
