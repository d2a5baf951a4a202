#ifndef STREAM_TOOLS_INTERNAL_FILESERVICE_GATEWAY_CONNECTION_H_
#define STREAM_TOOLS_INTERNAL_FILESERVICE_GATEWAY_CONNECTION_H_

#include <ostream>
#include <string>

#include "base/result.h"
#include "stream-tools/internal/fileservice/json_record.h"
#include "stream-tools/internal/webdavgateway/connection.h"

namespace fileservice {

// What a gateway start hands back to the one caller that mounts it: the gateway's id in the
// service, the mode it really runs in, and its address and credentials. Only the JSON form carries
// the credentials; every text form is redacted, so that no log line or error can show them.
struct ReadOnlyGatewayConnection {
  std::string id;
  std::string mode;
  webdavgateway::Connection connection;
};

inline constexpr const char* kRedactedGatewayConnection = "[private native mount input]";

std::string ToString(const ReadOnlyGatewayConnection&);
std::ostream& operator<<(std::ostream& out, const ReadOnlyGatewayConnection&);

// {"id":…,"mode":…,"connection":{"url":…,"username":…,"password":…}}.
Json ToJson(const ReadOnlyGatewayConnection& record);
// The lenient read of that form (names in any letter case, other members ignored).
base::Result<ReadOnlyGatewayConnection> GatewayConnectionFromJson(const Json& tree);

}  // namespace fileservice

#endif  // STREAM_TOOLS_INTERNAL_FILESERVICE_GATEWAY_CONNECTION_H_
