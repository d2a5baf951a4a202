#ifndef STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_ROUTER_H_
#define STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_ROUTER_H_

#include <atomic>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "stream-tools/internal/webdavgateway/answer.h"
#include "stream-tools/internal/webdavgateway/body_reader.h"
#include "stream-tools/internal/webdavgateway/diagnostics.h"
#include "stream-tools/internal/webdavgateway/file_system.h"
#include "stream-tools/internal/webdavgateway/options.h"

namespace webdavgateway {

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

class DavLocks;
class MetadataOverlay;
class WriteHandler;

// What the start fixed and every request reads.
struct RouterState {
  std::string address;  // "127.0.0.1:port", the only Host accepted
  std::string username;
  std::string password;
  std::string prefix;  // "/" + display name, or empty
  FileSystem* fs = nullptr;
  Options* options = nullptr;
  std::function<void(const std::string& method, const std::string& path, const std::string& depth)>
      observeRequest;
  // Present only in a writable gateway.
  WriteHandler* write = nullptr;
  DavLocks* locks = nullptr;
  // Present only with the metadata overlay.
  MetadataOverlay* overlay = nullptr;
  RequestSlots slots{kRequestSlots};
  Diagnostics diagnostics;
};

// Decides and answers one request that the lifecycle admitted; `body` is the request's body,
// still unread for the methods that stream it. `body_over_cap` tells that a body read whole
// before routing was longer than the 64 KiB that reading it may take; it was left unread.
Answer Route(RouterState& state, const base::Context& ctx, const Request& req, BodyReader& body,
             bool body_over_cap = false);

// Whether a request's body is left for the router to read as it goes instead of being read
// whole before routing.
bool StreamsBody(boost::beast::http::verb method);

}  // namespace webdavgateway

#endif  // STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_ROUTER_H_
