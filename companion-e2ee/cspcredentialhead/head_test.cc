/*
 * Checks the credential head through its public functions, starting in most tests from a minimal
 * valid head and changing it one step at a time. Refusals are compared by exact message, so a rule
 * that fails for a different reason than intended is noticed. The tests cover how generations
 * advance and close, how audit references are folded into the archive digest, and which encodings
 * decode. Two fixed hex digests pin the archive fold and the record id, so a change to what is
 * hashed shows up here.
 */
#include "companion-e2ee/cspcredentialhead/head.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspcredentialhead {
namespace {

// Largest generation and audit sequence that the tests expect to be accepted. kMax + 1 still fits
// in uint64_t, so a value just past the limit can be built without wrapping.
constexpr uint64_t kMax = (uint64_t{1} << 63) - 1;

base::Bytes Fill(uint8_t value, size_t size = 32) { return base::Bytes(size, value); }

// The smallest head that validates: an identity, no credentials, no audits and nothing closed.
// Cases that expect a particular error rely on it being valid, since otherwise an earlier check
// could answer first.
Head Fresh() {
  Head head;
  head.Domain = kDomain;
  head.Realm = "realm.example";
  head.AgentFingerprint = Fill(1);
  head.CompanionFingerprint = Fill(2);
  return head;
}

// Builds a graph that passes validation when `slot` fits its place: active and retired graphs need
// a channel slot, a pending one must not have it. The credential identifier and login handle vary
// with the generation, so two generations do not collide: generation 2 gets bytes of 2 and 52. The
// remaining fields are the same for every generation.
Graph Credential(uint64_t generation, bool slot) {
  Graph graph;
  graph.Generation = generation;
  // The fill byte keeps the low eight bits of the generation, so generations 256 apart would share
  // their identifiers. The tests stay at 7 or below.
  const auto g = static_cast<uint8_t>(generation);
  graph.CredentialIdentifier = Fill(g);
  graph.LoginHandle = Fill(g + 50);
  graph.EnrollmentID = Fill(3);
  graph.AttachmentID = Fill(4);
  graph.BootGeneration = Fill(5, 16);
  graph.ConsentRecordID = cspwire::ByteString::Empty();
  graph.AuditRecordID = Fill(6);
  graph.BindingRecordHash = Fill(7);
  if (slot) graph.ChannelSlotID = Fill(8);
  return graph;
}

TEST(CredentialHead, FreshHead) {
  const Head head = Fresh();
  EXPECT_TRUE(head.Validate());
  EXPECT_EQ(*NextGeneration(head), 1u);
  EXPECT_EQ(*head.GenerationHighWater(), 0u);
}

TEST(CredentialHead, PendingTakesTheNextGenerationAboveEverything) {
  Head head = Fresh();
  head.Active = Credential(3, true);
  head.ClosedThroughGeneration = 5;
  // The next generation is one above the highest in the head: active is 3, closed-through is 5, so
  // 6.
  EXPECT_EQ(*NextGeneration(head), 6u);
  // 4 is above the active generation but already closed, 5 equals the closed mark, and 7 skips 6.
  for (uint64_t generation : {4u, 5u, 7u}) {
    head.Pending = Credential(generation, false);
    EXPECT_EQ(head.Validate().error().Message(), "credential head generation rejected")
        << generation;
  }
  head.Pending = Credential(6, false);
  EXPECT_TRUE(head.Validate());
  EXPECT_EQ(*head.GenerationHighWater(), 6u);
  // With a pending credential in place no further generation is handed out, although 7 would be in
  // range.
  EXPECT_EQ(NextGeneration(head).error().Message(), "credential generation unavailable");
  Head top = Fresh();
  // The mark itself is in range here, but its successor is not.
  top.ClosedThroughGeneration = kMax;
  EXPECT_EQ(NextGeneration(top).error().Message(), "credential generation unavailable");
  // Past the limit, NextGeneration keeps its own message, while GenerationHighWater reports the
  // head as rejected.
  top.ClosedThroughGeneration = kMax + 1;
  EXPECT_EQ(NextGeneration(top).error().Message(), "credential generation unavailable");
  EXPECT_EQ(top.GenerationHighWater().error().Message(), "credential head rejected");
}

TEST(CredentialHead, ValidationRules) {
  struct Case {
    const char* what;
    std::function<void(Head&)> change;
    const char* error;
  };
  // Every change starts from a fresh head and is meant to break one rule. Where a rule concerns
  // the relation between graphs, the other graphs are made valid first so that their own checks
  // pass.
  const Case cases[] = {
      {"domain", [](Head& h) { h.Domain = "TW credential head v2"; },
       "credential head identity rejected"},
      {"empty realm", [](Head& h) { h.Realm.clear(); }, "credential head identity rejected"},
      {"long realm", [](Head& h) { h.Realm.assign(129, 'r'); },
       "credential head identity rejected"},
      {"fingerprint", [](Head& h) { h.CompanionFingerprint = Fill(2, 31); },
       "credential head identity rejected"},
      {"absent graph with bytes", [](Head& h) { h.Retired.LoginHandle = Fill(1); },
       "credential head empty graph rejected"},
      {"active without slot", [](Head& h) { h.Active = Credential(1, false); },
       "credential head graph rejected"},
      {"pending with slot", [](Head& h) { h.Pending = Credential(1, true); },
       "credential head graph rejected"},
      {"short boot generation",
       [](Head& h) {
         h.Active = Credential(1, true);
         // A valid boot generation has 16 bytes; the 32 bytes used by the other identifiers are
         // refused.
         h.Active.BootGeneration = Fill(5, 32);
       },
       "credential head graph rejected"},
      {"retired without slot",
       [](Head& h) {
         h.Active = Credential(2, true);
         h.Retired = Credential(1, false);
       },
       "credential head retired graph rejected"},
      {"pending reuses the login handle",
       [](Head& h) {
         h.Active = Credential(1, true);
         // Generation 2 is the correct successor of 1, so the shared login handle is the sole
         // reason for refusal.
         h.Pending = Credential(2, false);
         h.Pending.LoginHandle = h.Active.LoginHandle;
       },
       "credential head replacement identity rejected"},
      {"retired without active", [](Head& h) { h.Retired = Credential(1, true); },
       "credential head retired generation rejected"},
      {"retired newer than active",
       [](Head& h) {
         h.Active = Credential(1, true);
         h.Retired = Credential(2, true);
       },
       "credential head retired generation rejected"},
      {"count without digest", [](Head& h) { h.AuditArchiveCount = 1; },
       "credential audit archive rejected"},
      {"digest without count", [](Head& h) { h.AuditArchiveDigest = Fill(9); },
       "credential audit archive rejected"},
      {"short digest",
       [](Head& h) {
         h.AuditArchiveCount = 1;
         h.AuditArchiveDigest = Fill(9, 31);
       },
       "credential audit archive rejected"},
      {"seventeen audits",
       [](Head& h) {
         // Sequences 1 to 17 are contiguous and well formed, so it is the count, one above
         // kMaxRecentAudits, that fails.
         for (uint64_t i = 1; i <= 17; ++i) h.RecentAudits.push_back({i, 1, Fill(1), Fill(2)});
       },
       "credential audit archive rejected"},
      {"first audit not after the archive",
       [](Head& h) {
         // Sequences continue from the archive count. With nothing archived the first recent audit
         // must be 1, not 2.
         h.RecentAudits.push_back({2, 1, Fill(1), Fill(2)});
       },
       "credential audit sequence rejected"},
      {"gap in the audits",
       [](Head& h) {
         h.RecentAudits.push_back({1, 1, Fill(1), Fill(2)});
         h.RecentAudits.push_back({3, 1, Fill(1), Fill(2)});
       },
       "credential audit reference rejected"},
      {"audit of generation 0",
       [](Head& h) {
         h.RecentAudits.push_back({1, 0, Fill(1), Fill(2)});
       },
       "credential audit reference rejected"},
      {"short audit record id",
       [](Head& h) {
         h.RecentAudits.push_back({1, 1, Fill(1, 31), Fill(2)});
       },
       "credential audit reference rejected"},
  };
  for (const Case& c : cases) {
    Head head = Fresh();
    c.change(head);
    auto st = head.Validate();
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().Message(), c.error) << c.what;
    // Encode has to refuse an invalid head with the same message, so such a head never becomes
    // stored bytes.
    EXPECT_EQ(Encode(head).error().Message(), c.error) << c.what;
  }
  // Called directly, validateGraph uses a message of its own; the table above sees the head's
  // wording for the same defect.
  EXPECT_EQ(validateGraph(true, Credential(1, false)).error().Message(),
            "credential graph rejected");
}

