/*
 * Plays the server end of a single WebSocket connection with blocking calls, so the test's own
 * thread sets the order of events. Accept has to come first, since the stream that the reads and
 * writes use exists only from then on. Failures throw, except while draining or dropping the
 * connection.
 */
#include "stream-tools/wormhole/scripted_server.h"

#include <stdexcept>

namespace wormhole {

namespace asio = boost::asio;
namespace beast = boost::beast;

// Port 0 lets the system pick a free port, which URL reads back.
ScriptedServer::ScriptedServer()
    : acceptor_(ioc_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

std::string ScriptedServer::URL() const {
  return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/v1";
}

void ScriptedServer::Accept() {
  asio::ip::tcp::socket socket(ioc_);
  acceptor_.accept(socket);
  ws_ = std::make_unique<beast::websocket::stream<asio::ip::tcp::socket>>(std::move(socket));
  ws_->accept();
  ws_->text(true);
}

void ScriptedServer::Send(const std::string& text) { ws_->write(asio::buffer(text)); }

nlohmann::json ScriptedServer::Read() {
  beast::flat_buffer buffer;
  ws_->read(buffer);
  return nlohmann::json::parse(beast::buffers_to_string(buffer.data()));
}

void ScriptedServer::Ack(const nlohmann::json& request) {
  Send(nlohmann::json{{"type", "ack"}, {"id", request.value("id", "")}, {"server_tx", 1.5}});
}

nlohmann::json ScriptedServer::ReadAndAck(const std::string& type) {
  nlohmann::json message = Read();
  if (message.value("type", "") != type) {
    throw std::runtime_error("expected " + type + ", got " + message.dump());
  }
  Ack(message);
  return message;
}

void ScriptedServer::DrainUntilClosed() {
  for (;;) {
    beast::flat_buffer buffer;
    beast::error_code ec;
    // Beast answers a close frame inside read and then reports an error, which ends the loop.
    ws_->read(buffer, ec);
    if (ec) return;
  }
}

void ScriptedServer::CloseConnection() {
  beast::error_code ec;
  // Closes the TCP socket directly, without a WebSocket close frame.
  ws_->next_layer().close(ec);
}

}  // namespace wormhole
