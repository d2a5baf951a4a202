// The published OPAQUE-3DH vectors (ristretto255-SHA512, identity stretching): every input goes in
// through the engine's own entry points and every intermediate and output is compared.

#include <gtest/gtest.h>

#include <string>

#include "base/random.h"
#include "companion-e2ee/internal/opaque/client.h"
#include "companion-e2ee/internal/opaque/envelope.h"
#include "companion-e2ee/internal/opaque/oprf.h"
#include "companion-e2ee/internal/opaque/registration.h"
#include "companion-e2ee/internal/opaque/server.h"
#include "companion-e2ee/internal/opaque/server_setup.h"
#include "companion-e2ee/internal/opaque/three_dh.h"
#include "companion-e2ee/internal/opaque/vector_file.h"

namespace opaque {
namespace {

using base::Bytes;

// Joins the pieces in the order given; for random input, that order decides which draw receives
// which bytes.
Bytes Cat(std::initializer_list<Bytes> pieces) {
  Bytes out;
  for (const Bytes& piece : pieces) base::Append(out, piece);
  return out;
}

// The engine draws each scalar as 64 bytes that it reduces; a canonical scalar followed by 32 zero
// bytes reduces to itself.
Bytes AsScalarDraw(const Bytes& scalar) { return Cat({scalar, Bytes(32, 0)}); }

// An identity absent from a vector is the empty span, the engine's "none".
Bytes OptionalHex(const nlohmann::json& inputs, const std::string& key) {
  return inputs.contains(key) ? HexField(inputs, key) : Bytes{};
}

// Returns either the real or the fake vectors. The suite checks run before the filter, so both
// tests check the configuration of every vector in the file.
std::vector<nlohmann::json> Vectors(bool fake) {
  const nlohmann::json file = LoadVectorFile("opaque-ristretto255-sha512.json");
  std::vector<nlohmann::json> out;
  // A file without this key yields an empty list and no failure here; the callers assert the
  // number of vectors so that a test cannot pass by looping over nothing.
  for (const auto& vector : file.value("vectors", nlohmann::json::array())) {
    const auto& config = vector["config"];
    // Only the suite the engine speaks; a file with another suite must not pass silently.
    EXPECT_EQ(config["OPRF"], "ristretto255-SHA512");
    EXPECT_EQ(config["KSF"], "Identity");
    EXPECT_EQ(config["Name"], "3DH");
    // The flag is stored as text, not as a JSON boolean, hence the comparison with a string.
    if ((config["Fake"] == "True") == fake) out.push_back(vector);
  }
  return out;
}

Configuration VectorConfiguration(const nlohmann::json& vector) {
  auto config =
      Configuration::Create(KeyStretching::Identity(), HexField(vector["config"], "Context"));
  // ASSERT macros return without a value and so cannot be used in this function. The failure is
  // recorded here, and the default configuration below avoids reading an absent result.
  EXPECT_TRUE(config.has_value());
  return config.value_or(Configuration{});
}

// Runs registration and then login for each real vector. Every message is compared with the file,
// and the next step is given the file's bytes, parsed again, instead of the message just made. A
// mismatch in one message is therefore reported where it arises and does not spoil the input of
// later steps.
TEST(OpaqueVectorsTest, RealVectorsRegisterAndLogIn) {
  const auto vectors = Vectors(/*fake=*/false);
  ASSERT_EQ(vectors.size(), 2u);
  for (size_t index = 0; index < vectors.size(); ++index) {
    SCOPED_TRACE("real vector " + std::to_string(index + 1));
    const nlohmann::json& in = vectors[index]["inputs"];
    const nlohmann::json& mid = vectors[index]["intermediates"];
    const nlohmann::json& out = vectors[index]["outputs"];
    const Configuration config = VectorConfiguration(vectors[index]);
    const Bytes password = HexField(in, "password");
    const Bytes credential_id = HexField(in, "credential_identifier");
    const Bytes client_identity = OptionalHex(in, "client_identity");
    const Bytes server_identity = OptionalHex(in, "server_identity");

    auto setup =
        ServerSetup::FromSecrets(HexField(in, "oprf_seed"), HexField(in, "server_private_key"));
    ASSERT_TRUE(setup.has_value());
    // FromSecrets was given only the seed and the private key, so this checks the public key
    // derived from the latter.
    EXPECT_EQ(B(setup->public_key()), HexField(in, "server_public_key"));
    auto oprf_key = setup->OprfKey(credential_id);
    ASSERT_TRUE(oprf_key.has_value());
    EXPECT_EQ(B(*oprf_key), HexField(mid, "oprf_key"));

    // Registration, with the blind supplied by the caller and with the blind drawn.
    auto blind = DeserializeScalar(HexField(in, "blind_registration"));
    ASSERT_TRUE(blind.has_value());
    auto request = CreateRegistrationRequest(config, password, *blind);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->Serialize(), HexField(out, "registration_request"));
    // Supplies the 64 bytes of a single scalar draw, so that the drawn blind comes out equal to
    // the one passed in above.
    base::FakeRandom blind_source(AsScalarDraw(HexField(in, "blind_registration")), 1);
    auto drawn = CreateRegistrationRequest(config, password, blind_source);
    ASSERT_TRUE(drawn.has_value());
    EXPECT_EQ(drawn->request.Serialize(), HexField(out, "registration_request"));
    // The caller must keep this blind, since FinalizeRegistrationRequest takes it again.
    EXPECT_EQ(B(drawn->blind), HexField(in, "blind_registration"));

    auto parsed_request = RegistrationRequest::Deserialize(HexField(out, "registration_request"));
    ASSERT_TRUE(parsed_request.has_value());
    auto response = CreateRegistrationResponse(config, *setup, *parsed_request, credential_id);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->Serialize(), HexField(out, "registration_response"));

