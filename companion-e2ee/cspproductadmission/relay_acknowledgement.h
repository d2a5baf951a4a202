#ifndef COMPANION_E2EE_CSPPRODUCTADMISSION_RELAY_ACKNOWLEDGEMENT_H_
#define COMPANION_E2EE_CSPPRODUCTADMISSION_RELAY_ACKNOWLEDGEMENT_H_

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"

// The Relay's acknowledgement line: "OK", a space, the Relay's claim as unpadded base64url and a
// line feed; in its bound form a Registry signature follows the claim, tying it to one
// registration. These are the Relay's own side (checking its configured line, binding it); the
// product checking a Relay verifies lines through its `Admission`.
namespace cspproductadmission {

inline constexpr std::string_view kRegistrationBindingLabel =
    "TW Relay product registration binding v1";
inline constexpr size_t kMinPlainAcknowledgement = 5;
inline constexpr size_t kMaxPlainAcknowledgement = 12288;
inline constexpr size_t kMinBoundAcknowledgement = 7;
inline constexpr size_t kMaxBoundAcknowledgement = 12416;
// Decoded claim envelopes from peers.
inline constexpr size_t kMaxRemoteEnvelope = 8192;

inline const base::Error& ErrAcknowledgementRejected =
    base::Sentinel("product acknowledgement rejected");
inline const base::Error& ErrRelayBindingRejected =
    base::Sentinel("Relay product binding rejected");
inline const base::Error& ErrBoundAcknowledgementRejected =
    base::Sentinel("bound Relay product acknowledgement rejected");
inline const base::Error& ErrBoundAcknowledgementUnavailable =
    base::Sentinel("bound Relay product acknowledgement unavailable");

// The Registry's signature over a 32-byte registration binding.
using AcknowledgementSigner = std::function<base::Result<base::Bytes>(base::ByteSpan binding)>;

// The claim text of a plain acknowledgement line.
base::Result<std::string> AcknowledgementEnvelope(base::ByteSpan acknowledgement);

// The 32-byte binding of a Relay claim (as text) to a registration's context digest.
base::Result<std::array<uint8_t, 32>> relayAcknowledgementBinding(std::string_view envelope_text,
                                                                  base::ByteSpan context_digest);

// A plain acknowledgement turned into its bound form, the signature made by `sign`.
base::Result<base::Bytes> BindRelayAcknowledgement(base::ByteSpan acknowledgement,
                                                   const AcknowledgementSigner& sign,
                                                   base::ByteSpan context_digest);

struct BoundAcknowledgement {
  std::string envelope_text;
  base::SecretArray<64> signature;
};

// Splits a bound acknowledgement line into the claim text and the decoded signature.
base::Result<BoundAcknowledgement> parseBoundRelayAcknowledgement(base::ByteSpan acknowledgement);

}  // namespace cspproductadmission

#endif  // COMPANION_E2EE_CSPPRODUCTADMISSION_RELAY_ACKNOWLEDGEMENT_H_
