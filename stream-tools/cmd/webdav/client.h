#ifndef STREAM_TOOLS_CMD_WEBDAV_CLIENT_H_
#define STREAM_TOOLS_CMD_WEBDAV_CLIENT_H_

#include <string>

#include "base/context.h"
#include "base/result.h"
#include "stream-tools/cmd/webdav/records.h"
#include "stream-tools/internal/fileservice/json_record.h"
#include "stream-tools/internal/fileservice/native_mounts.h"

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

// The file service's local API as the controller calls it.
class Client {
 public:
  Client(ServiceAddress address, fileservice::BoundFunc bound)
      : address_(std::move(address)), bound_(std::move(bound)) {}
  // One POST of {side, method, args}; fills `result` with the answer's `result` when given.
  base::Status call(const base::Context& ctx, const std::string& side, const std::string& method,
                    const fileservice::Json& args, fileservice::Json* result) const;

 private:
  ServiceAddress address_;
  fileservice::BoundFunc bound_;
};

base::Result<Client> loadClient(const std::string& path, fileservice::BoundFunc bound);

}  // namespace webdav

#endif  // STREAM_TOOLS_CMD_WEBDAV_CLIENT_H_
