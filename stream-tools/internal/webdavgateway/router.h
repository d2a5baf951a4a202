#ifndef STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_ROUTER_H_
#define STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_ROUTER_H_

#include <atomic>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "stream-tools/internal/webdavgateway/diagnostics.h"
#include "stream-tools/internal/webdavgateway/file_system.h"
#include "stream-tools/internal/webdavgateway/gateway.h"

namespace webdavgateway {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// A bounded set of tokens taken without waiting: the requests that do work at one time.
class RequestSlots {
 public:
  explicit RequestSlots(int capacity) : capacity_(capacity) {}
  bool TryTake() {
    int used = used_.fetch_add(1);
    if (used < capacity_) return true;
    used_.fetch_sub(1);
    return false;
  }
  void Give() { used_.fetch_sub(1); }

 private:
  const int capacity_;
  std::atomic<int> used_{0};
};

inline constexpr int kRequestSlots = 32;

// What the start fixed and every request reads.
struct RouterState {
  std::string address;  // "127.0.0.1:port", the only Host accepted
  std::string username;
  std::string password;
  std::string prefix;  // "/" + display name, or empty
  FileSystem* fs = nullptr;
  Options* options = nullptr;
  RequestSlots slots{kRequestSlots};
  Diagnostics diagnostics;
};

// The router's answer. A file body is streamed by the server from `file` after the header; the
// request slot, if one was taken, is held until the answer is destroyed.
struct Answer {
  Response res;
  std::unique_ptr<RemoteFile> file;
  int64_t stream_first = 0;
  int64_t stream_length = 0;
  bool head_only = false;
  std::string reason;
  int64_t metadata_size = -1;
  std::shared_ptr<void> slot;
};

// Decides and answers one request that the lifecycle admitted.
Answer Route(RouterState& state, const base::Context& ctx, const Request& req);

}  // namespace webdavgateway

#endif  // STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_ROUTER_H_
