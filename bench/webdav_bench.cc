// The WebDAV gateway's read side beside Debian's nginx with its WebDAV modules, both serving the
// same folder on loopback in the same run: a GET of a 256 MiB file and a PROPFIND at depth 1 of
// a folder of 10,000 entries, each over one kept-alive connection. `ratio` is nginx's time over
// the gateway's (throughput of ours over the reference: above 1 is faster).
//
// A third benchmark shows what the read-ahead is for: a GET of a 16 MiB file through a gateway
// whose share answers each chunk read after 1 ms, as a peer's share over a connection does,
// beside reading the same chunks one after another from that share; `ratio` is the one-by-one
// time over the gateway's.
//
// nginx is started at run time; without it the benchmarks are skipped with the packages to
// install (nginx-light and libnginx-mod-http-dav-ext).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "bench/nginx_process.h"
#include "stream-tools/internal/readonlyfs/fake_backend.h"
#include "stream-tools/internal/readonlyfs/local.h"
#include "stream-tools/internal/webdavgateway/gateway.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int64_t kBigSize = int64_t{256} << 20;
constexpr int kFolderEntries = 10000;
constexpr int64_t kSlowSize = int64_t{16} << 20;
constexpr auto kShareLatency = std::chrono::milliseconds(1);
constexpr const char* kDavExtModule = "/usr/lib/nginx/modules/ngx_http_dav_ext_module.so";
constexpr const char* kInstallHint =
    "nginx with its WebDAV modules is not installed: apt-get install nginx-light "
    "libnginx-mod-http-dav-ext";

// One server under test: where it listens and what a request must carry.
struct Server {
  uint16_t port = 0;
  std::string authorization;  // empty: none
};

// The tree, the gateway over it and nginx beside it, made once for all benchmarks of the run.
class Bench {
 public:
  static Bench& Get() {
    static Bench* bench = new Bench();
    return *bench;
  }
  const std::string& error() const { return error_; }
  const Server& gateway() const { return gateway_server_; }
  const Server& slow_gateway() const { return slow_gateway_server_; }
  readonlyfs::FakeBackend& slow_share() { return *slow_share_; }
  const Server& nginx() const { return nginx_server_; }

 private:
  Bench() {
    std::string nginx = benchnginx::Find();
    if (nginx.empty() || ::access(kDavExtModule, R_OK) != 0) {
      error_ = kInstallHint;
      return;
    }
    if (!MakeTree()) return;
    if (!OpenShares()) return;
    if (!StartGateway(root_.get(), gateway_, gateway_server_)) return;
    if (!StartGateway(slow_share_.get(), slow_gateway_, slow_gateway_server_)) return;
    StartNginx(nginx);
    std::atexit([] { Get().Stop(); });
  }

