// The acceptance of a time answer over arbitrary answers. The first byte chooses how the input
// becomes an answer, the second how long the answer took on the continuous clock (in 100 ms):
//   0: the input is the ServiceResponse envelope as received;
//   1: the input is the Result of an otherwise valid body, signed by the expected key;
//   2: the input is the whole body, signed by the expected key;
//   3: a valid signed answer, with (offset, xor) pairs from the input applied to body and
//      signature.
// Whatever is accepted must be a verified "ok" answer to this query whose Registry time is the
// body's issue time, and a second acceptance must fail.
#include <cstdint>
#include <cstdlib>

#include "base/primitives/ed25519.h"
#include "companion-e2ee/cspregistrytrust/registry_trust_bundle.h"
#include "companion-e2ee/cspregistryv2/client/registry_time.h"
#include "companion-e2ee/cspregistryv2/service_response.h"
#include "companion-e2ee/cspregistryv2/time_reference.h"
#include "companion-e2ee/cspwire/exact.h"
#include "streaming-worker/continuous/fake_clock.h"

namespace {

using namespace cspregistryv2;

constexpr uint64_t kIssuedMS = 1767225600000;
const std::string kAudience = "tw-registry-test";

struct Fixture {
  Fixture() {
    key = *primitives::Ed25519KeyPairFromSeed(base::Bytes(32, 0x5A));
    key_id = *cspregistrytrust::RegistrySigningKeyID(kAudience, key.public_key);
    request = *TimeQueryRequest(kAudience, base::Bytes(32, 0x4E));
  }
  primitives::Ed25519KeyPair key;
  std::array<uint8_t, 32> key_id{};
  ServiceRequest request;

  ServiceResponseBody Body(base::ByteSpan result) const {
    ServiceResponseBody body;
    body.Domain = std::string(kServiceResponseDomain);
    body.Version = kServiceVersion;
    body.Operation = std::string(kOpTimeReference);
    body.Status = std::string(kStatusOK);
    body.Audience = kAudience;
    body.RegistryKeyID = cspwire::ByteString(key_id);
    body.RequestSHA256 = cspwire::ByteString(*RequestDigest(request));
    body.IssuedAtMS = kIssuedMS;
    body.ExpiresAtMS = kIssuedMS + 30000;
    body.Result = cspwire::ByteString(result);
    return body;
  }
  base::Bytes Sign(base::ByteSpan body) const {
    base::Bytes message(kServiceResponseDomain.begin(), kServiceResponseDomain.end());
    message.push_back(0);
    base::Append(message, body);
    auto signature = primitives::Ed25519Sign(key.secret_key, message);
    return base::Bytes(signature->begin(), signature->end());
  }
  base::Bytes ValidResult() const {
    TimeReferenceResult result;
    result.Domain = std::string(kTimeReferenceDomain);
    result.RequestNonce = request.RequestID;
    result.RegistryTimeMS = kIssuedMS;
    return *cspwire::MarshalExact(result);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Fixture f;
  if (size < 2) return 0;
  const uint8_t mode = data[0] % 4;
  const int64_t elapsed = int64_t{data[1]} * 100000000;
  const base::ByteSpan input(data + 2, size - 2);

  base::Bytes body, signature;
  switch (mode) {
    case 0: {
      ServiceResponse response;
      if (cspwire::UnmarshalExact(input, response)) {
        body = base::ToBytes(response.Body);
        signature = base::ToBytes(response.Signature);
      } else if (input.size() >= 64) {
        signature = base::ToBytes(input.first(64));
        body = base::ToBytes(input.subspan(64));
      }
      break;
    }
    case 1:
      body = *cspwire::MarshalExact(f.Body(input));
      signature = f.Sign(body);
      break;
    case 2:
      body = base::ToBytes(input);
      signature = f.Sign(body);
      break;
    default: {
      body = *cspwire::MarshalExact(f.Body(f.ValidResult()));
      signature = f.Sign(body);
      for (size_t i = 0; i + 1 < input.size(); i += 2) {
        const size_t at = input[i] * 7 % (body.size() + signature.size());
        if (at < body.size()) {
          body[at] ^= input[i + 1];
        } else {
          signature[at - body.size()] ^= input[i + 1];
        }
      }
    }
  }

  auto clock = std::make_shared<continuous::FakeClock>(1000);
  TimeReferenceAttempt attempt(f.request, f.key_id, f.key.public_key, clock, 1000);
  clock->Advance(std::chrono::nanoseconds(elapsed));
  base::Result<TimeReference> reference = attempt.accept(body, signature);
  if (reference) {
    auto verified = verifyResponseWithRequest(body, signature, f.key_id, f.key.public_key,
                                              EncodeRequest, f.request);
    TimeReferenceResult result;
    if (!verified || verified->Status != kStatusOK ||
        !cspwire::UnmarshalExact(verified->Result, result) ||
        (*reference)->registryAtReceipt().time_since_epoch().count() !=
            static_cast<int64_t>(verified->IssuedAtMS) * 1000000 ||
        (*reference)->uncertainty().count() != elapsed || elapsed > 3000000000) {
      std::abort();
    }
  }
  if (attempt.accept(body, signature)) std::abort();
  return 0;
}
