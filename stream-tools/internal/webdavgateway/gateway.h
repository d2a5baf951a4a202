#ifndef STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_GATEWAY_H_
#define STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_GATEWAY_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "stream-tools/internal/readonlyfs/backend.h"
#include "stream-tools/internal/webdavgateway/connection.h"
#include "stream-tools/internal/webdavgateway/file_system.h"
#include "stream-tools/internal/webdavgateway/options.h"

namespace webdavgateway {

inline const base::Error& ErrMissingBackend = base::Sentinel("missing remote read backend");
inline const base::Error& ErrInvalidVolumeName =
    base::Sentinel("ungültiger Anzeigename für das Remote-Laufwerk");
inline const base::Error& ErrCloseUnconfirmed = base::Sentinel(
    "WebDAV-Verbindung beendet; Aufräumen laufender Zugriffe ist noch nicht bestätigt");

struct GatewayState;
struct TestSeams;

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
  friend base::Result<std::unique_ptr<Gateway>> StartForTesting(const base::Context&,
                                                                readonlyfs::Backend*, WarningFunc,
                                                                Options, TestSeams);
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

}  // namespace webdavgateway

#endif  // STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_GATEWAY_H_
