#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/job_runner.h"
#include "base/jsonrecord/tree.h"
#include "companion-e2ee/cmd/tw-link/commands/ipc_client.h"

namespace twlink {
namespace {

constexpr size_t kMCPInputFirstBuffer = 4096;
constexpr int64_t kInvalidParams = -32602;
constexpr std::string_view kHostNotifications = "notifications/";

struct MCPErrorBody {
  int64_t code = 0;
  std::string message;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("code", &MCPErrorBody::code),
      jsonrecord::Member("message", &MCPErrorBody::message)};
};

// The shim's own answer to a message it refuses; `id` is null when the message had none.
struct MCPErrorResponse {
  std::string jsonrpc = "2.0";
  jsonrecord::Raw id;
  MCPErrorBody error;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("jsonrpc", &MCPErrorResponse::jsonrpc),
      jsonrecord::Member("id", &MCPErrorResponse::id),
      jsonrecord::Member("error", &MCPErrorResponse::error)};
};

bool ValidTargetRef(std::string_view ref) {
  return ref.size() >= 2 && ref.size() <= 20 && ref.front() == 't' &&
         std::all_of(ref.begin() + 1, ref.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<jsonrecord::Tree> ObjectOf(std::string_view text) {
  auto tree = jsonrecord::ParseStrictTree(text);
  if (!tree || !tree->is_object()) return std::nullopt;
  return std::move(*tree);
}

// Whether the owner's line, one JSON value, is an object with an `id` member: a response that
// settles a request. Read without building the value and without the strict reader's bounds, so
// that a deep or large result, which the agent receives all the same, is counted as answered.
class ResponseIDScan final : public nlohmann::json_sax<jsonrecord::Tree> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return Open(true); }
  bool key(string_t& key) override {
    if (depth_ == 1 && key == "id") has_id_ = true;
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(false); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  bool Answered() const { return object_ && has_id_; }

 private:
  bool Open(bool object) {
    if (depth_++ == 0) object_ = object;
    return true;
  }
  bool Close() {
    --depth_;
    return true;
  }

  size_t depth_ = 0;
  bool object_ = false;
  bool has_id_ = false;
};

bool AnswersARequest(std::string_view line) {
  ResponseIDScan scan;
  return jsonrecord::Tree::sax_parse(line.begin(), line.end(), &scan) && scan.Answered();
}

// A notification of the agent's host (no id, a method under "notifications/") is the host's
// business with its own server, not the owner's.
bool HostNotification(const jsonrecord::Tree& message) {
  if (message.contains("id")) return false;
  auto method = message.find("method");
  return method != message.end() && method->is_string() &&
         method->get_ref<const std::string&>().starts_with(kHostNotifications);
}

// The reports of the two tasks, at most one each.
struct Reports {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Status> input;
  std::optional<base::Status> output;

  void Report(std::optional<base::Status>& slot, base::Status status) {
    std::lock_guard lock(mu);
    if (!slot) slot = std::move(status);
    cv.notify_all();
  }
};

// What both tasks share: standard output under one mutex and the count of responses to come.
// The output mutex and the reports' own are never held together.
class Bridge {
 public:
  Bridge(int socket, base::Writer& out) : socket_(socket), out_(out) {}

  void Output(const base::Context& ctx);
  void Input(const base::Context& ctx, int input);
  base::Status Wait();

 private:
  base::Status WriteOut(std::string_view bytes) {
    std::lock_guard lock(out_mu_);
    base::IoResult written = out_.Write(base::AsBytes(bytes));
    if (written.err) return base::Fail(*written.err);
    return base::Ok();
  }
  // Decrements, never below zero: an owner line with an id that answers nothing sent must not
  // leave the count waiting for ever.
  void Answered() {
    uint64_t now = outstanding_.load();
    while (now > 0 && !outstanding_.compare_exchange_weak(now, now - 1)) {
    }
  }
  base::Status Forward(std::string_view line);

  const int socket_;
  base::Writer& out_;
  std::mutex out_mu_;
  std::atomic<uint64_t> outstanding_{0};
  std::atomic<bool> input_finished_{false};
  Reports reports_;
};

void Bridge::Output(const base::Context& ctx) {
  base::FdReader from_owner(socket_, ctx);
  BufferedLineReader reader(from_owner, kMCPOwnerReadBuffer);
  while (true) {
    auto line = readBoundedMCPResponse(reader);
    if (!line) return reports_.Report(reports_.output, base::Fail(line.error()));
    if (auto written = WriteOut(*line); !written) {
      return reports_.Report(reports_.output, std::move(written));
    }
    if (AnswersARequest(*line)) Answered();
    if (input_finished_.load() && outstanding_.load() == 0) {
      return reports_.Report(reports_.output, base::Ok());
    }
  }
}

base::Status Bridge::Forward(std::string_view line) {
  if (!oneJSONValue(line)) return base::Ok();
  auto message = ObjectOf(line);
  if (message && HostNotification(*message)) return base::Ok();
  auto forward = extractMCPTargetRef(line);
  if (!forward) {
    MCPErrorResponse refusal{
        .error = {.code = kInvalidParams, .message = forward.error().Message()}};
    if (message && message->contains("id")) refusal.id.text = jsonrecord::Encode((*message)["id"]);
    return WriteOut(jsonrecord::Write(refusal) + "\n");
  }
  ++outstanding_;
  agentIPCRequest request{.operation = "request", .target_ref = std::move(forward->target_ref)};
  request.payload.text = std::move(forward->message);
  SocketWriter to_owner(socket_);
  base::IoResult written = to_owner.Write(base::AsBytes(encodeAgentIPCRequest(request)));
  if (written.err) {
    Answered();
    return base::Fail(*written.err);
  }
  return base::Ok();
}

void Bridge::Input(const base::Context& ctx, int input) {
  base::FdReader from_agent(input, ctx);
  BufferedLineReader lines(from_agent, kMCPInputFirstBuffer);
  while (true) {
    std::string line;
    auto complete = lines.ReadLine(line, kMCPInputLineBound + 1);
    const bool at_end = !complete && base::Is(complete.error(), base::ErrEOF);
    if (!complete && !at_end) return reports_.Report(reports_.input, base::Fail(complete.error()));
    if (complete && !*complete)
      return reports_.Report(reports_.input, base::Fail(ErrMCPLineTooLong));
    if (at_end && line.empty()) break;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (auto forwarded = Forward(line); !forwarded) {
      return reports_.Report(reports_.input, std::move(forwarded));
    }
    if (at_end) break;
  }
  input_finished_.store(true);
  reports_.Report(reports_.input, base::Ok());
}

base::Status Bridge::Wait() {
  std::unique_lock lock(reports_.mu);
  reports_.cv.wait(lock, [&] { return reports_.input || reports_.output; });
  if (reports_.input) {
    if (!*reports_.input) return *reports_.input;
    if (outstanding_.load() == 0) return base::Ok();
    reports_.cv.wait(lock, [&] { return reports_.output.has_value(); });
  }
  const base::Status& output = *reports_.output;
  if (output) return base::Ok();
  if (base::Is(output.error(), base::ErrEOF) && input_finished_.load() &&
      outstanding_.load() == 0) {
    return base::Ok();
  }
  return output;
}

}  // namespace

