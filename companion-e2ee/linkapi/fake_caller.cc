#include "companion-e2ee/linkapi/fake_caller.h"

#include <utility>

namespace linkapi {

std::string FakeCaller::Response(std::string_view payload) {
  return R"({"version":1,"type":"result","companion_message":{"type":"result","payload":)" +
         std::string(payload) + "}}";
}

void FakeCaller::Script(Answer answer) {
  std::lock_guard lock(mu_);
  script_.push_back(std::move(answer));
}

std::vector<FakeCaller::Recorded> FakeCaller::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

bool FakeCaller::WaitForCalls(size_t count, std::chrono::nanoseconds bound) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, bound, [&] { return calls_.size() >= count; });
}

base::Result<std::string> FakeCaller::Call(const base::Context& ctx, std::string_view request_id,
                                           std::string_view category, WallTime deadline,
                                           std::string_view request) {
  Answer answer = Response(R"({"ok":true})");
  {
    std::lock_guard lock(mu_);
    calls_.push_back(
        {std::string(request_id), std::string(category), deadline, std::string(request)});
    if (!script_.empty()) {
      answer = std::move(script_.front());
      script_.pop_front();
    }
  }
  cv_.notify_all();
  if (std::holds_alternative<NoAnswer>(answer)) {
    ctx.Wait();
    return base::Fail(base::Wrap("fake endpoint gave no answer: %w", *ctx.Err()));
  }
  if (const auto* error = std::get_if<base::Error>(&answer)) return base::Fail(*error);
  return std::get<std::string>(std::move(answer));
}

}  // namespace linkapi
