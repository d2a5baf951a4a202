// The vault-backed cursor on a real vault.

#include "companion-e2ee/cspendpointcatalog/vault.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "companion-e2ee/cspendpointcatalog/test_catalog.h"
#include "companion-e2ee/cspendpointcatalog/vault_testing.h"
#include "companion-e2ee/cspvault/errors.h"
#include "companion-e2ee/cspvault/store_fixture.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspendpointcatalog {
namespace {

using testing::Publisher;
using testing::TestAttachment;
using testing::TestBoot;

using testing::Text;

WallTime At(int64_t ms) { return cspvault::TestTime(ms); }
constexpr int64_t kNow = 1800000000000;

// Holds one open store that the clients of a test share through a raw pointer. Clients are locals
// of the test bodies, so they are gone before the fixture's store is. Besides the client
// interface, the helpers read and write the cursor record directly, which lets a test check what
// was stored and plant records that a client would not write.
class EndpointCatalogVault : public cspvault::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    store_ = MustOpen();
    // A fatal failure here makes gtest skip the test body, so the tests use store_ without
    // checking it again.
    ASSERT_NE(store_, nullptr);
  }

  // The default attachment and boot are the ones whose record CursorGeneration, StoredCursor and
  // WriteCursor address. A failure is recorded without ending the test and comes back as null, so
  // a caller that needs the client has to check for it. The seams hand in the hook that runs
  // before a commit.
  std::unique_ptr<VaultClient> Must(const AttachmentID& a = TestAttachment(),
                                    const BootGeneration& b = TestBoot(), VaultSeams seams = {}) {
    auto client = NewVaultClientForTesting(store_.get(), At(kNow), a, b, std::move(seams));
    EXPECT_TRUE(client) << client.error().Message();
    return client ? std::move(*client) : nullptr;
  }

  // Tests compare two of these numbers to count commits: an unchanged generation means the record
  // was not rewritten, one higher means exactly one write. A record that cannot be read gives 0.
  uint64_t Generation(const cspvault::Bytes32& id) {
    auto record = store_->Get(id);
    return record ? record->AAD.RecordGeneration : 0;
  }
  uint64_t CursorGeneration() { return Generation(cursorRecordID(TestAttachment(), TestBoot())); }

  // Decodes the stored bytes without validateVaultClientCursor, and so shows fields that Snapshot
  // does not return, such as SeenBatches and UpdatedAtUnixMS. If the read or the decoding fails,
  // the test is marked failed and execution goes on.
  vaultClientCursor StoredCursor() {
    vaultClientCursor cursor;
    auto record = store_->Get(cursorRecordID(TestAttachment(), TestBoot()));
    EXPECT_TRUE(record);
    if (record) EXPECT_TRUE(cspwire::UnmarshalExact(record->Plaintext, cursor));
    return cursor;
  }

  // Writes the cursor record as another program version would have.
  base::Status WriteCursor(base::ByteSpan plaintext, uint64_t schema = kCursorSchema) {
    const auto id = cursorRecordID(TestAttachment(), TestBoot());
    auto record = store_->Get(id);
    // The expectation for a record that does not exist yet: absent, with generation 0 and an empty
    // digest. When the record is there, the next line replaces it with the generation and digest
    // just read, so the write succeeds against the current state of the vault.
    cspvault::Expectation expect{id, false, 0, {}};
    if (record) expect = {id, true, record->AAD.RecordGeneration, record->Digest};
    return store_->Commit(cspvault::Transaction{
        .Puts = {cspvault::Put{id, std::string(kCursorPurpose), schema,
                               base::SecureBytes(plaintext.begin(), plaintext.end())}},
        .Expectations = {expect},
        .Timestamp = At(kNow)});
  }

  std::unique_ptr<cspvault::Store> store_;
};

