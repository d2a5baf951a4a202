#include "stream-tools/wormhole/rendezvous.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/host_port.h"
#include "stream-tools/wormhole/keys.h"
#include "streaming-worker/continuous/io_deadline.h"

namespace wormhole::rendezvous {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

std::string ClientStateName(uint32_t state) {
  switch (state) {
    case Pending:
      return "Pending";
    case Open:
      return "Open";
    case Error:
      return "Error";
    case Closed:
      return "Closed";
  }
  return "Unknown client state: " + std::to_string(state);
}

// A plain socket beneath the WebSocket: the client bounds its waits by its context, not by the
// stream's own timers, and each stream type Beast instantiates costs seconds of compile.
using WsStream = websocket::stream<asio::ip::tcp::socket>;

namespace {

// Cancels the socket's operations; a socket already closed has none, and must not throw.
void CancelSocket(WsStream& ws) {
  beast::error_code ignored;
  beast::get_lowest_layer(ws).cancel(ignored);
}

}  // namespace

struct Client::Io {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> guard{ioc.get_executor()};
  std::thread thread;
  std::unique_ptr<WsStream> ws;
  beast::flat_buffer read_buffer;
  std::shared_ptr<std::atomic<bool>> ctx_ended = std::make_shared<std::atomic<bool>>(false);

  Io() : thread([this] { ioc.run(); }) {}
  ~Io() {
    asio::post(ioc, [this] {
      if (ws) {
        beast::error_code ignored;
        beast::get_lowest_layer(*ws).close(ignored);
      }
    });
    guard.reset();
    thread.join();
  }
};

namespace {

struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  beast::error_code ec;
};

// Runs `start` on the I/O thread and waits for its completion; the end of `ctx` cancels the
// socket, and the wait still lasts until the operation has let go of what it uses.
template <typename Start>
beast::error_code RunIo(const base::Context& ctx, asio::io_context& ioc, WsStream* ws,
                        Start start) {
  auto waiter = std::make_shared<Waiter>();
  asio::post(ioc, [waiter, start]() mutable {
    start([waiter](beast::error_code ec) {
      std::lock_guard lock(waiter->mu);
      waiter->done = true;
      waiter->ec = ec;
      waiter->cv.notify_all();
    });
  });
  {
    auto sub = ctx.OnDone([waiter] {
      std::lock_guard lock(waiter->mu);
      waiter->cv.notify_all();
    });
    std::unique_lock lock(waiter->mu);
    waiter->cv.wait(lock, [&] { return waiter->done || ctx.Done(); });
    if (waiter->done) return waiter->ec;
  }
  asio::post(ioc, [ws] {
    if (ws) CancelSocket(*ws);
  });
  std::unique_lock lock(waiter->mu);
  waiter->cv.wait(lock, [&] { return waiter->done; });
  return asio::error::operation_aborted;
}

struct ParsedUrl {
  std::string host, port, target;
};

std::optional<ParsedUrl> ParseWsUrl(const std::string& url) {
  constexpr std::string_view kScheme = "ws://";
  if (url.rfind(kScheme, 0) != 0) return std::nullopt;
  std::string rest = url.substr(kScheme.size());
  size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  ParsedUrl out;
  out.target = slash == std::string::npos ? "/" : rest.substr(slash);
  auto split = base::SplitHostPort(authority, 80);
  if (!split || split->host.empty()) return std::nullopt;
  out.host = split->host;
  out.port = std::to_string(split->port);
  return out;
}

std::string Capitalised(const std::string& key) {
  if (key == "id") return "ID";
  if (key == "appid") return "AppID";
  if (key == "client_version") return "ClientVersion";
  std::string out = key;
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// The request with its member names, as the acknowledgement mismatch shows it.
std::string DescribeRecord(const Request& request) {
  std::string out = "{";
  bool first = true;
  const Json written = jsonrecord::ToTree(request);
  for (const auto& [key, value] : written.items()) {
    if (!first) out += ' ';
    first = false;
    out += Capitalised(key) + ":" + (value.is_string() ? value.get<std::string>() : value.dump());
  }
  return out + "}";
}

base::Result<Json> Decode(const std::string& raw) {
  try {
    return Json::parse(raw);
  } catch (const std::exception& e) {
    return base::Fail(std::string("JSON unmarshal: ") + e.what());
  }
}

// What the client reads of the server's messages. Members of another type count as absent where
// a message is only informative; a "message" or a "type" of another type ends the connection.
struct TypeOf {
  std::string type;
  static constexpr jsonrecord::Members kMembers{jsonrecord::Member("type", &TypeOf::type)};
};
struct ServerError {
  std::string error;
  static constexpr jsonrecord::Members kMembers{jsonrecord::Member("error", &ServerError::error)};
};
struct Welcome {
  struct Body {
    std::string error;
    std::optional<std::string> motd;
    std::optional<std::string> current_cli_version;
    static constexpr jsonrecord::Members kMembers{
        jsonrecord::Member("error", &Body::error),
        jsonrecord::Member("motd", &Body::motd),
        jsonrecord::Member("current_cli_version", &Body::current_cli_version),
    };
  };
  std::optional<Body> welcome;
  static constexpr jsonrecord::Members kMembers{jsonrecord::Member("welcome", &Welcome::welcome)};
};
struct Ack {
  std::string id;
  static constexpr jsonrecord::Members kMembers{jsonrecord::Member("id", &Ack::id)};
};
struct Claimed {
  std::optional<std::string> mailbox;
  static constexpr jsonrecord::Members kMembers{jsonrecord::Member("mailbox", &Claimed::mailbox)};
};
struct Allocated {
  std::optional<std::string> nameplate;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("nameplate", &Allocated::nameplate)};
};

template <typename T>
T Informative(const Json& message) {
  T record;
  (void)jsonrecord::ReadTree(message, record, jsonrecord::Policy::kBestEffort);
  return record;
}

}  // namespace