TEST(CredentialHead, CloseThrough) {
  Head head = Fresh();
  head.Active = Credential(3, true);
  head.Pending = Credential(4, false);
  // Generation 4 is still pending and cannot be closed, whereas the active generation 3 can.
  EXPECT_EQ(head.CloseThrough(4).error().Message(), "credential generation closure rejected");
  EXPECT_EQ(head.ClosedThroughGeneration, 0u);
  ASSERT_TRUE(head.CloseThrough(3));
  EXPECT_EQ(head.ClosedThroughGeneration, 3u);
  // Closing a lower generation succeeds but does not move the mark back.
  ASSERT_TRUE(head.CloseThrough(1));
  EXPECT_EQ(head.ClosedThroughGeneration, 3u);
  for (uint64_t generation : {uint64_t{0}, kMax + 1}) {
    EXPECT_EQ(head.CloseThrough(generation).error().Message(),
              "credential generation closure rejected");
  }
  Head invalid = Fresh();
  // An otherwise acceptable generation is refused when the head itself is invalid, and the mark
  // stays at 0.
  invalid.Realm.clear();
  EXPECT_EQ(invalid.CloseThrough(1).error().Message(), "credential generation closure rejected");
  EXPECT_EQ(invalid.ClosedThroughGeneration, 0u);
}

