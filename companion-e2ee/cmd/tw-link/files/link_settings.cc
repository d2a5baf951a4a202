/*
 * Loads and saves the relay settings as a small private JSON file and derives its path from the
 * session store's. Both directions pass through Validate, so a host or port it refuses is neither
 * stored nor returned from a file. Saving opens the directory once and does the rest relative to
 * that descriptor: it looks at the existing name, writes a temporary file and renames it. Loading
 * checks the opened file itself, and a missing file gives the defaults.
 */
#include "companion-e2ee/cmd/tw-link/files/link_settings.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>

#include "base/encoding.h"
#include "base/random.h"
#include "base/unique_fd.h"
#include "companion-e2ee/cmd/tw-link/files/private_file.h"
#include "companion-e2ee/cmd/tw-link/text_trim.h"
#include "companion-e2ee/internal/ownerfile/errno_detail.h"
#include "companion-e2ee/internal/portableroot/portableroot.h"

namespace twlink {
namespace {

constexpr std::string_view kSettingsFile = "settings.json";
constexpr std::string_view kTemporaryPrefix = ".settings-";

bool IsIPLiteral(std::string_view host) {
  const std::string text(host);
  std::array<unsigned char, 16> address{};
  return ::inet_pton(AF_INET, text.c_str(), address.data()) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), address.data()) == 1;
}

bool ValidLabel(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
    return false;
  }
  for (char c : label) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Normalises the path as text, without asking the file system: data/sessions/ becomes
// data/sessions, and an empty path becomes a single dot. The root has no relative part and stays
// as it is.
std::filesystem::path Clean(std::string_view path) {
  std::filesystem::path clean = std::filesystem::path(path).lexically_normal();
  // lexically_normal keeps a final separator as an empty last element.
  if (clean.has_relative_path() && clean.filename().empty()) clean = clean.parent_path();
  if (clean.empty()) clean = ".";
  return clean;
}

// The settings directory, opened without following a link, made the user's private one.
base::Result<base::UniqueFd> OpenSettingsDirectory(const std::filesystem::path& dir) {
  TW_RETURN_IF_ERROR(makeDirectories(dir.string()));
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP || errno == ENOTDIR) return base::Fail(ErrSettingsDirectory);
    return base::Fail(ownerfile::ErrnoError("open", dir.string(), errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return base::Fail(ownerfile::ErrnoError("stat", dir.string(), errno));
  // A sticky or world-writable directory (/tmp, say) is shared by design: never made private.
  const bool shared = (st.st_mode & S_ISVTX) != 0 || (st.st_mode & S_IWOTH) != 0;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || shared) {
    return base::Fail(ErrSettingsDirectory);
  }
  // The mask includes the setuid, setgid and sticky bits, so 02700 is reset as well as 0755.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
    return base::Fail(ownerfile::ErrnoError("chmod", dir.string(), errno));
  }
  return fd;
}

// Writes `bytes` to a fresh temporary file in `dir` and renames it onto `name`; whatever fails,
// the temporary file is gone afterwards.
base::Status ReplaceFile(int dir, const std::string& dir_name, const std::string& name,
                         base::ByteSpan bytes) {
  // Twelve random bytes give 24 hex digits; should the name exist all the same, O_EXCL makes the
  // open fail.
  std::array<uint8_t, 12> suffix{};
  TW_RETURN_IF_ERROR(base::SystemRandom().Fill(suffix));
  const std::string temporary = std::string(kTemporaryPrefix) + base::HexEncode(suffix);
  const std::string shown = dir_name + "/" + temporary;
  base::UniqueFd fd(
      ::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return base::Fail(ownerfile::ErrnoError("create", shown, errno));
  // Keeps errno before closing and unlinking, either of which may overwrite it, then removes the
  // temporary file.
  auto failed = [&](std::string_view op) {
    const int code = errno;
    fd.Reset();
    ::unlinkat(dir, temporary.c_str(), 0);
    return base::Fail(ownerfile::ErrnoError(op, shown, code));
  };
  // The umask may have taken bits from the mode given to openat.
  if (::fchmod(fd.get(), 0600) != 0) return failed("chmod");
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed("write");
    done += static_cast<size_t>(n);
  }
  // Synced before the rename, so that after a crash the settings name does not stand for data that
  // was still unwritten.
  if (::fsync(fd.get()) != 0) return failed("sync");
  if (fd.Close() != 0) return failed("close");
  // The rename replaces the old file in one step; a reader opens the old contents or the new, not
  // a mixture.
  if (::renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) return failed("rename");
  return base::Ok();
}

}  // namespace

