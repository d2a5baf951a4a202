#ifndef STREAM_TOOLS_INTERNAL_FILEAPI_ENVELOPE_H_
#define STREAM_TOOLS_INTERNAL_FILEAPI_ENVELOPE_H_

#include <cstdint>
#include <optional>
#include <string>

#include "base/jsonrecord/record.h"
#include "base/jsonrecord/tree.h"
#include "base/result.h"

// The records of the file API: one request per HTTP body, one answer per request. The service
// reads them leniently; the explorer writes them with each object's members in name order, as it
// always has.
namespace fileapi {

// One call: a method of one side ("local" or "remote") with its argument record, or the event
// feed after a sequence number. The service hands `args` on to the method as it came, JSON null
// included; it is absent when the request has none.
struct Request {
  static constexpr const char* kArgs = "args";

  std::optional<uint64_t> after;
  jsonrecord::Raw args;
  std::string method;
  std::string side;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("after", &Request::after, jsonrecord::kOmitEmpty),
      jsonrecord::Member(kArgs, &Request::args, jsonrecord::kOmitEmpty),
      jsonrecord::Member("method", &Request::method),
      jsonrecord::Member("side", &Request::side, jsonrecord::kOmitEmpty),
  };
};

// The answer to one request: the method's result (JSON null when it has none) and, when it
// failed, the error's text. A request for a peer that is not connected is answered with the error
// alone.
struct Answer {
  static constexpr const char* kResult = "result";
  static constexpr const char* kError = "error";

  jsonrecord::Raw result;
  std::optional<std::string> error;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member(kResult, &Answer::result, jsonrecord::kOmitEmpty),
      jsonrecord::Member(kError, &Answer::error, jsonrecord::kOmitEmpty),
  };
};

// The connection file of a file service's local API: its loopback URL and bearer token, and in
// granted-shares mode the mode's name. A service always writes both; a reader tells a file that
// lacks one.
struct Connection {
  std::string remote_mode;
  std::optional<std::string> token;
  std::optional<std::string> url;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("remoteMode", &Connection::remote_mode, jsonrecord::kOmitEmpty),
      jsonrecord::Member("token", &Connection::token, jsonrecord::kOmitEmpty),
      jsonrecord::Member("url", &Connection::url, jsonrecord::kOmitEmpty),
  };
};

// The tree of an answer with `result` in place: the result is encoded once, with its envelope.
jsonrecord::Tree AnswerTree(jsonrecord::Tree result, std::optional<std::string> error);

}  // namespace fileapi

#endif  // STREAM_TOOLS_INTERNAL_FILEAPI_ENVELOPE_H_
