/*
 * Turns a participant into its JSON hand-off by copying it into private record types whose member
 * tables name the keys. The record becomes a tree and the tree becomes text, and both
 * intermediates are wiped on the way out. Printing takes a separate path that yields only the
 * fixed text.
 */
#include "streaming-worker/icehandoff/participant.h"

#include "base/encoding.h"
#include "base/jsonrecord/tree.h"

namespace icehandoff {
namespace {

struct anchorRecord {
  int64_t registry_unix_ns = 0;
  int64_t continuous_ns = 0;
  int64_t valid_for_ns = 0;

  using Anchor = continuous::OwnedTimeAnchor;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member(Anchor::kRegistryUnixNSKey, &anchorRecord::registry_unix_ns),
      jsonrecord::Member(Anchor::kContinuousNSKey, &anchorRecord::continuous_ns),
      jsonrecord::Member(Anchor::kValidForNSKey, &anchorRecord::valid_for_ns),
  };
};

struct participantRecord {
  std::string mode;
  jsonrecord::Raw credentials;
  anchorRecord time;
  std::string roots_pem;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("mode", &participantRecord::mode),
      jsonrecord::Member("credentials", &participantRecord::credentials),
      jsonrecord::Member("time", &participantRecord::time),
      jsonrecord::Member("roots_pem", &participantRecord::roots_pem, jsonrecord::kOmitEmpty),
  };

  // Wiping in the destructor covers an exception thrown while encoding as well as the normal
  // return.
  ~participantRecord() { base::Wipe(credentials.text); }
};

}  // namespace

std::string Participant::JSON() const {
  participantRecord record;
  record.mode = Mode;
  record.credentials.text = CredentialsJSON;
  // Filled by position, so the order here must match the declaration order in anchorRecord; all
  // three are integers, and a swap would still compile.
  record.time = {Time.RegistryUnixNS, Time.ContinuousNS, Time.ValidForNS};
  // Without roots the field stays empty and kOmitEmpty leaves the key out of the object.
  if (!RootsPEM.empty()) record.roots_pem = base::Base64Encode(RootsPEM);
  // Through a tree that can be wiped, so that no copy of the password is left behind.
  jsonrecord::Tree tree = jsonrecord::ToTree(record);
  std::string encoded = jsonrecord::Encode(tree);
  jsonrecord::WipeTree(tree);
  return encoded;
}

std::ostream& operator<<(std::ostream& out, const Participant& participant) {
  return out << participant.String();
}

void PrintTo(const Participant& participant, std::ostream* out) { *out << participant; }

}  // namespace icehandoff
