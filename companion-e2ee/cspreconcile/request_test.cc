/*
 * Tests building, verifying and refusing requests, candidates, evidence and batches. A fixture
 * holds one set of parties and wraps NewRequest and VerifyRequest with its keys and fingerprints,
 * so that a test varies only what it is about. Most tests are tables of cases that compare the
 * error text with the expected one, where an empty text means success. The limits are tried on
 * both sides, such as 16 and 17 candidates. The last test has Python libraries recompute the
 * digests and check the signature, so the results do not rest on this code alone.
 */
#include "companion-e2ee/cspreconcile/request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/primitives/ed25519.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/csppostjoin/python_check.h"
#include "companion-e2ee/cspreconcile/signed_body.h"
#include "companion-e2ee/cspreconcile/test_support.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/cspwire/label.h"

namespace cspreconcile {
namespace {

using namespace std::chrono_literals;
using testing::MakeCandidate;
using testing::Text;

// Reports a test failure when the sort refuses the list, but still returns it. The lists passed in
// must therefore be canonical once sorted, even those that a request later refuses.
std::vector<Candidate> Sorted(std::vector<Candidate> candidates) {
  if (!SortCandidatesCanonical(candidates)) ADD_FAILURE() << "sort";
  return candidates;
}

// `n` distinct candidates in canonical order, also more than a request may carry.
std::vector<Candidate> Many(size_t n) {
  std::vector<Candidate> out;
  for (size_t i = 0; i < n; ++i) out.push_back(MakeCandidate(static_cast<uint8_t>(i + 1), 1));
  // Sorts by reference directly, since SortCandidatesCanonical fails above 16 and the 17-candidate
  // cases need a longer list. The references are dereferenced unchecked, so each candidate made
  // here has to be valid.
  std::sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) {
    return compareCandidateReferences(*candidateReference(a), *candidateReference(b)) < 0;
  });
  return out;
}

// The defaults give a lifetime of 60 s and one fixed time for both building and verifying, so
// results do not depend on the real clock.
class ReconcileRequestTest : public ::testing::Test {
 protected:
  base::Result<NewRequestResult> New(std::span<const Candidate> candidates,
                                     std::chrono::nanoseconds lifetime = 60s,
                                     continuous::WallTime now = testing::Now()) {
    return NewRequest(candidates, now, lifetime, p_.agent.secret_key, p_.transcript, p_.challenge,
                      p_.agent_fingerprint, p_.companion_fingerprint);
  }
  base::Result<VerifiedRequest> Verify(base::ByteSpan signed_request,
                                       continuous::WallTime now = testing::Now()) {
    return VerifyRequest(signed_request, now, p_.agent.public_key, p_.transcript,
                         p_.agent_fingerprint, p_.companion_fingerprint);
  }
  // A body that NewRequest would never write, signed as the agent would sign it.
  base::Bytes SignedBodyOf(const RequestBody& body) {
    // Encoding does not run validateRequestBody, which is what lets a refused body be signed and
    // sent to VerifyRequest.
    auto bytes = cspwire::MarshalExact(body);
    auto signed_request = signBody(*bytes, p_.agent.secret_key, kRequestBound, ErrRequest);
    return signed_request ? *signed_request : base::Bytes();
  }
  // Starts from a body that has passed verification and replaces only its references, so a refusal
  // can come only from the list. candidateReferences checks neither count nor order, which allows
  // 17 references, reversed ones or none.
  RequestBody BodyOf(std::span<const Candidate> candidates) {
    auto request = New(Many(1));
    auto verified = Verify(request->SignedRequest);
    RequestBody body = verified->Body;
    auto references = candidateReferences(candidates);
    body.Candidates = references ? *references : std::vector<CandidateReference>{};
    return body;
  }

  testing::Parties p_ = testing::MakeParties();
};

