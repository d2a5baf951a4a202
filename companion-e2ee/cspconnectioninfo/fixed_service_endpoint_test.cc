/*
 * Tests the endpoint record from its prefixes up to the decision whether an address may be
 * dialled. Two builders give valid endpoints, one for each service; the rule tables change a field
 * and seal the endpoint again, so that the rule under test decides the result and not a stale
 * identifier. Since the tables name the exact error, they also pin the order in which validate
 * applies its rules. The identifier is held to fixed digests, which any change of its encoding
 * would break.
 */
#include "companion-e2ee/cspconnectioninfo/fixed_service_endpoint.h"

#include <functional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "companion-e2ee/cspwire/exact.h"
#include "gtest/gtest.h"

namespace cspconnectioninfo {
namespace {

// The text must parse, as the result is dereferenced directly. Host bits survive, which the "host
// bits" case below relies on to build a record that parsed refuses.
IPPrefix P(const char* text) { return IPPrefixOf(*Prefix::Parse(text)); }

// Sets the identifier from the other fields. Since EndpointID is not itself hashed, sealing again
// after a change is enough. If the identifier cannot be computed, the old one stays in place.
FixedServiceEndpoint Sealed(FixedServiceEndpoint e) {
  auto id = EndpointID(e);
  if (id) e.EndpointID = cspwire::ByteString(*id);
  return e;
}

// A valid endpoint in its shortest form, with neither node key nor carrier, so its identifier
// covers six items.
FixedServiceEndpoint RegistryEndpoint() {
  FixedServiceEndpoint e;
  e.Domain = std::string(kFixedServiceEndpointDomain);
  e.Service = std::string(kServicePublicIdentity);
  e.HostKind = std::string(kHostKindDNS);
  e.Host = "registry.example.net";
  e.Port = 443;
  e.NetworkPolicy = std::string(kPolicyPublicGlobal);
  // IPv4 must come before IPv6 or validate refuses the list. Both are documentation ranges:
  // validate does not ask whether targets are public, though allowsResolvedAddress would refuse
  // the addresses in them.
  e.AllowedTargets = {P("192.0.2.0/24"), P("2001:db8::/32")};
  return Sealed(e);
}

// The longest form, with both node key and carrier: nine hashed items under the node label. Its
// loopback policy makes it valid on the test channel only.
FixedServiceEndpoint LoopbackNode() {
  FixedServiceEndpoint e;
  e.Domain = std::string(kFixedServiceEndpointDomain);
  e.Service = std::string(kServiceRelayFrame);
  e.HostKind = std::string(kHostKindIPLiteral);
  e.Host = "127.0.0.1";
  e.Port = 7443;
  e.NetworkPolicy = std::string(kPolicyTestLoopback);
  e.AllowedTargets = {P("127.0.0.0/8")};
  // Stands in for a digest; the rules ask only for 32 bytes that are not all zero.
  e.NodeKeySHA256 = cspwire::ByteString(base::Bytes(32, 0x11));
  e.Carrier = std::string(kCarrierWSS);
  return Sealed(e);
}

// Gives the error text on failure, so a mismatch shows why no identifier was computed.
std::string Hex(const base::Result<std::array<uint8_t, 32>>& id) {
  return id ? base::HexEncode(*id) : id.error().Message();
}

// Computed independently with Python's cbor2 and hashlib over the label, a zero byte and the item
// array, so that the item order, the array form and the labels are pinned.
TEST(EndpointIDTest, MatchesIndependentEncoding) {
  // The three digests cover the forms with six items, with eight (a carrier) and with nine (node
  // key and carrier, under the other label).
  EXPECT_EQ(Hex(EndpointID(RegistryEndpoint())),
            "31759d96c067e746751e44940fed9ce0857f458b0f86f0ce6a32c5468e3b090e");
  // The copy keeps the identifier sealed without a carrier, which does no harm here because that
  // field is not hashed.
  FixedServiceEndpoint https = RegistryEndpoint();
  https.Carrier = std::string(kCarrierHTTPS);
  EXPECT_EQ(Hex(EndpointID(https)),
            "bc7989013541ff786263445877ce02629ac8a61a939497b4548a708577ae2e91");
  EXPECT_EQ(Hex(EndpointID(LoopbackNode())),
            "dfed7994f59ada6b701a15900c0149b486ed0770a284188cd454ff9e5dabbfb7");
}

TEST(EndpointIDTest, CoversEveryHashedFieldAndNothingElse) {
  const auto base_id = *EndpointID(RegistryEndpoint());
  // Each entry changes one hashed field, down to the bits of a nested prefix. The last must change
  // the service too, because a node key is accepted only on the relay service. The results need
  // not be valid endpoints: EndpointID checks just the key and the carrier.
  const std::vector<std::function<void(FixedServiceEndpoint&)>> changes = {
      [](auto& e) { e.Service = std::string(kServiceRelayFrame); },
      [](auto& e) { e.HostKind = std::string(kHostKindIPLiteral); },
      [](auto& e) { e.Host = "registry2.example.net"; },
      [](auto& e) { e.Port = 444; },
      [](auto& e) { e.NetworkPolicy = std::string(kPolicyTestLoopback); },
      [](auto& e) { e.AllowedTargets[0].PrefixBits = 25; },
      [](auto& e) { e.Carrier = std::string(kCarrierHTTPS); },
      [](auto& e) {
        e.Service = std::string(kServiceRelayFrame);
        e.NodeKeySHA256 = cspwire::ByteString(base::Bytes(32, 1));
      },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    FixedServiceEndpoint e = RegistryEndpoint();
    changes[i](e);
    auto id = EndpointID(e);
    ASSERT_TRUE(id) << i;
    EXPECT_NE(*id, base_id) << i;
  }
  // Node key on a Relay endpoint differs from the same endpoint without it.
  FixedServiceEndpoint relay = RegistryEndpoint();
  // Both sides now have the relay service, so the difference comes from the node key, which the
  // last entry above cannot show by itself.
  relay.Service = std::string(kServiceRelayFrame);
  FixedServiceEndpoint node = relay;
  node.NodeKeySHA256 = cspwire::ByteString(base::Bytes(32, 1));
  EXPECT_NE(*EndpointID(relay), *EndpointID(node));

  FixedServiceEndpoint domain = RegistryEndpoint();
  domain.Domain = "TW fixed service endpoint v2";
  // The identifier does not notice the changed domain, so validate has to compare Domain itself,
  // and does so before it looks at the identifier.
  EXPECT_EQ(*EndpointID(domain), base_id);
  EXPECT_TRUE(base::Is(domain.validate("production", kServicePublicIdentity).error(),
                       ErrFixedServiceEndpoint));
}

TEST(EndpointIDTest, NodeKeyAndCarrierRules) {
  struct Case {
    const char* service;
    size_t key_size;
    uint8_t key_byte;
    const char* carrier;
    const base::Error* want;  // null: success
  } cases[] = {
      {"relay_frame_service_v2", 32, 7, "", nullptr},
      {"relay_frame_service_v2", 32, 0, "", &ErrSecurityNodeEndpointKey},
      {"relay_frame_service_v2", 31, 7, "", &ErrSecurityNodeEndpointKey},
      {"public_identity_service_v2", 32, 7, "", &ErrSecurityNodeEndpointKey},
      {"relay_frame_service_v2", 0, 0, "wss", nullptr},
      {"public_identity_service_v2", 0, 0, "https", nullptr},
      {"relay_frame_service_v2", 0, 0, "https", &ErrFixedServiceCarrier},
      {"public_identity_service_v2", 0, 0, "wss", &ErrFixedServiceCarrier},
      {"public_identity_service_v2", 0, 0, "tcp", &ErrFixedServiceCarrier},
  };
  for (const Case& c : cases) {
    FixedServiceEndpoint e = RegistryEndpoint();
    e.Service = c.service;
    // Size 0 leaves the field empty, which means no node key and is allowed; size 32 with byte 0
    // gives an all-zero key, which is refused.
    if (c.key_size > 0) e.NodeKeySHA256 = cspwire::ByteString(base::Bytes(c.key_size, c.key_byte));
    e.Carrier = c.carrier;
    auto id = EndpointID(e);
    if (c.want == nullptr) {
      EXPECT_TRUE(id) << c.service << " " << c.carrier;
      continue;
    }
    ASSERT_FALSE(id);
    EXPECT_TRUE(base::Is(id.error(), *c.want)) << id.error().Message();
    // validate reports any identifier failure with its own text.
    auto st = e.validate("test", c.service);
    // The endpoint still holds the 32-byte identifier from RegistryEndpoint, so it passes the size
    // check and gets as far as the recomputation, where the failure turns into ErrEndpointID.
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), ErrEndpointID)) << st.error().Message();
  }
}

