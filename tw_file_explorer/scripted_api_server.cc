/*
 * Runs a small HTTP server on a loopback port for tests. start() opens the port, writes the
 * connection file and launches one thread, which accepts connections and handles a single request
 * on each. The test's thread reads the recordings and swaps the script while the server thread
 * uses them, so both sides go through one mutex. The destructor stops the thread before it removes
 * the temporary directory.
 */
#include "tw_file_explorer/scripted_api_server.h"

#include <stdlib.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <fstream>

namespace tw_file_explorer {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct ScriptedApiServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  // Guards script, requests and bodies.
  mutable std::mutex mu;
  Script script;
  std::vector<nlohmann::json> requests;
  std::vector<std::string> bodies;

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    auto [ec, n] =
        co_await http::async_read(socket, buffer, req, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    nlohmann::json body = nlohmann::json::parse(req.body(), nullptr, false);
    // Adds the Authorization header to the tree, so a script and requests() can check it; bodies()
    // keeps the text without this member.
    body["_authorization"] = std::string(req[http::field::authorization]);
    Script current;
    {
      std::lock_guard lock(mu);
      // Both lists grow under one lock, so the same index means the same request in each.
      requests.push_back(body);
      bodies.push_back(req.body());
      // The script is copied and called after the lock is released, so it can itself call
      // setScript() or requests() without a deadlock.
      current = script;
    }
    Reply reply = current ? current(body) : Reply{404, ""};
    // A script that holds its answer back keeps this connection waiting; the others go on.
    http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
    res.set(http::field::content_type, "application/json");
    res.body() = reply.body;
    res.prepare_payload();
    // One request per connection: the client has to connect again for the next one.
    res.keep_alive(false);
    auto [wec, wn] = co_await http::async_write(socket, res, asio::as_tuple(asio::use_awaitable));
    (void)wec;
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  }

  asio::awaitable<void> accept() {
    while (true) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // A coroutine of its own for the connection lets the loop accept the next client while this
      // one is still being read.
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
};

std::unique_ptr<ScriptedApiServer> ScriptedApiServer::start(Script script, nlohmann::json extra) {
  auto server = std::unique_ptr<ScriptedApiServer>(new ScriptedApiServer());
  server->impl_ = std::make_unique<Impl>();
  Impl& impl = *server->impl_;
  impl.script = std::move(script);
  // Port 0 lets the system pick a free port, so parallel test runs do not collide. The real number
  // can be read after bind().
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl.acceptor.open(endpoint.protocol());
  impl.acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl.acceptor.bind(endpoint);
  impl.acceptor.listen();
  server->port_ = impl.acceptor.local_endpoint().port();
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tw-scripted-api-XXXXXX";
  // mkdtemp() replaces the X characters in place, so pattern holds the real directory name
  // afterwards.
  if (mkdtemp(pattern.data()) == nullptr) return nullptr;
  server->directory_ = pattern;
  server->connectionPath_ = pattern + "/connection.json";
  nlohmann::json file = extra;
  // Set after the copy of extra, so these two members win over any of the same name in it.
  file["url"] = "http://127.0.0.1:" + std::to_string(server->port_);
  file["token"] = "scripted-token";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // start() returns.
  std::ofstream(server->connectionPath_) << file.dump();
  // Has to come before run(), which returns at once when there is no work.
  asio::co_spawn(impl.io, impl.accept(), asio::detached);
  // The reference stays valid because Impl lives on the heap and the destructor joins the thread
  // before freeing it.
  impl.thread = std::thread([&impl] { impl.io.run(); });
  return server;
}

ScriptedApiServer::~ScriptedApiServer() {
  if (impl_) {
    impl_->io.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
  }
  std::error_code ignored;
  if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
}

std::vector<std::string> ScriptedApiServer::bodies() const {
  std::lock_guard lock(impl_->mu);
  return impl_->bodies;
}

std::vector<nlohmann::json> ScriptedApiServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<nlohmann::json> ScriptedApiServer::requests(const std::string& method) const {
  std::vector<nlohmann::json> out;
  // requests() takes the lock and returns a copy; holding the mutex here as well would deadlock.
  for (const auto& r : requests()) {
    if (r.is_object() && r.value("method", "") == method) out.push_back(r);
  }
  return out;
}

// A request that already copied the old script finishes with it; later ones get the new script.
void ScriptedApiServer::setScript(Script script) {
  std::lock_guard lock(impl_->mu);
  impl_->script = std::move(script);
}

ScriptedApiServer::Reply ScriptedApiServer::result(const nlohmann::json& result) {
  nlohmann::json body = nlohmann::json::object();
  body["result"] = result;
  return Reply{200, body.dump()};
}

ScriptedApiServer::Reply ScriptedApiServer::error(const std::string& text) {
  nlohmann::json body = nlohmann::json::object();
  body["result"] = nullptr;
  body["error"] = text;
  // The failure travels in the body, with HTTP status 200.
  return Reply{200, body.dump()};
}

}  // namespace tw_file_explorer
