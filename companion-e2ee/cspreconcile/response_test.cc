/*
 * Tests how an agent checks a Companion's reconciliation answer: a signed request of three
 * candidates goes to the test Responder, and its signed answer goes through VerifyResponse against
 * that request's body and digest. The fixture prepares one request, its evidence and a good
 * Answer; tests copy the Answer, change it and have it signed. VerifyResponse gives the same
 * sentence for each refusal tested, so Inside runs validateResponseBody directly to show which
 * rule refused. Order matters: candidates are sorted before the request is made, and evidence
 * follows the sorted order and needs the request's digest.
 */
#include "companion-e2ee/cspreconcile/response.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/primitives/ed25519.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/csppostjoin/field_walk.h"
#include "companion-e2ee/csppostjoin/historical_evidence.h"
#include "companion-e2ee/csppostjoin/test_fixture.h"
#include "companion-e2ee/cspreconcile/signed_body.h"
#include "companion-e2ee/cspreconcile/test_support.h"
#include "companion-e2ee/cspwire/exact.h"
#include "testing/companion/reconcile/reconcile_responder.h"
#include "testing/trust/deployment.h"

namespace cspreconcile {
namespace {

using namespace std::chrono_literals;
using companionreconcile::Answer;
using companionreconcile::ResponseRecord;
using testing::MakeCandidate;
using testing::Text;

// What VerifyResponse says for each refusal tested here; the precise reason has to be read through
// Inside.
constexpr const char* kRejected = "prepared reconciliation response rejected";

// Bytes that start at seed + 1 and rise by 3, modulo 256: Id(0x31) begins 0x32, 0x35, 0x38.
// Neighbouring bytes differ, so a 32-byte ID is never all zero, and two different seeds give IDs
// that differ at every position.
base::Bytes Id(uint8_t seed, size_t size = 32) {
  base::Bytes out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(seed + 3 * i + 1);
  return out;
}

// The credential graph a Companion would hold for `c`; a pending graph has no channel slot yet.
cspcredentialhead::Graph GraphOf(const Candidate& c, bool active) {
  cspcredentialhead::Graph g;
  g.Generation = c.CredentialGeneration;
  g.CredentialIdentifier = c.CredentialIdentifier;
  g.LoginHandle = c.LoginHandle;
  g.EnrollmentID = c.EnrollmentID;
  g.AttachmentID = c.AttachmentID;
  g.BootGeneration = c.BootGeneration;
  // The record IDs set here and below are the same for whatever candidate is passed, so two graphs
  // differ only in what is copied from the candidate. A test that puts one back by hand must use
  // the same seed.
  g.ConsentRecordID = Id(0x31);
  g.BindingRecordHash = c.BindingRecordHash;
  if (active) {
    g.ChannelSlotID = Id(0x32);
    g.RegistrationRecordID = Id(0x33);
    g.ReceiptRecordID = Id(0x34);
  }
  return g;
}

// A head that names its parties but holds no graph yet: Pending, Active and
// ClosedThroughGeneration keep their defaults until the caller sets them. The two heads of one
// answer must agree on realm and fingerprints, so both are made with the same arguments.
cspcredentialhead::Head HeadFor(std::string realm, base::ByteSpan agent_fp,
                                base::ByteSpan companion_fp) {
  cspcredentialhead::Head head;
  head.Domain = cspcredentialhead::kDomain;
  head.Realm = std::move(realm);
  head.AgentFingerprint = agent_fp;
  head.CompanionFingerprint = companion_fp;
  return head;
}

// One request of three synthetic candidates and the Companion that answers it: the first was
// pending before it acted, the third is now active, the second never applied.
class ReconcileResponseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    candidates_ = {MakeCandidate(1, 1), MakeCandidate(2, 2), MakeCandidate(3, 1)};
    // Sorting puts both candidates of generation 1 ahead of the one of generation 2, so the
    // candidate made with seed 2 lands at index 2. The next assertion guards that, because a later
    // case rebuilds it as MakeCandidate(2, 2).
    ASSERT_TRUE(SortCandidatesCanonical(candidates_));
    ASSERT_EQ(candidates_[2].CredentialGeneration, 2u);
    auto request = NewRequest(candidates_, testing::Now(), 60s, p_.agent.secret_key, p_.transcript,
                              p_.challenge, p_.agent_fingerprint, p_.companion_fingerprint);
    ASSERT_TRUE(request);
    request_ = *request;
    // The body that answers are checked against is read out of the signed request, so it is
    // exactly what the Companion sees.
    auto verified = VerifyRequest(request_.SignedRequest, testing::Now(), p_.agent.public_key,
                                  p_.transcript, p_.agent_fingerprint, p_.companion_fingerprint);
    ASSERT_TRUE(verified);
    body_ = verified->Body;
    for (const Candidate& c : candidates_) {
      // Evidence is bound to the request's digest, so the request has to exist first. Its index in
      // evidence_ is the candidate's index.
      auto e = NewCandidateEvidence(c, request_.RequestSHA256, p_.agent.secret_key);
      ASSERT_TRUE(e);
      evidence_.push_back(*e);
    }
    answer_.before = HeadFor("tarnwick.test", p_.agent_fingerprint, p_.companion_fingerprint);
    // How the three verdicts come about: candidate 0 is pending in the before head and gone from
    // the after head, candidate 2 is active in the after head, and candidate 1 is in neither while
    // its generation 1 lies within ClosedThrough 1.
    answer_.before.Pending = GraphOf(candidates_[0], false);
    answer_.after = HeadFor("tarnwick.test", p_.agent_fingerprint, p_.companion_fingerprint);
    answer_.after.Active = GraphOf(candidates_[2], true);
    answer_.after.ClosedThroughGeneration = 1;
    // The after record must be newer than the before record, here 4 against 3.
    answer_.before_generation = 3;
    answer_.after_generation = 4;
  }