TEST_F(EndpointCatalogVault, TwoClientsApplyingTheSameEventConverge) {
  Publisher publisher(TestAttachment(), TestBoot());
  const Event first = publisher.Publish("companion", "available", "transport_restored");
  // The interfering writer has to be a separate client. Each client holds its own mutex for the
  // whole operation, so a hook that called back into the client it interrupts would lock the same
  // std::mutex twice.
  std::unique_ptr<VaultClient> second = Must();
  int interleaved = 0;
  // The second writer applies the same event between the first one's load and commit.
  std::unique_ptr<VaultClient> writer = Must(TestAttachment(), TestBoot(), {[&] {
                                               // Only the first call of the hook interferes, but
                                               // each call is counted. A final count of 1 therefore
                                               // shows that the writer, after its conflict, ended
                                               // without reaching another commit.
                                               if (interleaved++ == 0) {
                                                 EXPECT_EQ(Text(second->Apply(first)), "ok");
                                               }
                                             }});
  // Read once both clients exist, so that whatever their creation wrote is not counted as part of
  // Apply.
  const uint64_t before = CursorGeneration();
  ASSERT_EQ(Text(writer->Apply(first)), "ok");
  // One commit only: the first writer's try conflicted, and on reload it found a replay.
  EXPECT_EQ(interleaved, 1);
  EXPECT_EQ(CursorGeneration(), before + 1);
  auto a = writer->Snapshot();
  auto b = second->Snapshot();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->HighWatermark, 1u);
  // After Apply the record carries the Companion's time, not the local one.
  EXPECT_EQ(StoredCursor().UpdatedAtUnixMS, first.Body.EmittedAtUnixMS);
}

TEST_F(EndpointCatalogVault, TwoProcessesApplyingTheSameEventsConverge) {
  Publisher publisher(TestAttachment(), TestBoot());
  std::vector<Event> events;
  for (int i = 0; i < 3; ++i) {
    events.push_back(
        publisher.Publish(i % 2 ? "mobile" : "companion", "available", "revoked", kNow + i));
  }
  // The client is a temporary that dies at the end of this statement, so nothing still points to
  // the store when it is closed and reset below.
  ASSERT_EQ(Text(Must()->Apply(events[0])), "ok");
  ASSERT_TRUE(store_->Close());
  store_.reset();

  // The other process opens the vault (the vault admits one process at a time), meets the event
  // already applied as a replay and applies the rest.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit code, because gtest failures recorded in its copy of the
  // process would not reach the parent. Each step has its own code, for example 13 when the second
  // event fails. _exit skips the exit handlers and the buffered output inherited from the parent.
  if (child == 0) {
    auto store = OpenVault();
    if (!store) _exit(10);
    auto client = VaultClient::NewVaultClient(store->get(), At(kNow), TestAttachment(), TestBoot());
    if (!client) _exit(11);
    for (int i = 0; i < 2; ++i) {
      if (!(*client)->Apply(events[i])) _exit(12 + i);
    }
    _exit((*store)->Close() ? 0 : 20);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The exit code has a meaning only if the child ended normally, so a child killed by a signal
  // has to be ruled out first.
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  store_ = MustOpen();
  ASSERT_NE(store_, nullptr);
  // By now the parent has applied event 0 and the child event 1. Of the three events applied
  // below, the first two are replays that write nothing and only the third commits, hence
  // generation + 1.
  const uint64_t generation = CursorGeneration();
  std::unique_ptr<VaultClient> client = Must();
  for (const Event& event : events) ASSERT_EQ(Text(client->Apply(event)), "ok");
  EXPECT_EQ(CursorGeneration(), generation + 1);
  auto snapshot = client->Snapshot();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(*snapshot, publisher.Snapshot());
}

TEST_F(EndpointCatalogVault, EveryRetryLoopGivesUpAfter64Conflicts) {
  Publisher publisher(TestAttachment(), TestBoot());
  const Event event = publisher.Publish("companion", "available", "transport_restored");
  std::unique_ptr<VaultClient> other = Must();
  int conflicts = 0;
  bool interfere = true;
  // Before every commit the other client rewrites the cursor with the catalog it already holds.
  std::unique_ptr<VaultClient> client =
      Must(TestAttachment(), TestBoot(), {[&] {
             // Returning early lets the same client commit undisturbed once the loop over the
             // cases is done.
             if (!interfere) return;
             ++conflicts;
             auto s = other->Snapshot();
             ASSERT_TRUE(s);
             // The catalog stays the same, but the commit still moves the record's generation on,
             // and that alone makes the expectation loaded by the interrupted client stale.
             ASSERT_TRUE(other->ApplySnapshot(s->HighWatermark, *s, At(kNow)));
           }});
  const Epoch epoch = confirmationEpoch(TestAttachment(), TestBoot());
  struct Case {
    const char* name;
    std::function<base::Status()> op;
    std::string want;
  };
  const Case cases[] = {
      {"event", [&] { return client->Apply(event); }, "endpoint Vault client event CAS exhausted"},
      {"snapshot",
       [&] {
         // A new publisher has published nothing, so its snapshot is the empty catalog at cursor
         // 0. That matches the stored cursor, because the event of the case before was never
         // committed.
         return client->ApplySnapshot(0, Publisher(TestAttachment(), TestBoot()).Snapshot(),
                                      At(kNow));
       },
       "endpoint Vault client snapshot CAS exhausted"},
      {"confirmation",
       [&] {
         // The version and digest come from the stored catalog, so the confirmation passes the
         // check for a changed catalog and reaches its commit, where the conflicts happen.
         auto s = other->Snapshot();
         return client->CommitConfirmation(epoch, 1, s->CatalogVersion, s->CatalogDigest, 1, true,
                                           At(kNow));
       },
       "endpoint client confirmation CAS exhausted"},
  };
  for (const Case& c : cases) {
    conflicts = 0;
    EXPECT_EQ(Text(c.op()), c.want) << c.name;
    // The hook runs once per try, so the count shows that the loop made all 64 tries and no
    // further one.
    EXPECT_EQ(conflicts, kMaxCommitTries) << c.name;
  }
  // Once the other writer stops, the same operations succeed.
  interfere = false;
  // None of the failed tries left anything behind: the event still follows directly on the stored
  // cursor and can be applied.
  EXPECT_EQ(Text(cases[0].op()), "ok");
}

TEST_F(EndpointCatalogVault, TheReplayWindowIsStoredInBatchesOf128) {
  Publisher publisher(TestAttachment(), TestBoot());
  std::unique_ptr<VaultClient> client = Must();
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(Text(client->Apply(publisher.Publish("companion", i % 2 ? "available" : "degraded",
                                                   "transport_lost"))),
              "ok");
  }
  vaultClientCursor cursor = StoredCursor();
  // Batches fill from the front and only the last may be short: 200 events make 128 + 72, oldest
  // first. The limit of 4 batches leaves room for 512 elements.
  ASSERT_EQ(cursor.SeenBatches.size(), 2u);
  EXPECT_EQ(cursor.SeenBatches[0].size(), 128u);
  EXPECT_EQ(cursor.SeenBatches[1].size(), 72u);
  EXPECT_EQ(cursor.SeenBatches[0][0].Sequence, 1u);

  // The same elements as 72 and 128 are refused, and so is the record that holds them.
  std::vector<vaultSeenEvent> all(cursor.SeenBatches[0].begin(), cursor.SeenBatches[0].end());
  all.insert(all.end(), cursor.SeenBatches[1].begin(), cursor.SeenBatches[1].end());
  vaultClientCursor swapped = cursor;
  // Sequence numbers, digests and their order stay as they were and only the cut moves, so the
  // batch sizes are the one possible ground for the refusal.
  swapped.SeenBatches = cspwire::List<cspwire::List<vaultSeenEvent>>(
      {std::vector<vaultSeenEvent>(all.begin(), all.begin() + 72),
       std::vector<vaultSeenEvent>(all.begin() + 72, all.end())});
  EXPECT_EQ(Text(validateVaultClientCursor(swapped)),
            "endpoint Vault client duplicate batch rejected");
  // Written past the client, since the vault itself does not look into the cursor. On loading, the
  // client answers with its own general message instead of the validator's.
  ASSERT_EQ(Text(WriteCursor(cspwire::MarshalExact(swapped).value())), "ok");
  EXPECT_EQ(Text(client->Snapshot()), "endpoint Vault cursor rejected");
}

