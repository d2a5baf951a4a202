#ifndef COMPANION_E2EE_LINKAPI_SERVICE_FIXTURE_H_
#define COMPANION_E2EE_LINKAPI_SERVICE_FIXTURE_H_

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/random.h"
#include "companion-e2ee/linkapi/fake_caller.h"
#include "companion-e2ee/linkapi/service.h"
#include "streaming-worker/continuous/fake_clock.h"
#include "streaming-worker/continuous/fake_wall_clock.h"

namespace linkapi {

// A Service over a scripted Caller with every clock a fake: the session clock, the computer's
// wall clock and the continuous clock, all stepped by the test, and repeatable identifiers.
struct ServiceFixture {
  static WallTime Start() {
    return std::chrono::sys_days(std::chrono::year(2026) / 12 / 16) + std::chrono::hours(12);
  }

  continuous::FakeWallClock session_clock{Start()};
  continuous::FakeWallClock computer_clock{Start() + std::chrono::seconds(1)};
  std::shared_ptr<continuous::FakeClock> continuous_clock =
      std::make_shared<continuous::FakeClock>(1000);
  base::FakeRandom random{7};
  std::shared_ptr<FakeCaller> caller = std::make_shared<FakeCaller>();

  ServiceSetup Setup(std::string endpoint_type, std::vector<std::string> categories = {}) {
    return ServiceSetup{.endpoint_type = std::move(endpoint_type),
                        .endpoint_id = "endpoint-1",
                        .session_id = "session-1",
                        .expires_at = Start() + std::chrono::minutes(10),
                        .grant_version = 3,
                        .sequence_base = 100,
                        .categories = std::move(categories),
                        .caller = caller,
                        .clock = [this] { return session_clock.Now(); }};
  }
  ServiceEnvironment Environment() {
    return ServiceEnvironment{
        .continuous_clock = continuous_clock, .wall_clock = &computer_clock, .random = &random};
  }
  std::shared_ptr<Service> Make(ServiceSetup setup) {
    base::Result<std::shared_ptr<Service>> service =
        newServiceWithClock(std::move(setup), Environment());
    return service ? *service : nullptr;
  }
  std::shared_ptr<Service> Make(std::string endpoint_type,
                                std::vector<std::string> categories = {}) {
    return Make(Setup(std::move(endpoint_type), std::move(categories)));
  }
};

}  // namespace linkapi

#endif  // COMPANION_E2EE_LINKAPI_SERVICE_FIXTURE_H_
