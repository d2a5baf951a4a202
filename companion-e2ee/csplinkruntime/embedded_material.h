#ifndef COMPANION_E2EE_CSPLINKRUNTIME_EMBEDDED_MATERIAL_H_
#define COMPANION_E2EE_CSPLINKRUNTIME_EMBEDDED_MATERIAL_H_

// What the link program carries, fixed at build time, to trust the public Registry before it has
// ever spoken to it: its own artifact trust profile with the build identity and channel it must
// name, and the Registry bootstrap material (the signed service routing manifest, the signed
// Registry trust bundle update and the Registry's endpoint identifier). Nothing is cached: every
// call decodes and verifies the texts again.

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspconnectioninfo/registry_bootstrap_trust.h"
#include "companion-e2ee/csplinkruntime/embedded_texts.h"
#include "companion-e2ee/cspregistryv2/client/public_time_client.h"
#include "streaming-worker/continuous/clock.h"

namespace csplinkruntime {

inline constexpr std::string_view kLinkRole = "tw-link";
inline constexpr std::string_view kMobileRole = "tw-mobile";
inline constexpr size_t kMaxEmbeddedEnvelopeSize = 131072;

struct embeddedDiscovery {
  base::Bytes manifest;
  base::Bytes bundleUpdate;
  base::Bytes endpoint;
};

// One text in its only canonical form, of 1 to `max_size` bytes.
base::Result<base::Bytes> decodeEmbeddedText(std::string_view text, size_t max_size);
base::Result<embeddedDiscovery> decodeEmbeddedDiscovery(std::string_view manifest,
                                                        std::string_view bundle_update,
                                                        std::string_view endpoint);

// The link program's verified artifact profile bytes.
base::Result<base::Bytes> loadEmbeddedLinkProfile();
base::Result<base::Bytes> loadEmbeddedLinkProfileFrom(const embeddedTexts& texts);

// The verified time bootstrap for `role` at `at`: the link program's own profile for "tw-link"
// (whatever `profile` holds), the given Mobile profile for "tw-mobile", and the same Registry
// material for both.
base::Result<cspconnectioninfo::VerifiedRegistryTimeBootstrap> loadEmbeddedRegistryTimeBootstrap(
    std::string_view role, base::ByteSpan profile, continuous::WallTime at);
base::Result<cspconnectioninfo::VerifiedRegistryTimeBootstrap>
loadEmbeddedRegistryTimeBootstrapFrom(const embeddedTexts& texts, std::string_view role,
                                      base::ByteSpan profile, continuous::WallTime at);

// A public Registry time client for "tw-link", before any exchange: the caller refreshes it.
base::Result<std::unique_ptr<cspregistryv2::PublicTimeClient>> NewLinkRegistryTimeClient();
base::Result<std::unique_ptr<cspregistryv2::PublicTimeClient>> newLinkRegistryTimeClientAt(
    continuous::WallTime at);

}  // namespace csplinkruntime

#endif  // COMPANION_E2EE_CSPLINKRUNTIME_EMBEDDED_MATERIAL_H_
