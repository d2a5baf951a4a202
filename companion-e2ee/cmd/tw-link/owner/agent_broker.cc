#include "companion-e2ee/cmd/tw-link/owner/agent_broker.h"

#include <unistd.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <utility>

#include "base/asio_context.h"
#include "companion-e2ee/cmd/tw-link/owner/agent_ipc_reply.h"
#include "companion-e2ee/cmd/tw-link/owner/waiter_pipe.h"

namespace twlink {
namespace {

namespace asio = boost::asio;

using Handler = agentBroker::AfterDelivery (agentBroker::*)(const agentIPCRequest&, base::Writer&);

// The operation words and their handlers, compared exactly. The conversations (`direct`,
// `resume`, `agent_stream`) and the operations of the claims and media sides join this table
// with their handlers.
struct Operation {
  std::string_view word;
  Handler handler;
  // Runs on a worker, for it may wait on a session, the registry or the window. The others
  // answer on the I/O thread, so that they answer even while every worker waits.
  bool waits;
};
constexpr std::array kOperations{
    Operation{"status", &agentBroker::handleStatus, false},
    Operation{"request", &agentBroker::handleApplicationRequest, true},
    Operation{"disconnect", &agentBroker::handleDisconnect, false},
    Operation{"handover", &agentBroker::handleHandover, true},
    Operation{"activate", &agentBroker::handleActivate, true},
    Operation{"capture", &agentBroker::handleCapture, true},
    Operation{"media", &agentBroker::handleMedia, true},
    Operation{"resume_code", &agentBroker::handleResumeCode, false},
    Operation{"continue", &agentBroker::handleContinue, true},
};

const Operation* OperationFor(std::string_view word) {
  for (const Operation& operation : kOperations) {
    if (operation.word == word) return &operation;
  }
  return nullptr;
}

}  // namespace

agentBroker::agentBroker(Settings settings) : settings_(std::move(settings)) {}

agentBroker::~agentBroker() {
  close();
  endAgentStreams();
  server_.reset();
  std::vector<std::thread> launches;
  {
    std::lock_guard lock(launches_mu_);
    launches.swap(launches_);
  }
  for (std::thread& launch : launches) launch.join();
}

base::Status agentBroker::start() { return startAt(agentIPCAddress()); }

base::Status agentBroker::startAt(const std::string& path) {
  TW_ASSIGN_OR_RETURN(std::unique_ptr<unixAgentListener> listener, listenAgentIPCAt(path));
  TW_ASSIGN_OR_RETURN(std::unique_ptr<base::LocalServer> server,
                      base::LocalServer::Adopt(listener->TakeFd(), {.workers = settings_.workers}));
  server->Start(
      [this, workers = &server->workers()](base::LocalServer::Socket& socket, base::Context ctx) {
        return handle(socket, std::move(ctx), *workers);
      });
  std::lock_guard lock(mu_);
  listener_ = std::move(listener);
  server_ = std::move(server);
  return base::Ok();
}

void agentBroker::close() {
  std::unique_ptr<unixAgentListener> listener;
  base::LocalServer* server = nullptr;
  std::vector<std::shared_ptr<agentClaim>> claims;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    for (const auto& [id, claim] : claimed_) claims.push_back(claim);
    for (const auto& [code, confirmation] : confirmations_) {
      if (confirmation.waiter) claims.push_back(confirmation.waiter);
    }
    if (direct_) claims.push_back(direct_);
    if (directProbe_) claims.push_back(directProbe_);
    direct_.reset();
    directProbe_.reset();
    directSession_.clear();
    claimed_.clear();
    confirmations_.clear();
    continuations_.clear();
    // The streams stay open; they only lose what they were assigned.
    targets_ = {};
    streams_.clear();
    listener = std::move(listener_);
    server = server_.get();
  }
  if (server != nullptr) server->StopAccepting();
  if (listener) listener->Close();
  // Closing a pipe ends its conversation, which releases the claim.
  for (const std::shared_ptr<agentClaim>& claim : claims) claim->closeConnection();
}

void agentBroker::endAgentStreams() {
  std::unique_lock lock(mu_);
  ending_ = true;
  // The handlers block in reads of their descriptors, which the server's own close would not
  // wake; a closed pipe ends the read, and its handler then lets the descriptor go.
  for (waiterPipe* pipe : openStreams_) pipe->close();
  streamsEnded_.wait(lock, [&] { return openStreams_.empty(); });
}

