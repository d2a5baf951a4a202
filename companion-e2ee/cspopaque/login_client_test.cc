/*
 * Plays logins between LoginClient and the engine's own server half, then checks what each refusal
 * does to the client's state. Enrolled registers a credential through the prepared registration
 * functions and answers KE1 with KE2, so a test can depart from the enrolled credential or context
 * in one respect and watch where the login stops. Where a server takes part, both sides draw from
 * the same FakeRandom.
 */
#include "companion-e2ee/cspopaque/login_client.h"

#include <gtest/gtest.h>

#include <string>

#include "base/random.h"
#include "companion-e2ee/cspopaque/configuration.h"
#include "companion-e2ee/cspopaque/registration.h"
#include "companion-e2ee/cspopaque/test_fixture.h"
#include "companion-e2ee/internal/opaque/errors.h"
#include "companion-e2ee/internal/opaque/registration.h"
#include "companion-e2ee/internal/opaque/server.h"
#include "companion-e2ee/internal/opaque/server_setup.h"

namespace cspopaque {
namespace {

using testing::B;
using testing::kCredential;
using testing::Text;

// A Companion built from the engine's server half, with one credential enrolled through the
// agent's prepared registration.
class Enrolled {
 public:
  // Runs both registration steps in memory. The empty blind makes the request step draw one, and
  // that same blind goes to the finalisation. Results are dereferenced without a check, so the
  // binding and credential must be ones that registration accepts.
  Enrolled(const Binding& binding, const base::Bytes& credential, base::RandomSource& random)
      : binding_(binding),
        config_(*Configuration(binding.Context)),
        setup_(*opaque::ServerSetup::Generate(random)) {
    auto request = RegistrationRequestPrepared(credential, {}, binding, random);
    auto response = opaque::CreateRegistrationResponse(
        config_, setup_, *opaque::RegistrationRequest::Deserialize(request->Request),
        binding.CredentialIdentifier);
    auto done = RegistrationFinalizePrepared(response->Serialize(), credential, request->Blind,
                                             binding, random);
    record_ = *opaque::RegistrationRecord::Deserialize(done->Record);
  }

  // Parses the client's bytes afresh, as a peer would. The server comes in by reference because
  // the state left by GenerateKE2 is needed when the same object later runs Finish.
  base::Result<base::Bytes> KE2(opaque::Server& server, base::ByteSpan ke1,
                                base::RandomSource& random) const {
    TW_ASSIGN_OR_RETURN(opaque::KE1 parsed, opaque::KE1::Deserialize(ke1));
    TW_ASSIGN_OR_RETURN(
        opaque::KE2 ke2,
        server.GenerateKE2(setup_, binding_.ServerIdentity, record_, binding_.CredentialIdentifier,
                           parsed, binding_.ClientIdentity, random));
    return ke2.Serialize();
  }

  opaque::Server NewServer() const { return *opaque::Server::Create(config_); }