  bool MakeTree() {
    const char* tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/tw-webdav-bench-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) {
      error_ = "cannot make a temporary folder";
      return false;
    }
    dir_ = templ;
    // nginx's workers may run as another user: the tree must be readable for everyone.
    ::chmod(dir_.c_str(), 0755);
    tree_ = dir_ + "/tree";
    fs::create_directories(tree_ + "/many");
    {
      std::ofstream out(tree_ + "/big.bin", std::ios::binary);
      std::vector<char> block(1 << 20);
      for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 % 251);
      for (int64_t left = kBigSize; left > 0; left -= static_cast<int64_t>(block.size())) {
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
      }
      if (!out) {
        error_ = "cannot write the 256 MiB file";
        return false;
      }
    }
    fs::copy_file(tree_ + "/big.bin", tree_ + "/slow.bin");
    fs::resize_file(tree_ + "/slow.bin", kSlowSize);
    for (int i = 0; i < kFolderEntries; ++i) {
      std::ofstream(tree_ + "/many/entry-" + std::to_string(100000 + i) + ".txt") << i;
    }
    // Written back before anything is measured: nginx's sendfile of pages still under write-back
    // took two to three times as long, so the first repetition measured the disk, not nginx.
    const int fd = ::open(tree_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = fd >= 0 && ::syncfs(fd) == 0;
    if (fd >= 0) ::close(fd);
    if (!synced) {
      error_ = "cannot write the tree back to its disk";
      return false;
    }
    return true;
  }

  bool OpenShares() {
    auto root = readonlyfs::OpenLocal(tree_);
    if (!root) {
      error_ = "cannot open the tree: " + root.error().Message();
      return false;
    }
    root_ = std::move(*root);
    std::ifstream slow(tree_ + "/slow.bin", std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(slow)), std::istreambuf_iterator<char>());
    if (static_cast<int64_t>(content.size()) != kSlowSize) {
      error_ = "cannot read slow.bin";
      return false;
    }
    slow_share_ = std::make_unique<readonlyfs::FakeBackend>();
    slow_share_->AddFile("slow.bin", std::move(content));
    // Every chunk read answers only after the latency of a connection to a peer.
    slow_share_->hook = [](const readonlyfs::FakeBackend::Call& call) {
      if (call.op == "read") std::this_thread::sleep_for(kShareLatency);
      return base::Ok();
    };
    return true;
  }

  bool StartGateway(readonlyfs::Backend* share, std::unique_ptr<webdavgateway::Gateway>& out,
                    Server& server) {
    auto gateway = webdavgateway::StartWithOptions(base::Context::Background(), share, nullptr,
                                                   webdavgateway::Options{});
    if (!gateway) {
      error_ = "cannot start the gateway: " + gateway.error().Message();
      return false;
    }
    out = std::move(*gateway);
    const webdavgateway::Connection& c = out->connection();
    std::string url = c.URL.substr(std::string("http://127.0.0.1:").size());
    server.port = static_cast<uint16_t>(std::stoi(url));
    server.authorization =
        "Basic " + base::Base64Encode(base::AsBytes(c.Username + ":" + c.Password));
    return true;
  }

  void StartNginx(const std::string& nginx) {
    nginx_server_.port = benchnginx::FreeLoopbackPort();
    error_ = nginx_.Start(nginx, dir_ + "/nginx",
                          std::string("load_module ") + kDavExtModule + ";\n",
                          "    listen 127.0.0.1:" + std::to_string(nginx_server_.port) + ";\n" +
                              "    root " + tree_ + ";\n" +
                              "    dav_ext_methods PROPFIND OPTIONS;\n",
                          nginx_server_.port);
  }

  void Stop() {
    nginx_.Stop();
    for (auto* gateway : {&gateway_, &slow_gateway_}) {
      if (!*gateway) continue;
      auto started = Clock::now();
      base::Status closed = (*gateway)->closeWithin(std::chrono::seconds(15));
      if (!closed) std::fprintf(stderr, "gateway close: %s\n", closed.error().Message().c_str());
      auto took = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
      if (took > 1000) std::fprintf(stderr, "gateway close took %.0f ms\n", took);
      gateway->reset();
    }
    if (root_) {
      (void)root_->Close();
      root_.reset();
    }
    if (!dir_.empty()) {
      std::error_code ignored;
      fs::remove_all(dir_, ignored);
    }
  }

  std::string error_;
  std::string dir_;
  std::string tree_;
  std::unique_ptr<readonlyfs::Local> root_;
  std::unique_ptr<readonlyfs::FakeBackend> slow_share_;
  std::unique_ptr<webdavgateway::Gateway> gateway_;
  std::unique_ptr<webdavgateway::Gateway> slow_gateway_;
  benchnginx::Process nginx_;
  Server gateway_server_;
  Server slow_gateway_server_;
  Server nginx_server_;
};

// One kept-alive connection to a server.
class Client {
 public:
  explicit Client(const Server& server) : server_(server), stream_(ioc_) {
    stream_.connect(asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), server.port));
  }

  // GET of the path, its body counted and dropped; the body's length, or -1 on a failure. The
  // body is read from the socket as it comes, so the client costs the servers as little as
  // curl does.
  int64_t Get(const std::string& path) {
    http::request<http::empty_body> req{http::verb::get, path, 11};
    Prepare(req);
    boost::system::error_code ec;
    http::write(stream_, req, ec);
    if (ec) return -1;
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    http::read_header(stream_, buffer_, parser, ec);
    if (ec || parser.get().result() != http::status::ok || !parser.content_length()) return -1;
    const int64_t length = static_cast<int64_t>(*parser.content_length());
    int64_t total = std::min<int64_t>(length, static_cast<int64_t>(buffer_.size()));
    buffer_.consume(static_cast<size_t>(total));
    while (total < length) {
      size_t n = stream_.socket().read_some(
          asio::buffer(chunk_.data(),
                       static_cast<size_t>(std::min<int64_t>(length - total, chunk_.size()))),
          ec);
      if (ec) return -1;
      total += static_cast<int64_t>(n);
    }
    return total;
  }

  // PROPFIND at depth 1 asking for all properties; the number of responses in the multistatus,
  // or -1 on a failure.
  int Propfind(const std::string& path) {
    http::request<http::string_body> req{http::verb::propfind, path, 11};
    Prepare(req);
    req.set("Depth", "1");
    req.set(http::field::content_type, "application/xml");
    req.body() =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:propfind xmlns:D=\"DAV:\"><D:allprop/>"
        "</D:propfind>";
    req.prepare_payload();
    boost::system::error_code ec;
    http::write(stream_, req, ec);
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    if (!ec) http::read(stream_, buffer_, parser, ec);
    if (ec || parser.get().result_int() != 207) return -1;
    const std::string& body = parser.get().body();
    int count = 0;
    for (size_t at = body.find("<D:response>"); at != std::string::npos;
         at = body.find("<D:response>", at + 1)) {
      ++count;
    }
    return count;
  }

 private:
  template <typename Request>
  void Prepare(Request& req) {
    req.set(http::field::host, "127.0.0.1:" + std::to_string(server_.port));
    if (!server_.authorization.empty()) req.set(http::field::authorization, server_.authorization);
    req.keep_alive(true);
  }

  Server server_;
  asio::io_context ioc_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::vector<char> chunk_ = std::vector<char>(1 << 20);
};