  companionreconcile::Responder Companion() const {
    return companionreconcile::Responder(
        p_.companion.secret_key, p_.agent.public_key,
        {p_.transcript, p_.agent_fingerprint, p_.companion_fingerprint});
  }
  // Has the test Companion build and sign an answer to the fixture's request. If the responder
  // refuses, that is recorded as a test failure and empty bytes are returned, so the caller never
  // dereferences an error.
  base::Bytes Respond(const Answer& answer) const {
    auto response = Companion().Respond(request_.SignedRequest, evidence_, 1700000000000, answer);
    if (!response) ADD_FAILURE() << response.error().Message();
    return response ? *response : base::Bytes();
  }
  // The full check, signature included, against the fixture's request; only the response and the
  // clock reading vary.
  base::Result<ResponseBody> Verify(base::ByteSpan response,
                                    continuous::WallTime now = testing::Now()) const {
    return VerifyResponse(response, now, p_.companion.public_key, body_, request_.RequestSHA256);
  }
  // The sentence of the validation itself, which VerifyResponse does not pass on.
  std::string Inside(base::ByteSpan response) const {
    SignedBody signed_body;
    ResponseBody body;
    // Decodes the envelope without looking at the signature, so the body is judged even when the
    // wrong key signed it. Bytes that do not decode get a word of their own, because an empty
    // string means the body was accepted.
    if (!cspwire::UnmarshalExact(response, signed_body) ||
        !cspwire::UnmarshalExact(signed_body.Body, body)) {
      return "undecodable";
    }
    return Text(validateResponseBody(body, testing::Now(), body_, request_.RequestSHA256));
  }

  testing::Parties p_ = testing::MakeParties();
  // In canonical order after SetUp. The evidence and the outcomes of a response follow the same
  // order, so index i means one candidate in all three.
  std::vector<Candidate> candidates_;
  NewRequestResult request_;
  RequestBody body_;
  std::vector<base::Bytes> evidence_;
  Answer answer_;
};

