/*
 * Runs the OPAQUE handshake between a controller and an endpoint inside one process, on seeded
 * randomness and fake clocks. An offer starts as a JSON tree in `Endpoint`, is parsed by `Read`,
 * and goes to `Controller::Start`, whose KE1 and nonce come back to the endpoint. The endpoint
 * answers with a KE2 computed under a binding document, `Controller::Finish` turns that into a KE3
 * and a channel, and `Endpoint::Finish` derives the matching channel. The tests then change one
 * input at a time and check which error comes out and whether the handshake can still be used.
 */
#include "companion-e2ee/e2ee/opaque.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/encoding.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/e2ee/python_peer.h"
#include "companion-e2ee/internal/opaque/registration.h"
#include "companion-e2ee/internal/opaque/server.h"
#include "companion-e2ee/internal/opaque/server_setup.h"
#include "streaming-worker/continuous/fake_clock.h"
#include "streaming-worker/continuous/fake_wall_clock.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace e2ee {
namespace {

using jsonrecord::Tree;

// The fake wall clock starts here and the offers expire 120000 ms later, so a version 1 offer has
// exactly two minutes to live in these tests.
constexpr int64_t kNowMS = 1767225600000;
const std::string kPassword = "correct horse battery";
// Cheap stretching for every test but one.
constexpr opaque::Argon2idParameters kCheap{.passes = 1, .memory_kib = 256, .lanes = 4};

// The size counts bytes before encoding, so the limits tested below are limits on decoded values.
// `B64(16, 0xc1)`, for instance, is 22 characters of unpadded text.
std::string B64(size_t size, uint8_t fill) {
  return base::Base64UrlEncode(base::Bytes(size, fill));
}

// The offer an endpoint sends, as the endpoint writes it: members in its own order, and one the
// controller does not know.
Tree OfferTree(int version, std::string session_id = "s-1") {
  // The endpoint members have to come from one binding, because the offer checks compare them with
  // each other: changing the companion key ID alone, without the endpoint ID, gets the offer
  // refused.
  auto binding = *NewOfferBinding("relay.example:443", "mobile", "key-1", "123456789",
                                  "route-handle-0123456789abcdef");
  // The version picks a matching profile and suite. Mixing them, such as version 2 with the
  // version 1 suite, is refused before any cryptography.
  Tree offer = {
      {"future_member", {{"x", 1}}},
      {"version", version},
      {"profile", version == 1 ? "companion_e2ee_v1" : "companion_opaque_relative_session_v2"},
      {"suite", version == 1 ? kSuiteV1 : kSuiteV2},
      {"session_id", session_id},
      {"credential_id", B64(16, 0xc1)},
      {"password_generation", 3},
      {"native_sequence_base", 40},
      {"server_nonce", B64(32, 0x5e)},
      {"companion_key_id", "key-1"},
      {"capability_categories", {"mobile.camera", "session"}},
      {"product_release", B64(100, 0x7a)},
      {"expires_at_unix_ms", kNowMS + 120000},
      {"endpoint_type", binding.EndpointType},
      {"endpoint_id", binding.EndpointID},
      {"locator", binding.Locator},
      {"relay_realm_digest", binding.RelayRealmDigest},
      {"route_binding", binding.RouteBinding},
  };
  // A lifetime is required in version 2 and refused in version 1, so the member is added for
  // version 2 alone. 600000 ms is the ten minutes that the first test expects of the channel.
  if (version == 2) offer["session_lifetime_ms"] = 600000;
  return offer;
}

// Lenient reading lets the unknown `future_member` through without an error. A failed read is
// recorded by the expectation, but the helper still returns the offer as far as it was filled.
Offer Read(const Tree& tree) {
  Offer offer;
  EXPECT_TRUE(jsonrecord::ReadLenient(jsonrecord::Encode(tree), offer));
  return offer;
}

// The endpoint's half, from the OPAQUE engine and the rules of the exchange: it registered the
// password for its credential and answers one handshake under the binding document it computes
// from its own offer.
struct Endpoint {
  // Registers the password in full before any handshake. The initializers follow the order of the
  // member declarations: `setup` draws from `random`, and the body needs `tree` and `costs` for
  // the identities and the stretching.
  explicit Endpoint(Tree offer_tree, opaque::Argon2idParameters argon2id = kCheap)
      : tree(std::move(offer_tree)),
        setup(*opaque::ServerSetup::Generate(random)),
        costs(argon2id) {
    // Registration runs without a context, since no binding document exists yet; `Answer` adds one
    // for the login. The stretching costs must be the same in both steps and on the controller's
    // side, or the same password would give a different key.
    auto config = *opaque::Configuration::Create(opaque::KeyStretching::Argon2id(costs), {});
    auto start = *opaque::CreateRegistrationRequest(config, base::AsBytes(kPassword), random);
    auto response =
        *opaque::CreateRegistrationResponse(config, setup, start.request, CredentialID());
    record =
        opaque::FinalizeRegistrationRequest(config, base::AsBytes(kPassword), start.blind, response,
                                            ServerIdentity(), ClientIdentity(), random)
            ->record;
  }