TEST_F(ReconcileRequestTest, TheAgentVerifiesItsOwnRequest) {
  // The list is already canonical, so position i in the request can be compared with position i
  // here.
  const auto candidates = Many(3);
  auto request = New(candidates);
  ASSERT_TRUE(request) << Text(request);
  EXPECT_EQ(request->RequestSHA256, primitives::Sha256(request->SignedRequest));
  auto verified = Verify(request->SignedRequest);
  ASSERT_TRUE(verified) << Text(verified);
  EXPECT_EQ(verified->RequestSHA256, request->RequestSHA256);
  const RequestBody& body = verified->Body;
  EXPECT_EQ(body.Domain, "TW prepared reconciliation request v1");
  EXPECT_EQ(body.Kind, "prepared_reconciliation_request");
  EXPECT_EQ(body.Version, 1u);
  // Whole milliseconds, the fraction cut off.
  EXPECT_EQ(body.IssuedAtMS, 1700000000000u);
  EXPECT_EQ(body.DeadlineMS, 1700000060000u);
  ASSERT_EQ(body.Candidates.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(base::ToBytes(body.Candidates[i].Digest),
              base::ToBytes(*CandidateDigest(candidates[i])));
  }
  EXPECT_EQ(Text(ValidateCandidateBatch(candidates, body)), "");

  // Signed over the body bytes alone: the labelled form of the same body does not verify.
  SignedBody signed_body;
  // The signed request is opened by hand to reach the body and signature as they were sent, since
  // VerifyRequest returns only the decoded body.
  ASSERT_TRUE(cspwire::UnmarshalExact(request->SignedRequest, signed_body));
  EXPECT_TRUE(
      primitives::Ed25519Verify(p_.agent.public_key, signed_body.Body, signed_body.Signature));
  EXPECT_FALSE(primitives::Ed25519Verify(p_.agent.public_key,
                                         cspwire::LabeledInput(kRequestDomain, signed_body.Body),
                                         signed_body.Signature));
}

TEST_F(ReconcileRequestTest, Candidates) {
  // Each case changes one field of a candidate that is otherwise valid, so the refusal can be put
  // down to that field. The first case changes nothing and shows that the starting point is
  // accepted.
  auto with = [](auto edit) {
    Candidate c = MakeCandidate(9, 1);
    edit(c);
    return Text(CandidateDigest(c));
  };
  constexpr const char* kRejected = "prepared reconciliation candidate rejected";
  // The texts in got are computed while the table is built; the loop after it only compares them.
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  } cases[] = {
      {"valid", with([](Candidate&) {}), ""},
      {"32-byte RegistrationRequestHash",
       with([](Candidate& c) { c.RegistrationRequestHash = base::Bytes(32, 7); }), kRejected},
      {"32-byte BootGeneration", with([](Candidate& c) { c.BootGeneration = base::Bytes(32, 7); }),
       kRejected},
      {"all-zero ClientCommitNonce",
       with([](Candidate& c) { c.ClientCommitNonce = base::Bytes(32, 0); }), kRejected},
      {"empty RouteSet", with([](Candidate& c) { c.RouteSet = cspwire::ByteString(); }), kRejected},
      {"9216-byte RouteSet", with([](Candidate& c) { c.RouteSet = base::Bytes(9216, 7); }), ""},
      {"9217-byte RouteSet", with([](Candidate& c) { c.RouteSet = base::Bytes(9217, 7); }),
       kRejected},
      {"6144-byte PreparedBindingContext",
       with([](Candidate& c) { c.PreparedBindingContext = base::Bytes(6144, 7); }), ""},
      {"6145-byte PreparedBindingContext",
       with([](Candidate& c) { c.PreparedBindingContext = base::Bytes(6145, 7); }), kRejected},
      {"2049-byte EnrollmentContext",
       with([](Candidate& c) { c.EnrollmentContext = base::Bytes(2049, 7); }), kRejected},
      {"generation 0", with([](Candidate& c) { c.CredentialGeneration = 0; }), kRejected},
      {"generation 2^63", with([](Candidate& c) { c.CredentialGeneration = 1ull << 63; }),
       kRejected},
      {"server setup generation 0", with([](Candidate& c) { c.ServerSetupGeneration = 0; }),
       kRejected},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  // The digest is over the exact encoding and follows every byte of it.
  Candidate c = MakeCandidate(9, 1);
  auto encoded = cspwire::MarshalExact(c);
  EXPECT_EQ(*CandidateDigest(c), primitives::Sha256(*encoded));
  // Flips one bit in the last field and keeps its length, so the candidate stays valid. It has to,
  // because the next line dereferences the digest result unchecked.
  c.RouteSet.Mutable().back() ^= 1;
  EXPECT_NE(*CandidateDigest(c), primitives::Sha256(*encoded));
}

