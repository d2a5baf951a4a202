/*
 * Pins the normal forms, the limits and the order of errors of the binding functions, then
 * compares their digests with those of a Python peer. The first tests use fixed tables of accepted
 * and refused inputs; the last sends one request to the peer and reads the answers back by index.
 * The bootstrap route is tested alongside, since its result must itself serve as a route handle.
 */
#include "companion-e2ee/e2ee/binding.h"

#include <gtest/gtest.h>

#include "companion-e2ee/e2ee/bootstrap_route.h"
#include "companion-e2ee/e2ee/python_peer.h"

namespace e2ee {
namespace {

// 29 characters, inside the 24 to 128 that a route handle may have.
const std::string kHandle = "route-handle-0123456789abcdef";
// 48 lower-case hex digits; the refused passwords further down are small departures from this
// form.
const std::string kTemporaryPassword = "00112233445566778899aabbccddeeff0011223344556677";

TEST(OfferBinding, RelayRealmsNormalise) {
  struct Case {
    std::string realm;
    std::string normal;  // empty: rejected
  };
  const std::vector<Case> cases = {
      {"Relay.Example.COM.:0443", "relay.example.com:443"},
      {"relay.example:+80", "relay.example:80"},
      {"[::ffff:192.0.2.7]:9000", "192.0.2.7:9000"},
      {"[2001:DB8:0:0:0:0:0:1]:443", "[2001:db8::1]:443"},
      {"[2001:db8:0:1:0:0:1:1]:443", "[2001:db8:0:1::1:1]:443"},
      {"[2001:db8:0:1:1:1:1:1]:443", "[2001:db8:0:1:1:1:1:1]:443"},
      {"[::1.2.3.4]:1", "[::102:304]:1"},
      {"192.0.2.1:65535", "192.0.2.1:65535"},
      {"wss://relay.example:443", ""},
      {" relay.example:443", ""},
      {"relay.example:443\n", ""},
      {"relay.example", ""},
      {"relay.example:", ""},
      {":443", ""},
      {"relay.example:0", ""},
      {"relay.example:65536", ""},
      {"relay.example:-1", ""},
      {"-relay.example:443", ""},
      {"relay-.example:443", ""},
      {"relay..example:443", ""},
      {"relay_1.example:443", ""},
      {"r\xc3\xa9lay.example:443", ""},
      {"fe80::1%eth0:443", ""},
      {"[fe80::1%eth0]:443", ""},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(61, 'd') + ":1",
       std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(61, 'd') + ":1"},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(62, 'd') + ":1",
       ""},
      {std::string(64, 'a') + ".example:1", ""},
  };
  for (const Case& c : cases) {
    auto normal = NormalizeRelayRealm(c.realm);
    if (c.normal.empty()) {
      // A refusal must carry this very error; failing for another reason does not pass.
      EXPECT_TRUE(!normal && base::Is(normal.error(), ErrRelayRealm)) << c.realm;
    } else {
      // "refused" has no port, so it can never equal an expected realm, and an unexpected refusal
      // shows up as a mismatch.
      EXPECT_EQ(normal.value_or("refused"), c.normal) << c.realm;
    }
  }
}

TEST(OfferBinding, ComputerIDsAndHandlesAndDigests) {
  EXPECT_EQ(NormalizeComputerID("123456789").value_or(""), "123456789");
  EXPECT_EQ(NormalizeComputerID("Mobile-A1").value_or(""), "mobile-a1");
  EXPECT_EQ(NormalizeComputerID(std::string(64, 'a')).value_or(""), std::string(64, 'a'));
  // Both ends of the hyphen rule, the empty text, one character over 64, a space and an
  // underscore.
  for (std::string bad : {std::string("-abc"), std::string("abc-"), std::string(""),
                          std::string(65, 'a'), std::string(" abc"), std::string("a_b")}) {
    auto id = NormalizeComputerID(bad);
    EXPECT_TRUE(!id && base::Is(id.error(), ErrComputerID)) << bad;
  }
  EXPECT_TRUE(RouteBinding(std::string(24, 'a')));
  // Hyphens alone are accepted: a handle has no rule about its first or last character, unlike a
  // Computer ID.
  EXPECT_TRUE(RouteBinding(std::string(128, '-')));
  // The last two are exactly 24 long, so the length passes and the first character alone causes
  // the refusal.
  for (std::string bad : {std::string(23, 'a'), std::string(129, 'a'), "A" + std::string(23, 'a'),
                          "_" + std::string(23, 'a')}) {
    auto route = RouteBinding(bad);
    EXPECT_TRUE(!route && base::Is(route.error(), ErrRouteHandle)) << bad;
  }
  const std::string digest(64, 'a');
  EXPECT_TRUE(validDigest(digest));
  // Right length and valid hex, but upper case, so it is not the canonical text.
  EXPECT_FALSE(validDigest(std::string(64, 'A')));
  EXPECT_FALSE(validDigest(std::string(63, 'a')));
  EXPECT_FALSE(validDigest(std::string(65, 'a')));
  EXPECT_FALSE(validDigest(std::string(64, 'g')));
  // The two ends of the allowed range, 0x21 and 0x7E.
  EXPECT_TRUE(validEndpointID("!~"));
  EXPECT_TRUE(validEndpointID(std::string(128, 'k')));
  EXPECT_FALSE(validEndpointID(std::string(129, 'k')));
  EXPECT_FALSE(validEndpointID("a b"));
  EXPECT_FALSE(validEndpointID(""));
}