  base::Bytes CredentialID() const {
    return *base::Base64UrlDecode(tree["credential_id"].get<std::string>());
  }
  // For session "s-1" this is "agent:s-1", and the server's name for key "key-1" is
  // "companion:key-1". OPAQUE authenticates both names, so they have to equal what
  // `DeriveIdentities` gives the controller.
  base::Bytes ClientIdentity() const {
    return base::ToBytes(base::AsBytes("agent:" + tree["session_id"].get<std::string>()));
  }
  base::Bytes ServerIdentity() const {
    return base::ToBytes(base::AsBytes("companion:" + tree["companion_key_id"].get<std::string>()));
  }

  // The binding document as the independent peer writes it.
  std::string Document(const ClientStart& start) const {
    // The tree is sent whole, with its member order and its unknown member, so the peer has to
    // normalize it without help. The nonce and release come from the controller's start, because
    // the document covers both sides' contributions.
    Tree request = {{"binding",
                     {{"offer", tree},
                      {"client_nonce", start.ClientNonce},
                      {"client_product_release", start.ProductRelease}}}};
    auto answer = RunPythonPeer(request);
    EXPECT_TRUE(answer) << answer.error().Message();
    // A peer that failed has already been reported by the expectation; the empty text lets the
    // test run on to its own checks.
    return answer ? (*answer)["binding_document"].get<std::string>() : "";
  }

  // KE2 for the controller's KE1 under `document`.
  std::string Answer(const ClientStart& start, const std::string& document) {
    // The OPAQUE context is the suite name, a zero byte and the document. The zero byte marks
    // where the suite ends, so no other split of suite and document gives the same bytes.
    base::Bytes context = base::ToBytes(base::AsBytes(tree["suite"].get<std::string>()));
    context.push_back(0);
    base::Append(context, base::AsBytes(document));
    // Only the document is hashed, without the suite prefix. The 64 bytes of SHA-512 are the
    // transcript length that `deriveChannel` insists on.
    transcript = primitives::Sha512(base::AsBytes(document));
    // The context is part of the configuration, so each answer needs a new server. This replaces
    // the state of an earlier answer, and `Finish` therefore belongs to the latest KE2.
    server.emplace(*opaque::Server::Create(
        *opaque::Configuration::Create(opaque::KeyStretching::Argon2id(costs), context)));
    auto ke1 = opaque::KE1::Deserialize(*base::Base64UrlDecode(start.KE1));
    EXPECT_TRUE(ke1);
    auto ke2 = server->GenerateKE2(setup, ServerIdentity(), record, CredentialID(), *ke1,
                                   ClientIdentity(), random);
    EXPECT_TRUE(ke2);
    return base::Base64UrlEncode(ke2->Serialize());
  }

