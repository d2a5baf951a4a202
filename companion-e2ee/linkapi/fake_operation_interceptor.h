#ifndef COMPANION_E2EE_LINKAPI_FAKE_OPERATION_INTERCEPTOR_H_
#define COMPANION_E2EE_LINKAPI_FAKE_OPERATION_INTERCEPTOR_H_

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "companion-e2ee/linkapi/caller.h"

namespace linkapi {

// A local handler that answers every call with one set result (or hands it on), and that also
// takes part in response delivery and follows channels, recording what it was shown.
class FakeOperationInterceptor final : public OperationInterceptor,
                                       public ResponseDeliveryPreparer,
                                       public ChannelLifecycleObserver {
 public:
  void Answer(Result result, bool handled) {
    std::lock_guard lock(mu_);
    answer_ = {std::move(result), handled};
  }
  std::vector<CallDeadline> Deadlines() const {
    std::lock_guard lock(mu_);
    return deadlines_;
  }
  std::vector<std::string> Responses() const {
    std::lock_guard lock(mu_);
    return responses_;
  }
  size_t ClosedChannels() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  std::pair<Result, bool> Intercept(const base::Context&, const linkapi::Call&, WallTime,
                                    const CallDeadline& deadline) override {
    std::lock_guard lock(mu_);
    deadlines_.push_back(deadline);
    return answer_;
  }
  base::Result<std::unique_ptr<ResponseDeliveryCommit>> PrepareResponseDelivery(
      const base::Context&, const linkapi::Call&, std::string_view response) override {
    std::lock_guard lock(mu_);
    responses_.emplace_back(response);
    return std::unique_ptr<ResponseDeliveryCommit>();
  }
  void ChannelClosed(const ApplicationBinding&) override {
    std::lock_guard lock(mu_);
    ++closed_;
  }

 private:
  mutable std::mutex mu_;
  std::pair<Result, bool> answer_{Result{}, false};
  std::vector<CallDeadline> deadlines_;
  std::vector<std::string> responses_;
  size_t closed_ = 0;
};

}  // namespace linkapi

#endif  // COMPANION_E2EE_LINKAPI_FAKE_OPERATION_INTERCEPTOR_H_
