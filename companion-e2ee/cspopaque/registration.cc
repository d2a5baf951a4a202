/*
 * Performs the two client steps of an OPAQUE registration without keeping anything between them.
 * The request step blinds the credential and hands the blind back; the finalising step takes both
 * again, with the peer's response, and yields the record and export key. Each step rebuilds the
 * engine configuration from the binding, so the caller passes the same binding to both.
 */
#include "companion-e2ee/cspopaque/registration.h"

#include <algorithm>

#include "companion-e2ee/cspopaque/configuration.h"
#include "companion-e2ee/internal/opaque/oprf.h"
#include "companion-e2ee/internal/opaque/registration.h"

namespace cspopaque {

namespace {

// Folds a failed decoding and a zero scalar into one error. Zero has no inverse, so nothing
// blinded with it could be unblinded, and it would map every credential to the same point.
base::Result<opaque::Scalar> DecodeBlind(base::ByteSpan blind) {
  auto scalar = opaque::DeserializeScalar(blind);
  if (!scalar || opaque::IsZero(*scalar)) return base::Fail(ErrPreparedBlind);
  return scalar;
}

}  // namespace

base::Result<PreparedRegistrationRequest> RegistrationRequestPrepared(base::ByteSpan credential,
                                                                      base::ByteSpan blind,
                                                                      const Binding& binding,
                                                                      base::RandomSource& random) {
  // A 16-byte blind stops here, while 32 bytes that are no usable scalar get as far as DecodeBlind
  // and its own error.
  if (!binding.Validate() || credential.size() != kCredentialSize ||
      (!blind.empty() && blind.size() != kBlindSize)) {
    return base::Fail(ErrPreparedRequest);
  }
  TW_ASSIGN_OR_RETURN(opaque::Configuration config, Configuration(binding.Context));
  opaque::Scalar scalar;
  if (blind.empty()) {
    TW_ASSIGN_OR_RETURN(scalar, opaque::RandomScalar(random));
  } else {
    TW_ASSIGN_OR_RETURN(scalar, DecodeBlind(blind));
  }
  TW_ASSIGN_OR_RETURN(opaque::RegistrationRequest request,
                      opaque::CreateRegistrationRequest(config, credential, scalar));
  PreparedRegistrationRequest out;
  out.Request = request.Serialize();
  std::copy_n(scalar.data(), kBlindSize, out.Blind.data());
  if (out.Request.size() != kRegistrationRequestSize || scalar.size() != kBlindSize) {
    return base::Fail(ErrPreparedOutput);
  }
  return out;
}

base::Result<FinalizedRegistration> RegistrationFinalizePrepared(base::ByteSpan response,
                                                                 base::ByteSpan credential,
                                                                 base::ByteSpan blind,
                                                                 const Binding& binding,
                                                                 base::RandomSource& random) {
  // An empty blind is an error here and not a wish for a fresh one: the response can only be
  // unblinded with the scalar that made the request.
  if (!binding.Validate() || response.size() != kRegistrationResponseSize ||
      credential.size() != kCredentialSize || blind.size() != kBlindSize) {
    return base::Fail(ErrPreparedFinalization);
  }
  TW_ASSIGN_OR_RETURN(opaque::Configuration config, Configuration(binding.Context));
  TW_ASSIGN_OR_RETURN(opaque::Scalar scalar, DecodeBlind(blind));
  TW_ASSIGN_OR_RETURN(opaque::RegistrationResponse parsed,
                      opaque::RegistrationResponse::Deserialize(response));
  // The server identity goes before the client identity, the reverse of GenerateKE3 in the login
  // client. Both are byte strings, so a swap would still compile.
  TW_ASSIGN_OR_RETURN(
      opaque::RegistrationResult result,
      opaque::FinalizeRegistrationRequest(config, credential, scalar, parsed,
                                          binding.ServerIdentity, binding.ClientIdentity, random));
  FinalizedRegistration out;
  out.Record = result.record.Serialize();
  if (out.Record.size() != kRegistrationRecordSize || result.export_key.size() != kExportKeySize) {
    return base::Fail(ErrPreparedOutput);
  }
  out.ExportKey = result.export_key;
  return out;
}

}  // namespace cspopaque
