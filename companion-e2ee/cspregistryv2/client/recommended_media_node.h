#ifndef COMPANION_E2EE_CSPREGISTRYV2_CLIENT_RECOMMENDED_MEDIA_NODE_H_
#define COMPANION_E2EE_CSPREGISTRYV2_CLIENT_RECOMMENDED_MEDIA_NODE_H_

// The media node the Registry recommends for a product media channel: one "media_transport"
// request that asks for a node, answered by a verified description that names one.

#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "companion-e2ee/cspcarrier/connection.h"
#include "companion-e2ee/cspregistryv2/client/client.h"

namespace cspregistryv2 {

inline const base::Error& ErrNoMediaRecommendation =
    base::Sentinel("no eligible Media recommendation");

// The node ID; ErrNoMediaRecommendation when the Registry has no eligible node, else every
// failure is "Media Relay credential issuer unavailable".
cspcarrier::Task<base::Result<std::string>> RecommendedMediaNode(
    const std::shared_ptr<Client>& client, const base::Context& ctx);

}  // namespace cspregistryv2

#endif  // COMPANION_E2EE_CSPREGISTRYV2_CLIENT_RECOMMENDED_MEDIA_NODE_H_
