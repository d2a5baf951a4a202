/*
 * Checks the agent's side of the capability rules against RouteSets that a scenario signs as the
 * Companion would. The usual path is to edit the capabilities or issue times, sign again, pass the
 * bytes to verifyRouteSet, then bind the result to a parent or compare its bodies with the context
 * records. Because the edited bodies are signed again, a refusal comes from the rule under test
 * and not from a broken signature. Expected results are the exact error texts, with an empty text
 * for success, so a refusal at the wrong stage fails too.
 */
#include "companion-e2ee/csppostjoin/route_capability.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/encoding.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/csppostjoin/field_walk.h"
#include "companion-e2ee/csppostjoin/python_check.h"
#include "companion-e2ee/csppostjoin/test_fixture.h"

namespace csppostjoin {
namespace {

using companionpostjoin::Capabilities;
using testing::Scenario;
using testing::Text;

// GoogleTest builds a new fixture for each test, so edits to the scenario never reach another
// test. Within one test they stay: a changed issue time applies to later signings until it is set
// back.
class PostJoinRouteSetTest : public ::testing::Test {
 protected:
  void SetUp() override { s_ = testing::MakeScenario(); }

  // The RouteSet the Companion signs after `edit`, as the agent verifies it.
  std::string Verify(const std::function<void(Capabilities&)>& edit) {
    // Signing comes first because it replaces the RouteSet bytes that the next line reads.
    s_.Resign(edit);
    return Text(verifyRouteSet(s_.route_set, s_.companion.IdentityKey));
  }
  // Runs both stages on the RouteSet as last signed. The prefix keeps a failed verification from
  // being taken for a binding refusal, so the binding cases also prove that their RouteSet
  // verified.
  std::string Bind(const parentRouteContext& parent) {
    auto verified = verifyRouteSet(s_.route_set, s_.companion.IdentityKey);
    if (!verified) return "verification: " + verified.error().Message();
    return Text(validateRouteSetAgainstParent(*verified, parent));
  }

