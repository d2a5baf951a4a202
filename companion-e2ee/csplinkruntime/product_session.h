#ifndef COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_SESSION_H_
#define COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_SESSION_H_

// The canonical service of one connected Companion product: every canonical call meant for a
// Companion reached through a product connection ends here. It owns what the connection flow
// handed over (the adopted application routes, the open local package, the embedded operation
// registry), turns a canonical call into one Link application call request with its typed
// deadline, and turns the Companion's reply into a canonical result that is the Companion's answer
// to exactly that request. Transfers (product_transfer.cc) add a verified bulk file to one call;
// the handover monitor (product_handover.cc) may move the whole session onto a direct Companion
// route once.
//
// Any number of tasks may call a session at once. `mu_` guards the fields and is held only to
// copy or swap them, never across an exchange, a wait or a call into another component; request
// identifiers are drawn under `random_mu_`, taken while `mu_` is not held. The promotion swaps the
// clients and the shown information under the write lock, so a call routes wholly to the old or
// wholly to the new client.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/job_runner.h"
#include "base/random.h"
#include "base/result.h"
#include "companion-e2ee/agentapi/documents.h"
#include "companion-e2ee/agentapi/registry.h"
#include "companion-e2ee/cspapplication/media_signal.h"
#include "companion-e2ee/cspapplication/message.h"
#include "companion-e2ee/cspapplication/payload.h"
#include "companion-e2ee/cspbulk/file_transfer.h"
#include "companion-e2ee/cspendpointclient/client.h"
#include "companion-e2ee/csplinkruntime/local_package.h"
#include "companion-e2ee/csplinkruntime/product_connected_session.h"
#include "companion-e2ee/cspregistryv2/client/media_credentials.h"
#include "companion-e2ee/internal/turnaccess/grant.h"
#include "companion-e2ee/linkapi/records.h"
#include "streaming-worker/continuous/clock.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace cspproductrelease {
class Verified;
}

namespace csplinkruntime {

struct productHandoverMonitor;
struct PackagedReleasePaths;
struct PreparedProductMediaRequest;
class PreparedProductMediaChannel;

// Builds the Registry media credential client of a connection (MediaCredentialClient::New);
// tests reach a loopback Registry and media service through another.
using productMediaClientFactory = std::function<base::Result<cspregistryv2::MediaCredentialClient>(
    const cspregistrytrust::Store& store, const cspconnectioninfo::VerifiedTrust& trust)>;

inline const base::Error& ErrProductDiscovery =
    base::Sentinel("portable Link product Discovery unavailable");
inline const base::Error& ErrProductCatalogRequest =
    base::Sentinel("portable Link product Catalog request rejected");
inline const base::Error& ErrProductCatalog =
    base::Sentinel("portable Link product Catalog unavailable");
inline const base::Error& ErrProductSession =
    base::Sentinel("portable Link product session unavailable");
inline const base::Error& ErrProductApplication =
    base::Sentinel("portable Link product Application unavailable");
inline const base::Error& ErrProductCallRequest =
    base::Sentinel("portable Link product call request rejected");
inline const base::Error& ErrProductApplicationRequest =
    base::Sentinel("portable Link product Application request failed");
inline const base::Error& ErrDirectCandidate =
    base::Sentinel("direct Companion candidate unavailable");
inline const base::Error& ErrDirectPromotion =
    base::Sentinel("direct Companion promotion unavailable");
inline const base::Error& ErrDirectPromotionIdentity =
    base::Sentinel("direct Companion promotion identity changed");

inline constexpr std::string_view kTransportFramedRelay = "opaque_framed_relay_v2";
inline constexpr std::string_view kTransportViaMobile = "opaque_via_mobile_v1";
inline constexpr std::string_view kTransportDirectLAN = "direct_lan_v1";

// The longest local call time-out, and the bound of discovery, catalog and monitor exchanges.
inline constexpr std::chrono::seconds kProductCallTimeoutMax{300};
inline constexpr std::chrono::seconds kProductExchangeBound{30};
inline constexpr std::chrono::milliseconds kHandoverTick{500};
inline constexpr int kHandoverPollLimit = 128;
// The largest file a transfer moves in either direction (1 TiB).
inline constexpr uint64_t kProductTransferMaximum = uint64_t{1} << 40;

// What the link program shows of a session.
struct ProductSessionInfo {
  std::string SessionID;
  // Endpoint type, ":" and endpoint identifier ("companion:..." for a Companion).
  std::string Endpoint;
  // RFC 3339, as the endpoint stated it.
  std::string ExpiresAt;
  std::string Transport;
  bool operator==(const ProductSessionInfo&) const = default;
};

// A Link application client with the bulk controller of the same channel.
struct productTransport {
  productApplication client;
  productBulk bulk;
};

// What a connection flow hands a new session; the session owns all of it from then on.
struct productSessionParts {
  std::shared_ptr<productConnectedSession> connected;
  std::unique_ptr<LocalPackage> product;
  agentapi::Registry registry;
  ProductSessionInfo info;
  // The system's secure source when null; must outlive the session.
  base::RandomSource* random = nullptr;
  // The session clock; a zero time means that no trusted time is available.
  std::function<continuous::WallTime()> now;
  // Paces and bounds the handover monitor and the local exchange bounds (the package's clock
  // when null).
  std::shared_ptr<continuous::Clock> clock;
  // MediaCredentialClient::New when null.
  productMediaClientFactory mediaClient;
};

class ProductSession : public std::enable_shared_from_this<ProductSession> {
 public:
  static std::shared_ptr<ProductSession> New(productSessionParts parts);
  ~ProductSession();
  ProductSession(const ProductSession&) = delete;
  ProductSession& operator=(const ProductSession&) = delete;

