/*
 * Turns a selection into the data a Wormhole sender streams, and received data into the tar stream
 * that a paste reads. A lone file is sent through an open descriptor, while a folder or several
 * items are packed into a temporary ZIP, for which libzip pulls the file data through callbacks
 * when the archive is closed. On the receiving side a ZIP is reviewed as a whole first, and the
 * resulting map then drives the copying into the tar. Full metadata travels as JSON in a ZIP extra
 * field, beside the plain mode and time that other programs understand.
 */
#include "stream-tools/internal/fileservice/wormhole_payload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "base/quote.h"
#include "stream-tools/internal/fileservice/time.h"
#include "stream-tools/internal/filetransfer/receiver.h"
#include "stream-tools/internal/filetransfer/tar.h"
#include "stream-tools/internal/readonlyfs/system_error.h"

namespace fileservice {
namespace {

using filetransfer::Metadata;
using filetransfer::Time;

const base::Error& ErrSelectedFileChanged =
    base::Sentinel("selected file changed before Wormhole send");
const base::Error& ErrArchiveSourceChanged = base::Sentinel("selected archive source changed");
const base::Error& ErrSourceChangedDuringRead =
    base::Sentinel("archive source changed during read");
const base::Error& ErrTooManyEntries = base::Sentinel("Wormhole archive contains too many entries");
const base::Error& ErrFolderWithData = base::Sentinel("directory archive entry contains file data");
const base::Error& ErrSizeLimit = base::Sentinel("Wormhole archive exceeds size limit");
const base::Error& ErrExtraField = base::Sentinel("invalid ZIP metadata extra field");
const base::Error& ErrTwMetadata = base::Sentinel("invalid TW ZIP metadata");
const base::Error& ErrSizeDiffers =
    base::Sentinel("Wormhole archive size differs from offered size");
const base::Error& ErrParentNotFolder = base::Sentinel("archive parent is not a directory");
const base::Error& ErrImplicitFolders =
    base::Sentinel("Wormhole archive has too many implicit directories");
const base::Error& ErrEntrySize = base::Sentinel("ZIP entry size mismatch");

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::string TempDir() {
  const char* t = getenv("TMPDIR");
  std::string dir = t && *t ? t : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

std::string ZipErrorText(zip_error_t* err) { return zip_error_strerror(err); }

// One file entry of the archive being written: opened, checked and read by libzip while it writes
// the archive, so the data streams from the source to the archive file.
struct FileSource {
  // The pointers are borrowed from prepareWormholePayload and its selection, so they have to stay
  // valid until libzip has closed or discarded the archive.
  const filetransfer::RootedDir* root = nullptr;
  std::string rel;
  int64_t size = 0;
  Time modified;
  const base::Context* ctx = nullptr;
  base::UniqueFd fd;
  struct stat opened {};
  int64_t copied = 0;
  std::optional<base::Error>* first_error = nullptr;
  int64_t* total = nullptr;

  // Keeps only the first error of the archive, as later ones may be consequences: after a failed
  // Read the descriptor is gone, so Close fails too, but the cause stays. The -1 is what libzip
  // takes as failure.
  zip_int64_t Fail(base::Error err) {
    if (!*first_error) *first_error = std::move(err);
    fd.Reset();
    return -1;
  }

  zip_int64_t Open() {
    if (auto err = ctx->Err()) return Fail(*err);
    if (auto st = filetransfer::rejectSymlinkAncestors(*root, rel); !st) return Fail(st.error());
    // The name is looked up before the open, and the descriptor must then show the same device and
    // inode, so a file swapped between the two steps is refused.
    auto looked = root->Lstat(rel);
    if (!looked) return Fail(looked.error());
    auto opened_fd = root->OpenFile(rel, O_RDONLY);
    if (!opened_fd) return Fail(opened_fd.error());
    fd = std::move(*opened_fd);
    if (fstat(fd.get(), &opened) != 0) return Fail(readonlyfs::SystemFailure(errno));
    if (!S_ISREG(opened.st_mode) || opened.st_dev != looked->st_dev ||
        opened.st_ino != looked->st_ino || opened.st_size != size ||
        opened.st_mtim.tv_sec != modified.seconds ||
        opened.st_mtim.tv_nsec != modified.nanoseconds) {
      return Fail(ErrArchiveSourceChanged);
    }
    copied = 0;
    return 0;
  }

  // Returns up to `len` bytes, but not beyond the manifest size: with `size` 100 and `copied` 96,
  // a request for 8192 becomes 4. A return of 0 tells libzip that the data has ended.
  zip_int64_t Read(void* data, zip_uint64_t len) {
    if (auto err = ctx->Err()) return Fail(*err);
    int64_t want = std::min<int64_t>(static_cast<int64_t>(len), size - copied);
    if (want <= 0) return 0;
    for (;;) {
      ssize_t n = ::read(fd.get(), data, static_cast<size_t>(want));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(readonlyfs::SystemFailure(errno));
      if (n == 0) return Fail(ErrSourceChangedDuringRead);
      copied += n;
      return n;
    }
  }

  // Looks at the file once more, because a change during the copy may leave the byte count right
  // while the size or modification time has moved. Only a source that passes adds to the total.
  zip_int64_t Close() {
    struct stat again {};
    bool ok = fstat(fd.get(), &again) == 0 && again.st_size == size &&
              SameTime(again.st_mtim, opened.st_mtim) && copied == size;
    fd.Reset();
    if (!ok) return Fail(ErrSourceChangedDuringRead);
    *total += copied;
    return 0;
  }

  static zip_int64_t Callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* self = static_cast<FileSource*>(state);
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        return self->Open();
      case ZIP_SOURCE_READ:
        return self->Read(data, len);
      case ZIP_SOURCE_CLOSE:
        return self->Close();
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = static_cast<zip_uint64_t>(self->size);
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(*st);
      }
      case ZIP_SOURCE_ERROR: {
        // Our own texts travel in `first_error`; libzip only needs to know that it failed.
        auto* e = static_cast<int*>(data);
        e[0] = ZIP_ER_READ;
        e[1] = EIO;
        return 2 * sizeof(int);
      }
      case ZIP_SOURCE_FREE:
        return 0;
      // No seek command is listed, so libzip takes the data front to back; -1 ends the argument
      // list.
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                              -1);
      default:
        return -1;
    }
  }
};