TEST(CredentialHead, AuditArchiveFoldsTheOldest) {
  Head head = Fresh();
  // Record ids and digests differ per entry (i and i + 100), so folding the wrong entry would
  // change the expected digest. The seventeenth call moves sequence 1 into the archive and leaves
  // 2 to 17.
  for (uint8_t i = 1; i <= 17; ++i) {
    ASSERT_TRUE(head.ArchiveAudit(1, Fill(i), Fill(i + 100)));
  }
  ASSERT_EQ(head.RecentAudits.size(), 16u);
  EXPECT_EQ(head.RecentAudits[0].Sequence, 2u);
  EXPECT_EQ(head.RecentAudits[15].Sequence, 17u);
  EXPECT_EQ(head.AuditArchiveCount, 1u);
  // SHA-256 of the label, an empty previous digest (eight zero bytes) and the first reference,
  // computed independently.
  EXPECT_EQ(base::HexEncode(head.AuditArchiveDigest),
            "55873205b06ac8f6fb7ba2f30056df19ce427dc2c3ff63abe68709e2fccc8369");
  EXPECT_TRUE(head.Validate());
  auto round_trip = Decode(*Encode(head));
  ASSERT_TRUE(round_trip);
  EXPECT_EQ(*round_trip, head);

  const char* rejected = "credential audit reference rejected";
  EXPECT_EQ(head.ArchiveAudit(0, Fill(1), Fill(2)).error().Message(), rejected);
  EXPECT_EQ(head.ArchiveAudit(1, Fill(0), Fill(2)).error().Message(), rejected);
  EXPECT_EQ(head.ArchiveAudit(1, Fill(1), Fill(0)).error().Message(), rejected);
  Head full = Fresh();
  // Archive count kMax - 1 followed by sequence kMax is still a valid chain; one more audit would
  // need kMax + 1.
  full.AuditArchiveCount = kMax - 1;
  full.AuditArchiveDigest = Fill(9);
  full.RecentAudits.push_back({kMax, 1, Fill(1), Fill(2)});
  EXPECT_TRUE(full.Validate());
  EXPECT_EQ(full.ArchiveAudit(1, Fill(1), Fill(2)).error().Message(),
            "credential audit sequence exhausted");
  // A credential generation above the limit gets the same exhausted error, even on an empty
  // history.
  EXPECT_EQ(Fresh().ArchiveAudit(kMax + 1, Fill(1), Fill(2)).error().Message(),
            "credential audit sequence exhausted");
}