base::Result<bool> BufferedLineReader::ReadLine(std::string& line, size_t limit) {
  while (line.size() < limit) {
    if (start_ == end_) {
      if (pending_) return base::Fail(*std::exchange(pending_, std::nullopt));
      base::IoResult got = source_.Read(
          base::MutableByteSpan(reinterpret_cast<uint8_t*>(buffer_.data()), buffer_.size()));
      start_ = 0;
      end_ = static_cast<size_t>(std::max<int64_t>(got.count, 0));
      if (got.err) pending_ = *got.err;
      continue;
    }
    const size_t take = std::min(end_ - start_, limit - line.size());
    const std::string_view available(buffer_.data() + start_, take);
    const size_t feed = available.find('\n');
    if (feed != std::string_view::npos) {
      line.append(available.substr(0, feed + 1));
      start_ += feed + 1;
      return true;
    }
    line.append(available);
    start_ += take;
  }
  return false;
}

base::Result<MCPForward> extractMCPTargetRef(std::string_view message) {
  auto tree = ObjectOf(message);
  if (!tree) return base::Fail(ErrInvalidMCPRequest);
  MCPForward unchanged{.message = std::string(message)};
  auto params = tree->find("params");
  if (params == tree->end() || !params->is_object()) return unchanged;
  auto arguments = params->find("arguments");
  if (arguments == params->end() || !arguments->is_object()) return unchanged;
  auto ref = arguments->find("target_ref");
  if (ref == arguments->end()) return unchanged;
  if (!ref->is_string() || !ValidTargetRef(ref->get_ref<const std::string&>())) {
    return base::Fail(ErrInvalidTargetRef);
  }
  MCPForward forward{.target_ref = ref->get<std::string>()};
  arguments->erase("target_ref");
  forward.message = jsonrecord::Encode(*tree);
  return forward;
}

base::Result<std::string> readBoundedMCPResponse(BufferedLineReader& reader) {
  std::string line;
  TW_ASSIGN_OR_RETURN(bool complete, reader.ReadLine(line, kMCPOwnerLineBound));
  if (!complete) return base::Fail(ErrMCPResponseLimit);
  if (!oneJSONValue(line)) return base::Fail(ErrInvalidMCPResponse);
  return line;
}

base::Status bridgeMCPAgentStream(int socket, int input, base::Writer& out) {
  SocketWriter to_owner(socket);
  base::IoResult opened =
      to_owner.Write(base::AsBytes(encodeAgentIPCRequest({.operation = "agent_stream"})));
  if (opened.err) return base::Fail(*opened.err);
  Bridge bridge(socket, out);
  // Declared after the bridge, so that it joins both tasks before the bridge goes.
  base::JobRunner runner(base::Context::Background());
  TW_RETURN_IF_ERROR(runner.Start([&](const base::Context& ctx) { bridge.Output(ctx); }));
  TW_RETURN_IF_ERROR(runner.Start([&](const base::Context& ctx) { bridge.Input(ctx, input); }));
  base::Status result = bridge.Wait();
  (void)runner.Stop(base::JobRunner::kStopBound);
  return result;
}

}  // namespace twlink
