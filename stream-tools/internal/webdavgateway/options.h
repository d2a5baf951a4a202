#ifndef STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_OPTIONS_H_
#define STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_OPTIONS_H_

#include <functional>
#include <memory>
#include <string>

#include "stream-tools/internal/webdavgateway/development_observation.h"
#include "stream-tools/internal/webdavgateway/writer.h"
#include "streaming-worker/continuous/clock.h"

namespace webdavgateway {

// The settings of one start. Without a Writer the share is shown read-only.
struct Options {
  // Keep the Finder's presentation files in memory instead of the share.
  bool MetadataOverlay = false;
  // Show names in NFD and map the client's names back to the share's spelling.
  bool MacNames = false;
  // Display name of the share, the last element of the URL; empty serves from the root path.
  std::string VolumeName;
  // The write back end, which must outlive the gateway; absent makes a read-only gateway.
  webdavgateway::Writer* Writer = nullptr;
  std::function<void(const DevelopmentObservation&)> DevelopmentObserveStatus;
  std::function<void(const DevelopmentObservation&)> DevelopmentObserveStart;
  // Answer overlong byte ranges of the macOS WebDAV client with 416.
  bool DevelopmentRejectOverlongRange = false;
  // What the connections' waits and the share's fetch bounds are measured on; the system's
  // continuous clock when null.
  std::shared_ptr<continuous::Clock> Clock;
};

}  // namespace webdavgateway

#endif  // STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_OPTIONS_H_