TEST(FixedServiceEndpointTest, ValidateRules) {
  using Change = std::function<void(FixedServiceEndpoint&)>;
  // The channel belongs to the case because the same endpoint can be valid for "test" and refused
  // for "production".
  struct Case {
    const char* name;
    Change change;
    const char* channel;
    const base::Error* want;
  };
  auto targets = [](std::initializer_list<const char*> texts) {
    cspwire::List<IPPrefix> list = cspwire::List<IPPrefix>::Empty();
    for (const char* t : texts) list.push_back(P(t));
    return list;
  };
  auto nine = [&] {
    cspwire::List<IPPrefix> list = cspwire::List<IPPrefix>::Empty();
    for (int i = 0; i < 9; ++i) list.push_back(P(("10." + std::to_string(i) + ".0.0/16").c_str()));
    return list;
  };
  const Case cases[] = {
      {"valid", [](auto&) {}, "production", nullptr},
      {"port 1", [](auto& e) { e.Port = 1; }, "production", nullptr},
      {"port 65535", [](auto& e) { e.Port = 65535; }, "production", nullptr},
      {"port 0", [](auto& e) { e.Port = 0; }, "production", &ErrFixedServiceEndpoint},
      {"port 65536", [](auto& e) { e.Port = 65536; }, "production", &ErrFixedServiceEndpoint},
      {"domain", [](auto& e) { e.Domain += " "; }, "production", &ErrFixedServiceEndpoint},
      {"unexpected service", [](auto& e) { e.Service = std::string(kServiceRelayFrame); },
       "production", &ErrFixedServiceEndpoint},
      {"short id", [](auto& e) { e.EndpointID = cspwire::ByteString(base::Bytes(31, 1)); },
       "production", &ErrFixedServiceEndpoint},
      {"policy", [](auto& e) { e.NetworkPolicy = "private"; }, "production",
       &ErrFixedServiceEndpoint},
      {"no targets", [&](auto& e) { e.AllowedTargets = targets({}); }, "production",
       &ErrFixedServiceEndpoint},
      {"eight targets",
       [&](auto& e) {
         // Exactly the maximum, the accepted neighbour of the nine-target case.
         e.AllowedTargets = targets({"10.0.0.0/16", "10.1.0.0/16", "10.2.0.0/16", "10.3.0.0/16",
                                     "10.4.0.0/16", "10.5.0.0/16", "10.6.0.0/16", "10.7.0.0/16"});
       },
       "production", nullptr},
      {"nine targets", [&](auto& e) { e.AllowedTargets = nine(); }, "production",
       &ErrFixedServiceEndpoint},
      {"ascending nested",
       [&](auto& e) {
         // Same network bytes, so the prefix length decides and /8 must precede /16. Overlapping
         // targets are allowed.
         e.AllowedTargets = targets({"10.0.0.0/8", "10.0.0.0/16"});
       },
       "production", nullptr},
      {"descending",
       [&](auto& e) {
         e.AllowedTargets = targets({"10.0.0.0/16", "10.0.0.0/8"});
       },
       "production", &ErrEndpointTargetPrefixes},
      {"repeated",
       [&](auto& e) {
         // Equal prefixes compare as 0, not -1, so a repetition fails the same test as a wrong
         // order.
         e.AllowedTargets = targets({"10.0.0.0/8", "10.0.0.0/8"});
       },
       "production", &ErrEndpointTargetPrefixes},
      {"ipv6 first",
       [&](auto& e) {
         // Fails on the family, which is compared before any byte.
         e.AllowedTargets = targets({"2001:db8::/32", "10.0.0.0/8"});
       },
       "production", &ErrEndpointTargetPrefixes},
      {"host bits", [&](auto& e) { e.AllowedTargets = targets({"10.0.0.1/8"}); }, "production",
       &ErrEndpointTargetPrefixes},
      {"mapped target", [&](auto& e) { e.AllowedTargets = targets({"::ffff:10.0.0.0/104"}); },
       "production", &ErrEndpointTargetPrefixes},
      {"dns host upper case", [](auto& e) { e.Host = "Registry.example.net"; }, "production",
       &ErrEndpointDNSHost},
      {"host kind", [](auto& e) { e.HostKind = "srv"; }, "production", &ErrEndpointHostKind},
      {"private literal",
       [](auto& e) {
         // Kind and host change together; with the DNS kind left in place, the host rule for names
         // would be applied instead of the one for literals.
         e.HostKind = std::string(kHostKindIPLiteral);
         e.Host = "192.168.1.10";
       },
       "production", &ErrNonPublicEndpointIPLiteral},
      {"public literal",
       [](auto& e) {
         // This host lies in neither target, yet the endpoint is valid: validate does not compare
         // a literal host with the targets.
         e.HostKind = std::string(kHostKindIPLiteral);
         e.Host = "2a00:1450::1";
       },
       "production", nullptr},
      {"private literal, loopback policy, test channel",
       [](auto& e) {
         // Only the public policy restricts the literal during validation. Dialling this address
         // would still fail, since allowsResolvedAddress demands loopback under this policy.
         e.HostKind = std::string(kHostKindIPLiteral);
         e.Host = "192.168.1.10";
         e.NetworkPolicy = std::string(kPolicyTestLoopback);
       },
       "test", nullptr},
      {"test endpoint in a production artifact",
       [](auto& e) {
         // The same endpoint as in the case before. The channel rule comes ahead of the host
         // rules, so its error is the one reported.
         e.HostKind = std::string(kHostKindIPLiteral);
         e.Host = "192.168.1.10";
         e.NetworkPolicy = std::string(kPolicyTestLoopback);
       },
       "production", &ErrTestEndpointInNonTestArtifact},
      {"loopback policy on an unknown channel",
       [](auto& e) { e.NetworkPolicy = std::string(kPolicyTestLoopback); }, "staging",
       &ErrTestEndpointInNonTestArtifact},
  };
  for (const Case& c : cases) {
    FixedServiceEndpoint e = RegistryEndpoint();
    c.change(e);
    // Re-seal unless the case is about the identifier itself.
    if (e.EndpointID.size() == 32) e = Sealed(e);
    auto st = e.validate(c.channel, kServicePublicIdentity);
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_TRUE(base::Is(st.error(), *c.want)) << c.name << ": " << st.error().Message();
      // Also pins the text callers see: validate must return the sentinel's message with nothing
      // added.
      EXPECT_EQ(st.error().Message(), c.want->Message()) << c.name;
    }
  }

  FixedServiceEndpoint stale = RegistryEndpoint();
  // A valid port changed after sealing, so only the recomputed identifier can give the change
  // away.
  stale.Port = 444;
  EXPECT_TRUE(
      base::Is(stale.validate("production", kServicePublicIdentity).error(), ErrEndpointID));
  // Shows that node key, carrier and loopback policy are accepted together.
  EXPECT_TRUE(LoopbackNode().validate("test", kServiceRelayFrame));
}