  // The target's channel once the controller's KE3 verifies.
  base::Result<std::unique_ptr<Channel>> Finish(const std::string& ke3, ChannelClocks clocks) {
    auto message = opaque::KE3::Deserialize(*base::Base64UrlDecode(ke3));
    if (!message) return base::Fail(message.error());
    // The session key is available only after KE3 has verified, so a controller without the right
    // password never leads to a channel here.
    TW_ASSIGN_OR_RETURN(auto key, server->Finish(*message));
    // Passing false makes this the target's side: it sends with the material on which the
    // controller receives, and the reverse.
    return deriveChannel(key, transcript, false, clocks);
  }

  // Declared ahead of `setup`, whose initializer already draws from it. The seed differs from the
  // controller's, so the two sides do not produce the same nonces and keys.
  base::FakeRandom random{11};
  Tree tree;
  opaque::ServerSetup setup;
  opaque::Argon2idParameters costs;
  opaque::RegistrationRecord record;
  std::optional<opaque::Server> server;
  std::array<uint8_t, 64> transcript{};
};

// Holds the clocks that the handshake and both channels read. The wall clock is passed by address,
// so a controller has to stay in place and outlive the channels made with its options.
struct Controller {
  HandshakeOptions Options(opaque::Argon2idParameters argon2id = kCheap) {
    return {argon2id, {clock, &wall}};
  }
  // Always uses the cheap stretching, and so matches an `Endpoint` built with its default costs. A
  // test with other costs has to call `StartClientWithProductRelease` itself.
  base::Result<ClientStart> Start(const Offer& offer, std::string_view password = kPassword,
                                  std::string_view release = "") {
    auto options = Options();
    return StartClientWithProductRelease(base::AsBytes(password), release, &random, offer, options);
  }
  base::Result<ClientResult> Finish(ClientStart& start, const Offer& offer,
                                    const std::string& ke2) {
    // The identities are derived from the offer as the controller received it. A changed session
    // ID therefore alters the identities as well as the binding document.
    Identities ids = DeriveIdentities(offer.SessionID, offer.CompanionKeyID);
    return start.Handshake->Finish(ke2, ids.Client, ids.Server);
  }

  base::FakeRandom random{5};
  std::shared_ptr<continuous::FakeClock> clock = std::make_shared<continuous::FakeClock>(1);
  continuous::FakeWallClock wall{continuous::WallTime(std::chrono::milliseconds(kNowMS))};
};

// Follows a whole exchange for both versions: handshake, binding, comparison code, expiry and one
// frame from controller to target.
TEST(OfferHandshake, BothSidesEndWithOneChannel) {
  for (int version : {1, 2}) {
    // A session ID the binding document must escape.
    Endpoint endpoint(OfferTree(version, "s<1>&"));
    Controller controller;
    const Offer offer = Read(endpoint.tree);
    auto start = controller.Start(offer, kPassword, B64(200, 0x33));
    ASSERT_TRUE(start) << start.error().Message();
    const std::string document = endpoint.Document(*start);
    // The characters `<`, `>` and `&` must each appear as a six-character escape. Both sides hash
    // the document's bytes, so an equivalent JSON text with other escaping would not do.
    EXPECT_NE(document.find(R"("session_id":"s\u003c1\u003e\u0026")"), std::string::npos);
    EXPECT_EQ(document.find("future_member"), std::string::npos);

    auto result = controller.Finish(*start, offer, endpoint.Answer(*start, document));
    ASSERT_TRUE(result) << version << ": " << result.error().Message();
    auto target = endpoint.Finish(result->KE3, {controller.clock, &controller.wall});
    ASSERT_TRUE(target) << target.error().Message();
    // `deriveChannel` returns an unbound channel, so the target is bound by hand. The controller's
    // channel comes out of `Finish` already bound.
    ASSERT_TRUE((*target)->BindSessionForDuration("s<1>&", {"mobile.camera", "session"},
                                                  std::chrono::minutes(10)));
    Channel& channel = *result->SecureChannel;
    // The two fallbacks differ, so that a failure on both sides cannot pass as equal codes.
    EXPECT_EQ(channel.ComparisonCode().value_or("x"), (*target)->ComparisonCode().value_or("y"));
    // Version 1 ends at the offer's absolute expiry, 120000 ms after the start. Version 2 counts
    // its 600000 ms lifetime from now and ignores the earlier offer expiry.
    const continuous::WallTime expected_expiry =
        version == 1 ? continuous::WallTime(std::chrono::milliseconds(kNowMS + 120000))
                     : controller.wall.Now() + std::chrono::minutes(10);
    EXPECT_EQ(channel.ExpiresAt(), expected_expiry) << version;
    auto frame = channel.Seal("r-1", "mobile.camera", kNowMS + 1000, base::AsBytes("snap"));
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->SessionID, "s<1>&");
    auto opened = (*target)->Open(*frame);
    ASSERT_TRUE(opened) << opened.error().Message();
    EXPECT_EQ(base::AsText(*opened), "snap");
    // Only the channel was wanted: the handshake's state is gone.
    auto again = controller.Finish(*start, offer, endpoint.Answer(*start, document));
    EXPECT_TRUE(!again && base::Is(again.error(), ErrHandshakeUnavailable));
  }
}

