/*
 * Serves the file service to programs on this computer over loopback HTTP: a POST to `/api` that
 * carries the token is decoded, routed to a method and answered with a JSON envelope.
 * `StartOwnedAPI` builds the server, writes its address and token to a file in a new directory,
 * and starts the sessions last. A session is a coroutine that reads a request, hands the work to a
 * worker pool and writes the answer. Running requests are counted under `mu_`, so that a shutdown
 * can wait for them. Stopping happens once, in a fixed order: mounts, listener, files,
 * connections.
 */
#include "stream-tools/internal/fileservice/local_api.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/asio_context.h"
#include "base/bytes.h"
#include "base/encoding.h"
#include "base/random.h"
#include "base/tcp_server.h"
#include "stream-tools/internal/fileapi/calls.h"
#include "stream-tools/internal/fileapi/envelope.h"
#include "stream-tools/internal/fileapi/info.h"
#include "stream-tools/internal/fileapi/mounts.h"
#include "stream-tools/internal/fileservice/api_discovery_lease.h"
#include "stream-tools/internal/fileservice/native_mounts.h"
#include "stream-tools/internal/fileservice/paths.h"
#include "stream-tools/internal/fileservice/trash.h"
#include "stream-tools/internal/privatefs/registry.h"
#include "stream-tools/internal/readonlyfs/system_error.h"
#include "streaming-worker/continuous/io_deadline.h"

namespace fileservice {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Beast keeps a header field's length in 16 bits and throws past it; the header and every read
// buffer (which holds chunk lines and trailers whole) stay well below that.
constexpr uint32_t kHeaderLimit = 16384;
// If this buffer overflows while a header is read, the client gets the same 431 answer as for a
// header over its own limit.
constexpr size_t kReadBufferLimit = 32768;
constexpr std::chrono::seconds kGatewayWaitLimit{30};
constexpr std::chrono::seconds kShutdownWait{2};

using fileapi::GatewayIdArgs;
using fileapi::GrantDrivesArgs;
using fileapi::GrantPathArgs;
using fileapi::RevokeArgs;
using fileapi::RevokedResult;
using fileapi::UnmountedResult;

// A failure with nothing to show. Methods whose clients expect a record even then, such as `Mount`
// and `StartGateway`, build a default record beside the error instead.
CallAnswer Fail(std::string text) { return CallAnswer{nullptr, base::Error(std::move(text))}; }

// The argument records of the API's own methods, each present (null counts as empty), an object,
// and every member of its type.
using fileapi::MountArgs;
// A default-built record has an empty `mode`, which `StartGateway` accepts and treats as
// read-only. `confirmed` reaches the service only for "rw".
struct GatewayStartArgs {
  std::string share, volume_name, mode;
  bool metadata_overlay = false, mac_names = false, confirmed = false;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("share", &GatewayStartArgs::share),
      jsonrecord::Member("volumeName", &GatewayStartArgs::volume_name),
      jsonrecord::Member("mode", &GatewayStartArgs::mode),
      jsonrecord::Member("metadataOverlay", &GatewayStartArgs::metadata_overlay),
      jsonrecord::Member("macNames", &GatewayStartArgs::mac_names),
      jsonrecord::Member("confirmed", &GatewayStartArgs::confirmed),
  };
};
struct WarningArgs {
  std::string message;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("message", &WarningArgs::message)};
};

// The results of the API's own methods.
using fileapi::NativeInfoResult;
using fileapi::NativeStatusResult;
// `Flagged` builds this from a single bool in braces, so the flag has to stay the first member.
struct StoppedResult {
  bool stopped = false;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("stopped", &StoppedResult::stopped)};
};
struct ClosedResult {
  bool closed = false;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("closed", &ClosedResult::closed)};
};

// The answer of a method whose result tells whether `done` succeeded.
template <typename Result>
CallAnswer Flagged(const base::Status& done) {
  // A failure fills both halves: a revoke that fails answers its flag as false and carries the
  // error text beside it.
  return CallAnswer{ToJson(Result{static_cast<bool>(done)}),
                    done ? std::nullopt : std::optional<base::Error>(done.error())};
}

// A failed grant answers a null result, not an empty share, so a client cannot take a default
// record for a share that was made.
CallAnswer Granted(const base::Result<ReadOnlyShare>& made) {
  if (!made) return CallAnswer{nullptr, made.error()};
  return CallAnswer{ToJson(*made), std::nullopt};
}

