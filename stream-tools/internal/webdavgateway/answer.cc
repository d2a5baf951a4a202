/*
 * Looks up request headers and fills in short answers that have a text body or none.
 */
#include "stream-tools/internal/webdavgateway/answer.h"

namespace webdavgateway {

namespace http = boost::beast::http;

// Absent and empty headers both give an empty view; HasHeaderValue tells them apart. The view
// points into `req`.
std::string_view HeaderValue(const Request& req, std::string_view name) {
  auto it = req.find(boost::beast::string_view(name.data(), name.size()));
  if (it == req.end()) return {};
  return std::string_view(it->value().data(), it->value().size());
}

bool HasHeaderValue(const Request& req, std::string_view name) {
  return req.find(boost::beast::string_view(name.data(), name.size())) != req.end();
}

void Reply(Answer& a, http::status status, std::string_view text) {
  a.res.result(status);
  a.res.set(http::field::content_type, "text/plain; charset=utf-8");
  a.res.body() = std::string(text) + "\n";
  // Derives Content-Length from the body, so it must follow the body's assignment.
  a.res.prepare_payload();
}

void ReplyEmpty(Answer& a, http::status status) {
  a.res.result(status);
  a.res.erase(http::field::content_type);
  a.res.body().clear();
  a.res.prepare_payload();
}

}  // namespace webdavgateway