// Shows that the exact bytes of the document are authenticated, not its meaning as JSON.
TEST(OfferHandshake, AnEndpointThatHashesTheRawTextFails) {
  Endpoint endpoint(OfferTree(1, "s<1"));
  Controller controller;
  const Offer offer = Read(endpoint.tree);
  auto start = controller.Start(offer);
  ASSERT_TRUE(start);
  std::string document = endpoint.Document(*start);
  // Six characters become one, and the text still parses to the same session ID. The endpoint's
  // context and transcript now differ from the controller's, so KE2 does not verify.
  document.replace(document.find("\\u003c"), 6, "<");
  auto result = controller.Finish(*start, offer, endpoint.Answer(*start, document));
  EXPECT_TRUE(!result && base::Is(result.error(), ErrAuthenticationFailed));
}

// The controller reads an offer that changed on the way; the endpoint answers under the one it
// sent.
TEST(OfferHandshake, EveryChangedMemberFailsAuthentication) {
  // Each change has to leave an offer that `Start` accepts, or the test would show a validation
  // error rather than an authentication failure. That is why the endpoint ID and the key ID change
  // together and why the replaced digests are still 64 lower-case hex digits.
  const std::vector<std::pair<const char*, std::function<void(Offer&)>>> changes = {
      {"session_id", [](Offer& o) { o.SessionID = "s-2"; }},
      {"credential_id", [](Offer& o) { o.CredentialID = B64(16, 0xc2); }},
      {"password_generation", [](Offer& o) { o.PasswordGeneration = 4; }},
      {"native_sequence_base", [](Offer& o) { o.NativeSequenceBase = 41; }},
      {"server_nonce", [](Offer& o) { o.ServerNonce = B64(32, 0x5f); }},
      {"capability_categories", [](Offer& o) { o.CapabilityCategories = {"mobile.camera"}; }},
      {"product_release", [](Offer& o) { o.ProductRelease.clear(); }},
      {"expires_at_unix_ms", [](Offer& o) { o.ExpiresAtUnixMS += 1; }},
      {"session_lifetime_ms", [](Offer& o) { o.SessionLifetimeMS -= 1; }},
      {"endpoint_type", [](Offer& o) { o.EndpointType = "companion"; }},
      {"endpoint_id and companion_key_id",
       [](Offer& o) { o.EndpointID = o.CompanionKeyID = "key-2"; }},
      {"locator", [](Offer& o) { o.Locator = std::string(64, '0'); }},
      {"relay_realm_digest", [](Offer& o) { o.RelayRealmDigest = std::string(64, '0'); }},
      {"route_binding", [](Offer& o) { o.RouteBinding = std::string(64, '0'); }},
  };
  // Version 2 is used because only there can the session lifetime be present and be changed.
  Endpoint endpoint(OfferTree(2));
  const Offer sent = Read(endpoint.tree);
  for (const auto& [name, change] : changes) {
    Controller controller;
    // A new copy for each round keeps the changes apart, so a failure can be traced to the one
    // member named in the message.
    Offer received = sent;
    change(received);
    auto start = controller.Start(received);
    ASSERT_TRUE(start) << name << ": " << start.error().Message();
    // The endpoint's document is of the offer it sent, with the controller's nonce.
    auto expected = BindOffer(sent, start->ClientNonce, "", controller.wall);
    ASSERT_TRUE(expected);
    // The endpoint keeps its registration across rounds, and `Answer` builds a new server each
    // time. The password and stretching agree, which leaves the changed member as the cause of the
    // refusal.
    auto result = controller.Finish(*start, received, endpoint.Answer(*start, *expected));
    EXPECT_TRUE(!result && base::Is(result.error(), ErrAuthenticationFailed)) << name;
  }
}

