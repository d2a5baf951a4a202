#ifndef STREAM_TOOLS_CMD_WEBDAV_CLIENT_H_
#define STREAM_TOOLS_CMD_WEBDAV_CLIENT_H_

#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "stream-tools/cmd/webdav/records.h"
#include "stream-tools/internal/fileservice/json_record.h"
#include "stream-tools/internal/fileservice/native_mounts.h"
#include "streaming-worker/continuous/clock.h"

namespace webdav {

inline const base::Error& ErrConfigRequired =
    base::Sentinel("private Dateidienst-Konfiguration erforderlich");
inline const base::Error& ErrServiceUnreachable =
    base::Sentinel("lokaler Dateidienst nicht erreichbar");
inline const base::Error& ErrServiceRefused =
    base::Sentinel("lokaler Dateidienst hat den Zugriff abgelehnt");
inline const base::Error& ErrServiceAnswer = base::Sentinel("ungültige Antwort des Dateidienstes");

// The connection file, opened only when it and its folder are the user's own and private, it is
// a regular file with one link and at most 8192 bytes; its text.
base::Result<std::string> openPrivateConfig(const std::string& path);

// The file service's local API as the controller calls it. A call is bounded by `bound` when a
// test gives one, else by its limit on `clock` (the system's continuous clock when null).
class Client {
 public:
  Client(ServiceAddress address, fileservice::BoundFunc bound,
         std::shared_ptr<continuous::Clock> clock = nullptr)
      : address_(std::move(address)),
        bound_(std::move(bound)),
        clock_(clock ? std::move(clock) : continuous::SystemClock()) {}
  // One POST of {side, method, args}, `args` a record of the method's or a Raw (null when
  // empty); fills `result` with the answer's `result` when given (null when it has none).
  template <typename Args>
  base::Status call(const base::Context& ctx, const std::string& side, const std::string& method,
                    const Args& args, fileservice::Json* result) const {
    return post(ctx, method, jsonrecord::Write(ApiCall<Args>{side, method, args}), result);
  }
  // A call without arguments.
  base::Status call(const base::Context& ctx, const std::string& side, const std::string& method,
                    fileservice::Json* result) const {
    return call(ctx, side, method, jsonrecord::Raw{}, result);
  }

 private:
  base::Status post(const base::Context& ctx, const std::string& method, std::string body,
                    fileservice::Json* result) const;

  ServiceAddress address_;
  fileservice::BoundFunc bound_;
  std::shared_ptr<continuous::Clock> clock_;
};

base::Result<Client> loadClient(const std::string& path, fileservice::BoundFunc bound,
                                std::shared_ptr<continuous::Clock> clock = nullptr);

}  // namespace webdav

#endif  // STREAM_TOOLS_CMD_WEBDAV_CLIENT_H_
