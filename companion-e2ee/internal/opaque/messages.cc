/*
 * Turns the registration and login messages into flat bytes and back. Serialize joins the fields
 * through Concat; Deserialize compares the length with kSize, then walks one FieldReader over the
 * bytes in the same field order. Nothing in the bytes marks where a field starts, so the two
 * methods of a message must change together. A failed length or element check returns the error
 * and drops the half-filled message.
 */
#include "companion-e2ee/internal/opaque/messages.h"

#include <algorithm>

#include "companion-e2ee/internal/opaque/errors.h"
#include "companion-e2ee/internal/opaque/oprf.h"

namespace opaque {
namespace {

// Reads fixed-size fields one after another from a buffer whose total length was checked.
class FieldReader {
 public:
  explicit FieldReader(base::ByteSpan bytes) : rest_(bytes) {}

  // Returns nothing, so it cannot report a short buffer: the fields read must not add up to more
  // than the kSize checked beforehand.
  template <size_t N>
  void Read(std::array<uint8_t, N>& field) {
    std::copy_n(rest_.begin(), N, field.begin());
    rest_ = rest_.subspan(N);
  }
  // Chosen by the field's type, so masking_key is filled without a plain std::array in between.
  template <size_t N>
  void Read(base::SecretArray<N>& field) {
    field = base::SecretArray<N>(rest_.first(N));
    rest_ = rest_.subspan(N);
  }
  // Steps forward only once the element has decoded; on failure the macro returns the error with
  // rest_ still at the refused field.
  base::Status ReadElement(Element& field) {
    TW_ASSIGN_OR_RETURN(field, DeserializeElement(rest_.first(kElementSize)));
    rest_ = rest_.subspan(kElementSize);
    return base::Ok();
  }

 private:
  base::ByteSpan rest_;
};

template <typename Buffer = base::Bytes>
Buffer Concat(std::initializer_list<base::ByteSpan> pieces) {
  Buffer out;
  for (base::ByteSpan piece : pieces) base::Append(out, piece);
  return out;
}

// Demands equality, not a minimum, so trailing bytes are refused too and a message has only one
// accepted length.
base::Status CheckSize(base::ByteSpan bytes, size_t size) {
  if (bytes.size() != size) return base::Fail(ErrDeserialize);
  return base::Ok();
}

}  // namespace

base::Bytes RegistrationRequest::Serialize() const { return Concat({blinded_message}); }

base::Result<RegistrationRequest> RegistrationRequest::Deserialize(base::ByteSpan bytes) {
  TW_RETURN_IF_ERROR(CheckSize(bytes, kSize));
  RegistrationRequest request;
  FieldReader reader(bytes);
  TW_RETURN_IF_ERROR(reader.ReadElement(request.blinded_message));
  return request;
}

base::Bytes RegistrationResponse::Serialize() const {
  return Concat({evaluated_message, server_public_key});
}

base::Result<RegistrationResponse> RegistrationResponse::Deserialize(base::ByteSpan bytes) {
  TW_RETURN_IF_ERROR(CheckSize(bytes, kSize));
  RegistrationResponse response;
  FieldReader reader(bytes);
  TW_RETURN_IF_ERROR(reader.ReadElement(response.evaluated_message));
  TW_RETURN_IF_ERROR(reader.ReadElement(response.server_public_key));
  return response;
}

base::SecureBytes RegistrationRecord::Serialize() const {
  return Concat<base::SecureBytes>(
      {client_public_key, masking_key, envelope.nonce, envelope.auth_tag});
}

// Of the 192 bytes only the first 32 are checked as a group element. The masking key, nonce and
// tag take any value, so a record with an all-zero envelope parses.
base::Result<RegistrationRecord> RegistrationRecord::Deserialize(base::ByteSpan bytes) {
  TW_RETURN_IF_ERROR(CheckSize(bytes, kSize));
  RegistrationRecord record;
  FieldReader reader(bytes);
  TW_RETURN_IF_ERROR(reader.ReadElement(record.client_public_key));
  reader.Read(record.masking_key);
  reader.Read(record.envelope.nonce);
  reader.Read(record.envelope.auth_tag);
  return record;
}

base::Bytes KE1::Serialize() const {
  return Concat({credential_request.blinded_message, auth_request.client_nonce,
                 auth_request.client_public_keyshare});
}

base::Result<KE1> KE1::Deserialize(base::ByteSpan bytes) {
  TW_RETURN_IF_ERROR(CheckSize(bytes, kSize));
  KE1 ke1;
  FieldReader reader(bytes);
  TW_RETURN_IF_ERROR(reader.ReadElement(ke1.credential_request.blinded_message));
  reader.Read(ke1.auth_request.client_nonce);
  TW_RETURN_IF_ERROR(reader.ReadElement(ke1.auth_request.client_public_keyshare));
  return ke1;
}

// Writes the same three fields in the same order as the start of KE2::Serialize; a change of order
// here must be made there too.
base::Bytes CredentialResponse::Serialize() const {
  return Concat({evaluated_message, masking_nonce, masked_response});
}

base::Bytes KE2::Serialize() const {
  return Concat({credential_response.evaluated_message, credential_response.masking_nonce,
                 credential_response.masked_response, auth_response.server_nonce,
                 auth_response.server_public_keyshare, auth_response.server_mac});
}

base::Result<KE2> KE2::Deserialize(base::ByteSpan bytes) {
  TW_RETURN_IF_ERROR(CheckSize(bytes, kSize));
  KE2 ke2;
  FieldReader reader(bytes);
  TW_RETURN_IF_ERROR(reader.ReadElement(ke2.credential_response.evaluated_message));
  reader.Read(ke2.credential_response.masking_nonce);
  reader.Read(ke2.credential_response.masked_response);
  // Starts at byte 192, after 32 + 32 + 128. The keyshare follows at 224 and the MAC at 256,
  // ending at 320.
  reader.Read(ke2.auth_response.server_nonce);
  TW_RETURN_IF_ERROR(reader.ReadElement(ke2.auth_response.server_public_keyshare));
  reader.Read(ke2.auth_response.server_mac);
  return ke2;
}

base::Bytes KE3::Serialize() const { return Concat({client_mac}); }

// With no group element inside, length is the only ground for refusal: a wrong MAC still parses.
base::Result<KE3> KE3::Deserialize(base::ByteSpan bytes) {
  TW_RETURN_IF_ERROR(CheckSize(bytes, kSize));
  KE3 ke3;
  FieldReader reader(bytes);
  reader.Read(ke3.client_mac);
  return ke3;
}

}  // namespace opaque