// Calls `Start` alone; no endpoint takes part, because these refusals must come before a KE1 is
// produced.
TEST(OfferHandshake, OfferAndPasswordRefusals) {
  struct Case {
    const char* name;
    int version;
    std::function<void(Offer&)> change;
    const base::Error* expected;  // null: accepted
    std::string password = kPassword;
    std::string client_release;
  };
  // Leaves the offer valid, so the outcome depends on the password or the client release.
  auto keep = [](Offer&) {};
  // Limits are tested from both sides: a lifetime of 28800000 ms (8 * 3600 * 1000) passes and one
  // more is refused, a release may have 8192 bytes but not 8193, and passwords of 8 and 1024 bytes
  // pass while 7 and 1025 do not.
  const std::vector<Case> cases = {
      {"version 1 with a lifetime", 1, [](Offer& o) { o.SessionLifetimeMS = 1; }, &ErrInvalidOffer},
      {"version 2 with the version 1 suite", 2, [](Offer& o) { o.Suite = kSuiteV1; },
       &ErrInvalidOffer},
      {"lifetime of 8 h", 2, [](Offer& o) { o.SessionLifetimeMS = 28800000; }, nullptr},
      {"lifetime of 8 h and 1 ms", 2, [](Offer& o) { o.SessionLifetimeMS = 28800001; },
       &ErrInvalidOffer},
      {"version 2 without a lifetime", 2, [](Offer& o) { o.SessionLifetimeMS = 0; },
       &ErrInvalidOffer},
      {"version 3", 2, [](Offer& o) { o.Version = 3; }, &ErrInvalidOffer},
      {"companion key ID one character off", 1, [](Offer& o) { o.CompanionKeyID = "key-2"; },
       &ErrInvalidOffer},
      {"upper-case digest", 1, [](Offer& o) { o.Locator = std::string(64, 'A'); },
       &ErrInvalidOffer},
      {"endpoint type", 1, [](Offer& o) { o.EndpointType = "Mobile"; }, &ErrInvalidOffer},
      {"password generation 0", 1, [](Offer& o) { o.PasswordGeneration = 0; }, &ErrInvalidOffer},
      {"no category", 1, [](Offer& o) { o.CapabilityCategories.clear(); }, &ErrInvalidOffer},
      {"session ID of 129 bytes", 1, [](Offer& o) { o.SessionID = std::string(129, 's'); },
       &ErrInvalidOffer},
      {"expired version 1", 1, [](Offer& o) { o.ExpiresAtUnixMS = kNowMS; }, &ErrOfferExpired},
      {"expiry passed is no matter in version 2", 2, [](Offer& o) { o.ExpiresAtUnixMS = 1; },
       nullptr},
      {"server nonce of 31 bytes", 1, [](Offer& o) { o.ServerNonce = B64(31, 1); },
       &ErrFixedSizeValue},
      {"server nonce of 33 bytes", 1, [](Offer& o) { o.ServerNonce = B64(33, 1); },
       &ErrFixedSizeValue},
      {"credential ID of 15 bytes", 1, [](Offer& o) { o.CredentialID = B64(15, 1); },
       &ErrCredentialID},
      {"credential ID of 128 bytes", 1, [](Offer& o) { o.CredentialID = B64(128, 1); }, nullptr},
      {"credential ID text above 256 characters", 1,
       [](Offer& o) { o.CredentialID = std::string(257, 'A'); }, &ErrCredentialID},
      {"padded credential ID", 1, [](Offer& o) { o.CredentialID = B64(16, 1) + "=="; },
       &ErrCredentialID},
      {"unknown category", 1,
       [](Offer& o) {
         // One known category does not carry an unknown one: the whole list is refused.
         o.CapabilityCategories = {"mobile.camera", "Camera"};
       },
       &ErrHandshakeCategory},
      {"repeated category passes here", 1,
       [](Offer& o) {
         // The start checks that categories are known, not that they are distinct. The duplicate
         // is caught later by `Channel::bind`, as the finish test below shows.
         o.CapabilityCategories = {"session", "session"};
       },
       nullptr},
      {"server release of 8193 bytes", 1, [](Offer& o) { o.ProductRelease = B64(8193, 1); },
       &ErrServerRelease},
      {"server release of 8192 bytes", 1, [](Offer& o) { o.ProductRelease = B64(8192, 1); },
       nullptr},
      {"client release not base64url", 1, keep, &ErrClientRelease, kPassword, "not base64!"},
      {"password of 7 bytes", 1, keep, &ErrBoundedPassword, "1234567"},
      {"password of 8 bytes", 1, keep, nullptr, "12345678"},
      {"password of 1024 bytes", 1, keep, nullptr, std::string(1024, 'p')},
      {"password of 1025 bytes", 1, keep, &ErrBoundedPassword, std::string(1025, 'p')},
  };
  for (const Case& c : cases) {
    Controller controller;
    Offer offer = Read(OfferTree(c.version));
    c.change(offer);
    auto start = controller.Start(offer, c.password, c.client_release);
    if (c.expected == nullptr) {
      EXPECT_TRUE(start) << c.name << ": " << start.error().Message();
    } else {
      // The message is chosen by outcome because an accepted start has no error to read.
      EXPECT_TRUE(!start && base::Is(start.error(), *c.expected))
          << c.name << ": " << (start ? "accepted" : start.error().Message());
    }
  }
}

