// The local file API's read-only listing beside the share layer it serves: a folder of 1,000
// entries listed in pages of 100 through a running service's /api over one kept-alive loopback
// connection (the request written, the envelope parsed by the client), and the same pages read
// from the service's share root directly in the same run. `ratio` is the direct time over the
// API's, the API's throughput over the share layer's: what the API adds to a listing is how far
// it stays below 1.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/jsonrecord/record.h"
#include "stream-tools/internal/fileservice/local_api.h"
#include "stream-tools/internal/fileservice/service.h"
#include "stream-tools/internal/fileservice/share_args.h"
#include "stream-tools/internal/readonlyfs/backend.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kListedEntries = 1000;
// Both loops pass this as their limit, so the API and the share are asked for pages of one size:
// 1,000 entries at 100 a page take ten calls on either side.
constexpr int64_t kPage = readonlyfs::kMaxPageEntries;

struct ApiConnection {
  std::string url;
  std::string token;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("url", &ApiConnection::url),
      jsonrecord::Member("token", &ApiConnection::token),
  };
};

// The defaults name the one call made here, so List fills in only the args.
struct ListRequest {
  std::string side = "local";
  std::string method = "readOnlyList";
  fileservice::ReadOnlyArgs args;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("side", &ListRequest::side),
      jsonrecord::Member("method", &ListRequest::method),
      jsonrecord::Member("args", &ListRequest::args),
  };
};

// The benchmark only counts entries, so the name is all that is taken from each.
struct ListedEntry {
  std::string name;
  static constexpr jsonrecord::Members kMembers{jsonrecord::Member("name", &ListedEntry::name)};
};
struct ListedPage {
  std::vector<ListedEntry> entries;
  std::string version;
  // A negative value ends the paging loops, so a page that leaves this at its default is the last.
  int64_t next = -1;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("entries", &ListedPage::entries),
      jsonrecord::Member("version", &ListedPage::version),
      jsonrecord::Member("next", &ListedPage::next),
  };
};
struct ListAnswer {
  ListedPage result;
  std::string error;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("result", &ListAnswer::result),
      jsonrecord::Member("error", &ListAnswer::error),
  };
};

// The folder, the service with its share of it and the API before it, made once for the run.
class FileApiBench {
 public:
  // The object is made on first use and never deleted, so its destructor does not run; the
  // clean-up is in Stop, called at exit. A caller must look at error() first, since a failed
  // set-up still returns an object.
  static FileApiBench& Get() {
    static FileApiBench* bench = new FileApiBench();
    return *bench;
  }
  const std::string& error() const { return error_; }
  const std::string& share() const { return share_; }
  // Dereferences service_, which is null when the temporary folder could not be made, so call it
  // only after error() has come back empty.
  std::shared_ptr<readonlyfs::Source> root() { return service_->GrantedReadOnlyRoot(share_); }
  const ApiConnection& connection() const { return connection_; }

 private:
  // Each step needs the one before it: folder, share, API, connection file. The first that fails
  // leaves its reason in error_ and the members after it unset.
  FileApiBench() {
    const char* tmp = getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp writes the final name over the X's in place, hence
    // the mutable string.
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/tw-file-api-bench-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) {
      error_ = "cannot make a temporary folder";
      return;
    }
    dir_ = templ;
    for (int i = 0; i < kListedEntries; ++i) {
      // Counting from 100000 gives every name the same width, entry-100000.txt to
      // entry-100999.txt, so name order is also number order. The unnamed stream closes at the end
      // of the statement, so each file is written out before the next is made.
      std::ofstream(dir_ + "/entry-" + std::to_string(100000 + i) + ".txt") << i;
    }
    service_ = fileservice::Service::NewServiceWithPrivateGuards(base::Context::Background(), {});
    base::Result<fileservice::ReadOnlyShare> granted = service_->GrantReadOnly(dir_);
    if (!granted) {
      error_ = "grant: " + granted.error().Message();
      return;
    }
    share_ = granted->id;
    // The API is given a bare pointer; service_ keeps the ownership and must outlive it.
    base::Result<fileservice::OwnedAPI> api =
        fileservice::StartOwnedAPI(base::Context::Background(), service_.get());
    if (!api) {
      error_ = "API: " + api.error().Message();
      return;
    }
    api_ = std::move(*api);
    std::ifstream in(api_->connection_path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!jsonrecord::ReadLenient(text, connection_)) error_ = "unreadable connection file";
    // The handler calls Get() at exit, when its static pointer is set. Calling Get() directly here
    // would re-enter an initialisation still under way.
    std::atexit([] { Get().Stop(); });
  }

  // The API stops before the service it points to is destroyed, and the folder goes last. The
  // error_code overload keeps a failed removal from throwing out of an exit handler, which would
  // terminate the process.
  void Stop() {
    if (api_) api_->stop();
    service_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::string error_;
  std::string dir_;
  std::string share_;
  std::unique_ptr<fileservice::Service> service_;
  std::optional<fileservice::OwnedAPI> api_;
  ApiConnection connection_;
};

