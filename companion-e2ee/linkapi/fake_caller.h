#ifndef COMPANION_E2EE_LINKAPI_FAKE_CALLER_H_
#define COMPANION_E2EE_LINKAPI_FAKE_CALLER_H_

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "companion-e2ee/linkapi/caller.h"

namespace linkapi {

// An endpoint that answers from a script: each call takes the next scripted answer (a response,
// a failure, or no answer at all until the call's context ends), and records the inner request
// it was given. With the script empty it answers `ok` with an empty result.
class FakeCaller final : public Caller {
 public:
  struct Recorded {
    std::string request_id;
    std::string category;
    WallTime deadline;
    std::string request;
  };
  struct NoAnswer {};
  using Answer = std::variant<std::string, base::Error, NoAnswer>;

  FakeCaller() = default;
  FakeCaller(const FakeCaller&) = delete;
  FakeCaller& operator=(const FakeCaller&) = delete;

  // The endpoint's response envelope around a result payload (`{"ok":...}`).
  static std::string Response(std::string_view payload);

  void Script(Answer answer);
  std::vector<Recorded> Calls() const;
  // Blocks until `count` calls have begun, or `bound` of real time passes; whether they had.
  bool WaitForCalls(size_t count, std::chrono::nanoseconds bound = std::chrono::seconds(60)) const;

  base::Result<std::string> Call(const base::Context& ctx, std::string_view request_id,
                                 std::string_view category, WallTime deadline,
                                 std::string_view request) override;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<Answer> script_;
  std::vector<Recorded> calls_;
};

}  // namespace linkapi

#endif  // COMPANION_E2EE_LINKAPI_FAKE_CALLER_H_