TEST(FixedServiceEndpointTest, IPLiteralTextsMustBeCanonical) {
  // Each text spells an address in a form that is not accepted: leading zeros, upper case,
  // written-out zero groups, a zone, a mapped address, a port or brackets. Host is hashed as text,
  // so two spellings of one address would give one endpoint two identifiers.
  for (const char* host : {"010.0.0.1", "2a00:1450::01", "2A00:1450::1", "2a00:1450:0:0:0:0:0:1",
                           "2a00:1450::1%en0", "::ffff:8.8.8.8", "8.8.8.8:53", "[2a00:1450::1]"}) {
    FixedServiceEndpoint e = RegistryEndpoint();
    e.HostKind = std::string(kHostKindIPLiteral);
    e.Host = host;
    auto st = Sealed(e).validate("production", kServicePublicIdentity);
    ASSERT_FALSE(st) << host;
    EXPECT_TRUE(base::Is(st.error(), ErrEndpointIPLiteral)) << host << ": " << st.error().Message();
  }
}

TEST(IPPrefixTest, ParsedErrors) {
  struct Case {
    const char* family;
    size_t size;
    uint8_t first;
    uint64_t bits;
    const base::Error* want;
  } cases[] = {
      {"ipv4", 4, 10, 8, nullptr},
      {"ipv4", 4, 10, 33, &ErrIPv4Prefix},
      {"ipv4", 16, 10, 8, &ErrIPv4Prefix},
      {"ipv6", 16, 0x20, 128, nullptr},
      {"ipv6", 16, 0x20, 129, &ErrIPv6Prefix},
      {"ipv6", 4, 0x20, 8, &ErrIPv6Prefix},
      {"inet", 4, 10, 8, &ErrIPPrefixFamily},
      {"ipv4", 4, 11, 7, &ErrNoncanonicalIPPrefix},
  };
  for (const Case& c : cases) {
    base::Bytes net(c.size, 0);
    net[0] = c.first;
    // Aggregate initialisation follows the declaration order of family, bytes and bits, so
    // reordering the members would break this.
    IPPrefix p{c.family, cspwire::ByteString(net), c.bits};
    auto parsed = p.parsed();
    if (c.want == nullptr) {
      EXPECT_TRUE(parsed) << c.family << "/" << c.bits;
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_TRUE(base::Is(parsed.error(), *c.want)) << parsed.error().Message();
    }
  }
  base::Bytes mapped(16, 0);
  // Ten zero bytes and two of 0xFF make ::ffff:0:0/96. Length, bits and host part are all
  // acceptable, so only the rule against mapped networks can refuse it.
  mapped[10] = mapped[11] = 0xFF;
  auto st = IPPrefix{"ipv6", cspwire::ByteString(mapped), 96}.parsed();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrMappedIPv6Prefix));
}