TEST_F(ReconcileResponseTest, AcceptsTheCompanionsAnswer) {
  auto body = Verify(Respond(answer_));
  ASSERT_TRUE(body) << Text(body);
  ASSERT_EQ(body->Outcomes.size(), 3u);
  EXPECT_EQ(body->Outcomes[0].State, "PENDING_CLEARED");
  EXPECT_EQ(body->Outcomes[1].State, "DEFINITELY_NOT_APPLIED");
  EXPECT_EQ(body->Outcomes[2].State, "ACTIVE_COMMITTED");
  EXPECT_FALSE(body->Outcomes[0].Active.has_value());
  ASSERT_TRUE(body->Outcomes[2].Active.has_value());
  auto graph = CredentialGraph(*body->Outcomes[2].Active);
  ASSERT_TRUE(graph) << Text(graph);
  // Converting the outcome's graph back yields the graph of the after head, so nothing is lost on
  // the way through the response.
  EXPECT_EQ(*graph, answer_.after.Active);
  EXPECT_EQ(body->ClosedThrough, 1u);
  // The head travels as its encoded bytes, so it is compared with a fresh encoding of the same
  // head.
  EXPECT_EQ(base::ToBytes(body->HeadAfter.Head), *cspcredentialhead::Encode(answer_.after));
  EXPECT_EQ(Text(ValidateCandidateBatch(candidates_, body_)), "");
}