TEST_F(EndpointCatalogVault, StoredCursorForms) {
  std::unique_ptr<VaultClient> client = Must();
  const vaultClientCursor fresh = StoredCursor();
  ASSERT_EQ(Text(validateVaultClientCursor(fresh)), "ok");
  // An empty catalog is stored as an empty list, not a null one. The validator takes both, as the
  // case "entries null" shows.
  EXPECT_FALSE(fresh.Entries.IsNull());
  EXPECT_TRUE(fresh.Entries.empty());

  // The confirmation fields are valid only in combination. Acknowledged equal to confirmed, here 5
  // and 5, is the highest value allowed; the case with 6 goes one past it.
  vaultClientCursor confirmed = fresh;
  confirmed.ConfirmationEpoch = confirmationEpoch(TestAttachment(), TestBoot());
  confirmed.ConfirmedSequence = 5;
  confirmed.AcknowledgedThrough = 5;
  confirmed.ConfirmedChannelGeneration = 2;
  confirmed.ConfirmedMobileDetachReady = true;
  struct Case {
    const char* name;
    const vaultClientCursor& from;
    std::function<void(vaultClientCursor&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"confirmed", confirmed, [](auto&) {}, "ok"},
      {"entries null", fresh, [](auto& c) { c.Entries = cspwire::List<Entry>(); }, "ok"},
      {"another epoch", confirmed, [](auto& c) { c.ConfirmationEpoch[0] ^= 1; },
       "endpoint Vault client confirmation cursor rejected"},
      {"acknowledged past confirmed", confirmed, [](auto& c) { c.AcknowledgedThrough = 6; },
       "endpoint Vault client confirmation cursor rejected"},
      {"not ready to detach", confirmed, [](auto& c) { c.ConfirmedMobileDetachReady = false; },
       "endpoint Vault client confirmation cursor rejected"},
      {"generation 0", confirmed, [](auto& c) { c.ConfirmedChannelGeneration = 0; },
       "endpoint Vault client confirmation cursor rejected"},
      {"a flag without a confirmation", fresh, [](auto& c) { c.ConfirmedMobileDetachReady = true; },
       "endpoint Vault client confirmation cursor rejected"},
      {"cursor unequal to version", fresh, [](auto& c) { c.Cursor = 1; },
       "endpoint Vault client cursor rejected"},
      {"digest of another catalog", fresh, [](auto& c) { c.CatalogDigest[0] ^= 1; },
       "endpoint Vault client digest rejected"},
      {"a window element above the cursor", fresh,
       [](auto& c) {
         // The fresh cursor stands at 0, so an element with sequence 1 claims an event that this
         // follower has not reached.
         c.SeenBatches = cspwire::List<cspwire::List<vaultSeenEvent>>(
             {cspwire::List<vaultSeenEvent>({vaultSeenEvent{1, Digest{1}}})});
       },
       "endpoint Vault client duplicate window rejected"},
  };
  for (const Case& c : cases) {
    // Each case changes its own copy, because fresh and confirmed serve as the base of several
    // cases.
    vaultClientCursor cursor = c.from;
    c.change(cursor);
    EXPECT_EQ(Text(validateVaultClientCursor(cursor)), c.want) << c.name;
  }

  // A cursor of the earlier schema is the vault's outdated data, not a rejected cursor.
  ASSERT_EQ(Text(WriteCursor(cspwire::MarshalExact(fresh).value(), 1)), "ok");
  auto snapshot = client->Snapshot();
  ASSERT_FALSE(snapshot);
  EXPECT_TRUE(snapshot.error().SameAs(cspvault::ErrLegacyDataFormat));
}

