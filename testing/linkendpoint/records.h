/*
 * Pairs plain structs with the jsonrecord tables that give each field its JSON name and say
 * whether it is left out when empty. A field travels only if its struct's kMembers lists it, so a
 * new one needs both a declaration and an entry. Records build on each other: BindingRecord nests
 * a whole OfferRecord, and InnerRecord repeats several members of the FrameRecord. Nothing here
 * validates values; that is left to the code that fills or reads the records.
 */
#ifndef TESTING_LINKENDPOINT_RECORDS_H_
#define TESTING_LINKENDPOINT_RECORDS_H_

// The endpoint's own declarations of what it sends and reads, member for member as the session
// protocol lays them out.

#include <cstdint>
#include <string>
#include <vector>

#include "base/jsonrecord/record.h"

namespace linkendpoint {

// Only product_release and session_lifetime_ms may be absent. The other members are written even
// at zero or empty, so a password_generation of 0 still appears in the JSON.
struct OfferRecord {
  // Starts at 0, not at a usable default as in DescriptorRecord, so whoever builds an offer has to
  // set it.
  int64_t version = 0;
  std::string profile;
  std::string suite;
  std::string session_id;
  std::string credential_id;
  uint64_t password_generation = 0;
  uint64_t native_sequence_base = 0;
  std::string server_nonce;
  std::string companion_key_id;
  std::vector<std::string> capability_categories;
  std::string product_release;
  // A number of milliseconds since the Unix epoch, whereas DescriptorRecord states its expiry as a
  // string.
  int64_t expires_at_unix_ms = 0;
  int64_t session_lifetime_ms = 0;
  std::string endpoint_type;
  std::string endpoint_id;
  std::string locator;
  std::string relay_realm_digest;
  std::string route_binding;

  using T = OfferRecord;
  // The entries follow the protocol's layout, not merely the struct's; keep their order when
  // editing, since BindingRecord embeds this table's output too.
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("version", &T::version),
      jsonrecord::Member("profile", &T::profile),
      jsonrecord::Member("suite", &T::suite),
      jsonrecord::Member("session_id", &T::session_id),
      jsonrecord::Member("credential_id", &T::credential_id),
      jsonrecord::Member("password_generation", &T::password_generation),
      jsonrecord::Member("native_sequence_base", &T::native_sequence_base),
      jsonrecord::Member("server_nonce", &T::server_nonce),
      jsonrecord::Member("companion_key_id", &T::companion_key_id),
      jsonrecord::Member("capability_categories", &T::capability_categories),
      jsonrecord::Member("product_release", &T::product_release, jsonrecord::kOmitEmpty),
      jsonrecord::Member("expires_at_unix_ms", &T::expires_at_unix_ms),
      jsonrecord::Member("session_lifetime_ms", &T::session_lifetime_ms, jsonrecord::kOmitEmpty),
      jsonrecord::Member("endpoint_type", &T::endpoint_type),
      jsonrecord::Member("endpoint_id", &T::endpoint_id),
      jsonrecord::Member("locator", &T::locator),
      jsonrecord::Member("relay_realm_digest", &T::relay_realm_digest),
      jsonrecord::Member("route_binding", &T::route_binding),
  };
};

// The nested offer keeps its own omission rules, so an empty product_release is missing inside
// `offer` here just as it is in an offer written alone.
struct BindingRecord {
  OfferRecord offer;
  std::string client_nonce;
  // Named apart from the offer's product_release, so that the two sides' releases stay distinct
  // within one record. It is left out when empty.
  std::string client_product_release;

  using T = BindingRecord;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("offer", &T::offer),
      jsonrecord::Member("client_nonce", &T::client_nonce),
      jsonrecord::Member("client_product_release", &T::client_product_release,
                         jsonrecord::kOmitEmpty),
  };
};

// The nonce and ke1 are written even when empty; only a missing release changes the set of
// members.
struct HelloRecord {
  std::string client_nonce;
  std::string ke1;
  std::string product_release;

  using T = HelloRecord;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("client_nonce", &T::client_nonce),
      jsonrecord::Member("ke1", &T::ke1),
      jsonrecord::Member("product_release", &T::product_release, jsonrecord::kOmitEmpty),
  };
};

// Written as an object with one member, {"ke2":"..."}, not as a bare string.
struct KE2Record {
  std::string ke2;
  static constexpr jsonrecord::Members kMembers{jsonrecord::Member("ke2", &KE2Record::ke2)};
};

