/*
 * Answers product stream requests by recording each one as a step, offering it to a test's script,
 * and otherwise carrying it out on a local socket pair. The operation's outcome is wrapped in a
 * response record that echoes the request's ids. One mutex guards the script, the connection info,
 * the recorded steps and the open streams; it is released before a script runs and before stream
 * sockets are read or written. A stream must be opened before its id can be used, and its entry
 * and socket stay until the destructor shuts them down.
 */
#include "testing/linkendpoint/product_stream.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/encoding.h"
#include "base/jsonrecord/record.h"

namespace linkendpoint {
namespace {

// Bounds how long one read step waits for bytes, so a quiet product yields an empty answer instead
// of blocking the request.
constexpr int kReadPollMS = 1000;

struct StreamRequestRecord {
  int64_t version = 0;
  std::string type;
  std::string session_id;
  std::string message_id;
  std::string operation;
  std::string stream_id;
  std::string handover_attempt;
  uint64_t stream_sequence = 0;
  // Base64url text; answer() decodes it, and steps count the decoded bytes.
  std::string data;
  int64_t max_bytes = 0;

  using T = StreamRequestRecord;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("version", &T::version),
      jsonrecord::Member("type", &T::type),
      jsonrecord::Member("session_id", &T::session_id),
      jsonrecord::Member("message_id", &T::message_id),
      jsonrecord::Member("operation", &T::operation),
      jsonrecord::Member("stream_id", &T::stream_id),
      jsonrecord::Member("handover_attempt", &T::handover_attempt),
      jsonrecord::Member("stream_sequence", &T::stream_sequence),
      jsonrecord::Member("data", &T::data),
      jsonrecord::Member("max_bytes", &T::max_bytes),
  };
};

// `ok` is written in both cases, while an empty `result` or `error` is left out, so a refusal
// carries only its code.
struct StreamResponseRecord {
  int64_t version = 1;
  std::string type = "mobile_product_stream_result_v1";
  std::string session_id;
  std::string message_id;
  bool ok = false;
  // Takes JSON text that is already written, from Ok() or from a test's script.
  jsonrecord::Verbatim result;
  std::string error;

  using T = StreamResponseRecord;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("version", &T::version),
      jsonrecord::Member("type", &T::type),
      jsonrecord::Member("session_id", &T::session_id),
      jsonrecord::Member("message_id", &T::message_id),
      jsonrecord::Member("ok", &T::ok),
      jsonrecord::Member("result", &T::result, jsonrecord::kOmitEmpty),
      jsonrecord::Member("error", &T::error, jsonrecord::kOmitEmpty),
  };
};

// The result members the Mobile sends, each left out when empty.
struct ResultRecord {
  std::string stream_id;
  std::string data;
  // Counts decoded bytes put on the socket, not the length of the base64url text.
  int64_t accepted = 0;
  bool eof = false;
  std::string connection_info;

  using T = ResultRecord;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("stream_id", &T::stream_id, jsonrecord::kOmitEmpty),
      jsonrecord::Member("data", &T::data, jsonrecord::kOmitEmpty),
      jsonrecord::Member("accepted", &T::accepted, jsonrecord::kOmitEmpty),
      jsonrecord::Member("eof", &T::eof, jsonrecord::kOmitEmpty),
      jsonrecord::Member("connection_info", &T::connection_info, jsonrecord::kOmitEmpty),
  };
};

StepReply Ok(const ResultRecord& result) { return {true, jsonrecord::Write(result), ""}; }
StepReply Refused(std::string code) { return {false, "", std::move(code)}; }

}  // namespace

ProductStream::ProductStream(std::function<void(int fd)> product) : product_(std::move(product)) {}

ProductStream::~ProductStream() {
  // The map is swapped out under the lock and torn down without it, so a product thread that calls
  // back into this object, to Steps() for example, can still finish and be joined.
  std::map<std::string, Stream> streams;
  {
    std::lock_guard lock(mu_);
    streams.swap(streams_);
  }
  // The order matters: the shutdown gives a product waiting on its end an end of stream, the join
  // waits for it to return, and only then is the descriptor closed. A product that ignores the end
  // of stream blocks the destructor here.
  for (auto& [id, stream] : streams) {
    ::shutdown(stream.fd, SHUT_RDWR);
    if (stream.product.joinable()) stream.product.join();
    ::close(stream.fd);
  }
}

Answerer ProductStream::answerer() {
  // The lambda captures `this`, so the ProductStream must outlive every copy of the answerer.
  return [this](const std::string& type, const std::string&, const std::string& message) {
    if (type != "mobile_product_stream_request_v1") {
      return Answer{"result", R"({"type":"result","payload":{"ok":true}})"};
    }
    return Answer{"mobile_product_stream_result_v1", answer(message)};
  };
}