TEST_F(ReconcileRequestTest, CanonicalOrder) {
  // Generations 2 and 10 in numeric order; within a generation by enrolment identifier.
  Candidate ten = MakeCandidate(1, 10), two = MakeCandidate(2, 2);
  Candidate two_low = MakeCandidate(3, 2), two_high = MakeCandidate(4, 2);
  // Only the first byte is set, so the identifier is not all zero and remains valid. The values
  // 0x00 and 0xFF also show that bytes compare as unsigned: as signed ones, 0xFF would be -1 and
  // sort first.
  two_low.EnrollmentID.Mutable()[0] = 0x00;
  two_high.EnrollmentID.Mutable()[0] = 0xFF;
  // Given as 10, 2 high, 2, 2 low, the list must come out as 2 low, 2, 2 high, 10. Compared as
  // text, 10 would come before 2.
  std::vector<Candidate> list = {ten, two_high, two, two_low};
  ASSERT_EQ(Text(SortCandidatesCanonical(list)), "");
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].EnrollmentID.span()[0], 0x00);
  EXPECT_EQ(base::ToBytes(list[1].EnrollmentID), base::ToBytes(two.EnrollmentID));
  EXPECT_EQ(list[2].EnrollmentID.span()[0], 0xFF);
  EXPECT_EQ(list[3].CredentialGeneration, 10u);
  EXPECT_EQ(Text(validateCanonicalCandidates(list)), "");

  // The digest decides only between equal generation and enrolment identifier.
  Candidate a = MakeCandidate(5, 2), b = MakeCandidate(5, 2);
  // Only the login handle differs. It takes no part in the comparison itself, but it changes the
  // digest, which is then all that separates the two.
  b.LoginHandle.Mutable()[5] ^= 1;
  auto ra = candidateReference(a), rb = candidateReference(b);
  ASSERT_TRUE(ra && rb);
  // Which digest is smaller is not known beforehand, so the expected sign is worked out from the
  // digests and then tried in both directions.
  const int by_digest = base::ToBytes(ra->Digest) < base::ToBytes(rb->Digest) ? -1 : 1;
  EXPECT_EQ(compareCandidateReferences(*ra, *rb), by_digest);
  EXPECT_EQ(compareCandidateReferences(*rb, *ra), -by_digest);
  EXPECT_EQ(compareCandidateReferences(*ra, *ra), 0);
  // A 31-byte identifier would be refused in a request; it is used here only on the comparison,
  // where the shorter prefix must come first.
  CandidateReference prefix = *ra;
  prefix.EnrollmentID = base::ToBytes(ra->EnrollmentID.span().first(31));
  EXPECT_EQ(compareCandidateReferences(prefix, *ra), -1);

  // Two equal candidates have equal references, which compare as 0, and the strict order check
  // after the sort refuses them.
  std::vector<Candidate> twins = {a, a};
  EXPECT_EQ(Text(SortCandidatesCanonical(twins)),
            "prepared reconciliation candidate batch rejected");
  // Generation 0 fails while the references are being made, before anything is sorted.
  std::vector<Candidate> invalid = {a, MakeCandidate(6, 0)};
  EXPECT_EQ(Text(SortCandidatesCanonical(invalid)),
            "prepared reconciliation candidate batch rejected");
  // Generation 10 stands before generation 2. Both candidates are valid, so only the order can be
  // at fault.
  std::vector<Candidate> reversed = {list[3], list[0]};
  EXPECT_EQ(Text(validateCanonicalCandidates(reversed)),
            "prepared reconciliation candidate batch rejected");
}

