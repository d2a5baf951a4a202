/*
 * Gives a Connection two text forms: a fixed placeholder for printing, and JSON with the real
 * values for ConnectionJson.
 */
#include "stream-tools/internal/webdavgateway/connection.h"

#include "base/jsonrecord/record.h"

namespace webdavgateway {

// The parameter has no name, so no field can slip into the text.
std::string ToString(const Connection&) { return kRedactedConnection; }

std::ostream& operator<<(std::ostream& out, const Connection&) {
  return out << kRedactedConnection;
}

namespace {

// Holds the JSON member names apart from Connection, which itself has no member table to write
// from.
struct ConnectionRecord {
  std::string url, username, password;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("url", &ConnectionRecord::url),
      jsonrecord::Member("username", &ConnectionRecord::username),
      jsonrecord::Member("password", &ConnectionRecord::password),
  };
};

}  // namespace

std::string ConnectionJson(const Connection& connection) {
  return jsonrecord::Write(ConnectionRecord{.url = connection.URL,
                                            .username = connection.Username,
                                            .password = connection.Password});
}

}  // namespace webdavgateway