    auto parsed_response =
        RegistrationResponse::Deserialize(HexField(out, "registration_response"));
    ASSERT_TRUE(parsed_response.has_value());
    // The blind is passed in as an argument, so the envelope nonce is the only random input
    // scripted for this step.
    base::FakeRandom envelope_source(HexField(in, "envelope_nonce"), 2);
    // The server's identity comes before the client's here, while GenerateKE3 takes them the other
    // way round. Both have the same type, so the compiler will not notice a swap.
    auto registered =
        FinalizeRegistrationRequest(config, password, *blind, *parsed_response, server_identity,
                                    client_identity, envelope_source);
    ASSERT_TRUE(registered.has_value());
    EXPECT_EQ(B(registered->record.Serialize()), HexField(out, "registration_upload"));
    EXPECT_EQ(B(registered->export_key), HexField(out, "export_key"));
    EXPECT_EQ(B(registered->record.client_public_key), HexField(mid, "client_public_key"));
    EXPECT_EQ(B(registered->record.masking_key), HexField(mid, "masking_key"));
    // The envelope is the 32-byte nonce followed by the 64-byte tag, in the order
    // RegistrationRecord::Serialize writes them.
    EXPECT_EQ(Cat({B(registered->record.envelope.nonce), B(registered->record.envelope.auth_tag)}),
              HexField(mid, "envelope"));

    // Repeats the client's derivation step by step, from OPRF output to randomized password to
    // envelope keys, to compare the intermediates. It must use the same password, blind and
    // evaluated message as the registration above.
    auto oprf_output = Finalize(password, *blind, parsed_response->evaluated_message);
    ASSERT_TRUE(oprf_output.has_value());
    auto randomized_password = RandomizedPassword(config, *oprf_output);
    ASSERT_TRUE(randomized_password.has_value());
    EXPECT_EQ(B(*randomized_password), HexField(mid, "randomized_password"));
    // The keys depend on the nonce, so it has to be the one from the envelope just made.
    auto envelope_keys =
        DeriveEnvelopeKeys(*randomized_password, registered->record.envelope.nonce);
    ASSERT_TRUE(envelope_keys.has_value());
    EXPECT_EQ(B(envelope_keys->auth_key), HexField(mid, "auth_key"));

    // Login.
    auto client = Client::Create(config);
    ASSERT_TRUE(client.has_value());
    // The pieces stand in the order GenerateKE1 draws them: blind, nonce, keyshare seed. Only the
    // blind is widened to 64 bytes, because only it is drawn as a scalar; the others are used as
    // they are.
    base::FakeRandom client_source(
        Cat({AsScalarDraw(HexField(in, "blind_login")), HexField(in, "client_nonce"),
             HexField(in, "client_keyshare_seed")}),
        3);
    // This client object carries the login on to GenerateKE3 below, so both calls must be made on
    // the same one.
    auto ke1 = client->GenerateKE1(password, client_source);
    ASSERT_TRUE(ke1.has_value());
    EXPECT_EQ(ke1->Serialize(), HexField(out, "KE1"));

    auto record = RegistrationRecord::Deserialize(HexField(out, "registration_upload"));
    auto parsed_ke1 = KE1::Deserialize(HexField(out, "KE1"));
    ASSERT_TRUE(record.has_value());
    ASSERT_TRUE(parsed_ke1.has_value());
    auto server = Server::Create(config);
    ASSERT_TRUE(server.has_value());
    // Three plain draws in the order GenerateKE2 makes them; a swapped pair would still run but
    // give a different KE2.
    base::FakeRandom server_source(Cat({HexField(in, "masking_nonce"), HexField(in, "server_nonce"),
                                        HexField(in, "server_keyshare_seed")}),
                                   4);
    auto ke2 = server->GenerateKE2(*setup, server_identity, *record, credential_id, *parsed_ke1,
                                   client_identity, server_source);
    ASSERT_TRUE(ke2.has_value());
    EXPECT_EQ(ke2->Serialize(), HexField(out, "KE2"));

