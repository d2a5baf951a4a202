#include "stream-tools/internal/fileservice/gateway_connection.h"

namespace fileservice {

std::string ToString(const ReadOnlyGatewayConnection&) { return kRedactedGatewayConnection; }

std::ostream& operator<<(std::ostream& out, const ReadOnlyGatewayConnection&) {
  return out << kRedactedGatewayConnection;
}

Json ToJson(const ReadOnlyGatewayConnection& record) {
  Json connection = Json::object();
  connection["url"] = record.connection.URL;
  connection["username"] = record.connection.Username;
  connection["password"] = record.connection.Password;
  Json out = Json::object();
  out["id"] = record.id;
  out["mode"] = record.mode;
  out["connection"] = std::move(connection);
  return out;
}

base::Result<ReadOnlyGatewayConnection> GatewayConnectionFromJson(const Json& tree) {
  ReadOnlyGatewayConnection out;
  RecordReader r(&tree);
  r.String("id", &out.id);
  r.String("mode", &out.mode);
  const Json* connection = nullptr;
  r.Object("connection", &connection);
  if (!r.ok() || !tree.is_object()) return base::Fail("invalid gateway connection record");
  if (connection != nullptr) {
    RecordReader c(connection);
    c.String("url", &out.connection.URL);
    c.String("username", &out.connection.Username);
    c.String("password", &out.connection.Password);
    if (!c.ok()) return base::Fail("invalid gateway connection record");
  }
  return out;
}

}  // namespace fileservice