base::Status SetEntryAttributes(zip_t* za, zip_uint64_t index, const Metadata& metadata,
                                bool folder) {
  // Only the permission bits and the entry type are kept. They fill the upper half of the
  // attributes: a file with mode 0644 gives 0100644, stored as 0x81A40000.
  uint32_t mode = (metadata.mode & 0777) | (folder ? S_IFDIR : S_IFREG);
  std::string json = filetransfer::MetadataJson(metadata);
  // The calls run until one fails, and zip_strerror then tells about that one. The JSON goes into
  // both the local and the central header; reviewWormholeZip reads the central copy.
  if (zip_set_file_compression(za, index, ZIP_CM_DEFLATE, 0) != 0 ||
      zip_file_set_mtime(za, index, static_cast<time_t>(metadata.modified.seconds), 0) != 0 ||
      zip_file_set_external_attributes(za, index, 0, ZIP_OPSYS_UNIX, mode << 16) != 0 ||
      zip_file_extra_field_set(za, index, filetransfer::kMetadataZipExtraId, ZIP_EXTRA_FIELD_NEW,
                               reinterpret_cast<const zip_uint8_t*>(json.data()),
                               static_cast<zip_uint16_t>(json.size()),
                               ZIP_FL_LOCAL | ZIP_FL_CENTRAL) != 0) {
    return base::Fail(std::string("zip: ") + zip_strerror(za));
  }
  return base::Ok();
}

}  // namespace

// Clearing `remove` keeps a second call from unlinking whatever has the path by then. A payload
// that streams the selected file itself is built without setting `remove`, so the user's file
// stays.
void wormholePayload::close() {
  file.Reset();
  if (remove && !path.empty()) ::unlink(path.c_str());
  remove = false;
}

base::IoResult contextReader::Read(base::MutableByteSpan out) {
  if (auto err = ctx_.Err()) return {0, *err};
  return in_.Read(out);
}

// Accepts a relative path only if cleaning leaves it unchanged, so the duplicate checks can
// compare plain strings. The same rule serves the writing and the reviewing side.
bool safeWormholeZipPath(std::string_view path) {
  if (path.empty() || path == "." || path.front() == '/' ||
      path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) {
    return false;
  }
  if (filetransfer::CleanPath(path) != path) return false;
  if (path == ".." || path.rfind("../", 0) == 0) return false;
  // Elements are slashes plus one: "a/b/c" has 3. A path with 127 slashes is the deepest accepted.
  size_t elements = 1;
  for (char c : path) elements += c == '/';
  return elements <= 128;
}

