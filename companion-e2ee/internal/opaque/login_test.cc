// Registration and login between the engine's own client and server, with random inputs: the
// paths the published vectors do not reach (stretching, refusals, tampering, state rules).

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/random.h"
#include "companion-e2ee/internal/opaque/client.h"
#include "companion-e2ee/internal/opaque/errors.h"
#include "companion-e2ee/internal/opaque/oprf.h"
#include "companion-e2ee/internal/opaque/registration.h"
#include "companion-e2ee/internal/opaque/server.h"
#include "companion-e2ee/internal/opaque/server_setup.h"
#include "companion-e2ee/internal/opaque/vector_file.h"

namespace opaque {
namespace {

using base::Bytes;

const Bytes kPassword = B(base::AsBytes("correct horse battery staple"));
const Bytes kCredentialId = B(base::AsBytes("credential-1"));
const Bytes kClientIdentity = B(base::AsBytes("agent"));
const Bytes kServerIdentity = B(base::AsBytes("companion"));

// Cheap Argon2id costs keep the tests fast; four lanes still exercise the parallel form.
const KeyStretching kArgon2id =
    KeyStretching::Argon2id({.passes = 1, .memory_kib = 256, .lanes = 4});

Configuration Config(KeyStretching ksf = KeyStretching::Identity(),
                     std::string_view context = "test context") {
  return *Configuration::Create(ksf, base::AsBytes(context));
}

// One server with one registered credential.
struct Deployment {
  ServerSetup setup;
  RegistrationRecord record;
  ExportKey export_key;
};

Deployment Register(const Configuration& config, base::RandomSource& random,
                    const Bytes& password = kPassword) {
  auto setup = ServerSetup::Generate(random);
  EXPECT_TRUE(setup.has_value());
  auto start = CreateRegistrationRequest(config, password, random);
  EXPECT_TRUE(start.has_value());
  auto response = CreateRegistrationResponse(config, *setup, start->request, kCredentialId);
  EXPECT_TRUE(response.has_value());
  auto result = FinalizeRegistrationRequest(config, password, start->blind, *response,
                                            kServerIdentity, kClientIdentity, random);
  EXPECT_TRUE(result.has_value()) << result.error().Message();
  return {std::move(*setup), result->record, result->export_key};
}

struct Exchange {
  Client client;
  Server server;
  KE2 ke2;
};

// KE1 and KE2 of one login; the caller finishes it.
Exchange Start(const Deployment& deployment, const Configuration& client_config,
               const Configuration& server_config, base::RandomSource& random,
               const Bytes& password = kPassword) {
  auto client = Client::Create(client_config);
  auto server = Server::Create(server_config);
  EXPECT_TRUE(client.has_value() && server.has_value());
  auto ke1 = client->GenerateKE1(password, random);
  EXPECT_TRUE(ke1.has_value());
  auto ke2 = server->GenerateKE2(deployment.setup, kServerIdentity, deployment.record,
                                 kCredentialId, *ke1, kClientIdentity, random);
  EXPECT_TRUE(ke2.has_value());
  return {std::move(*client), std::move(*server), *ke2};
}

class LoginStretchingTest : public ::testing::TestWithParam<KeyStretching> {};

TEST_P(LoginStretchingTest, BothSidesAgreeOnTheSessionKey) {
  base::FakeRandom random(1);
  const Configuration config = Config(GetParam());
  const Deployment deployment = Register(config, random);
  Exchange exchange = Start(deployment, config, config, random);

  auto login = exchange.client.GenerateKE3(kClientIdentity, kServerIdentity, exchange.ke2);
  ASSERT_TRUE(login.has_value()) << login.error().Message();
  auto server_key = exchange.server.Finish(login->ke3);
  ASSERT_TRUE(server_key.has_value());
  EXPECT_EQ(B(*server_key), B(login->session_key));
  EXPECT_EQ(B(login->export_key), B(deployment.export_key));
  EXPECT_FALSE(exchange.client.HasState());
  EXPECT_FALSE(exchange.server.HasState());
}

INSTANTIATE_TEST_SUITE_P(Stretching, LoginStretchingTest,
                         ::testing::Values(KeyStretching::Identity(), kArgon2id));

TEST(OpaqueLoginTest, StretchingChangesTheRecord) {
  // The same password, blind, response and envelope nonce under two stretchings.
  const Configuration identity = Config();
  const Configuration argon2id = Config(kArgon2id);
  base::FakeRandom random(2);
  auto setup = ServerSetup::Generate(random);
  auto start = CreateRegistrationRequest(identity, kPassword, random);
  auto response = CreateRegistrationResponse(identity, *setup, start->request, kCredentialId);
  Bytes records[2];
  for (int i = 0; i < 2; ++i) {
    base::FakeRandom nonce_source(3);
    auto result = FinalizeRegistrationRequest(i == 0 ? identity : argon2id, kPassword, start->blind,
                                              *response, {}, {}, nonce_source);
    ASSERT_TRUE(result.has_value());
    records[i] = B(result->record.Serialize());
  }
  EXPECT_NE(records[0], records[1]);
}

TEST(OpaqueLoginTest, MismatchesFailAuthentication) {
  struct Case {
    std::string name;
    Configuration client_config;
    Configuration server_config;
    Bytes password;
    Bytes client_identity;
    Bytes server_identity;
    base::Error want;
  };
  const Configuration registered = Config(kArgon2id);
  const Case cases[] = {
      {"wrong password", registered, registered, B(base::AsBytes("wrong")), kClientIdentity,
       kServerIdentity, ErrEnvelopeRecovery},
      {"client skips stretching", Config(), registered, kPassword, kClientIdentity, kServerIdentity,
       ErrEnvelopeRecovery},
      {"other Argon2id costs", Config(KeyStretching::Argon2id({1, 512, 4})), registered, kPassword,
       kClientIdentity, kServerIdentity, ErrEnvelopeRecovery},
      {"other server identity", registered, registered, kPassword, kClientIdentity,
       B(base::AsBytes("impostor")), ErrEnvelopeRecovery},
      {"identity left out",
       registered,
       registered,
       kPassword,
       {},
       kServerIdentity,
       ErrEnvelopeRecovery},
      {"other context", Config(kArgon2id, "other context"), registered, kPassword, kClientIdentity,
       kServerIdentity, ErrServerAuthentication},
  };
  base::FakeRandom random(4);
  const Deployment deployment = Register(registered, random);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange exchange = Start(deployment, c.client_config, c.server_config, random, c.password);
    auto login = exchange.client.GenerateKE3(c.client_identity, c.server_identity, exchange.ke2);
    ASSERT_FALSE(login.has_value());
    EXPECT_TRUE(base::Is(login.error(), c.want)) << login.error().Message();
    EXPECT_TRUE(base::Is(login.error(), ErrAuthentication));
    EXPECT_FALSE(exchange.client.HasState());
  }
}

TEST(OpaqueLoginTest, TamperedKE2IsRefused) {
  struct Case {
    std::string name;
    std::function<void(KE2&)> change;
    base::Error want;
  };
  const Case cases[] = {
      {"server MAC", [](KE2& m) { m.auth_response.server_mac[7] ^= 1; }, ErrServerAuthentication},
      {"server nonce", [](KE2& m) { m.auth_response.server_nonce[0] ^= 1; },
       ErrServerAuthentication},
      {"masked envelope tag", [](KE2& m) { m.credential_response.masked_response[100] ^= 1; },
       ErrEnvelopeRecovery},
      {"masking nonce", [](KE2& m) { m.credential_response.masking_nonce[3] ^= 1; },
       ErrEnvelopeRecovery},
      {"evaluated element",
       [](KE2& m) {
         // Another valid element: the key share, so only the OPRF output changes.
         m.credential_response.evaluated_message = m.auth_response.server_public_keyshare;
       },
       ErrEnvelopeRecovery},
  };
  const Configuration config = Config();
  base::FakeRandom random(5);
  const Deployment deployment = Register(config, random);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange exchange = Start(deployment, config, config, random);
    c.change(exchange.ke2);
    auto login = exchange.client.GenerateKE3(kClientIdentity, kServerIdentity, exchange.ke2);
    ASSERT_FALSE(login.has_value());
    EXPECT_TRUE(base::Is(login.error(), c.want)) << login.error().Message();
  }
}