// Each case changes a copy of the good answer, has it signed with the Companion's key and checks
// it twice, through Inside and through Verify. Cases with an empty sentence mark what is still
// allowed, such as another IssuedAtMS, while DeadlineMS, Challenge and RequestSHA256 must repeat
// the request's values exactly.
TEST_F(ReconcileResponseTest, Refusals) {
  using Edit = std::function<void(Answer&)>;
  // Turns an edit of the response record into an edit of the Answer. The responder applies it
  // before signing, which is why a harmless one, such as the empty terminal graph, still verifies.
  // The captures are by value because the stored function outlives the parameter.
  auto body = [](std::function<void(ResponseRecord&)> edit) -> Edit {
    return [edit](Answer& a) { a.edit = edit; };
  };
  const std::string realm = answer_.after.Realm;
  const base::Bytes stranger = Id(0x77);
  constexpr const char* kBody = "prepared reconciliation response body rejected";
  // A generation and digest that do not fit together give this sentence in HeadBefore but the
  // proof sentence in HeadAfter. Heads that disagree with each other also give the proof sentence.
  constexpr const char* kSnapshot = "prepared reconciliation head snapshot rejected";
  constexpr const char* kProof = "prepared reconciliation head proof rejected";
  constexpr const char* kTerminal = "terminal prepared reconciliation outcome rejected";
  constexpr const char* kActive = "active prepared reconciliation outcome rejected";
  struct Case {
    const char* name;
    Edit edit;
    // The sentence expected from Inside; empty where the response must be accepted.
    const char* inside;
  } cases[] = {
      {"as answered", [](Answer&) {}, ""},
      {"HeadBefore never stored", [](Answer& a) { a.before_generation = 0; }, ""},
      {"HeadAfter never stored",
       [](Answer& a) {
         // The case above accepts a before record at generation 0. With the after record at 0 as
         // well the answer is refused, so only the before head may be unstored.
         a.before_generation = 0;
         a.after_generation = 0;
       },
       kProof},
      {"generation 0 with a digest", body([](ResponseRecord& r) {
         // Generation and digest go together: 0 comes without a digest, and anything above it,
         // like the 5 in the next cases, needs one.
         r.HeadBefore.RecordGeneration = 0;
         r.HeadBefore.CommittedDigest = Id(9);
       }),
       kSnapshot},
      {"generation 5 without a digest", body([](ResponseRecord& r) {
         r.HeadAfter.RecordGeneration = 5;
         r.HeadAfter.CommittedDigest = cspwire::ByteString();
       }),
       kProof},
      {"before generation 5 without a digest", body([](ResponseRecord& r) {
         // 5 is also above the after generation of 4, yet the snapshot sentence is expected: the
         // before head is checked on its own before the two are compared.
         r.HeadBefore.RecordGeneration = 5;
         r.HeadBefore.CommittedDigest = cspwire::ByteString();
       }),
       kSnapshot},
      {"all-zero digest",
       body([](ResponseRecord& r) { r.HeadAfter.CommittedDigest = base::Bytes(32, 0); }), kProof},
      {"equal generations", [](Answer& a) { a.move_after_generation = -1; }, kProof},
      {"after before before", [](Answer& a) { a.move_after_generation = -2; }, kProof},
      {"a head whose re-encoding differs", body([](ResponseRecord& r) {
         // The same map with its size in the longer form.
         base::Bytes head = base::ToBytes(r.HeadBefore.Head);
         // A short CBOR map keeps its size in the low five bits of its first byte, while 0xB8
         // announces a size byte after it, so 0xA5 would become 0xB8 0x05. The size is read from
         // the record's head, which stays unchanged until the last line.
         head[0] = static_cast<uint8_t>(0xB8);
         head.insert(head.begin() + 1, static_cast<uint8_t>(r.HeadBefore.Head.span()[0] & 0x1F));
         r.HeadBefore.Head = head;
       }),
       kSnapshot},
      {"ClosedThrough one above", body([](ResponseRecord& r) { ++r.ClosedThrough; }), kProof},
      {"ClosedThrough one below", body([](ResponseRecord& r) { --r.ClosedThrough; }), kProof},
      {"terminal above ClosedThrough", [](Answer& a) { a.after.ClosedThroughGeneration = 0; },
       kTerminal},
      {"terminal with only a BootGeneration", body([](ResponseRecord& r) {
         // Index 1 is the DEFINITELY_NOT_APPLIED outcome. One filled field is enough for its graph
         // to count as present, which a terminal outcome may not have.
         companionreconcile::ActiveGraphRecord g;
         g.BootGeneration = Id(1, 16);
         r.Outcomes.Mutable()[1].Active = g;
       }),
       kTerminal},
      {"terminal with an empty graph", body([](ResponseRecord& r) {
         // A graph with no field filled counts as no graph, so the terminal outcome stands.
         r.Outcomes.Mutable()[1].Active = companionreconcile::ActiveGraphRecord{};
       }),
       ""},
      {"ReceiptRecordID only in the head", body([](ResponseRecord& r) {
         // The outcome's graph must equal the one in the after head, so a field missing on either
         // side is refused. This case drops it from the outcome, the next one from the head.
         r.Outcomes.Mutable()[2].Active->ReceiptRecordID = cspwire::ByteString();
       }),
       kActive},
      {"ReceiptRecordID only in the outcome",
       [](Answer& a) {
         a.after.Active.ReceiptRecordID = cspwire::ByteString();
         // Sets the ID to the value GraphOf gives it, so the head is the only side without it.
         a.edit = [](ResponseRecord& r) {
           r.Outcomes.Mutable()[2].Active->ReceiptRecordID = Id(0x34);
         };
       },
       kActive},
      {"active graph of another generation",
       body([](ResponseRecord& r) { r.Outcomes.Mutable()[2].Active->Generation = 3; }), kActive},
      {"active graph with a 31-byte channel slot",
       body([](ResponseRecord& r) { r.Outcomes.Mutable()[2].Active->ChannelSlotID = Id(5, 31); }),
       kActive},
      {"committed without a graph",
       body([](ResponseRecord& r) { r.Outcomes.Mutable()[2].Active.reset(); }), kActive},
      {"committed in an empty after head",
       [](Answer& a) {
         a.after.Active = {};
         // This graph is well formed and right for candidate 2, so the refusal comes from the
         // after head, which no longer holds it. State and graph are both set by hand to claim the
         // commit anyway.
         a.edit = [g = companionreconcile::GraphRecordOf(GraphOf(MakeCandidate(2, 2), true))](
                      ResponseRecord& r) {
           r.Outcomes.Mutable()[2].State = "ACTIVE_COMMITTED";
           r.Outcomes.Mutable()[2].Active = g;
         };
       },
       kActive},
      {"outcomes reordered", [](Answer& a) { a.reverse_outcomes = true; },
       "prepared reconciliation outcome substitution"},
      {"trailing space",
       [](Answer& a) {
         // The 2 is the outcome's index. State names are matched exactly, so a trailing space is
         // refused, as is the other letter case in the next case.
         a.state_text = {{2, "ACTIVE_COMMITTED "}};
       },
       "prepared reconciliation outcome state rejected"},
      {"lower case",
       [](Answer& a) {
         a.state_text = {{2, "active_committed"}};
       },
       "prepared reconciliation outcome state rejected"},
      {"another IssuedAtMS", [](Answer& a) { a.issued_at_ms = 1700000010000; }, ""},
      {"another DeadlineMS", body([](ResponseRecord& r) { --r.DeadlineMS; }), kBody},
      {"another challenge", body([](ResponseRecord& r) { r.Challenge.Mutable()[0] ^= 1; }), kBody},
      {"another request digest", body([](ResponseRecord& r) { r.RequestSHA256.Mutable()[0] ^= 1; }),
       kBody},
      {"one outcome fewer", body([](ResponseRecord& r) { r.Outcomes.Mutable().pop_back(); }),
       kBody},
      {"request kind", body([](ResponseRecord& r) { r.Kind = "prepared_reconciliation_request"; }),
       kBody},
      {"a head of another agent", [&](Answer& a) { a.before.AgentFingerprint = stranger; }, kProof},
      {"heads of two realms", [&](Answer& a) { a.after.Realm = realm + "x"; }, kProof},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so no edit carries over to the next.
    Answer answer = answer_;
    c.edit(answer);
    const base::Bytes response = Respond(answer);
    EXPECT_EQ(Inside(response), c.inside) << c.name;
    // Verify must refuse exactly when Inside does, and must not pass the inner sentence on.
    EXPECT_EQ(Text(Verify(response)), *c.inside ? kRejected : "") << c.name;
  }
}