void agentBroker::sessionConnected(std::shared_ptr<OwnerSession> session) {
  sessionConnected(std::move(session), ownerLaunchTarget{});
}

void agentBroker::sessionEnded(const std::shared_ptr<OwnerSession>& session) {
  if (!session) return;
  const std::string id = session->Fields().ID;
  std::shared_ptr<agentClaim> holder;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    // Only this very session: a later one may have taken its registry ID.
    if (it == sessions_.end() || it->second != session) return;
    sessions_.erase(it);
    const bool pipe_ended_it = agentEnding_.erase(id) > 0;
    continuationActive_.erase(id);
    std::erase_if(continuations_, [&](const auto& entry) { return entry.second->session == id; });
    auto held = claimed_.find(id);
    if (held != claimed_.end()) {
      // The pipe that asked for the end still receives its final reply.
      if (!pipe_ended_it) holder = held->second;
      claimed_.erase(held);
    }
    dropConfirmationsLocked(id, "session ended");
    targets_.dropSession(id);
    signalAgentStreamsLocked();
  }
  if (holder) holder->closeConnection();
}

base::Result<std::shared_ptr<OwnerSession>> agentBroker::selectedSession(
    std::string_view session_id) {
  std::lock_guard lock(mu_);
  // Several sessions are reached through agent target references, never by a short operation.
  if (sessions_.size() > 1) return base::Fail("agent target assignment required");
  if (!session_id.empty()) {
    for (const auto& [id, session] : sessions_) {
      if (id == session_id || session->Fields().SessionID == session_id) return session;
    }
    return base::Fail("session unavailable");
  }
  if (sessions_.empty()) return base::Fail(ErrNoActiveSession);
  return sessions_.begin()->second;
}

void agentBroker::writeRejected(base::Writer& out, std::string_view state,
                                std::string_view reason) {
  writeAgentJSON(out, agentIPCReply{.state = std::string(state), .reason = std::string(reason)});
}

asio::awaitable<void> agentBroker::handle(base::LocalServer::Socket& socket, base::Context ctx,
                                          base::WorkerPool& workers) {
  // Another user's process is closed before a byte of its request is read or answered.
  base::Result<uid_t> peer = peerUID(socket.native_handle());
  if (!peer || *peer != geteuid()) co_return;

  std::string received;
  std::array<char, 4096> chunk;
  RequestLineScan scan = scanRequestLine(received);
  while (scan.outcome == RequestLineScan::Outcome::kMore) {
    const size_t room = std::min(chunk.size(), kAgentIPCReadBuffer - received.size());
    auto [ec, n] = co_await base::UnderContext(ctx, [&](auto token) {
      return socket.async_read_some(asio::buffer(chunk.data(), room), token);
    });
    if (ec) co_return;
    received.append(chunk.data(), n);
    scan = scanRequestLine(received);
  }
  if (scan.outcome != RequestLineScan::Outcome::kLine) co_return;

  base::Result<agentIPCRequest> request =
      decodeAgentIPCRequest(std::string_view(received).substr(0, scan.length));
  std::string after_line = received.substr(scan.length);
  // The line may carry LAN material; the record keeps what the handler needs.
  base::Wipe(received);
  if (request && request->operation == "agent_stream") {
    co_await workers.Run([&] { handleAgentStream(socket.native_handle(), std::move(after_line)); });
    co_return;
  }
  if (request && (request->operation == "direct" || request->operation == "resume")) {
    // A conversation holds its worker for as long as its pipe waits or proxies.
    co_await workers.Run([&] {
      handleWaiter(socket.native_handle(), std::move(after_line), request->operation, *request);
    });
    co_return;
  }
  const Operation* operation = request ? OperationFor(request->operation) : nullptr;
  auto out = std::make_shared<base::StringWriter>();
  AfterDelivery after;
  if (!request) {
    writeRejected(*out, "rejected", "invalid_request");
  } else if (operation == nullptr) {
    writeRejected(*out, "rejected", "unknown_operation");
  } else if (!operation->waits) {
    after = (this->*operation->handler)(*request, *out);
  } else {
    auto serve = [this, operation, &request, out] {
      return (this->*operation->handler)(*request, *out);
    };
    after = co_await workers.Run(std::move(serve));
  }
  auto [ec, written] = co_await base::UnderContext(
      ctx, [&](auto token) { return asio::async_write(socket, asio::buffer(out->Text()), token); });
  if (!ec && after) {
    auto deliver = std::move(after);
    co_await workers.Run(std::move(deliver));
  }
}

}  // namespace twlink
