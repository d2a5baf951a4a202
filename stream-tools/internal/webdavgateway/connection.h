#ifndef STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_CONNECTION_H_
#define STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_CONNECTION_H_

#include <ostream>
#include <string>

namespace webdavgateway {

// The address and credentials of one running gateway, read once by whoever mounts it. Every text
// form of it is redacted so that the credentials never reach a message or log by formatting.
struct Connection {
  std::string URL;
  std::string Username;
  std::string Password;
};

inline constexpr const char* kRedactedConnection = "[private WebDAV connection]";

std::string ToString(const Connection&);
std::ostream& operator<<(std::ostream& out, const Connection&);

// {"url":…,"username":…,"password":…}: the one form that carries the credentials, for the mount
// controller.
std::string ConnectionJson(const Connection& connection);

}  // namespace webdavgateway

#endif  // STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_CONNECTION_H_
