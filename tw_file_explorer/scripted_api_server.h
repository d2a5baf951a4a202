#ifndef TW_FILE_EXPLORER_SCRIPTED_API_SERVER_H_
#define TW_FILE_EXPLORER_SCRIPTED_API_SERVER_H_

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/jsonrecord/record.h"

namespace tw_file_explorer {

// The tests write the documents they script and look into what the client gives as trees.
using Json = nlohmann::json;

// A tree as the value a client's call takes, and a value it gave as a tree (null when empty).
inline jsonrecord::Raw rawOf(const Json& value) { return jsonrecord::Raw{value.dump()}; }
inline Json treeOf(const jsonrecord::Raw& value) {
  return value.empty() ? Json() : Json::parse(value.text);
}

// A file service's /api as a test scripts it, on 127.0.0.1 with its own thread: each request's
// JSON body goes to the script, whose reply is sent as it is. It writes a connection file for
// the explorer's client and records every request it was sent. For what the real file service
// does not serve yet (granted shares, native mounts) and for answers it never gives.
class ScriptedApiServer {
 public:
  struct Reply {
    unsigned status = 200;
    std::string body;
  };
  using Script = std::function<Reply(const nlohmann::json& request)>;

  // `extra` members are added to the connection file (for example "remoteMode").
  static std::unique_ptr<ScriptedApiServer> start(Script script,
                                                  nlohmann::json extra = nlohmann::json::object());
  ~ScriptedApiServer();

  const std::string& connectionPath() const { return connectionPath_; }
  uint16_t port() const { return port_; }
  std::vector<nlohmann::json> requests() const;
  // The request bodies byte for byte, in the order they came.
  std::vector<std::string> bodies() const;
  // Requests whose "method" is `method`.
  std::vector<nlohmann::json> requests(const std::string& method) const;
  void setScript(Script script);

  // A reply whose body is {"result": result}.
  static Reply result(const nlohmann::json& result);
  static Reply error(const std::string& text);

 private:
  ScriptedApiServer() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string directory_;
  std::string connectionPath_;
  uint16_t port_ = 0;
};

}  // namespace tw_file_explorer

#endif  // TW_FILE_EXPLORER_SCRIPTED_API_SERVER_H_
