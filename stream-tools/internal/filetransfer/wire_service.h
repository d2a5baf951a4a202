#ifndef STREAM_TOOLS_INTERNAL_FILETRANSFER_WIRE_SERVICE_H_
#define STREAM_TOOLS_INTERNAL_FILETRANSFER_WIRE_SERVICE_H_

#include <memory>
#include <mutex>

#include "stream-tools/internal/fileservice/service.h"
#include "stream-tools/internal/filetransfer/selection.h"
#include "stream-tools/internal/filetransfer/wire.h"

namespace filetransfer {

// Gives `service` the wire: the peer's calls reach the service's whole dispatcher, the peer's
// events enter its ring with side "remote", its own events go to the peer, and "select",
// "offers", "manifest" and "paste" work through the wire. Both must outlive every job the
// service runs.
void AttachWire(fileservice::Service& service, std::shared_ptr<Wire> wire);

}  // namespace filetransfer

#endif  // STREAM_TOOLS_INTERNAL_FILETRANSFER_WIRE_SERVICE_H_
