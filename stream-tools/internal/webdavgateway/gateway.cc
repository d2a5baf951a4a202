#include "stream-tools/internal/webdavgateway/gateway.h"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/encoding.h"
#include "stream-tools/internal/webdavgateway/dav_locks.h"
#include "stream-tools/internal/webdavgateway/mac_names.h"
#include "stream-tools/internal/webdavgateway/metadata_overlay.h"
#include "stream-tools/internal/webdavgateway/numeric_range.h"
#include "stream-tools/internal/webdavgateway/router.h"
#include "stream-tools/internal/webdavgateway/write_handler.h"

namespace webdavgateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kCloseLimit = std::chrono::seconds(15);
constexpr auto kHeaderTimeout = std::chrono::seconds(5);
constexpr auto kReadTimeout = std::chrono::seconds(20);
constexpr auto kIdleTimeout = std::chrono::seconds(30);
constexpr uint32_t kHeaderLimit = 16384;
constexpr uint64_t kBodyLimit = 65536;
constexpr size_t kMaxVolumeName = 180;
constexpr int64_t kStreamBuffer = 32768;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool IsControl(std::string_view name, size_t& i) {
  unsigned char c = static_cast<unsigned char>(name[i]);
  if (c < 0x20 || c == 0x7f) return true;
  // U+0080..U+009F are C2 80..C2 9F in UTF-8.
  if (c == 0xc2 && i + 1 < name.size()) {
    unsigned char d = static_cast<unsigned char>(name[i + 1]);
    if (d >= 0x80 && d <= 0x9f) return true;
  }
  return false;
}

}  // namespace

base::Result<std::string> CheckVolumeName(std::string_view name) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!name.empty() && blank(name.front())) name.remove_prefix(1);
  while (!name.empty() && blank(name.back())) name.remove_suffix(1);
  if (name.empty() || name == "." || name == ".." || name.size() > kMaxVolumeName) {
    return base::Fail(ErrInvalidVolumeName);
  }
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '/' || c == '\\' || c == ':' || IsControl(name, i)) {
      return base::Fail(ErrInvalidVolumeName);
    }
  }
  return std::string(name);
}

std::string EscapeSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : segment) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~' || c == '!' || c == '$' || c == '&' ||
                 c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' || c == ',' ||
                 c == ';' || c == '=' || c == '@';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

struct GatewayState {
  readonlyfs::Backend* backend = nullptr;
  WarningFunc warning;
  Options options;
  std::unique_ptr<MacNames> names;
  std::unique_ptr<MetadataOverlay> overlay;
  std::unique_ptr<DavLocks> locks;
  std::unique_ptr<WriteHandler> write;
  std::unique_ptr<FileSystem> fs;
  RouterState router;
  Connection connection;

  asio::io_context accept_ioc;
  tcp::acceptor acceptor{accept_ioc};

  base::Context ctx;
  base::CancelFunc cancel;
  base::Context done;
  base::CancelFunc close_done;

  std::mutex lifecycle;
  std::condition_variable handlers_changed;
  bool closing = false;
  int handlers = 0;
  std::once_flag once;
  std::once_flag warn_once;
  std::optional<base::Error> close_err;

  // Open connections, so that the shutdown can end them from another thread.
  std::mutex conns_mu;
  std::condition_variable conns_changed;
  bool stopping = false;
  std::set<int> conn_fds;
  int conn_threads = 0;

  std::thread serve;
  std::thread watcher;
  std::thread closer;
};

