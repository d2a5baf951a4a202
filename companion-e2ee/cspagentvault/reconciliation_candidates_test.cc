// Prepared reconciliation candidates from a real vault: enrolments of the test Companion cut after
// their upload, whose consents carry a RouteSet the Companion's post-Join signer made for each;
// the canonical order, the bounds of the inventory, and the refusals, which leave no candidate
// bytes behind.

#include <gtest/gtest.h>

#include "base/declaration_list.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/cspagentvault/prepared_store_fixture.h"
#include "companion-e2ee/csppostjoin/historical_evidence.h"
#include "companion-e2ee/cspreconcile/request.h"
#include "companion-e2ee/cspreconcile/test_support.h"

namespace cspagentvault {
namespace {

using cspreconcile::Candidate;
using testing::Chain;
using testing::ChainOptions;
using testing::Message;
using testing::Signed;

// EXPECT_TRUE doesn't stop the test, so a failed encoding is reported here and the caller goes on
// with empty bytes. Two failed encodings would then compare equal, but the test has already failed
// by that point.
base::Bytes Encoded(const Candidate& c) {
  auto bytes = cspwire::MarshalExact(c);
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : base::Bytes{};
}

class ReconciliationCandidates : public testing::PreparedStoreFixture {
 protected:
  base::Result<std::vector<Candidate>> List() {
    return store_->PreparedReconciliationCandidates(enrolments().agent(),
                                                    enrolments().companion_binding());
  }
  // Builds the candidate of a single enrolment. The store method called here ends in Locked, so
  // the mutex is taken first, whereas List calls its method without it. A null companion stands
  // for the fixture's own Companion binding.
  base::Result<Candidate> One(const Id& enrollment_id,
                              const cspidentity::Binding* companion = nullptr) {
    std::lock_guard lock(store_->mutex());
    return store_->preparedReconciliationCandidateLocked(
        enrollment_id, enrolments().agent(),
        companion != nullptr ? *companion : enrolments().companion_binding());
  }
};

TEST_F(ReconciliationCandidates, EachFieldFromItsRecordAndTheRouteEvidence) {
  const Chain& c = Signed(0);
  PutPair(c);
  auto list = List();
  ASSERT_TRUE(list) << Message(list);
  ASSERT_EQ(list->size(), 1u);
  const Candidate& got = (*list)[0];
  EXPECT_EQ(base::ToBytes(got.EnrollmentID), base::ToBytes(c.request.EnrollmentID));
  EXPECT_EQ(got.CredentialGeneration, 1u);
  EXPECT_EQ(base::ToBytes(got.LoginHandle), base::ToBytes(c.run.binding_record.LoginHandle));
  EXPECT_EQ(base::ToBytes(got.BootGeneration), base::ToBytes(c.run.binding_record.BootGeneration));
  EXPECT_EQ(base::ToBytes(got.RegistrationRequestHash), base::ToBytes(c.request.RequestHash));
  EXPECT_EQ(base::ToBytes(got.UploadHash), base::ToBytes(c.upload.UploadHash));
  // The digest covers the request bytes exactly as they were sealed, and the upload carries the
  // same digest in PreparedRequestHash. Checking both ties the candidate, the request record and
  // the upload record to each other.
  EXPECT_EQ(base::ToBytes(got.PreparedRequestSHA256),
            base::ToBytes(base::ByteSpan(primitives::Sha256(c.request_bytes))));
  EXPECT_EQ(base::ToBytes(got.PreparedRequestSHA256), base::ToBytes(c.upload.PreparedRequestHash));
  // This digest is taken over the whole encoded upload, so it differs in meaning from the
  // UploadHash checked above, which is a field inside the upload.
  auto upload_bytes = cspwire::MarshalExact(c.upload);
  ASSERT_TRUE(upload_bytes);
  EXPECT_EQ(base::ToBytes(got.PreparedUploadSHA256),
            base::ToBytes(base::ByteSpan(primitives::Sha256(*upload_bytes))));
  EXPECT_EQ(base::ToBytes(got.RouteSet), base::ToBytes(c.upload.RouteSet));
  // The attachment and both contexts are what the historical evidence proves of this RouteSet.
  auto evidence = csppostjoin::VerifyHistoricalRouteEvidence(
      got.EnrollmentContext, got.PreparedBindingContext, got.RouteSet, enrolments().agent(),
      enrolments().companion_binding());
  ASSERT_TRUE(evidence) << Message(evidence);
  EXPECT_EQ(base::ToBytes(got.AttachmentID), base::ToBytes(base::ByteSpan(evidence->AttachmentID)));
  EXPECT_TRUE(cspreconcile::CandidateDigest(got));
}

TEST_F(ReconciliationCandidates, CanonicalOrderAndTheSameBytesWhenBuiltTwice) {
  // Generation 3 is written first and generation 2 second; two of generation 1 follow.
  const Chain& three = Signed(0, 3);
  const Chain& two = Signed(0, 2);
  const Chain& a = Signed(0);
  const Chain& b = Signed(1);
  // The records go in with generations 3, 2, 1, 1, so a list that merely kept insertion order
  // would fail the comparison below.
  for (const Chain* c : {&three, &two, &a, &b}) PutPair(*c);
  auto first = List();
  ASSERT_TRUE(first) << Message(first);
  ASSERT_EQ(first->size(), 4u);
  // Which of the two generation 1 enrolments has the lower ID isn't fixed by the test, so it is
  // settled here. The expected order is generation first and enrollment ID second: low, high, then
  // generation 2, then generation 3. The references stay valid because std::min and std::max
  // return one of their arguments, and both belong to chains that outlive them.
  const Id& low = std::min(a.enrollment_id, b.enrollment_id);
  const Id& high = std::max(a.enrollment_id, b.enrollment_id);
  const std::vector<base::Bytes> want = {base::ToBytes(low), base::ToBytes(high),
                                         base::ToBytes(two.enrollment_id),
                                         base::ToBytes(three.enrollment_id)};
  std::vector<base::Bytes> got;
  for (const Candidate& c : *first) got.push_back(base::ToBytes(c.EnrollmentID));
  EXPECT_EQ(got, want);
  EXPECT_EQ(Message(cspreconcile::validateCanonicalCandidates(*first)), "ok");

  // Nothing is written between the two calls, so any difference in the encoded bytes would come
  // from the building itself.
  auto second = List();
  ASSERT_TRUE(second) << Message(second);
  ASSERT_EQ(second->size(), first->size());
  for (size_t i = 0; i < first->size(); ++i) {
    EXPECT_EQ(Encoded((*second)[i]), Encoded((*first)[i])) << i;
  }
}

TEST_F(ReconciliationCandidates, SixteenPairsAtMost) {
  for (size_t n = 0; n < 16; ++n) PutPair(Signed(n));
  auto sixteen = List();
  ASSERT_TRUE(sixteen) << Message(sixteen);
  EXPECT_EQ(sixteen->size(), 16u);
  // Pairs 0 to 15 fill the inventory exactly, and this seventeenth one goes over. The whole list
  // is then refused, so a caller never gets a list silently cut down to sixteen.
  PutPair(Signed(16));
  EXPECT_EQ(Message(List()), "Agent prepared reconciliation inventory rejected");
}

TEST_F(ReconciliationCandidates, InventoryRefusals) {
  const std::string kRejected = "Agent prepared reconciliation inventory rejected";
  const testing::Enrolments& e = enrolments();
  // Takes over the Companion's public ID, display name and identity key and puts them in another
  // realm, so the case below has a valid binding whose realm differs from the agent's.
  auto other_realm = cspidentity::NewBinding(
      cspidentity::Realm("other.test"), cspidentity::kKindCompanion, e.companion_binding().PublicID,
      e.companion_binding().DisplayName, e.companion_binding().IdentityKey, 1,
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1690000000000)));
  ASSERT_TRUE(other_realm) << Message(other_realm);
  struct Case {
    const char* name;
    std::function<void(ReconciliationCandidates&)> setup;
    // These point at bindings owned by the enrolments or by other_realm, both of which outlive the
    // loop over the cases.
    const cspidentity::Binding* agent;
    const cspidentity::Binding* companion;
  };
  // Every case must give the same message. An empty vault is refused and does not yield an empty
  // list, and one request without its upload spoils the inventory even though a complete pair lies
  // beside it.
  const std::vector<Case> cases = {
      {"no complete pair", [](ReconciliationCandidates&) {}, &e.agent(), &e.companion_binding()},
      {"a request without its upload beside a pair",
       [](ReconciliationCandidates& t) {
         t.PutPair(Signed(0));
         t.PutRequest(Signed(1));
       },
       &e.agent(), &e.companion_binding()},
      {"a Join still live in this process",
       [](ReconciliationCandidates& t) { t.SavePair(Signed(0)); }, &e.agent(),
       &e.companion_binding()},
      {"the agent binding is a Companion's",
       [](ReconciliationCandidates& t) { t.PutPair(Signed(0)); }, &e.companion_binding(),
       &e.companion_binding()},
      {"the Companion binding is the agent's",
       [](ReconciliationCandidates& t) { t.PutPair(Signed(0)); }, &e.agent(), &e.agent()},
      {"two realms", [](ReconciliationCandidates& t) { t.PutPair(Signed(0)); }, &e.agent(),
       &*other_realm},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset has to come before setup, or the records of the previous case would still be there and
    // could cause the refusal in place of the condition under test.
    Reset();
    c.setup(*this);
    EXPECT_EQ(Message(store_->PreparedReconciliationCandidates(*c.agent, *c.companion)), kRejected);
  }
}

