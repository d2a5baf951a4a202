#ifndef BENCH_NGINX_PROCESS_H_
#define BENCH_NGINX_PROCESS_H_

// Debian's nginx as a reference server of a benchmark: one worker on a loopback port, its files
// below a prefix of the run's temporary folder, ending with the benchmark.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace benchnginx {

inline std::string Find() {
  for (const char* path : {"/usr/sbin/nginx", "/usr/bin/nginx"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return {};
}

inline uint16_t FreeLoopbackPort() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor acceptor(
      ioc, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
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
      boost::asio::io_context ioc;
      boost::asio::ip::tcp::socket socket(ioc);
      boost::system::error_code ec;
      socket.connect(
          boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), port), ec);
      if (!ec) return {};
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