TEST(OpaqueLoginTest, ServerRefusesWrongKE3AndForgetsTheKey) {
  const Configuration config = Config();
  base::FakeRandom random(6);
  const Deployment deployment = Register(config, random);
  Exchange exchange = Start(deployment, config, config, random);
  auto login = exchange.client.GenerateKE3(kClientIdentity, kServerIdentity, exchange.ke2);
  ASSERT_TRUE(login.has_value());
  KE3 forged = login->ke3;
  forged.client_mac[63] ^= 0x80;
  auto refused = exchange.server.Finish(forged);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), ErrClientAuthentication));
  // The genuine KE3 arriving late finds nothing left to unlock.
  auto late = exchange.server.Finish(login->ke3);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(base::Is(late.error(), ErrState));
}

TEST(OpaqueLoginTest, FakeRecordFailsLikeAWrongPassword) {
  const Configuration config = Config();
  base::FakeRandom random(7);
  Deployment deployment = Register(config, random);
  auto fake = CreateFakeRecord(random);
  ASSERT_TRUE(fake.has_value());
  EXPECT_EQ(B(fake->envelope.nonce), Bytes(kNonceSize, 0));
  deployment.record = *fake;
  Exchange exchange = Start(deployment, config, config, random);
  EXPECT_EQ(exchange.ke2.Serialize().size(), KE2::kSize);
  auto login = exchange.client.GenerateKE3(kClientIdentity, kServerIdentity, exchange.ke2);
  ASSERT_FALSE(login.has_value());
  EXPECT_TRUE(base::Is(login.error(), ErrEnvelopeRecovery));
}