TEST_F(ReconciliationCandidates, OneEnrolmentsRefusals) {
  // The evidence is added one record at a time, so each message shows which record was missed:
  // first the request, then the upload, and with both in place the candidate is built.
  const Chain& c = Signed(0);
  EXPECT_EQ(Message(One(c.enrollment_id)), "Agent prepared request evidence unavailable");
  PutRequest(c);
  EXPECT_EQ(Message(One(c.enrollment_id)), "Agent prepared upload evidence unavailable");
  PutUpload(c);
  EXPECT_EQ(Message(One(c.enrollment_id)), "ok");
  // The RouteSet is not signed by this Companion.
  EXPECT_EQ(Message(One(c.enrollment_id, &enrolments().other_companion())),
            "Agent historical RouteSet evidence rejected");
  // A request record under another purpose.
  Reset();
  // The record ID and the bytes are those of a good request and only the purpose is wrong. The
  // answer is the same as for a record that doesn't exist.
  Put(preparedRequestID(c.enrollment_id), kPreparedUploadPurpose, c.request_bytes);
  EXPECT_EQ(Message(One(c.enrollment_id)), "Agent prepared request evidence unavailable");
}

TEST_F(ReconciliationCandidates, ConsentWithoutRouteSetOrWithAnotherEnrolmentsRouteSet) {
  // The first consent has no RouteSet at all, and the second carries one that was made for a
  // different enrolment. Both pairs are complete, so the refusal comes from the route evidence and
  // not from the inventory check.
  const Chain plain = enrolments().Make();
  const Chain foreign = enrolments().Make({.route_set = testing::PostJoinRouteSet().Bytes()});
  for (const Chain* c : {&plain, &foreign}) {
    Reset();
    PutPair(*c);
    EXPECT_EQ(Message(List()), "Agent historical RouteSet evidence rejected");
  }
}

