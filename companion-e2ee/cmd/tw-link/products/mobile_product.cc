/*
 * Turns an authenticated Mobile session and a passphrase into a connected product session. The
 * inputs are checked first, then the Mobile is asked for the ConnectionInfo and the release is
 * loaded, and a filled config goes to the road's connect function. That config carries a login
 * transport which opens tunnelled streams on request, and these share one thread pool with it. A
 * session is handed out only when it reports the transport through the Mobile; otherwise it is
 * closed here.
 */
#include "companion-e2ee/cmd/tw-link/products/mobile_product.h"

#include <boost/asio/thread_pool.hpp>
#include <optional>
#include <utility>

#include "companion-e2ee/cmd/tw-link/text_trim.h"
#include "companion-e2ee/cspfeature/gate.h"
#include "companion-e2ee/internal/portableroot/portableroot.h"
#include "companion-e2ee/linkruntime/session.h"

namespace twlink {
namespace {

// One step each for a read, a write and a close may wait on the Mobile at the same time.
constexpr size_t kStreamThreads = 3;

// The config refers to this gate by address, so it has to outlive the connections made with it.
// Static storage ensures that.
const cspfeature::Gate kPackageGate{.mode = cspfeature::kLocalPackageMutations};

// A tunnelled stream as the product login reads it. Each step blocks on the Mobile's answer, so
// it runs on the pool rather than on an event loop that other steps would need. The tunnel bounds
// every step by itself and the blocking view above ends the stream at its own deadlines; a point
// on the steady clock has no wall-clock point here to hand on, so setting one is refused.
class tunnelledStream final : public cspcarrier::Connection {
 public:
  // Each stream holds a share of the pool, so the executor it gives out stays valid even after the
  // login transport is gone.
  tunnelledStream(std::shared_ptr<boost::asio::thread_pool> pool,
                  std::unique_ptr<linkruntime::MobileProductConnection> stream)
      : pool_(std::move(pool)), stream_(std::move(stream)) {}
  // Covers owners that drop the stream without closing it. After an explicit Close the stream gets
  // a second one, and a destructor has no way to report the result.
  ~tunnelledStream() override { (void)stream_->Close(); }

  cspcarrier::Executor executor() override { return pool_->get_executor(); }
  // The span is only a view, so the caller's buffer must stay alive until the task has finished.
  // The same holds for Write.
  cspcarrier::Task<base::IoResult> Read(base::MutableByteSpan out) override {
    co_return stream_->Read(out);
  }
  cspcarrier::Task<base::IoResult> Write(base::ByteSpan data) override {
    co_return stream_->Write(data);
  }
  cspcarrier::Task<base::Status> CloseWrite() override { co_return stream_->CloseWrite(); }
  base::Status Close() override { return stream_->Close(); }
  std::optional<cspcarrier::Address> LocalAddress() override { return std::nullopt; }
  std::optional<cspcarrier::Address> RemoteAddress() override { return std::nullopt; }
  // Only clearing the deadline goes through to the stream. A given time point fails and leaves the
  // stream's setting untouched; the write side follows the same rule.
  base::Status SetReadDeadline(std::optional<cspcarrier::TimePoint> deadline) override {
    if (deadline) return base::Fail(linkruntime::ErrDeadlineUnavailable);
    stream_->SetReadDeadline({});
    return base::Ok();
  }
  base::Status SetWriteDeadline(std::optional<cspcarrier::TimePoint> deadline) override {
    if (deadline) return base::Fail(linkruntime::ErrDeadlineUnavailable);
    stream_->SetWriteDeadline({});
    return base::Ok();
  }

 private:
  const std::shared_ptr<boost::asio::thread_pool> pool_;
  const std::unique_ptr<linkruntime::MobileProductConnection> stream_;
};

// The pool belongs to the transport and not to a stream, so all streams opened here share its
// three threads.
class tunnelledLogin final : public csplinkruntime::ProductLoginTransport {
 public:
  explicit tunnelledLogin(std::shared_ptr<linkruntime::MobileProductTransport> transport)
      : transport_(std::move(transport)),
        pool_(std::make_shared<boost::asio::thread_pool>(kStreamThreads)) {}

  cspcarrier::Task<base::Result<csplinkruntime::productStream>> Open(
      const base::Context& ctx) override {
    // This call runs to its end inside the task without suspending it. A failure is passed on as
    // it came.
    auto opened = transport_->Open(ctx);
    if (!opened) co_return base::Fail(opened.error());
    co_return std::make_shared<tunnelledStream>(pool_, std::move(*opened));
  }

