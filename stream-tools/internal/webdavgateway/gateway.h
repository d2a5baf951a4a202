#ifndef STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_GATEWAY_H_
#define STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_GATEWAY_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/random.h"
#include "base/result.h"
#include "stream-tools/internal/readonlyfs/backend.h"
#include "stream-tools/internal/webdavgateway/connection.h"
#include "stream-tools/internal/webdavgateway/development_observation.h"
#include "stream-tools/internal/webdavgateway/file_system.h"
#include "stream-tools/internal/webdavgateway/writer.h"

namespace webdavgateway {

inline const base::Error& ErrMissingBackend = base::Sentinel("missing remote read backend");
inline const base::Error& ErrInvalidVolumeName =
    base::Sentinel("ungültiger Anzeigename für das Remote-Laufwerk");
inline const base::Error& ErrCloseUnconfirmed = base::Sentinel(
    "WebDAV-Verbindung beendet; Aufräumen laufender Zugriffe ist noch nicht bestätigt");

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
  // Called for every request before any check; for the gateway's own tests.
  std::function<void(const std::string& method, const std::string& path, const std::string& depth)>
      observeRequest;
  std::function<void(const DevelopmentObservation&)> DevelopmentObserveStatus;
  std::function<void(const DevelopmentObservation&)> DevelopmentObserveStart;
  // Answer overlong byte ranges of the macOS WebDAV client with 416.
  bool DevelopmentRejectOverlongRange = false;
  // Where the credentials come from; the system's source unless a test sets another.
  base::RandomSource* random = nullptr;
  // The wall clocks of the lock table and the metadata overlay; the system's unless a test sets
  // them.
  std::function<std::chrono::system_clock::time_point()> lockClock;
  std::function<std::chrono::system_clock::time_point()> overlayClock;
};

struct GatewayState;

// One running loopback WebDAV server for one share, with fresh Basic credentials. It closes
// itself when the start's context ends; destroying it closes it too and waits for its requests.
class Gateway {
 public:
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  const Connection& connection() const;
  // Starts the shutdown on the first call; every call waits until the gateway has closed or
  // `limit` has passed.
  base::Status closeWithin(std::chrono::nanoseconds limit);
  // Ends once the gateway has closed completely.
  base::Context Done() const;

 private:
  friend base::Result<std::unique_ptr<Gateway>> StartWithOptions(const base::Context&,
                                                                 readonlyfs::Backend*, WarningFunc,
                                                                 Options);
  explicit Gateway(std::shared_ptr<GatewayState> state) : state_(std::move(state)) {}
  std::shared_ptr<GatewayState> state_;
};

// Starts a gateway over `backend`, which must outlive it. `warning` receives what is meant for
// the person rather than the WebDAV client.
base::Result<std::unique_ptr<Gateway>> StartWithOptions(const base::Context& ctx,
                                                        readonlyfs::Backend* backend,
                                                        WarningFunc warning, Options options);

// The trimmed display name checked for use as one URL path segment.
base::Result<std::string> CheckVolumeName(std::string_view name);
// `segment` percent-escaped as one URL path segment.
std::string EscapeSegment(std::string_view segment);

}  // namespace webdavgateway

#endif  // STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_GATEWAY_H_