TEST_F(ReconciliationCandidates, AFailureLeavesNoCandidateBytes) {
  // A valid enrolment listed first, then one that fails: the candidate built for the first is
  // cleared before the failure is returned.
  const Chain& good = Signed(0);
  const Chain* bad = nullptr;
  std::vector<Chain> plain;
  // Enrolments are made until one has an ID above the good one, which puts it later in the
  // canonical order. The pointer into the vector stays valid because the loop ends as soon as it
  // is set, so no later push_back can move the element.
  while (bad == nullptr) {
    plain.push_back(enrolments().Make());
    if (plain.back().enrollment_id > good.enrollment_id) bad = &plain.back();
  }
  PutPair(good);
  PutPair(*bad);
  size_t seen = 0;
  std::vector<size_t> leftovers;
  // The hook sees the candidates after they were cleared. Expecting exactly one proves that the
  // good enrolment had already been built when the second one failed.
  store_->candidatesClearedForTesting = [&](const std::vector<Candidate>& candidates) {
    seen = candidates.size();
    for (const Candidate& c : candidates) {
      for (const cspwire::ByteString* field :
           {&c.EnrollmentID, &c.LoginHandle, &c.AttachmentID, &c.ClientCommitNonce,
            &c.EnrollmentContext, &c.PreparedBindingContext, &c.RouteSet, &c.UploadHash}) {
        leftovers.push_back(field->size());
      }
      // The storage the fields kept is zero as far as it reaches.
      auto& storage = const_cast<cspwire::ByteString&>(c.RouteSet).Mutable();
      const uint8_t* data = storage.data();
      bool zero = true;
      for (size_t i = 0; i < storage.capacity(); ++i) zero = zero && data[i] == 0;
      EXPECT_TRUE(zero);
      EXPECT_GT(storage.capacity(), 0u);
    }
  };
  EXPECT_EQ(Message(List()), "Agent historical RouteSet evidence rejected");
  EXPECT_EQ(seen, 1u);
  // One candidate with eight byte fields gives eight sizes, all zero.
  EXPECT_EQ(leftovers, std::vector<size_t>(8, 0));
}

