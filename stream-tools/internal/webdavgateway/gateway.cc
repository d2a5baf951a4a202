#include "stream-tools/internal/webdavgateway/gateway.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <future>
#include <limits>
#include <mutex>
#include <optional>

#include "base/asio_context.h"
#include "base/encoding.h"
#include "base/tcp_server.h"
#include "stream-tools/internal/webdavgateway/dav_locks.h"
#include "stream-tools/internal/webdavgateway/gateway_testing.h"
#include "stream-tools/internal/webdavgateway/mac_names.h"
#include "stream-tools/internal/webdavgateway/metadata_overlay.h"
#include "stream-tools/internal/webdavgateway/numeric_range.h"
#include "stream-tools/internal/webdavgateway/relative.h"
#include "stream-tools/internal/webdavgateway/router.h"
#include "stream-tools/internal/webdavgateway/write_handler.h"
#include "streaming-worker/continuous/io_deadline.h"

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
// Beast keeps a header field's length in 16 bits and throws past it: the read buffer, which must
// hold a chunk line or a trailer whole, stays well below that.
constexpr size_t kReadBufferLimit = 32768;
constexpr size_t kMaxVolumeName = 180;
constexpr int64_t kStreamBuffer = 32768;
// The most of a file body that one write carries: the read-ahead window.
constexpr int64_t kWriteBatch = 8 * kStreamBuffer;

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

// One running gateway. `lifecycle` guards the admission of requests and the close-out: `closing`,
// `handlers`, `close_err` and `finished`; everything else is fixed at start or guards itself.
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
  // What a connection's waits are measured on: the header, idle, request, body and linger bounds.
  std::shared_ptr<continuous::Clock> continuous;

  // The listener, its I/O thread, a coroutine per connection and the workers that run the
  // router's blocking calls.
  std::unique_ptr<base::TcpServer> server;

  base::Context ctx;
  base::CancelFunc cancel;
  base::Context done;
  base::CancelFunc close_done;
  // Ends the gateway when the start's context ends.
  base::Subscription watcher;

  std::mutex lifecycle;
  bool closing = false;
  int handlers = 0;
  bool finished = false;
  std::optional<base::Error> close_err;

  std::once_flag once;
  std::once_flag warn_once;
};

