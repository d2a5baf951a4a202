/*
 * Tests the signing authority against a test custody whose key, failures and call counts the tests
 * control. Most cases are rows of a table: each builds a record, signs it with a new authority and
 * expects either a signature that verifies or one particular error. Helpers start from a valid
 * sample and alter a field or two, so that a refusal can be traced to the rule named by the row.
 * The remaining tests cover the records' own verifiers, metadata and closing, and the
 * acknowledgement of a Relay product.
 */
#include "companion-e2ee/cspregistrytrust/registry_signing_authority.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/primitives/ed25519.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/cspregistrytrust/registry_record_checks.h"
#include "companion-e2ee/cspregistrytrust/security_node_statement_body.h"
#include "companion-e2ee/cspregistrytrust/test_support.h"
#include "companion-e2ee/cspregistryv2/post_join_ticket.h"
#include "companion-e2ee/cspregistryv2/relay_ticket.h"
#include "companion-e2ee/cspregistryv2/test_records.h"
#include "companion-e2ee/cspregistryv2/time_reference.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/cspwire/label.h"
#include "testing/registry/registry_fixtures.h"
#include "testing/registry/test_key_custody.h"

namespace cspregistrytrust {
namespace {

namespace v2 = cspregistryv2;
using registry::FromUnixMS;
using registry::TestKeyCustody;
using testing::kAudience;
using testing::kDayMS;
using testing::kNowMS;

// Long enough for a node statement of 31 days.
constexpr uint64_t kNotBeforeMS = kNowMS - 40 * kDayMS;
// The window runs 40 days either side of kNowMS. A statement issued one day before now and living
// 31 days ends at day 30, leaving 10 days to spare.
constexpr uint64_t kNotAfterMS = kNowMS + 40 * kDayMS;

// The state of the key custody and the authority when a row signs.
enum class Custody { kSigns, kFails, kShortSignature, kNotAlive, kClosed };

// A record ready to sign, together with the call that signs it. The authority is passed in later,
// so a row can be built before the authority it runs against exists.
struct Signing {
  std::string label;  // what a signature must cover, before the zero byte and the record
  base::Bytes record;
  std::function<base::Result<base::Bytes>(const RegistrySigningAuthority&)> sign;
};

struct Row {
  std::string name;
  Signing signing;
  // Rows that write `{}` here get the enum's zero value, which is kSigns.
  Custody custody = Custody::kSigns;
  const base::Error* want = nullptr;  // null: signed
};

// The authority's key ID, which every sample record names.
base::Bytes AuthorityKeyID(const TestKeyCustody& custody) {
  // Uses the same derivation as RegistrySigningAuthority::New, so the IDs match when audience and
  // key do.
  return base::ToBytes(*RegistrySigningKeyID(kAudience, custody.public_key()));
}

// Encodes both records once and captures the bytes by value, so the signature is later checked
// against the very bytes that were signed.
Signing Response(v2::ServiceRequest request, v2::ServiceResponseBody body,
                 bool relay_anchor = false) {
  base::Bytes request_bytes = *cspwire::MarshalExact(request);
  // A changed request changes its digest; the body keeps naming the request it answers.
  body.RequestSHA256 = primitives::Sha256(request_bytes);
  base::Bytes body_bytes = *cspwire::MarshalExact(body);
  return Signing{std::string(v2::kServiceResponseDomain), body_bytes,
                 [=](const RegistrySigningAuthority& a) {
                   return a.SignRegistryServiceResponse(request_bytes, body_bytes, relay_anchor);
                 }};
}

// Builds a response for `operation`, with `change` applied last, before encoding. A change to the
// request does not carry over to the body, except for the digest that Response recomputes; a row
// that needs both to agree must alter both.
Signing ResponseFor(
    std::string_view operation, base::ByteSpan key_id,
    const std::function<void(v2::ServiceRequest&, v2::ServiceResponseBody&)>& change = nullptr,
    bool relay_anchor = false) {
  // An operation outside the service set, such as a relay-anchor one or "Commit", borrows the
  // commit sample and is renamed on the next line.
  v2::ServiceRequest request =
      v2::testing::SampleRequest(v2::validOperation(operation) ? operation : v2::kOpCommit);
  request.Operation = std::string(operation);
  // Built after the renaming, so the sample body is made from the request with its final operation
  // name.
  v2::ServiceResponseBody body = v2::testing::SampleResponseBody(request, key_id);
  if (change) change(request, body);
  return Response(request, body, relay_anchor);
}

Signing RelayTicket(v2::RelayRegistrationTicketBody body) {
  base::Bytes bytes = *cspwire::MarshalExact(body);
  return Signing{
      std::string(v2::kRelayTicketDomain), bytes,
      [=](const RegistrySigningAuthority& a) { return a.SignRegistryRelayTicket(bytes); }};
}

Signing PostJoinTicket(v2::PostJoinRelayTicketBody body) {
  base::Bytes bytes = *cspwire::MarshalExact(body);
  return Signing{
      std::string(v2::kPostJoinTicketDomain), bytes,
      [=](const RegistrySigningAuthority& a) { return a.SignRegistryPostJoinTicket(bytes); }};
}

Signing NodeStatement(SecurityNodeStatementBody body) {
  base::Bytes bytes = *cspwire::MarshalExact(body);
  return Signing{std::string(kNodeStatementSignatureLabel), bytes,
                 [=](const RegistrySigningAuthority& a) {
                   return a.SignRegistrySecurityNodeStatement(bytes);
                 }};
}

// The time sits inside Result as an encoded record of its own, so it has to be decoded, changed
// and encoded again. The function returns void because ASSERT_TRUE needs that; a failure there
// leaves only this helper, not the test that called it.
void SetTime(v2::ServiceResponseBody& b, uint64_t ms) {
  v2::TimeReferenceResult result;
  ASSERT_TRUE(cspwire::UnmarshalExact(b.Result, result));
  result.RegistryTimeMS = ms;
  b.Result = *cspwire::MarshalExact(result);
}

// Builds the whole table. `custody` serves only to supply the key ID that the samples name; the
// signing itself is done by other custodies with the same key.
std::vector<Row> Rows(const TestKeyCustody& custody) {
  const base::Bytes id = AuthorityKeyID(custody);
  using Q = v2::ServiceRequest;
  using B = v2::ServiceResponseBody;
  std::vector<Row> rows;
  // Every service operation must be signable in the ordinary mode, so these rows leave `want`
  // null.
  for (std::string_view op : v2::kOperations) {
    rows.push_back({"response to " + std::string(op), ResponseFor(op, id)});
  }
  // The relay-anchor operations are signable only with the flag set; rows below try them the wrong
  // way round.
  for (std::string_view op : {kOpRelayAnchorCAS, kOpRelayAnchorRead, kOpRelayAnchorEnroll}) {
    rows.push_back({"relay-anchor " + std::string(op), ResponseFor(op, id, nullptr, true)});
  }
  // Node statements have errors of their own, so each kind of refusal comes in two forms.
  const base::Error* rejected = &ErrSigningRequestRejected;
  const base::Error* unavailable = &ErrSigningAuthorityUnavailable;
  const base::Error* node_rejected = &ErrNodeSigningRequestRejected;
  const base::Error* node_unavailable = &ErrNodeSigningAuthorityUnavailable;
  std::vector<Row> more = {
      // Allowed operations.
      {"commit in relay-anchor mode", ResponseFor(v2::kOpCommit, id, nullptr, true), {}, rejected},
      {"relay_anchor_read outside relay-anchor mode",
       ResponseFor(kOpRelayAnchorRead, id),
       {},
       rejected},
      {"time_reference in relay-anchor mode",
       ResponseFor(v2::kOpTimeReference, id, nullptr, true),
       {},
       rejected},
      {"operation in another case", ResponseFor("Commit", id), {}, rejected},
      // Results and time containment.
      {"ok with an empty result",
       ResponseFor(v2::kOpCommit, id, [](Q&, B& b) { b.Result = cspwire::ByteString::Empty(); }),
       {},
       rejected},
      {"unavailable with a result",
       ResponseFor(v2::kOpCommit, id,
                   [](Q&, B& b) { b.Status = std::string(v2::kStatusUnavailable); }),
       {},
       rejected},
      {"unavailable without a result", ResponseFor(v2::kOpCommit, id,
                                                   [](Q&, B& b) {
                                                     // Status and result change together here: an
                                                     // unavailable answer is signed only when its result
                                                     // is empty, as the row before this one shows.
                                                     b.Status = std::string(v2::kStatusUnavailable);
                                                     b.Result = cspwire::ByteString::Empty();
                                                   })},
      {"expires 1 ms after the request",
       ResponseFor(v2::kOpCommit, id,
                   [](Q&, B& b) {
                     // Moving both times keeps the response's lifetime unchanged, so what is
                     // tested is that the answer stays inside its request's time, not how long it
                     // lives.
                     b.IssuedAtMS += 1;
                     b.ExpiresAtMS += 1;
                   }),
       {},
       rejected},
      // The sample time answer already expires long after its request's fixed 30001 ms.
      // The fixed times of the time exchange.
      {"time request dated 2 to 30002",
       ResponseFor(v2::kOpTimeReference, id,
                   [](Q& q, B&) {
                     // The span is 30000 ms, but the end lies 1 ms past the fixed 30001, so a
                     // request with a plausible lifetime is still refused.
                     q.IssuedAtMS = 2;
                     q.ExpiresAtMS = 30002;
                   }),
       {},
       rejected},
      {"time request whose nonce is not the request ID",
       ResponseFor(v2::kOpTimeReference, id,
                   [](Q& q, B&) {
                     // The payload is well formed and its nonce has the full 32 bytes; only its
                     // value differs from the request ID.
                     v2::TimeReferenceRequest payload{std::string(v2::kTimeReferenceDomain),
                                                      v2::testing::Filled(32, 0x12)};
                     q.Payload = *cspwire::MarshalExact(payload);
                   }),
       {},
       rejected},
      {"time result 1 ms off the issue time",
       ResponseFor(v2::kOpTimeReference, id, [](Q&, B& b) { SetTime(b, b.IssuedAtMS + 1); }),
       {},
       rejected},
      {"time answer unavailable", ResponseFor(v2::kOpTimeReference, id,
                                              [](Q&, B& b) {
                                                // An unavailable answer carries no time result, so
                                                // there is no time to compare and it can be signed.
                                                b.Status = std::string(v2::kStatusUnavailable);
                                                b.Result = cspwire::ByteString::Empty();
                                              })},
      // Owner fields.
      {"lookup carrying an owner binding",
       ResponseFor(v2::kOpLookup, id,
                   [](Q& q, B&) { q.OwnerBinding = v2::testing::Filled(90, 1); }),
       {},
       rejected},
      {"challenge with a 1024-byte owner binding and a 64-byte signature",
       ResponseFor(v2::kOpChallenge, id,
                   [](Q& q, B&) {
                     // A challenge may carry the owner fields, whereas the lookup above is refused
                     // for having a binding.
                     q.OwnerBinding = v2::testing::Filled(1024, 1);
                     q.OwnerSignature = v2::testing::Filled(64, 2);
                   })},
      // The authority's own audience, key and validity.
      {"response under another audience",
       ResponseFor(v2::kOpCommit, id,
                   [](Q& q, B& b) {
                     // Request and body change together, so they still agree with each other and
                     // pass the first check. Only the comparison with the authority fails, which
                     // is why the error is unavailable and not rejected.
                     q.Audience = "registry.other";
                     b.Audience = "registry.other";
                   }),
       {},
       unavailable},
      {"response naming another key ID",
       ResponseFor(v2::kOpCommit, v2::testing::Filled(32, 0x78)),
       {},
       unavailable},
      {"response issued at the authority's not-after",
       ResponseFor(v2::kOpCommit, id,
                   [](Q& q, B& b) {
                     // The end of the window is exclusive for the issue time: a response issued
                     // exactly at not-after is refused.
                     q.IssuedAtMS = b.IssuedAtMS = kNotAfterMS;
                     q.ExpiresAtMS = b.ExpiresAtMS = kNotAfterMS + 30000;
                   }),
       {},
       unavailable},
      {"response issued 1 ms before it", ResponseFor(v2::kOpCommit, id,
                                                     [](Q& q, B& b) {
                                                       // One millisecond earlier is enough. The response
                                                       // then expires 29999 ms after the authority does and
                                                       // is still signed, so only its issue time has to
                                                       // fall inside the window. Node statements are held
                                                       // to a stricter rule.
                                                       q.IssuedAtMS = b.IssuedAtMS =
                                                           kNotAfterMS - 1;
                                                       q.ExpiresAtMS = b.ExpiresAtMS =
                                                           kNotAfterMS + 29999;
                                                     })},
      // Ticket rules: a ticket that fails its checks makes the authority unavailable.
      {"relay ticket", RelayTicket(v2::testing::SampleRelayTicketBody(id))},
      {"relay ticket with a zero ticket ID",
       RelayTicket([&] {
         auto t = v2::testing::SampleRelayTicketBody(id);
         // The length is right, so the refusal comes from the value being all zero.
         t.TicketID = v2::testing::Filled(32, 0);
         return t;
       }()),
       {},
       unavailable},
      {"relay ticket for the role target",
       RelayTicket([&] {
         auto t = v2::testing::SampleRelayTicketBody(id);
         t.Role = "target";
         return t;
       }()),
       {},
       unavailable},
      {"post-Join ticket for the endpoint", PostJoinTicket(v2::testing::SamplePostJoinTicketBody(
                                                id, v2::kRoleEndpoint, v2::kRoutePrimaryLogin))},
      {"post-Join retry ticket for the controller",
       PostJoinTicket(
           v2::testing::SamplePostJoinTicketBody(id, v2::kRoleController, v2::kRouteStatus2Retry))},
      {"post-Join ticket of generation 5",
       PostJoinTicket([&] {
         auto t =
             v2::testing::SamplePostJoinTicketBody(id, v2::kRoleEndpoint, v2::kRoutePrimaryLogin);
         t.Generation = 5;
         return t;
       }()),
       {},
       unavailable},
      {"controller retry ticket without a release",
       PostJoinTicket([&] {
         auto t =
             v2::testing::SamplePostJoinTicketBody(id, v2::kRoleController, v2::kRouteStatus2Retry);
         // On this route the controller has to name a release. The plain retry ticket above keeps
         // the sample's release and is signed.
         t.RetryReleaseSHA256 = cspwire::ByteString::Null();
         return t;
       }()),
       {},
       unavailable},
      {"endpoint ticket with a release",
       PostJoinTicket([&] {
         auto t =
             v2::testing::SamplePostJoinTicketBody(id, v2::kRoleEndpoint, v2::kRouteStatus2Retry);
         // A digest of the proper length, so the refusal comes from an endpoint carrying a release
         // at all.
         t.RetryReleaseSHA256 = v2::testing::Filled(32, 0x37);
         return t;
       }()),
       {},
       unavailable},
      // Node statement rules.
      {"node statement", NodeStatement(registry::NodeStatement(kAudience, id, kNowMS))},
      {"node ID beginning with -",
       NodeStatement([&] {
         auto s = registry::NodeStatement(kAudience, id, kNowMS);
         // Node ID faults are found while the statement itself is validated, before the authority
         // is consulted, hence rejected and not unavailable.
         s.NodeID = "-relay";
         return s;
       }()),
       {},
       node_rejected},
      {"node ID with an upper-case letter",
       NodeStatement([&] {
         auto s = registry::NodeStatement(kAudience, id, kNowMS);
         s.NodeID = "Relay1";
         return s;
       }()),
       {},
       node_rejected},
      {"node statement living 31 days", NodeStatement([&] {
         // Issuing a day before now and ending 30 days after it keeps the statement well inside
         // the window, so this row and the next test the lifetime limit alone: 31 days pass and 1
         // ms more does not.
         auto s = registry::NodeStatement(kAudience, id, kNowMS - kDayMS);
         s.ExpiresAtMS = s.IssuedAtMS + 31 * kDayMS;
         return s;
       }())},
      {"node statement living 31 days and 1 ms",
       NodeStatement([&] {
         auto s = registry::NodeStatement(kAudience, id, kNowMS - kDayMS);
         s.ExpiresAtMS = s.IssuedAtMS + 31 * kDayMS + 1;
         return s;
       }()),
       {},
       node_rejected},
      {"node statement expiring after the authority",
       NodeStatement([&] {
         // The lifetime is 7 days and 1 ms, far below the limit, so the statement is valid in
         // itself. Only its end, 1 ms past the authority's, stops it, and the error is therefore
         // unavailable.
         auto s = registry::NodeStatement(kAudience, id, kNotAfterMS - 7 * kDayMS);
         s.ExpiresAtMS = kNotAfterMS + 1;
         return s;
       }()),
       {},
       node_unavailable},
  };
  for (Row& row : more) rows.push_back(std::move(row));

  // Custodies that fail, are not alive, return 63 bytes, and a closed authority.
  struct CustodyCase {
    const char* name;
    Custody custody;
    const base::Error* want;
    // The same custody state gives a different error for a node statement than for the other
    // records.
    const base::Error* node_want;
  } custody_cases[] = {
      {"custody that fails", Custody::kFails, &ErrSigningRequestFailed,
       &ErrNodeSigningRequestFailed},
      {"custody returning 63 bytes", Custody::kShortSignature, &ErrSigningRequestFailed,
       &ErrNodeSigningRequestFailed},
      {"custody not alive", Custody::kNotAlive, unavailable, node_unavailable},
      {"closed authority", Custody::kClosed, unavailable, node_unavailable},
  };
  // Each of the four states meets four kinds of record, which adds 16 rows. The records are valid
  // samples, so the custody or the closing is the only cause of failure.
  for (const CustodyCase& c : custody_cases) {
    rows.push_back(
        {std::string(c.name) + ", response", ResponseFor(v2::kOpLookup, id), c.custody, c.want});
    rows.push_back({std::string(c.name) + ", relay ticket",
                    RelayTicket(v2::testing::SampleRelayTicketBody(id)), c.custody, c.want});
    rows.push_back({std::string(c.name) + ", post-Join ticket",
                    PostJoinTicket(v2::testing::SamplePostJoinTicketBody(id, v2::kRoleEndpoint,
                                                                         v2::kRoutePrimaryLogin)),
                    c.custody, c.want});
    rows.push_back({std::string(c.name) + ", node statement",
                    NodeStatement(registry::NodeStatement(kAudience, id, kNowMS)), c.custody,
                    c.node_want});
  }
  return rows;
}

TEST(RegistrySigningAuthority, PreSignChecks) {
  // Lends its key ID to the rows. This works because default-constructed test custodies share one
  // key; with differing keys the valid rows would be refused for naming another key ID.
  TestKeyCustody probe;
  for (Row& row : Rows(probe)) {
    SCOPED_TRACE(row.name);
    // New for each row, so that the count of signing calls starts at zero and no failure mode or
    // closing carries over.
    TestKeyCustody custody;
    auto authority =
        custody.NewAuthority(kAudience, FromUnixMS(kNotBeforeMS), FromUnixMS(kNotAfterMS));
    // The state is applied after the authority has been built, which shows that it is noticed at
    // signing time and not only at construction.
    switch (row.custody) {
      case Custody::kSigns:
        break;
      case Custody::kFails:
        custody.set_mode(TestKeyCustody::Mode::kFail);
        break;
      case Custody::kShortSignature:
        custody.set_mode(TestKeyCustody::Mode::kShortSignature);
        break;
      case Custody::kNotAlive:
        custody.set_alive(false);
        break;
      case Custody::kClosed:
        authority->Close();
        break;
    }
    auto signature = row.signing.sign(*authority);
    if (row.want == nullptr) {
      // A failed ASSERT ends the whole test, not just this row; the trace above tells which row it
      // was.
      ASSERT_TRUE(signature.has_value()) << signature.error().Message();
      // The signature covers the label, one zero byte and the record exactly as it was given.
      EXPECT_TRUE(primitives::Ed25519Verify(
          custody.public_key(), cspwire::LabeledInput(row.signing.label, row.signing.record),
          *signature));
      continue;
    }
    ASSERT_FALSE(signature.has_value());
    EXPECT_TRUE(base::Is(signature.error(), *row.want)) << signature.error().Message();
    // The custody is reached only when the custody itself is what fails. Any other refusal must
    // come before it, with no call made, so that no signature over a refused record ever exists.
    bool custody_asked =
        row.want == &ErrSigningRequestFailed || row.want == &ErrNodeSigningRequestFailed;
    EXPECT_EQ(custody.sign_calls(), custody_asked ? 1 : 0);
  }
}

// What the authority signs is what the records' own verifiers accept.
TEST(RegistrySigningAuthority, SignedTicketsVerifyAsRecords) {
  TestKeyCustody custody;
  auto authority =
      custody.NewAuthority(kAudience, FromUnixMS(kNotBeforeMS), FromUnixMS(kNotAfterMS));
  base::Bytes id = AuthorityKeyID(custody);
  // The callback ignores the first argument it is given, because the authority supplies the ticket
  // label itself.
  auto ticket = v2::signRelayTicketWithCallback(
      [&](base::ByteSpan, base::ByteSpan body) { return authority->SignRegistryRelayTicket(body); },
      v2::testing::SampleRelayTicketBody(id));
  ASSERT_TRUE(ticket.has_value()) << ticket.error().Message();
  EXPECT_TRUE(v2::VerifyRelayTicket(*ticket, kAudience, id, custody.public_key()).has_value());

  base::Bytes body = *cspwire::MarshalExact(
      v2::testing::SamplePostJoinTicketBody(id, v2::kRoleController, v2::kRouteStatus2Retry));
  auto signature = authority->SignRegistryPostJoinTicket(body);
  ASSERT_TRUE(signature.has_value());
  // Wraps the exact bytes that were signed; encoding the body anew is avoided, as the signature
  // covers bytes and not fields.
  base::Bytes signed_ticket = *cspwire::MarshalExact(v2::PostJoinRelayTicket{body, *signature});
  EXPECT_TRUE(v2::verifyPostJoinTicketSignature(signed_ticket, id, custody.public_key()));
}

TEST(RegistrySigningAuthority, MetadataAndClose) {
  TestKeyCustody custody;
  auto authority =
      custody.NewAuthority(kAudience, FromUnixMS(kNotBeforeMS), FromUnixMS(kNotAfterMS));
  auto metadata = authority->Metadata();
  ASSERT_TRUE(metadata.has_value());
  EXPECT_EQ(metadata->Audience, kAudience);
  EXPECT_EQ(base::ToBytes(metadata->KeyID), AuthorityKeyID(custody));
  EXPECT_EQ(metadata->PublicKey, cspwire::ByteString(custody.public_key()));
  authority->Close();
  // The second call must do nothing, so the custody's close count stays at one.
  authority->Close();
  EXPECT_EQ(custody.close_calls(), 1);
  EXPECT_FALSE(authority->Metadata().has_value());
  // The binding is 32 non-zero bytes and would be signed by an open authority, so the refusal
  // comes from the closing.
  EXPECT_FALSE(authority->SignRelayProductAcknowledgement(base::Bytes(32, 1)).has_value());
}

TEST(RelayProductAcknowledgement, VerifiesAndOneAlteredByteIsRefused) {
  TestKeyCustody custody;
  auto authority =
      custody.NewAuthority(kAudience, FromUnixMS(kNotBeforeMS), FromUnixMS(kNotAfterMS));
  base::Bytes binding(32);
  // Gives 1, 8, 15 and so on up to 218 for byte 31: all distinct, none zero and none overflowing a
  // byte.
  for (size_t i = 0; i < binding.size(); ++i) binding[i] = static_cast<uint8_t>(i * 7 + 1);
  auto signature = authority->SignRelayProductAcknowledgement(binding);
  ASSERT_TRUE(signature.has_value()) << signature.error().Message();
  EXPECT_TRUE(VerifyRelayProductAcknowledgementSignature(*signature, custody.public_key(), binding)
                  .has_value());

  // Demands the one specific error, so a failure of another kind does not count as a refusal.
  auto refused = [&](base::ByteSpan sig, base::ByteSpan key, base::ByteSpan b) {
    auto st = VerifyRelayProductAcknowledgementSignature(sig, key, b);
    return !st.has_value() && base::Is(st.error(), ErrRelayProductSignatureRejected);
  };
  // Flips the lowest bit of one byte at a time, so each of the 64 bytes is shown to matter.
  for (size_t i = 0; i < signature->size(); ++i) {
    base::Bytes altered = *signature;
    altered[i] ^= 0x01;
    EXPECT_TRUE(refused(altered, custody.public_key(), binding)) << "signature byte " << i;
  }
  base::Bytes other_binding = binding;
  // Turns the last byte from 218 into 90; the binding stays non-zero and 32 bytes long, so it is
  // the signature check that fails.
  other_binding[31] ^= 0x80;
  EXPECT_TRUE(refused(*signature, custody.public_key(), other_binding));
  // A well-formed key, but from a custody built with another value than the default one.
  EXPECT_TRUE(refused(*signature, TestKeyCustody(0x11).public_key(), binding));

  // An all-zero binding fails even under a signature the Registry key really made over it.
  base::Bytes zero(32, 0);
  // Goes straight to the custody's `sign`, because the authority itself refuses to sign an
  // all-zero binding, as the last line confirms.
  auto callables = custody.Callables();
  auto zero_signature =
      callables.sign(cspwire::LabeledInput(kRelayProductAcknowledgementLabel, {}), zero);
  ASSERT_TRUE(zero_signature.has_value());
  EXPECT_TRUE(refused(*zero_signature, custody.public_key(), zero));
  EXPECT_FALSE(authority->SignRelayProductAcknowledgement(zero).has_value());
}

}  // namespace
}  // namespace cspregistrytrust