namespace {

void Shutdown(const std::shared_ptr<GatewayState>& s) {
  std::call_once(s->once, [&] {
    {
      std::lock_guard lock(s->lifecycle);
      s->closing = true;
    }
    s->cancel();
    if (s->locks) s->locks->close();
    asio::post(s->accept_ioc, [s] {
      boost::system::error_code ignored;
      s->acceptor.close(ignored);
    });
    {
      std::lock_guard lock(s->conns_mu);
      s->stopping = true;
      for (int fd : s->conn_fds) ::shutdown(fd, SHUT_RDWR);
    }
    s->closer = std::thread([s] {
      std::unique_lock lock(s->lifecycle);
      s->handlers_changed.wait(lock, [&] { return s->handlers == 0; });
      lock.unlock();
      if (s->overlay) s->overlay->Close();
      s->close_done();
    });
  });
}

base::Status CloseWithin(const std::shared_ptr<GatewayState>& s, std::chrono::nanoseconds limit) {
  Shutdown(s);
  bool closed = s->done.WaitFor(limit);
  std::optional<base::Error> close_err;
  {
    std::lock_guard lock(s->lifecycle);
    close_err = s->close_err;
  }
  if (closed) {
    if (close_err) return base::Fail(*close_err);
    return base::Ok();
  }
  base::Error err = close_err ? base::Join({*close_err, ErrCloseUnconfirmed}) : ErrCloseUnconfirmed;
  std::call_once(s->warn_once, [&] {
    if (s->warning) s->warning(ErrCloseUnconfirmed);
  });
  return base::Fail(err);
}

void PlainAnswer(Response& res, http::status status, std::string_view text) {
  res.result(status);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::string(text) + "\n";
  res.prepare_payload();
}

std::string_view HeaderOf(const auto& msg, http::field f) {
  auto it = msg.find(f);
  if (it == msg.end()) return {};
  return std::string_view(it->value().data(), it->value().size());
}

DevelopmentObservation StartReport(const Request& req, int resource) {
  DevelopmentObservation o;
  o.Method =
      ClassifyMethod(std::string_view(req.method_string().data(), req.method_string().size()));
  o.Resource = resource;
  NumericRange r = diagnosticNumericRange(HeaderOf(req, http::field::range), "bytes=");
  o.RequestedStart = r.start;
  o.RequestedEnd = r.end;
  o.ContentLength = 0;
  o.MetadataSize = 0;
  o.ReturnedStart = o.ReturnedEnd = o.ReturnedTotal = 0;
  return o;
}

DevelopmentObservation StatusReport(GatewayState& s, const Request& req, const Answer& a,
                                    int resource, int64_t body_bytes, bool canceled) {
  DevelopmentObservation o;
  o.Method =
      ClassifyMethod(std::string_view(req.method_string().data(), req.method_string().size()));
  o.Resource = resource;
  NumericRange asked = diagnosticNumericRange(HeaderOf(req, http::field::range), "bytes=");
  o.RequestedStart = asked.start;
  o.RequestedEnd = asked.end;
  NumericRange got = diagnosticNumericRange(HeaderOf(a.res, http::field::content_range), "bytes ");
  o.ReturnedStart = got.start;
  o.ReturnedEnd = got.end;
  o.ReturnedTotal = got.total;
  o.MetadataSize = req.method() == http::verb::propfind ? a.metadata_size : -1;
  std::string_view etag = HeaderOf(a.res, http::field::etag);
  o.HasETag = a.res.find(http::field::etag) != a.res.end();
  o.HasModified = a.res.find(http::field::last_modified) != a.res.end();
  if (resource != 0 && o.HasETag) {
    o.ETagGeneration = s.router.diagnostics.diagnosticValidatorGeneration(resource, etag);
  }
  o.ContentLength = diagnosticContentLength(HeaderOf(a.res, http::field::content_length));
  o.RequestCanceled = canceled;
  o.Status = a.res.result_int();
  o.Reason = a.reason;
  if (o.Reason.empty() && req.method() == http::verb::get) {
    std::string_view range = HeaderOf(req, http::field::range);
    if (!range.empty()) {
      o.Reason =
          range.find(',') != std::string_view::npos ? "http-multiple-range" : "http-single-range";
    }
  }
  o.BodyBytes = body_bytes;
  return o;
}

// Blocking reads of a connection's socket, each bounded by a deadline: the write side reads
// request bodies as they arrive, on the connection's own thread, between the asynchronous reads
// and writes of the headers.
class DeadlineSocket {
 public:
  explicit DeadlineSocket(int fd) : fd_(fd) {}
  void set_deadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    asio::mutable_buffer b = *asio::buffer_sequence_begin(buffers);
    ec = {};
    if (b.size() == 0) return 0;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ec = beast::error::timeout;
        return 0;
      }
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        ec = boost::system::error_code(errno, boost::system::system_category());
        return 0;
      }
      if (r == 0) continue;
      ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      ec = boost::system::error_code(errno, boost::system::system_category());
      return 0;
    }
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  int fd_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::now() + kReadTimeout;
};

// The body of a request whose header alone was read before routing.
class StreamBodyReader : public BodyReader {
 public:
  StreamBodyReader(int fd, beast::flat_buffer& buffer,
                   http::request_parser<http::buffer_body>& parser, bool expect_continue)
      : fd_(fd), socket_(fd), buffer_(buffer), parser_(parser), expect_continue_(expect_continue) {}

