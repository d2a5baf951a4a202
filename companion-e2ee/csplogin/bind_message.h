#ifndef COMPANION_E2EE_CSPLOGIN_BIND_MESSAGE_H_
#define COMPANION_E2EE_CSPLOGIN_BIND_MESSAGE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspjoin/confirmation.h"
#include "companion-e2ee/csplogin/login_profile.h"
#include "companion-e2ee/cspwire/cbor.h"

namespace csplogin {

inline constexpr std::string_view kPopLabel = "TW link_login_v1 PoP";
inline constexpr std::string_view kAgentBindKind = "agent_login_bind";
inline constexpr std::string_view kCompanionBindKind = "companion_login_bind";

inline const base::Error& ErrPopInputs = base::Sentinel("bounded login PoP inputs required");
inline const base::Error& ErrBindRejected = base::Sentinel("login PoP bind rejected");
inline const base::Error& ErrPopSignature = base::Sentinel("login PoP signature rejected");

// Each side's proof, over the secure channel, that it holds its identity key: an Ed25519
// signature over the PoP label, the role name and the login transcript hash T. The record is the
// join's bind record, under the login's profile, suite and kinds.
using BindMessage = cspjoin::BindMessage;

// The bind message of `role`, signed with that side's 64-byte Ed25519 private key.
base::Result<base::Bytes> EncodeBind(Role role, base::ByteSpan transcript_hash,
                                     base::ByteSpan private_key);
// Checks the bind message of the signer's `role` against T and the signer's 32-byte key.
base::Status VerifyBind(Role role, base::ByteSpan message, base::ByteSpan transcript_hash,
                        base::ByteSpan public_key);

}  // namespace csplogin

#endif  // COMPANION_E2EE_CSPLOGIN_BIND_MESSAGE_H_
