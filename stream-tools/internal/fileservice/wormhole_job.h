/*
 * Declares how Wormhole transfers join a file service: an install hook, one function that starts
 * jobs from a method name and JSON arguments, and one worker per direction. Both workers hand out
 * their events through a callback, so they do not depend on how events reach a listener.
 */
#ifndef STREAM_TOOLS_INTERNAL_FILESERVICE_WORMHOLE_JOB_H_
#define STREAM_TOOLS_INTERNAL_FILESERVICE_WORMHOLE_JOB_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "stream-tools/internal/fileservice/service.h"
#include "stream-tools/internal/filetransfer/engine.h"
#include "stream-tools/wormhole/client.h"

namespace fileservice {

inline constexpr const char* kVerifierReason =
    "Vergleiche diesen Prüfcode über einen unabhängigen, vertrauenswürdigen Weg mit der "
    "Gegenstelle, bevor Dateidaten übertragen werden.";
// The receive test expects this text as the first warning in the finished report when the standard
// client sent the folder.
inline constexpr const char* kNoMetadataWarning =
    "Die Gegenstelle übermittelt keine vollständigen Erstellungs-/Zugriffszeiten; verfügbare "
    "ZIP-Zeiten werden bestmöglich übernommen.";

using WormholeEmitter = std::function<void(ServiceEvent)>;

// Gives `service` its "wormholeSend" and "wormholeReceive" methods.
void InstallWormhole(Service& service);

CallAnswer startWormhole(Service& service, std::string_view method, const Json* args);

base::Status sendWormhole(const base::Context& job_ctx, wormhole::Client& client,
                          const std::vector<std::string>& paths, const WormholeEmitter& emit);

// The returned status and `report` are separate outputs, so a caller has to look at both.
base::Status receiveWormhole(const base::Context& job_ctx, Service& service,
                             wormhole::Client& client, const std::string& destination,
                             const std::string& code, const std::string& job,
                             const WormholeEmitter& emit, filetransfer::PasteReport& report);

}  // namespace fileservice

#endif  // STREAM_TOOLS_INTERNAL_FILESERVICE_WORMHOLE_JOB_H_