 private:
  Binding binding_;
  // Comes from the enrolled binding, so a client with another context meets a server that still
  // uses this one.
  opaque::Configuration config_;
  opaque::ServerSetup setup_;
  opaque::RegistrationRecord record_;
};

TEST(LoginClientTest, BothSidesHoldTheSameSessionKey) {
  base::FakeRandom random(1);
  const Binding binding = testing::SampleBinding();
  const Enrolled companion(binding, kCredential, random);
  opaque::Server server = companion.NewServer();

  auto client = NewLoginClient(binding, random);
  ASSERT_EQ(Text(client), "ok");
  auto ke1 = client->KE1(kCredential);
  ASSERT_EQ(Text(ke1), "ok");
  EXPECT_EQ(ke1->size(), 96u);
  auto ke2 = companion.KE2(server, *ke1, random);
  ASSERT_EQ(Text(ke2), "ok");
  auto finish = client->KE3(*ke2);
  ASSERT_EQ(Text(finish), "ok");
  EXPECT_EQ(finish->KE3.size(), 64u);
  auto server_key = server.Finish(*opaque::KE3::Deserialize(finish->KE3));
  ASSERT_EQ(Text(server_key), "ok");
  // Each side computes its key by itself, so equality is the proof of agreement; the sizes alone
  // would not show it.
  EXPECT_EQ(B(finish->SessionKey), B(*server_key));

  // One login only.
  EXPECT_EQ(Text(client->KE1(kCredential)), "32-byte OPAQUE credential required");
  // Even the reply that was accepted a moment ago is refused, because the first KE3 emptied
  // client_.
  EXPECT_EQ(Text(client->KE3(*ke2)), "OPAQUE KE2 rejected");
}

TEST(LoginClientTest, AnotherCredentialFailsTheServersAuthentication) {
  base::FakeRandom random(2);
  const Binding binding = testing::SampleBinding();
  // Enrolment uses 32 bytes of 0x99 while the login uses kCredential, 32 bytes of 0x42. KE1 and
  // the server's reply are still produced; the mismatch shows only when KE3 processes that reply.
  const Enrolled companion(binding, base::Bytes(32, 0x99), random);
  opaque::Server server = companion.NewServer();
  auto client = NewLoginClient(binding, random);
  auto ke2 = companion.KE2(server, *client->KE1(kCredential), random);
  auto finish = client->KE3(*ke2);
  ASSERT_FALSE(finish.has_value());
  EXPECT_TRUE(base::Is(finish.error(), opaque::ErrAuthentication)) << finish.error().Message();
  // An authentication failure uses up the client as well, so another attempt needs a new
  // LoginClient.
  EXPECT_EQ(Text(client->KE3(*ke2)), "OPAQUE KE2 rejected");
}

TEST(LoginClientTest, AnotherContextFailsTheServersAuthentication) {
  base::FakeRandom random(3);
  const Binding binding = testing::SampleBinding();
  const Enrolled companion(binding, kCredential, random);
  opaque::Server server = companion.NewServer();
  testing::BindingParts parts = testing::SampleParts();
  // The generation goes from 1 to 2 and Encode recomputes the identifier, so the client's binding
  // is valid in itself and disagrees only with the server's.
  parts.context.CredentialGeneration = 2;
  auto client = NewLoginClient(testing::Encode(parts), random);
  ASSERT_EQ(Text(client), "ok");
  auto ke2 = companion.KE2(server, *client->KE1(kCredential), random);
  auto finish = client->KE3(*ke2);
  ASSERT_FALSE(finish.has_value());
  EXPECT_TRUE(base::Is(finish.error(), opaque::ErrAuthentication));
}

TEST(LoginClientTest, RefusalsAndTheirEffectOnTheState) {
  base::FakeRandom random(4);
  const Binding binding = testing::SampleBinding();
  auto client = NewLoginClient(binding, random);
  EXPECT_EQ(Text(client->KE1(base::Bytes(31, 1))), "32-byte OPAQUE credential required");
  // A refused credential leaves the client usable.
  ASSERT_EQ(Text(client->KE1(kCredential)), "ok");
  // One byte short of 320 is refused before parsing and closes the client, so the full-length
  // input that follows meets an empty client_ and gets the same text.
  EXPECT_EQ(Text(client->KE3(base::Bytes(319, 1))), "OPAQUE KE2 rejected");
  EXPECT_EQ(Text(client->KE3(base::Bytes(320, 1))), "OPAQUE KE2 rejected");
  EXPECT_EQ(Text(client->KE1(kCredential)), "32-byte OPAQUE credential required");

  // An engine parse failure is passed on and drops the state too.
  auto second = NewLoginClient(binding, random);
  ASSERT_EQ(Text(second->KE1(kCredential)), "ok");
  // Right length, so the bytes get past the size check to the engine's parser, and the error is
  // the engine's own.
  auto parse = second->KE3(base::Bytes(320, 0));
  ASSERT_FALSE(parse.has_value());
  EXPECT_TRUE(base::Is(parse.error(), opaque::ErrDeserialize)) << parse.error().Message();
  EXPECT_EQ(Text(second->KE3(base::Bytes(320, 0))), "OPAQUE KE2 rejected");

  auto closed = NewLoginClient(binding, random);
  // Two calls in a row have to be harmless, since the destructor adds a third.
  closed->Close();
  closed->Close();
  EXPECT_EQ(Text(closed->KE1(kCredential)), "32-byte OPAQUE credential required");
}

TEST(LoginClientTest, MovingTakesTheStateAlong) {
  base::FakeRandom random(5);
  auto first = NewLoginClient(testing::SampleBinding(), random);
  ASSERT_EQ(Text(first->KE1(kCredential)), "ok");
  LoginClient second = std::move(*first);
  // The moved-from client is used on purpose. std::exchange emptied its client_; a plain move of
  // the optional would have left it engaged.
  EXPECT_EQ(Text(first->KE3(base::Bytes(320, 1))), "OPAQUE KE2 rejected");
  // The state went along: the second client is between KE1 and KE3.
  EXPECT_FALSE(base::Is(second.KE3(base::Bytes(320, 0)).error(), ErrKE2Rejected));
}

TEST(LoginClientTest, NewLoginClientPassesTheBindingsOwnText) {
  Binding binding = testing::SampleBinding();
  // One flipped bit spoils the identifier while the three encodings stay intact. Once Context is
  // cleared too, the encoding error is the one reported, although the identifier is still wrong.
  binding.CredentialIdentifier[5] ^= 0x20;
  EXPECT_EQ(Text(NewLoginClient(binding)), "OPAQUE credential identifier mismatch");
  binding.Context.clear();
  EXPECT_EQ(Text(NewLoginClient(binding)), "OPAQUE binding encoding rejected");
}

}  // namespace
}  // namespace cspopaque