TEST(CredentialHead, ExactEncoding) {
  Head head = Fresh();
  head.Active = Credential(2, true);
  head.Retired = Credential(1, true);
  // 0xA7 is the CBOR header of a map with seven pairs, here keys 1 to 7.
  const base::Bytes encoded = *Encode(head);
  // Keys 8 to 11 are left out when empty; the absent pending graph is still written.
  EXPECT_EQ(encoded[0], 0xA7);
  auto decoded = Decode(encoded);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, head);

  base::Bytes extra = encoded;
  // The header must count the added pair. Without 0xA8 the input would fail as trailing bytes
  // instead of as an unknown key.
  extra[0] = 0xA8;
  extra.push_back(0x0C);  // key 12
  extra.push_back(0x00);
  base::Bytes longer = encoded;
  // 0x18 turns the following 0x01 into a separate argument byte. The value is still key 1, but not
  // in its shortest form.
  longer.insert(longer.begin() + 1, 0x18);  // key 1 in a one-byte argument
  base::Bytes zero_count = encoded;
  zero_count[0] = 0xA8;
  zero_count.push_back(0x09);  // AuditArchiveCount 0 written although it is left out when 0
  zero_count.push_back(0x00);
  for (const base::Bytes& bad : {extra, longer, zero_count, base::Bytes{}}) {
    auto result = Decode(bad);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(), "credential head rejected");
  }
  Head invalid = head;
  // Retired 3 is newer than active 2. MarshalExact does not apply the head's rules, so the bytes
  // are well formed and Decode has to validate what it read. It reports one general message, not
  // the specific rule.
  invalid.Retired = Credential(3, true);
  EXPECT_EQ(Decode(*cspwire::MarshalExact(invalid)).error().Message(), "credential head rejected");
}

TEST(CredentialHead, Matches) {
  // The realm is compared with case, and a fingerprint with the right bytes but one missing does
  // not match.
  const Head head = Fresh();
  EXPECT_TRUE(head.Matches("realm.example", Fill(1), Fill(2)));
  EXPECT_FALSE(head.Matches("Realm.example", Fill(1), Fill(2)));
  EXPECT_FALSE(head.Matches("realm.example", Fill(2), Fill(2)));
  EXPECT_FALSE(head.Matches("realm.example", Fill(1), Fill(2, 31)));
}

TEST(CredentialHead, RecordID) {
  // This id locates the head in the vault, so a different hash input would leave stored heads
  // unfound.
  EXPECT_EQ(base::HexEncode(RecordID("agent", "realm.example", Fill(1), Fill(2))),
            "9adbe94d3eff68b57accdd8235fd4c6cd82bb2945020aada8d1e89a497e277f6");
  // Length prefixes keep the parts apart.
  EXPECT_NE(RecordID("agent", "ab", Fill(1), Fill(2)), RecordID("agenta", "b", Fill(1), Fill(2)));
}

}  // namespace
}  // namespace cspcredentialhead