TEST(IPPrefixTest, Order) {
  // On equal network bytes the shorter prefix sorts first; the next line swaps the arguments and
  // must give the opposite sign.
  EXPECT_EQ(comparePrefix(P("10.0.0.0/8"), P("10.0.0.0/16")), -1);
  EXPECT_EQ(comparePrefix(P("10.0.0.0/16"), P("10.0.0.0/8")), 1);
  EXPECT_EQ(comparePrefix(P("10.0.0.0/8"), P("10.0.0.0/8")), 0);
  // Bytes are compared as numbers, so 10 follows 9, although as text it would precede it.
  EXPECT_EQ(comparePrefix(P("10.0.0.0/8"), P("9.0.0.0/8")), 1);
  // The first byte 200 is greater than 0, yet IPv4 sorts first because the family decides before
  // the bytes.
  EXPECT_EQ(comparePrefix(P("200.0.0.0/8"), P("::/0")), -1);
  EXPECT_EQ(comparePrefix(P("::/0"), P("200.0.0.0/8")), 1);
}

// The resolved-address policy in one table: which addresses an endpoint may dial, by policy and
// targets.
TEST(AllowsResolvedAddressTest, Policy) {
  struct Case {
    const char* policy;
    std::vector<const char*> targets;
    const char* address;  // "" stands for the invalid address
    bool allowed;
    const char* why;
  };
  const char* pg = "public_global";
  const char* tl = "test_loopback";
  const std::vector<Case> cases = {
      {pg, {"8.8.8.0/24"}, "8.8.8.8", true, "public IPv4 inside a target"},
      {pg, {"8.8.8.0/24"}, "8.8.4.4", false, "public IPv4 outside every target"},
      {pg, {"2a00:1450::/32"}, "2a00:1450::1", true, "RIR allocation inside a target"},
      {pg, {"2001:db8::/32"}, "2001:db8::1", false, "documentation prefix"},
      {pg, {"192.0.2.0/24"}, "192.0.2.1", false, "IPv4 documentation range TEST-NET-1"},
      {pg, {"198.51.100.0/24"}, "198.51.100.7", false, "TEST-NET-2"},
      {pg, {"203.0.113.0/24"}, "203.0.113.7", false, "TEST-NET-3"},
      {pg, {"2002::/16"}, "2002:c000:201::1", false, "6to4"},
      {pg, {"192.88.99.0/24"}, "192.88.99.1", false, "6to4 relay anycast"},
      {pg, {"2001::/23"}, "2001::1", false, "Teredo and IETF protocol space"},
      {pg, {"2001:200::/23"}, "2001:200::1", true, "first RIR allocation"},
      {pg, {"2c00::/12"}, "2c0f:ffff::1", true, "last RIR allocation, its last block"},
      {pg, {"3000::/4"}, "3000::1", false, "unallocated global unicast space"},
      {pg, {"::ffff:0:0/96"}, "::ffff:8.8.8.8", false, "IPv4-mapped form"},
      {pg, {"8.8.8.0/24"}, "::ffff:8.8.8.8", false, "mapped form of a target address"},
      {pg, {"2a00:1450::/32"}, "2a00:1450::1%eth0", false, "zoned address"},
      {pg, {"fe80::/10"}, "fe80::1", false, "link-local IPv6"},
      {pg, {"169.254.0.0/16"}, "169.254.1.1", false, "link-local IPv4"},
      {pg, {"10.0.0.0/8"}, "10.1.2.3", false, "private IPv4"},
      {pg, {"100.64.0.0/10"}, "100.64.0.1", false, "shared address space"},
      {pg, {"fc00::/7"}, "fd12::1", false, "unique local IPv6"},
      {pg, {"198.18.0.0/15"}, "198.19.0.1", false, "benchmarking"},
      {pg, {"192.0.0.0/24"}, "192.0.0.9", false, "IETF protocol assignments"},
      {pg, {"240.0.0.0/4"}, "250.1.1.1", false, "reserved"},
      {pg, {"224.0.0.0/4"}, "224.0.0.1", false, "multicast IPv4"},
      {pg, {"ff00::/8"}, "ff0e::1", false, "multicast IPv6"},
      {pg, {"0.0.0.0/0"}, "0.0.0.0", false, "unspecified IPv4"},
      {pg, {"::/0"}, "::", false, "unspecified IPv6"},
      {pg, {"127.0.0.0/8"}, "127.0.0.1", false, "loopback under the public policy"},
      {pg, {"0.0.0.0/0"}, "", false, "invalid address"},
      {tl, {"127.0.0.0/8"}, "127.0.0.1", true, "loopback IPv4"},
      {tl, {"::1/128"}, "::1", true, "loopback IPv6"},
      {tl, {"127.0.0.0/8"}, "::ffff:127.0.0.1", false, "mapped loopback"},
      {tl, {"127.0.0.0/8"}, "127.0.0.2", true, "any address of 127/8"},
      {tl, {"127.0.0.1/32"}, "127.0.0.2", false, "loopback outside the targets"},
      {tl, {"0.0.0.0/0"}, "8.8.8.8", false, "public address under the loopback policy"},
      {tl, {"::/0"}, "::1%lo", false, "zoned loopback"},
      {"public", {"0.0.0.0/0"}, "8.8.8.8", false, "unknown policy"},
  };
  for (const Case& c : cases) {
    FixedServiceEndpoint e = RegistryEndpoint();
    // The endpoint is neither sealed nor validated here, so a row may use a policy such as
    // "public", which validate would refuse but the address check must handle too.
    e.NetworkPolicy = c.policy;
    e.AllowedTargets = cspwire::List<IPPrefix>::Empty();
    for (const char* t : c.targets) e.AllowedTargets.push_back(P(t));
    // Stays default-constructed, and so invalid, for the row with an empty text, which is not
    // passed to Parse.
    IPAddress address;
    if (*c.address != '\0') address = *IPAddress::Parse(c.address);
    EXPECT_EQ(e.allowsResolvedAddress(address), c.allowed) << c.why << " (" << c.address << ")";
  }
}