TEST(OfferBinding, FirstFailingStepWins) {
  // The type is wrong as well, because "Mobile" does not match "mobile" exactly, yet the realm is
  // checked first.
  auto both_bad = PublicLocator("relay.example", "Mobile", "123456789");
  EXPECT_TRUE(!both_bad && base::Is(both_bad.error(), ErrRelayRealm));
  auto type = PublicLocator("relay.example:443", "Mobile", "123456789");
  EXPECT_TRUE(!type && base::Is(type.error(), ErrEndpointType));
  auto id = PublicLocator("relay.example:443", "mobile", "-1");
  EXPECT_TRUE(!id && base::Is(id.error(), ErrComputerID));

  // The space in "a b" is found before the bad realm is looked at.
  auto identity = NewOfferBinding("bad", "companion", "a b", "1", kHandle);
  EXPECT_TRUE(!identity && base::Is(identity.error(), ErrEndpointIdentity));
  // Here the identity is good, and the realm's error wins over that of the short handle.
  auto realm = NewOfferBinding("bad", "companion", "key-1", "1", "short");
  EXPECT_TRUE(!realm && base::Is(realm.error(), ErrRelayRealm));
  auto route = NewOfferBinding("relay.example:443", "companion", "key-1", "1", "short");
  EXPECT_TRUE(!route && base::Is(route.error(), ErrRouteHandle));

  // In turn: upper case, 47 digits, 49 digits, and 48 characters ending in one that is not hex.
  for (std::string password :
       {std::string(kTemporaryPassword.size(), 'A'), kTemporaryPassword.substr(1),
        kTemporaryPassword + "0", std::string(47, 'a') + "g"}) {
    auto bootstrap = TemporaryBootstrapRoute("relay.example:443", "123456789", password);
    EXPECT_TRUE(!bootstrap && base::Is(bootstrap.error(), ErrBootstrapPassword)) << password;
  }
  // The password "x" is bad too, so this expects the realm to be checked before it.
  auto bootstrap_realm = TemporaryBootstrapRoute("relay.example", "123456789", "x");
  EXPECT_TRUE(!bootstrap_realm && base::Is(bootstrap_realm.error(), ErrRelayRealm));
}

// The digests equal what hashlib and hmac compute from the Python peer's own normalisation.
TEST(OfferBinding, DigestsEqualTheIndependentPeer) {
  const std::vector<std::array<std::string, 3>> locators = {
      {"Relay.Example.:0443", "mobile", "123456789"},
      {"[::ffff:10.0.0.1]:9", "companion", "Desk-Top"},
      {"[2001:DB8::0:1]:443", "companion", "123456789"},
  };
  const std::vector<std::string> handles = {kHandle, std::string(128, '7')};
  jsonrecord::Tree request = {{"locators", jsonrecord::Tree::array()},
                              {"realms", jsonrecord::Tree::array()},
                              {"routes", handles},
                              {"bootstrap", jsonrecord::Tree::array()}};
  // The three lists are filled in step, so index i means the same target in each answer.
  for (const auto& [realm, type, id] : locators) {
    request["locators"].push_back({realm, type, id});
    request["realms"].push_back(realm);
    request["bootstrap"].push_back({realm, id, kTemporaryPassword});
  }
  auto answer = RunPythonPeer(request);
  // Stops the test here, as the answer is dereferenced below.
  ASSERT_TRUE(answer) << answer.error().Message();
  for (size_t i = 0; i < locators.size(); ++i) {
    const auto& [realm, type, id] = locators[i];
    auto binding = NewOfferBinding(realm, type, "key-1", id, handles[0]);
    ASSERT_TRUE(binding) << binding.error().Message();
    EXPECT_EQ(binding->Locator, (*answer)["locators"][i].get<std::string>()) << realm;
    EXPECT_EQ(binding->RelayRealmDigest, (*answer)["realms"][i].get<std::string>()) << realm;
    EXPECT_EQ(binding->EndpointType, type);
    EXPECT_EQ(binding->EndpointID, "key-1");
    auto route = TemporaryBootstrapRoute(realm, id, kTemporaryPassword);
    ASSERT_TRUE(route);
    EXPECT_EQ(*route, (*answer)["bootstrap"][i].get<std::string>()) << realm;
    EXPECT_TRUE(RouteBinding(*route)) << "a bootstrap route is a route handle";
  }
  // Covers the 29-character handle and one of 128, the longest allowed.
  for (size_t i = 0; i < handles.size(); ++i) {
    EXPECT_EQ(RouteBinding(handles[i]).value_or(""), (*answer)["routes"][i].get<std::string>());
  }
}

}  // namespace
}  // namespace e2ee
