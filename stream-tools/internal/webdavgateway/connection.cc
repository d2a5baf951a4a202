#include "stream-tools/internal/webdavgateway/connection.h"

#include <nlohmann/json.hpp>

namespace webdavgateway {

std::string ToString(const Connection&) { return kRedactedConnection; }

std::ostream& operator<<(std::ostream& out, const Connection&) {
  return out << kRedactedConnection;
}

std::string ConnectionJson(const Connection& connection) {
  nlohmann::ordered_json j;
  j["url"] = connection.URL;
  j["username"] = connection.Username;
  j["password"] = connection.Password;
  return j.dump();
}

}  // namespace webdavgateway