TEST_F(ReconcileRequestTest, BuildingRequests) {
  constexpr const char* kRejected = "prepared reconciliation request rejected";
  Candidate a = MakeCandidate(5, 2), b = MakeCandidate(5, 2);
  b.LoginHandle.Mutable()[5] ^= 1;  // one enrolment, two login handles
  // The two digests differ, so this list sorts and counts as canonical. The refusal below comes
  // from the body check, which finds the enrolment identifier twice.
  const auto shared_enrollment = Sorted({a, b});
  const auto one = Many(1);
  // 0.4 ms into the millisecond: 0.5 ms more ends in the same one.
  struct Case {
    const char* name;
    std::vector<Candidate> candidates;
    // From 0.4 ms into a millisecond, 500 us reach 0.9 ms and leave an empty window, while 600 us
    // reach 1.0 ms and give a window of one millisecond.
    std::chrono::nanoseconds lifetime;
    const char* want;
  } cases[] = {
      {"16 candidates", Many(16), 60s, ""},
      {"17 candidates", Many(17), 60s, kRejected},
      {"no candidate", {}, 60s, kRejected},
      {"one enrolment twice", shared_enrollment, 60s, kRejected},
      {"unsorted", {Many(2)[1], Many(2)[0]}, 60s, kRejected},
      {"lifetime 300 s", one, 300s, ""},
      {"lifetime 300 s + 1 ns", one, 300s + 1ns, kRejected},
      {"lifetime 0", one, 0ns, kRejected},
      {"lifetime ending in the same millisecond", one, 500us, kRejected},
      {"lifetime reaching the next millisecond", one, 600us, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Text(New(c.candidates, c.lifetime)), c.want) << c.name;

  // Edits copies of the parties and of the key, so one case does not affect the next or the
  // fixture.
  auto with = [&](auto edit) {
    testing::Parties p = p_;
    base::Bytes key(p.agent.secret_key.data(), p.agent.secret_key.data() + 64);
    edit(p, key);
    return Text(NewRequest(one, testing::Now(), 60s, key, p.transcript, p.challenge,
                           p.agent_fingerprint, p.companion_fingerprint));
  };
  // 32 bytes is the length of an Ed25519 seed; NewRequest accepts only the 64-byte secret key.
  EXPECT_EQ(with([](testing::Parties&, base::Bytes& key) { key.resize(32); }), kRejected);
  EXPECT_EQ(with([](testing::Parties& p, base::Bytes&) { p.challenge.assign(32, 0); }), kRejected);
  EXPECT_EQ(with([](testing::Parties& p, base::Bytes&) { p.transcript.resize(31); }), kRejected);
  // Neither a default-constructed time nor one before the Unix epoch counts as a usable clock.
  EXPECT_EQ(Text(New(one, 60s, continuous::WallTime())), kRejected);
  EXPECT_EQ(Text(New(one, 60s, testing::AtMS(0) - 1ms)), kRejected);
}

TEST_F(ReconcileRequestTest, Windows) {
  const continuous::WallTime now = testing::AtMS(1700000000000);
  // The cases come in pairs around each limit: one value that just passes and the next
  // millisecond, which does not.
  struct Case {
    uint64_t issued, deadline;
    bool valid;
  } cases[] = {
      {1700000000000, 1700000300000, true},   // a window of 300000 ms
      {1700000000000, 1700000300001, false},  // 300001 ms
      {1700000000000, 1700000000000, false},  // an empty window
      {0, 1, false},                          // no issue time
      {1700000030000, 1700000040000, true},   // issued 30 s ahead
      {1700000030001, 1700000040000, false},  // 30.001 s ahead
      {1699999990000, 1700000000000, true},   // the deadline is this millisecond
      {1699999990000, 1699999999999, false},  // one millisecond ago
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validWindow(c.issued, c.deadline, now), c.valid) << c.issued << " " << c.deadline;
  }
  // Measured from the epoch, issue time 1 and deadline 2 would meet the other conditions, so the
  // refusal is due to the clock value.
  EXPECT_FALSE(validWindow(1, 2, continuous::WallTime()));
}

