// Reads arbitrary bytes as every payload the client checks: requests, call responses and media
// signal messages. Nothing may crash; an accepted call request's canonical arguments must read.

#include <cstdlib>

#include "companion-e2ee/cspapplication/jcs.h"
#include "companion-e2ee/cspapplication/media_signal.h"
#include "companion-e2ee/cspapplication/payload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const base::ByteSpan payload(data, size);
  (void)cspapplication::ParseDiscoveryRequest(payload);
  (void)cspapplication::ParseCatalogRequest(payload);
  if (auto call = cspapplication::ParseCallRequest(payload)) {
    if (!cspapplication::parseJSON(base::AsText(call->second))) std::abort();
    (void)cspapplication::ValidateCallResponse(payload, call->first.RequestID);
  }
  (void)cspapplication::ValidateCallResponse(payload, "r-1");
  if (auto request = cspapplication::ParseMediaSignalRequest(payload)) {
    (void)cspapplication::ValidateMediaSignalResponse(payload, *request);
  }
  (void)cspapplication::ParseMediaSignalResponse(payload);
  return 0;
}