// Covers what the table leaves out: the signature, the size of the response, the clock and the
// digest argument, then the responder's own checks of the request and its evidence.
TEST_F(ReconcileResponseTest, SignatureSizeAndClock) {
  Answer by_agent = answer_;
  by_agent.signing_key = base::ToBytes(p_.agent.secret_key);
  const base::Bytes agent_signed = Respond(by_agent);
  // The body is valid, so the refusal on the next line comes from the signature alone: the agent's
  // key cannot sign for the Companion.
  EXPECT_EQ(Inside(agent_signed), "");
  EXPECT_EQ(Text(Verify(agent_signed)), kRejected);

  const base::Bytes response = Respond(answer_);
  EXPECT_EQ(Text(Verify(base::Bytes(32769, 0xA2))), kRejected);
  base::Bytes flipped = response;
  // The signature is field 2 and is encoded last, so the flipped bit falls into it. The envelope
  // still decodes and the body is unchanged.
  flipped.back() ^= 1;
  EXPECT_EQ(Text(Verify(flipped)), kRejected);
  // A default-constructed clock reading is refused, although it lies well before the deadline.
  EXPECT_EQ(Text(Verify(response, continuous::WallTime())), kRejected);
  // One millisecond past the deadline is already too late.
  EXPECT_EQ(Text(Verify(response, testing::AtMS(body_.DeadlineMS + 1))), kRejected);
  EXPECT_EQ(Text(VerifyResponse(response, testing::Now(), p_.companion.public_key, body_,
                                base::Bytes(31, 1))),
            kRejected);

  // The request the Companion answered must be this one: a Companion that checks it refuses a
  // request under another transcript.
  companionreconcile::Responder strict(p_.companion.secret_key, p_.agent.public_key,
                                       {Id(0x55), p_.agent_fingerprint, p_.companion_fingerprint});
  EXPECT_FALSE(strict.Respond(request_.SignedRequest, evidence_, 1700000000000, answer_));
  // Evidence is matched to candidates by position, so the right three pieces in the wrong order
  // are refused.
  std::vector<base::Bytes> swapped = {evidence_[1], evidence_[0], evidence_[2]};
  EXPECT_FALSE(Companion().Respond(request_.SignedRequest, swapped, 1700000000000, answer_));
}