TEST_F(ReconcileRequestTest, VerifyingRequests) {
  constexpr const char* kRejected = "prepared reconciliation request rejected";
  auto request = New(Many(2), 60s);
  ASSERT_TRUE(request);
  const base::Bytes& bytes = request->SignedRequest;
  // Issue time and deadline of the request built above: the fixture's time in whole milliseconds,
  // and 60 s later.
  const uint64_t issued = 1700000000000, deadline = 1700000060000;
  // One signed request is checked at different times, so only the verifier's clock changes. The
  // extra 999 us in the third case are cut off, which leaves the clock on the deadline's own
  // millisecond.
  struct Case {
    const char* name;
    continuous::WallTime now;
    const char* want;
  } cases[] = {
      {"issued 30 s after the verifier's clock", testing::AtMS(issued - 30000), ""},
      {"issued 30.001 s after it", testing::AtMS(issued - 30001), kRejected},
      {"deadline at the verifier's millisecond", testing::AtMS(deadline) + 999us, ""},
      {"deadline one millisecond before it", testing::AtMS(deadline + 1), kRejected},
      {"no clock", continuous::WallTime(), kRejected},
  };
  for (const Case& c : cases) EXPECT_EQ(Text(Verify(bytes, c.now)), c.want) << c.name;

  auto other_key = primitives::Ed25519KeyPairFromSeed(base::Bytes(32, 0x42));
  EXPECT_EQ(Text(VerifyRequest(bytes, testing::Now(), other_key->public_key, p_.transcript,
                               p_.agent_fingerprint, p_.companion_fingerprint)),
            kRejected);
  // The signature still verifies here; the refusal comes from comparing the signed transcript hash
  // with the one the verifier expects.
  base::Bytes other_transcript = p_.transcript;
  other_transcript[3] ^= 1;
  EXPECT_EQ(Text(VerifyRequest(bytes, testing::Now(), p_.agent.public_key, other_transcript,
                               p_.agent_fingerprint, p_.companion_fingerprint)),
            kRejected);
  // The two fingerprints are swapped. Both are well formed, so only the comparison with the signed
  // body can tell that they are in the wrong places.
  EXPECT_EQ(Text(VerifyRequest(bytes, testing::Now(), p_.agent.public_key, p_.transcript,
                               p_.companion_fingerprint, p_.agent_fingerprint)),
            kRejected);
  // 8193 bytes is one more than kRequestBound.
  EXPECT_EQ(Text(Verify(base::Bytes(8193, 0xA2))), kRejected);
  EXPECT_EQ(Text(Verify(base::Bytes())), kRejected);

  // Every byte counts, the signature's included: any one changed is another digest and no
  // longer verifies.
  for (size_t i = 0; i < bytes.size(); ++i) {
    base::Bytes changed = bytes;
    changed[i] ^= 0x01;
    ASSERT_NE(primitives::Sha256(changed), request->RequestSHA256) << i;
    ASSERT_FALSE(Verify(changed)) << i;
  }
}