// One kept-alive client of the API.
class ApiClient {
 public:
  explicit ApiClient(const ApiConnection& connection) : socket_(ioc_) {
    const std::string host_port = connection.url.substr(connection.url.find("//") + 2);
    const std::string port = host_port.substr(host_port.find(':') + 1);
    asio::ip::tcp::resolver resolver(ioc_);
    // This overload throws when no connection can be made, so a constructed client is a connected
    // one.
    asio::connect(socket_, resolver.resolve("127.0.0.1", port));
    authorization_ = "Bearer " + connection.token;
  }

  // One page of the listing, or none with `error` set.
  std::optional<ListedPage> List(const std::string& share, const std::string& version,
                                 int64_t offset, std::string& error) {
    ListRequest request;
    request.args = {
        .share = share, .path = ".", .version = version, .offset = offset, .limit = kPage};
    http::request<http::string_body> req(http::verb::post, "/api", 11);
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::authorization, authorization_);
    req.set(http::field::content_type, "application/json");
    req.body() = jsonrecord::Write(request);
    req.keep_alive(true);
    // Sets Content-Length from the body, so it has to come after the body is assigned.
    req.prepare_payload();
    http::write(socket_, req);
    http::response<http::string_body> res;
    // A read may take in bytes beyond the message it returns, so the buffer belongs to the
    // connection and not to one call.
    http::read(socket_, buffer_, res);
    ListAnswer answer;
    if (!jsonrecord::ReadLenient(res.body(), answer)) {
      error = "unreadable answer";
      return std::nullopt;
    }
    if (!answer.error.empty()) {
      error = answer.error;
      return std::nullopt;
    }
    return std::move(answer.result);
  }

 private:
  // Declared before the socket, which is built on it and must be destroyed first.
  asio::io_context ioc_;
  asio::ip::tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::string authorization_;
};

void BM_LocalApiReadOnlyList1000(benchmark::State& state) {
  FileApiBench& bench = FileApiBench::Get();
  if (!bench.error().empty()) {
    state.SkipWithError(bench.error().c_str());
    return;
  }
  std::shared_ptr<readonlyfs::Source> root = bench.root();
  // Connected before the loop, so the cost of the connection is in neither time.
  ApiClient client(bench.connection());
  Clock::duration api_time{};
  Clock::duration direct_time{};
  std::string error;
  for (auto _ : state) {
    auto start = Clock::now();
    size_t listed = 0;
    std::string version;
    // The first request carries an empty version and offset 0; each later one carries the version
    // and next of the page before it.
    for (int64_t offset = 0; offset >= 0;) {
      std::optional<ListedPage> page = client.List(bench.share(), version, offset, error);
      // A failed page only ends the loop; the count then falls short and the check below reports
      // the error.
      if (!page) break;
      listed += page->entries.size();
      version = page->version;
      offset = page->next;
    }
    api_time += Clock::now() - start;
    if (listed != kListedEntries) {
      state.SkipWithError(("API listing: " + error).c_str());
      break;
    }

    // The direct listing runs in the same iteration, so a change in the machine's load falls on
    // both sides alike.
    start = Clock::now();
    listed = 0;
    version.clear();
    for (int64_t offset = 0; offset >= 0;) {
      base::Result<readonlyfs::Page> page =
          root->List(base::Context::Background(), ".", version, offset, kPage);
      if (!page) {
        error = page.error().Message();
        break;
      }
      listed += page->entries.size();
      version = page->version;
      offset = page->next;
    }
    direct_time += Clock::now() - start;
    if (listed != kListedEntries) {
      state.SkipWithError(("share listing: " + error).c_str());
      break;
    }
  }
  // After a failure the two totals may cover different numbers of listings, so no counters are
  // set.
  if (state.error_occurred()) return;
  using us = std::chrono::duration<double, std::micro>;
  const double iterations = static_cast<double>(state.iterations());
  state.counters["api_us"] = us(api_time).count() / iterations;
  state.counters["share_us"] = us(direct_time).count() / iterations;
  // Both totals cover the same iterations, so the count cancels out: 200 us direct against 800 us
  // through the API gives 0.25.
  state.counters["ratio"] = us(direct_time).count() / us(api_time).count();
}
// The time the library prints for an iteration covers both listings; the counters hold them apart.
BENCHMARK(BM_LocalApiReadOnlyList1000)->Unit(benchmark::kMicrosecond);

}  // namespace
