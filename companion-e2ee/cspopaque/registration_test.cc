/*
 * Checks the prepared registration steps: a given blind repeats its request, a drawn one is fresh,
 * bad input meets the expected error, and finalisation yields a record and export key. NewServer
 * and Respond play the peer with engine calls, for the tests that need a response. Calls without a
 * random source use the system's, so the tests compare results with each other instead of with
 * fixed output bytes.
 */
#include "companion-e2ee/cspopaque/registration.h"

#include <gtest/gtest.h>

#include <string>

#include "base/random.h"
#include "companion-e2ee/cspopaque/configuration.h"
#include "companion-e2ee/cspopaque/test_fixture.h"
#include "companion-e2ee/internal/opaque/errors.h"
#include "companion-e2ee/internal/opaque/registration.h"
#include "companion-e2ee/internal/opaque/server_setup.h"

namespace cspopaque {
namespace {

using testing::B;
using testing::kCredential;
using testing::Text;

// A canonical, non-zero scalar.
base::Bytes SampleBlind() {
  base::Bytes blind(32, 0x11);
  // Scalars of ristretto255 are little-endian, so this is the most significant byte. The group
  // order is slightly above 2^252, with a top byte of 0x10; leaving 0x11 here would exceed it and
  // the blind would be refused.
  blind[31] = 0x01;
  return blind;
}

TEST(RegistrationTest, GivenBlindIsKeptAndTheRequestRepeats) {
  const Binding binding = testing::SampleBinding();
  auto first = RegistrationRequestPrepared(kCredential, SampleBlind(), binding);
  auto second = RegistrationRequestPrepared(kCredential, SampleBlind(), binding);
  ASSERT_EQ(Text(first), "ok");
  ASSERT_EQ(Text(second), "ok");
  // The blind comes back in the result even when the caller supplied it, so code that stores it
  // can read it from one place.
  EXPECT_EQ(B(first->Blind), SampleBlind());
  EXPECT_EQ(first->Request.size(), 32u);
  EXPECT_EQ(first->Request, second->Request);

  // Another credential or blind gives another request.
  auto other = RegistrationRequestPrepared(base::Bytes(32, 0x43), SampleBlind(), binding);
  EXPECT_NE(other->Request, first->Request);
}

TEST(RegistrationTest, DrawnBlindReproducesItsRequest) {
  const Binding binding = testing::SampleBinding();
  auto drawn = RegistrationRequestPrepared(kCredential, {}, binding);
  auto again = RegistrationRequestPrepared(kCredential, {}, binding);
  ASSERT_EQ(Text(drawn), "ok");
  EXPECT_NE(B(drawn->Blind), B(again->Blind));
  // Handing the drawn blind back takes the decoding branch instead of the drawing one, and both
  // must lead to the same request. Resuming an interrupted enrolment depends on this.
  auto replay = RegistrationRequestPrepared(kCredential, drawn->Blind, binding);
  ASSERT_EQ(Text(replay), "ok");
  EXPECT_EQ(replay->Request, drawn->Request);
}

TEST(RegistrationTest, RequestRefusals) {
  const Binding valid = testing::SampleBinding();
  Binding broken = valid;
  // The identifier no longer matches the encodings, so Validate fails, and the request step
  // reports that with its general error, not with the binding's own text.
  broken.CredentialIdentifier[0] ^= 1;
  // Read as a number this is 2^256 - 1, far above the group order: the right length, yet no
  // canonical scalar.
  base::Bytes order_and_more(32, 0xFF);
  base::Bytes zero(32, 0);
  // The first three rows fail the check at the head of the function, on a length or the binding.
  // The last two have 32-byte blinds and are refused only on decoding.
  struct Case {
    base::Bytes credential, blind;
    const Binding* binding;
    const char* error;
  } cases[] = {
      {kCredential, base::Bytes(16, 1), &valid, "prepared OPAQUE registration request rejected"},
      {base::Bytes(31, 1), {}, &valid, "prepared OPAQUE registration request rejected"},
      {kCredential, {}, &broken, "prepared OPAQUE registration request rejected"},
      {kCredential, zero, &valid, "prepared OPAQUE registration blind rejected"},
      {kCredential, order_and_more, &valid, "prepared OPAQUE registration blind rejected"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Text(RegistrationRequestPrepared(c.credential, c.blind, *c.binding)), c.error);
  }
}

// The Companion's side, straight from the engine.
struct Server {
  opaque::ServerSetup setup;
  opaque::Configuration config;
};

Server NewServer(const Binding& binding, base::RandomSource& random) {
  return {*opaque::ServerSetup::Generate(random), *Configuration(binding.Context)};
}

// Neither result is checked before use, so the request has to be one that the request step
// produced.
base::Bytes Respond(const Server& server, const Binding& binding, base::ByteSpan request) {
  auto parsed = opaque::RegistrationRequest::Deserialize(request);
  auto response = opaque::CreateRegistrationResponse(server.config, server.setup, *parsed,
                                                     binding.CredentialIdentifier);
  return response->Serialize();
}

TEST(RegistrationTest, FinalizeGivesRecordAndExportKey) {
  base::FakeRandom random(7);
  const Binding binding = testing::SampleBinding();
  const Server server = NewServer(binding, random);
  // With the blind given, the finalisations below can pass SampleBlind() again instead of reading
  // it from the request.
  auto request = RegistrationRequestPrepared(kCredential, SampleBlind(), binding);
  const base::Bytes response = Respond(server, binding, request->Request);

  auto done = RegistrationFinalizePrepared(response, kCredential, SampleBlind(), binding, random);
  ASSERT_EQ(Text(done), "ok");
  EXPECT_EQ(done->Record.size(), 192u);
  EXPECT_NE(B(done->ExportKey), base::Bytes(64, 0));
  // Each finalisation draws a fresh envelope nonce, from which the client's key pair is derived.
  auto again = RegistrationFinalizePrepared(response, kCredential, SampleBlind(), binding, random);
  ASSERT_EQ(Text(again), "ok");
  // Response, credential, blind and binding are the same in both calls, so the difference can only
  // come from what was drawn from random.
  EXPECT_NE(B(done->Record), B(again->Record));
  EXPECT_NE(B(done->ExportKey), B(again->ExportKey));
}

// Each call spoils one argument and keeps the others valid, so the error can be put down to that
// argument.
TEST(RegistrationTest, FinalizeRefusals) {
  base::FakeRandom random(8);
  const Binding binding = testing::SampleBinding();
  const Server server = NewServer(binding, random);
  auto request = RegistrationRequestPrepared(kCredential, SampleBlind(), binding);
  const base::Bytes response = Respond(server, binding, request->Request);
  const char* kRejected = "prepared OPAQUE registration finalization rejected";

  EXPECT_EQ(Text(RegistrationFinalizePrepared(base::Bytes(response.begin(), response.end() - 1),
                                              kCredential, SampleBlind(), binding)),
            kRejected);
  EXPECT_EQ(Text(RegistrationFinalizePrepared(response, kCredential, {}, binding)), kRejected);
  EXPECT_EQ(
      Text(RegistrationFinalizePrepared(response, base::Bytes(33, 1), SampleBlind(), binding)),
      kRejected);
  // Thirty-two zero bytes pass the length check, which is why the error is now the one for the
  // blind.
  EXPECT_EQ(Text(RegistrationFinalizePrepared(response, kCredential, base::Bytes(32, 0), binding)),
            "prepared OPAQUE registration blind rejected");

  // The engine's own refusal of a response that holds no valid point comes through unchanged.
  auto bad = RegistrationFinalizePrepared(base::Bytes(64, 0), kCredential, SampleBlind(), binding);
  // The blind is decoded before the response is parsed, so reaching the engine's error takes a
  // valid blind.
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(base::Is(bad.error(), opaque::ErrDeserialize)) << bad.error().Message();
}

}  // namespace
}  // namespace cspopaque