  base::Result<size_t> Read(base::MutableByteSpan out) override {
    if (pending_) {
      base::Error e = *pending_;
      pending_.reset();
      return base::Fail(e);
    }
    if (parser_.is_done()) return base::Fail(base::ErrEOF);
    if (expect_continue_) {
      expect_continue_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      (void)::send(fd_, kContinue.data(), kContinue.size(), MSG_NOSIGNAL);
    }
    auto& body = parser_.get().body();
    body.data = out.data();
    body.size = out.size();
    body.more = true;
    boost::system::error_code ec;
    http::read_some(socket_, buffer_, parser_, ec);
    if (ec == http::error::need_buffer) ec = {};
    size_t n = out.size() - body.size;
    if (ec) {
      base::Error e = ec == beast::error::timeout ? ErrReadDeadline
                                                  : base::Error("request body: " + ec.message());
      if (n > 0) {
        pending_ = e;
        return n;
      }
      return base::Fail(e);
    }
    if (n == 0 && parser_.is_done()) return base::Fail(base::ErrEOF);
    return n;
  }
  void SetReadDeadline(std::chrono::steady_clock::time_point deadline) override {
    socket_.set_deadline(deadline);
  }

 private:
  int fd_;
  DeadlineSocket socket_;
  beast::flat_buffer& buffer_;
  http::request_parser<http::buffer_body>& parser_;
  bool expect_continue_;
  std::optional<base::Error> pending_;
};

// Ends the sending half and discards what the client still sends for a little while, so that
// the answer to a request whose body was left unread reaches it instead of being lost to a reset.
void LingerClose(int fd) {
  constexpr auto kLinger = std::chrono::seconds(2);
  constexpr size_t kMaxDiscard = 4 << 20;
  ::shutdown(fd, SHUT_WR);
  auto until = std::chrono::steady_clock::now() + kLinger;
  size_t discarded = 0;
  char sink[16384];
  while (discarded < kMaxDiscard) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) break;
    discarded += static_cast<size_t>(n);
  }
}

bool ExpectsContinue(const Request& req) {
  auto it = req.find(http::field::expect);
  if (it == req.end() || req.version() < 11) return false;
  std::string v(it->value());
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v == "100-continue";
}

// Writes the answer; false when the connection cannot carry another request.
asio::awaitable<bool> WriteAnswer(beast::tcp_stream& stream, Answer& a, int64_t& body_bytes) {
  if (!a.file || a.head_only) {
    if (a.head_only) {
      http::response_serializer<http::string_body> sr(a.res);
      auto [ec, n] = co_await http::async_write_header(stream, sr, kTuple);
      co_return !ec;
    }
    auto [ec, n] = co_await http::async_write(stream, a.res, kTuple);
    body_bytes = static_cast<int64_t>(a.res.body().size());
    co_return !ec;
  }
  http::response_serializer<http::string_body> sr(a.res);
  auto [ec, n] = co_await http::async_write_header(stream, sr, kTuple);
  if (ec) co_return false;
  std::vector<uint8_t> buffer(kStreamBuffer);
  int64_t left = a.stream_length;
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(left, kStreamBuffer));
    base::Result<size_t> got = a.file->Read(base::MutableByteSpan(buffer.data(), want));
    // The header has gone out: a failed read can only end the connection.
    if (!got || *got == 0) co_return false;
    auto [wec, written] =
        co_await asio::async_write(stream, asio::buffer(buffer.data(), *got), kTuple);
    if (wec) co_return false;
    body_bytes += static_cast<int64_t>(written);
    left -= static_cast<int64_t>(written);
  }
  co_return true;
}

