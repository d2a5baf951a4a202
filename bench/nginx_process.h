#ifndef BENCH_NGINX_PROCESS_H_
#define BENCH_NGINX_PROCESS_H_

// Debian's nginx as a reference server of a benchmark: one worker on a loopback port, its files
// below a prefix of the run's temporary folder, ending with the benchmark.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "testing/nativestream/reserved_port.h"

namespace benchnginx {

inline std::string Find() {
  for (const char* path : {"/usr/sbin/nginx", "/usr/bin/nginx"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return {};
}

// A loopback port that was free a moment ago, for nginx's configuration.
inline uint16_t FreeLoopbackPort() { return nativestream::ReservedPort().port(); }

// Whether something accepts a connection on the loopback port now.
inline bool Accepts(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return accepted;
}

// A running nginx; stopped when it goes.
class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { Stop(); }

  // Starts `nginx` below `prefix` with `preamble` (module lines) before the main context and
  // `server` (the directives of the one server block, its `listen` on `port` among them); waits
  // until it accepts. The error is empty on success.
  std::string Start(const std::string& nginx, const std::string& prefix,
                    const std::string& preamble, const std::string& server, uint16_t port) {
    std::filesystem::create_directories(prefix + "/tmp");
    const std::string conf = prefix + "/nginx.conf";
    const std::string error_log = prefix + "/error.log";
    {
      std::ofstream out(conf);
      out << preamble << (::geteuid() == 0 ? "user root;\n" : "") << "daemon off;\n"
          << "worker_processes 1;\n"
          << "pid " << prefix << "/nginx.pid;\n"
          << "error_log " << error_log << ";\n"
          << "events { worker_connections 64; }\n"
          << "http {\n"
          << "  access_log off;\n"
          << "  sendfile on;\n";
      for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
        out << "  " << kind << "_temp_path " << prefix << "/tmp;\n";
      }
      out << "  server {\n" << server << "  }\n}\n";
    }
    pid_t pid = ::fork();
    if (pid == 0) {
      // nginx ends with the benchmark, also when that ends abnormally.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::execl(nginx.c_str(), nginx.c_str(), "-q", "-p", prefix.c_str(), "-e", error_log.c_str(),
              "-c", conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid < 0) return "cannot start nginx";
    pid_ = pid;
    // Ready once it accepts; a start that fails ends the process, which ends the wait early.
    using Clock = std::chrono::steady_clock;
    auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until) {
      if (Accepts(port)) return {};
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "nginx did not start; see " + error_log;
  }

  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace benchnginx

#endif  // BENCH_NGINX_PROCESS_H_