base::Result<wormholePayload> prepareWormholePayload(const base::Context& ctx,
                                                     const filetransfer::SelectionSource& source) {
  const auto& items = source.items();
  wormholePayload payload;
  if (items.size() == 1 && !S_ISDIR(items[0].info.st_mode)) {
    const auto& item = items[0];
    TW_ASSIGN_OR_RETURN(base::UniqueFd fd, item.root.OpenFile(item.relative, O_RDONLY));
    struct stat st {};
    // The descriptor itself is compared with what was recorded at selection time, so a file
    // replaced, resized or rewritten since then is refused before it is offered.
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != item.info.st_dev ||
        st.st_ino != item.info.st_ino || st.st_size != item.info.st_size ||
        !SameTime(st.st_mtim, item.info.st_mtim)) {
      return base::Fail(ErrSelectedFileChanged);
    }
    payload.file = std::move(fd);
    payload.name = item.offer.name;
    payload.total = st.st_size;
    payload.entries = 1;
    payload.metadata = item.manifest.at(0).metadata;
    return payload;
  }

  std::string tmpl = TempDir() + "/tw-wormhole-send-XXXXXX.zip";
  // 4 is the length of the suffix ".zip", which mkstemps leaves alone while it fills in the X
  // characters before it.
  int fd = mkstemps(tmpl.data(), 4);
  if (fd < 0) return base::Fail(readonlyfs::SystemFailure(errno));
  ::close(fd);
  payload.path = tmpl;
  payload.remove = true;
  payload.folder = true;
  if (items.size() == 1) {
    payload.name = items[0].offer.name;
    payload.metadata = items[0].manifest.at(0).metadata;
  } else {
    payload.name = kWormholeSelectionName;
    payload.metadata.mode = 0755;
    payload.metadata.modified = NowLocal();
  }

  int zerr = 0;
  // ZIP_TRUNCATE makes libzip start a new archive instead of reading the empty file that mkstemps
  // left as one.
  zip_t* za = zip_open(payload.path.c_str(), ZIP_TRUNCATE, &zerr);
  if (za == nullptr) {
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    std::string text = ZipErrorText(&e);
    zip_error_fini(&e);
    return base::Fail("zip: " + text);
  }
  std::optional<base::Error> first_error;
  // Holds the callback states until after zip_close, since libzip keeps raw pointers to them and
  // reads the data only then.
  std::vector<std::unique_ptr<FileSource>> sources;
  std::set<std::string> used;
  int64_t total = 0;
  auto fail = [&](base::Error err) -> base::Result<wormholePayload> {
    zip_discard(za);
    return base::Fail(std::move(err));
  };
  for (const auto& item : items) {
    for (const auto& entry : item.manifest) {
      if (auto err = ctx.Err()) return fail(*err);
      std::string name;
      if (items.size() == 1) {
        // The folder itself gets no entry when it is the only item, as the payload name stands for
        // it. File `a.txt` in `Mappe` is stored as "a.txt" here, but as "Mappe/a.txt" among
        // several items.
        if (entry.path == ".") continue;
        name = entry.path;
      } else {
        name = entry.path == "." ? item.offer.name : item.offer.name + "/" + entry.path;
      }
      // Two items that offer the same name would merge at the receiver, so the set refuses the
      // second.
      if (!safeWormholeZipPath(name) || !used.insert(name).second) {
        return fail(base::Error("ambiguous or unsafe archive entry: " + name));
      }
      zip_int64_t index;
      if (entry.directory) {
        index = zip_dir_add(za, name.c_str(), ZIP_FL_ENC_UTF_8);
      } else {
        auto src = std::make_unique<FileSource>();
        src->root = &item.root;
        src->rel = entry.path == "." ? item.relative : item.relative + "/" + entry.path;
        src->size = entry.size;
        src->modified = entry.metadata.modified;
        src->ctx = &ctx;
        src->first_error = &first_error;
        src->total = &total;
        zip_source_t* zs = zip_source_function(za, &FileSource::Callback, src.get());
        if (zs == nullptr) return fail(base::Error(std::string("zip: ") + zip_strerror(za)));
        index = zip_file_add(za, name.c_str(), zs, ZIP_FL_ENC_UTF_8);
        // On success libzip takes over the zip_source_t and frees it with the archive; only a
        // failed add leaves it to be freed here.
        if (index < 0) zip_source_free(zs);
        sources.push_back(std::move(src));
      }
      if (index < 0) return fail(base::Error(std::string("zip: ") + zip_strerror(za)));
      if (auto st = SetEntryAttributes(za, static_cast<zip_uint64_t>(index), entry.metadata,
                                       entry.directory);
          !st) {
        return fail(st.error());
      }
      ++payload.entries;
    }
  }
  // The callbacks run inside zip_close, so source errors surface here. `first_error` is preferred
  // because libzip knows only a general read error, and the text is copied before zip_discard
  // frees it.
  if (zip_close(za) != 0) {
    std::string text = zip_strerror(za);
    zip_discard(za);
    if (first_error) return base::Fail(*first_error);
    return base::Fail("zip: " + text);
  }
  if (first_error) return base::Fail(*first_error);
  // This is the sum of uncompressed source bytes and not the size of the ZIP file;
  // reviewWormholeZip compares the same kind of sum with `expected`.
  payload.total = total;
  // libzip wrote the archive under a new name and moved it here, so the file is opened now.
  payload.file.Reset(::open(payload.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!payload.file) return base::Fail(readonlyfs::SystemFailure(errno));
  return payload;
}

