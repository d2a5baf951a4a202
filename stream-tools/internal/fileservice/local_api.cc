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
#include "stream-tools/internal/fileservice/api_discovery_lease.h"
#include "stream-tools/internal/fileservice/native_mounts.h"
#include "stream-tools/internal/fileservice/paths.h"
#include "stream-tools/internal/fileservice/trash.h"
#include "stream-tools/internal/privatefs/registry.h"
#include "stream-tools/internal/readonlyfs/system_error.h"

namespace fileservice {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Beast keeps a header field's length in 16 bits and throws past it; the header and every read
// buffer (which holds chunk lines and trailers whole) stay well below that.
constexpr uint32_t kHeaderLimit = 16384;
constexpr size_t kReadBufferLimit = 32768;
constexpr std::chrono::seconds kGatewayWaitLimit{30};

CallAnswer Fail(std::string text) { return CallAnswer{nullptr, base::Error(std::move(text))}; }

Json Single(const char* key, bool value) {
  Json out = Json::object();
  out[key] = value;
  return out;
}

// The argument records of the API's own methods: present (null counts as empty), an object,
// every member of its type.
bool RecordValid(const Json* args, const std::function<void(RecordReader&)>& read) {
  if (args == nullptr) return false;
  RecordReader r(args);
  if (r.ok() && read) read(r);
  return r.ok();
}

class ApiServer : public std::enable_shared_from_this<ApiServer> {
 public:
  ApiServer(Service* service, std::string token) : service_(service), token_(std::move(token)) {}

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

  // Waits up to two seconds for requests in progress, then closes every connection.
  void Shutdown() {
    CloseListener();
    // Connections waiting for their next request end at once.
    stop_serving_();
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::seconds(2), [&] { return active_ == 0; });
    }
    server_->Close();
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
  void End() {
    std::lock_guard lock(mu_);
    --active_;
    cv_.notify_all();
  }

  static http::response<http::string_body> Plain(http::status status, unsigned version,
                                                 std::string text) {
    http::response<http::string_body> res(status, version);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = std::move(text) + "\n";
    res.keep_alive(false);
    res.prepare_payload();
    return res;
  }