TEST_F(EndpointCatalogVault, SixtyFourAttachmentsPerBootAndTheSixtyFifthRefused) {
  // The clients are dropped at once; what counts toward the limit is the entry each one leaves in
  // the registry record.
  for (int i = 1; i <= 64; ++i) ASSERT_NE(Must(TestAttachment(static_cast<uint8_t>(i))), nullptr);
  const uint64_t generation = Generation(lifecycleRecordID());
  // A known attachment activates again without a write.
  ASSERT_NE(Must(TestAttachment(7)), nullptr);
  EXPECT_EQ(Generation(lifecycleRecordID()), generation);
  // Calls the factory directly, because Must would record the expected refusal as a test failure.
  auto refused =
      VaultClient::NewVaultClient(store_.get(), At(kNow), TestAttachment(65), TestBoot());
  EXPECT_EQ(Text(refused), "endpoint catalog Vault lifecycle attachment limit reached");
}

TEST_F(EndpointCatalogVault, ANewBootGenerationActivatesWithItsOwnCursor) {
  Publisher publisher(TestAttachment(), TestBoot());
  std::unique_ptr<VaultClient> before = Must();
  ASSERT_EQ(Text(before->Apply(publisher.Publish("companion", "available", "revoked"))), "ok");
  // Ids 2 to 64 join the first attachment under the old boot. The single entry found in the
  // registry further down shows that none of them is carried over.
  for (int i = 2; i <= 64; ++i) ASSERT_NE(Must(TestAttachment(static_cast<uint8_t>(i))), nullptr);

  // After the Companion restarts, the registry of the old boot gives way to one of the new boot
  // holding only this attachment; the old boot's cursor stays where it was.
  std::unique_ptr<VaultClient> after = Must(TestAttachment(), TestBoot(0x03));
  ASSERT_NE(after, nullptr);
  auto snapshot = after->Snapshot();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->HighWatermark, 0u);
  EXPECT_EQ(snapshot->CatalogVersion, 0u);
  EXPECT_EQ(snapshot->BootGeneration, TestBoot(0x03));
  // StoredCursor reads the record of the default boot. The record ID depends on attachment and
  // boot, so the new boot's cursor at 0 lies beside this one and does not overwrite it.
  EXPECT_EQ(StoredCursor().Cursor, 1u);
  vaultLifecycleRegistry registry;
  ASSERT_TRUE(cspwire::UnmarshalExact(store_->Get(lifecycleRecordID())->Plaintext, registry));
  EXPECT_EQ(registry.BootGeneration, TestBoot(0x03));
  ASSERT_EQ(registry.Entries.size(), 1u);
  EXPECT_EQ(registry.Entries[0].AttachmentID, TestAttachment());
  // The new boot has room for 63 more attachments.
  EXPECT_NE(Must(TestAttachment(2), TestBoot(0x03)), nullptr);
}