TEST_F(ReconcileRequestTest, RequestBodies) {
  Candidate a = MakeCandidate(5, 2), b = MakeCandidate(5, 2);
  b.LoginHandle.Mutable()[5] ^= 1;
  const auto shared_enrollment = Sorted({a, b});
  // Differs from a in generation and enrolment and shares only the credential identifier, so of
  // the four sets in the body check just the credential one sees a repeat.
  Candidate c = MakeCandidate(6, 3);
  c.CredentialIdentifier = a.CredentialIdentifier;
  const auto shared_credential = Sorted({a, c});
  const auto two = Many(2);

  auto edited = [&](auto edit) {
    RequestBody body = BodyOf(two);
    edit(body);
    return body;
  };
  // The expected text is that of validateRequestBody, which tells the faults apart. The generation
  // 0 case also fixes the order of the checks: the reference is refused as malformed before its
  // place in the list is looked at.
  struct Case {
    const char* name;
    RequestBody body;
    const char* inside;
  } cases[] = {
      {"as written", BodyOf(two), ""},
      {"16 references", BodyOf(Many(16)), ""},
      {"17 references", BodyOf(Many(17)), "prepared reconciliation request body rejected"},
      {"no reference", BodyOf({}), "prepared reconciliation request body rejected"},
      {"one enrolment twice", BodyOf(shared_enrollment),
       "duplicate prepared reconciliation candidate"},
      {"one credential twice", BodyOf(shared_credential),
       "duplicate prepared reconciliation candidate"},
      {"reversed", BodyOf(std::vector<Candidate>{two[1], two[0]}),
       "noncanonical prepared reconciliation candidate order"},
      {"31-byte digest",
       edited([](RequestBody& r) { r.Candidates.Mutable()[0].Digest = base::Bytes(31, 1); }),
       "prepared reconciliation candidate reference rejected"},
      {"generation 0",
       edited([](RequestBody& r) { r.Candidates.Mutable()[1].CredentialGeneration = 0; }),
       "prepared reconciliation candidate reference rejected"},
      {"version 2", edited([](RequestBody& r) { r.Version = 2; }),
       "prepared reconciliation request body rejected"},
      {"evidence kind", edited([](RequestBody& r) { r.Kind = std::string(kEvidenceKind); }),
       "prepared reconciliation request body rejected"},
      {"zero challenge", edited([](RequestBody& r) { r.Challenge = base::Bytes(32, 0); }),
       "prepared reconciliation request body rejected"},
      {"window of 300001 ms", edited([](RequestBody& r) { r.DeadlineMS = r.IssuedAtMS + 300001; }),
       "prepared reconciliation request body rejected"},
  };
  for (const Case& k : cases) {
    // Each body is checked twice, directly and then signed through VerifyRequest, so a case
    // accepted by one and refused by the other would show.
    EXPECT_EQ(Text(validateRequestBody(k.body, testing::Now())), k.inside) << k.name;
    // Outside, one sentence for all.
    EXPECT_EQ(Text(Verify(SignedBodyOf(k.body))),
              *k.inside ? "prepared reconciliation request rejected" : "")
        << k.name;
  }
}

TEST_F(ReconcileRequestTest, EvidenceAndBatches) {
  const auto candidates = Many(3);
  auto request = New(candidates);
  ASSERT_TRUE(request);
  // Uses the middle candidate of three, so the comparison further down shows that the evidence
  // holds the candidate passed in and not simply the first of the request.
  auto evidence = NewCandidateEvidence(candidates[1], request->RequestSHA256, p_.agent.secret_key);
  ASSERT_TRUE(evidence) << Text(evidence);
  auto opened = openSignedBody(*evidence, p_.agent.public_key, kEvidenceBound, ErrEvidence);
  ASSERT_TRUE(opened);
  CandidateEvidenceBody body;
  ASSERT_TRUE(cspwire::UnmarshalExact(opened->Body, body));
  EXPECT_EQ(body.Domain, "TW prepared reconciliation evidence v1");
  EXPECT_EQ(body.Kind, "prepared_reconciliation_evidence");
  EXPECT_EQ(body.Version, 1u);
  EXPECT_EQ(base::ToBytes(body.RequestSHA256), base::ToBytes(request->RequestSHA256));
  EXPECT_EQ(base::ToBytes(body.Candidate), *cspwire::MarshalExact(candidates[1]));

  constexpr const char* kRejected = "prepared reconciliation evidence rejected";
  // Three refusals, one for each argument: an all-zero request digest, a 32-byte key, and a
  // candidate with generation 0.
  EXPECT_EQ(Text(NewCandidateEvidence(candidates[1], base::Bytes(32, 0), p_.agent.secret_key)),
            kRejected);
  EXPECT_EQ(
      Text(NewCandidateEvidence(candidates[1], request->RequestSHA256, base::Bytes(32, 0x11))),
      kRejected);
  EXPECT_EQ(
      Text(NewCandidateEvidence(MakeCandidate(1, 0), request->RequestSHA256, p_.agent.secret_key)),
      kRejected);
  // The largest candidate fits the evidence bound.
  Candidate big = MakeCandidate(4, 1);
  // All three variable fields are at their limits, 2048 + 6144 + 9216 = 17408 bytes, and the
  // result still has to pass both the candidate and the evidence bound.
  big.EnrollmentContext = base::Bytes(2048, 1);
  big.PreparedBindingContext = base::Bytes(6144, 2);
  big.RouteSet = base::Bytes(9216, 3);
  EXPECT_EQ(Text(NewCandidateEvidence(big, request->RequestSHA256, p_.agent.secret_key)), "");

  auto verified = Verify(request->SignedRequest);
  ASSERT_TRUE(verified);
  constexpr const char* kBatch = "prepared reconciliation candidate batch rejected";
  Candidate changed = candidates[2];
  // The upload hash is not among the names in a reference, so only the digest can show this
  // change.
  changed.UploadHash.Mutable()[0] ^= 1;
  // Matching goes by position: the same three candidates in another order are refused, as are a
  // shorter list and an empty one.
  struct Case {
    const char* name;
    std::vector<Candidate> list;
    const char* want;
  } cases[] = {
      {"as sent", candidates, ""},
      {"another order", {candidates[1], candidates[0], candidates[2]}, kBatch},
      {"one missing", {candidates[0], candidates[1]}, kBatch},
      {"one changed", {candidates[0], candidates[1], changed}, kBatch},
      {"none", {}, kBatch},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Text(ValidateCandidateBatch(c.list, verified->Body)), c.want) << c.name;
  }
  RequestBody renamed = verified->Body;
  // The reverse of the changed candidate: the digest still matches, but the reference's own copy
  // of the login handle does not.
  renamed.Candidates.Mutable()[0].LoginHandle.Mutable()[0] ^= 1;
  EXPECT_EQ(Text(ValidateCandidateBatch(candidates, renamed)), kBatch);
}

