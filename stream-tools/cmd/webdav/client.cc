/*
 * Reaches the local file service over loopback HTTP, with the port, path and token taken from a
 * private connection file. loadClient reads that file through openPrivateConfig, parses it and
 * builds a Client. A call then goes through post, which runs one Exchange coroutine on an
 * io_context of its own and blocks until it ends, so a Client keeps no connection between calls.
 * Failures of the exchange become the sentinels of the header, while an error text inside an
 * answer is passed on unchanged.
 */
#include "stream-tools/cmd/webdav/client.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>

#include "base/asio_context.h"
#include "base/bytes.h"
#include "base/unique_fd.h"
#include "stream-tools/internal/fileapi/envelope.h"
#include "streaming-worker/continuous/io_deadline.h"

namespace webdav {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using fileservice::Json;

namespace {

constexpr size_t kAnswerLimit = 1 << 20;

// Any permission bit for group or others disqualifies: mode 0600 passes, 0640 does not. The owner
// must be the real user id of this process.
bool Private(const struct stat& st) {
  return st.st_uid == getuid() && (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

// The arguments are taken by value because the coroutine first runs inside io.run(), after the
// expression that created it has ended; its frame must own them.
asio::awaitable<base::Result<std::string>> Exchange(base::Context ctx, uint16_t port,
                                                    std::string target, std::string token,
                                                    std::string body) {
  tcp::socket socket(co_await asio::this_coro::executor);
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  auto [cec] =
      co_await base::UnderContext(ctx, [&](auto t) { return socket.async_connect(endpoint, t); });
  if (cec) co_return base::Fail(ErrServiceUnreachable);
  http::request<http::string_body> req(http::verb::post, target, 11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(http::field::authorization, "Bearer " + token);
  req.set(http::field::content_type, "application/json");
  req.body() = std::move(body);
  req.prepare_payload();
  auto [wec, wn] =
      co_await base::UnderContext(ctx, [&](auto t) { return http::async_write(socket, req, t); });
  if (wec) co_return base::Fail(ErrServiceUnreachable);
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // No limit holds while the header is parsed. Beast compares a declared Content-Length with the
  // limit at that point, so a refusal with a long body would otherwise end as unreachable instead
  // of refused.
  parser.body_limit(boost::none);
  auto [hec, hn] = co_await base::UnderContext(
      ctx, [&](auto t) { return http::async_read_header(socket, buffer, parser, t); });
  if (hec) co_return base::Fail(ErrServiceUnreachable);
  // The status is judged from the header alone, before a body is waited for.
  if (parser.get().result() != http::status::ok) co_return base::Fail(ErrServiceRefused);
  // Only the first MiB is read as the answer.
  parser.body_limit(kAnswerLimit);
  auto [rec, rn] = co_await base::UnderContext(
      ctx, [&](auto t) { return http::async_read(socket, buffer, parser, t); });
  // Tested before the general error, so that an oversized answer is told apart from a broken
  // connection.
  if (rec == http::error::body_limit) co_return base::Fail(ErrServiceAnswer);
  if (rec) co_return base::Fail(ErrServiceUnreachable);
  co_return std::move(parser.get().body());
}

}  // namespace

// Each failed check gives the same error, so the caller learns that the file is unusable but not
// why. The NUL test matters because c_str() would cut the path there and open a different name.
base::Result<std::string> openPrivateConfig(const std::string& path) {
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) {
    return base::Fail(ErrConfigRequired);
  }
  const size_t slash = path.rfind('/');
  const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = path.substr(slash + 1);
  if (name.empty()) return base::Fail(ErrConfigRequired);
  // The folder is held by descriptor and the file opened relative to it, so the folder that was
  // checked is the one the file comes from, even if the path is renamed meanwhile.
  base::UniqueFd dfd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!dfd.valid() || fstat(dfd.get(), &st) != 0 || !Private(st)) {
    return base::Fail(ErrConfigRequired);
  }
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the S_ISREG test then
  // rejects it.
  base::UniqueFd fd(
      openat(dfd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !Private(st) ||
      st.st_nlink != 1 || st.st_size > static_cast<off_t>(kConfigLimit)) {
    return base::Fail(ErrConfigRequired);
  }
  // The buffer has the limit's size, so a file that grows after fstat still cannot yield more than
  // kConfigLimit bytes.
  std::string text(kConfigLimit, '\0');
  size_t have = 0;
  while (have < text.size()) {
    const ssize_t n = read(fd.get(), text.data() + have, text.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(ErrConfigRequired);
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  text.resize(have);
  return text;
}

base::Result<Client> loadClient(const std::string& path, fileservice::BoundFunc bound,
                                std::shared_ptr<continuous::Clock> clock) {
  TW_ASSIGN_OR_RETURN(std::string text, openPrivateConfig(path));
  TW_ASSIGN_OR_RETURN(ServiceAddress address, ParseConnectionFile(text));
  return Client(std::move(address), std::move(bound), std::move(clock));
}

// Blocks the calling thread until the exchange is answered, fails or is cut off by the bound.
base::Status Client::post(const base::Context& ctx, const std::string& method, std::string body,
                          Json* result) const {
  // webdavWait gets 40 s and other methods 20 s, since that call may be held open by the service.
  const auto limit = method == "webdavWait" ? std::chrono::seconds(40) : std::chrono::seconds(20);
  auto [bounded, stop] = bound_ ? bound_(ctx, limit) : continuous::WithTimeout(*clock_, ctx, limit);
  asio::io_context io;
  std::optional<base::Result<std::string>> answer;
  asio::co_spawn(
      io, Exchange(bounded, address_.port, address_.path + "/api", address_.token, std::move(body)),
      [&](std::exception_ptr e, base::Result<std::string> r) {
        // An exception that leaves the coroutine is reported like a lost connection, so it does
        // not escape through io.run().
        answer = e ? base::Result<std::string>(base::Fail(ErrServiceUnreachable)) : std::move(r);
      });
  // Returns once the coroutine has finished, which is why the handler may capture the local answer
  // by reference.
  io.run();
  stop();
  if (!answer) return base::Fail(ErrServiceUnreachable);
  if (!*answer) return base::Fail(answer->error());
  // A gateway's start answer carries its password: the copies made here are wiped once read, and
  // the result handed out is the caller's to wipe.
  std::string text = std::move(**answer);
  base::Result<Json> tree = fileservice::DecodeFirstValue(text);
  base::Wipe(text);
  fileapi::Answer read;
  const bool readable =
      tree && tree->is_object() && jsonrecord::ReadTree(*tree, read, jsonrecord::Policy::kLenient);
  // Wiped before the readable test, so the early return for a malformed answer leaves no filled
  // tree behind.
  if (tree) jsonrecord::WipeTree(*tree);
  if (!readable) return base::Fail(ErrServiceAnswer);
  // An empty error text counts as no error.
  if (read.error && !read.error->empty()) return base::Fail(base::Error(*read.error));
  if (result != nullptr) {
    // The result's shape is the method's: each caller checks the tree it gets.
    base::Result<Json> value = fileservice::DecodeFirstValue(read.result.text);
    *result = read.result.empty() || !value ? Json(nullptr) : std::move(*value);
  }
  base::Wipe(read.result.text);
  return base::Ok();
}

}  // namespace webdav