TEST_F(ReconcileResponseTest, Graphs) {
  cspcredentialhead::Graph full = answer_.after.Active;
  // GraphOf leaves these three empty; they are filled here so that the round trip covers them too.
  full.AuditRecordID = Id(0x41);
  full.BindingRecordID = Id(0x42);
  full.AttachmentStateID = Id(0x43);
  const ActiveGraph valid = activeGraphFromCredential(full);
  auto graph = CredentialGraph(valid);
  ASSERT_TRUE(graph) << Text(graph);
  EXPECT_EQ(*graph, full);
  // Every field arrives where it belongs: a change of any one shows in the converted graph.
  for (std::string_view name : csppostjoin::testing::FieldNames<ActiveGraph>()) {
    ActiveGraph changed = valid;
    ASSERT_TRUE(csppostjoin::testing::ChangeField(changed, name));
    auto converted = CredentialGraph(changed);
    ASSERT_TRUE(converted) << name;
    // The first check catches a field that the conversion drops. Converting back and comparing
    // with the changed graph catches one that arrives altered.
    EXPECT_NE(*converted, full) << name;
    EXPECT_TRUE(sameActiveGraph(activeGraphFromCredential(*converted), changed)) << name;
  }

  ActiveGraph short_slot = valid;
  short_slot.ChannelSlotID = Id(5, 31);
  EXPECT_EQ(Text(CredentialGraph(short_slot)), "active reconciliation graph rejected");
  // The same short slot is refused by both entry points, each with a sentence of its own.
  EXPECT_EQ(Text(validateActiveGraph(short_slot)), "active prepared reconciliation graph rejected");
  ActiveGraph zero_receipt = valid;
  zero_receipt.ReceiptRecordID = base::Bytes(32, 0);
  EXPECT_EQ(Text(CredentialGraph(zero_receipt)), "active reconciliation graph rejected");
  ActiveGraph no_consent = valid;
  no_consent.ConsentRecordID = cspwire::ByteString();
  // The consent ID may be left out, while a graph with nothing in it is refused.
  EXPECT_EQ(Text(CredentialGraph(no_consent)), "");
  EXPECT_EQ(Text(CredentialGraph(ActiveGraph{})), "active reconciliation graph rejected");

  // An optional field empty in one graph and absent in the other is the same graph.
  ActiveGraph absent = valid, empty = valid;
  absent.AuditRecordID = cspwire::ByteString();
  empty.AuditRecordID = base::Bytes();
  EXPECT_TRUE(sameActiveGraph(absent, empty));
  // An absent field equals an empty one only, not a filled one.
  EXPECT_FALSE(sameActiveGraph(absent, valid));
}

// Fills with seed ^ field and then writes the field number in front. The first byte is needed: 1 ^
// 18 and 2 ^ 17 are both 19, so only 18 against 17 tells those two values apart. The size must be
// at least 1.
base::Bytes Stored(uint8_t seed, uint8_t field, size_t size) {
  base::Bytes out(size, static_cast<uint8_t>(seed ^ field));
  out[0] = field;
  return out;
}