TEST_F(ReconcileRequestTest, DigestsAndSignatureMatchIndependentTools) {
  // python3-cbor2 reads the candidate, writes it again canonically and hashes it.
  const Candidate candidate = MakeCandidate(7, 4);
  // Key 2 is the generation, 4 as passed to MakeCandidate, and key 14 is the 64-byte registration
  // request hash. A failed assert ends the script before it prints, so no digest is there to
  // match.
  const std::string candidate_script =
      "import cbor2,hashlib,sys; b=bytes.fromhex(sys.argv[1]); v=cbor2.loads(b); "
      "assert sorted(v)==list(range(1,24)) and v[2]==4 and len(v[14])==64; "
      "assert cbor2.dumps(v, canonical=True)==b; print(hashlib.sha256(b).hexdigest(), end=\"\")";
  EXPECT_EQ(csppostjoin::testing::RunPython(candidate_script, *cspwire::MarshalExact(candidate)),
            base::HexEncode(*CandidateDigest(candidate)));

  // The request: python3-nacl checks the signature over the body alone, python3-cbor2 the
  // reference digests inside, hashlib the request digest.
  auto request = New(Many(2));
  ASSERT_TRUE(request);
  // The script takes a single argument, so the public key goes in front of the request, and the
  // script splits them again after 32 bytes.
  base::Bytes input(p_.agent.public_key.begin(), p_.agent.public_key.end());
  input.insert(input.end(), request->SignedRequest.begin(), request->SignedRequest.end());
  // In the outer message key 1 is the body and key 2 the signature; key 10 of the body is the
  // reference list. The digest is printed without a newline so that it can be compared as it
  // stands.
  const std::string request_script =
      "import cbor2,hashlib,nacl.signing,sys; b=bytes.fromhex(sys.argv[1]); k,r=b[:32],b[32:]; "
      "s=cbor2.loads(r); nacl.signing.VerifyKey(k).verify(s[1], s[2]); body=cbor2.loads(s[1]); "
      "assert body[1]==\"TW prepared reconciliation request v1\" and len(body[10])==2; "
      "assert cbor2.dumps(s, canonical=True)==r and cbor2.dumps(body, canonical=True)==s[1]; "
      "print(hashlib.sha256(r).hexdigest(), end=\"\")";
  EXPECT_EQ(csppostjoin::testing::RunPython(request_script, input),
            base::HexEncode(request->RequestSHA256));
}

}  // namespace
}  // namespace cspreconcile
