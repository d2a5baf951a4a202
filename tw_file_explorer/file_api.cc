/*
 * Talks to the file service by HTTP on the loopback address: a request becomes one JSON body,
 * send() posts it over a connection of its own, and decodeAnswer() turns the answer into a raw
 * result or an error. fromConfig() is the way in: it reads a connection file, or starts a private
 * service that names one, and picks the plain client or the one for granted shares. The latter
 * translates paths below /shares into a share id and a relative path before it asks. The set of
 * open sockets is shared between a client and its running calls, so close() can abort them. A
 * private service lives as long as its input pipe stays open.
 */
#include "tw_file_explorer/file_api.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <sstream>

#include "base/fd_wait.h"
#include "base/io.h"
#include "base/jsonrecord/tree.h"
#include "stream-tools/internal/fileapi/entry.h"
#include "stream-tools/internal/fileapi/envelope.h"
#include "stream-tools/internal/fileapi/info.h"
#include "stream-tools/internal/fileapi/share.h"
#include "stream-tools/internal/fileapi/transfer.h"
#include "tw_file_explorer/utf8.h"

extern char** environ;

namespace tw_file_explorer {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Answers beyond this are refused rather than held: a listing of 10,000 entries is far smaller.
constexpr uint64_t kMaxAnswerBody = 256u << 20;
// Bounds for the granted-shares view: bytes in a path, paths in one selection, entries in one
// listing, and entries asked for per page. A listing of 10,000 entries therefore takes about 100
// requests.
constexpr size_t kMaxGrantedPath = 4096;
constexpr size_t kMaxGrantedSelect = 100;
constexpr int64_t kMaxGrantedEntries = 10000;
constexpr int64_t kGrantedPage = 100;

constexpr std::string_view kOutsideShares = "Pfad außerhalb der freigegebenen Ordner.";

// Makes an awaited operation hand back its error code as the first element of a tuple instead of
// throwing, so failures can become base::Result values.
auto Tuple() { return asio::as_tuple(asio::use_awaitable); }

// `value` with the members of each object in the order of their names. A tree, as the arguments
// are whatever record or document the caller gives: their shape is data here.
jsonrecord::Tree ByName(const jsonrecord::Tree& value) {
  // List elements keep their places, since their order carries meaning; only the objects inside
  // them are sorted.
  if (value.is_array()) {
    jsonrecord::Tree out = jsonrecord::Tree::array();
    for (const auto& element : value) out.push_back(ByName(element));
    return out;
  }
  if (!value.is_object()) return value;
  std::vector<std::pair<std::string, const jsonrecord::Tree*>> members;
  for (const auto& [name, member] : value.items()) members.emplace_back(name, &member);
  // Sorted by bytes at each level: {"b":1,"a":{"d":2,"c":3}} is sent as {"a":{"c":3,"d":2},"b":1}.
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  jsonrecord::Tree out = jsonrecord::Tree::object();
  for (const auto& [name, member] : members) out[name] = ByName(*member);
  return out;
}

// The body of a request of one method. The service reads the arguments by name; the client has
// always sent every object's members in the order of their names, whatever order its records
// declare them in, and keeps sending those bytes. Arguments that are no JSON value are sent as an
// empty object, as empty ones are.
std::string RequestBody(std::string_view side, std::string_view method,
                        const jsonrecord::Raw& args) {
  std::string sorted = "{}";
  if (!args.empty()) {
    auto tree = jsonrecord::ParseFirstValue(args.text);
    // A null keeps the empty object too. Any other value, even a list or a number, is passed on in
    // its own form.
    if (tree && !tree->is_null()) sorted = jsonrecord::Encode(ByName(*tree));
  }
  return jsonrecord::Write(fileapi::Request{.args = jsonrecord::Raw{std::move(sorted)},
                                            .method = std::string(method),
                                            .side = std::string(side)});
}

// Whether a value of the model's compact text is an object or a list.
bool IsObject(const jsonrecord::Raw& value) { return value.text.starts_with('{'); }
// Only the first byte is looked at, so empty text is neither an object nor a list, and leading
// white space would hide both.
bool IsList(const jsonrecord::Raw& value) { return value.text.starts_with('['); }

// The elements of a list, each as its text; nothing when `value` is no list. A result that is a
// list itself (the events, the granted shares) is no record, so its tree is taken apart here and
// each element read as a record.
std::optional<std::vector<jsonrecord::Raw>> Elements(const jsonrecord::Raw& value) {
  if (!IsList(value)) return std::nullopt;
  auto tree = jsonrecord::ParseFirstValue(value.text);
  std::vector<jsonrecord::Raw> elements;
  if (!tree || !jsonrecord::ReadValue(*tree, elements, jsonrecord::Policy::kKnownNames)) {
    return std::nullopt;
  }
  return elements;
}

// Failures of the connection itself carry ErrSocket, which isServiceLost() counts as a lost
// service.
base::Error Socket(const boost::system::error_code& ec) {
  return base::Error("Verbindung zum Dateidienst fehlgeschlagen: " + ec.message(), ErrSocket);
}
// ErrFormat stands for content that cannot be read as what it should be, ErrType for readable JSON
// of the wrong shape. Neither counts as a lost service.
base::Error Format(std::string text) { return base::Error(std::move(text), ErrFormat); }
base::Error Type(std::string text) { return base::Error(std::move(text), ErrType); }

// Exactly 32 lower-case hexadecimal digits; capitals are refused. An accepted id holds no slash or
// dot, so it always forms a single path segment.
bool IsShareId(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Keeps empty parts, so n separators give n + 1 parts: "/shares/x" yields "", "shares" and "x",
// and a trailing slash yields an empty last part. The parts are views into `text` and must not
// outlive it.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    size_t cut = text.find(separator);
    parts.push_back(text.substr(0, cut));
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
  }
  return parts;
}

