// Any local client may send the file API whole requests, header and body, well-formed or not,
// with or without the token. Whatever one sends, the API answers it or ends that one connection,
// and goes on serving everyone else. Every input is one connection to an API started once for the
// whole run; the text "@TOKEN@" in an input becomes the run's token, so that inputs reach past
// the token check into the methods.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "stream-tools/internal/fileservice/json_record.h"
#include "stream-tools/internal/fileservice/local_api.h"
#include "stream-tools/internal/fileservice/service.h"

namespace {

struct RunningAPI {
  base::Context ctx;
  base::CancelFunc cancel;
  std::unique_ptr<fileservice::Service> service;
  fileservice::OwnedAPI api;
  std::string directory, token;
  uint16_t port = 0;
};

RunningAPI* api = nullptr;

void StopAPI() {
  api->api.stop();
  api->cancel();
  rmdir(api->directory.c_str());
}

// Sends `bytes` on a fresh connection, ends the sending half and reads until the API closes:
// what it answered, or empty when it ended the connection without an answer.
std::string Exchange(std::string_view bytes) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  // A server that stopped answering shows as a hang of the run, not as an endless wait here.
  timeval limit{.tv_sec = 30, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(api->port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  // The API may close early (a refused header); what it answered before is still read below.
  while (!bytes.empty()) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  shutdown(fd, SHUT_WR);
  std::string answer;
  char buffer[4096];
  for (;;) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return answer;
}

void Start() {
  // A private temporary and home folder: the connection file goes there, and the methods that
  // read the home folder read that one.
  std::string dir = "/tmp/tw-file-api-fuzz-XXXXXX";
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') {
    dir = std::string(tmp) + "/tw-file-api-fuzz-XXXXXX";
  }
  if (mkdtemp(dir.data()) == nullptr) std::abort();
  setenv("TMPDIR", dir.c_str(), 1);
  setenv("HOME", dir.c_str(), 1);
  signal(SIGPIPE, SIG_IGN);
  api = new RunningAPI;
  api->directory = dir;
  std::tie(api->ctx, api->cancel) = base::Context::WithCancel(base::Context::Background());
  api->service = fileservice::Service::NewServiceWithPrivateGuards(api->ctx, {});
  // Inputs may name any file of the machine; none of them is moved.
  api->service->ReplaceTrashForTesting([](const base::Context&, const std::string&) {
    return base::Status(base::Fail("no trash in fuzz runs"));
  });
  auto started = fileservice::StartOwnedAPI(api->ctx, api->service.get());
  if (!started) std::abort();
  api->api = *started;
  std::ifstream in(api->api.connection_path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto file = fileservice::DecodeFirstValue(text);
  if (!file || !file->is_object()) std::abort();
  api->token = (*file)["token"].get<std::string>();
  const std::string url = (*file)["url"].get<std::string>();
  api->port = static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  std::atexit(StopAPI);
}

bool Answered(const std::string& answer, std::string_view status) {
  return answer.starts_with("HTTP/1.1 " + std::string(status));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (api == nullptr) Start();
  std::string request(reinterpret_cast<const char*>(data), size);
  for (size_t at = 0; (at = request.find("@TOKEN@", at)) != std::string::npos;) {
    request.replace(at, 7, api->token);
    at += api->token.size();
  }
  const std::string answer = Exchange(request);
  // Every answer is a whole HTTP/1.x status line; an empty one means the connection was ended.
  if (!answer.empty() && !answer.starts_with("HTTP/1.")) std::abort();
  // One connection's fault ends that connection only: an honest request is still served.
  static int runs = 0;
  if (++runs % 64 == 0) {
    const std::string honest =
        "POST /api HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + api->token +
        "\r\nContent-Length: 19\r\nConnection: close\r\n\r\n{\"method\":\"events\"}";
    if (!Answered(Exchange(honest), "200")) std::abort();
  }
  return 0;
}