template <typename Run>
void Compare(benchmark::State& state, Run run, int64_t bytes_per_request) {
  Bench& bench = Bench::Get();
  if (!bench.error().empty()) {
    state.SkipWithError(bench.error().c_str());
    return;
  }
  Client ours(bench.gateway());
  Client theirs(bench.nginx());
  Clock::duration our_time{};
  Clock::duration their_time{};
  for (auto _ : state) {
    auto start = Clock::now();
    if (!run(ours)) {
      state.SkipWithError("the gateway answered wrongly");
      return;
    }
    our_time += Clock::now() - start;
    start = Clock::now();
    if (!run(theirs)) {
      state.SkipWithError("nginx answered wrongly");
      return;
    }
    their_time += Clock::now() - start;
  }
  using ms = std::chrono::duration<double, std::milli>;
  const double iterations = static_cast<double>(state.iterations());
  if (bytes_per_request > 0) state.SetBytesProcessed(state.iterations() * bytes_per_request);
  state.counters["gateway_ms"] = ms(our_time).count() / iterations;
  state.counters["nginx_ms"] = ms(their_time).count() / iterations;
  state.counters["ratio"] = ms(their_time).count() / ms(our_time).count();
}

void BM_WebDavGet256MiB(benchmark::State& state) {
  Compare(
      state, [](Client& c) { return c.Get("/big.bin") == kBigSize; }, kBigSize);
}
BENCHMARK(BM_WebDavGet256MiB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_WebDavPropfind10000(benchmark::State& state) {
  Compare(
      state, [](Client& c) { return c.Propfind("/many/") == kFolderEntries + 1; }, 0);
}
BENCHMARK(BM_WebDavPropfind10000)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_WebDavGet16MiBSlowShare(benchmark::State& state) {
  Bench& bench = Bench::Get();
  if (!bench.error().empty()) {
    state.SkipWithError(bench.error().c_str());
    return;
  }
  Client client(bench.slow_gateway());
  Clock::duration gateway_time{};
  Clock::duration one_by_one_time{};
  for (auto _ : state) {
    auto start = Clock::now();
    if (client.Get("/slow.bin") != kSlowSize) {
      state.SkipWithError("the gateway answered wrongly");
      return;
    }
    gateway_time += Clock::now() - start;
    start = Clock::now();
    auto entry = bench.slow_share().Stat(base::Context::Background(), "slow.bin");
    for (int64_t at = 0; entry && at < kSlowSize; at += readonlyfs::kMaxReadLength) {
      auto chunk = bench.slow_share().Read(base::Context::Background(), "slow.bin", entry->version,
                                           at, readonlyfs::kMaxReadLength);
      if (!chunk) {
        state.SkipWithError("the share failed a read");
        return;
      }
      benchmark::DoNotOptimize(chunk->data());
    }
    one_by_one_time += Clock::now() - start;
  }
  using ms = std::chrono::duration<double, std::milli>;
  const double iterations = static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * kSlowSize);
  state.counters["gateway_ms"] = ms(gateway_time).count() / iterations;
  state.counters["one_by_one_ms"] = ms(one_by_one_time).count() / iterations;
  state.counters["ratio"] = ms(one_by_one_time).count() / ms(gateway_time).count();
}
BENCHMARK(BM_WebDavGet16MiBSlowShare)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