// The folder of the running executable, whatever the working directory is; "." when the link
// cannot be read.
std::string OwnDirectory() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return ".";
  return self.parent_path().string();
}

// The service's own clean-up takes at most 5 s once its input has closed.
constexpr std::chrono::seconds kReapBound{10};

// The child object owns the process and the write end of its input. `output` is a bare descriptor
// which the receiver must close or hand to an owner, as fromConfig() does by passing it to
// FirstLine().
struct Started {
  std::shared_ptr<HttpFileApi::ChildService> child;
  int output = -1;
};

base::Result<Started> SpawnService(const std::string& executable) {
  int input[2], output[2];
  // Close-on-exec keeps the parent's ends out of the service. If it inherited the write end of its
  // own input, it would never see that input close and would not know that the explorer is gone.
  if (pipe2(input, O_CLOEXEC) != 0) return base::Fail(base::ErrnoError(errno));
  if (pipe2(output, O_CLOEXEC) != 0) {
    // Saved first, as the closes below may overwrite errno.
    int err = errno;
    ::close(input[0]);
    ::close(input[1]);
    return base::Fail(base::ErrnoError(err));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates at 0 and 1 do not carry the close-on-exec flag, so they are the pipe ends that
  // survive into the service. What it writes to its error output is discarded.
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string arg0 = executable, arg1 = "--parent-pipe";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  ::close(output[1]);
  // posix_spawn returns its error number instead of setting errno. The service's ends are already
  // closed on this side, so only the parent's two are left to release on failure.
  if (rc != 0) {
    ::close(input[1]);
    ::close(output[0]);
    return base::Fail(base::Wrap("file service could not be started: %w", base::ErrnoError(rc)));
  }
  Started started;
  started.child = std::make_shared<HttpFileApi::ChildService>();
  started.child->pid = pid;
  started.child->input = input[1];
  started.output = output[0];
  return started;
}

// The first line of the private service's output, or nothing when none comes in time.
asio::awaitable<std::optional<std::string>> FirstLine(int fd, Timers& timers,
                                                      std::chrono::nanoseconds timeout) {
  auto executor = co_await asio::this_coro::executor;
  // The descriptor belongs to the stream from here on and is closed with the last reference to it,
  // on each way out.
  auto stream = std::make_shared<asio::posix::stream_descriptor>(executor, fd);
  auto timedOut = std::make_shared<bool>(false);
  // The callback shares the stream and the flag instead of pointing into this coroutine's frame,
  // so it stays valid for as long as the timer keeps it. Cancelling the stream makes a waiting
  // read return with an error, which ends the loop.
  auto timer = timers.start(timeout, [stream, timedOut] {
    *timedOut = true;
    boost::system::error_code ignored;
    stream->cancel(ignored);
  });
  std::string received;
  char chunk[512];
  std::optional<std::string> line;
  while (!*timedOut) {
    auto [ec, n] = co_await stream->async_read_some(asio::buffer(chunk), Tuple());
    // The flag is checked after a successful read as well, since the timer may fire between the
    // read's completion and this line.
    if (ec || *timedOut) break;
    received.append(chunk, n);
    // A line may arrive in pieces: "/tmp/a" and then "b\n" give "/tmp/ab". Whatever follows the
    // first newline is dropped, and so is a carriage return before it. Output that ends without a
    // newline counts as no line, as does one that is not UTF-8.
    if (size_t nl = received.find('\n'); nl != std::string::npos) {
      received.resize(nl);
      if (!received.empty() && received.back() == '\r') received.pop_back();
      if (validUtf8(received)) line = received;
      break;
    }
    // Bounds the memory held for output that never sends a newline.
    if (received.size() > 65536) break;
  }
  timer->cancel();
  co_return line;
}

struct Config {
  HttpFileApi::Endpoint endpoint;
  std::string token;
  bool granted = false;
};

// Gives the address, the token and the kind of client, or an error that tells unreadable content
// from JSON of the wrong shape.
base::Result<Config> ReadConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(Format("connection file unreadable: " + path));
  std::stringstream content;
  content << in.rdbuf();
  // A read that breaks off midway is reported as such, instead of the part that was read being
  // parsed.
  if (in.bad()) return base::Fail(Format("connection file unreadable: " + path));
  const std::string bytes = content.str();
  if (!validUtf8(bytes)) return base::Fail(Format("connection file is not UTF-8"));
  fileapi::Connection connection;
  if (auto read = jsonrecord::Read(bytes, connection, jsonrecord::Policy::kBestEffort); !read) {
    // Read by best effort, a whole document fails only by its syntax or by being no object.
    if (base::Is(read.error(), jsonrecord::ErrType)) {
      return base::Fail(Type("connection file is not a JSON object"));
    }
    return base::Fail(Format("connection file is not JSON"));
  }
  if (!connection.url) return base::Fail(Type("connection file has no url text"));
  auto parsed = boost::urls::parse_uri(*connection.url);
  if (!parsed || parsed->scheme() != "http" || parsed->host() != "127.0.0.1") {
    return base::Fail(Format(std::string(kBadServiceAddress)));
  }
  Config config;
  config.endpoint.host = "127.0.0.1";
  // Without a port in the address the endpoint keeps its default one.
  if (parsed->has_port()) {
    const auto port = parsed->port_number();
    // port_number() gives 0 both for a written 0 and for a port that does not fit 16 bits. The
    // text tells them apart: "70000" and an empty port are refused here, "0" is taken.
    if (port == 0 && parsed->port() != "0")
      return base::Fail(Format(std::string(kBadServiceAddress)));
    config.endpoint.port = port;
  }
  if (!connection.token) return base::Fail(Type("connection file has no token text"));
  config.token = *connection.token;
  // A missing or different mode selects the plain client.
  config.granted = connection.remote_mode == "granted-shares";
  return config;
}

}  // namespace