void ProductStream::Script(std::function<std::optional<StepReply>(const StreamStep&)> script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
}

void ProductStream::SetConnectionInfo(std::string text) {
  std::lock_guard lock(mu_);
  connection_info_ = std::move(text);
}

std::vector<StreamStep> ProductStream::Steps() {
  std::lock_guard lock(mu_);
  return steps_;
}

std::string ProductStream::answer(const std::string& message) {
  StreamRequestRecord request;
  (void)jsonrecord::ReadStrict(message, request);
  // Data that does not decode is recorded as 0 bytes and reaches step() as an empty string.
  const auto data = base::Base64UrlDecode(request.data);
  StreamStep step_seen{request.operation,       request.stream_id,       request.handover_attempt,
                       request.stream_sequence, data ? data->size() : 0, request.max_bytes};
  std::function<std::optional<StepReply>(const StreamStep&)> script;
  {
    std::lock_guard lock(mu_);
    // Recorded before anything answers, so Steps() also lists steps that a script answers or that
    // are refused.
    steps_.push_back(step_seen);
    // The script is copied so that it can run without mu_. It may then call Steps() or
    // SetConnectionInfo(), which take the same non-recursive mutex.
    script = script_;
  }
  std::optional<StepReply> reply;
  if (script) reply = script(step_seen);
  // A script that returns nothing lets the step through. One that answers an "open" itself creates
  // no stream here, so later steps on that id need scripted answers too, or they are refused.
  if (!reply) {
    reply = step(step_seen, data ? std::string(data->begin(), data->end()) : std::string());
  }
  StreamResponseRecord response;
  response.session_id = request.session_id;
  response.message_id = request.message_id;
  response.ok = reply->ok;
  response.result.text = reply->result;
  response.error = reply->error;
  return jsonrecord::Write(response);
}

// The product's side of one step, on the stream's socket.
StepReply ProductStream::step(const StreamStep& s, const std::string& data) {
  std::unique_lock lock(mu_);
  if (s.operation == "connection_info") {
    if (connection_info_.empty()) return Refused("MOBILE_PRODUCT_NOT_READY");
    return Ok({.connection_info = connection_info_});
  }
  if (s.operation == "open") {
    int fds[2];
    // The id is checked first, so a duplicate makes no sockets. Ids are not freed by a reset or an
    // end of stream, so each can be opened once per ProductStream.
    if (streams_.contains(s.stream_id) || ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
      return Refused("MOBILE_STREAM_REJECTED");
    }
    Stream& stream = streams_[s.stream_id];
    stream.fd = fds[0];
    if (product_) {
      // The thread holds its own copies of the function and the descriptor, and closes the far end
      // when the product returns. Reads then report eof once the remaining bytes are taken.
      stream.product = std::thread([product = product_, fd = fds[1]] {
        product(fd);
        ::close(fd);
      });
    } else {
      ::close(fds[1]);
    }
    return Ok({.stream_id = s.stream_id});
  }
  auto it = streams_.find(s.stream_id);
  if (it == streams_.end()) return Refused("MOBILE_STREAM_REJECTED");
  const int fd = it->second.fd;
  // Unlocked before the socket calls, as a read may wait a full second and other steps must go on
  // meanwhile. The descriptor stays valid because only the destructor closes it.
  lock.unlock();
  if (s.operation == "write") {
    size_t sent = 0;
    while (sent < data.size()) {
      // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed far end
      // into an error return; without it SIGPIPE could end the process.
      const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return Refused("MOBILE_STREAM_CLOSED");
      sent += static_cast<size_t>(n);
    }
    return Ok({.accepted = static_cast<int64_t>(sent)});
  }
  if (s.operation == "read") {
    pollfd p{fd, POLLIN, 0};
    // A timeout gives a result with neither data nor eof, which tells the caller to ask again.
    if (::poll(&p, 1, kReadPollMS) <= 0) return Ok({});
    std::string buffer(static_cast<size_t>(s.max_bytes), '\0');
    // Takes at most max_bytes and leaves the rest for the next read: with 10 bytes waiting and a
    // limit of 4, three reads give 4, 4 and 2.
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) return Ok({.eof = true});
    buffer.resize(static_cast<size_t>(n));
    return Ok({.data = base::Base64UrlEncode(base::AsBytes(buffer))});
  }
  // Ends only the direction towards the product, which sees the end of its input while its
  // remaining output can still be read.
  if (s.operation == "half_close") {
    ::shutdown(fd, SHUT_WR);
    return Ok({});
  }
  // Ends both directions but keeps the descriptor and the map entry, which the destructor still
  // needs for its join and close.
  if (s.operation == "reset") {
    ::shutdown(fd, SHUT_RDWR);
    return Ok({});
  }
  return Refused("MOBILE_STREAM_REJECTED");
}

}  // namespace linkendpoint
