/*
 * Gets a media node ID from the Registry with one signed-service request and returns it only from
 * a description that decodes and validates. The trust bundle loaded before the request must still
 * be the current one after the answer. Failures collapse into one issuer error, except a status of
 * "unavailable", which has its own.
 */
#include "companion-e2ee/cspregistryv2/client/recommended_media_node.h"

#include "companion-e2ee/cspregistryv2/client/media_credentials.h"
#include "companion-e2ee/cspregistryv2/media_transport_request.h"
#include "companion-e2ee/cspregistryv2/operations/media_transport.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspregistryv2 {

cspcarrier::Task<base::Result<std::string>> RecommendedMediaNode(
    const std::shared_ptr<Client>& client, const base::Context& ctx) {
  const auto unavailable = [] { return base::Fail(ErrMediaIssuerUnavailable); };
  if (!client || ctx.Done()) co_return unavailable();
  base::Result<RegistryTrustBundle> bundle = client->loadCurrentBundle(client->wallNow());
  if (!bundle) co_return unavailable();
  mediaTransportRequest payload{.Domain = std::string(kMediaTransportRequestDomain),
                                .RecommendNode = true};
  base::Result<base::Bytes> encoded = cspwire::MarshalExact(payload);
  if (!encoded) co_return unavailable();
  base::Result<PreparedRequestPtr> prepared = client->prepare(kOpMediaTransport, *encoded);
  if (!prepared) co_return unavailable();
  base::Result<ServiceResponseBody> body = co_await client->execute(ctx, *prepared);
  // Execution suspends this coroutine, so the context and the bundle are tested again before the
  // body is read.
  if (!body || ctx.Done() || !client->requireCurrentBundle(*bundle, client->wallNow())) {
    co_return unavailable();
  }
  // Tested ahead of the general status check, which would turn this answer into the issuer error.
  if (body->Status == "unavailable") co_return base::Fail(ErrNoMediaRecommendation);
  MediaTransportDescription description;
  if (body->Status != "ok" || !cspwire::UnmarshalExact(body->Result, description) ||
      !description.ValidateAt(client->wallNow()) || description.RecommendedNode.empty()) {
    co_return unavailable();
  }
  co_return description.RecommendedNode;
}

}  // namespace cspregistryv2