asio::awaitable<void> ServeConnection(std::shared_ptr<GatewayState> s, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  bool first = true;
  bool unread_body = false;
  while (true) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    // The limit is the method's: checked below once the header tells which method it is.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    stream.expires_after(first ? kHeaderTimeout : kIdleTimeout);
    first = false;
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple);
    if (ec) {
      if (ec == http::error::header_limit) {
        Response res{http::status::request_header_fields_too_large, 11};
        PlainAnswer(res, res.result(), "request header too large");
        res.keep_alive(false);
        stream.expires_after(kReadTimeout);
        co_await http::async_write(stream, res, kTuple);
      }
      break;
    }
    stream.expires_after(kReadTimeout);
    const bool streamed = StreamsBody(parser.get().method());
    std::optional<http::request_parser<http::buffer_body>> body_parser;
    if (streamed) {
      stream.expires_never();
      body_parser.emplace(std::move(parser));
      body_parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    } else if (!parser.is_done()) {
      parser.body_limit(kBodyLimit);
      boost::system::error_code bec;
      if (parser.content_length() && *parser.content_length() > kBodyLimit) {
        bec = http::error::body_limit;
      } else {
        auto [read_ec, bn] = co_await http::async_read(stream, buffer, parser, kTuple);
        bec = read_ec;
      }
      if (bec) {
        if (bec == http::error::body_limit) {
          unread_body = true;
          Response res{http::status::payload_too_large, 11};
          PlainAnswer(res, res.result(), "request body too large");
          res.keep_alive(false);
          co_await http::async_write(stream, res, kTuple);
        }
        break;
      }
    }
    stream.expires_never();
    Request req = streamed ? Request(body_parser->get().base()) : parser.release();
    StringBodyReader whole_body(req.body());
    std::optional<StreamBodyReader> streamed_body;
    if (streamed) {
      streamed_body.emplace(stream.socket().native_handle(), buffer, *body_parser,
                            ExpectsContinue(req));
    }
    BodyReader& body = streamed ? static_cast<BodyReader&>(*streamed_body) : whole_body;

    bool admitted = false;
    {
      std::lock_guard lock(s->lifecycle);
      if (!s->closing) {
        ++s->handlers;
        admitted = true;
      }
    }
    if (!admitted) {
      Response res{http::status::service_unavailable, req.version()};
      PlainAnswer(res, res.result(), "Remote-Laufwerk wird geschlossen.");
      res.keep_alive(false);
      co_await http::async_write(stream, res, kTuple);
      break;
    }
    bool keep = false;
    {
      // The count must fall on every way out, or the shutdown would wait forever.
      struct Admitted {
        GatewayState* s;
        ~Admitted() {
          {
            std::lock_guard lock(s->lifecycle);
            --s->handlers;
          }
          s->handlers_changed.notify_all();
        }
      } admitted_guard{s.get()};
      auto [ctx, cancel] = base::Context::WithCancel(s->ctx);
      const Options& o = s->options;
      bool observing = o.DevelopmentObserveStart || o.DevelopmentObserveStatus;
      int resource = 0;
      if (observing) {
        std::string path(req.target().data(), req.target().size());
        if (size_t q = path.find('?'); q != std::string::npos) path.resize(q);
        resource = s->router.diagnostics.Resource(path);
      }
      if (o.DevelopmentObserveStart) o.DevelopmentObserveStart(StartReport(req, resource));
      Answer a = Route(s->router, ctx, req, body);
      int64_t body_bytes = 0;
      keep = co_await WriteAnswer(stream, a, body_bytes);
      keep = keep && req.keep_alive() && a.res.keep_alive();
      // A body left unread cannot be skipped safely: the connection ends with the answer.
      if (streamed && !body_parser->is_done()) {
        keep = false;
        unread_body = true;
      }
      if (o.DevelopmentObserveStatus) {
        o.DevelopmentObserveStatus(StatusReport(*s, req, a, resource, body_bytes, ctx.Done()));
      }
      cancel();
    }
    if (!keep) break;
  }
  boost::system::error_code ignored;
  {
    std::lock_guard lock(s->conns_mu);
    s->conn_fds.erase(stream.socket().native_handle());
  }
  if (unread_body) {
    LingerClose(stream.socket().native_handle());
  } else {
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }
  stream.socket().close(ignored);
}

void AcceptNext(std::shared_ptr<GatewayState> s) {
  auto ioc = std::make_shared<asio::io_context>();
  s->acceptor.async_accept(*ioc, [s, ioc](boost::system::error_code ec, tcp::socket socket) {
    if (ec) return;
    {
      std::lock_guard lock(s->conns_mu);
      if (s->stopping) return;
      s->conn_fds.insert(socket.native_handle());
      ++s->conn_threads;
    }
    // Each connection runs on its own thread, since the share's back end blocks.
    std::thread([s, ioc, socket = std::move(socket)]() mutable {
      asio::co_spawn(*ioc, ServeConnection(s, std::move(socket)), [s](std::exception_ptr e) {
        if (!e || !s->warning) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          s->warning(base::Error(std::string("WebDAV request failed: ") + ex.what()));
        } catch (...) {
          s->warning(base::Error("WebDAV request failed"));
        }
      });
      ioc->run();
      {
        std::lock_guard lock(s->conns_mu);
        --s->conn_threads;
      }
      s->conns_changed.notify_all();
    }).detach();
    AcceptNext(s);
  });
}

}  // namespace