// Runs one API from `Listen` to `Shutdown`. It has to be held by a `shared_ptr`, because `Handle`
// takes a reference with `shared_from_this` for the worker that runs `Route`. `Listen` comes
// before `port()` and `Serve()`, which both go through `server_`, and `mounts` must be set before
// `Serve()`, since the methods use it without a null check.
class ApiServer : public std::enable_shared_from_this<ApiServer> {
 public:
  // `service` must not be null, because the initializer already asks it for its methods. It is not
  // owned and has to outlive this object.
  ApiServer(Service* service, std::string token)
      : service_(service), token_(std::move(token)), methods_(service->methods()) {
    AddLocalMethods();
  }

  // Fixes the port without handling requests yet, so that the address can be written to the
  // connection file before `Serve` starts the sessions.
  base::Status Listen() {
    TW_ASSIGN_OR_RETURN(server_, base::TcpServer::ListenLoopback({.workers = 8}));
    // Requests still running while the server is destroyed reach the pool through this, not
    // through `server_`, which is already empty then; the pool outlives every connection.
    workers_ = &server_->workers();
    std::tie(serving_, stop_serving_) = base::Context::WithCancel(base::Context::Background());
    return base::Ok();
  }
  uint16_t port() const { return server_->port(); }
  const std::string& token() const { return token_; }

  void Serve() {
    // The server is a member, so it ends before this object does.
    server_->Start([this](tcp::socket& socket, base::Context ctx) {
      return Session(this, socket, std::move(ctx));
    });
  }

  void CloseListener() { server_->StopAccepting(); }

  // Waits up to two seconds of the service's clock for requests in progress, then closes every
  // connection.
  void Shutdown() {
    CloseListener();
    // Connections waiting for their next request end at once.
    stop_serving_();
    {
      auto [bound, release] = continuous::WithTimeout(service_->continuousClock(),
                                                      base::Context::Background(), kShutdownWait);
      // Under `mu_`, so that the bound's end between the check and the wait is not missed.
      base::Subscription ended = bound.OnDone([this] {
        std::lock_guard lock(mu_);
        cv_.notify_all();
      });
      std::unique_lock lock(mu_);
      // Two things wake this wait: `End`, after each finished request, and the bound's callback
      // above. With no request running the condition holds at once and nothing is waited for.
      cv_.wait(lock, [&] { return active_ == 0 || bound.Done(); });
      // `release()` ends the bound, and the bound's callback locks `mu_`. The lock is given up
      // first, because the callback would block for good if it ran on this thread while the lock
      // was held.
      lock.unlock();
      release();
    }
    server_->Close();
    // `port()` and `CloseListener()` need `server_`, so neither may be called after this. The once
    // flag in `StartOwnedAPI` keeps a second stop from getting here.
    server_.reset();
  }

  std::string connection_path;
  std::string directory;
  std::optional<ApiDiscoveryLease> lease;
  std::shared_ptr<nativeMountOwner> mounts;
  // The directory holding the token is private: no share of a folder above it shows it.
  privatefs::ReleaseFunc release_private;

 private:
  void Begin() {
    std::lock_guard lock(mu_);
    ++active_;
  }
  // Called from the destructor of `Running` in `Session`, so the count also drops when a request
  // throws. Without the notification `Shutdown` would sleep on until its bound ends.
  void End() {
    std::lock_guard lock(mu_);
    --active_;
    cv_.notify_all();
  }

  // The form of every refusal. It closes the connection, because the refused request's body may
  // still be unread and would otherwise be taken for the start of the next request.
  static http::response<http::string_body> Plain(http::status status, unsigned version,
                                                 std::string text) {
    http::response<http::string_body> res(status, version);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = std::move(text) + "\n";
    res.keep_alive(false);
    // Sets the length field from the body, so it comes after the body is in place.
    res.prepare_payload();
    return res;
  }

