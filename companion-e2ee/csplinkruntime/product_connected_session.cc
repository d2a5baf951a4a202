#include "companion-e2ee/csplinkruntime/product_connected_session.h"

#include <array>

#include "base/bytes.h"
#include "base/encoding.h"
#include "base/timestamp.h"
#include "companion-e2ee/agentapi/schema_validator.h"
#include "companion-e2ee/cspbulk/file_transfer.h"
#include "companion-e2ee/csplinkruntime/product_handover_monitor.h"
#include "companion-e2ee/csplinkruntime/product_link_errors.h"
#include "companion-e2ee/internal/ownerfile/ownerfile.h"
#include "streaming-worker/continuous/io_deadline.h"

namespace csplinkruntime {
namespace {

constexpr std::string_view kBulkPrefix = "application-bulk-";
constexpr size_t kDiscoveryIDBytes = 32;
constexpr size_t kDiscoveryIDLength = 43;

std::chrono::nanoseconds adoptionBound(std::chrono::nanoseconds timeout) {
  if (timeout >= std::chrono::nanoseconds(1) && timeout <= kAdoptionTimeoutCap) return timeout;
  return kAdoptionTimeoutCap;
}

base::Result<std::string> discoveryRequestID(base::RandomSource* random) {
  std::array<uint8_t, kDiscoveryIDBytes> bytes{};
  base::RandomSource& source = random != nullptr ? *random : base::SystemRandom();
  if (!source.Fill(bytes)) {
    base::Wipe(bytes);
    return base::Fail(ErrDiscoveryIdentifier);
  }
  std::string id = base::Base64UrlEncode(bytes);
  base::Wipe(bytes);
  if (id.size() != kDiscoveryIDLength) return base::Fail(ErrDiscoveryIdentifierRejected);
  return id;
}

// Fails the started (or unstarted) client after closing the controller, so that nothing of the
// route keeps running.
base::Error abandonAdoption(const productApplication& client, const productBulk& bulk,
                            const base::Error& err) {
  if (bulk) (void)bulk->Close();
  client->Close();
  return err;
}

// Asks the adopted route for its discovery document and checks it.
base::Result<productDiscoveryProjection> discoverRoute(const base::Context& ctx,
                                                       cspapplication::Client& client,
                                                       const productDiscoveryVerifier& verifier,
                                                       const productAdoption& options) {
  TW_ASSIGN_OR_RETURN(std::string id, discoveryRequestID(options.random));
  cspapplication::Message request;
  request.Kind = cspapplication::kRequest;
  request.RequestID = std::move(id);
  request.Method = cspapplication::kDiscovery;
  request.Payload = base::Bytes{'{', '}'};
  auto [bounded, cancel] =
      continuous::WithTimeout(*options.clock, ctx, adoptionBound(options.timeout));
  base::Result<cspapplication::Message> response = client.Request(bounded, request);
  cancel();
  if (!response)
    return base::Fail(productE2ELinkError(ErrAuthenticatedDiscovery.Message(), response.error()));
  if (!response->ErrorCode.empty()) return base::Fail(ErrAuthenticatedDiscovery);
  const base::Status verified =
      verifier ? verifier(response->Payload) : base::Status(base::Fail(ErrDiscoveryVerifier));
  if (!verified) {
    return base::Fail(productE2ELinkError(ErrAuthenticatedDiscovery.Message(), verified.error()));
  }
  base::Result<productDiscoveryProjection> projection = decodeProductDiscovery(response->Payload);
  if (!projection) return base::Fail(ErrAuthenticatedDiscovery);
  return projection;
}

}  // namespace

base::Result<productDiscoveryProjection> decodeProductDiscovery(base::ByteSpan payload) {
  productDiscoveryProjection projection;
  if (!jsonrecord::ReadLenient(base::AsText(payload), projection)) {
    return base::Fail(ErrDiscoveryProjection);
  }
  return projection;
}

base::Status verifyProductDiscovery(base::ByteSpan payload, std::string_view role,
                                    const csppostjoin::ApplicationAdoptionTarget& target) {
  if (payload.empty() || !agentapi::ValidateContract("discovery", base::AsText(payload))) {
    return base::Fail(ErrDiscoveryProjection);
  }
  base::Result<productDiscoveryProjection> p = decodeProductDiscovery(payload);
  if (!p || (role != "companion" && role != "hybrid") || p->endpoint.type != role ||
      p->endpoint.id != target.ApplicationEndpointID ||
      p->session.grant_version != target.GrantVersion) {
    return base::Fail(ErrDiscoveryProjection);
  }
  std::optional<base::Timestamp> expires = base::ParseTimestamp(p->session.expires_at);
  if (!expires || expires->IsZero()) return base::Fail(ErrDiscoveryExpiry);
  const std::string expected = "link-" + base::Base64UrlEncode(target.SupervisorChannelID.span());
  if (p->session.id.size() != expected.size() ||
      !base::ConstantTimeEqual(base::AsBytes(p->session.id), base::AsBytes(expected))) {
    return base::Fail(ErrDiscoverySession);
  }
  return base::Ok();
}

base::Result<adoptedApplication> adoptProductApplicationWithVerifier(
    const base::Context& ctx, std::unique_ptr<cspapplication::Connection> connection,
    std::unique_ptr<csplogin::SecureChannel> secure, const productDiscoveryVerifier& verifier,
    const productAdoption& options) {
  if (!secure) return base::Fail(ErrApplicationChannel);
  if (ctx.Done() || !connection || options.clock == nullptr) {
    secure->Close();
    return base::Fail(ErrApplicationChannel);
  }
  TW_ASSIGN_OR_RETURN(std::unique_ptr<cspapplication::Client> made,
                      cspapplication::Client::NewClient(std::move(connection), std::move(secure)));
  productApplication client = std::move(made);

  base::RandomSource& random = options.random != nullptr ? *options.random : base::SystemRandom();
  base::Result<std::string> root = ownerfile::MkdirTemp(options.runDirectory, kBulkPrefix, random);
  if (!root) return base::Fail(abandonAdoption(client, nullptr, ErrBulkRoot));
  base::Result<std::unique_ptr<cspbulk::ReceiveStore>> store =
      cspbulk::NewReceiveStore(*root, kAdoptedBulkMaximum, kAdoptedBulkActive);
  if (!store) return base::Fail(abandonAdoption(client, nullptr, store.error()));
  if (*store == nullptr) return base::Fail(abandonAdoption(client, nullptr, ErrBulkStoreRequired));
  base::Result<std::unique_ptr<cspbulk::Controller>> controller =
      cspbulk::NewController(std::move(*store));
  if (!controller) return base::Fail(abandonAdoption(client, nullptr, controller.error()));
  productBulk bulk = std::move(*controller);

  // The sender does not keep the client alive: the session owns both.
  std::weak_ptr<cspapplication::Client> sender = client;
  for (base::Status step :
       {client->SetBulkReceiver(bulk.get()),
        bulk->BindSender([sender](const base::Context&c, const cspbulk::Message&m) {
          productApplication live = sender.lock();
          if (!live) return base::Status(base::Fail(cspapplication::ErrClientClosed));
          return live->SendBulk(c, m);
        }),
        client->Start(ctx)}) {
    if (!step) return base::Fail(abandonAdoption(client, bulk, step.error()));
  }
  base::Result<productDiscoveryProjection> projection =
      discoverRoute(ctx, *client, verifier, options);
  if (!projection) return base::Fail(abandonAdoption(client, bulk, projection.error()));
  return adoptedApplication{std::move(client), std::move(bulk), std::move(*projection)};
}

base::Result<adoptedApplication> adoptProductApplication(
    const base::Context& ctx, std::unique_ptr<cspapplication::Connection> connection,
    std::unique_ptr<csplogin::SecureChannel> secure, std::string role,
    const csppostjoin::ApplicationAdoptionTarget& target, const productAdoption& options) {
  return adoptProductApplicationWithVerifier(
      ctx, std::move(connection), std::move(secure),
      [role = std::move(role), &target](base::ByteSpan payload) {
        return verifyProductDiscovery(payload, role, target);
      },
      options);
}

productConnectedSession::~productConnectedSession() {
  handover.reset();
  application.reset();
  direct.reset();
}

base::Status productConnectedSession::Close() {
  // The attempt's reference to this session, dropped only after the once-guard is left.
  std::shared_ptr<productConnectedSession> recorded;
  std::call_once(once, [this, &recorded] {
    if (applicationBulk) (void)applicationBulk->Close();
    if (directBulk && directBulk != applicationBulk) (void)directBulk->Close();
    if (application) application->Close();
    if (direct && direct != application) direct->Close();
    if (active) {
      productTerminal state = active->terminalState;
      std::shared_ptr<productSignal> done;
      if (!state || !active->release) {
        err = ErrConnectedSession;
        return;
      }
      {
        std::lock_guard lock(state->mu);
        if (state->connectedSession.get() == this) recorded = std::move(state->connectedSession);
        done = state->done;
      }
      active->release();
      if (done) done->close();
    } else if (closeDirect) {
      closeDirect();
    }
  });
  if (err) return base::Fail(*err);
  return base::Ok();
}

}  // namespace csplinkruntime