// Checks names, types, sizes and metadata of the whole archive without unpacking data, then adds
// the folders that paths only imply. The map is sorted, so a folder comes before its content, "a"
// before "a/b".
base::Result<std::map<std::string, wormholeZipEntry>> reviewWormholeZip(int fd, int64_t expected) {
  // zip_fdopen takes over the descriptor it is given, so it gets a duplicate and the caller's
  // stays open. Duplicates share one file offset, hence the seek to the start.
  int dup_fd = dup(fd);
  if (dup_fd < 0) return base::Fail(readonlyfs::SystemFailure(errno));
  lseek(dup_fd, 0, SEEK_SET);
  int zerr = 0;
  zip_t* za = zip_fdopen(dup_fd, ZIP_RDONLY, &zerr);
  if (za == nullptr) {
    ::close(dup_fd);
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    std::string text = ZipErrorText(&e);
    zip_error_fini(&e);
    if (zerr == ZIP_ER_INCONS) return base::Fail(ErrExtraField);
    return base::Fail("zip: " + text);
  }
  std::unique_ptr<zip_t, decltype(&zip_discard)> owned(za, zip_discard);
  zip_int64_t count = zip_get_num_entries(za, 0);
  if (count > kWormholeMaxEntries) return base::Fail(ErrTooManyEntries);
  std::map<std::string, wormholeZipEntry> out;
  int64_t sum = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    if (zip_stat_index(za, i, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) {
      return base::Fail(std::string("zip: ") + zip_strerror(za));
    }
    std::string name = st.name;
    // Keys lose the trailing slash, so "x" and "x/" count as duplicates below. A folder may also
    // be marked by its Unix type bits alone.
    bool folder = !name.empty() && name.back() == '/';
    std::string path = folder ? name.substr(0, name.size() - 1) : name;
    if (!safeWormholeZipPath(path)) {
      return base::Fail("unsafe Wormhole archive path: " + base::Quote(name));
    }
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    uint32_t mode = 0;
    if (zip_file_get_external_attributes(za, i, 0, &opsys, &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX) {
      mode = attributes >> 16;
    }
    uint32_t type = mode & S_IFMT;
    if (type == S_IFDIR) folder = true;
    // Type 0 is let through because an archive need not record Unix modes; symbolic links, devices
    // and other types are refused.
    if (type != 0 && type != S_IFDIR && type != S_IFREG) {
      return base::Fail("links and special archive entries are not accepted: " + name);
    }
    if (out.contains(path)) return base::Fail("duplicate Wormhole archive path: " + path);
    int64_t size = (st.valid & ZIP_STAT_SIZE) ? static_cast<int64_t>(st.size) : 0;
    if (folder && size != 0) return base::Fail(ErrFolderWithData);
    // Comparing with the remaining room avoids an overflow of `sum + size`. With a limit of 10 and
    // 7 used, a size of 4 is refused since 4 > 3; a size above the signed range turns negative and
    // is caught first.
    if (size < 0 || size > kWormholeMaxBytes - sum) return base::Fail(ErrSizeLimit);
    Metadata record;
    record.mode = mode & 0777;
    if (record.mode == 0) record.mode = folder ? 0755 : 0644;
    record.modified = (st.valid & ZIP_STAT_MTIME) ? Time::Local(st.mtime, 0) : NowLocal();
    zip_int16_t fields = zip_file_extra_fields_count(za, i, ZIP_FL_CENTRAL);
    if (fields < 0) return base::Fail(ErrExtraField);
    for (zip_int16_t f = 0; f < fields; ++f) {
      zip_uint16_t id = 0, len = 0;
      const zip_uint8_t* data = zip_file_extra_field_get(za, i, f, &id, &len, ZIP_FL_CENTRAL);
      if (data == nullptr) return base::Fail(ErrExtraField);
      // Fields of other programs are skipped. One with this id must be at most 4096 bytes and
      // decode, or the whole archive is refused.
      if (id != filetransfer::kMetadataZipExtraId) continue;
      if (len > 4096 || !filetransfer::DecodeMetadataJson(
                            std::string_view(reinterpret_cast<const char*>(data), len), record)) {
        return base::Fail(ErrTwMetadata);
      }
    }
    out[path] = wormholeZipEntry{static_cast<uint64_t>(i), folder, record, size};
    sum += size;
  }
  // This compares declared sizes; wormholeArchiveFetch checks the real length of each file entry
  // while copying.
  if (sum != expected) return base::Fail(ErrSizeDiffers);
  std::vector<std::string> paths;
  for (const auto& [path, entry] : out) paths.push_back(path);
  for (const std::string& path : paths) {
    for (size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0;
         slash = path.rfind('/', slash - 1)) {
      std::string parent = path.substr(0, slash);
      auto it = out.find(parent);
      if (it == out.end()) {
        Metadata record;
        record.mode = 0755;
        record.modified = NowLocal();
        // UINT64_MAX marks a folder with no entry in the archive; the index is not used, since
        // folders are not opened.
        out[parent] = wormholeZipEntry{UINT64_MAX, true, record, 0};
      } else if (!it->second.folder) {
        return base::Fail(ErrParentNotFolder);
      }
      if (slash == 0) break;
    }
  }
  // Counted again, because implied folders come on top: one path of 128 elements can add 127.
  if (static_cast<int64_t>(out.size()) > kWormholeMaxEntries) return base::Fail(ErrImplicitFolders);
  return out;
}

namespace {

class ZipEntryReader : public base::Reader {
 public:
  explicit ZipEntryReader(zip_file_t* file) : file_(file) {}
  base::IoResult Read(base::MutableByteSpan out) override {
    zip_int64_t n = zip_fread(file_, out.data(), out.size());
    if (n < 0) {
      return {0, base::Error(std::string("zip: ") + zip_error_strerror(zip_file_get_error(file_)))};
    }
    if (n == 0) return {0, base::ErrEOF};
    return {n, std::nullopt};
  }

 private:
  zip_file_t* file_;
};

class FdReader : public base::Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  base::IoResult Read(base::MutableByteSpan out) override {
    for (;;) {
      ssize_t n = ::read(fd_, out.data(), out.size());
      if (n > 0) return {n, std::nullopt};
      if (n == 0) return {0, base::ErrEOF};
      if (errno != EINTR) return {0, readonlyfs::SystemFailure(errno)};
    }
  }

 private:
  int fd_;
};

// Copies at most `limit` bytes; returns the count.
base::Result<int64_t> CopyAtMost(base::Reader& in, filetransfer::TarWriter& tar, int64_t limit) {
  std::vector<uint8_t> buf(64 * 1024);
  int64_t copied = 0;
  while (copied < limit) {
    size_t want = static_cast<size_t>(std::min<int64_t>(buf.size(), limit - copied));
    base::IoResult r = in.Read(base::MutableByteSpan(buf.data(), want));
    if (r.count > 0) {
      TW_RETURN_IF_ERROR(tar.Write(base::ByteSpan(buf.data(), static_cast<size_t>(r.count))));
      copied += r.count;
    }
    if (r.err) {
      // An early end is no error here; callers compare the returned count with the size they
      // expect.
      if (base::Is(*r.err, base::ErrEOF)) break;
      return base::Fail(*r.err);
    }
  }
  return copied;
}

filetransfer::TarHeader HeaderFor(const std::string& name, const Metadata& record, bool folder,
                                  int64_t size) {
  filetransfer::TarHeader h;
  h.name = name;
  h.mode = record.mode & 0777;
  h.modified = record.modified;
  h.type = folder ? filetransfer::TarHeader::kTypeDirectory : filetransfer::TarHeader::kTypeRegular;
  h.size = folder ? 0 : size;
  filetransfer::encodeMetadata(h, record);
  return h;
}

}  // namespace

