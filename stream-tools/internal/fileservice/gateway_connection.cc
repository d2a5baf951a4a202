/*
 * Converts a gateway start's answer to and from JSON and keeps its credentials out of text output.
 * Both directions pass through private wire structs whose member tables fix the JSON names, so the
 * connection's own capitalised field names don't reach the output. The text forms ignore the
 * record and give a constant.
 */
#include "stream-tools/internal/fileservice/gateway_connection.h"

#include <utility>

namespace fileservice {
namespace {

// The JSON form of a gateway start's answer; the connection's members are the mount controller's
// names for them.
struct GatewayConnectionWire {
  std::string url;
  std::string username;
  std::string password;

  // This table is the wire format: renaming a C++ field is harmless, but changing a quoted name
  // changes what the reader of the JSON must look for.
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("url", &GatewayConnectionWire::url),
      jsonrecord::Member("username", &GatewayConnectionWire::username),
      jsonrecord::Member("password", &GatewayConnectionWire::password),
  };
};

struct GatewayStartedWire {
  std::string id;
  std::string mode;
  GatewayConnectionWire connection;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("id", &GatewayStartedWire::id),
      jsonrecord::Member("mode", &GatewayStartedWire::mode),
      jsonrecord::Member("connection", &GatewayStartedWire::connection),
  };
};

}  // namespace

// The parameter has no name because nothing of the record may enter the text.
std::string ToString(const ReadOnlyGatewayConnection&) { return kRedactedGatewayConnection; }

std::ostream& operator<<(std::ostream& out, const ReadOnlyGatewayConnection&) {
  return out << kRedactedGatewayConnection;
}

Json ToJson(const ReadOnlyGatewayConnection& record) {
  // The argument is a wire struct, so this picks the ToJson for member tables and doesn't call
  // itself again.
  return ToJson(GatewayStartedWire{.id = record.id,
                                   .mode = record.mode,
                                   .connection = {.url = record.connection.URL,
                                                  .username = record.connection.Username,
                                                  .password = record.connection.Password}});
}

base::Result<ReadOnlyGatewayConnection> GatewayConnectionFromJson(const Json& tree) {
  GatewayStartedWire wire;
  if (!jsonrecord::ReadTree(tree, wire, jsonrecord::Policy::kLenient)) {
    // The message is fixed and quotes nothing from the input, which may hold a password.
    return base::Fail("invalid gateway connection record");
  }
  return ReadOnlyGatewayConnection{.id = std::move(wire.id),
                                   .mode = std::move(wire.mode),
                                   .connection = {.URL = std::move(wire.connection.url),
                                                  .Username = std::move(wire.connection.username),
                                                  .Password = std::move(wire.connection.password)}};
}

}  // namespace fileservice
