#ifndef STREAM_TOOLS_WORMHOLE_SCRIPTED_SERVER_H_
#define STREAM_TOOLS_WORMHOLE_SCRIPTED_SERVER_H_

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace wormhole {

// A WebSocket server on loopback that a test drives one message at a time, to play a mailbox
// server exactly as a table of cases needs it.
class ScriptedServer {
 public:
  ScriptedServer();
  std::string URL() const;
  // Waits for the client's connection and its WebSocket handshake.
  void Accept();
  void Send(const std::string& text);
  void Send(const nlohmann::json& message) { Send(message.dump()); }
  // The client's next message as JSON.
  nlohmann::json Read();
  // The next message must be of `type`; it is acknowledged with its own id.
  nlohmann::json ReadAndAck(const std::string& type);
  void Ack(const nlohmann::json& request);
  void CloseConnection();
  // Reads until the client closes, answering its close frame.
  void DrainUntilClosed();

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::unique_ptr<boost::beast::websocket::stream<boost::asio::ip::tcp::socket>> ws_;
};

}  // namespace wormhole

#endif  // STREAM_TOOLS_WORMHOLE_SCRIPTED_SERVER_H_