// The returned function copies `metadata` but holds `fd` as a plain number, so the descriptor must
// stay open until the function has run. Its tar stream has a "payload" root for both a file and a
// folder.
filetransfer::FetchFunc wormholeArchiveFetch(Metadata metadata, int64_t uncompressed, bool folder,
                                             int fd) {
  return [metadata, uncompressed, folder, fd](
             const base::Context& ctx, const std::string&,
             base::Writer& writer) -> base::Result<filetransfer::Result> {
    filetransfer::countingWriter counting(writer);
    filetransfer::TarWriter tar(counting);
    int64_t entries = 1;
    auto body = [&]() -> base::Status {
      if (!folder) {
        if (lseek(fd, 0, SEEK_SET) < 0) return base::Fail(readonlyfs::SystemFailure(errno));
        TW_RETURN_IF_ERROR(tar.WriteHeader(HeaderFor("payload", metadata, false, uncompressed)));
        FdReader raw(fd);
        contextReader in(raw, ctx);
        TW_ASSIGN_OR_RETURN(int64_t copied, CopyAtMost(in, tar, uncompressed));
        if (copied != uncompressed) return base::Fail(ErrEntrySize);
        return base::Ok();
      }
      // The review ends before the first tar header is written, so a refused archive yields no
      // entries at all.
      TW_ASSIGN_OR_RETURN(auto reviewed, reviewWormholeZip(fd, uncompressed));
      TW_RETURN_IF_ERROR(tar.WriteHeader(HeaderFor("payload", metadata, true, 0)));
      int dup_fd = dup(fd);
      if (dup_fd < 0) return base::Fail(readonlyfs::SystemFailure(errno));
      int zerr = 0;
      zip_t* za = zip_fdopen(dup_fd, ZIP_RDONLY, &zerr);
      if (za == nullptr) {
        ::close(dup_fd);
        return base::Fail("zip: cannot reopen received archive");
      }
      std::unique_ptr<zip_t, decltype(&zip_discard)> owned(za, zip_discard);
      for (const auto& [path, entry] : reviewed) {
        if (auto err = ctx.Err()) return base::Fail(*err);
        TW_RETURN_IF_ERROR(tar.WriteHeader(
            HeaderFor("payload/" + path, entry.metadata, entry.folder, entry.size)));
        ++entries;
        if (entry.folder) continue;
        zip_file_t* file = zip_fopen_index(za, entry.index, 0);
        if (file == nullptr) return base::Fail(std::string("zip: ") + zip_strerror(za));
        ZipEntryReader raw(file);
        contextReader in(raw, ctx);
        // One byte more than declared is allowed so that surplus data is noticed: with 10 declared
        // and 12 present, up to 11 bytes are asked for, which does not equal 10.
        auto copied = CopyAtMost(in, tar, entry.size + 1);
        int closed = zip_fclose(file);
        if (!copied) return base::Fail(copied.error());
        if (closed != 0) {
          zip_error_t e;
          zip_error_init_with_code(&e, closed);
          std::string text = zip_error_strerror(&e);
          zip_error_fini(&e);
          return base::Fail("zip: " + text);
        }
        if (*copied != entry.size) return base::Fail(ErrEntrySize);
      }
      return base::Ok();
    };
    base::Status st = body();
    // The tar writer is closed after a failure as well, but the body's error is reported first,
    // since one from closing may only follow from it.
    base::Status closed = tar.Close();
    if (!st) return base::Fail(st.error());
    if (!closed) return base::Fail(closed.error());
    return counting.Summary(entries);
  };
}

}  // namespace fileservice
