#ifndef STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_GATEWAY_TESTING_H_
#define STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_GATEWAY_TESTING_H_

// The gateway's start for its own tests and benchmarks: what a caller of the system never sets.

#include <functional>
#include <memory>
#include <string>

#include "base/random.h"
#include "stream-tools/internal/webdavgateway/gateway.h"
#include "streaming-worker/continuous/clock.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace webdavgateway {

struct TestSeams {
  // Called for every request before any check.
  std::function<void(const std::string& method, const std::string& path, const std::string& depth)>
      observeRequest;
  // Where the credentials come from; the system's source when null.
  base::RandomSource* random = nullptr;
  // The wall clock of the lock table and the metadata overlay; the system's when null.
  continuous::WallClock* clock = nullptr;
  // The continuous clock that a connection's waits are measured on, before Options::Clock; the
  // system's when both are null.
  std::shared_ptr<continuous::Clock> continuous;
};

base::Result<std::unique_ptr<Gateway>> StartForTesting(const base::Context& ctx,
                                                       readonlyfs::Backend* backend,
                                                       WarningFunc warning, Options options,
                                                       TestSeams seams);

}  // namespace webdavgateway

#endif  // STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_GATEWAY_TESTING_H_
