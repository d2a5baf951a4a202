/*
 * Builds the OPAQUE configuration for a context of 1 to 2048 bytes with identity key stretching,
 * and hands it out only after it has survived a round trip through its serialised form.
 */
#include "companion-e2ee/cspopaque/configuration.h"

#include "companion-e2ee/cspopaque/binding.h"

namespace cspopaque {

namespace {

// Six algorithm identifiers and the context's two-byte length.
constexpr size_t kSerialisationOverhead = 8;

}  // namespace

base::Result<opaque::Configuration> Configuration(base::ByteSpan context) {
  if (context.empty() || context.size() > kMaxContextSize) return base::Fail(ErrContextBounds);
  auto config = opaque::Configuration::Create(opaque::KeyStretching::Identity(), context);
  if (!config) return base::Fail(ErrConfigurationSelfCheck);
  const base::Bytes serialised = config->Serialize();
  auto parsed = opaque::Configuration::Parse(serialised);
  // The length is checked as well: a 2048-byte context must serialise to 2056 bytes.
  if (!parsed || !(*parsed == *config) ||
      serialised.size() != context.size() + kSerialisationOverhead) {
    return base::Fail(ErrConfigurationSelfCheck);
  }
  return config;
}

}  // namespace cspopaque
