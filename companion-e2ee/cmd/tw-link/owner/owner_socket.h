#ifndef COMPANION_E2EE_CMD_TW_LINK_OWNER_OWNER_SOCKET_H_
#define COMPANION_E2EE_CMD_TW_LINK_OWNER_OWNER_SOCKET_H_

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "companion-e2ee/cmd/tw-link/entry.h"

// The owner IPC socket: one Unix-domain stream socket per user through which short commands,
// agent pipes and the `mcp` shim reach the owner process. Passwords and tool calls travel through
// it, so both ends insist that the two directories above it belong to the effective user, and
// each end checks the other's user before it writes a byte.
namespace twlink {

inline const base::Error& ErrAgentIPCPathTooLong = base::Sentinel("owner IPC socket path too long");
inline const base::Error& ErrAgentIPCPeerRejected =
    base::Sentinel("owner IPC peer of another user rejected");

// The socket path: the cache directory (`XDG_CACHE_HOME` when absolute, else `HOME`/.cache), or
// `TMPDIR`, or "/tmp"; then TarnwickLink/run/agent.sock.
std::string agentIPCAddress();
std::string agentIPCAddressFrom(const EnvironmentLookup& env);

// A bound and listening socket and its path. Close closes it and removes the socket file; it is
// idempotent, and the destructor calls it.
class unixAgentListener {
 public:
  unixAgentListener(base::UniqueFd fd, std::string path)
      : fd_(std::move(fd)), path_(std::move(path)) {}
  ~unixAgentListener() { Close(); }
  unixAgentListener(const unixAgentListener&) = delete;
  unixAgentListener& operator=(const unixAgentListener&) = delete;

  const std::string& Addr() const { return path_; }
  // Hands the listening descriptor to the server that accepts on it; Close then only removes
  // the file.
  base::UniqueFd TakeFd() { return std::move(fd_); }
  void Close();

 private:
  base::UniqueFd fd_;
  std::string path_;
  bool closed_ = false;
};

// Binds at agentIPCAddress(). Another owner answering there gives an error carrying
// ownerfile::ErrnoDetail{EEXIST}, and nothing on disk changes.
base::Result<std::unique_ptr<unixAgentListener>> listenAgentIPC();
base::Result<std::unique_ptr<unixAgentListener>> listenAgentIPCAt(const std::string& path);

// A blocking connection to the owner at agentIPCAddress(), refused unless both directories above
// the socket are the effective user's own and the listener runs as that user.
base::Result<base::UniqueFd> dialAgentIPC();
base::Result<base::UniqueFd> dialAgentIPCAt(const std::string& path);

// The user of the process at the other end of a connected Unix socket.
base::Result<uid_t> peerUID(int fd);

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_OWNER_OWNER_SOCKET_H_
