/*
 * Keeps each session as one encrypted file in an owner-only folder. Opening a store records the
 * folder's resolved path, device and inode, and later operations compare them before touching a
 * file. Save validates, derives a key, seals and hands the text to atomicWrite; Load reads,
 * parses, derives the key again and opens the ciphertext. List, and Save when it looks up an
 * earlier creation time, read metadata without a passphrase; only Load checks it against the
 * cipher's tag.
 */
#include "companion-e2ee/linkstore/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "base/encoding.h"
#include "base/io.h"
#include "base/primitives/aead.h"
#include "base/quote.h"
#include "base/random.h"
#include "base/unique_fd.h"
#include "companion-e2ee/linkstore/envelope.h"

namespace linkstore {
namespace {

constexpr std::string_view kSuffix = ".twsession";

base::Error unsafe(std::string_view detail) {
  return base::Wrap("%w: " + std::string(detail), ErrUnsafePath);
}
// "op: %w" around the platform's errno.
base::Error failed(std::string_view op, int err = errno) {
  // The default argument reads errno at the moment of the call, so call this right after the
  // failing operation, before anything else can change errno.
  return base::Wrap(std::string(op) + ": %w", base::ErrnoError(err));
}

std::string_view trim(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Creates each missing folder of an absolute path with mode 0700.
bool mkdirAll(const std::string& path) {
  // Starts at 1 to skip the leading slash. For "/a/b" it stops at 2 and 4, creating "/a" and then
  // "/a/b".
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    std::string prefix = path.substr(0, at);
    if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  // EEXIST above also covers a plain file of that name, so the last component is checked to be a
  // folder. errno is set by hand because the caller reports it.
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  return true;
}

base::Status writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno, so EIO stands in for it.
    if (n <= 0) return base::Fail(failed("write atomic save", n < 0 ? errno : EIO));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

}  // namespace

base::Result<std::unique_ptr<Store>> Store::Open(std::string_view path) {
  return open(path, continuous::SystemWallClock(), Argon2idDerivation());
}

base::Result<std::unique_ptr<Store>> Store::OpenForTesting(std::string_view path,
                                                           continuous::WallClock& clock,
                                                           KeyDerivation& kdf) {
  return open(path, clock, kdf);
}

base::Result<std::unique_ptr<Store>> Store::open(std::string_view path,
                                                 continuous::WallClock& clock, KeyDerivation& kdf) {
  std::string_view trimmed = trim(path);
  if (trimmed.empty()) return base::Fail(unsafe("empty root"));
  // The system calls take C strings, so a NUL would silently cut the path short.
  if (trimmed.find('\0') != std::string_view::npos) return base::Fail(unsafe("invalid argument"));
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(std::string(trimmed), ec);
  if (ec) return base::Fail(unsafe(ec.message()));
  // Normalizing keeps a trailing slash, which is removed next: lstat on "/a/link/" would follow
  // the link and miss the symlink check below.
  std::string abs = absolute.lexically_normal().string();
  while (abs.size() > 1 && abs.back() == '/') abs.pop_back();

  struct stat st;
  // Only the last component may not be a symlink; links higher up are resolved by realpath. A root
  // that doesn't exist yet is fine and gets created.
  if (lstat(abs.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return base::Fail(unsafe("store root is a symlink"));
  } else if (errno != ENOENT) {
    return base::Fail(failed("inspect store root"));
  }
  if (!mkdirAll(abs)) return base::Fail(failed("create store root"));
  // The folder may have existed with a wider mode, and the umask can narrow the mode given to
  // mkdir.
  if (chmod(abs.c_str(), 0700) != 0) return base::Fail(failed("protect store root"));
  std::unique_ptr<char, decltype(&free)> resolved(realpath(abs.c_str(), nullptr), &free);
  if (!resolved) return base::Fail(failed("resolve store root"));
  std::string root = resolved.get();
  if (lstat(root.c_str(), &st) != 0) return base::Fail(failed("inspect store root"));
  if (!S_ISDIR(st.st_mode)) return base::Fail(unsafe("store root is not a directory"));
  // Read back because some file systems accept chmod without applying it.
  if ((st.st_mode & 0777) != 0700) {
    char octal[8];
    std::snprintf(octal, sizeof(octal), "%04o", static_cast<unsigned>(st.st_mode & 0777));
    return base::Fail(unsafe(std::string("store root permissions are ") + octal));
  }
  return std::unique_ptr<Store>(new Store(root, st.st_dev, st.st_ino, clock, kdf));
}

// Repeated before file access because the folder can be replaced or its mode changed while the
// store is open.
base::Status Store::checkRoot() const {
  struct stat st;
  if (lstat(root_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev != dev_ ||
      st.st_ino != ino_ || (st.st_mode & 0777) != 0700) {
    return base::Fail(ErrUnsafePath);
  }
  return base::Ok();
}

// The ID is validated before it goes into a path. lstat looks at the entry itself, so a symlink is
// refused as not being a regular file.
base::Result<Store::SessionFile> Store::inspect(std::string_view id) const {
  if (!ValidID(id)) return base::Fail(invalid("invalid ID"));
  if (auto ok = checkRoot(); !ok) return base::Fail(ok.error());
  SessionFile file{root_ + "/" + std::string(id) + std::string(kSuffix), {}};
  if (lstat(file.path.c_str(), &file.st) != 0) {
    if (errno == ENOENT) return base::Fail(ErrNotFound);
    return base::Fail(failed("inspect saved session"));
  }
  if (!S_ISREG(file.st.st_mode)) return base::Fail(ErrUnsafePath);
  return file;
}

base::Result<std::string> Store::readFile(std::string_view id) const {
  auto file = inspect(id);
  if (!file) return base::Fail(file.error());
  const std::string& path = file->path;
  const struct stat& st = file->st;
  // 0600 and 0400 pass, 0640 does not. Delete goes through inspect alone and so skips this test.
  if ((st.st_mode & 077) != 0) return base::Fail(unsafe("saved session is not owner-only"));
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return base::Fail(failed("open saved session"));
  struct stat opened;
  // The file could be swapped between lstat and open; matching device and inode shows that the
  // opened file is the inspected one.
  if (fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != st.st_dev ||
      opened.st_ino != st.st_ino) {
    return base::Fail(ErrUnsafePath);
  }
  // The one byte of extra room tells a file of exactly kMaxFileBytes, which is accepted, from a
  // longer one.
  std::string bytes(kMaxFileBytes + 1, '\0');
  size_t have = 0;
  while (have < bytes.size()) {
    ssize_t n = read(fd.get(), bytes.data() + have, bytes.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(failed("read saved session"));
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  if (have > kMaxFileBytes) return base::Fail(invalid("saved session too large"));
  bytes.resize(have);
  return bytes;
}

base::Result<Metadata> Store::metadataOf(std::string_view id) const {
  auto bytes = readFile(id);
  if (!bytes) return base::Fail(bytes.error());
  auto envelope = ParseEnvelope(*bytes);
  if (!envelope) return base::Fail(envelope.error());
  // A file renamed to another ID is refused, since the ID inside must match its name.
  if (envelope->metadata.id != id) return base::Fail(ErrInvalid);
  return envelope->metadata;
}

base::Result<Metadata> Store::Save(base::ByteSpan passphrase, const SavedSession& session) {
  const Metadata& given = session.metadata;
  if (passphrase.empty()) return base::Fail(invalid("empty passphrase"));
  if (!ValidID(given.id)) return base::Fail(invalid("invalid ID"));
  if (session.descriptor.empty() || session.descriptor.size() > kMaxDescriptorBytes ||
      session.password.empty() || session.password.size() > kMaxPasswordBytes) {
    return base::Fail(invalid("payload size"));
  }
  if (auto ok = checkRoot(); !ok) return base::Fail(ok.error());

  Timestamp now = Timestamp::Of(clock_.Now());
  Metadata metadata = given;
  // A zero creation time means keep that of the file being replaced. If no metadata can be read
  // from it, this save counts as the creation.
  if (metadata.created_at.IsZero()) {
    auto existing = metadataOf(given.id);
    metadata.created_at = existing ? existing->created_at : now;
  }
  metadata.created_at = metadata.created_at.InUTC();
  metadata.updated_at = now;
  // Runs after the times are set, as zero times are invalid. A given creation time later than the
  // clock fails here.
  if (auto valid = ValidateMetadata(metadata); !valid) return base::Fail(valid.error());

  base::SecureBytes plaintext = EncodePlaintext(session.descriptor, session.password);
  // A fresh salt gives each save its own key even for the same passphrase, and the nonce is fresh
  // too; GCM must not repeat a nonce under one key.
  base::Bytes salt(KdfParams::kSaltBytes);
  if (auto ok = base::SystemRandom().Fill(salt); !ok) {
    return base::Fail(base::Wrap("generate KDF salt: %w", ok.error()));
  }
  auto key = kdf_.Derive(passphrase, salt);
  if (!key) return base::Fail(key.error());
  base::Bytes nonce(primitives::kAeadNonceSize);
  if (auto ok = base::SystemRandom().Fill(nonce); !ok) {
    return base::Fail(base::Wrap("generate AEAD nonce: %w", ok.error()));
  }
  Envelope envelope = NewEnvelope(metadata, salt, nonce);
  std::string aad = AssociatedData(envelope);
  auto sealed = primitives::Aes256GcmSeal(*key, nonce, base::AsBytes(aad), plaintext);
  if (!sealed) return base::Fail(base::Wrap("initialize AEAD: %w", sealed.error()));
  envelope.aead.ciphertext = base::Base64RawEncode(*sealed);
  std::string encoded = EncodeEnvelope(envelope);
  // readFile has the same limit, so a file too large to load is never written.
  if (encoded.size() > kMaxFileBytes) return base::Fail(invalid("encoded session too large"));
  if (auto ok = atomicWrite(given.id + std::string(kSuffix), encoded); !ok) {
    return base::Fail(ok.error());
  }
  return metadata;
}

// Writes a temporary file in the same folder and renames it over the target, so a reader finds
// either the old file or the complete new one.
base::Status Store::atomicWrite(const std::string& name, std::string_view bytes) const {
  std::string target = root_ + "/" + name;
  struct stat st;
  if (lstat(target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return base::Fail(ErrUnsafePath);
  } else if (errno != ENOENT) {
    return base::Fail(failed("inspect save target"));
  }
  base::Bytes random(8);
  if (auto ok = base::SystemRandom().Fill(random); !ok) {
    return base::Fail(base::Wrap("create atomic save: %w", ok.error()));
  }
  // Eight random bytes give 16 hex digits, and O_EXCL refuses a name already taken. List skips a
  // leftover file because it ends in ".tmp".
  std::string temp = root_ + "/.session-" + base::HexEncode(random) + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(failed("create atomic save"));
  // The error argument is built before this body runs, so close and unlink can't disturb the errno
  // it reports.
  auto abandon = [&](base::Error err) -> base::Status {
    if (fd >= 0) close(fd);
    unlink(temp.c_str());
    return base::Fail(std::move(err));
  };
  if (fchmod(fd, 0600) != 0) return abandon(failed("protect atomic save"));
  if (auto ok = writeAll(fd, bytes); !ok) return abandon(ok.error());
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (fsync(fd) != 0) return abandon(failed("sync atomic save"));
  int closing = fd;
  // Cleared first so that abandon doesn't close the descriptor a second time if close fails.
  fd = -1;
  if (close(closing) != 0) return abandon(failed("close atomic save"));
  if (rename(temp.c_str(), target.c_str()) != 0) return abandon(failed("commit atomic save"));
  // Makes the rename itself durable. If this fails, Save reports an error although the new file is
  // already in place.
  return syncRoot();
}

base::Status Store::syncRoot() const {
  base::UniqueFd fd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return base::Fail(failed("open store directory for sync"));
  if (fsync(fd.get()) != 0) return base::Fail(failed("sync store directory"));
  return base::Ok();
}

base::Result<SavedSession> Store::Load(std::string_view id, base::ByteSpan passphrase) {
  if (passphrase.empty()) return base::Fail(ErrPassphraseOrCorrupt);
  auto bytes = readFile(id);
  if (!bytes) return base::Fail(bytes.error());
  auto envelope = ParseEnvelope(*bytes);
  if (!envelope) return base::Fail(envelope.error());
  std::optional<base::Bytes> salt = base::Base64RawDecode(envelope->kdf.salt);
  std::optional<base::Bytes> nonce = base::Base64RawDecode(envelope->aead.nonce);
  std::optional<base::Bytes> ciphertext = base::Base64RawDecode(envelope->aead.ciphertext);
  // Bad encoding, a wrong length, a wrong passphrase and altered data share one error, so the
  // caller can't tell them apart.
  if (envelope->metadata.id != id || !salt || salt->size() != KdfParams::kSaltBytes || !nonce ||
      nonce->size() != primitives::kAeadNonceSize || !ciphertext) {
    return base::Fail(ErrPassphraseOrCorrupt);
  }
  auto key = kdf_.Derive(passphrase, *salt);
  if (!key) return base::Fail(ErrPassphraseOrCorrupt);
  // Rebuilt from the file's own fields, so a changed label or salt makes the open below fail.
  std::string aad = AssociatedData(*envelope);
  auto plaintext = primitives::Aes256GcmOpen(*key, *nonce, base::AsBytes(aad), *ciphertext);
  if (!plaintext) return base::Fail(ErrPassphraseOrCorrupt);
  SavedSession session{.metadata = envelope->metadata};
  if (!DecodePlaintext(*plaintext, session.descriptor, session.password) ||
      session.descriptor.empty() || session.descriptor.size() > kMaxDescriptorBytes ||
      session.password.empty() || session.password.size() > kMaxPasswordBytes) {
    return base::Fail(ErrPassphraseOrCorrupt);
  }
  return session;
}

base::Result<std::vector<Metadata>> Store::List() {
  if (auto ok = checkRoot(); !ok) return base::Fail(ok.error());
  struct CloseDir {
    void operator()(DIR* dir) const { closedir(dir); }
  };
  std::unique_ptr<DIR, CloseDir> dir(opendir(root_.c_str()));
  if (!dir) return base::Fail(failed("list saved sessions"));
  std::vector<std::string> ids;
  // readdir returns null both at the end and on an error, so errno must be zero before each call;
  // the loop resets it because fstatat may set it.
  errno = 0;
  while (struct dirent* entry = readdir(dir.get())) {
    std::string_view name = entry->d_name;
    bool is_dir = entry->d_type == DT_DIR;
    // Some file systems don't report entry types, so the entry is examined without following
    // links.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = fstatat(dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISDIR(st.st_mode);
    }
    if (!is_dir && name.ends_with(kSuffix)) {
      ids.emplace_back(name.substr(0, name.size() - kSuffix.size()));
    }
    errno = 0;
  }
  if (errno != 0) return base::Fail(failed("list saved sessions"));
  // Reading in ID order makes the reported failure predictable: one unreadable session fails the
  // whole list, and the first by ID is named.
  std::sort(ids.begin(), ids.end());
  std::vector<Metadata> out;
  for (const std::string& id : ids) {
    auto metadata = metadataOf(id);
    if (!metadata) {
      return base::Fail(
          base::Wrap("read metadata for " + base::Quote(id) + ": %w", metadata.error()));
    }
    out.push_back(std::move(*metadata));
  }
  // Newest update first; with equal times "a" comes before "b".
  std::stable_sort(out.begin(), out.end(), [](const Metadata& a, const Metadata& b) {
    auto order = a.updated_at.Compare(b.updated_at);
    return order != 0 ? std::is_gt(order) : a.id < b.id;
  });
  return out;
}

base::Status Store::Delete(std::string_view id) {
  auto file = inspect(id);
  if (!file) return base::Fail(file.error());
  if (unlink(file->path.c_str()) != 0) return base::Fail(failed("delete saved session"));
  // The file is already gone if this sync fails.
  return syncRoot();
}

}  // namespace linkstore