Client::Client(std::string url, std::string side_id, std::string app_id,
               std::shared_ptr<continuous::Clock> clock)
    : url_(std::move(url)),
      side_id_(std::move(side_id)),
      app_id_(std::move(app_id)),
      clock_(clock ? std::move(clock) : continuous::SystemClock()) {}

Client::~Client() {
  reader_sub_.Reset();
  io_.reset();
}

void Client::Fail(const base::Error& err) {
  state_.store(Error);
  std::lock_guard lock(mu_);
  if (!err_) err_ = err;
}

base::Result<ConnectInfo> Client::Connect(const base::Context& ctx) {
  uint32_t expected = Pending;
  if (!state_.compare_exchange_strong(expected, Open)) {
    return base::Fail("current client state " + ClientStateName(expected) +
                      " != pending, cannot connect");
  }
  auto fail = [&](base::Error err) -> base::Result<ConnectInfo> {
    Fail(err);
    return base::Fail(std::move(err));
  };
  auto url = ParseWsUrl(url_);
  if (!url) return fail(base::Error("dial " + url_ + ": malformed ws URL"));
  io_ = std::make_unique<Io>();
  io_->ws = std::make_unique<WsStream>(io_->ioc);
  auto* ws = io_->ws.get();
  ws->read_message_max(kMaxServerMessage);
  auto resolver = std::make_shared<asio::ip::tcp::resolver>(io_->ioc);
  auto endpoints = std::make_shared<asio::ip::tcp::resolver::results_type>();
  beast::error_code ec = RunIo(ctx, io_->ioc, ws, [&, resolver, endpoints](auto done) {
    resolver->async_resolve(url->host, url->port,
                            [done, endpoints](beast::error_code ec, auto results) {
                              *endpoints = results;
                              done(ec);
                            });
  });
  if (!ec) {
    ec = RunIo(ctx, io_->ioc, ws, [ws, endpoints](auto done) {
      asio::async_connect(beast::get_lowest_layer(*ws), *endpoints,
                          [done](beast::error_code ec, const auto&) { done(ec); });
    });
  }
  if (!ec) {
    std::string host = url->host + ":" + url->port;
    std::string target = url->target;
    ec = RunIo(ctx, io_->ioc, ws, [ws, host, target](auto done) {
      ws->async_handshake(host, target, [done](beast::error_code ec) { done(ec); });
    });
  }
  if (ec) {
    std::string cause = ctx.Done() ? ctx.Err()->Message() : ec.message();
    return fail(base::Error("dial " + url_ + ": " + cause));
  }
  ws->text(true);
  {
    std::lock_guard lock(mu_);
    ws_open_ = true;
  }
  // The reader: the only reader of the WebSocket, for as long as it and `ctx` last.
  // The handlers hold the I/O state by its own address: they may still run on the I/O thread
  // while the client lets go of it.
  Io* io = io_.get();
  reader_sub_ = ctx.OnDone([io] {
    io->ctx_ended->store(true);
    asio::post(io->ioc, [io] { CancelSocket(*io->ws); });
  });
  base::Context reader_ctx = ctx;
  auto start_read = std::make_shared<std::function<void()>>();
  *start_read = [this, io, start_read, reader_ctx] {
    io->ws->async_read(io->read_buffer,
                       [this, io, start_read, reader_ctx](beast::error_code ec, size_t) {
                         if (ec) {
                           if (reader_ctx.Done()) {
                             ReaderStopped(*reader_ctx.Err());
                           } else {
                             ReaderStopped(base::Error("WS Read: " + ec.message()));
                           }
                           *start_read = nullptr;  // breaks the self-reference
                           return;
                         }
                         std::string text = beast::buffers_to_string(io->read_buffer.data());
                         io->read_buffer.consume(io->read_buffer.size());
                         OnServerText(std::move(text));
                         bool stopped;
                         {
                           std::lock_guard lock(mu_);
                           stopped = stop_err_.has_value() && !ws_open_;
                         }
                         if (!stopped) (*start_read)();
                       });
  };
  asio::post(io->ioc, [start_read] { (*start_read)(); });

  auto welcome = readMsg(ctx, "welcome");
  if (!welcome) return fail(welcome.error());
  ConnectInfo info;
  if (const auto w = Informative<Welcome>(*welcome).welcome) {
    if (!w->error.empty()) return fail(base::Error("server error: " + w->error));
    if (w->motd) info.MOTD = *w->motd;
    if (w->current_cli_version) info.CurrentCLIVersion = *w->current_cli_version;
  }
  Request bind{.type = "bind",
               .side = side_id_,
               .appid = app_id_,
               .client_version = std::vector<std::string>{kAgentName, kAgentVersion}};
  if (auto ack = sendAndWait(ctx, std::move(bind)); !ack) return fail(ack.error());
  return info;
}