base::Result<std::unique_ptr<Gateway>> StartWithOptions(const base::Context& ctx,
                                                        readonlyfs::Backend* backend,
                                                        WarningFunc warning, Options options) {
  if (backend == nullptr) return base::Fail(ErrMissingBackend);
  std::string prefix;
  std::string display;
  if (!options.VolumeName.empty()) {
    TW_ASSIGN_OR_RETURN(display, CheckVolumeName(options.VolumeName));
    prefix = "/" + display;
  }
  auto s = std::make_shared<GatewayState>();
  boost::system::error_code ec;
  tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
  s->acceptor.open(loopback.protocol(), ec);
  if (!ec) s->acceptor.bind(loopback, ec);
  if (!ec) s->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Fail(base::Error("listen on the loopback interface: " + ec.message()));
  uint16_t port = s->acceptor.local_endpoint(ec).port();

  base::SecretArray<48> secret;
  base::RandomSource& random = options.random ? *options.random : base::SystemRandom();
  if (base::Status ok = random.Fill(base::MutableByteSpan(secret.data(), secret.size())); !ok) {
    s->acceptor.close(ec);
    return base::Fail(ok.error());
  }
  s->router.address = "127.0.0.1:" + std::to_string(port);
  s->router.username = base::HexEncode(base::ByteSpan(secret.data(), 16));
  s->router.password = base::HexEncode(base::ByteSpan(secret.data() + 16, 32));
  s->connection.URL = "http://" + s->router.address + "/";
  if (!display.empty()) s->connection.URL += EscapeSegment(display) + "/";
  s->connection.Username = s->router.username;
  s->connection.Password = s->router.password;

  s->backend = backend;
  s->warning = warning;
  s->options = std::move(options);
  s->options.random = nullptr;
  readonlyfs::Backend* chain = backend;
  if (s->options.Writer) {
    s->locks = std::make_unique<DavLocks>(s->options.lockClock, nullptr);
  }
  if (s->options.MacNames) {
    s->names = std::make_unique<MacNames>(chain);
    chain = s->names.get();
  }
  if (s->options.MetadataOverlay) {
    s->overlay =
        std::make_unique<MetadataOverlay>(chain, s->options.MacNames, s->options.overlayClock);
    chain = s->overlay.get();
  }
  if (s->options.Writer) {
    s->write = std::make_unique<WriteHandler>(backend, s->options.Writer, s->names.get(),
                                              s->locks.get(), s->overlay.get(), warning);
  }
  s->fs = std::make_unique<FileSystem>(chain, warning);
  s->router.prefix = prefix;
  s->router.fs = s->fs.get();
  s->router.options = &s->options;
  s->router.write = s->write.get();
  s->router.locks = s->locks.get();
  s->router.overlay = s->overlay.get();
  std::tie(s->ctx, s->cancel) = base::Context::WithCancel(ctx);
  std::tie(s->done, s->close_done) = base::Context::WithCancel(base::Context::Background());

  AcceptNext(s);
  s->serve = std::thread([s] { s->accept_ioc.run(); });
  base::Context given = ctx;
  s->watcher = std::thread([s, given] {
    std::mutex mu;
    std::condition_variable cv;
    bool woke = false;
    auto wake = [&] {
      std::lock_guard lock(mu);
      woke = true;
      cv.notify_all();
    };
    base::Subscription a = given.OnDone(wake);
    base::Subscription b = s->done.OnDone(wake);
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return woke; });
    }
    a.Reset();
    b.Reset();
    if (!s->done.Done() && given.Done()) (void)CloseWithin(s, kCloseLimit);
  });
  return std::unique_ptr<Gateway>(new Gateway(s));
}

Gateway::~Gateway() {
  (void)CloseWithin(state_, kCloseLimit);
  state_->done.Wait();
  {
    std::unique_lock lock(state_->conns_mu);
    state_->conns_changed.wait(lock, [&] { return state_->conn_threads == 0; });
  }
  if (state_->serve.joinable()) state_->serve.join();
  if (state_->watcher.joinable()) state_->watcher.join();
  if (state_->closer.joinable()) state_->closer.join();
}

const Connection& Gateway::connection() const { return state_->connection; }

base::Status Gateway::closeWithin(std::chrono::nanoseconds limit) {
  return CloseWithin(state_, limit);
}

base::Context Gateway::Done() const { return state_->done; }

}  // namespace webdavgateway