// Carries a message meant for the user: an error the service reported, or a refusal made on this
// side before asking it.
base::Error FileServiceException(std::string message) {
  return base::Error(std::move(message), ErrFileServiceException);
}

// True when the service could not be reached, did not speak HTTP or answered with a status other
// than 200. An error the service reports in a regular answer does not count, because the service
// is still there.
bool isServiceLost(const base::Error& err) {
  return base::Is(err, ErrHttp) || base::Is(err, ErrSocket);
}

// Closing the input tells the service to end, so it has to come before the wait. The destructor
// may block its thread for up to kReapBound; it does not wait when no reaper was started.
HttpFileApi::ChildService::~ChildService() {
  closeInput();
  if (reaped_) (void)reaped_->WaitFor(kReapBound);
}

// Collects the exit status in the background so that no zombie process is left. The pid is copied
// into the task, which lets the caller reset the member right after this call. Cancelling `reaped`
// is the signal that the destructor waits for.
void HttpFileApi::ChildService::reap() {
  auto [reaped, mark] = base::Context::WithCancel(base::Context());
  base::Status started = reaper_.Start([pid = pid, mark = mark](const base::Context& ctx) {
    // Without a process descriptor the wait is a plain one, which the closed input still ends.
    if (base::WaitChildExit(ctx, pid) || !ctx.Done()) {
      int status;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    mark();
  });
  // Left unset when the task could not start, as the destructor would otherwise wait for a mark
  // that never comes.
  if (started) reaped_ = reaped;
}

// May be called repeatedly: the member becomes -1 before the close, so a second call cannot close
// a descriptor that has since been given the same number.
void HttpFileApi::ChildService::closeInput() {
  if (input >= 0) ::close(std::exchange(input, -1));
}

// Shared by the client and its running calls. `closed` is never reset, and `open` holds one socket
// for each call in flight.
struct HttpFileApi::Connections {
  bool closed = false;
  std::set<std::shared_ptr<tcp::socket>> open;
};

HttpFileApi::HttpFileApi(asio::any_io_executor executor, Endpoint endpoint, std::string token,
                         std::shared_ptr<ChildService> process)
    : executor_(std::move(executor)),
      endpoint_(std::move(endpoint)),
      token_(std::move(token)),
      process_(std::move(process)),
      connections_(std::make_shared<Connections>()) {}

HttpFileApi::~HttpFileApi() { close(); }

// No path and an empty path both mean a service of its own, whose first line of output is the path
// of its connection file. From there both cases run the same way.
asio::awaitable<base::Result<std::shared_ptr<HttpFileApi>>> HttpFileApi::fromConfig(
    std::optional<std::string> path, FileApiOptions options) {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<ChildService> child;
  std::string configPath = path.value_or("");
  if (configPath.empty()) {
    std::string dir = options.serviceDirectory.empty() ? OwnDirectory() : options.serviceDirectory;
    std::string executable = (std::filesystem::path(dir) / "TWFileService").string();
    // Checked ahead of the start so that a missing program gets a message of its own instead of a
    // spawn error.
    struct stat st;
    if (stat(executable.c_str(), &st) != 0) {
      co_return base::Fail(Format(std::string(kServiceMissing)));
    }
    auto started = SpawnService(executable);
    if (!started) co_return base::Fail(started.error());
    child = started->child;
    auto line = co_await FirstLine(started->output, *options.timers, options.firstLineTimeout);
    if (!line) {
      // The service gets both signs to end, the closed input and the signal, before the reaper
      // waits for it. The pid is cleared last, because reap() copies it.
      child->closeInput();
      kill(child->pid, SIGTERM);
      child->reap();
      child->pid = -1;
      co_return base::Fail(FileServiceException(std::string(kServiceStartFailed)));
    }
    child->reap();
    configPath = *line;
  }
  auto config = ReadConfig(configPath);
  if (!config) {
    // Dropping the last reference on return then waits for the service to exit.
    if (child) child->closeInput();
    co_return base::Fail(config.error());
  }
  std::shared_ptr<HttpFileApi> api;
  // Either client keeps a reference to the child, so the private service runs on until the client
  // is closed or destroyed.
  if (config->granted) {
    api.reset(new GrantedShareFileApi(executor, config->endpoint, config->token, child));
  } else {
    api.reset(new HttpFileApi(executor, config->endpoint, config->token, child));
  }
  co_return api;
}

size_t HttpFileApi::callsInFlight() const { return connections_->open.size(); }

void HttpFileApi::close() {
  // Set first, so that a call beginning after this point is refused in send(). Closing a socket
  // makes its pending operation finish with an error later, not inside this loop, so the set does
  // not change while it is walked.
  connections_->closed = true;
  for (const auto& socket : connections_->open) {
    boost::system::error_code ignored;
    socket->close(ignored);
  }
  // callsInFlight() is 0 from here on, even though the aborted calls have yet to resume. Their own
  // removal then finds nothing to erase.
  connections_->open.clear();
  if (process_) process_->closeInput();
}

base::Result<jsonrecord::Raw> decodeAnswer(unsigned status, std::string_view body) {
  if (!validUtf8(body)) return base::Fail(Format("file service answer is not UTF-8"));
  // The status decides before the body is parsed, so an error text sent with another status is not
  // shown.
  if (status != 200) {
    return base::Fail(base::Error("Dateidienst antwortet mit " + std::to_string(status), ErrHttp));
  }
  fileapi::Answer answer;
  if (auto read = jsonrecord::Read(body, answer, jsonrecord::Policy::kKnownNames); !read) {
    if (!base::Is(read.error(), jsonrecord::ErrType)) {
      return base::Fail(Format("file service answer is not JSON"));
    }
    // A whole document that starts an object is one: what is of the wrong type is its error.
    const size_t first = body.find_first_not_of(" \t\r\n");
    // Tells the two type errors apart by the first character: [1] is no object, while {"error":5}
    // is an object whose error is no text.
    if (first == std::string_view::npos || body[first] != '{') {
      return base::Fail(Type("file service answer is not a JSON object"));
    }
    return base::Fail(Type("file service error is not a text"));
  }
  // An error wins over a result when the answer holds both.
  if (answer.error) return base::Fail(FileServiceException(std::move(*answer.error)));
  // A raw member holds null as its text; a result of null is none.
  if (answer.result.text == "null") return jsonrecord::Raw{};
  return std::move(answer.result);
}

asio::awaitable<base::Result<jsonrecord::Raw>> HttpFileApi::request(std::string_view side,
                                                                    std::string_view method,
                                                                    const jsonrecord::Raw& args) {
  return send(RequestBody(side, method, args));
}

asio::awaitable<base::Result<jsonrecord::Raw>> HttpFileApi::send(std::string body) {
  // Held for the whole call: the client may be dropped by the screen while the call runs.
  auto connections = connections_;
  if (connections->closed) {
    co_return base::Fail(Socket(asio::error::make_error_code(asio::error::operation_aborted)));
  }
  auto socket = std::make_shared<tcp::socket>(executor_);
  connections->open.insert(socket);
  // Takes the socket out of the set on each way out, including the destruction of a suspended
  // call. It holds its own references and so does not need the client.
  struct Forget {
    std::shared_ptr<Connections> set;
    std::shared_ptr<tcp::socket> socket;
    ~Forget() { set->open.erase(socket); }
  } forget{connections, socket};

  boost::system::error_code ec;
  // The host must be a numeric address; no name is looked up.
  const auto address = asio::ip::make_address(endpoint_.host, ec);
  if (ec) co_return base::Fail(Socket(ec));
  std::tie(ec) = co_await socket->async_connect(tcp::endpoint(address, endpoint_.port), Tuple());
  if (ec) co_return base::Fail(Socket(ec));

  http::request<http::string_body> req{http::verb::post, "/api", 11};
  req.set(http::field::host, endpoint_.host + ":" + std::to_string(endpoint_.port));
  req.set(http::field::authorization, "Bearer " + token_);
  req.set(http::field::content_type, "application/json; charset=utf-8");
  // One connection per request: the service is asked to close it after the answer, and nothing is
  // reused.
  req.keep_alive(false);
  req.body() = std::move(body);
  // Sets the Content-Length from the body, so it has to follow the assignment above.
  req.prepare_payload();
  size_t written;
  std::tie(ec, written) = co_await http::async_write(*socket, req, Tuple());
  if (ec) co_return base::Fail(Socket(ec));

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Replaces Beast's default limit for responses, which is 8 MB. A larger answer fails the read
  // with an HTTP error.
  parser.body_limit(kMaxAnswerBody);
  size_t read;
  std::tie(ec, read) = co_await http::async_read(*socket, buffer, parser, Tuple());
  if (ec) {
    // bad_version serves only to name the category of HTTP parsing errors. end_of_stream belongs
    // to it too but means that the peer closed before sending an answer, so it is reported as a
    // connection failure.
    if (ec.category() == beast::http::make_error_code(http::error::bad_version).category() &&
        ec != http::error::end_of_stream) {
      co_return base::Fail(
          base::Error("file service answer is not HTTP: " + ec.message(), ErrHttp));
    }
    co_return base::Fail(Socket(ec));
  }
  const auto& res = parser.get();
  co_return decodeAnswer(res.result_int(), res.body());
}

asio::awaitable<base::Result<jsonrecord::Raw>> HttpFileApi::call(std::string side,
                                                                 std::string method,
                                                                 jsonrecord::Raw args) {
  // `side` and `method` are passed on as views, which stay valid because this coroutine holds the
  // strings until the request is done. A null result arrives as empty text and fails the object
  // check below.
  auto result = co_await request(side, method, args);
  if (!result) co_return result;
  if (!IsObject(*result)) co_return base::Fail(Type("file service result is not an object"));
  co_return result;
}

asio::awaitable<base::Result<std::vector<fileapi::ServiceEvent>>> HttpFileApi::events(
    int64_t cursor) {
  // Built in a statement of its own: GCC 12 destroys an aggregate temporary of a co_await
  // expression twice.
  std::string request =
      jsonrecord::Write(fileapi::Request{.after = static_cast<uint64_t>(cursor), .method = "events"});
  auto result = co_await send(std::move(request));
  if (!result) co_return base::Fail(result.error());
  std::vector<fileapi::ServiceEvent> records;
  // A null result means that there are no new events.
  if (result->empty()) co_return records;
  // Read element by element: an event is taken as the explorer takes every answer, members of
  // another type counting as absent, where a list of records would refuse the whole list.
  auto elements = Elements(*result);
  if (!elements) co_return base::Fail(Type("file service events are not a list"));
  for (const jsonrecord::Raw& record : *elements) {
    if (!IsObject(record)) co_return base::Fail(Type("file service event is not an object"));
    records.push_back(recordOf<fileapi::ServiceEvent>(record));
  }
  co_return records;
}

// Splits "/shares/<id>/a/b" into the id and "a/b"; "/shares/<id>" alone gives ".". Everything else
// is refused with one message, including "/shares" itself and a trailing slash, which leaves an
// empty part.
base::Result<GrantedShareFileApi::GrantedPath> GrantedShareFileApi::_grantedPath(
    std::string_view path, bool checkNul) {
  const auto outside = [] { return base::Fail(FileServiceException(std::string(kOutsideShares))); };
  if (path.size() > kMaxGrantedPath) return outside();
  auto parts = Split(path, '/');
  if (parts.size() < 3 || !parts[0].empty() || parts[1] != "shares" || !IsShareId(parts[2])) {
    return outside();
  }
  std::string relative;
  for (size_t i = 3; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    // Without this check a ".." could name something above the share's root. Backslashes are
    // refused so that no part can be read as several where they separate folders.
    if (part.empty() || part == "." || part == ".." || part.find('\\') != std::string_view::npos ||
        (checkNul && part.find('\0') != std::string_view::npos)) {
      return outside();
    }
    if (!relative.empty()) relative += '/';
    relative += part;
  }
  return GrantedPath{std::string(parts[2]), relative.empty() ? "." : relative};
}

// Owns the method and the arguments while request() refers to them, so callers may pass
// temporaries.
asio::awaitable<base::Result<jsonrecord::Raw>> GrantedShareFileApi::_remote(std::string method,
                                                                            jsonrecord::Raw args) {
  co_return co_await request("remote", method, args);
}

asio::awaitable<base::Result<jsonrecord::Raw>> GrantedShareFileApi::list(
    const jsonrecord::Raw& args) {
  const std::string path = recordOf<fileapi::ListArgs>(args).path.value_or("/shares");
  // The root is no folder of the service: its entries are the granted shares, shown as volumes,
  // and it is its own parent.
  if (path == "/shares") {
    auto shares = co_await _remote("readOnlyShares", {});
    if (!shares) co_return shares;
    auto items = Elements(*shares);
    if (!items) co_return base::Fail(Type("granted shares are not a list"));
    fileapi::Listing out{.path = "/shares", .parent = "/shares"};
    for (const auto& item : *items) {
      const fileapi::Share share = recordOf<fileapi::Share>(item);
      // One malformed share fails the whole listing, since its id becomes part of the path that
      // later calls send back.
      if (!IsObject(item) || !IsShareId(share.id)) {
        co_return base::Fail(FileServiceException("Ungültige Ordnerfreigabe."));
      }
      out.entries.push_back(fileapi::Entry{.name = share.name,
                                           .path = "/shares/" + share.id,
                                           .directory = true,
                                           .volume = true,
                                           .writable = share.writable});
    }
    co_return jsonOf(out);
  }
  auto granted = _grantedPath(path, /*checkNul=*/false);
  if (!granted) co_return base::Fail(granted.error());
  fileapi::ReadOnlyArgs pageArgs{
      .share = granted->share, .path = granted->relative, .limit = kGrantedPage};
  fileapi::Listing out{.path = path};
  const auto limit = [] {
    return base::Fail(FileServiceException("Ordneransicht überschreitet das Limit."));
  };
  while (true) {
    auto answer = co_await _remote("readOnlyList", jsonOf(pageArgs));
    if (!answer) co_return answer;
    if (!IsObject(*answer)) co_return base::Fail(Type("granted listing is not an object"));
    // A page that does not say where the next one starts is malformed.
    constexpr int64_t kNoNext = std::numeric_limits<int64_t>::min();
    fileapi::SharePage page{.next = kNoNext};
    if (!jsonrecord::Read(answer->text, page, jsonrecord::Policy::kKnownNames) ||
        page.next == kNoNext) {
      co_return base::Fail(Type("granted listing page is malformed"));
    }
    for (fileapi::ShareEntry& entry : page.entries) {
      const std::string& name = entry.name;
      // The name is appended to the path, so one with a separator or a dot name would lead to a
      // different place than the entry shown.
      if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
          name.find('\\') != std::string::npos) {
        co_return base::Fail(FileServiceException("Ungültiger Dateiname in der Freigabe."));
      }
      std::string shown = path + "/" + name;
      out.entries.push_back(fileapi::Entry{.name = std::move(entry.name),
                                           .path = std::move(shown),
                                           .directory = entry.directory,
                                           .link = entry.link,
                                           .size = entry.size,
                                           .modified = std::move(entry.modified)});
    }
    // The next request carries the version that this page reported.
    pageArgs.version = page.version;
    const int64_t nextOffset = page.next;
    // Ends a listing that is too long or does not advance: at offset 100 a next offset of 100 or
    // 50 is refused, which rules out an endless loop. Exactly 10,000 entries still pass. The count
    // is checked before the end mark -1, so the last page is covered too.
    if (static_cast<int64_t>(out.entries.size()) > kMaxGrantedEntries ||
        nextOffset > kMaxGrantedEntries || (nextOffset != -1 && nextOffset <= pageArgs.offset)) {
      co_return limit();
    }
    if (nextOffset == -1) break;
    pageArgs.offset = nextOffset;
  }
  // The parent of "/shares/<id>/a" is "/shares/<id>", and the parent of a share's root is the list
  // of shares.
  out.parent = granted->relative == "." ? std::string("/shares") : path.substr(0, path.rfind('/'));
  co_return jsonOf(out);
}