base::Result<ServerMessage> ParseServerMessage(std::string_view text) {
  auto parsed = Decode(std::string(text));
  if (!parsed) return base::Fail(parsed.error());
  if (!parsed->is_object()) return base::Fail("JSON unmarshal: not an object");
  constexpr jsonrecord::Policy kExact = jsonrecord::Policy::kKnownNames;
  ServerMessage out;
  TypeOf type;
  if (!jsonrecord::ReadTree(*parsed, type, kExact)) {
    return base::Fail("JSON unmarshal: type is not a string");
  }
  out.type = std::move(type.type);
  if (out.type == "message") {
    if (!jsonrecord::ReadTree(*parsed, out.event, kExact)) {
      return base::Fail("JSON unmarshal: message member is not a string");
    }
  } else if (out.type == "error") {
    out.error = Informative<ServerError>(*parsed).error;
  }
  return out;
}

void Client::OnServerText(std::string text) {
  auto parsed = ParseServerMessage(text);
  if (!parsed) {
    ReaderStopped(parsed.error());
    return;
  }
  std::lock_guard lock(mu_);
  if (parsed->type == "message") {
    mailboxMsgs_.push_back(std::move(parsed->event));
    cv_.notify_all();
    return;
  }
  if (parsed->type == "error" && !stop_err_) {
    // The server refused a request; every wait ends with its text instead of at its deadline.
    stop_err_ = base::Error("server error: " + parsed->error);
  }
  pendingMsgs_.push_back({pendingMsgIDCntr_.fetch_add(1) + 1, parsed->type, std::move(text)});
  cv_.notify_all();
}

