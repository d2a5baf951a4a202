// Reads arbitrary text as an offer and binds it, and as a server hello and finishes a handshake
// with it. A bound offer's document reads back to the same bytes; no server hello from outside
// the exchange authenticates.

#include <cstdlib>

#include "base/encoding.h"
#include "base/random.h"
#include "companion-e2ee/e2ee/opaque.h"
#include "streaming-worker/continuous/fake_clock.h"
#include "streaming-worker/continuous/fake_wall_clock.h"

namespace {

// One clock shared by all inputs and never moved here, so whether a version 1 offer has expired
// depends on the input alone.
continuous::FakeWallClock& Wall() {
  static continuous::FakeWallClock wall{
      continuous::WallTime(std::chrono::milliseconds(1767225600000))};
  return wall;
}

// An offer that BindOffer accepts, so a failed start in the fuzz target is a finding and not a bad
// fixture. The credential ID has the minimum of 16 bytes, the nonce the required 32, and "key-1"
// is used for both the companion key and the endpoint, which must be equal.
e2ee::Offer ValidOffer() {
  e2ee::Offer offer;
  offer.Version = 2;
  offer.Profile = e2ee::kOfferProfileV2;
  offer.Suite = e2ee::kSuiteV2;
  offer.SessionID = "s-1";
  offer.CredentialID = base::Base64UrlEncode(base::Bytes(16, 1));
  offer.PasswordGeneration = 1;
  offer.ServerNonce = base::Base64UrlEncode(base::Bytes(32, 2));
  offer.CompanionKeyID = "key-1";
  offer.CapabilityCategories = {"session"};
  // Long past on the wall clock, yet accepted: a version 2 offer needs only a positive value here.
  offer.ExpiresAtUnixMS = 1;
  offer.SessionLifetimeMS = 60000;
  offer.SetBinding(*e2ee::NewOfferBinding("relay.example:443", "mobile", "key-1", "123456789",
                                          "route-handle-0123456789abcdef"));
  return offer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = base::AsText(base::ByteSpan(data, size));
  // Well formed, so that a refusal by BindOffer comes from the fuzzed offer.
  const std::string nonce = base::Base64UrlEncode(base::Bytes(32, 3));
  e2ee::Offer offer;
  if (jsonrecord::ReadLenient(text, offer)) {
    auto document = e2ee::BindOffer(offer, nonce, "", Wall());
    if (document) {
      e2ee::BindingDocument again;
      if (!jsonrecord::ReadLenient(*document, again)) std::abort();
      if (jsonrecord::WriteConventional(again) != *document) std::abort();
    }
  }
  e2ee::ServerHello hello;
  if (jsonrecord::ReadLenient(text, hello)) {
    base::FakeRandom random(1);
    e2ee::HandshakeOptions options;
    // Key stretching at low cost keeps each input fast.
    options.Argon2id = {.passes = 1, .memory_kib = 64, .lanes = 1};
    options.Clocks = {std::make_shared<continuous::FakeClock>(1), &Wall()};
    auto start = e2ee::StartClientWithProductRelease(base::AsBytes("password"), "", &random,
                                                     ValidOffer(), options);
    if (!start) std::abort();
    // These match the session and key of ValidOffer, which leaves the fuzzed KE2 as the only
    // reason for Finish to refuse.
    auto ids = e2ee::DeriveIdentities("s-1", "key-1");
    if (start->Handshake->Finish(hello.KE2, ids.Client, ids.Server)) std::abort();
  }
  return 0;
}
