#ifndef STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_ANSWER_H_
#define STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_ANSWER_H_

#include <boost/beast/http.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "stream-tools/internal/webdavgateway/file_system.h"

namespace webdavgateway {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// The answer to one request. A file body is streamed by the server from `file` after the header;
// the request slot, if one was taken, is held until the answer is destroyed.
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

// Request header helpers shared by the write side, the locks and the router.
std::string_view HeaderValue(const Request& req, std::string_view name);
bool HasHeaderValue(const Request& req, std::string_view name);
// The status with a plain-text body of `text` and a line feed; or no body for an empty text.
void Reply(Answer& a, boost::beast::http::status status, std::string_view text);
void ReplyEmpty(Answer& a, boost::beast::http::status status);

}  // namespace webdavgateway

#endif  // STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_ANSWER_H_
