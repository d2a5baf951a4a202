// Feeds arbitrary bytes to what the relay server reads of a relay v2 registration: the line and
// its route, the post-join registration object, and the ticket bodies an authority could admit,
// from which the pair handles and the waiting wire are made. Nothing may crash; a route that is
// taken is 32 bytes that are not all zero and re-encode to the field; a waiting wire begins with
// its waiting line.

#include <cstdlib>
#include <string>

#include "base/encoding.h"
#include "companion-e2ee/cspregistryv2/post_join_registration.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/internal/relaywire/relay_v2.h"
#include "companion-e2ee/internal/relaywire/wire.h"
#include "companion-e2ee/internetrelay/relay_v2.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 24576) return 0;
  const base::ByteSpan input(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      const std::string_view line = relaywire::TrimLine(base::AsText(input));
      const auto fields = relaywire::SplitFields(line);
      if (fields.size() == 4) {
        if (auto route = relaywire::decodeRelayV2Route(fields[3])) {
          if (base::AllZero(*route) || base::Base64UrlEncode(*route) != fields[3]) std::abort();
        }
      }
      (void)relaywire::relayV2Transcript(line, {input});
      break;
    }
    case 1:
      if (auto r = cspregistryv2::DecodePostJoinRelayRegistration(input)) {
        if (r->CapabilitySHA256.size() != 32 || r->RetryReleaseSHA256.size() != 32) std::abort();
      }
      break;
    case 2: {
      cspregistryv2::PostJoinRelayTicketBody body;
      if (!cspwire::UnmarshalExact(input, body)) break;
      (void)internetrelay::postJoinRelayV2PairHandle(body);
      for (const std::string_view ack : {"OK\n", "OK abc\n", "OK abc def\n", "NO\n"}) {
        auto wire = internetrelay::postJoinRelayV2WaitingWire(body.ExpiresAtMS, body.IssuedAtMS,
                                                              base::AsBytes(ack), body);
        if (wire && !base::AsText(*wire).starts_with("WAITING")) std::abort();
      }
      break;
    }
    case 3: {
      cspregistryv2::RelayRegistrationTicketBody body;
      if (!cspwire::UnmarshalExact(input, body)) break;
      auto handle = internetrelay::initialRelayV2PairHandle(body);
      if (handle && handle->size() != 46) std::abort();
      break;
    }
  }
  return 0;
}