  // The canonical service. A call never fails otherwise than as a failed result.
  linkapi::Result Call(const base::Context& ctx, const linkapi::Call& call);
  // As Call, with the deadline set `timeout` (1 ns to 300 s) from the session clock.
  linkapi::Result CallWithTimeout(const base::Context& ctx, const linkapi::Call& call,
                                  std::chrono::nanoseconds timeout);
  base::Result<agentapi::Discovery> Discovery();
  base::Result<agentapi::CatalogDocument> Catalog(std::string_view catalog_id);
  // Until ExpiresAt on the session clock; never negative.
  std::chrono::nanoseconds Remaining();
  base::Result<ProductSessionInfo> Info();
  // The directories of the receive stores of the session's routes while it is open: the only
  // places where its downloads are put.
  std::vector<std::string> ReceiveStores();
  // Runs once; every call returns the first call's result.
  base::Status Close();

  // The link program's packaged release verified at this session's package time: its bound
  // Registry time, or the local wall clock while it never had one (packaged_release.cc).
  base::Result<cspproductrelease::Verified> LoadOwnedPackagedRelease(
      const PackagedReleasePaths& paths);
  base::Result<cspproductrelease::Verified> loadOwnedPackagedReleaseWith(
      continuous::WallClock& wall, const PackagedReleasePaths& paths);

  // The handover of a session that holds a direct Companion route in reserve.
  void startProductHandoverMonitor();
  base::Result<ProductSessionInfo> DirectCompanionCandidate();
  // Ends when the direct client ends.
  base::Result<base::Context> DirectCompanionDone();
  base::Result<ProductSessionInfo> PromoteDirectCompanion();

  // Media credentials for one media relay node (product_media_credentials.cc).
  base::Result<PreparedProductMediaRequest> PrepareMediaCredentials(
      std::string_view node_id, std::chrono::nanoseconds lifetime);
  base::Result<turnaccess::Credentials> RequestMediaCredentials(
      const base::Context& ctx, const PreparedProductMediaRequest& request);
  bool mediaRequestCurrent(const PreparedProductMediaRequest& request);
  // Media operations in progress, for tests.
  int mediaPendingForTesting();
  // Puts `connected` in the place of the connected session and returns the one it replaced, for
  // tests of what was bound to that one.
  std::shared_ptr<productConnectedSession> replaceConnectedForTesting(
      std::shared_ptr<productConnectedSession> connected);

  // The media channel (product_media_channel.cc).
  base::Result<std::shared_ptr<PreparedProductMediaChannel>> PrepareMediaChannel();
  bool mediaChannelCurrent(const PreparedProductMediaChannel& channel);
  base::Result<cspapplication::MediaSignalResponse> SignalMedia(
      const base::Context& ctx, const std::shared_ptr<PreparedProductMediaChannel>& channel,
      const cspapplication::MediaSignalRequest& request);
  base::Result<std::pair<base::Context, base::CancelFunc>> mediaChannelLifetime(
      const std::shared_ptr<PreparedProductMediaChannel>& channel, const base::Context& ctx);
  // An admitted operation of the channel's package, while it is still the session's.
  base::Result<packageOperation> beginMediaOperation(const PreparedProductMediaChannel& channel,
                                                     const base::Context& ctx);
  // The Registry's latest time by the channel's package, while it is still the session's.
  continuous::WallTime mediaRegistryNow(const PreparedProductMediaChannel& channel);
  // The media credential client of the connection (MediaCredentialClient::New by default).
  base::Result<cspregistryv2::MediaCredentialClient> mediaCredentialClient(
      const activeProductConnection& active);
  const std::shared_ptr<continuous::Clock>& mediaClock() const { return clock_; }