    auto parsed_ke2 = KE2::Deserialize(HexField(out, "KE2"));
    ASSERT_TRUE(parsed_ke2.has_value());
    // Takes no password: what the client needs from the first step is already held in the object.
    auto login = client->GenerateKE3(client_identity, server_identity, *parsed_ke2);
    ASSERT_TRUE(login.has_value()) << login.error().Message();
    EXPECT_EQ(login->ke3.Serialize(), HexField(out, "KE3"));
    EXPECT_EQ(B(login->session_key), HexField(out, "session_key"));
    // The same expected value as at registration: logging in with the right password recovers the
    // export key.
    EXPECT_EQ(B(login->export_key), HexField(out, "export_key"));

    auto parsed_ke3 = KE3::Deserialize(HexField(out, "KE3"));
    ASSERT_TRUE(parsed_ke3.has_value());
    // Has to be the server object that made KE2, since Finish is given nothing but the client's
    // message.
    auto server_key = server->Finish(*parsed_ke3);
    ASSERT_TRUE(server_key.has_value());
    // Compared with the same field as the client's key, which shows that both sides agree.
    EXPECT_EQ(B(*server_key), HexField(out, "session_key"));

    // The key schedule's intermediates, recomputed at the server's step.
    auto credentials = CreateCleartextCredentials(setup->public_key(), record->client_public_key,
                                                  server_identity, client_identity);
    ASSERT_TRUE(credentials.has_value());
    // Leaves out the masking nonce used above: AuthServerRespond receives a finished credential
    // response, so its first draw is the server nonce.
    base::FakeRandom ake_source(
        Cat({HexField(in, "server_nonce"), HexField(in, "server_keyshare_seed")}), 5);
    auto ake =
        AuthServerRespond(config, *credentials, setup->private_key(), record->client_public_key,
                          *parsed_ke1, parsed_ke2->credential_response, ake_source);
    ASSERT_TRUE(ake.has_value());
    EXPECT_EQ(B(ake->keys.handshake_secret), HexField(mid, "handshake_secret"));
    EXPECT_EQ(B(ake->keys.server_mac_key), HexField(mid, "server_mac_key"));
    EXPECT_EQ(B(ake->keys.client_mac_key), HexField(mid, "client_mac_key"));
    // KE3 consists of the client MAC alone, so its bytes can be compared with the MAC the server
    // expects.
    EXPECT_EQ(B(ake->expected_client_mac), HexField(out, "KE3"));
  }
}

// Feeds GenerateKE2 a record that no registration produced and expects the published KE2. The
// login stops there: this test has no client that could finish it.
TEST(OpaqueVectorsTest, FakeRecordAnswersLikeARealOne) {
  const auto vectors = Vectors(/*fake=*/true);
  ASSERT_EQ(vectors.size(), 1u);
  const nlohmann::json& in = vectors[0]["inputs"];
  const Configuration config = VectorConfiguration(vectors[0]);

  auto setup =
      ServerSetup::FromSecrets(HexField(in, "oprf_seed"), HexField(in, "server_private_key"));
  ASSERT_TRUE(setup.has_value());
  EXPECT_EQ(B(setup->public_key()), HexField(in, "server_public_key"));
  // Fills the record to its exact size, 32 + 64 + 96 = 192 bytes. The zero envelope parses because
  // neither nonce nor tag is checked as a group element.
  auto record = RegistrationRecord::Deserialize(Cat(
      {HexField(in, "client_public_key"), HexField(in, "masking_key"), Bytes(Envelope::kSize, 0)}));
  ASSERT_TRUE(record.has_value());
  // KE1 is an input of this vector, where the real vectors list it as an output.
  auto ke1 = KE1::Deserialize(HexField(in, "KE1"));
  ASSERT_TRUE(ke1.has_value());

  auto server = Server::Create(config);
  ASSERT_TRUE(server.has_value());
  base::FakeRandom source(Cat({HexField(in, "masking_nonce"), HexField(in, "server_nonce"),
                               HexField(in, "server_keyshare_seed")}),
                          6);
  // The same call as for a real user, with no argument that marks the record as fake.
  auto ke2 = server->GenerateKE2(*setup, HexField(in, "server_identity"), *record,
                                 HexField(in, "credential_identifier"), *ke1,
                                 HexField(in, "client_identity"), source);
  ASSERT_TRUE(ke2.has_value());
  EXPECT_EQ(ke2->Serialize(), HexField(vectors[0]["outputs"], "KE2"));
}

}  // namespace
}  // namespace opaque
