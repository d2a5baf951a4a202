#ifndef STREAMING_WORKER_ICEHANDOFF_PARTICIPANT_H_
#define STREAMING_WORKER_ICEHANDOFF_PARTICIPANT_H_

// What the link program hands the stream receiver so that it can reach a TURN relay: the
// credentials, the ICE policy mode, extra trusted roots, and an owned-time anchor by which the
// receiver measures the credentials' lifetime on its own continuous clock.

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/jsonrecord/record.h"
#include "streaming-worker/continuous/owned_time_anchor.h"

namespace icehandoff {

// The ICE policy modes, exactly these texts.
inline constexpr std::array<std::string_view, 5> kModes = {"auto", "auto-udp", "relay-tcp",
                                                           "relay-tls", "relay-udp"};

// The TURN credentials as the participant embeds them. Holds a password: wiped when it goes.
struct Credentials {
  std::string NodeID;
  std::vector<std::string> URLs;
  std::string Username;
  std::string Password;
  int64_t ExpiresAtSeconds = 0;
  int64_t RenewAfterSeconds = 0;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("node_id", &Credentials::NodeID),
      jsonrecord::Member("urls", &Credentials::URLs),
      jsonrecord::Member("username", &Credentials::Username),
      jsonrecord::Member("password", &Credentials::Password),
      jsonrecord::Member("expires_at_seconds", &Credentials::ExpiresAtSeconds),
      jsonrecord::Member("renew_after_seconds", &Credentials::RenewAfterSeconds),
  };

  Credentials() = default;
  Credentials(const Credentials&) = default;
  Credentials& operator=(const Credentials&) = default;
  ~Credentials() { base::Wipe(Password); }
};

// One hand-off to the stream receiver. It holds a password, so every way of printing it gives
// the fixed text of String(); the credential bytes are wiped when it goes or when WipeCredentials
// is called.
class Participant {
 public:
  Participant() = default;
  Participant(std::string mode, std::string credentials, continuous::OwnedTimeAnchor time,
              base::Bytes roots_pem)
      : Mode(std::move(mode)),
        CredentialsJSON(std::move(credentials)),
        Time(time),
        RootsPEM(std::move(roots_pem)) {}
  Participant(const Participant&) = default;
  Participant& operator=(const Participant&) = default;
  ~Participant() { WipeCredentials(); }

  static constexpr std::string_view kPrinted = "[private owned ICE participant]";

  std::string Mode;
  std::string CredentialsJSON;  // the encoded credentials, embedded as they are
  continuous::OwnedTimeAnchor Time;
  base::Bytes RootsPEM;  // empty when there are none

  // The JSON object: "mode", "credentials", "time" and, with roots, "roots_pem" (standard padded
  // base64). It carries the password: the caller wipes it.
  std::string JSON() const;
  void WipeCredentials() { base::Wipe(CredentialsJSON); }

  std::string String() const { return std::string(kPrinted); }
  std::string DebugString() const { return String(); }
};

std::ostream& operator<<(std::ostream& out, const Participant& participant);
// What test frameworks print.
void PrintTo(const Participant& participant, std::ostream* out);

}  // namespace icehandoff

#endif  // STREAMING_WORKER_ICEHANDOFF_PARTICIPANT_H_
