#ifndef COMPANION_E2EE_CSPPRODUCTRELEASE_VERIFY_H_
#define COMPANION_E2EE_CSPPRODUCTRELEASE_VERIFY_H_

#include <array>
#include <span>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspproductrelease/verified.h"

namespace cspproductrelease {

inline constexpr std::string_view kSigningKeyIDLabel = "TW product release key id v1";

// The identifier a claim names its release key by.
base::Result<std::array<uint8_t, kDigestSize>> SigningKeyID(base::ByteSpan public_key);

// Verifies a claim envelope under one Ed25519 release key.
base::Result<Verified> Verify(base::ByteSpan envelope, base::ByteSpan public_key);

// Verifies a claim and binds it to the product and the artifact manifest digest it must name.
base::Result<Verified> VerifyArtifact(base::ByteSpan envelope, base::ByteSpan public_key,
                                      std::string_view product, base::ByteSpan manifest_sha256);

// As VerifyArtifact under a list of manufacturer keys: exactly one key must verify the claim, so a
// key listed twice makes every claim it signed fail.
base::Result<Verified> VerifyArtifactWithKeys(base::ByteSpan envelope,
                                              std::span<const base::Bytes> public_keys,
                                              std::string_view product,
                                              base::ByteSpan manifest_sha256);

}  // namespace cspproductrelease

#endif  // COMPANION_E2EE_CSPPRODUCTRELEASE_VERIFY_H_