TEST(AllowsResolvedAddressTest, UnparsableTargetIsSkipped) {
  FixedServiceEndpoint e = RegistryEndpoint();
  IPPrefix broken{"ipv4", cspwire::ByteString(base::Bytes{8, 8, 8, 1}), 24};  // host bits set
  e.AllowedTargets = {broken, P("8.8.8.0/24")};
  // The broken entry comes first, so this passes only if the search goes on to the next target.
  EXPECT_TRUE(e.allowsResolvedAddress(*IPAddress::Parse("8.8.8.8")));
  e.AllowedTargets = {broken};
  // With the broken entry alone nothing matches, which shows that it is skipped and not repaired.
  EXPECT_FALSE(e.allowsResolvedAddress(*IPAddress::Parse("8.8.8.8")));
}

TEST(FixedServiceEndpointTest, ExactRoundTrip) {
  // One endpoint leaves out the two optional fields and the other carries both, so both encoded
  // shapes are read back.
  for (const FixedServiceEndpoint& e : {RegistryEndpoint(), LoopbackNode()}) {
    auto bytes = cspwire::MarshalExact(e);
    ASSERT_TRUE(bytes);
    FixedServiceEndpoint decoded;
    ASSERT_TRUE(cspwire::UnmarshalExact(*bytes, decoded));
    // Validation recomputes the identifier, so a hashed field altered on the way would be noticed.
    // The test channel suits both endpoints; production would refuse the loopback one.
    EXPECT_TRUE(decoded.validate("test", e.Service));
  }
}

}  // namespace
}  // namespace cspconnectioninfo
