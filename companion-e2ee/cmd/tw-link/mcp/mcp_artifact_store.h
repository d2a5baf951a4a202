#ifndef COMPANION_E2EE_CMD_TW_LINK_MCP_MCP_ARTIFACT_STORE_H_
#define COMPANION_E2EE_CMD_TW_LINK_MCP_MCP_ARTIFACT_STORE_H_

// The private directory where files fetched for an agent live, and the few file steps every
// fetch shares: a ".part" file created exclusively with mode 0600, activated by a synced move that
// never replaces a name, the move of a verified file from elsewhere into the directory, and the
// one way a path that a remote named is opened. A remote may name any local file (a device, a
// FIFO, a link to a secret), so such a path is used only when it is a regular file of the stated
// size inside a directory this process itself received into.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "base/write_behind.h"
#include "companion-e2ee/cmd/tw-link/entry.h"

namespace twlink {

inline constexpr std::string_view kMcpArtifactDirectoryName = "mcp-artifacts";

// The user's cache directory ($XDG_CACHE_HOME when absolute, else $HOME/.cache), TarnwickLink,
// mcp-artifacts; created with mode 0700 with missing parents, and then required to be a real
// directory. Errors: "local cache directory unavailable", "local artifact directory
// unavailable", "local artifact directory rejected".
base::Result<std::string> mcpArtifactDirectory();
base::Result<std::string> mcpArtifactDirectoryFrom(const EnvironmentLookup& env);

// The file extension of a whole artifact of `media_type`.
std::string_view mcpArtifactExtension(std::string_view media_type);

// "file://" and the absolute path with every byte but letters, digits and -_.~$&+,/:;=@ written
// as %XX.
std::string mcpFileURI(std::string_view path);

// A file being written under `final` + ".part". Dropped before Activate, it removes the ".part"
// file; Activate syncs, closes and moves it to `final` without replacing anything there.
class mcpPartFile {
 public:
  // Error "local artifact file unavailable" when the ".part" file cannot be created.
  static base::Result<mcpPartFile> Create(std::string final_path);
  mcpPartFile(mcpPartFile&& other) noexcept;
  mcpPartFile& operator=(mcpPartFile&&) = delete;
  ~mcpPartFile();

  // Error "local artifact write failed".
  base::Status Write(base::ByteSpan data);
  // Errors "local artifact sync failed", "local artifact close failed", "local artifact
  // activation failed"; on any of them nothing of the file is left.
  base::Status Activate();
  int fd() const { return fd_.get(); }
  const std::string& finalPath() const { return final_; }
  std::string partPath() const { return final_ + ".part"; }

 private:
  mcpPartFile(std::string final_path, base::UniqueFd fd)
      : final_(std::move(final_path)), fd_(std::move(fd)) {}
  void discard();

  std::string final_;
  base::UniqueFd fd_;
  bool active_ = false;
  base::WriteBehind behind_;
};

// Moves `from` to `to` only when nothing exists at `to` (renameat2 RENAME_NOREPLACE); the
// directory of `to` is synced afterwards. errno EXDEV comes back as ErrAcrossFileSystems.
inline const base::Error& ErrAcrossFileSystems =
    base::Sentinel("local file lies on another file system");
base::Status moveNoReplace(const std::string& from, const std::string& to);

// Brings the verified file at `source` (of `size` bytes and SHA-256 `sha256`, hexadecimal in any
// case) to `target` without replacing anything: a no-replace rename, or across file systems a
// copy through a ".part" file that is synced and hashed again before it is activated, after which
// `source` is removed. Error "verified local file could not be moved".
base::Status moveVerifiedFile(const std::string& source, const std::string& target, int64_t size,
                              std::string_view sha256);

// Opens `path`, which a remote named, for reading: only an absolute path below one of `roots`
// (directories of this process's own receive stores), every component opened without following
// a link, the file regular and exactly `size` bytes by its descriptor. Otherwise an error: the
// caller treats the file as not usable.
base::Result<base::UniqueFd> openReceivedFile(std::string_view path,
                                              const std::vector<std::string>& roots, int64_t size);

// Reads the open file to its end, at most `limit` bytes and one more, feeding `sink`; the count
// read. A caller that needs exactly `size` bytes passes `size` and compares.
base::Result<int64_t> readBounded(int fd, int64_t limit,
                                  const std::function<void(base::ByteSpan)>& sink);

// Two hexadecimal digests compared without regard to letter case.
bool mcpSameDigest(std::string_view a, std::string_view b);

// The lowercase hexadecimal SHA-256 of the open file's bytes, read to at most `size` + 1 bytes;
// an error when the count differs from `size`.
base::Result<std::string> hashOpenFile(int fd, int64_t size);

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_MCP_MCP_ARTIFACT_STORE_H_