  // Arguments, not captures: a coroutine lambda's captures die with the lambda object.
  static asio::awaitable<void> Session(ApiServer* self, tcp::socket& socket, base::Context ctx) {
    // Shared by all requests of the connection: bytes that arrive beyond one request stay here and
    // are the start of the next.
    beast::flat_buffer buffer(kReadBufferLimit);
    bool first = true;
    for (;;) {
      if (self->serving_.Done()) break;
      // A Beast parser reads a single message, so each pass of the loop needs a new one.
      http::request_parser<http::string_body> parser;
      // The body bound is applied after the header, so that an oversized body is refused only
      // after the token and the method were checked.
      parser.body_limit(boost::none);
      parser.header_limit(kHeaderLimit);
      // Idle kept-alive connections wait at most 30 s, a first request's header at most 5 s; a
      // shutdown ends the wait at once.
      auto [wait_ctx, stop_wait] =
          continuous::WithTimeout(self->service_->continuousClock(), self->serving_,
                                  first ? std::chrono::seconds(5) : std::chrono::seconds(30));
      auto [ec, n] = co_await base::UnderContext(wait_ctx, [&](auto token) {
        return http::async_read_header(socket, buffer, parser, token);
      });
      stop_wait();
      first = false;
      // The header was not read to its end, so its version cannot be relied on; 11 is Beast's
      // number for HTTP/1.1. `ec` is still set after the answer, so the next check leaves the
      // loop.
      if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        auto res =
            Plain(http::status::request_header_fields_too_large, 11, "request header too large");
        co_await http::async_write(socket, res, asio::as_tuple(asio::use_awaitable));
      }
      // A timeout, a shutdown, a client that hung up and a malformed header all end here, without
      // an answer.
      if (ec) break;
      self->Begin();
      // What a request throws ends its connection: it must not stay counted as running.
      struct Running {
        // Lives until the end of the loop pass, past the write below. A request therefore counts
        // as running until its answer is written, and `Shutdown` gives it time for that too.
        ApiServer* server;
        ~Running() { server->End(); }
      } running{self};
      http::response<http::string_body> res = co_await self->Handle(socket, buffer, parser, ctx);
      bool keep = res.keep_alive();
      auto [wec, wn] = co_await http::async_write(socket, res, asio::as_tuple(asio::use_awaitable));
      if (wec || !keep) break;
    }
    // Drain what the client still sends, briefly, so that an answer sent before its body was
    // read is not lost to a reset.
    boost::system::error_code ignored;
    // Closing just the sending half tells the client that the answer is complete, while this side
    // can go on reading.
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    auto [linger, stop_linger] =
        continuous::WithTimeout(self->service_->continuousClock(), ctx, std::chrono::seconds(2));
    char sink[4096];
    for (;;) {
      auto [rec, rn] = co_await base::UnderContext(
          linger, [&](auto token) { return socket.async_read_some(asio::buffer(sink), token); });
      // Reached when the client closes its side, on a socket error, or when the two seconds are
      // over.
      if (rec) break;
    }
    stop_linger();
    socket.close(ignored);
  }

  // Checks the path, the token, the method and the declared length in that order, and reads the
  // body only once they have passed. A caller without the token thus learns nothing about the
  // method or size rules and cannot make the server store a body.
  asio::awaitable<http::response<http::string_body>> Handle(
      tcp::socket& socket, beast::flat_buffer& buffer,
      http::request_parser<http::string_body>& parser, const base::Context& conn_ctx) {
    auto& req = parser.get();
    const unsigned version = req.version();
    std::string_view target(req.target().data(), req.target().size());
    // The query is cut off before the comparison: `/api?x=1` matches, `/api/` does not. Without a
    // `?`, `find` returns `npos` and `substr` takes the whole target.
    if (target.substr(0, target.find('?')) != "/api") {
      co_return Plain(http::status::not_found, version, "404 page not found");
    }
    std::string_view auth(req[http::field::authorization].data(),
                          req[http::field::authorization].size());
    // The prefix is optional and matched in exactly these letters; a header without it is compared
    // whole. A missing header reads as empty and fails the length check below.
    if (auth.substr(0, 7) == "Bearer ") auth.remove_prefix(7);
    // The lengths must agree before the bytes are compared. They give nothing away, as a token
    // always has 64 digits. The contents do not go through `==`, whose running time could depend
    // on how many leading characters match.
    if (auth.size() != token_.size() ||
        !base::ConstantTimeEqual(base::AsBytes(auth), base::AsBytes(token_))) {
      co_return Plain(http::status::unauthorized, version, "unauthorized");
    }
    if (req.method() != http::verb::post) {
      co_return Plain(http::status::method_not_allowed, version, "POST required");
    }
    // A declared length over the bound is refused before any of the body is read. A chunked body
    // declares none and passes here; the limit set next stops it while it is being read.
    if (parser.content_length() && *parser.content_length() > kMaxRequestBody) {
      co_return Plain(http::status::bad_request, version, "invalid request");
    }
    parser.body_limit(kMaxRequestBody);
    auto [ec, n] =
        co_await http::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Plain(http::status::bad_request, version, "invalid request");
    const bool keep = req.keep_alive();

    auto [request_ctx, cancel] = base::Context::WithCancel(conn_ctx);
    // A client that goes away ends its request's work.
    const int fd = socket.native_handle();
    // The wait ends when the socket has bytes or the client has closed its side. Peeking tells the
    // two apart: a result of 0 means closed, and bytes that did arrive stay in the socket for the
    // next read. The handler holds copies of `fd` and `cancel`, because it may run after this
    // coroutine has gone on.
    socket.async_wait(tcp::socket::wait_read, [fd, cancel](boost::system::error_code wec) {
      char c;
      if (!wec && recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0) cancel();
    });
    std::string body = std::move(req.body());
    // Held by the job below, so that the server object lives at least as long as the worker that
    // runs `Route` on it.
    auto self = shared_from_this();
    // A named object, not a temporary: g++ 12 destroys temporaries of a co_await expression twice.
    auto route = [self, body = std::move(body), request_ctx] {
      return self->Route(request_ctx, body);
    };
    // Methods may block on disks, mounts or the peer. In the pool they hold up a worker, while
    // this coroutine is suspended and the other connections go on.
    std::optional<std::string> answer = co_await workers_->Run(std::move(route));
    boost::system::error_code cec;
    // Ends the watch for a closed client, which would otherwise still be pending on the socket
    // when the session reads its next header.
    socket.cancel(cec);
    cancel();
    if (!answer.has_value()) co_return Plain(http::status::bad_request, version, "invalid request");
    http::response<http::string_body> res(http::status::ok, version);
    res.set(http::field::content_type, "application/json");
    res.set(http::field::cache_control, "no-store");
    res.body() = std::move(*answer) + "\n";
    // The one answer that can keep the connection open, and only if the client's request allowed
    // it.
    res.keep_alive(keep);
    res.prepare_payload();
    co_return res;
  }

  // The envelope for one decoded request, or none when the body is not a request record.
  std::optional<std::string> Route(const base::Context& ctx, const std::string& body) {
    auto value = DecodeFirstValue(body);
    if (!value.has_value() || !value->is_object()) return std::nullopt;
    // The method reads its arguments as they came, JSON null included. They are taken out of the
    // request's tree first, so that reading the request does not copy them.
    std::optional<Json> taken;
    if (const Json* found = jsonrecord::FindFolded(*value, fileapi::Request::kArgs)) {
      // Casting `const` away is allowed here because `value` is a local that is not const itself;
      // only the lookup returns a const pointer.
      Json& slot = const_cast<Json&>(*found);
      taken = std::move(slot);
      // The moved-from member is given a definite value again, because `ReadTree` goes over the
      // same tree next.
      slot = nullptr;
    }
    fileapi::Request request;
    if (!jsonrecord::ReadTree(*value, request, jsonrecord::Policy::kLenient)) return std::nullopt;
    // Absent and null stay distinct: without the member the pointer is null, while a null member
    // gives a pointer to a JSON null.
    const Json* args = taken ? &*taken : nullptr;
    const std::string& side = request.side;
    const std::string& method = request.method;

    CallAnswer answer;
    // Answered before `side` is looked at, so `events` works with any side, even one that would be
    // refused below. A request without `after` reads from 0.
    if (method == "events") {
      answer.result = service_->Events(request.after.value_or(0));
    } else if (side == "remote" && service_->HasWire()) {
      answer = service_->CallRemote(ctx, method, args);
    } else if (side == "remote") {
      return jsonrecord::Write(fileapi::Answer{.error = ErrNotConnected.Message()});
    } else if (side == "local") {
      answer = Local(ctx, method, args);
    } else {
      answer.error = base::Error("invalid endpoint");
    }
    // Result and error are passed on together, since a method may set both, as `Flagged` does on
    // failure. Of the error only its text goes into the envelope.
    std::optional<std::string> error;
    if (answer.error) error = answer.error->Message();
    return EncodeJson(fileapi::AnswerTree(std::move(answer.result), std::move(error)));
  }

  CallAnswer Local(const base::Context& ctx, const std::string& method, const Json* args) {
    return methods_.Call(ctx, method, args, ErrUnknownMethod);
  }

  // The service's methods with this API's own beside them: what this computer's client alone
  // may call.
  void AddLocalMethods() {
    MethodTable& m = methods_;
    // Wraps a handler that needs nothing but the context. Arguments sent to such a method are
    // dropped, not refused.
    auto no_args = [](auto answer) {
      return
          [answer](const base::Context& ctx, std::string_view, const Json*) { return answer(ctx); };
    };
    constexpr AbsentArgs kRefused = AbsentArgs::kRefused;
    // Asks the service itself, because a call through `methods_` would come back to this handler.
    // Two facts that the API knows are then set in the answer. A result that the strict policy
    // does not accept as an `Info` is passed on unchanged.
    m.Add("info", [this](const base::Context& ctx, std::string_view method, const Json* args) {
      CallAnswer answer = service_->Call(ctx, method, args);
      fileapi::Info info;
      if (answer.result.is_object() &&
          jsonrecord::ReadTree(answer.result, info, jsonrecord::Policy::kStrict)) {
        info.native_mount_supported = mounts->supported();
        info.source_shares_supported = service_->HasWire();
        answer.result = ToJson(info);
      }
      return answer;
    });
    // A failed snapshot still answers an owner record, with its shares left at their default and
    // the error beside it.
    m.Add("webdavOwnerInfo", no_args([this](const base::Context&) {
            base::Result<std::vector<ReadOnlyShare>> shares = service_->OwnerShareSnapshot();
            fileapi::OwnerInfo out;
            if (shares) out.shares = *shares;
            return CallAnswer{ToJson(out),
                              shares ? std::nullopt : std::optional<base::Error>(shares.error())};
          }));
    m.Add("webdavNativeStatus", no_args([this](const base::Context&) {
            return CallAnswer{ToJson(NativeStatusResult{mounts->states()}), std::nullopt};
          }));
    m.Add("webdavNativeInfo",
          no_args([this](const base::Context& ctx) { return NativeInfo(ctx); }));
    m.Add("webdavNativeMount",
          WithArgs<MountArgs>(
              "invalid native mount arguments",
              [this](const base::Context& ctx, const MountArgs& a) { return Mount(ctx, a); },
              kRefused));
    m.Add("webdavNativeUnmount", WithArgs<GatewayIdArgs>(
                                     "invalid native unmount arguments",
                                     [this](const base::Context& ctx, const GatewayIdArgs& a) {
                                       // The bound is built on the request's context, so the
                                       // unmount is given up after 15 seconds, or sooner when the
                                       // client goes away.
                                       auto [bounded, stop] =
                                           continuous::WithTimeout(service_->continuousClock(), ctx,
                                                                   std::chrono::seconds(15));
                                       base::Status done = mounts->unmount(bounded, a.id);
                                       stop();
                                       return Flagged<UnmountedResult>(done);
                                     },
                                     kRefused));
    m.Add("webdavStart", WithArgs<GatewayStartArgs>(
                             "invalid WebDAV arguments",
                             [this](const base::Context& ctx, const GatewayStartArgs& a) {
                               return StartGateway(ctx, a);
                             },
                             kRefused));
    m.Add("webdavStop", WithArgs<GatewayIdArgs>(
                            "invalid WebDAV arguments",
                            [this](const base::Context&, const GatewayIdArgs& a) {
                              return Flagged<StoppedResult>(service_->StopReadOnlyGateway(a.id));
                            },
                            kRefused));
    m.Add("webdavWait", WithArgs<GatewayIdArgs>(
                            "invalid WebDAV arguments",
                            [this](const base::Context& ctx, const GatewayIdArgs& a) {
                              auto [bounded, stop] = service_->BoundWait(ctx, kGatewayWaitLimit);
                              base::Result<bool> closed =
                                  service_->WaitReadOnlyGateway(bounded, a.id);
                              stop();
                              // A wait that fails answers `closed` as false together with the
                              // error. Without an error the flag is what the service reported,
                              // which may be false too.
                              if (!closed)
                                return CallAnswer{ToJson(ClosedResult{}), closed.error()};
                              return CallAnswer{ToJson(ClosedResult{*closed}), std::nullopt};
                            },
                            kRefused));
    m.Add("readOnlyDiagnostics", no_args([this](const base::Context&) {
            base::Result<Json> snapshot = service_->ReadOnlyDiagnosticsSnapshot();
            if (!snapshot) return CallAnswer{nullptr, snapshot.error()};
            return CallAnswer{std::move(*snapshot), std::nullopt};
          }));
    AddGrantMethods();
    // Refused whatever the arguments are, and without asking the service.
    m.Add("readOnlyAvailableDrives",
          no_args([](const base::Context&) { return Fail(std::string(kAccessRefused)); }));
    m.Add("nativeWarning", WithArgs<WarningArgs>(
                               "invalid native file warning",
                               [this](const base::Context&, const WarningArgs& a) {
                                 if (auto s = service_->ReportNativeWarning(a.message); !s) {
                                   return CallAnswer{nullptr, s.error()};
                                 }
                                 return CallAnswer{ToJson(AcceptedResult{}), std::nullopt};
                               },
                               kRefused));
    // Write grants are this computer's own: no other "readWrite" method reaches the service.
    m.AddFamily("readWrite", [](const base::Context&, std::string_view, const Json*) {
      return CallAnswer{nullptr, ErrUnknownMethod};
    });
  }

  // Read-only and write grants share their argument records, but only the write grants pass
  // `confirmed` on; for `readOnlyGrant` and `readOnlyGrantDrives` it has no effect.
  void AddGrantMethods() {
    MethodTable& m = methods_;
    constexpr AbsentArgs kRefused = AbsentArgs::kRefused;
    m.Add("readWriteGrant", WithArgs<GrantPathArgs>(
                                "invalid write grant arguments",
                                [this](const base::Context&, const GrantPathArgs& a) {
                                  return Granted(service_->GrantReadWrite(a.path, a.confirmed));
                                },
                                kRefused));
    m.Add("readWriteGrantDrives",
          WithArgs<GrantDrivesArgs>(
              "invalid write drive grant arguments",
              [this](const base::Context&, const GrantDrivesArgs& a) {
                return Granted(service_->GrantReadWriteDrives(a.drives, a.confirmed));
              },
              kRefused));
    m.Add("readWriteRevoke", WithArgs<RevokeArgs>(
                                 "invalid write revoke arguments",
                                 [this](const base::Context&, const RevokeArgs& a) {
                                   return Flagged<RevokedResult>(service_->RevokeWrite(a.share));
                                 },
                                 kRefused));
    m.Add("readOnlyGrant", WithArgs<GrantPathArgs>(
                               "invalid grant arguments",
                               [this](const base::Context&, const GrantPathArgs& a) {
                                 return Granted(service_->GrantReadOnly(a.path));
                               },
                               kRefused));
    m.Add("readOnlyGrantDrives", WithArgs<GrantDrivesArgs>(
                                     "invalid drive grant arguments",
                                     [this](const base::Context&, const GrantDrivesArgs& a) {
                                       return Granted(service_->GrantReadOnlyDrives(a.drives));
                                     },
                                     kRefused));
    m.Add("readOnlyRevoke", WithArgs<RevokeArgs>(
                                "invalid revoke arguments",
                                [this](const base::Context&, const RevokeArgs& a) {
                                  return Flagged<RevokedResult>(service_->RevokeReadOnly(a.share));
                                },
                                kRefused));
  }

  // Joins this computer's mount states with the peer's share list. The local part goes out in
  // every case: without a peer it is the whole answer and no error, and when the peer's list
  // cannot be had it goes out beside the error.
  CallAnswer NativeInfo(const base::Context& ctx) {
    NativeInfoResult out{.supported = mounts->supported(), .mounts = mounts->states()};
    std::optional<base::Error> failed;
    // The local `shared_ptr` keeps the endpoint alive during the call, even if the service lets go
    // of its peer meanwhile.
    std::shared_ptr<RemoteEndpoint> peer = service_->Peer();
    if (!peer) return CallAnswer{ToJson(out), failed};
    auto [bounded, stop] =
        continuous::WithTimeout(service_->continuousClock(), ctx, kShareCallTimeout);
    base::Result<std::string> answer = peer->CallPeer(bounded, "readOnlyShares", "{}");
    stop();
    // A failed call becomes a failed tree, so that one check covers both steps. If the call or the
    // decoding failed, its own error is reported; an answer such as `{}` decodes but is no array
    // and gets the fixed text.
    base::Result<Json> tree =
        answer ? DecodeFirstValue(*answer) : base::Result<Json>(base::Fail(answer.error()));
    if (!tree || !tree->is_array()) {
      failed = tree ? base::Error("invalid remote share list") : tree.error();
      return CallAnswer{ToJson(out), failed};
    }
    // Gathered apart from `out`, so that one unreadable entry among several drops the whole list
    // and a client never takes a partial list for a complete one.
    std::vector<ReadOnlyShare> shares;
    for (const Json& item : *tree) {
      ReadOnlyShare share;
      if (!jsonrecord::ReadTree(item, share, jsonrecord::Policy::kLenient)) {
        return CallAnswer{ToJson(out), base::Error("invalid remote share list")};
      }
      shares.push_back(std::move(share));
    }
    out.shares = std::move(shares);
    return CallAnswer{ToJson(out), failed};
  }

  CallAnswer Mount(const base::Context& ctx, const MountArgs& a) {
    auto failed = [](const base::Error& err) {
      return CallAnswer{ToJson(nativeMountState{}), err};
    };
    // A write mount without confirmation is refused before anyone is asked. With confirmation the
    // service must still find the share writable, and that check comes before the mount is
    // attempted.
    if (a.mode == "rw" && !a.confirmed) return failed(ErrNoWriteGrant);
    if (a.mode == "rw") {
      if (base::Status writable = service_->requireWritableShare(ctx, a.share); !writable) {
        return failed(writable.error());
      }
    }
    base::Result<nativeMountState> mounted =
        mounts->mountMode(ctx, a.share, a.name, a.mode, a.confirmed);
    if (!mounted) return failed(mounted.error());
    return CallAnswer{ToJson(*mounted), std::nullopt};
  }

  CallAnswer StartGateway(const base::Context& ctx, const GatewayStartArgs& a) {
    // The empty mode passes as well and takes the read-only branch below, so a client must ask for
    // write access by name.
    if (!a.mode.empty() && a.mode != "ro" && a.mode != "rw") {
      return Fail("ungültiger WebDAV-Zugriffsmodus");
    }
    webdavgateway::Options options;
    options.VolumeName = a.volume_name;
    options.MetadataOverlay = a.metadata_overlay;
    options.MacNames = a.mac_names;
    base::Result<ReadOnlyGatewayConnection> started =
        a.mode == "rw"
            ? service_->StartReadWriteGatewayWithOptions(ctx, a.share, a.confirmed,
                                                         std::move(options))
            : service_->StartReadOnlyGatewayWithOptions(ctx, a.share, std::move(options));
    // The failure carries an empty connection record, so the result has the same form either way.
    if (!started) return CallAnswer{ToJson(ReadOnlyGatewayConnection{}), started.error()};
    return CallAnswer{ToJson(*started), std::nullopt};
  }

  Service* const service_;
  const std::string token_;
  MethodTable methods_;
  std::unique_ptr<base::TcpServer> server_;
  base::WorkerPool* workers_ = nullptr;
  // Ends when the shutdown begins: connections then take no further request.
  base::Context serving_;
  base::CancelFunc stop_serving_;

  std::mutex mu_;
  std::condition_variable cv_;
  // Requests whose header has been read and whose answer is not yet written; guarded by `mu_`.
  // Idle connections are not counted, so `Shutdown` does not wait for them.
  int active_ = 0;
};