asio::awaitable<base::Result<jsonrecord::Raw>> GrantedShareFileApi::call(std::string side,
                                                                         std::string method,
                                                                         jsonrecord::Raw args) {
  // Only the remote side is limited to the granted shares; other sides go through the plain client
  // unchanged.
  if (side != "remote") {
    co_return co_await HttpFileApi::call(std::move(side), std::move(method), std::move(args));
  }
  auto result = co_await callRemote(std::move(method), std::move(args));
  if (result && !IsObject(*result)) {
    co_return base::Fail(Type("file service result is not an object"));
  }
  co_return result;
}

asio::awaitable<base::Result<jsonrecord::Raw>> GrantedShareFileApi::callRemote(
    std::string method, jsonrecord::Raw args) {
  // These methods are passed on under their own names with their arguments untouched.
  if (method == "offers" || method == "cancel" || method == "decision" ||
      method == "questionPending") {
    co_return co_await _remote(std::move(method), std::move(args));
  }
  if (method == "info") {
    // The shares themselves are not used here. The request makes info fail when the service does
    // not answer, as the record below is fixed.
    auto shares = co_await _remote("readOnlyShares", {});
    if (!shares) co_return shares;
    co_return jsonOf(fileapi::Info{
        .os = "shared", .home = "/shares", .browser_root = "/shares", .granted_shares = true});
  }
  if (method == "list") co_return co_await list(args);
  if (method == "select") {
    // A list holding anything but paths reads as none.
    const fileapi::SelectArgs selection = recordOf<fileapi::SelectArgs>(args);
    if (selection.paths.empty() || selection.paths.size() > kMaxGrantedSelect) {
      co_return base::Fail(
          FileServiceException("Bitte Dateien in einem freigegebenen Ordner auswählen."));
    }
    fileapi::GrantedSelectArgs out;
    for (const std::string& p : selection.paths) {
      auto granted = _grantedPath(p);
      if (!granted) co_return base::Fail(granted.error());
      // The first path sets the share, and the others must lie in the same one, because the
      // request has room for a single id. An accepted id is never empty, so empty means not yet
      // set.
      if (out.share.empty()) out.share = granted->share;
      if (granted->share != out.share) {
        co_return base::Fail(
            FileServiceException("Bitte jeweils aus einer Ordnerfreigabe übertragen."));
      }
      out.paths.push_back(granted->relative);
    }
    co_return co_await _remote("readOnlySelect", jsonOf(out));
  }
  if (method == "paste") {
    const std::string directory = recordOf<fileapi::PasteArgs>(args).directory;
    // A missing folder gets a message of its own; _grantedPath() would call it a path outside the
    // shares.
    if (directory.empty()) {
      co_return base::Fail(FileServiceException("Bitte einen freigegebenen Zielordner auswählen."));
    }
    auto granted = _grantedPath(directory);
    if (!granted) co_return base::Fail(granted.error());
    // A named record, not a temporary in the co_await: GCC 12 destroys such an aggregate twice.
    const fileapi::GrantedPasteArgs paste{.share = granted->share, .path = granted->relative};
    co_return co_await _remote("writePaste", jsonOf(paste));
  }
  // Any method not handled above is refused here without asking the service.
  co_return base::Fail(FileServiceException(
      "Diese Aktion ist in der freigegebenen Ordneransicht noch nicht verfügbar."));
}

}  // namespace tw_file_explorer