// The candidate of one stored prepared enrolment, as the vault builds it.
Candidate CandidateOf(const csppostjoin::testing::Scenario& s, uint8_t seed) {
  auto built = csppostjoin::BuildHistoricalRouteEvidence(s.consent, s.agent, s.companion);
  if (!built) {
    // An ASSERT cannot be used in a function that returns a value, so the failure is recorded and
    // an empty candidate returned. The caller stops at its HasFailure check before using it.
    ADD_FAILURE() << built.error().Message();
    return {};
  }
  // The vault's own checks of the evidence against what it stored.
  EXPECT_EQ(built->Evidence.RouteSetSHA256, primitives::Sha256(s.route_set));
  EXPECT_NE(built->Evidence.AttachmentID, csppostjoin::Digest{});
  // Refers into built, which lives until the function returns. This is the decoded context, read
  // field by field; the candidate also carries the encoded one, set further down.
  const csppostjoin::PreparedBindingContext& b = built->Evidence.PreparedBindingContext;
  Candidate c;
  c.EnrollmentID = b.EnrollmentID;
  c.CredentialGeneration = b.CredentialGeneration;
  c.CredentialIdentifier = b.CredentialIdentifier;
  c.LoginHandle = b.LoginHandle;
  c.OfferID = b.OfferID;
  c.EnrollmentTranscriptHash = b.EnrollmentTranscript;
  c.AttachmentID = base::ByteSpan(built->Evidence.AttachmentID);
  c.BootGeneration = b.EnrollmentBootGeneration;
  c.ServerSetupGeneration = b.ServerSetupGeneration;
  c.ServerSetupID = b.ServerSetupID;
  c.ConsentRecordHash = b.ConsentRecordSHA256;
  c.EffectiveGrantDigest = b.EffectiveGrantSHA256;
  // What the vault stored with the prepared enrolment beside the consent.
  c.ClientCommitNonce = Stored(seed, 11, 32);
  c.RegistrationRequestHash = Stored(seed, 14, 64);
  c.ResponseHash = Stored(seed, 15, 64);
  c.RegistrationRecordHash = Stored(seed, 16, 64);
  c.BindingRecordHash = Stored(seed, 17, 32);
  c.UploadHash = Stored(seed, 18, 32);
  c.PreparedRequestSHA256 = Stored(seed, 19, 32);
  c.PreparedUploadSHA256 = Stored(seed, 20, 32);
  c.EnrollmentContext = built->EnrollmentContext;
  c.PreparedBindingContext = built->PreparedBindingContext;
  c.RouteSet = s.consent.RouteSet;
  return c;
}