  Scenario s_;
};

// The RouteSet digest covers the whole encoding, and a capability digest covers the whole
// envelope, signature included, not just the body. The last two checks fix the absent cases: a
// default-constructed set gives a zero digest, and a null capability gives an error instead of a
// crash.
TEST_F(PostJoinRouteSetTest, VerifiesTheCompanionsRouteSet) {
  auto verified = verifyRouteSet(s_.route_set, s_.companion.IdentityKey);
  ASSERT_TRUE(verified) << Text(verified);
  EXPECT_EQ((*verified)->encoded, s_.route_set);
  EXPECT_EQ((*verified)->digest, primitives::Sha256(s_.route_set));
  EXPECT_EQ((*verified)->primary->digest(), primitives::Sha256(s_.primary_envelope));
  EXPECT_EQ((*verified)->retry->encoded(), s_.retry_envelope);
  auto bound = validateRouteSetAgainstParent(*verified, s_.parent);
  ASSERT_TRUE(bound) << Text(bound);
  EXPECT_EQ(bound->Bytes(), s_.route_set);
  EXPECT_EQ(bound->RetryDigest(), primitives::Sha256(s_.retry_envelope));
  EXPECT_EQ(parentBoundRouteSet().Digest(), Digest{});
  EXPECT_EQ(Text(capabilityBody(nullptr)), "post-Join capability unavailable");
}

// Each case starts from the scenario's primary body and breaks or stretches one rule. The body is
// signed after the edit, so the signature holds and the refusal must come from the body's own
// checks. The lifetime limit is inclusive: 120000 ms passes and 120001 ms fails.
TEST_F(PostJoinRouteSetTest, CapabilityBodyEdges) {
  struct Case {
    const char* name;
    std::function<void(companionpostjoin::CapabilityBody&)> edit;
    const char* want;
  };
  const Case cases[] = {
      {"lifetime 120000", [](auto& b) { b.ExpiresAtMS = b.IssuedAtMS + 120000; }, ""},
      {"lifetime 120001", [](auto& b) { b.ExpiresAtMS = b.IssuedAtMS + 120001; },
       "post-Join capability body rejected"},
      {"issued at 0",
       [](auto& b) {
         // Both times are set so that the lifetime is exactly 120000 ms and the case tests the
         // zero issue time alone.
         b.IssuedAtMS = 0;
         b.ExpiresAtMS = 120000;
       },
       ""},
      {"expiry at issue", [](auto& b) { b.ExpiresAtMS = b.IssuedAtMS; },
       "post-Join capability body rejected"},
      {"generation 2", [](auto& b) { b.Generation = 2; }, "post-Join capability body rejected"},
      {"version 2", [](auto& b) { b.Version = 2; }, "post-Join capability body rejected"},
      {"role with a space", [](auto& b) { b.Role = "primary_login "; },
       "post-Join capability body rejected"},
      {"zero route handle", [](auto& b) { b.RouteHandle = base::Bytes(32, 0); },
       "post-Join capability body rejected"},
      {"31-byte enrolment", [](auto& b) { b.EnrollmentID = base::Bytes(31, 1); },
       "post-Join capability body rejected"},
      {"channel in capitals", [](auto& b) { b.ArtifactChannel = "TEST"; },
       "post-Join capability body rejected"},
  };
  for (const Case& c : cases) {
    companionpostjoin::CapabilityBody body = s_.caps.primary;
    c.edit(body);
    EXPECT_EQ(Text(verifyCapability(s_.signer->SignCapability(body), s_.companion.IdentityKey)),
              c.want)
        << c.name;
  }
  // The key length has its own error at each entry point, so a caller can tell a malformed key
  // from a signature that does not match.
  const base::Bytes short_key(31, 1);
  EXPECT_EQ(Text(verifyCapability(s_.primary_envelope, short_key)),
            "post-Join capability key rejected");
  EXPECT_EQ(Text(verifyRouteSet(s_.route_set, short_key)), "post-Join route-set key rejected");
  base::Bytes tampered = s_.primary_envelope;
  tampered.back() ^= 1;  // inside the signature
  EXPECT_EQ(Text(verifyCapability(tampered, s_.companion.IdentityKey)),
            "post-Join capability signature rejected");
}

// Each capability here is meant to be valid on its own, so the refusals come from the rules on the
// pair: equal tuples, each role in its own place, and identifiers that differ from one another and
// from the enrolment and attachment.
TEST_F(PostJoinRouteSetTest, RouteSetEdges) {
  struct Case {
    const char* name;
    std::function<void(Capabilities&)> edit;
    const char* want;
  };
  const Case cases[] = {
      {"as signed", nullptr, ""},
      {"differing in times, routes and role",
       [](auto& c) {
         // Issue and expiry move by the same 5 ms, which keeps the lifetime unchanged while the
         // two capabilities differ.
         c.retry.IssuedAtMS += 5;
         c.retry.ExpiresAtMS += 5;
       },
       ""},
      {"another preferred Registry key",
       [](auto& c) { c.retry.PreferredRegistryKeyID = base::Bytes(32, 0xEE); },
       "post-Join route set rejected"},
      {"swapped envelopes", [](auto& c) { std::swap(c.primary, c.retry); },
       "post-Join route set rejected"},
      {"a shared route handle", [](auto& c) { c.retry.RouteHandle = c.primary.RouteHandle; },
       "post-Join route set rejected"},
      {"a route authority that is the enrolment",
       [](auto& c) { c.primary.RouteAuthorityID = c.primary.EnrollmentID; },
       "post-Join route set rejected"},
      {"a handle that is the attachment",
       [](auto& c) { c.retry.RouteHandle = c.retry.AttachmentID; }, "post-Join route set rejected"},
  };
  for (const Case& c : cases) EXPECT_EQ(Verify(c.edit), c.want) << c.name;

  // Another signer's retry capability.
  companionpostjoin::PostJoinSigner other(base::Bytes(32, 0x99));
  // Signs the unedited capabilities again, since the last table case left an altered pair. The
  // retry signer is then the one thing wrong, and the capability's signature error comes through
  // verifyRouteSet unchanged.
  s_.Resign();
  EXPECT_EQ(Text(verifyRouteSet(
                s_.signer->RouteSet(s_.primary_envelope, other.SignCapability(s_.caps.retry)),
                s_.companion.IdentityKey)),
            "post-Join capability signature rejected");
}

// Walks the body's declared fields by name, so a field added to RouteCapabilityBody is tested
// without a new case. Each pass changes one field of the retry body, and this needs every signing
// to start from unedited capabilities.
TEST_F(PostJoinRouteSetTest, EveryTupleFieldMustAgree) {
  int in_tuple = 0;
  for (std::string_view name : testing::FieldNames<RouteCapabilityBody>()) {
    if (!InCapabilityTuple(name)) continue;
    ++in_tuple;
    EXPECT_EQ(Verify([&](Capabilities& c) { ASSERT_TRUE(testing::ChangeField(c.retry, name)); }),
              "post-Join route set rejected")
        << name;
  }
  // The body has 31 fields and eight are listed as outside the tuple, which leaves 23. A new body
  // field that is not listed as outside would make this 24, so the choice has to be made on
  // purpose.
  EXPECT_EQ(in_tuple, 23);
  // The fields outside the tuple may differ, as long as each body stays valid (a later expiry
  // would make the lifetime too long; the table above moves both times).
  for (std::string_view name : {"RouteAuthorityID", "RouteHandle", "IssuedAtMS"}) {
    EXPECT_EQ(Verify([&](Capabilities& c) { ASSERT_TRUE(testing::ChangeField(c.retry, name)); }),
              "")
        << name;
  }
}

TEST_F(PostJoinRouteSetTest, OnlyTheCanonicalEncodingIsARouteSet) {
  const base::Bytes& canonical = s_.route_set;
  // The map {1: label, 2: 1, 3: primary, 4: retry} with the label written 33 bytes long.
  ASSERT_EQ(canonical[0], 0xA4);
  // Byte 0 is the map head, byte 1 is key 1 and bytes 2 to 34 hold the label, so key 2 stands at
  // 35 and its value at 36. The slices below depend on these offsets and must change if the
  // label's length does.
  ASSERT_EQ(canonical[35], 0x02);
  // Puts the pair 2: 1 ahead of key 1 and its label, then continues from key 3 at byte 37. The map
  // holds the same values in another order.
  base::Bytes reordered = {0xA4, 0x02, 0x01};
  reordered.insert(reordered.end(), canonical.begin() + 1, canonical.begin() + 35);
  reordered.insert(reordered.end(), canonical.begin() + 37, canonical.end());
  base::Bytes long_version(canonical.begin(), canonical.begin() + 36);
  // Writes the version as 0x18 0x01, an integer 1 with a separate length byte, where the canonical
  // form is the single byte 0x01.
  long_version.push_back(0x18);
  long_version.insert(long_version.end(), canonical.begin() + 36, canonical.end());
  for (const base::Bytes& bytes : {reordered, long_version}) {
    EXPECT_EQ(Text(verifyRouteSet(bytes, s_.companion.IdentityKey)),
              "post-Join route set rejected");
  }
}

// A capability must expire at the earlier of its issue time plus 120000 ms and the parent's expiry
// T. Both sides of that minimum are tried, then the lower time limit and a clash of route handles.
TEST_F(PostJoinRouteSetTest, ParentBindingEdges) {
  const uint64_t begin = s_.parent.IssuedAtMS;
  const uint64_t t = begin + 300000;
  parentRouteContext parent = s_.parent;
  parent.ExpiresAtMS = t;
  // The signer gets the same T as the parent used for binding; otherwise the expiries it picks
  // would not match.
  s_.issue.parent_expires_at_ms = t;
  struct Case {
    const char* name;
    uint64_t issued;
    std::function<void(Capabilities&)> edit;
    const char* want;
  };
  // The third case puts the primary expiry at T + 60000, past the parent. The fourth puts the
  // retry expiry at T - 80001, well inside the parent and still refused, so the expiry has to be
  // exact and not merely early enough.
  const Case cases[] = {
      {"issued T - 60000 expiring at T", t - 60000, nullptr, ""},
      {"issued T - 200000 expiring at T - 80000", t - 200000, nullptr, ""},
      {"issued T - 60000 expiring after T", t - 60000,
       [](auto& c) { c.primary.ExpiresAtMS = c.primary.IssuedAtMS + 120000; },
       "post-Join route set parent binding rejected"},
      {"issued T - 200000 expiring early", t - 200000, [](auto& c) { c.retry.ExpiresAtMS -= 1; },
       "post-Join route set parent binding rejected"},
      {"issued before the parent", begin - 1, nullptr,
       "post-Join route set parent binding rejected"},
      {"a route handle that is the parent's", begin,
       [&](auto& c) { c.retry.RouteHandle = parent.RouteHandle; },
       "post-Join route set parent binding rejected"},
  };
  for (const Case& c : cases) {
    s_.issue.issued_at_ms = c.issued;
    s_.Resign(c.edit);
    EXPECT_EQ(Bind(parent), c.want) << c.name;
    if (std::string(c.want).empty()) {
      // Issued at T - 60000, the sum T + 60000 is cut to T; issued at T - 200000, the sum T -
      // 80000 stands.
      EXPECT_EQ(s_.caps.primary.ExpiresAtMS, std::min(c.issued + 120000, t)) << c.name;
    }
  }
  // Returns to an issue time that binds, so that the cases below can fail only through the altered
  // parent.
  s_.issue.issued_at_ms = begin;
  s_.Resign();
  struct ParentCase {
    const char* name;
    std::function<void(parentRouteContext&)> edit;
  };
  const ParentCase parent_cases[] = {
      {"route handle that is the connection", [](auto& p) { p.RouteHandle = p.ConnectionInfoID; }},
      {"issued at 0", [](auto& p) { p.IssuedAtMS = 0; }},
      {"zero connection", [](auto& p) { p.ConnectionInfoID = base::Bytes(32, 0); }},
      {"expired at its issue", [](auto& p) { p.ExpiresAtMS = p.IssuedAtMS; }},
  };
  for (const ParentCase& c : parent_cases) {
    parentRouteContext p = parent;
    c.edit(p);
    EXPECT_EQ(Bind(p), "post-Join parent route context rejected") << c.name;
  }
  // A null RouteSet gives the parent context error, though the parent passed here is valid.
  EXPECT_EQ(Text(validateRouteSetAgainstParent(nullptr, parent)),
            "post-Join parent route context rejected");
}

// Both capabilities must agree with the same three records. The records go through their encoders
// and decoders first, so the comparison uses them in the form an agent would receive.
TEST_F(PostJoinRouteSetTest, CapabilitiesAgreeWithTheirContexts) {
  auto enrollment = DecodeEnrollmentContext(companionpostjoin::Encode([&] {
    // The domain is set on a copy, which leaves the scenario's own record as it was.
    auto e = s_.issue.enrollment;
    e.Domain = kEnrollmentContextDomain;
    return e;
  }()));
  auto binding = DecodePreparedBindingContext(companionpostjoin::Encode(s_.issue.binding));
  auto authority = DecodeArtifactServiceAuthority(companionpostjoin::Encode(s_.issue.authority));
  ASSERT_TRUE(enrollment && binding && authority);
  auto verified = verifyRouteSet(s_.route_set, s_.companion.IdentityKey);
  ASSERT_TRUE(verified);
  for (const VerifiedCapabilityRef& cap : {(*verified)->primary, (*verified)->retry}) {
    auto body = capabilityBody(cap);
    ASSERT_TRUE(body);
    EXPECT_TRUE(validateCapabilityContexts(*body, *enrollment, *binding, *authority));
    // Each pass alters one field of a fresh copy. The result of ChangeField needs no check,
    // because an unaltered record would be accepted and fail the expectation.
    for (std::string_view name : testing::FieldNames<ArtifactServiceAuthority>()) {
      ArtifactServiceAuthority changed = *authority;
      testing::ChangeField(changed, name);
      EXPECT_EQ(Text(validateCapabilityContexts(*body, *enrollment, *binding, changed)),
                "post-Join capability contexts rejected")
          << name;
    }
    for (std::string_view name : testing::FieldNames<EnrollmentContext>()) {
      EnrollmentContext changed = *enrollment;
      testing::ChangeField(changed, name);
      EXPECT_EQ(Text(validateCapabilityContexts(*body, changed, *binding, *authority)),
                "post-Join capability contexts rejected")
          << name;
    }
    // The capability holds only a digest of this record, so changing one handle inside it is
    // enough to break the match.
    PreparedBindingContext other_binding = *binding;
    other_binding.LoginHandle = base::Bytes(32, 0x0F);
    EXPECT_EQ(Text(validateCapabilityContexts(*body, *enrollment, other_binding, *authority)),
              "post-Join capability contexts rejected");
  }
}

TEST_F(PostJoinRouteSetTest, DigestAndSignatureMatchIndependentTools) {
  // python3-cbor2 reads the RouteSet, writes it again canonically and hashes it.
  const std::string digest_script =
      "import cbor2,hashlib,sys; b=bytes.fromhex(sys.argv[1]); v=cbor2.loads(b); "
      "assert v[1]==\"TW post-Join Relay route set v1\" and v[2]==1 and sorted(v)==[1,2,3,4]; "
      "assert cbor2.dumps(v, canonical=True)==b; print(hashlib.sha256(b).hexdigest(), end=\"\")";
  auto verified = verifyRouteSet(s_.route_set, s_.companion.IdentityKey);
  ASSERT_TRUE(verified);
  EXPECT_EQ(testing::RunPython(digest_script, s_.route_set), base::HexEncode((*verified)->digest));

  // python3-nacl checks the primary capability's signature under the Companion's key.
  base::Bytes input = base::ToBytes(s_.companion.IdentityKey);
  // The script takes one byte string, so the 32-byte key goes in front of the envelope and is
  // split off again at byte 32.
  input.insert(input.end(), s_.primary_envelope.begin(), s_.primary_envelope.end());
  // The signed message is the capability label, one zero byte and the exact body bytes from
  // envelope key 1; the signature is under key 2. A failed check raises before the print, so the
  // output cannot be the expected word.
  const std::string signature_script =
      "import cbor2,nacl.signing,sys; b=bytes.fromhex(sys.argv[1]); "
      "k,e=b[:32],cbor2.loads(b[32:]); "
      "nacl.signing.VerifyKey(k).verify(b\"TW post-Join Relay route capability v1\\x00\"+e[1], "
      "e[2]); "
      "print(\"verified\", end=\"\")";
  EXPECT_EQ(testing::RunPython(signature_script, input), "verified");
}

}  // namespace
}  // namespace csppostjoin