struct KE3Record {
  std::string ke3;
  static constexpr jsonrecord::Members kMembers{jsonrecord::Member("ke3", &KE3Record::ke3)};
};

// A secure frame; its first nine members are the associated data, written alone while the
// ciphertext is empty.
struct FrameRecord {
  // The version through ciphertext_length form the associated data, so altering one of them after
  // sealing makes authenticated decryption fail. Both sides must produce the same bytes for them.
  int64_t version = 0;
  std::string profile;
  std::string session_id;
  std::string request_id;
  std::string direction;
  uint64_t sequence = 0;
  std::string category;
  int64_t deadline_unix_ms = 0;
  // Has no kOmitEmpty and belongs to the associated data, so it must hold the final length before
  // that data is written, while `ciphertext` itself is still empty.
  int64_t ciphertext_length = 0;
  std::string ciphertext;

  using T = FrameRecord;
  // `ciphertext` has to stay the only member that can be left out. With it empty the record writes
  // nine members, with it filled ten; omitting another one at zero, such as the first `sequence`,
  // would change the associated data.
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("version", &T::version),
      jsonrecord::Member("profile", &T::profile),
      jsonrecord::Member("session_id", &T::session_id),
      jsonrecord::Member("request_id", &T::request_id),
      jsonrecord::Member("direction", &T::direction),
      jsonrecord::Member("sequence", &T::sequence),
      jsonrecord::Member("category", &T::category),
      jsonrecord::Member("deadline_unix_ms", &T::deadline_unix_ms),
      jsonrecord::Member("ciphertext_length", &T::ciphertext_length),
      jsonrecord::Member("ciphertext", &T::ciphertext, jsonrecord::kOmitEmpty),
  };
};

// Repeats the version, profile, session, request, category and deadline of a frame, but has no
// direction or sequence; those two exist only in FrameRecord.
struct InnerRecord {
  int64_t version = 0;
  std::string profile;
  std::string session_id;
  std::string request_id;
  std::string category;
  int64_t deadline_unix_ms = 0;
  std::string type;
  // JSON text carried as it stands. It has no kOmitEmpty, unlike the `result` of a stream
  // response, so it is a member of every inner record.
  jsonrecord::Verbatim companion_message;

  using T = InnerRecord;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("version", &T::version),
      jsonrecord::Member("profile", &T::profile),
      jsonrecord::Member("session_id", &T::session_id),
      jsonrecord::Member("request_id", &T::request_id),
      jsonrecord::Member("category", &T::category),
      jsonrecord::Member("deadline_unix_ms", &T::deadline_unix_ms),
      jsonrecord::Member("type", &T::type),
      jsonrecord::Member("companion_message", &T::companion_message),
  };
};

// A default-constructed descriptor already has its version, profile and grant version. Four
// members disappear when empty: computer_id, route_handle, route_mode and credential_kind.
struct DescriptorRecord {
  int64_t version = 1;
  std::string profile = "companion_e2ee_v1";
  std::string endpoint_type;
  std::string endpoint_id;
  std::string computer_id;
  std::string session_id;
  std::string relay_address;
  std::string route_handle;
  std::string route_mode;
  std::string expires_at;
  int64_t grant_version = 1;
  // Same type as the offer's member of this name, and likewise written when it is 0.
  uint64_t password_generation = 0;
  std::string credential_kind;

  using T = DescriptorRecord;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("version", &T::version),
      jsonrecord::Member("profile", &T::profile),
      jsonrecord::Member("endpoint_type", &T::endpoint_type),
      jsonrecord::Member("endpoint_id", &T::endpoint_id),
      jsonrecord::Member("computer_id", &T::computer_id, jsonrecord::kOmitEmpty),
      jsonrecord::Member("session_id", &T::session_id),
      jsonrecord::Member("relay_address", &T::relay_address),
      jsonrecord::Member("route_handle", &T::route_handle, jsonrecord::kOmitEmpty),
      jsonrecord::Member("route_mode", &T::route_mode, jsonrecord::kOmitEmpty),
      jsonrecord::Member("expires_at", &T::expires_at),
      jsonrecord::Member("grant_version", &T::grant_version),
      jsonrecord::Member("password_generation", &T::password_generation),
      jsonrecord::Member("credential_kind", &T::credential_kind, jsonrecord::kOmitEmpty),
  };
};

}  // namespace linkendpoint

#endif  // TESTING_LINKENDPOINT_RECORDS_H_