namespace {

// Closes the overlay and ends `done` once the shutdown has begun and the last admitted request
// has returned; runs once, on whichever of the two comes last.
void FinishIfIdle(GatewayState& s) {
  {
    std::lock_guard lock(s.lifecycle);
    if (!s.closing || s.handlers != 0 || s.finished) return;
    s.finished = true;
  }
  if (s.overlay) s.overlay->Close();
  s.close_done();
}

void Shutdown(GatewayState& s) {
  std::call_once(s.once, [&] {
    {
      std::lock_guard lock(s.lifecycle);
      s.closing = true;
    }
    s.cancel();
    if (s.locks) s.locks->close();
    s.server->Close();
    FinishIfIdle(s);
  });
}

void WarnUnconfirmed(GatewayState& s) {
  std::call_once(s.warn_once, [&] {
    if (s.warning) s.warning(ErrCloseUnconfirmed);
  });
}

base::Status CloseWithin(GatewayState& s, std::chrono::nanoseconds limit) {
  Shutdown(s);
  // The wait ends with `done` or at the limit on the gateway's clock, whichever comes first.
  (void)s.continuous->SleepFor(s.done, limit);
  bool closed = s.done.Done();
  std::optional<base::Error> close_err;
  {
    std::lock_guard lock(s.lifecycle);
    close_err = s.close_err;
  }
  if (closed) {
    if (close_err) return base::Fail(*close_err);
    return base::Ok();
  }
  base::Error err = close_err ? base::Join({*close_err, ErrCloseUnconfirmed}) : ErrCloseUnconfirmed;
  WarnUnconfirmed(s);
  return base::Fail(err);
}

// The close that the end of the start's context asks for: the same as closeWithin with the
// usual limit, waited for on the gateway's I/O thread instead of a thread of its own.
asio::awaitable<void> CloseOnContextEnd(GatewayState* s) {
  Shutdown(*s);
  auto [limit, stop] = continuous::WithTimeout(*s->continuous, s->done, kCloseLimit);
  asio::steady_timer never(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  co_await base::UnderContext(limit, [&](auto token) { return never.async_wait(token); });
  stop();
  if (!s->done.Done()) WarnUnconfirmed(*s);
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

// The body of a request whose header alone was read before routing. The router reads it on a
// worker; each read runs on the connection's own strand, bounded by the read deadline through a
// context, while the connection's coroutine waits for the router.
class StreamBodyReader : public BodyReader {
 public:
  StreamBodyReader(tcp::socket& socket, beast::flat_buffer& buffer,
                   http::request_parser<http::buffer_body>& parser, bool expect_continue,
                   base::Context ctx, continuous::Clock& clock)
      : socket_(socket),
        buffer_(buffer),
        parser_(parser),
        expect_continue_(expect_continue),
        ctx_(std::move(ctx)),
        clock_(clock) {
    SetReadTimeout(kReadTimeout);
  }

  base::Result<size_t> Read(base::MutableByteSpan out) override {
    if (pending_) {
      base::Error e = *pending_;
      pending_.reset();
      return base::Fail(e);
    }
    if (parser_.is_done()) return base::Fail(base::ErrEOF);
    std::promise<std::pair<boost::system::error_code, size_t>> got;
    asio::co_spawn(socket_.get_executor(), ReadSome(this, out),
                   [&got](std::exception_ptr e, std::pair<boost::system::error_code, size_t> r) {
                     if (e) r = {asio::error::fault, 0};
                     got.set_value(r);
                   });
    auto [ec, n] = got.get_future().get();
    if (ec) {
      base::Error e = ec == asio::error::timed_out ? ErrReadDeadline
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
  void SetReadTimeout(std::chrono::nanoseconds d) override {
    deadline_ctx_ = continuous::WithTimeout(clock_, ctx_, d).first;
  }

 private:
  // Arguments, not captures: they must live in the coroutine frame.
  static asio::awaitable<std::pair<boost::system::error_code, size_t>> ReadSome(
      StreamBodyReader* self, base::MutableByteSpan out) {
    const base::Context ctx = self->deadline_ctx_;
    if (self->expect_continue_) {
      self->expect_continue_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await base::UnderContext(ctx, [&](auto token) {
        return asio::async_write(self->socket_, asio::buffer(kContinue), token);
      });
      if (ec) co_return std::pair{ec, size_t{0}};
    }
    auto& body = self->parser_.get().body();
    body.data = out.data();
    body.size = out.size();
    body.more = true;
    auto [ec, unused] = co_await base::UnderContext(ctx, [&](auto token) {
      return http::async_read_some(self->socket_, self->buffer_, self->parser_, token);
    });
    if (ec == http::error::need_buffer) ec = {};
    co_return std::pair{ec, out.size() - body.size};
  }

  tcp::socket& socket_;
  beast::flat_buffer& buffer_;
  http::request_parser<http::buffer_body>& parser_;
  bool expect_continue_;
  base::Context ctx_;
  continuous::Clock& clock_;
  // `ctx_` bounded by the read deadline.
  base::Context deadline_ctx_;
  std::optional<base::Error> pending_;
};

// Ends the sending half and discards what the client still sends for a little while, so that
// the answer to a request whose body was left unread reaches it instead of being lost to a reset.
asio::awaitable<void> LingerClose(tcp::socket& socket, const base::Context& conn_ctx,
                                  continuous::Clock& clock) {
  constexpr auto kLinger = std::chrono::seconds(2);
  constexpr size_t kMaxDiscard = 4 << 20;
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  auto [ctx, stop] = continuous::WithTimeout(clock, conn_ctx, kLinger);
  size_t discarded = 0;
  std::vector<char> sink(16384);
  while (discarded < kMaxDiscard) {
    auto [ec, n] = co_await base::UnderContext(
        ctx, [&](auto token) { return socket.async_read_some(asio::buffer(sink), token); });
    if (ec) break;
    discarded += n;
  }
}

bool ExpectsContinue(const Request& req) {
  auto it = req.find(http::field::expect);
  if (it == req.end() || req.version() < 11) return false;
  std::string v(it->value());
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v == "100-continue";
}

// Writes `buffers` whole under `ctx`; false when the connection cannot carry more.
template <typename Buffers>
asio::awaitable<bool> WriteAll(tcp::socket& socket, const base::Context& ctx,
                               const Buffers& buffers) {
  auto [ec, n] = co_await base::UnderContext(
      ctx, [&](auto token) { return asio::async_write(socket, buffers, token); });
  co_return !ec;
}

// Writes the answer; false when the connection cannot carry another request.
asio::awaitable<bool> WriteAnswer(GatewayState& s, tcp::socket& socket, const base::Context& ctx,
                                  Answer& a, int64_t& body_bytes) {
  if (!a.file || a.head_only) {
    if (a.head_only) {
      http::response_serializer<http::string_body> sr(a.res);
      auto [ec, n] = co_await base::UnderContext(
          ctx, [&](auto token) { return http::async_write_header(socket, sr, token); });
      co_return !ec;
    }
    auto [ec, n] = co_await base::UnderContext(
        ctx, [&](auto token) { return http::async_write(socket, a.res, token); });
    body_bytes = static_cast<int64_t>(a.res.body().size());
    co_return !ec;
  }
  http::response_serializer<http::string_body> sr(a.res);
  auto [ec, n] = co_await base::UnderContext(
      ctx, [&](auto token) { return http::async_write_header(socket, sr, token); });
  if (ec) co_return false;
  int64_t left = a.stream_length;
  bool failed = false;
  // Up to a window of chunks goes out in one write: the first as soon as it is there, the
  // others only when they are ready too, so a slow share never holds back bytes it has given.
  auto gather = [&] {
    std::vector<base::Bytes> chunks;
    int64_t taken = 0;
    while (taken < left && taken < kWriteBatch && (chunks.empty() || a.file->ChunkReady())) {
      base::Result<base::Bytes> got =
          a.file->ReadChunk(static_cast<size_t>(std::min<int64_t>(left - taken, kStreamBuffer)));
      if (!got || got->empty()) {
        failed = true;
        break;
      }
      taken += static_cast<int64_t>(got->size());
      chunks.push_back(std::move(*got));
    }
    return chunks;
  };
  while (left > 0 && !failed) {
    // A share of this computer is read right here; any other on a worker, so the I/O thread
    // never waits for it.
    std::vector<base::Bytes> chunks;
    if (s.fs->cheap()) {
      chunks = gather();
    } else {
      auto run = [&] { return gather(); };
      chunks = co_await s.server->workers().Run(std::move(run));
    }
    std::vector<asio::const_buffer> out;
    int64_t size = 0;
    for (const base::Bytes& c : chunks) {
      out.emplace_back(c.data(), c.size());
      size += static_cast<int64_t>(c.size());
    }
    // The header has gone out: a failed read can only end the connection, after what was read.
    if (!out.empty() && !co_await WriteAll(socket, ctx, out)) co_return false;
    body_bytes += size;
    left -= size;
  }
  co_return !failed;
}

// Counts an admitted request out on every way it ends, or the close would wait forever.
struct Admitted {
  GatewayState* s;
  ~Admitted() {
    {
      std::lock_guard lock(s->lifecycle);
      --s->handlers;
    }
    FinishIfIdle(*s);
  }
};

asio::awaitable<void> ServeConnection(GatewayState* s, tcp::socket& socket,
                                      base::Context conn_ctx) {
  beast::flat_buffer buffer(kReadBufferLimit);
  bool first = true;
  bool unread_body = false;
  while (true) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    // The limit is the method's: checked below once the header tells which method it is.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    auto [header_ctx, stop_header] =
        continuous::WithTimeout(*s->continuous, conn_ctx, first ? kHeaderTimeout : kIdleTimeout);
    first = false;
    auto [ec, n] = co_await base::UnderContext(header_ctx, [&](auto token) {
      return http::async_read_header(socket, buffer, parser, token);
    });
    stop_header();
    // A read-only request is bounded as a whole, a streamed body per chunk by the write side.
    auto [request_ctx, stop_request] =
        continuous::WithTimeout(*s->continuous, conn_ctx, kReadTimeout);
    if (ec) {
      if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        Response res{http::status::request_header_fields_too_large, 11};
        PlainAnswer(res, res.result(), "request header too large");
        res.keep_alive(false);
        co_await base::UnderContext(
            request_ctx, [&](auto token) { return http::async_write(socket, res, token); });
        // The rest of the header may still be coming: drained, so that the answer is not lost
        // to a reset.
        unread_body = true;
      }
      break;
    }
    const bool streamed = StreamsBody(parser.get().method());
    bool body_over_cap = false;
    std::optional<http::request_parser<http::buffer_body>> body_parser;
    if (streamed) {
      body_parser.emplace(std::move(parser));
      body_parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    } else if (!parser.is_done()) {
      // A body over the cap is left unread; the router refuses it at its own step.
      parser.body_limit(kBodyLimit);
      if (parser.content_length() && *parser.content_length() > kBodyLimit) {
        body_over_cap = true;
      } else {
        auto [bec, bn] = co_await base::UnderContext(request_ctx, [&](auto token) {
          return http::async_read(socket, buffer, parser, token);
        });
        if (bec == http::error::body_limit) {
          body_over_cap = true;
        } else if (bec) {
          break;
        }
      }
    }
    Request req = streamed ? Request(body_parser->get().base()) : parser.release();
    StringBodyReader whole_body(req.body());
    std::optional<StreamBodyReader> streamed_body;
    if (streamed) {
      streamed_body.emplace(socket, buffer, *body_parser, ExpectsContinue(req), conn_ctx,
                            *s->continuous);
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
      co_await base::UnderContext(
          request_ctx, [&](auto token) { return http::async_write(socket, res, token); });
      break;
    }
    bool keep = false;
    {
      Admitted admitted_guard{s};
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
      auto route = [&] { return Route(s->router, ctx, req, body, body_over_cap); };
      Answer a = co_await s->server->workers().Run(std::move(route));
      if (body_over_cap) a.res.keep_alive(false);
      // Answers are written within the connection's life; a streamed GET has no time limit of
      // its own, as before.
      int64_t body_bytes = 0;
      keep = co_await WriteAnswer(*s, socket, conn_ctx, a, body_bytes);
      keep = keep && req.keep_alive() && a.res.keep_alive();
      // A body left unread cannot be skipped safely: the connection ends with the answer.
      if ((streamed && !body_parser->is_done()) || body_over_cap) {
        keep = false;
        unread_body = true;
      }
      if (o.DevelopmentObserveStatus) {
        o.DevelopmentObserveStatus(StatusReport(*s, req, a, resource, body_bytes, ctx.Done()));
      }
      cancel();
      // Closing a file waits for its fetches: that belongs on a worker, not the I/O thread,
      // unless the share is read without any.
      if (s->fs->cheap()) {
        a = Answer();
      } else {
        auto drop = [a = std::move(a)]() mutable { a = Answer(); };
        co_await s->server->workers().Run(std::move(drop));
      }
    }
    if (!keep) break;
  }
  if (unread_body) co_await LingerClose(socket, conn_ctx, *s->continuous);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace

base::Result<std::unique_ptr<Gateway>> StartWithOptions(const base::Context& ctx,
                                                        readonlyfs::Backend* backend,
                                                        WarningFunc warning, Options options) {
  return StartForTesting(ctx, backend, std::move(warning), std::move(options), {});
}

base::Result<std::unique_ptr<Gateway>> StartForTesting(const base::Context& ctx,
                                                       readonlyfs::Backend* backend,
                                                       WarningFunc warning, Options options,
                                                       TestSeams seams) {
  if (backend == nullptr) return base::Fail(ErrMissingBackend);
  std::string prefix;
  std::string display;
  if (!options.VolumeName.empty()) {
    TW_ASSIGN_OR_RETURN(display, CheckVolumeName(options.VolumeName));
    prefix = "/" + display;
  }
  auto s = std::make_shared<GatewayState>();
  s->continuous = seams.continuous ? std::move(seams.continuous) : options.Clock;
  if (!s->continuous) s->continuous = continuous::SystemClock();
  // Every request slot can be working while further requests still reach the slot check and
  // get the busy answer instead of waiting for a worker.
  auto server = base::TcpServer::ListenLoopback(
      {.workers = kRequestSlots + 8, .fault = [warning](const base::Error& e) {
         if (warning) warning(base::Wrap("WebDAV request failed: %w", e));
       }});
  if (!server) {
    return base::Fail(base::Error("listen on the loopback interface: " + server.error().Message()));
  }
  s->server = std::move(*server);
  uint16_t port = s->server->port();

  base::SecretArray<48> secret;
  base::RandomSource& random = seams.random ? *seams.random : base::SystemRandom();
  if (base::Status ok = random.Fill(base::MutableByteSpan(secret.data(), secret.size())); !ok) {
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
  readonlyfs::Backend* chain = backend;
  if (s->options.Writer) {
    s->locks = std::make_unique<DavLocks>(seams.clock, nullptr);
  }
  if (s->options.MacNames) {
    s->names = std::make_unique<MacNames>(chain);
    chain = s->names.get();
  }
  if (s->options.MetadataOverlay) {
    s->overlay = std::make_unique<MetadataOverlay>(chain, s->options.MacNames, seams.clock);
    chain = s->overlay.get();
  }
  if (s->options.Writer) {
    s->write =
        std::make_unique<WriteHandler>(backend, s->options.Writer, s->names.get(), s->locks.get(),
                                       s->overlay.get(), warning, s->continuous);
  }
  s->fs = std::make_unique<FileSystem>(chain, warning, s->continuous);
  s->router.prefix = prefix;
  s->router.fs = s->fs.get();
  s->router.options = &s->options;
  s->router.observeRequest = std::move(seams.observeRequest);
  s->router.write = s->write.get();
  s->router.locks = s->locks.get();
  s->router.overlay = s->overlay.get();
  std::tie(s->ctx, s->cancel) = base::Context::WithCancel(ctx);
  std::tie(s->done, s->close_done) = base::Context::WithCancel(base::Context::Background());

  // The state outlives the server: the Gateway ends the server before it lets the state go.
  GatewayState* raw = s.get();
  s->server->Start([raw](tcp::socket& socket, base::Context conn_ctx) {
    return ServeConnection(raw, socket, std::move(conn_ctx));
  });
  s->watcher = ctx.OnDone(
      [raw] { asio::co_spawn(raw->server->Executor(), CloseOnContextEnd(raw), asio::detached); });
  return std::unique_ptr<Gateway>(new Gateway(s));
}

Gateway::~Gateway() {
  (void)CloseWithin(*state_, kCloseLimit);
  state_->done.Wait();
  state_->watcher.Reset();
  state_->server.reset();
}

const Connection& Gateway::connection() const { return state_->connection; }

base::Status Gateway::closeWithin(std::chrono::nanoseconds limit) {
  return CloseWithin(*state_, limit);
}

base::Context Gateway::Done() const { return state_->done; }

}  // namespace webdavgateway
