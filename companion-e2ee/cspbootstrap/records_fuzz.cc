// Reads arbitrary text as the three records a Companion sends in a bootstrap: the offer, the
// relay reply plaintext and the LAN reply record. A reply that decodes carries a well-formed copy
// text; a LAN record that decodes was within its bound; an offer that matches is the bootstrap's.

#include <cstdlib>

#include "base/jsonrecord/record.h"
#include "companion-e2ee/cspbootstrap/bootstrap.h"
#include "companion-e2ee/cspbootstrap/direct.h"
#include "companion-e2ee/cspbootstrap/exchange.h"
#include "companion-e2ee/cspbootstrap/lan_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = base::AsText(base::ByteSpan(data, size));
  if (auto copy = cspbootstrap::decodeConnectionInfoReply(text)) {
    if (!cspbootstrap::validCopy(*copy)) std::abort();
  }
  if (auto reply = cspbootstrap::decodeDirectReply(text)) {
    if (size > cspbootstrap::kMaxDirectReply) std::abort();
  }
  e2ee::Offer offer;
  if (jsonrecord::ReadLenient(text, offer)) {
    static const auto expected = [] {
      auto binding = cspbootstrap::directBinding(
          "123456789",
          base::AsBytes(std::string_view("0123456789abcdef0123456789abcdef0123456789abcdef")));
      if (!binding) std::abort();
      return *binding;
    }();
    if (cspbootstrap::offerFieldsMatch(offer, expected.ComputerID, expected.Binding, true) &&
        (offer.RouteBinding != expected.Binding.RouteBinding ||
         offer.SessionLifetimeMS != cspbootstrap::kSessionLifetimeMS)) {
      std::abort();
    }
  }
  return 0;
}