  // Arguments, not captures: a coroutine lambda's captures die with the lambda object.
  static asio::awaitable<void> Session(ApiServer* self, tcp::socket& socket, base::Context ctx) {
    beast::flat_buffer buffer(kReadBufferLimit);
    bool first = true;
    for (;;) {
      if (self->serving_.Done()) break;
      http::request_parser<http::string_body> parser;
      // The body bound is applied after the header, so that an oversized body is refused only
      // after the token and the method were checked.
      parser.body_limit(boost::none);
      parser.header_limit(kHeaderLimit);
      // Idle kept-alive connections wait at most 30 s, a first request's header at most 5 s; a
      // shutdown ends the wait at once.
      auto [wait_ctx, stop_wait] = base::Context::WithTimeout(
          self->serving_, first ? std::chrono::seconds(5) : std::chrono::seconds(30));
      auto [ec, n] = co_await base::UnderContext(wait_ctx, [&](auto token) {
        return http::async_read_header(socket, buffer, parser, token);
      });
      stop_wait();
      first = false;
      if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        auto res =
            Plain(http::status::request_header_fields_too_large, 11, "request header too large");
        co_await http::async_write(socket, res, asio::as_tuple(asio::use_awaitable));
      }
      if (ec) break;
      self->Begin();
      // What a request throws ends its connection: it must not stay counted as running.
      struct Running {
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
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    auto [linger, stop_linger] = base::Context::WithTimeout(ctx, std::chrono::seconds(2));
    char sink[4096];
    for (;;) {
      auto [rec, rn] = co_await base::UnderContext(
          linger, [&](auto token) { return socket.async_read_some(asio::buffer(sink), token); });
      if (rec) break;
    }
    stop_linger();
    socket.close(ignored);
  }

  asio::awaitable<http::response<http::string_body>> Handle(
      tcp::socket& socket, beast::flat_buffer& buffer,
      http::request_parser<http::string_body>& parser, const base::Context& conn_ctx) {
    auto& req = parser.get();
    const unsigned version = req.version();
    std::string_view target(req.target().data(), req.target().size());
    if (target.substr(0, target.find('?')) != "/api") {
      co_return Plain(http::status::not_found, version, "404 page not found");
    }
    std::string_view auth(req[http::field::authorization].data(),
                          req[http::field::authorization].size());
    if (auth.substr(0, 7) == "Bearer ") auth.remove_prefix(7);
    if (auth.size() != token_.size() ||
        !base::ConstantTimeEqual(base::AsBytes(auth), base::AsBytes(token_))) {
      co_return Plain(http::status::unauthorized, version, "unauthorized");
    }
    if (req.method() != http::verb::post) {
      co_return Plain(http::status::method_not_allowed, version, "POST required");
    }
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
    socket.async_wait(tcp::socket::wait_read, [fd, cancel](boost::system::error_code wec) {
      char c;
      if (!wec && recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0) cancel();
    });
    std::string body = std::move(req.body());
    auto self = shared_from_this();
    // A named object, not a temporary: g++ 12 destroys temporaries of a co_await expression twice.
    auto route = [self, body = std::move(body), request_ctx] {
      return self->Route(request_ctx, body);
    };
    std::optional<std::string> answer = co_await workers_->Run(std::move(route));
    boost::system::error_code cec;
    socket.cancel(cec);
    cancel();
    if (!answer.has_value()) co_return Plain(http::status::bad_request, version, "invalid request");
    http::response<http::string_body> res(http::status::ok, version);
    res.set(http::field::content_type, "application/json");
    res.set(http::field::cache_control, "no-store");
    res.body() = std::move(*answer) + "\n";
    res.keep_alive(keep);
    res.prepare_payload();
    co_return res;
  }

  // The envelope for one decoded request, or none when the body is not a request record.
  std::optional<std::string> Route(const base::Context& ctx, const std::string& body) {
    auto value = DecodeFirstValue(body);
    if (!value.has_value() || !value->is_object()) return std::nullopt;
    RecordReader r(&*value);
    std::string side, method;
    uint64_t after = 0;
    r.String("side", &side);
    r.String("method", &method);
    r.Uint64("after", &after);
    if (!r.ok()) return std::nullopt;
    const Json* args = r.FindRaw("args");

    CallAnswer answer;
    if (method == "events") {
      answer.result = service_->Events(after);
    } else if (side == "remote" && service_->HasWire()) {
      answer = service_->CallRemote(ctx, method, args);
    } else if (side == "remote") {
      Json only = Json::object();
      only["error"] = ErrNotConnected.Message();
      return EncodeJson(only);
    } else if (side == "local") {
      answer = Local(ctx, method, args);
    } else {
      answer.error = base::Error("invalid endpoint");
    }
    Json envelope = Json::object();
    envelope["result"] = std::move(answer.result);
    if (answer.error) envelope["error"] = answer.error->Message();
    return EncodeJson(envelope);
  }

  CallAnswer Local(const base::Context& ctx, const std::string& method, const Json* args) {
    if (method == "info") {
      CallAnswer answer = service_->Call(ctx, method, args);
      if (answer.result.is_object()) {
        answer.result["nativeMountSupported"] = mounts->supported();
        answer.result["sourceSharesSupported"] = service_->HasWire();
      }
      return answer;
    }
    if (method == "webdavOwnerInfo") {
      Json out = Json::object();
      base::Result<std::vector<ReadOnlyShare>> shares = service_->OwnerShareSnapshot();
      Json list = Json::array();
      if (shares) {
        for (const ReadOnlyShare& share : *shares) list.push_back(ToJson(share));
      }
      out["shares"] = std::move(list);
      out["writeSupported"] = true;
      out["driveWriteSupported"] = false;
      out["drives"] = Json::array();
      out["driveSelectionSupported"] = false;
      if (!shares) return CallAnswer{std::move(out), shares.error()};
      return CallAnswer{std::move(out), std::nullopt};
    }
    auto mount_list = [this] {
      Json list = Json::array();
      for (const nativeMountState& state : mounts->states()) list.push_back(ToJson(state));
      return list;
    };
    if (method == "webdavNativeStatus") {
      Json out = Json::object();
      out["mounts"] = mount_list();
      return CallAnswer{std::move(out), std::nullopt};
    }
    if (method == "webdavNativeInfo") {
      Json out = Json::object();
      out["supported"] = mounts->supported();
      out["shares"] = Json::array();
      out["mounts"] = mount_list();
      std::optional<base::Error> failed;
      if (std::shared_ptr<RemoteEndpoint> peer = service_->Peer()) {
        auto [bounded, stop] = base::Context::WithTimeout(ctx, kShareCallTimeout);
        base::Result<std::string> answer = peer->CallPeer(bounded, "readOnlyShares", "{}");
        stop();
        base::Result<Json> tree =
            answer ? DecodeFirstValue(*answer) : base::Result<Json>(base::Fail(answer.error()));
        if (tree && tree->is_array()) {
          Json shares = Json::array();
          for (const Json& item : *tree) {
            ReadOnlyShare share;
            if (!jsonrecord::ReadTree(item, share, jsonrecord::Policy::kLenient)) {
              failed = base::Error("invalid remote share list");
              break;
            }
            shares.push_back(ToJson(share));
          }
          if (!failed) out["shares"] = std::move(shares);
        } else {
          failed = tree ? base::Error("invalid remote share list") : tree.error();
        }
      }
      return CallAnswer{std::move(out), failed};
    }
    if (method == "webdavNativeMount") {
      std::string share, name, mode;
      bool confirmed = false;
      if (!RecordValid(args, [&](RecordReader& r) {
            r.String("share", &share);
            r.String("name", &name);
            r.String("mode", &mode);
            r.Bool("confirmed", &confirmed);
          })) {
        return Fail("invalid native mount arguments");
      }
      auto failed = [](const base::Error& err) {
        return CallAnswer{ToJson(nativeMountState{}), err};
      };
      if (mode == "rw" && !confirmed) return failed(ErrNoWriteGrant);
      if (mode == "rw") {
        if (base::Status writable = service_->requireWritableShare(ctx, share); !writable) {
          return failed(writable.error());
        }
      }
      base::Result<nativeMountState> mounted = mounts->mountMode(ctx, share, name, mode, confirmed);
      if (!mounted) return failed(mounted.error());
      return CallAnswer{ToJson(*mounted), std::nullopt};
    }
    if (method == "webdavNativeUnmount") {
      std::string id;
      if (!RecordValid(args, [&](RecordReader& r) { r.String("id", &id); })) {
        return Fail("invalid native unmount arguments");
      }
      auto [bounded, stop] = base::Context::WithTimeout(ctx, std::chrono::seconds(15));
      base::Status done = mounts->unmount(bounded, id);
      stop();
      return CallAnswer{Single("unmounted", static_cast<bool>(done)),
                        done ? std::nullopt : std::optional<base::Error>(done.error())};
    }
    if (method == "webdavStart") {
      std::string mode, share;
      bool confirmed = false;
      webdavgateway::Options options;
      if (!RecordValid(args, [&](RecordReader& r) {
            r.String("share", &share);
            r.String("volumeName", &options.VolumeName);
            r.String("mode", &mode);
            r.Bool("metadataOverlay", &options.MetadataOverlay);
            r.Bool("macNames", &options.MacNames);
            r.Bool("confirmed", &confirmed);
          })) {
        return Fail("invalid WebDAV arguments");
      }
      if (!mode.empty() && mode != "ro" && mode != "rw")
        return Fail("ungültiger WebDAV-Zugriffsmodus");
      base::Result<ReadOnlyGatewayConnection> started =
          mode == "rw" ? service_->StartReadWriteGatewayWithOptions(ctx, share, confirmed,
                                                                    std::move(options))
                       : service_->StartReadOnlyGatewayWithOptions(ctx, share, std::move(options));
      if (!started) return CallAnswer{ToJson(ReadOnlyGatewayConnection{}), started.error()};
      return CallAnswer{ToJson(*started), std::nullopt};
    }
    if (method == "webdavStop" || method == "webdavWait") {
      std::string id;
      if (!RecordValid(args, [&](RecordReader& r) { r.String("id", &id); })) {
        return Fail("invalid WebDAV arguments");
      }
      if (method == "webdavStop") {
        base::Status stopped = service_->StopReadOnlyGateway(id);
        return CallAnswer{Single("stopped", static_cast<bool>(stopped)),
                          stopped ? std::nullopt : std::optional<base::Error>(stopped.error())};
      }
      auto [bounded, stop] = service_->BoundWait(ctx, kGatewayWaitLimit);
      base::Result<bool> closed = service_->WaitReadOnlyGateway(bounded, id);
      stop();
      if (!closed) return CallAnswer{Single("closed", false), closed.error()};
      return CallAnswer{Single("closed", *closed), std::nullopt};
    }
    if (method == "readOnlyDiagnostics") {
      base::Result<Json> snapshot = service_->ReadOnlyDiagnosticsSnapshot();
      if (!snapshot) return CallAnswer{nullptr, snapshot.error()};
      return CallAnswer{std::move(*snapshot), std::nullopt};
    }
    std::string path, share;
    bool confirmed = false;
    std::vector<std::string> drives;
    auto path_grant = [&](RecordReader& r) {
      r.String("path", &path);
      r.Bool("confirmed", &confirmed);
    };
    auto drive_grant = [&](RecordReader& r) {
      r.StringList("drives", &drives);
      r.Bool("confirmed", &confirmed);
    };
    auto share_record = [&](RecordReader& r) { r.String("share", &share); };
    auto granted = [](const base::Result<ReadOnlyShare>& made) {
      if (!made) return CallAnswer{nullptr, made.error()};
      return CallAnswer{ToJson(*made), std::nullopt};
    };
    auto revoked = [](const base::Status& done) {
      return CallAnswer{Single("revoked", static_cast<bool>(done)),
                        done ? std::nullopt : std::optional<base::Error>(done.error())};
    };
    struct Guarded {
      const char* method;
      const char* refusal;
      std::function<void(RecordReader&)> read;
    };
    const Guarded guarded[] = {
        {"readWriteGrant", "invalid write grant arguments", path_grant},
        {"readWriteGrantDrives", "invalid write drive grant arguments", drive_grant},
        {"readWriteRevoke", "invalid write revoke arguments", share_record},
        {"readOnlyGrant", "invalid grant arguments", path_grant},
        {"readOnlyGrantDrives", "invalid drive grant arguments", drive_grant},
        {"readOnlyRevoke", "invalid revoke arguments", share_record},
    };
    for (const Guarded& g : guarded) {
      if (method != g.method) continue;
      if (!RecordValid(args, g.read)) return Fail(g.refusal);
      if (method == "readWriteGrant") return granted(service_->GrantReadWrite(path, confirmed));
      if (method == "readWriteGrantDrives") {
        return granted(service_->GrantReadWriteDrives(drives, confirmed));
      }
      if (method == "readWriteRevoke") return revoked(service_->RevokeWrite(share));
      if (method == "readOnlyGrant") return granted(service_->GrantReadOnly(path));
      if (method == "readOnlyGrantDrives") return granted(service_->GrantReadOnlyDrives(drives));
      return revoked(service_->RevokeReadOnly(share));
    }
    if (method == "readOnlyAvailableDrives") return Fail(std::string(kAccessRefused));
    if (method == "nativeWarning") {
      std::string message;
      if (!RecordValid(args, [&](RecordReader& r) { r.String("message", &message); })) {
        return Fail("invalid native file warning");
      }
      if (auto s = service_->ReportNativeWarning(message); !s)
        return CallAnswer{nullptr, s.error()};
      return CallAnswer{Single("accepted", true), std::nullopt};
    }
    if (method.starts_with("readWrite")) return CallAnswer{nullptr, ErrUnknownMethod};
    return service_->Call(ctx, method, args);
  }

  Service* const service_;
  const std::string token_;
  std::unique_ptr<base::TcpServer> server_;
  base::WorkerPool* workers_ = nullptr;
  // Ends when the shutdown begins: connections then take no further request.
  base::Context serving_;
  base::CancelFunc stop_serving_;

  std::mutex mu_;
  std::condition_variable cv_;
  int active_ = 0;
};

void RemoveFiles(const ApiServer& server) {
  if (server.lease) server.lease->Remove();
  unlink(server.connection_path.c_str());
  rmdir(server.directory.c_str());
  if (server.release_private) server.release_private();
}

}  // namespace