TEST(OpaqueLoginTest, EachHalfServesOneLogin) {
  const Configuration config = Config();
  base::FakeRandom random(8);
  const Deployment deployment = Register(config, random);

  auto unused = Client::Create(config);
  auto early = unused->GenerateKE3(kClientIdentity, kServerIdentity, KE2{});
  ASSERT_FALSE(early.has_value());
  EXPECT_TRUE(base::Is(early.error(), ErrState));
  auto unanswered = Server::Create(config);
  auto finish = unanswered->Finish(KE3{});
  ASSERT_FALSE(finish.has_value());
  EXPECT_TRUE(base::Is(finish.error(), ErrState));

  Exchange exchange = Start(deployment, config, config, random);
  auto again = exchange.client.GenerateKE1(kPassword, random);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(base::Is(again.error(), ErrState));
  auto second_ke2 =
      exchange.server.GenerateKE2(deployment.setup, kServerIdentity, deployment.record,
                                  kCredentialId, KE1{}, kClientIdentity, random);
  ASSERT_FALSE(second_ke2.has_value());
  EXPECT_TRUE(base::Is(second_ke2.error(), ErrState));

  exchange.client.Clear();
  EXPECT_FALSE(exchange.client.HasState());
  auto cleared = exchange.client.GenerateKE3(kClientIdentity, kServerIdentity, exchange.ke2);
  ASSERT_FALSE(cleared.has_value());
  EXPECT_TRUE(base::Is(cleared.error(), ErrState));
}

TEST(OpaqueRegistrationTest, PreparedBlindReproducesTheRequest) {
  const Configuration config = Config();
  base::FakeRandom random(9);
  auto start = CreateRegistrationRequest(config, kPassword, random);
  ASSERT_TRUE(start.has_value());
  for (int i = 0; i < 2; ++i) {
    auto again = CreateRegistrationRequest(config, kPassword, start->blind);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->Serialize(), start->request.Serialize());
  }
}

TEST(OpaqueRegistrationTest, BadBlindsAreRefused) {
  const Configuration config = Config();
  base::FakeRandom random(10);
  auto setup = ServerSetup::Generate(random);
  auto start = CreateRegistrationRequest(config, kPassword, random);
  auto response = CreateRegistrationResponse(config, *setup, start->request, kCredentialId);
  Bytes order(32, 0xff);  // far above the group order
  order[31] = 0x1f;
  for (const Scalar& blind : {Scalar(), Scalar(order)}) {
    auto request = CreateRegistrationRequest(config, kPassword, blind);
    ASSERT_FALSE(request.has_value());
    EXPECT_TRUE(base::Is(request.error(), ErrBlind));
    auto finished =
        FinalizeRegistrationRequest(config, kPassword, blind, *response, {}, {}, random);
    ASSERT_FALSE(finished.has_value());
    EXPECT_TRUE(base::Is(finished.error(), ErrBlind));
  }
}

TEST(OpaqueRegistrationTest, RandomSourceFailureIsReturned) {
  const Configuration config = Config();
  base::FakeRandom random(11);
  random.FailFrom(0);
  auto start = CreateRegistrationRequest(config, kPassword, random);
  EXPECT_FALSE(start.has_value());
  auto client = Client::Create(config);
  EXPECT_FALSE(client->GenerateKE1(kPassword, random).has_value());
}

}  // namespace
}  // namespace opaque
