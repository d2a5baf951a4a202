#ifndef COMPANION_E2EE_E2EE_FAKE_FRAME_EXCHANGER_H_
#define COMPANION_E2EE_E2EE_FAKE_FRAME_EXCHANGER_H_

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "companion-e2ee/e2ee/session.h"

namespace e2ee {

// A relay whose replies the test hands over one by one, in any order: each exchange records its
// request and waits until the test answers its request ID, or its context ends.
class FakeFrameExchanger final : public FrameExchanger {
 public:
  base::Result<Frame> Exchange(const base::Context& ctx, const Sealer& seal) override;

  // Every request so far, in the order they arrived.
  std::vector<Frame> Requests() const;
  // Blocks until `count` requests have arrived, or `bound` of real time passes (a test that
  // fails); whether they had.
  bool WaitForRequests(size_t count,
                       std::chrono::nanoseconds bound = std::chrono::seconds(60)) const;
  // Ends the exchange of `request_id` with `reply`.
  void Answer(const std::string& request_id, base::Result<Frame> reply);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Frame> requests_;
  std::map<std::string, base::Result<Frame>> answers_;
};

}  // namespace e2ee

#endif  // COMPANION_E2EE_E2EE_FAKE_FRAME_EXCHANGER_H_