base::Result<OwnedAPI> StartOwnedAPI(const base::Context& ctx, Service* service) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (service == nullptr) return base::Fail("file API service required");
  uint8_t token_bytes[32];
  TW_RETURN_IF_ERROR(base::SystemRandom().Fill(token_bytes));
  auto server = std::make_shared<ApiServer>(service, base::HexEncode(token_bytes));
  base::Wipe(token_bytes, sizeof token_bytes);
  TW_RETURN_IF_ERROR(server->Listen());

  std::string dir = JoinPath(TempDir(), "tw-file-api-XXXXXX");
  if (mkdtemp(dir.data()) == nullptr) {
    return base::Fail(
        base::Wrap("private file API directory unavailable: %w", readonlyfs::SystemFailure(errno)));
  }
  server->directory = dir;
  if (struct stat st; stat(dir.c_str(), &st) == 0) {
    server->release_private = privatefs::Register(st);
  } else {
    const int code = errno;
    rmdir(dir.c_str());
    return base::Fail(
        base::Wrap("private file API directory unavailable: %w", readonlyfs::SystemFailure(code)));
  }
  server->connection_path = JoinPath(dir, "connection.json");
  server->mounts = nativeMountOwner::newNativeMountOwner(server->connection_path, dir);
  Json file = Json::object();
  if (service->GrantedRemoteOnly()) file["remoteMode"] = "granted-shares";
  file["token"] = server->token();
  file["url"] = "http://127.0.0.1:" + std::to_string(server->port());
  std::string bytes = EncodeJson(file);
  file.clear();
  int fd = open(server->connection_path.c_str(),
                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool written =
      fd >= 0 && write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  int code = errno;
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
  if (auto err = ctx.Err()) {
    RemoveFiles(*server);
    return base::Fail(*err);
  }
  // The service's close waits for the mounts too, so that no gateway goes before its mount.
  service->SetBeforeClose([mounts = server->mounts] { mounts->close(); });
  server->Serve();

  auto once = std::make_shared<std::once_flag>();
  auto [watch_ctx, done] = base::Context::WithCancel(ctx);
  std::function<void()> stop = [server, once, done] {
    std::call_once(*once, [&] {
      // The controllers unmount first, while this API still answers their own calls.
      server->mounts->close();
      server->CloseListener();
      RemoveFiles(*server);
      server->Shutdown();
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
  return OwnedAPI{server->connection_path, [stop, watcher] { stop(); }};
}

}  // namespace fileservice