// Undoes whatever has been set up so far, so it also serves a start that fails halfway: lease and
// release function are checked, and unlinking a file that was never created does no harm. The file
// goes before the directory, because `rmdir` removes only an empty one. The private mark goes
// last, so the directory stays hidden while it exists.
void RemoveFiles(const ApiServer& server) {
  if (server.lease) server.lease->Remove();
  unlink(server.connection_path.c_str());
  rmdir(server.directory.c_str());
  if (server.release_private) server.release_private();
}

}  // namespace

// Starts the API, or returns an error and takes back what it had set up. The steps that can fail
// come first; the sessions and the watcher start after the last of them, so a failed start never
// leaves a request running.
base::Result<OwnedAPI> StartOwnedAPI(const base::Context& ctx, Service* service) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (service == nullptr) return base::Fail("file API service required");
  uint8_t token_bytes[32];
  TW_RETURN_IF_ERROR(base::SystemRandom().Fill(token_bytes));
  auto server = std::make_shared<ApiServer>(service, base::HexEncode(token_bytes));
  // The server keeps the token as 64 hex digits, so the 32 raw bytes are no longer needed.
  base::Wipe(token_bytes, sizeof token_bytes);
  TW_RETURN_IF_ERROR(server->Listen());

  std::string dir = JoinPath(TempDir(), "tw-file-api-XXXXXX");
  // `mkdtemp` replaces the six X in place, which is why it gets the string's own buffer, and
  // creates the directory with access for its owner alone.
  if (mkdtemp(dir.data()) == nullptr) {
    return base::Fail(
        base::Wrap("private file API directory unavailable: %w", readonlyfs::SystemFailure(errno)));
  }
  server->directory = dir;
  if (struct stat st; stat(dir.c_str(), &st) == 0) {
    server->release_private = privatefs::Register(st);
  } else {
    // Saved before `rmdir`, which may overwrite `errno`.
    const int code = errno;
    rmdir(dir.c_str());
    return base::Fail(
        base::Wrap("private file API directory unavailable: %w", readonlyfs::SystemFailure(code)));
  }
  server->connection_path = JoinPath(dir, "connection.json");
  server->mounts = nativeMountOwner::newNativeMountOwner(server->connection_path, dir,
                                                         {.clock = service->sharedClock()});
  fileapi::Connection file{.token = server->token(),
                           .url = "http://127.0.0.1:" + std::to_string(server->port())};
  if (service->GrantedRemoteOnly()) file.remote_mode = "granted-shares";
  std::string bytes = jsonrecord::Write(file);
  // The token now stands in `bytes` as well. This copy is wiped here, and `bytes` on each way out
  // below.
  base::Wipe(*file.token);
  // `O_EXCL` makes the call fail if the name already exists, even as a symbolic link, so the token
  // is never written into a file that someone else made. The mode 0600 keeps other users from
  // reading it.
  int fd = open(server->connection_path.c_str(),
                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool written =
      fd >= 0 && write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  int code = errno;
  // `close` is called before `written` is looked at, so the descriptor is closed after a failed
  // write too. Its error counts only if the write succeeded; otherwise the earlier code is kept.
  if (fd >= 0 && close(fd) != 0 && written) {
    written = false;
    code = errno;
  }
  if (!written) {
    base::Wipe(bytes);
    RemoveFiles(*server);
    return base::Fail(base::Wrap("private file API connection file unavailable: %w",
                                 readonlyfs::SystemFailure(code)));
  }
  // Unset and empty mean the same: no discovery file is published. Otherwise it is given the same
  // bytes as the connection file, token included.
  if (const char* discovery = std::getenv("TW_FILE_API_CONFIG");
      discovery != nullptr && *discovery != '\0') {
    auto lease = PublishAPIDiscovery(discovery, bytes);
    if (!lease.has_value()) {
      base::Wipe(bytes);
      RemoveFiles(*server);
      return base::Fail(lease.error());
    }
    server->lease = std::move(*lease);
  }
  base::Wipe(bytes);
  // The context may have ended during the steps above. This is the last point where giving up
  // needs no more than removing the files.
  if (auto err = ctx.Err()) {
    RemoveFiles(*server);
    return base::Fail(*err);
  }
  // The service's close waits for the mounts too, so that no gateway goes before its mount.
  service->SetBeforeClose([mounts = server->mounts] { mounts->close(); });
  server->Serve();

  // `stop` is copied into the watcher and into the handle. The flag is shared, so that the copies
  // together run the body once.
  auto once = std::make_shared<std::once_flag>();
  auto [watch_ctx, done] = base::Context::WithCancel(ctx);
  std::function<void()> stop = [server, once, done] {
    std::call_once(*once, [&] {
      // The controllers unmount first, while this API still answers their own calls.
      server->mounts->close();
      server->CloseListener();
      // The files go before the connections are closed, so that no new client finds the address of
      // an API that is shutting down.
      RemoveFiles(*server);
      server->Shutdown();
      // Lets the watcher's wait end when the stop came from the handle. The watcher then calls
      // `stop` too, which does nothing, as the flag is used up.
      done();
    });
  };
  // The watcher ends with the context or with the stop, whichever comes first. The handle owns
  // it: a handle that goes stops the API rather than leave a watcher behind.
  auto watcher = std::make_shared<base::JobRunner>(base::Context::Background());
  (void)watcher->Start(watch_ctx, [stop](const base::Context& ended) {
    ended.Wait();
    stop();
  });
  // `watcher` is captured just to be owned: the runner lives as long as the handle's function
  // does.
  return OwnedAPI{server->connection_path, [stop, watcher] { stop(); }};
}

}  // namespace fileservice