  // The operations transfers, media and the handover build on.
  base::Result<base::Bytes> request(const base::Context& ctx, cspapplication::Method method,
                                    base::ByteSpan payload);
  base::Result<base::Bytes> requestWithApplication(const base::Context& ctx,
                                                   const productApplication& client,
                                                   cspapplication::Method method,
                                                   base::ByteSpan payload);
  base::Result<std::string> nextProductRequestID();
  base::Result<productTransport> applicationTransportForCall(const linkapi::Call& call);
  linkapi::Result callRemoteWithApplication(const base::Context& ctx,
                                            const productApplication& client,
                                            const linkapi::Call& call);

 private:
  explicit ProductSession(productSessionParts parts);

  // `call`, when given, is the call request that the caller marshalled and checked, sent in
  // place of `method` and `payload` so that its bytes are not read again.
  base::Result<base::Bytes> requestWithApplicationAndRandom(
      const base::Context& ctx, const productApplication& client, base::RandomSource* random,
      cspapplication::Method method, base::ByteSpan payload,
      const cspapplication::CheckedCallRequest* call = nullptr);
  // The random source while the session is open, else null.
  base::RandomSource* openRandom();
  // One exchange on the primary client under its own bound, independent of any caller.
  base::Result<base::Bytes> boundedPrimaryRequest(cspapplication::Method method,
                                                  base::ByteSpan payload);
  linkapi::Result callRemote(const base::Context& ctx, const linkapi::Call& call);
  // The call request in its marshalled form, the one the protocol's parser accepted.
  base::Result<cspapplication::CheckedCallRequest> applicationCallRequest(
      const linkapi::Call& call);

  // Transfers (product_transfer.cc).
  linkapi::Result upload(const base::Context& ctx, const linkapi::Call& call);
  linkapi::Result download(const base::Context& ctx, const linkapi::Call& call);

  // The monitor (product_handover.cc).
  void runProductHandoverMonitor(const base::Context& ctx);
  bool confirmProductHandoverPoll(const base::Context& ctx, productHandoverMonitor& monitor,
                                  const cspendpointclient::Confirmation& confirmation);
  bool refreshProductHandoverSnapshot(const base::Context& ctx, productHandoverMonitor& monitor);
  static bool productHandoverDetached(productHandoverMonitor* monitor);
  bool promoteDirectProductApplication();
  // The session clock plus the exchange bound, or nothing without a usable clock.
  std::optional<continuous::WallTime> handoverDeadline();

  // Media (product_media_credentials.cc): one place in the shared count of 16, or none; the
  // permit and session request of one credential exchange.
  bool acquireMediaSlot();
  void releaseMediaSlot();
  base::Result<cspregistryv2::MediaSessionRequest> buildMediaSessionRequest(
      const base::Context& ctx, const PreparedProductMediaRequest& prepared,
      const std::string& audience, const turnaccess::Bytes32& binding);

  mutable std::shared_mutex mu_;
  std::shared_ptr<productConnectedSession> connected_;
  std::unique_ptr<LocalPackage> product_;
  std::shared_ptr<const agentapi::Registry> registry_;
  ProductSessionInfo info_;
  base::RandomSource* random_;
  std::mutex random_mu_;
  std::function<continuous::WallTime()> now_;
  std::shared_ptr<continuous::Clock> clock_;
  base::CancelFunc monitor_cancel_;
  // Ends when the monitor task has ended.
  std::optional<base::Context> monitor_done_;
  // The bulk side of a client that a promotion replaced: closed, but kept until the session goes,
  // since the replaced client's read loop may still be handing it a message.
  std::vector<productBulk> retired_bulk_;
  bool closed_ = false;
  // Credential and signalling requests in progress; changed under the write lock, at most 16.
  int mediaPending_ = 0;
  productMediaClientFactory mediaClient_;
  std::once_flag once_;
  std::optional<base::Error> err_;
  // Declared last: destroyed first, it joins the monitor task before what the task uses goes.
  base::JobRunner runner_{base::Context::Background()};
};

// The Companion's reply to the call request `request_id` as a canonical result: a lenient read
// of a result that names exactly that request, or nothing.
std::optional<linkapi::Result> decodeProductCallResult(base::ByteSpan payload,
                                                       std::string_view request_id);

// The bulk manifest of a completed download's result for the transfer `transfer_ref`; its error
// is the sentence the caller reports.
base::Result<cspbulk::Manifest> downloadManifest(std::string_view result,
                                                 std::string_view transfer_ref);

// `result` (an object, anything else counting as an empty one) with `members` set, re-encoded
// with sorted keys.
std::string augmentTransferResult(std::string_view result,
                                  const std::vector<std::pair<std::string, std::string>>& members);

}  // namespace csplinkruntime

#endif  // COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_SESSION_H_
