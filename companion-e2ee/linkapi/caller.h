#ifndef COMPANION_E2EE_LINKAPI_CALLER_H_
#define COMPANION_E2EE_LINKAPI_CALLER_H_

// The peers of the Link API service: what carries inner requests to the endpoint, and the hooks
// of a local interceptor and of calls that arrive over an application channel.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/result.h"
#include "companion-e2ee/linkapi/records.h"

namespace linkapi {

// Sends one inner request to the endpoint and waits for its response; the agent endpoint of a
// descriptor or Mobile link implements it. It gives up when `ctx` ends, with an error that wraps
// the context's. Called from several tasks at once.
class Caller {
 public:
  virtual ~Caller() = default;
  virtual base::Result<std::string> Call(const base::Context& ctx, std::string_view request_id,
                                         std::string_view category, WallTime deadline,
                                         std::string_view request) = 0;
};

// A local handler that may answer a call before it is translated for the endpoint.
class OperationInterceptor {
 public:
  virtual ~OperationInterceptor() = default;
  // The result and whether the call was handled.
  virtual std::pair<Result, bool> Intercept(const base::Context& ctx, const linkapi::Call& call,
                                            WallTime now, const CallDeadline& deadline) = 0;
};

class ResponseDeliveryCommit {
 public:
  virtual ~ResponseDeliveryCommit() = default;
  virtual void Abort() = 0;
  virtual base::Status Commit() = 0;
};

// An interceptor that also takes part in delivering a response implements this beside it.
class ResponseDeliveryPreparer {
 public:
  virtual ~ResponseDeliveryPreparer() = default;
  virtual base::Result<std::unique_ptr<ResponseDeliveryCommit>> PrepareResponseDelivery(
      const base::Context& ctx, const linkapi::Call& call, std::string_view response) = 0;
};

// An interceptor that follows application channels implements this beside it.
class ChannelLifecycleObserver {
 public:
  virtual ~ChannelLifecycleObserver() = default;
  virtual void ChannelClosed(const ApplicationBinding& binding) = 0;
};

// The lease of an admitted operation, which its holder releases.
class OperationAdmission {
 public:
  virtual ~OperationAdmission() = default;
  virtual void Release() = 0;
};

}  // namespace linkapi

#endif  // COMPANION_E2EE_LINKAPI_CALLER_H_
