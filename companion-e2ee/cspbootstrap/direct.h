#ifndef COMPANION_E2EE_CSPBOOTSTRAP_DIRECT_H_
#define COMPANION_E2EE_CSPBOOTSTRAP_DIRECT_H_

// The LAN bootstrap: a direct TCP connection to a Companion on the local network, the same
// password-authenticated exchange as through a relay, and sealed in its reply the Companion's
// public identity binding and its UTC time. No Registry, relay or stored connection information
// takes part, so the handshake is the only proof of the Companion and its time the only time; the
// same TCP connection then carries the Join as a raw byte stream.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/random.h"
#include "base/result.h"
#include "companion-e2ee/cspbootstrap/direct_time_reference.h"
#include "companion-e2ee/cspcarrier/connection.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/cspproductadmission/admission.h"
#include "companion-e2ee/e2ee/binding.h"
#include "companion-e2ee/e2ee/opaque.h"

namespace cspbootstrap {

inline const base::Error& ErrDirectUnavailable =
    base::Sentinel("direct Link bootstrap unavailable");
inline const base::Error& ErrDirectOffer = base::Sentinel("direct Companion offer rejected");
inline const base::Error& ErrDirectRequest = base::Sentinel("direct Companion request unavailable");
inline const base::Error& ErrDirectResponse = base::Sentinel("direct Companion response rejected");
inline const base::Error& ErrDirectIdentity = base::Sentinel("direct Companion identity rejected");

struct DirectConfig {
  std::string Address;
  std::string ComputerID;
  base::Bytes Password;
  cspproductadmission::Admission Admission;
  // Called once the Companion's identity and time are verified, before the stream is handed over.
  std::function<base::Status(std::shared_ptr<DirectTimeReference>)> OnTimeReference;
  // The system's own unless a test steps the clocks, makes the key stretching cheap or fixes the
  // random source; the continuous clock anchors the time reference and bounds the exchange.
  e2ee::HandshakeOptions Handshake;
  base::RandomSource* Random = nullptr;
};

struct DirectResult {
  // Reads first what the bootstrap had buffered, then the TCP connection; closing it closes the
  // connection.
  cspcarrier::ConnectionPtr Stream;
  cspidentity::Binding Companion;
};

cspcarrier::Task<base::Result<DirectResult>> FetchDirect(const base::Context& ctx,
                                                         const DirectConfig& config);

// A TCP connection to a LAN address host:port: an IP address as written, or the first address
// the system resolves a host name to. No time-out of its own; the context bounds it.
cspcarrier::Task<base::Result<cspcarrier::ConnectionPtr>> DialDirect(const base::Context& ctx,
                                                                     std::string address);

struct DirectBinding {
  std::string ComputerID;
  e2ee::OfferBinding Binding;
};
// The LAN offer binding both sides derive from the Computer ID and the password.
base::Result<DirectBinding> directBinding(std::string_view computer_id, base::ByteSpan password);

// The LAN reply plaintext as the Companion's binding and its time, in Unix milliseconds, with the
// end of the Companion's validity for it; null for a record that cannot be read or is too long.
struct DecodedDirectReply {
  cspidentity::Binding Companion;
  int64_t UTCUnixMS = 0;
  int64_t ExpiresUnixMS = 0;
};
base::Result<DecodedDirectReply> decodeDirectReply(std::string_view plaintext);

}  // namespace cspbootstrap

#endif  // COMPANION_E2EE_CSPBOOTSTRAP_DIRECT_H_
