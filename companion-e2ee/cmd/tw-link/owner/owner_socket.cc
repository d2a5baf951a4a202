#include "companion-e2ee/cmd/tw-link/owner/owner_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>

#include "companion-e2ee/internal/ownerfile/errno_detail.h"
#include "companion-e2ee/internal/ownerfile/ownerfile.h"

namespace twlink {
namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string Parent(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

base::Result<sockaddr_un> AddressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.find('\0') != std::string::npos ||
      path.size() >= sizeof(address.sun_path)) {
    return base::Fail(ErrAgentIPCPathTooLong);
  }
  path.copy(address.sun_path, path.size());
  return address;
}

base::Result<base::UniqueFd> ConnectTo(const sockaddr_un& address) {
  base::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Fail(ownerfile::ErrnoError("socket", address.sun_path, errno));
  int rc;
  do {
    rc = connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return base::Fail(ownerfile::ErrnoError("dial", address.sun_path, errno));
  return fd;
}

// The missing directories above the owner's own two, mode 0700: a cache directory made here is
// meant for nobody else.
base::Status MakeParents(const std::string& dir) {
  for (size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    const std::string prefix = dir.substr(0, slash);
    if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::Fail(ownerfile::ErrnoError("mkdir", prefix, errno));
    }
    if (slash == std::string::npos) return base::Ok();
  }
}

// What a client asks of a directory above the socket before it trusts whoever listens there:
// a real directory of the effective user that nobody else can write to. It changes nothing.
base::Status CheckOwnedDirectory(const std::string& path) {
  base::UniqueFd dir(open(path.c_str(), kDirectoryFlags));
  if (!dir) return base::Fail("owner-private directory unavailable");
  struct stat st;
  if (fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    return base::Fail("owner-private directory identity rejected");
  }
  if ((st.st_mode & (S_ISVTX | S_IWGRP | S_IWOTH)) != 0) {
    return base::Fail("owner-private directory permissions rejected");
  }
  return base::Ok();
}

// The owner's side: the directories above the socket are made or accepted by the owner-private
// rules, and the socket's own directory is then set to 0700 as it stands.
base::Status PrepareDirectories(const std::string& socket_path) {
  const std::string run = Parent(socket_path);
  const std::string link = Parent(run);
  TW_RETURN_IF_ERROR(MakeParents(Parent(link)));
  TW_RETURN_IF_ERROR(ownerfile::EnsureDirectory(link));
  TW_RETURN_IF_ERROR(ownerfile::EnsureDirectory(run));
  base::UniqueFd dir(open(run.c_str(), kDirectoryFlags));
  if (!dir || fchmod(dir.get(), 0700) != 0) {
    return base::Fail(ownerfile::ErrnoError("chmod", run, errno));
  }
  return base::Ok();
}

}  // namespace

std::string agentIPCAddressFrom(const EnvironmentLookup& env) {
  const auto value = [&](std::string_view name) { return env(name).value_or(""); };
  std::string base = value("XDG_CACHE_HOME");
  if (!base.starts_with('/')) {
    base = value("HOME");
    if (!base.empty()) {
      base += "/.cache";
    } else {
      base = value("TMPDIR");
      if (base.empty()) base = "/tmp";
    }
  }
  while (base.size() > 1 && base.ends_with('/')) base.pop_back();
  if (base == "/") base.clear();
  return base + "/TarnwickLink/run/agent.sock";
}

std::string agentIPCAddress() { return agentIPCAddressFrom(ProcessEnvironment()); }

void unixAgentListener::Close() {
  if (closed_) return;
  closed_ = true;
  fd_.Reset();
  unlink(path_.c_str());
}

base::Result<std::unique_ptr<unixAgentListener>> listenAgentIPC() {
  return listenAgentIPCAt(agentIPCAddress());
}

base::Result<std::unique_ptr<unixAgentListener>> listenAgentIPCAt(const std::string& path) {
  TW_ASSIGN_OR_RETURN(const sockaddr_un address, AddressOf(path));
  TW_RETURN_IF_ERROR(PrepareDirectories(path));
  if (ConnectTo(address)) return base::Fail(ownerfile::ErrnoError("listen", path, EEXIST));
  unlink(path.c_str());
  base::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Fail(ownerfile::ErrnoError("socket", path, errno));
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return base::Fail(ownerfile::ErrnoError("bind", path, errno));
  }
  if (listen(fd.get(), SOMAXCONN) != 0 || chmod(path.c_str(), 0600) != 0) {
    const int code = errno;
    fd.Reset();
    unlink(path.c_str());
    return base::Fail(ownerfile::ErrnoError("listen", path, code));
  }
  return std::make_unique<unixAgentListener>(std::move(fd), path);
}

base::Result<base::UniqueFd> dialAgentIPC() { return dialAgentIPCAt(agentIPCAddress()); }

base::Result<base::UniqueFd> dialAgentIPCAt(const std::string& path) {
  TW_ASSIGN_OR_RETURN(const sockaddr_un address, AddressOf(path));
  const std::string run = Parent(path);
  TW_RETURN_IF_ERROR(CheckOwnedDirectory(Parent(run)));
  TW_RETURN_IF_ERROR(CheckOwnedDirectory(run));
  TW_ASSIGN_OR_RETURN(base::UniqueFd fd, ConnectTo(address));
  TW_ASSIGN_OR_RETURN(const uid_t listener, peerUID(fd.get()));
  if (listener != geteuid()) return base::Fail(ErrAgentIPCPeerRejected);
  return fd;
}

base::Result<uid_t> peerUID(int fd) {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
      size != sizeof(credentials)) {
    return base::Fail(ownerfile::ErrnoError("peer credentials", "owner IPC socket", errno));
  }
  return credentials.uid;
}

}  // namespace twlink