TEST(ReconciliationCandidateRules, CrossChecksAndClearing) {
  const Chain& c = Signed(0);
  cspenroll::EnrollmentConsent consent;
  ASSERT_TRUE(cspwire::UnmarshalExact(c.request.EnrollmentConsent, consent));
  const cspenroll::OpaqueBindingRecord& record = c.run.binding_record;
  // The unedited graph has to pass first. Only then can each mismatch below be put down to the
  // single change made for it.
  EXPECT_EQ(Message(validatePreparedEvidenceBindings(c.request, c.upload, record, consent,
                                                     c.enrollment_id)),
            "ok");
  const std::string kMismatch = "prepared reconciliation graph mismatch";
  Id other = c.enrollment_id;
  // Flipping one bit of the first byte is enough to name a different enrolment.
  other[0] ^= 1;
  EXPECT_EQ(Message(validatePreparedEvidenceBindings(c.request, c.upload, record, consent, other)),
            kMismatch);
  struct Break {
    const char* name;
    std::function<void(PreparedRequest&, PreparedUpload&, cspenroll::OpaqueBindingRecord&,
                       cspenroll::EnrollmentConsent&)>
        edit;
  };
  // Each edit changes one field in one of the four structures and leaves the rest agreeing, so a
  // comparison dropped from the validator would let its case through as "ok". The last case makes
  // sure that an empty identifier is not taken as a match for one that is present.
  const std::vector<Break> breaks = {
      {"consent generation", [](auto&, auto&, auto&, auto& k) { ++k.CredentialGeneration; }},
      {"record offer", [](auto&, auto&, auto& r, auto&) { r.OfferID = base::Bytes(32, 9); }},
      {"request nonce",
       [](auto& q, auto&, auto&, auto&) { q.ClientCommitNonce = base::Bytes(32, 9); }},
      {"consent transcript",
       [](auto&, auto&, auto&, auto& k) { k.TranscriptHash = base::Bytes(32, 9); }},
      {"record RouteSet digest",
       [](auto&, auto&, auto& r, auto&) { r.RouteSetSHA256 = base::Bytes(32, 9); }},
      {"upload RouteSet", [](auto&, auto& u, auto&, auto&) { u.RouteSet = base::Bytes{1}; }},
      {"empty against present",
       [](auto&, auto&, auto&, auto& k) { k.CredentialIdentifier = cspwire::ByteString::Empty(); }},
  };
  for (const Break& b : breaks) {
    SCOPED_TRACE(b.name);
    // Fresh copies are made for each case, since edits that piled up would hide which one was
    // caught.
    PreparedRequest request = c.request;
    PreparedUpload upload = c.upload;
    cspenroll::OpaqueBindingRecord r = record;
    cspenroll::EnrollmentConsent k = consent;
    b.edit(request, upload, r, k);
    EXPECT_EQ(Message(validatePreparedEvidenceBindings(request, upload, r, k, c.enrollment_id)),
              kMismatch);
  }

  Candidate candidate = cspreconcile::testing::MakeCandidate(1, 5);
  // Saved before clearing, because the clear must empty the byte strings but leave the numbers
  // alone.
  const uint64_t setup_generation = candidate.ServerSetupGeneration;
  clearReconciliationCandidate(&candidate);
  size_t filled = 0;
  // Walks the declared field list of Candidate, so a byte string added to that list is covered
  // without touching this test. Fields of other types are skipped at compile time, and the sum of
  // the sizes must come to zero.
  base::ApplyDeclarations(
      [&](const auto&... spec) {
        auto add = [&](const auto& field) {
          if constexpr (std::is_same_v<std::decay_t<decltype(field)>, cspwire::ByteString>) {
            filled += field.size();
          }
        };
        (add(candidate.*(spec.member)), ...);
      },
      Candidate::kFields.specs);
  EXPECT_EQ(filled, 0u);
  EXPECT_EQ(candidate.CredentialGeneration, 5u);
  EXPECT_EQ(candidate.ServerSetupGeneration, setup_generation);
  // A null candidate must be accepted and do nothing.
  clearReconciliationCandidate(nullptr);
}

}  // namespace
}  // namespace cspagentvault
