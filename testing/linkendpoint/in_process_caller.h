#ifndef TESTING_LINKENDPOINT_IN_PROCESS_CALLER_H_
#define TESTING_LINKENDPOINT_IN_PROCESS_CALLER_H_

// The carrier of a Link API service whose endpoint lives in the test's own process: each inner
// request reaches the endpoint's Answerer as a Mobile link's endpoint would receive it once
// opened, and its answer comes back in the same envelope, without a relay or a secure channel.
// For tests of what lies above the service (the MCP bridge, capture); the link itself is tested
// over the relay with Endpoint.

#include <string>
#include <string_view>
#include <utility>

#include "base/jsonrecord/record.h"
#include "companion-e2ee/linkapi/caller.h"
#include "testing/linkendpoint/endpoint.h"
#include "testing/linkendpoint/records.h"

namespace linkendpoint {

class InProcessCaller final : public linkapi::Caller {
 public:
  explicit InProcessCaller(Answerer answer) : answer_(std::move(answer)) {}
  base::Result<std::string> Call(const base::Context&, std::string_view, std::string_view,
                                 linkapi::WallTime, std::string_view request) override {
    InnerRecord inner;
    if (!jsonrecord::ReadLenient(request, inner)) return base::Fail("inner request unreadable");
    Answer answer = answer_(inner.type, inner.category, inner.companion_message.text);
    inner.type = answer.type;
    inner.companion_message.text = answer.message;
    return jsonrecord::Write(inner);
  }

 private:
  const Answerer answer_;
};

}  // namespace linkendpoint

#endif  // TESTING_LINKENDPOINT_IN_PROCESS_CALLER_H_