 private:
  const std::shared_ptr<linkruntime::MobileProductTransport> transport_;
  const std::shared_ptr<boost::asio::thread_pool> pool_;
};

}  // namespace

base::Result<cspjoinruntime::CodeReview> mobileBoundComparison(
    const csplinkruntime::ProductComparisonPrompt& prompt) {
  if (prompt.SAS.empty()) return base::Fail(ErrMobileComparison);
  // Nobody types a code on this road, so the field stays empty and the mechanism states that no
  // person compared anything.
  return cspjoinruntime::CodeReview{
      .TypedCode = "", .Mechanism = std::string(cspjoinruntime::kDisplayedWithoutHumanComparison)};
}

std::shared_ptr<csplinkruntime::ProductLoginTransport> mobileLoginTransport(
    std::shared_ptr<linkruntime::MobileProductTransport> transport) {
  return std::make_shared<tunnelledLogin>(std::move(transport));
}

MobileProductRoad programMobileProductRoad() {
  return {.loadRelease = [](const base::Context& ctx) -> base::Result<cspproductrelease::Verified> {
            TW_ASSIGN_OR_RETURN(twlinkproducts::onlinePackagedLink link,
                                twlinkproducts::loadOnlinePackagedLink(ctx));
            return std::move(link.release);
          },
          .connect = csplinkruntime::ConnectProduct,
          .packageRoot =
              [] {
                // A missing root becomes an empty string instead of an error and reaches the
                // package settings in that form.
                auto root = portableroot::Current();
                return root ? *root : std::string();
              },
          .environment = {}};
}

// The order of the steps matters. Bad input ends the call before the Mobile is asked, and a Mobile
// without ConnectionInfo ends it before a release is loaded.
base::Result<MobileProduct> connectMobileCompanionProductWithRecovery(
    const base::Context& ctx, linkruntime::Session* mobile, base::ByteSpan passphrase,
    std::string_view attempt, csplinkruntime::ProductPreparedRecoveryDecision recovery,
    const MobileProductRoad& road) {
  // A view into the caller's bytes, whose length counts after trimming: "fourteen-lette\n" has 15
  // bytes but counts as 14. The first copy is made when the config is filled.
  const std::string_view trimmed =
      TrimSpace({reinterpret_cast<const char*>(passphrase.data()), passphrase.size()});
  if (!mobile || trimmed.size() < twlinkproducts::kMinRoutePassphrase || !road.loadRelease ||
      !road.connect) {
    return base::Fail(ErrMobileProductConfiguration);
  }
  TW_ASSIGN_OR_RETURN(auto transport,
                      linkruntime::MobileProductTransport::For(*mobile, road.environment));
  if (!attempt.empty()) {
    // The transport is replaced before its first use, so the ConnectionInfo request and the later
    // login streams go through the same handover.
    TW_ASSIGN_OR_RETURN(transport, transport->ForHandover(attempt));
  }
  TW_ASSIGN_OR_RETURN(std::string connection_info, transport->ConnectionInfo(ctx));
  TW_ASSIGN_OR_RETURN(const auto digest, twlinkproducts::requestedGrantDigest());
  TW_ASSIGN_OR_RETURN(cspproductrelease::Verified release, road.loadRelease(ctx));

  csplinkruntime::ProductConnectConfig config;
  config.Package = {.Gate = &kPackageGate,
                    .Root = road.packageRoot ? road.packageRoot() : std::string(),
                    .Passphrase = std::string(trimmed),
                    .CreateVault = true};
  config.ProductRelease = std::move(release);
  config.ConnectionInfo = std::move(connection_info);
  config.AgentDisplayName = std::string(twlinkproducts::kRegistryRouteAgentName);
  config.RequestedGrantDigest = digest;
  config.Compare = mobileBoundComparison;
  config.ResolvePreparedRecovery = std::move(recovery);
  config.Timeout = twlinkproducts::kProductRouteBound;
  // Gives the transport away, so it can't be used below this line. The ConnectionInfo had to be
  // fetched before.
  config.MobileLoginTransport = mobileLoginTransport(std::move(transport));
  TW_ASSIGN_OR_RETURN(std::shared_ptr<csplinkruntime::ProductSession> session,
                      road.connect(ctx, std::move(config)));
  // A successful result may still hold a null pointer, which must be caught before Info is called.
  if (!session) return base::Fail(ErrMobileProductIdentity);
  auto info = session->Info();
  // The caller gets only an error here and could not close the session, so it is closed on the
  // spot. Its close result gives way to the identity error.
  if (!info || info->Transport != csplinkruntime::kTransportViaMobile) {
    (void)session->Close();
    return base::Fail(ErrMobileProductIdentity);
  }
  return MobileProduct{.session = std::move(session),
                       .sessionID = std::move(info->SessionID),
                       .endpoint = std::move(info->Endpoint),
                       .expiresAt = std::move(info->ExpiresAt),
                       .transport = std::move(info->Transport)};
}

// Runs without a handover attempt or a recovery decision, on the program's own road.
base::Result<MobileProduct> connectMobileCompanionProduct(const base::Context& ctx,
                                                          linkruntime::Session* mobile,
                                                          base::ByteSpan passphrase) {
  return connectMobileCompanionProductWithRecovery(ctx, mobile, passphrase, {}, nullptr);
}

}  // namespace twlink