// The whole road in one process: the agent's vault builds candidates from the consents it stored
// for three interrupted post-Join enrolments, its join runtime sends the request and the evidence
// to the test Companion, and the vault verifies the Companion's answer and acts on each verdict.
TEST_F(ReconcileResponseTest, TheWholeRoad) {
  std::vector<csppostjoin::testing::Scenario> enrolments;
  for (uint64_t seed : {27, 28, 29}) {
    csppostjoin::testing::ScenarioOptions options;
    options.seed = seed;
    enrolments.push_back(csppostjoin::testing::MakeScenario(options));
  }
  // References into the vector, taken after its last push_back because growth would leave them
  // dangling. The first enrolment's parties stand for all three, so the scenarios must share them.
  const auto& agent = enrolments[0].agent;
  const auto& companion = enrolments[0].companion;
  std::vector<Candidate> candidates;
  for (size_t i = 0; i < enrolments.size(); ++i) {
    candidates.push_back(CandidateOf(enrolments[i], static_cast<uint8_t>(i + 1)));
  }
  ASSERT_FALSE(HasFailure());
  // The vault remembers which enrolment each candidate is before it sorts them.
  const std::vector<Candidate> stored = candidates;
  ASSERT_EQ(Text(SortCandidatesCanonical(candidates)), "");

  // The agent's join runtime on the fresh Join.
  auto agent_keys = primitives::Ed25519KeyPairFromSeed(base::Bytes(32, 0xA6));
  ASSERT_TRUE(agent_keys);
  ASSERT_EQ(base::ToBytes(agent_keys->public_key), base::ToBytes(agent.IdentityKey));
  const base::Bytes transcript(32, 0x3A), challenge(32, 0xC4);
  const continuous::WallTime now = enrolments[0].d.Now();
  auto request = NewRequest(candidates, now, 120s, agent_keys->secret_key, transcript, challenge,
                            agent.Fingerprint, companion.Fingerprint);
  ASSERT_TRUE(request) << request.error().Message();
  // The agent opens its own request to get the body and digest that the answer is checked against
  // later.
  auto own = VerifyRequest(request->SignedRequest, now, agent.IdentityKey, transcript,
                           agent.Fingerprint, companion.Fingerprint);
  ASSERT_TRUE(own);
  ASSERT_EQ(own->RequestSHA256, request->RequestSHA256);
  std::vector<base::Bytes> evidence;
  // Runs over the sorted list, the order the request has, because evidence is matched by position.
  for (const Candidate& c : candidates) {
    auto e = NewCandidateEvidence(c, request->RequestSHA256, agent_keys->secret_key);
    ASSERT_TRUE(e);
    evidence.push_back(*e);
  }

  // The Companion had the first stored enrolment pending and committed the second.
  const trust::TestKey companion_key =
      trust::KeyFor(trust::DeploymentOptions{}.seed, trust::kCompanionKey);
  companionreconcile::Responder responder(
      companion_key.secret, agent.IdentityKey,
      {transcript, base::ToBytes(agent.Fingerprint), base::ToBytes(companion.Fingerprint)});
  ASSERT_EQ(base::ToBytes(responder.PublicKey()), base::ToBytes(companion.IdentityKey));
  companionreconcile::Answer answer;
  for (auto* head : {&answer.before, &answer.after}) {
    head->Domain = cspcredentialhead::kDomain;
    head->Realm = agent.Realm.text();
    head->AgentFingerprint = agent.Fingerprint;
    head->CompanionFingerprint = companion.Fingerprint;
  }
  const uint64_t generation = stored[0].CredentialGeneration;
  ASSERT_EQ(stored[1].CredentialGeneration, generation);
  // With g as the shared generation, the before head has closed everything up to g - 1 and the
  // after head has closed g as well. That settles the third enrolment, which neither head names.
  answer.before.ClosedThroughGeneration = generation - 1;
  answer.before.Pending = GraphOf(stored[0], false);
  answer.after.Active = GraphOf(stored[1], true);
  answer.after.ClosedThroughGeneration = generation;
  // 0 stands for a before head that was never stored, which is allowed; the after record must be
  // above it.
  answer.before_generation = 0;
  answer.after_generation = 1;
  const uint64_t now_ms = csppostjoin::testing::MS(now);
  auto response = responder.Respond(request->SignedRequest, evidence, now_ms, answer);
  ASSERT_TRUE(response) << response.error().Message();

  // The vault checks the answer and the batch, then acts on each verdict.
  auto body = VerifyResponse(*response, now, companion.IdentityKey, own->Body, own->RequestSHA256);
  ASSERT_TRUE(body) << body.error().Message();
  ASSERT_EQ(Text(ValidateCandidateBatch(candidates, own->Body)), "");
  ASSERT_EQ(body->Outcomes.size(), 3u);
  for (size_t i = 0; i < candidates.size(); ++i) {
    // Outcomes come in sorted order, so the enrolment ID leads back to the position in stored,
    // which decides the expected verdict: 0 was pending, 1 was committed, 2 was neither.
    const auto at = std::find_if(stored.begin(), stored.end(), [&](const Candidate& c) {
      return base::ToBytes(c.EnrollmentID) == base::ToBytes(candidates[i].EnrollmentID);
    });
    const size_t which = static_cast<size_t>(at - stored.begin());
    const Outcome& outcome = body->Outcomes[i];
    if (which == 1) {
      EXPECT_EQ(outcome.State, "ACTIVE_COMMITTED");
      ASSERT_TRUE(outcome.Active);
      auto graph = CredentialGraph(*outcome.Active);
      ASSERT_TRUE(graph);
      EXPECT_EQ(*graph, answer.after.Active);
    } else {
      EXPECT_EQ(outcome.State, which == 0 ? "PENDING_CLEARED" : "DEFINITELY_NOT_APPLIED");
      EXPECT_FALSE(outcome.Active);
    }
  }

  // The same answer to another request is refused: the verdicts are bound to this one.
  auto other = NewRequest(candidates, now, 120s, agent_keys->secret_key, transcript,
                          base::Bytes(32, 0xC5), agent.Fingerprint, companion.Fingerprint);
  ASSERT_TRUE(other);
  auto other_body = VerifyRequest(other->SignedRequest, now, agent.IdentityKey, transcript,
                                  agent.Fingerprint, companion.Fingerprint);
  ASSERT_TRUE(other_body);
  EXPECT_FALSE(VerifyResponse(*response, now, companion.IdentityKey, other_body->Body,
                              other_body->RequestSHA256));
}

}  // namespace
}  // namespace cspreconcile