void Client::ReaderStopped(base::Error err) {
  state_.store(Error);
  std::lock_guard lock(mu_);
  if (!err_) err_ = err;
  if (!stop_err_) stop_err_ = err;
  cv_.notify_all();
}

base::Result<Json> Client::readMsg(const base::Context& ctx, const std::string& type) {
  auto sub = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  for (;;) {
    for (auto it = pendingMsgs_.begin(); it != pendingMsgs_.end(); ++it) {
      if (it->msgType != type) continue;
      std::string raw = std::move(it->raw);
      pendingMsgs_.erase(it);
      lock.unlock();
      return Decode(raw);
    }
    if (stop_err_) return base::Fail(*stop_err_);
    if (auto err = ctx.Err()) return base::Fail(*err);
    cv_.wait(lock);
  }
}

base::Status Client::WriteText(const base::Context& ctx, std::string text) {
  if (!io_ || !io_->ws) return base::Fail(ErrRendezvousClosed);
  auto shared = std::make_shared<std::string>(std::move(text));
  auto* ws = io_->ws.get();
  beast::error_code ec = RunIo(ctx, io_->ioc, ws, [ws, shared](auto done) {
    ws->async_write(asio::buffer(*shared),
                    [done, shared](beast::error_code ec, size_t) { done(ec); });
  });
  if (ec) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    return base::Fail("WS Write: " + ec.message());
  }
  return base::Ok();
}

base::Status Client::sendAndWait(const base::Context& ctx, Request request) {
  request.id = RandHex(2);
  std::lock_guard send_lock(sendCmdMu_);
  TW_RETURN_IF_ERROR(WriteText(ctx, jsonrecord::Write(request)));
  TW_ASSIGN_OR_RETURN(Json ack, readMsg(ctx, "ack"));
  const std::string got = Informative<Ack>(ack).id;
  if (got != request.id) {
    return base::Fail("got ack for different message. got " + got +
                      " send: " + DescribeRecord(request));
  }
  return base::Ok();
}

base::Result<std::string> Client::claimNameplate(const base::Context& ctx,
                                                 const std::string& nameplate) {
  TW_RETURN_IF_ERROR(sendAndWait(ctx, Request{.type = "claim", .nameplate = nameplate}));
  TW_ASSIGN_OR_RETURN(Json claimed, readMsg(ctx, "claimed"));
  std::optional<std::string> mailbox = Informative<Claimed>(claimed).mailbox;
  if (!mailbox) return base::Fail("JSON unmarshal: claimed without mailbox");
  return *mailbox;
}

base::Status Client::openMailbox(const base::Context& ctx, const std::string& mailbox) {
  {
    std::lock_guard lock(mu_);
    mailboxID_ = mailbox;
  }
  return sendAndWait(ctx, Request{.type = "open", .mailbox = mailbox});
}

base::Result<std::string> Client::CreateMailbox(const base::Context& ctx) {
  auto run = [&]() -> base::Result<std::string> {
    TW_RETURN_IF_ERROR(sendAndWait(ctx, Request{.type = "allocate"}));
    TW_ASSIGN_OR_RETURN(Json allocated, readMsg(ctx, "allocated"));
    std::optional<std::string> offered = Informative<Allocated>(allocated).nameplate;
    if (!offered) return base::Fail("JSON unmarshal: allocated without nameplate");
    std::string nameplate = *offered;
    TW_ASSIGN_OR_RETURN(std::string mailbox, claimNameplate(ctx, nameplate));
    {
      std::lock_guard lock(mu_);
      nameplate_ = nameplate;
    }
    TW_RETURN_IF_ERROR(openMailbox(ctx, mailbox));
    return nameplate;
  };
  auto result = run();
  if (!result) Fail(result.error());
  return result;
}

