/*
 * Checks how the connection attempt store lays out its vault namespace, which stored states it
 * refuses to load, and what restart recovery changes. Most tests seed records through the shared
 * fixture, load them back and compare the decoded snapshot, while the corrupt-state suite commits
 * one damaged state per case and expects an exact error text. The validator suite judges values in
 * memory without a vault. Recovery tests seed first, then reopen, then recover, so that the
 * records stem from before the restart. Positions matter throughout: allRecordIDs lists the intake
 * set, the index, then the chunks from 2, whereas an encoded graph starts with the index and has
 * its chunks from 1.
 */
#include "companion-e2ee/csplinkruntime/connection_attempt_store.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/primitives/hash.h"
#include "companion-e2ee/csplinkruntime/attempt_store_fixture.h"

namespace csplinkruntime::testing {
namespace {

using ConnectionAttemptStore = AttemptStoreFixture;

// Absent records are a valid state, not an error. Revision 0 stands for "nothing stored"; a stored
// intake set or index that carries revision 0 is refused in the corrupt cases below.
TEST_F(ConnectionAttemptStore, AnEmptyNamespaceLoadsEmpty) {
  auto s = Load();
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_FALSE(s->intakeExists);
  EXPECT_FALSE(s->attemptsExist);
  EXPECT_EQ(s->intakes.Revision, 0u);
  EXPECT_TRUE(s->intakes.Records.empty());
  EXPECT_TRUE(s->attempts.empty());
  EXPECT_EQ(s->attemptRevision, 0u);
}

TEST_F(ConnectionAttemptStore, AttemptsFillChunksFromSlotZero) {
  std::vector<connectionAttemptRecord> attempts;
  // 129 is the smallest count that needs a second chunk, since one chunk takes 128 attempts.
  for (uint32_t n = 1; n <= 129; ++n) attempts.push_back(AttemptOf(n, boot_));
  Seed({}, attempts, 7);
  auto s = Load();
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->attempts, attempts);
  EXPECT_EQ(s->attemptRevision, 7u);
  const std::vector<Id> ids = store_->allRecordIDs();
  for (size_t slot = 0; slot < kChunkSlots; ++slot) {
    connectionAttemptChunk chunk;
    ASSERT_TRUE(cspwire::UnmarshalExact(s->records.at(ids[2 + slot]).Plaintext, chunk));
    EXPECT_EQ(chunk.Slot, slot);
    // 129 attempts split as 128 in slot 0, 1 in slot 1 and none in slots 2 to 31. The unused
    // chunks are still stored, and their list must be null, not merely empty.
    const size_t want = slot == 0 ? 128 : slot == 1 ? 1 : 0;
    EXPECT_EQ(chunk.Records.size(), want) << slot;
    EXPECT_EQ(chunk.Records.IsNull(), slot >= 2) << slot;
  }
  connectionAttemptIndex index;
  const auto& index_record = s->records.at(ids[1]);
  ASSERT_TRUE(cspwire::UnmarshalExact(index_record.Plaintext, index));
  // The recorded byte total covers the index's own plaintext as well as all the chunks, so the
  // index states a sum that includes its own encoded length.
  uint64_t total = index_record.Plaintext.size();
  for (size_t slot = 0; slot < kChunkSlots; ++slot)
    total += s->records.at(ids[2 + slot]).Plaintext.size();
  EXPECT_EQ(index.EncodedMetadataBytes, total);
  EXPECT_EQ(index.EntryCount, 129u);
}

TEST_F(ConnectionAttemptStore, StoredFormReadsBackWithAnIndependentReader) {
  std::vector<connectionAttemptRecord> attempts;
  // Odd numbers stay active and even ones are connected, so 65 active and 64 finished attempts
  // pass through the stored form together.
  for (uint32_t n = 1; n <= 129; ++n) {
    attempts.push_back(AttemptOf(n, boot_, n % 2 ? kStateActive : kStateConnected));
  }
  Seed({IntakeOf(200, boot_), IntakeOf(201, boot_)}, attempts, 3);
  auto s = Load();
  ASSERT_TRUE(s);
  connectionAttemptIndex index;
  ASSERT_TRUE(
      cspwire::UnmarshalExact(s->records.at(store_->attemptIndexRecordID()).Plaintext, index));
  // The intake set and the index show their revision before their count: revision 3 with 2
  // intakes, and revision 3 with 129 attempts. Chunk lines give slot and count, and the 30 empty
  // chunks have no line. The byte total is taken from the loaded index because it depends on the
  // encoding.
  const std::set<std::string> want = {
      "ids 34",
      "intake-set 3 2",
      "chunk 0 128",
      "chunk 1 1",
      "index 3 129 " + std::to_string(index.EncodedMetadataBytes),
      "ok",
  };
  EXPECT_EQ(ReadIndependently(), want);
}

TEST_F(ConnectionAttemptStore, AnotherWritersChangeToOneChunkFailsTheCommit) {
  Seed({}, {AttemptOf(1, boot_)});
  auto s = Load();
  ASSERT_TRUE(s);
  // One attempt fits in slot 0, so slot 17 holds no attempt in any graph of this test. The
  // conflict must therefore arise for a record whose attempts nobody changed, which shows that the
  // guard covers the whole namespace.
  const Id chunk17 = store_->allRecordIDs()[2 + 17];
  auto other = store_->encodeAttemptGraph({AttemptOf(2, boot_)}, 2);
  ASSERT_TRUE(other);
  // The graph has no intake record in front, so slot 17 is at 1 + 17 here but at 2 + 17 in the ID
  // list.
  PutRaw(chunk17, kAttemptChunkPurpose, 1, (*other)[1 + 17].Plaintext);
  // Taken after the other writer's change, so that the final comparison isolates what the failed
  // commit did to the stored files.
  const auto before = cspvault::Snapshot(root_);

  auto graph = store_->encodeAttemptGraph({AttemptOf(3, boot_)}, 2);
  ASSERT_TRUE(graph);
  cspvault::Transaction t;
  t.Puts = std::move(*graph);
  // These expectations come from the load made before the other writer's change. Expectations
  // built from a fresh load would describe the changed chunk and no longer conflict.
  t.Expectations = store_->expectations(s->records);
  t.Timestamp = AtMS(kNowMS);
  ASSERT_EQ(t.Expectations.size(), kNamespaceRecords);
  auto committed = vault_->Commit(t);
  ASSERT_FALSE(committed);
  EXPECT_TRUE(base::Is(committed.error(), cspvault::ErrExpectationConflict));
  EXPECT_EQ(committed.error().Message(), "portable vault expectation conflict");
  EXPECT_EQ(cspvault::Snapshot(root_), before);
}

// Declared ahead because the two types need each other: a case's function takes the fixture, and
// the fixture is parameterised by the case.
class ConnectionAttemptStoreCorrupt;

// One stored state that breaks a rule of the namespace, and what every load then says.
struct CorruptCase {
  std::string name;
  // Brings the vault into the broken state. It gets the fixture for raw writes and the store for
  // record IDs and valid encodings to start from.
  std::function<void(ConnectionAttemptStoreCorrupt&, connectionAttemptStore&)> store;
  std::string want;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the bytes
// of the parameter.
void PrintTo(const CorruptCase& c, std::ostream* os) { *os << c.name; }

class ConnectionAttemptStoreCorrupt : public AttemptStoreFixture,
                                      public ::testing::WithParamInterface<CorruptCase> {
 public:
  // The case lambdas and the helper functions are not members of the fixture, so they reach its
  // writer, boot ID and vault through these public members.
  void PutAs(const Id& id, std::string_view purpose, uint64_t schema, base::ByteSpan plaintext) {
    PutRaw(id, purpose, schema, plaintext);
  }
  const Id& Boot() const { return boot_; }
  cspvault::Store& Vault() { return *vault_; }
};

// The graph of one attempt, with the index record replaced after `edit`.
void StoreIndexEdited(ConnectionAttemptStoreCorrupt& f, connectionAttemptStore& store,
                      const std::function<void(connectionAttemptIndex&)>& edit) {
  // Starts from a valid graph and re-encodes only the index, leaving the chunks as they were.
  // Whatever the load then refuses lies in what the index claims.
  auto graph = store.encodeAttemptGraph({AttemptOf(1, f.Boot())}, 1);
  ASSERT_TRUE(graph);
  connectionAttemptIndex index;
  ASSERT_TRUE(cspwire::UnmarshalExact((*graph)[0].Plaintext, index));
  edit(index);
  auto encoded = cspwire::MarshalExact(index);
  ASSERT_TRUE(encoded);
  (*graph)[0].Plaintext.assign(encoded->begin(), encoded->end());
  // Without expectations the commit is unconditional, so the damaged graph is stored whatever the
  // namespace held before.
  cspvault::Transaction t;
  t.Puts = std::move(*graph);
  ASSERT_TRUE(f.Vault().Commit(t));
}

void StoreGraph(ConnectionAttemptStoreCorrupt& f, connectionAttemptStore& store,
                const std::function<void(std::vector<cspvault::Put>&)>& edit) {
  auto graph = store.encodeAttemptGraph({AttemptOf(1, f.Boot())}, 1);
  ASSERT_TRUE(graph);
  // The edit sees the list of puts before the commit, so it can leave a record out or change chunk
  // bytes while the index still describes the original graph.
  edit(*graph);
  cspvault::Transaction t;
  t.Puts = std::move(*graph);
  ASSERT_TRUE(f.Vault().Commit(t));
}

void StoreIntakeSet(ConnectionAttemptStoreCorrupt& f, connectionAttemptStore& store,
                    const connectionIntakeSet& set) {
  // Encoded directly, because the store's encodeIntakeSet refuses a set with revision 0 and such a
  // case could never reach the vault through it.
  auto encoded = cspwire::MarshalExact(set);
  ASSERT_TRUE(encoded);
  f.PutAs(store.intakeRecordID(), kIntakePurpose, 1, *encoded);
}

TEST_P(ConnectionAttemptStoreCorrupt, FailsEveryLoad) {
  GetParam().store(*this, *store_);
  auto s = Load();
  // The whole message is compared, so a case also fails when the load stops at a different check
  // than the one intended.
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Records, ConnectionAttemptStoreCorrupt,
    ::testing::Values(
        CorruptCase{
            "chunk_class_under_another_id",
            [](auto& f, auto&) { f.PutAs(IdOf(9, 9), kAttemptChunkPurpose, 1, base::Bytes{1}); },
            "unexpected Link connection Vault record"},
        CorruptCase{"schema_2_under_a_chunk_id",
                    [](auto& f, auto& store) {
                      // Position 5 is the chunk of slot 3. ID and purpose are right and only the
                      // schema is wrong, hence the text about the record class and not the one for
                      // an unknown record.
                      f.PutAs(store.allRecordIDs()[5], kAttemptChunkPurpose, 2, base::Bytes{1});
                    },
                    "unexpected Link connection Vault record class"},
        CorruptCase{
            "index_with_31_chunks",
            [](auto& f, auto& store) { StoreGraph(f, store, [](auto& puts) { puts.pop_back(); }); },
            "Link connection attempt graph incomplete"},
        CorruptCase{"chunks_without_index",
                    [](auto& f, auto& store) {
                      // Leaves 32 chunks without an index, the counterpart of the case above that
                      // loses its last chunk. Both give the same text, as the graph loads whole or
                      // not at all.
                      StoreGraph(f, store, [](auto& puts) { puts.erase(puts.begin()); });
                    },
                    "Link connection attempt graph incomplete"},
        CorruptCase{"chunk_one_byte_off_its_digest",
                    [](auto& f, auto& store) {
                      // Flips one bit in the last byte of slot 0's chunk. The length still agrees
                      // with the descriptor, so the digest has to reveal the change.
                      StoreGraph(f, store, [](auto& puts) { puts[1].Plaintext.back() ^= 1; });
                    },
                    "Link connection attempt chunk proof rejected"},
        CorruptCase{"descriptor_length_0",
                    [](auto& f, auto& store) {
                      // Even a chunk without attempts has an encoded form, so no descriptor may
                      // give length 0.
                      StoreIndexEdited(f, store,
                                       [](auto& index) { index.Chunks[3].PlaintextLength = 0; });
                    },
                    "Link connection attempt descriptor rejected"},
        CorruptCase{"descriptor_length_65521",
                    [](auto& f, auto& store) {
                      // This length also disagrees with the stored chunk, yet the text is the
                      // descriptor's and not the chunk proof's: the descriptor is refused in its
                      // own right.
                      StoreIndexEdited(
                          f, store, [](auto& index) { index.Chunks[3].PlaintextLength = 65521; });
                    },
                    "Link connection attempt descriptor rejected"},
        CorruptCase{"index_revision_0",
                    [](auto& f, auto& store) {
                      StoreIndexEdited(f, store, [](auto& index) { index.Revision = 0; });
                    },
                    "Link connection attempt index rejected"},
        CorruptCase{"index_count_off_by_one",
                    [](auto& f, auto& store) {
                      // The graph holds one attempt and its chunks still match their descriptors.
                      // Only the total claimed by the index is wrong.
                      StoreIndexEdited(f, store, [](auto& index) { index.EntryCount = 2; });
                    },
                    "Link connection attempt metadata rejected"},
        CorruptCase{"intake_set_revision_0",
                    [](auto& f, auto& store) {
                      auto& c = f;
                      StoreIntakeSet(
                          c, store, {std::string(kIntakeSetDomain), 1, 0, {IntakeOf(1, c.Boot())}});
                    },
                    "Link connection intake graph rejected"},
        CorruptCase{"intake_set_descending",
                    [](auto& f, auto& store) {
                      auto& c = f;
                      // The two intakes are distinct and the revision is valid, so the order, 2
                      // before 1, is the rule being broken.
                      StoreIntakeSet(c, store,
                                     {std::string(kIntakeSetDomain),
                                      1,
                                      1,
                                      {IntakeOf(2, c.Boot()), IntakeOf(1, c.Boot())}});
                    },
                    "Link connection intake graph rejected"},
        CorruptCase{"retired_namespace",
                    [](auto& f, auto& store) {
                      auto& c = f;
                      StoreIntakeSet(
                          c, store, {std::string(kIntakeSetDomain), 1, 1, {IntakeOf(1, c.Boot())}});
                      // The record has to be stored first and deleted in a second transaction. A
                      // deleted namespace is not the same as one never written: the latter loads
                      // empty, this one refuses to load.
                      cspvault::Transaction t;
                      t.Deletes.push_back(store.intakeRecordID());
                      ASSERT_TRUE(c.Vault().Commit(t));
                    },
                    "Link connection Vault namespace is retired"}));

// The validators' own messages, which a load folds into its step's text.
struct ValidationCase {
  std::string name;
  // Receives a boot ID because these cases run without the store fixture and build their records
  // on their own.
  std::function<base::Status(const Id& boot)> run;
  std::string want;
};
void PrintTo(const ValidationCase& c, std::ostream* os) { *os << c.name; }
class ConnectionAttemptValidation : public ::testing::TestWithParam<ValidationCase> {};

TEST_P(ConnectionAttemptValidation, Judges) {
  EXPECT_EQ(Message(GetParam().run(IdOf(1, 0xB0))), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ConnectionAttemptValidation,
    ::testing::Values(
        ValidationCase{"route_reused",
                       [](const Id& b) {
                         // The second attempt keeps its own identity and its place in the order;
                         // only the route handle is shared with the first.
                         auto second = AttemptOf(2, b);
                         second.RouteHandle = AttemptOf(1, b).RouteHandle;
                         return validateAttemptSequence({AttemptOf(1, b), second});
                       },
                       "Link connection attempt route reused"},
        ValidationCase{"descending",
                       [](const Id& b) {
                         return validateAttemptSequence({AttemptOf(2, b), AttemptOf(1, b)});
                       },
                       "Link connection attempt sequence rejected"},
        ValidationCase{"attempt_identity_reused",
                       [](const Id& b) {
                         auto second = AttemptOf(2, b);
                         second.AttemptID = AttemptOf(1, b).AttemptID;
                         return validateAttemptSequence({AttemptOf(1, b), second});
                       },
                       "Link connection attempt identity reused"},
        ValidationCase{"retention_one_ms_off",
                       [](const Id& b) {
                         // Retention must equal the terminal time plus the fixed period exactly.
                         // Even one millisecond longer is refused, not just a shorter one.
                         auto a = AttemptOf(1, b, kStateFailed);
                         a.RetainUntilMS += 1;
                         return validateAttempt(a);
                       },
                       "terminal Link connection attempt retention rejected"},
        ValidationCase{"active_with_terminal_time",
                       [](const Id& b) {
                         // An active attempt must have no terminal time, so the smallest nonzero
                         // value is enough to refuse it.
                         auto a = AttemptOf(1, b);
                         a.TerminalAtMS = 1;
                         return validateAttempt(a);
                       },
                       "active Link connection attempt is terminal"},
        ValidationCase{"unknown_state",
                       [](const Id& b) {
                         auto a = AttemptOf(1, b);
                         a.State = "paused";
                         return validateAttempt(a);
                       },
                       "Link connection attempt state rejected"},
        ValidationCase{"intake_route_reused",
                       [](const Id& b) {
                         auto second = IntakeOf(2, b);
                         second.RouteHandle = IntakeOf(1, b).RouteHandle;
                         return validateIntakeSet(
                             {std::string(kIntakeSetDomain), 1, 1, {IntakeOf(1, b), second}});
                       },
                       "Link connection intake route reused"},
        ValidationCase{"intake_expiring_before_seen",
                       [](const Id& b) {
                         // One millisecond is the smallest step by which the expiry can fall
                         // before the latest time at which the intake was seen.
                         auto r = IntakeOf(1, b);
                         r.ExpiresAtMS = r.GreatestSeenWallMS - 1;
                         return validateIntake(r);
                       },
                       "Link connection intake rejected"}));

TEST_F(ConnectionAttemptStore, AGraphWriteNeedsARevision) {
  // Both encoders refuse revision 0, which a load reports for absent records, so a written state
  // cannot be taken for one that was never stored.
  EXPECT_EQ(Message(store_->encodeAttemptGraph({AttemptOf(1, boot_)}, 0)),
            "Link connection attempt graph rejected");
  EXPECT_EQ(Message(store_->encodeIntakeSet({std::string(kIntakeSetDomain), 1, 0, {}})),
            "Link connection intake set rejected");
}

// Restart recovery.

TEST_F(ConnectionAttemptStore, RecoveryOfANamespaceWithNothingWritesNothing) {
  const uint64_t before = TransactionGeneration();
  // The fallback 99 differs from the expected 0, so a failed recovery cannot pass as one that
  // changed nothing. The unchanged generation shows that no commit took place.
  EXPECT_EQ(store_->recoverAfterProcessRestart(AtMS(kNowMS)).value_or(99), 0u);
  EXPECT_EQ(TransactionGeneration(), before);
}

TEST_F(ConnectionAttemptStore, RecoveryDropsIntakesAndFailsActiveAttempts) {
  const Id old_boot = boot_;
  Seed({IntakeOf(1, old_boot), IntakeOf(2, old_boot)}, {AttemptOf(3, old_boot)}, 4);
  Reopen();
  const uint64_t now_ms = kNowMS + 1000;
  auto changed = store_->recoverAfterProcessRestart(AtMS(now_ms));
  ASSERT_TRUE(changed) << changed.error().Message();
  // Two dropped intakes and one failed attempt make 3 changes. Each of the two revisions still
  // rises by just one, from 4 to 5, however many records changed.
  EXPECT_EQ(*changed, 3u);
  auto s = Load();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->intakes.Records.IsNull());
  EXPECT_EQ(s->intakes.Revision, 5u);
  ASSERT_EQ(s->attempts.size(), 1u);
  EXPECT_EQ(s->attempts[0].State, kStateFailed);
  EXPECT_EQ(s->attempts[0].TerminalAtMS, now_ms);
  EXPECT_EQ(s->attempts[0].RetainUntilMS, now_ms + kRetentionMS);
  EXPECT_EQ(s->attemptRevision, 5u);
}

TEST_F(ConnectionAttemptStore, RecoveryFailsAttemptsAtTheGreatestRecordedTime) {
  auto ahead = AttemptOf(1, boot_);
  // The attempt was last seen 90 seconds ahead of the clock at recovery. That is within the
  // allowed setback, so it finishes at the later time, kNowMS + 90000, and never before it was
  // last seen. The expiry is moved too, to stay after that time.
  ahead.GreatestSeenWallMS = kNowMS + 90000;
  ahead.ExpiresAtMS = kNowMS + 3600000;
  Seed({}, {ahead});
  Reopen();
  ASSERT_EQ(store_->recoverAfterProcessRestart(AtMS(kNowMS)).value_or(0), 1u);
  auto s = Load();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->attempts[0].TerminalAtMS, kNowMS + 90000);
}

TEST_F(ConnectionAttemptStore, RecoveryRefusesAClockSetBackTooFar) {
  auto ahead = IntakeOf(1, boot_);
  // 121 seconds ahead is refused while the 90 seconds of the test above are accepted, so the
  // allowance lies between them. The refusal writes nothing, and the intake remains for a later
  // open with a corrected clock.
  ahead.GreatestSeenWallMS = kNowMS + 121000;
  Seed({ahead}, {});
  Reopen();
  const uint64_t before = TransactionGeneration();
  EXPECT_EQ(Message(store_->recoverAfterProcessRestart(AtMS(kNowMS))),
            "Link connection restart recovery clock rejected");
  EXPECT_EQ(TransactionGeneration(), before);
}

TEST_F(ConnectionAttemptStore, RecoveryRemovesTerminalAttemptsPastTheirRetention) {
  auto expired = AttemptOf(1, boot_, kStateConnected);
  // The two attempts straddle the boundary: this one is retained until kNowMS - 1 and is removed,
  // the other until exactly kNowMS and stays. An attempt goes only once its retention time has
  // passed.
  makeTerminal(expired, kStateConnected, kNowMS - kRetentionMS - 1);
  // The other wall times move back with the terminal time, so that the record does not claim to
  // have been seen after it finished.
  expired.GreatestSeenWallMS = expired.FirstReceivedWallMS = expired.TerminalAtMS;
  expired.ExpiresAtMS = expired.TerminalAtMS;
  auto kept = AttemptOf(2, boot_, kStateFailed);
  makeTerminal(kept, kStateFailed, kNowMS - kRetentionMS);
  kept.GreatestSeenWallMS = kept.FirstReceivedWallMS = kept.TerminalAtMS;
  kept.ExpiresAtMS = kept.TerminalAtMS;
  Seed({}, {expired, kept});
  Reopen();
  EXPECT_EQ(store_->recoverAfterProcessRestart(AtMS(kNowMS)).value_or(0), 1u);
  auto s = Load();
  ASSERT_TRUE(s);
  ASSERT_EQ(s->attempts.size(), 1u);
  EXPECT_EQ(s->attempts[0].AttemptID, kept.AttemptID);
}

TEST_F(ConnectionAttemptStore, RecoveryWritesOnlyWhatExists) {
  Seed({IntakeOf(1, boot_)}, {});
  Reopen();
  EXPECT_EQ(store_->recoverAfterProcessRestart(AtMS(kNowMS)).value_or(0), 1u);
  auto s = Load();
  ASSERT_TRUE(s);
  // Dropping the intake rewrites the intake set alone. Recovery does not create an index and
  // chunks where none were stored.
  EXPECT_FALSE(s->attemptsExist);

  // An empty intake set and retained terminal attempts: nothing to change.
  Seed({}, {AttemptOf(2, boot_, kStateFailed)});
  Reopen();
  const uint64_t before = TransactionGeneration();
  EXPECT_EQ(store_->recoverAfterProcessRestart(AtMS(kNowMS)).value_or(99), 0u);
  EXPECT_EQ(TransactionGeneration(), before);
}

}  // namespace
}  // namespace csplinkruntime::testing