// Sorts the ways `Finish` can fail into those that keep the handshake and those that end it. After
// the latter, the next call gives `ErrHandshakeUnavailable`, even with a KE2 that would have been
// good.
TEST(OfferHandshake, FinishRules) {
  Endpoint endpoint(OfferTree(1));
  const Offer offer = Read(endpoint.tree);
  {
    // A KE2 that is no bounded value leaves the handshake usable.
    Controller controller;
    auto start = controller.Start(offer);
    ASSERT_TRUE(start);
    // Empty text, text that is not base64url, and a value of 8193 bytes, one above the limit. All
    // are turned away before the handshake state is used, which the success just below proves.
    for (std::string bad : {std::string(""), std::string("!!"), B64(8193, 1)}) {
      auto refused = controller.Finish(*start, offer, bad);
      EXPECT_TRUE(!refused && base::Is(refused.error(), ErrBoundedValue)) << bad.size();
    }
    auto done =
        controller.Finish(*start, offer, endpoint.Answer(*start, endpoint.Document(*start)));
    EXPECT_TRUE(done) << done.error().Message();
  }
  {
    // A version 1 offer that expires between the two steps.
    Controller controller;
    auto start = controller.Start(offer);
    ASSERT_TRUE(start);
    // Exactly 120000 ms pass, so the wall clock stands at the expiry itself; that instant already
    // counts as expired.
    controller.wall.Advance(std::chrono::minutes(2));
    const std::string ke2 = endpoint.Answer(*start, endpoint.Document(*start));
    auto late = controller.Finish(*start, offer, ke2);
    EXPECT_TRUE(!late && base::Is(late.error(), ErrHandshakeExpired));
    // Turning the clock back makes the offer current again. The handshake still fails, so expiry
    // has ended it for good and is not merely tested anew on each call.
    controller.wall.Advance(-std::chrono::minutes(2));
    auto after = controller.Finish(*start, offer, ke2);
    EXPECT_TRUE(!after && base::Is(after.error(), ErrHandshakeUnavailable));
  }
  {
    // A wrong password, and a KE2 that does not decode, both end the handshake.
    for (bool garbage : {false, true}) {
      Controller controller;
      auto start = controller.Start(offer, "wrong password");
      ASSERT_TRUE(start);
      // The 40 garbage bytes are valid base64url within the size limit, so they get past the
      // bounds check and fail as a KE2. The caller sees the same error as for a wrong password.
      const std::string ke2 =
          garbage ? B64(40, 9) : endpoint.Answer(*start, endpoint.Document(*start));
      auto refused = controller.Finish(*start, offer, ke2);
      EXPECT_TRUE(!refused && base::Is(refused.error(), ErrAuthenticationFailed)) << garbage;
      auto after = controller.Finish(*start, offer, ke2);
      EXPECT_TRUE(!after && base::Is(after.error(), ErrHandshakeUnavailable)) << garbage;
    }
  }
  {
    // Categories listed twice pass the offer's checks and stop the channel's binding.
    Tree repeated = OfferTree(2);
    // The repeated category is in the endpoint's document too, so authentication succeeds. The
    // error then comes from binding the channel, the last step of `Finish`.
    repeated["capability_categories"] = {"session", "session"};
    Endpoint twice(repeated);
    const Offer twice_offer = Read(twice.tree);
    Controller controller;
    auto start = controller.Start(twice_offer);
    ASSERT_TRUE(start);
    auto bound =
        controller.Finish(*start, twice_offer, twice.Answer(*start, twice.Document(*start)));
    EXPECT_TRUE(!bound && base::Is(bound.error(), ErrDuplicateCapability))
        << (bound ? "bound" : bound.error().Message());
  }
  {
    Controller controller;
    auto start = controller.Start(offer);
    ASSERT_TRUE(start);
    // The second call shows that aborting twice is allowed.
    start->Handshake->Abort();
    start->Handshake->Abort();
    auto after = controller.Finish(*start, offer, B64(40, 9));
    EXPECT_TRUE(!after && base::Is(after.error(), ErrHandshakeUnavailable));
  }
}

