#ifndef COMPANION_E2EE_CMD_TW_LINK_TRANSFER_MOBILE_TRANSFER_H_
#define COMPANION_E2EE_CMD_TW_LINK_TRANSFER_MOBILE_TRANSFER_H_

// The local half of a Mobile file transfer for an MCP tool call. The Mobile's canonical call only
// prepares the transfer; here its descriptor is carried out over HTTPS (pinned_transfer_client.h),
// every size and digest checked, and the transfer confirmed to the Mobile, or withdrawn when
// anything fails. The agent sees neither the descriptor nor its token: only a local summary.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "companion-e2ee/cmd/tw-link/mcp/mcp_records.h"
#include "companion-e2ee/cmd/tw-link/sessions/application_session.h"
#include "companion-e2ee/cmd/tw-link/transfer/mobile_transfer_descriptor.h"
#include "streaming-worker/continuous/clock.h"

namespace twlink {

inline constexpr std::chrono::seconds kMobileAckTimeout(300);
inline constexpr std::chrono::seconds kMobileCancelTimeout(5);
inline constexpr size_t kMobileCopyBuffer = 262144;

// Where a transfer runs: the clock that bounds its stalls and the private directory downloads go
// to (the MCP artifact directory, made and checked by the caller). A directory that could not be
// made is passed on as its error, so that the transfer it fails is still withdrawn.
struct mobileTransferSetup {
  std::shared_ptr<continuous::Clock> clock;
  base::Result<std::string> directory;
};

struct preparedMobileUpload {
  std::string local_path;
  // The arguments of the canonical call, JSON text.
  std::string arguments;
};

struct mobileDownload {
  std::string summary;  // JSON text
  mcpContentItem link;  // the resource link to the verified file
};

// Checks the agent's upload arguments and the named file, and rewrites the arguments with the
// file's size and digest.
base::Result<preparedMobileUpload> prepareMCPMobileUpload(std::string_view arguments);

// Carries out a completed `mobile_transfer_download_from_target`: a verified file in the private
// directory, acknowledged to the Mobile.
base::Result<mobileDownload> materializeMCPMobileDownload(const base::Context& ctx,
                                                          linkApplicationSession* session,
                                                          std::string_view result,
                                                          const mobileTransferSetup& setup);

// Carries out a completed `mobile_transfer_upload_to_target` for the file prepared before.
base::Result<std::string> materializeMCPMobileUpload(const base::Context& ctx,
                                                     linkApplicationSession* session,
                                                     std::string_view result,
                                                     const std::string& local_path,
                                                     const mobileTransferSetup& setup);

base::Status acknowledgeMCPMobileTransfer(const base::Context& ctx, linkApplicationSession* session,
                                          const mobileTransferDescriptor& descriptor);

// Asks the Mobile to withdraw the transfer, within its own bound; the answer is not awaited
// beyond it and not reported.
void cancelMCPMobileTransfer(linkApplicationSession* session, std::string_view transfer_ref,
                             const std::shared_ptr<continuous::Clock>& clock);

// The bridge's Mobile transfers: downloads go to the private MCP directory of the bridge's
// environment, every stall bound on the bridge's clock.
mcpMobileTransfers mcpMobileTransferHooks();

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_TRANSFER_MOBILE_TRANSFER_H_