relaySettings relaySettings::Defaults() {
  return relaySettings{.Version = 1,
                       .Host = TW_LINK_DEFAULT_RELAY_HOST,
                       .Port = kDefaultRelayPort,
                       .CheckUpdates = false};
}

// A default-constructed record fails here, with Version 0, Port 0 and an empty Host.
base::Status relaySettings::Validate() const {
  if (Version != 1 || Port < 1 || Port > 65535 || !validRelayHost(Host)) {
    return base::Fail(ErrRelaySettingsInvalid);
  }
  return base::Ok();
}

std::string relaySettings::Address() const {
  const std::string port = std::to_string(Port);
  // Among valid hosts only an IPv6 literal holds a colon, since ValidLabel refuses it: ::1 with
  // port 7443 gives [::1]:7443.
  if (Host.find(':') != std::string::npos) return "[" + Host + "]:" + port;
  return Host + ":" + port;
}

bool validRelayHost(std::string_view host) {
  if (host.empty() || host.size() > 253 || TrimSpace(host).size() != host.size() ||
      host.find("://") != std::string_view::npos ||
      host.find_first_of(std::string_view("/\\\t\r\n ", 6)) != std::string_view::npos ||
      host.find('\0') != std::string_view::npos) {
    return false;
  }
  // Literals go first because the colons of IPv6 would fail as a label.
  if (IsIPLiteral(host)) return true;
  // Walks the labels: a.b checks a, moves start to 2, checks b and ends as no dot follows. A final
  // dot leaves an empty last label, which is refused.
  size_t start = 0;
  while (true) {
    const size_t dot = host.find('.', start);
    if (!ValidLabel(host.substr(start, dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::string settingsPathForStore(std::string_view store) {
  const std::filesystem::path clean = Clean(store);
  // data/sessions gives data/settings.json, while data/store gives data/store/settings.json.
  const std::filesystem::path dir = clean.filename() == "sessions" ? clean.parent_path() : clean;
  return (dir / kSettingsFile).lexically_normal().string();
}

base::Result<relaySettings> decodeRelaySettings(base::ByteSpan bytes) {
  relaySettings settings;
  // The record starts with values Validate refuses, so a version, host or port left unset is
  // rejected, not replaced by a default.
  if (!jsonrecord::ReadStrict(base::AsText(bytes), settings) || !settings.Validate()) {
    return base::Fail(ErrSettingsRejected);
  }
  return settings;
}

base::Result<relaySettings> loadRelaySettings(std::string_view path) {
  // One open, judged on its own descriptor: what is read is what was checked.
  base::Result<OpenedFile> opened = openUnfollowed(path);
  if (!opened) {
    const auto* detail = base::As<ownerfile::ErrnoDetail>(opened.error());
    // Absence is the one failure that gives defaults; a file that exists but cannot be opened is
    // an error.
    if (detail != nullptr && detail->code == ENOENT) return relaySettings::Defaults();
    return base::Fail(ErrSettingsFile);
  }
  const struct stat& st = opened->st;
  // Any permission bit for group or others refuses the file: 0600 passes, 0644 does not.
  if (!S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<uint64_t>(st.st_size) > kMaxSettingsBytes || (st.st_mode & 077) != 0) {
    return base::Fail(ErrSettingsFile);
  }
  TW_ASSIGN_OR_RETURN(base::SecureBytes bytes,
                      readBounded(opened->fd.get(), kMaxSettingsBytes, ErrSettingsFile));
  return decodeRelaySettings(bytes);
}

base::Status saveRelaySettings(std::string_view path, const relaySettings& settings) {
  TW_RETURN_IF_ERROR(settings.Validate());
  if (path.find('\0') != std::string_view::npos) return base::Fail(ErrSettingsFile);
  const std::filesystem::path file = Clean(path);
  std::filesystem::path dir = file.parent_path();
  if (dir.empty()) dir = ".";
  const std::string name = file.filename().string();
  TW_ASSIGN_OR_RETURN(base::UniqueFd dir_fd, OpenSettingsDirectory(dir));
  struct stat st {};
  // Looks at the name itself, not a link's target; ENOENT is the normal first save.
  if (::fstatat(dir_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return base::Fail(ErrSettingsSymlink);
  } else if (errno != ENOENT) {
    return base::Fail(ownerfile::ErrnoError("stat", file.string(), errno));
  }
  const std::string encoded = jsonrecord::Write(settings);
  return ReplaceFile(dir_fd.get(), dir.string(), name, base::AsBytes(encoded));
}

std::string defaultStoreRoot() {
  const std::filesystem::path below = std::filesystem::path("data") / "sessions";
  base::Result<std::string> root = portableroot::Current();
  if (!root) return below.string();
  return (std::filesystem::path(*root) / below).string();
}

}  // namespace twlink