base::Status Client::AttachMailbox(const base::Context& ctx, const std::string& nameplate) {
  auto run = [&]() -> base::Status {
    TW_ASSIGN_OR_RETURN(std::string mailbox, claimNameplate(ctx, nameplate));
    {
      std::lock_guard lock(mu_);
      nameplate_ = nameplate;
    }
    return openMailbox(ctx, mailbox);
  };
  auto result = run();
  if (!result) Fail(result.error());
  return result;
}

base::Status Client::releaseNameplate(const base::Context& ctx) {
  std::string nameplate;
  {
    std::lock_guard lock(mu_);
    nameplate = std::exchange(nameplate_, "");
  }
  if (nameplate.empty()) return base::Ok();
  TW_RETURN_IF_ERROR(sendAndWait(ctx, Request{.type = "release", .nameplate = nameplate}));
  TW_RETURN_IF_ERROR(readMsg(ctx, "released"));
  return base::Ok();
}

base::Status Client::Add(const base::Context& ctx, const std::string& phase,
                         const std::string& body) {
  return sendAndWait(ctx, Request{.type = "add", .phase = phase, .body = body});
}

std::shared_ptr<MailboxEvents> Client::MsgChan(const base::Context& ctx) {
  return std::shared_ptr<MailboxEvents>(new MailboxEvents(this, ctx));
}

base::Result<MailboxEvent> MailboxEvents::Next(const base::Context& ctx) {
  Client& c = *client_;
  MailboxEvent event;
  {
    auto sub1 = ctx.OnDone([&c] {
      std::lock_guard lock(c.mu_);
      c.cv_.notify_all();
    });
    auto sub2 = ctx_.OnDone([&c] {
      std::lock_guard lock(c.mu_);
      c.cv_.notify_all();
    });
    std::unique_lock lock(c.mu_);
    for (;;) {
      while (next_ < c.mailboxMsgs_.size() && c.mailboxMsgs_[next_].Side == c.side_id_) ++next_;
      if (next_ < c.mailboxMsgs_.size()) {
        event = c.mailboxMsgs_[next_++];
        break;
      }
      if (c.stop_err_) return base::Fail(*c.stop_err_);
      if (!c.ws_open_) return base::Fail(ErrRendezvousClosed);
      if (auto err = ctx.Err()) return base::Fail(*err);
      if (auto err = ctx_.Err()) return base::Fail(*err);
      c.cv_.wait(lock);
    }
  }
  // The nameplate has done its job once the peer has spoken; errors here change nothing.
  (void)c.releaseNameplate(ctx_);
  return event;
}

base::Status Client::Close(const base::Context& ctx, std::string mood) {
  {
    std::lock_guard lock(mu_);
    if (!ws_open_ || !io_) return base::Fail(ErrRendezvousClosed);
  }
  if (mood.empty()) mood = "happy";
  std::string mailbox;
  {
    std::lock_guard lock(mu_);
    mailbox = mailboxID_;
  }
  std::optional<base::Error> first;
  if (auto ack = sendAndWait(ctx, Request{.type = "close", .mailbox = mailbox, .mood = mood});
      !ack) {
    first = ack.error();
  } else if (auto closed = readMsg(ctx, "closed"); !closed) {
    first = closed.error();
  }
  {
    std::lock_guard send_lock(sendCmdMu_);
    auto* ws = io_->ws.get();
    auto [bounded, cancel] =
        continuous::WithTimeout(*clock_, base::Context(), std::chrono::seconds(2));
    (void)RunIo(bounded, io_->ioc, ws, [ws](auto done) {
      ws->async_close(websocket::close_code::normal, [done](beast::error_code ec) { done(ec); });
    });
    cancel();
    std::lock_guard lock(mu_);
    ws_open_ = false;
    cv_.notify_all();
  }
  if (first) return base::Fail(*first);
  return base::Ok();
}

}  // namespace wormhole::rendezvous
