// tw-webdav-mount: this machine's stand-in for the outside native mount helper, behind the same
// line protocol. It checks the gateway's credentials with one PROPFIND, mounts a small tmpfs
// whose source is the gateway URL on the mount path (so that the mount table shows the drive as
// the controller looks for it; where the machine cannot mount it mounts nothing), replies, and
// unmounts on "unmount" or when its input ends. It does not carry the share's files: clients
// reach those through the gateway itself.
//
// TW_WEBDAV_MOUNT_SCENARIO picks a misbehaviour for tests: "refuse" (a non-zero status),
// "wrong-mode" (replies "ro" whatever was asked), "silent" (never replies), "busy" (answers the
// first "unmount" with "unmount=busy"), "ignore-eof" (stays when its input ends), "leave-mount"
// (exits on "unmount" or at the end of its input without unmounting).

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "stream-tools/internal/fileservice/json_record.h"
#include "stream-tools/internal/fileservice/piped_child.h"

namespace {

using fileservice::Json;

void Say(const std::string& line) {
  const std::string bytes = line + "\n";
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t n = write(1, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

void Reply(int status, const std::string& path, const std::string& mode) {
  Json reply = Json::object();
  reply["status"] = status;
  reply["mountPath"] = path;
  reply["mode"] = mode;
  Say(fileservice::EncodeJson(reply));
}

// One PROPFIND of the gateway's root with the credentials: true for 207.
bool CredentialsWork(const std::string& url, const std::string& user, const std::string& pass) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || parsed->encoded_host() != "127.0.0.1" || !parsed->has_port()) return false;
  const int port = std::atoi(std::string(parsed->port()).c_str());
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) close(fd);
    return false;
  }
  const std::string credentials = user + ":" + pass;
  const std::string request = "PROPFIND " + std::string(parsed->encoded_path()) +
                              " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nAuthorization: Basic " +
                              base::Base64Encode(base::AsBytes(credentials)) +
                              "\r\nDepth: 0\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  bool sent = write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size());
  char status[16] = {};
  size_t have = 0;
  while (sent && have < 12) {
    const ssize_t n = read(fd, status + have, 12 - have);
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  close(fd);
  return have == 12 && std::string_view(status, 12) == "HTTP/1.1 207";
}

// Unmounted, or never mounted here, or already gone.
bool Unmount(const std::string& path, bool mounted) {
  if (!mounted) return true;
  return umount2(path.c_str(), 0) == 0 || errno == EINVAL || errno == ENOENT;
}

}  // namespace

int main() {
  const char* scenario_env = std::getenv("TW_WEBDAV_MOUNT_SCENARIO");
  const std::string scenario = scenario_env != nullptr ? scenario_env : "";
  fileservice::LineReader input(0, 16 * 1024);
  std::optional<std::string> first = input.Next(true);
  if (!first) return 1;
  base::Result<Json> tree = fileservice::DecodeFirstValue(*first);
  std::string url, user, pass, path, mode;
  if (tree && tree->is_object()) {
    fileservice::RecordReader r(&*tree);
    r.String("url", &url);
    r.String("username", &user);
    r.String("password", &pass);
    r.String("mountPath", &path);
    r.String("mode", &mode);
  }
  if (scenario == "silent") {
    for (;;) pause();
  }
  if (scenario == "refuse" || !CredentialsWork(url, user, pass)) {
    Reply(1, path, mode);
    while (input.Next(true)) {
    }
    return 1;
  }
  const bool mounted = mount(url.c_str(), path.c_str(), "tmpfs", mode == "rw" ? 0 : MS_RDONLY,
                             "size=64k,mode=700") == 0;
  if (!mounted) std::fprintf(stderr, "tw-webdav-mount: this machine cannot mount; none made\n");
  Reply(0, path, scenario == "wrong-mode" ? "ro" : mode);
  bool busy_once = scenario == "busy";
  while (std::optional<std::string> line = input.Next(true)) {
    if (*line != "unmount") continue;
    if (busy_once) {
      busy_once = false;
      Say("unmount=busy");
      continue;
    }
    if (scenario == "leave-mount") return 0;
    return Unmount(path, mounted) ? 0 : 1;
  }
  if (scenario == "ignore-eof") {
    for (;;) pause();
  }
  if (scenario == "leave-mount") return 0;
  return Unmount(path, mounted) ? 0 : 1;
}