TEST(OfferHandshake, TheEnginesDefaultStretchingEndToEnd) {
  const opaque::Argon2idParameters defaults;
  // Pins the engine's defaults, 3 passes over 65536 KiB (64 MiB) with 4 lanes, so a change to them
  // is noticed here. Both sides must stretch alike, and a new default would stop existing
  // registrations from matching.
  ASSERT_EQ(defaults.passes, 3u);
  ASSERT_EQ(defaults.memory_kib, 65536u);
  ASSERT_EQ(defaults.lanes, 4u);
  Endpoint endpoint(OfferTree(2), defaults);
  Controller controller;
  const Offer offer = Read(endpoint.tree);
  // Bypasses `Controller::Start`, which would put in the cheap costs and fail against an endpoint
  // registered with the defaults.
  auto start = StartClientWithProductRelease(base::AsBytes(kPassword), "", &controller.random,
                                             offer, controller.Options(defaults));
  ASSERT_TRUE(start) << start.error().Message();
  auto result =
      controller.Finish(*start, offer, endpoint.Answer(*start, endpoint.Document(*start)));
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_TRUE(endpoint.Finish(result->KE3, {controller.clock, &controller.wall}));
}

// An offer that was merely parsed has a remaining budget of zero, and asking it for an admission
// context is an error rather than a context without a limit.
TEST(OfferHandshake, NoOfferCarriesARelativeAdmissionBudget) {
  for (int version : {1, 2}) {
    const Offer offer = Read(OfferTree(version));
    EXPECT_EQ(offer.RelativeAdmissionRemaining(), std::chrono::nanoseconds::zero());
    auto ctx = offer.RelativeAdmissionContext(base::Context());
    EXPECT_TRUE(!ctx && base::Is(ctx.error(), ErrRelativeAdmission));
  }
}

}  // namespace
}  // namespace e2ee