TEST_F(EndpointCatalogVault, ConfirmationProgress) {
  Publisher publisher(TestAttachment(), TestBoot());
  std::unique_ptr<VaultClient> client = Must();
  ASSERT_EQ(Text(client->Apply(publisher.Publish("companion", "available", "revoked"))), "ok");
  const auto s = publisher.Snapshot();
  const Epoch epoch = confirmationEpoch(TestAttachment(), TestBoot());
  // The two refused confirmations that follow must leave this number unchanged: the first is not
  // ready to detach, the second names catalog version 2 while the stored one is 1.
  const uint64_t generation = CursorGeneration();

  EXPECT_EQ(Text(client->CommitConfirmation(epoch, 3, s.CatalogVersion, s.CatalogDigest, 2, false,
                                            At(kNow))),
            "endpoint client confirmation commit rejected");
  EXPECT_EQ(Text(client->CommitConfirmation(epoch, 3, s.CatalogVersion + 1, s.CatalogDigest, 2,
                                            true, At(kNow))),
            "endpoint client confirmation catalog changed");
  EXPECT_EQ(CursorGeneration(), generation);
  auto progress = client->ConfirmationProgress(epoch, 3);
  ASSERT_TRUE(progress);
  EXPECT_FALSE(progress->Confirmed);

  ASSERT_EQ(Text(client->CommitConfirmation(epoch, 3, s.CatalogVersion, s.CatalogDigest, 2, true,
                                            At(kNow))),
            "ok");
  progress = client->ConfirmationProgress(epoch, 3);
  ASSERT_TRUE(progress);
  EXPECT_TRUE(progress->Confirmed && progress->MobileDetachReady);
  EXPECT_FALSE(progress->Acknowledged);
  EXPECT_EQ(progress->ChannelGeneration, 2u);
  // Progress is judged against the confirmed sequence 3. A lower one is an error, since the cursor
  // has moved past it, while a higher one is merely not confirmed yet.
  EXPECT_EQ(Text(client->ConfirmationProgress(epoch, 2)),
            "endpoint client confirmation progress mismatch");
  EXPECT_FALSE(client->ConfirmationProgress(epoch, 4)->Confirmed);
  EXPECT_EQ(Text(client->CommitConfirmation(epoch, 2, s.CatalogVersion, s.CatalogDigest, 2, true,
                                            At(kNow))),
            "endpoint client confirmation sequence regressed");

  // An acknowledgement cannot run ahead of the confirmation: 4 is refused while only 3 is
  // confirmed.
  EXPECT_EQ(Text(client->CommitAcknowledgement(epoch, 4, At(kNow))),
            "endpoint client acknowledgement binding rejected");
  ASSERT_EQ(Text(client->CommitAcknowledgement(epoch, 3, At(kNow))), "ok");
  const uint64_t acknowledged = CursorGeneration();
  // A late acknowledgement below the mark already reached succeeds without a write, so
  // AcknowledgedThrough does not move back from 3 to 2.
  EXPECT_EQ(Text(client->CommitAcknowledgement(epoch, 2, At(kNow))), "ok");
  EXPECT_EQ(CursorGeneration(), acknowledged);
  EXPECT_TRUE(client->ConfirmationProgress(epoch, 3)->Acknowledged);

  // A catalog update keeps the confirmation progress; a snapshot dates the record locally.
  ASSERT_EQ(Text(client->Apply(publisher.Publish("mobile", "detached", "user_put_away"))), "ok");
  // The expected cursor is 2 because two events have been applied by now. The time differs from
  // kNow so that the check below can tell the local time given here from the one the event
  // carried.
  ASSERT_EQ(Text(client->ApplySnapshot(2, publisher.Snapshot(), At(kNow + 5))), "ok");
  EXPECT_EQ(StoredCursor().UpdatedAtUnixMS, uint64_t{kNow + 5});
  EXPECT_TRUE(client->ConfirmationProgress(epoch, 3)->Acknowledged);
}

}  // namespace
}  // namespace cspendpointcatalog
