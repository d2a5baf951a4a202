/*
 * Implements the registration exchange on top of the OPRF. The client blinds its password into a
 * request, the server multiplies that by the credential's OPRF key, and the client removes the
 * blind and turns the output into a record and an export key. The final step needs the same
 * password and blind as the request, and nothing here stores them in between. CreateFakeRecord
 * stands apart from this flow and fills a record from random data.
 */
#include "companion-e2ee/internal/opaque/registration.h"

#include "base/primitives/ristretto255.h"
#include "companion-e2ee/internal/opaque/envelope.h"
#include "companion-e2ee/internal/opaque/errors.h"
#include "companion-e2ee/internal/opaque/oprf.h"

namespace opaque {
namespace {

// A blind that comes back from storage must still be a canonical non-zero scalar.
base::Status CheckBlind(const Scalar& blind) {
  // DeserializeScalar accepts zero, hence the second test. Both cases become ErrBlind, so a caller
  // does not see ErrDeserialize for a bad blind.
  if (!DeserializeScalar(blind) || IsZero(blind)) return base::Fail(ErrBlind);
  return base::Ok();
}

}  // namespace

base::Result<RegistrationStart> CreateRegistrationRequest(const Configuration& config,
                                                          base::ByteSpan password,
                                                          base::RandomSource& random) {
  TW_RETURN_IF_ERROR(config.Validate());
  RegistrationStart start;
  TW_ASSIGN_OR_RETURN(start.blind, RandomScalar(random));
  // The Scalar argument selects the overload below, so a fresh blind and a stored one take the
  // same path. The blind must be drawn before this line reads it.
  TW_ASSIGN_OR_RETURN(start.request, CreateRegistrationRequest(config, password, start.blind));
  return start;
}

base::Result<RegistrationRequest> CreateRegistrationRequest(const Configuration& config,
                                                            base::ByteSpan password,
                                                            const Scalar& blind) {
  TW_RETURN_IF_ERROR(config.Validate());
  // Blind itself refuses only zero; the check for a canonical encoding happens here.
  TW_RETURN_IF_ERROR(CheckBlind(blind));
  RegistrationRequest request;
  TW_ASSIGN_OR_RETURN(request.blinded_message, Blind(password, blind));
  return request;
}

base::Result<RegistrationResponse> CreateRegistrationResponse(
    const Configuration& config, const ServerSetup& setup, const RegistrationRequest& request,
    base::ByteSpan credential_identifier) {
  TW_RETURN_IF_ERROR(config.Validate());
  // The key depends on the identifier, so a later login has to use the same identifier to reach
  // the same OPRF output.
  TW_ASSIGN_OR_RETURN(Scalar oprf_key, setup.OprfKey(credential_identifier));
  RegistrationResponse response;
  TW_ASSIGN_OR_RETURN(response.evaluated_message, BlindEvaluate(oprf_key, request.blinded_message));
  response.server_public_key = setup.public_key();
  return response;
}

base::Result<RegistrationResult> FinalizeRegistrationRequest(
    const Configuration& config, base::ByteSpan password, const Scalar& blind,
    const RegistrationResponse& response, base::ByteSpan server_identity,
    base::ByteSpan client_identity, base::RandomSource& random) {
  TW_RETURN_IF_ERROR(config.Validate());
  TW_RETURN_IF_ERROR(CheckBlind(blind));
  TW_ASSIGN_OR_RETURN(Element server_public_key, DeserializeElement(response.server_public_key));
  // The inverse of the blind cancels it. With input element P, blind 5 and OPRF key 3, the request
  // is 5P, the response 15P, and unblinding gives 3P, the same for every blind. A password other
  // than the one in the request causes no error here, only a different output.
  TW_ASSIGN_OR_RETURN(SecretDigest oprf_output,
                      Finalize(password, blind, response.evaluated_message));
  TW_ASSIGN_OR_RETURN(SecretDigest randomized_password, RandomizedPassword(config, oprf_output));
  Nonce envelope_nonce;
  TW_RETURN_IF_ERROR(random.Fill(envelope_nonce));
  TW_ASSIGN_OR_RETURN(StoreResult stored, Store(randomized_password, server_public_key,
                                                server_identity, client_identity, envelope_nonce));
  RegistrationResult result;
  // The export key stays outside the record, because the record is the part meant for the server.
  result.record.client_public_key = stored.client_public_key;
  result.record.masking_key = stored.masking_key;
  result.record.envelope = stored.envelope;
  result.export_key = stored.export_key;
  return result;
}

base::Result<RegistrationRecord> CreateFakeRecord(base::RandomSource& random) {
  // The private key is local to this function and is not returned, so the caller gets no key that
  // matches the record.
  TW_ASSIGN_OR_RETURN(Scalar private_key, RandomScalar(random));
  auto public_key = primitives::RistrettoScalarMultBase(private_key);
  if (!public_key) return base::Fail(ErrDeriveKeyPair);
  RegistrationRecord record;
  record.client_public_key = *public_key;
  TW_RETURN_IF_ERROR(random.Fill(record.masking_key.span()));
  return record;
}

}  // namespace opaque
