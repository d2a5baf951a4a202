/*
 * Exercises activation of prepared enrolments against a real store and vault, from the receipt to
 * the first login. Each test makes a Chain of matching records, saves its request and upload with
 * SavePair, activates it and then reads the credential, the head and the prepared records back.
 * Results are compared by message, with "ok" for success, so a refusal has to come from the
 * intended check. Tests that run several enrolments call Reset between them, because the vault and
 * its one agent head are otherwise carried over.
 */
#include <gtest/gtest.h>

#include "base/primitives/ed25519.h"
#include "companion-e2ee/cspagentvault/prepared_store_fixture.h"
#include "companion-e2ee/cspenroll/authorized_receipt.h"
#include "companion-e2ee/cspwire/envelope.h"

namespace cspagentvault {
namespace {

using testing::Array32;
using testing::Chain;
using testing::ChainOptions;
using testing::Filled;
using testing::Flip;
using testing::Message;

class PreparedActivation : public testing::PreparedStoreFixture {
 public:
  // The editor goes to the chain maker, so a case can ask for a receipt that departs from the
  // other records in a single field.
  Chain Plain(std::function<void(companionlogin::ReceiptBody&)> edit_receipt = nullptr) {
    return enrolments().Make(ChainOptions{.edit_receipt = std::move(edit_receipt)});
  }
  Chain PostJoin() {
    return enrolments().Make(ChainOptions{.route_set = testing::PostJoinRouteSet().Bytes()});
  }
  // An empty `receipt` stands for the chain's own, so this helper cannot be used to try an empty
  // one.
  base::Result<Activation> Activate(const Chain& c, base::ByteSpan receipt = {}) {
    const testing::Enrolments& e = enrolments();
    return store_->ActivatePreparedForLogin(
        c.enrollment_id, receipt.empty() ? c.run.receipt_bytes : receipt, e.agent(),
        e.agent_private(), e.companion_binding(), Now());
  }
  base::Result<Activation> ActivatePostJoin(const Chain& c,
                                            const csppostjoin::PreparedRouteSet& routes) {
    const testing::Enrolments& e = enrolments();
    return store_->ActivatePreparedForPostJoinLogin(c.enrollment_id, c.run.receipt_bytes, e.agent(),
                                                    e.agent_private(), e.companion_binding(),
                                                    routes, Now());
  }
  Id Handle(const Chain& c) { return Array32(c.run.consent.LoginHandle); }
  std::optional<Credential> StoredFor(const Chain& c) { return Stored(c.run.consent.LoginHandle); }

  // Each field gets a fill byte of its own, so two fields swapped on the way through the vault
  // would show up in a comparison. Active graphs are made with a channel slot and pending ones
  // without, as the store leaves them.
  cspcredentialhead::Graph SomeGraph(uint64_t generation, bool with_slot) {
    cspcredentialhead::Graph g;
    g.Generation = generation;
    g.CredentialIdentifier = Filled(32, 0xC1);
    g.LoginHandle = Filled(32, 0xC2);
    g.EnrollmentID = Filled(32, 0xC3);
    g.AttachmentID = Filled(32, 0xC4);
    g.BootGeneration = Filled(16, 0xC5);
    g.BindingRecordHash = Filled(32, 0xC6);
    if (with_slot) g.ChannelSlotID = Filled(32, 0xC7);
    return g;
  }
  // The commit a login of the activated credential would make, confirming its enrolment.
  csploginflow::AgentCommit ConfirmingCommit(const Chain& c) {
    csploginflow::AgentCommit commit;
    commit.LoginHandle = Handle(c);
    commit.AttachmentID = Array32(c.run.receipt.Body.AttachmentID);
    commit.ChannelSlotID.fill(0x5B);
    commit.ChannelGeneration = 1;
    commit.TranscriptHash.fill(0x7A);
    commit.ConsentRecordHash = Array32(c.run.consent.ConsentRecordHash);
    commit.EffectiveGrantDigest = Array32(c.run.consent.EffectiveGrantDigest);
    // The enrolment, nonce and receipt hash must be the three that activation stored in the
    // credential's recovery fields; this is how the commit shows which enrolment it confirms.
    commit.Recovery = {c.enrollment_id, Array32(c.request.ClientCommitNonce), c.run.receipt.Hash};
    commit.AuthorizedReceipt = c.run.receipt_bytes;
    return commit;
  }
};

TEST_F(PreparedActivation, WritesThePendingCredentialAndStartsTheHead) {
  const Chain chain = Plain();
  SavePair(chain);
  ASSERT_FALSE(AgentHead());
  // Taken after SavePair, so the difference measured below is the activation's alone.
  const uint64_t generation = vault_->Manifest().TransactionGeneration;
  auto activation = Activate(chain);
  ASSERT_TRUE(activation) << Message(activation);
  // Exactly one step: writing the credential and the head in separate transactions would give
  // generation + 2.
  EXPECT_EQ(vault_->Manifest().TransactionGeneration, generation + 1);
  EXPECT_EQ(activation->ReceiptHash, chain.run.receipt.Hash);
  // The comparison above would also hold if both hashes had been left at zero.
  EXPECT_NE(activation->ReceiptHash, Id{});
  activation->Continuation.Close();

  auto credential = StoredFor(chain);
  ASSERT_TRUE(credential);
  // Activation alone does not finish the enrolment; the credential stays pending until a login
  // confirms it.
  EXPECT_TRUE(credential->RecoveryPending());
  EXPECT_EQ(credential->RecoveryEnrollmentID, cspwire::ByteString(chain.enrollment_id));
  EXPECT_EQ(credential->RecoveryCommitNonce, chain.request.ClientCommitNonce);
  EXPECT_EQ(credential->RecoveryReceiptHash, cspwire::ByteString(chain.run.receipt.Hash));
  EXPECT_EQ(base::ToBytes(credential->AuthorizedReceipt), chain.run.receipt_bytes);
  EXPECT_EQ(credential->AttachmentID, chain.run.receipt.Body.AttachmentID);
  EXPECT_TRUE(credential->ChannelSlotID.empty());
  EXPECT_EQ(credential->OpaqueCredential, chain.request.OpaqueCredential);
  EXPECT_EQ(credential->BindingRecordHash, chain.upload.BindingRecordHash);
  EXPECT_EQ(credential->ConsentRecordHash, chain.run.binding_record.ConsentRecordHash);
  EXPECT_EQ(credential->UpdatedAtMS, testing::kChainNowMS);
  // The plain form carries no route set, and none may appear in the credential.
  EXPECT_TRUE(credential->RouteSet.empty());

  auto head = AgentHead();
  ASSERT_TRUE(head);
  // Nothing has logged in yet, so the new graph sits in Pending and there is no active one.
  EXPECT_TRUE(cspcredentialhead::emptyGraph(head->Active));
  const cspcredentialhead::Graph& pending = head->Pending;
  EXPECT_EQ(pending.Generation, 1u);
  EXPECT_EQ(pending.LoginHandle, chain.run.consent.LoginHandle);
  EXPECT_EQ(pending.EnrollmentID, cspwire::ByteString(chain.enrollment_id));
  EXPECT_EQ(pending.AttachmentID, chain.run.receipt.Body.AttachmentID);
  EXPECT_EQ(pending.BootGeneration, chain.run.binding_record.BootGeneration);
  EXPECT_EQ(pending.BindingRecordHash, chain.upload.BindingRecordHash);
  EXPECT_TRUE(pending.ChannelSlotID.empty());

  // The prepared records stay until the first login; the enrolment is no longer live.
  EXPECT_TRUE(Has(preparedRequestID(chain.enrollment_id)));
  EXPECT_TRUE(Has(preparedUploadID(chain.enrollment_id)));
  // Both records are still in the vault, as just checked, so this refusal can only come from the
  // live set.
  EXPECT_EQ(Message(Activate(chain)), "Agent prepared upload belongs to a consumed Join");
  EXPECT_EQ(Message(store_->PreparedRecoveryCandidates()), "ok");
}

// Covers the race on a first head, where the expectation is that no record exists at all rather
// than that a known one is unchanged.
TEST_F(PreparedActivation, ExpectsTheHeadAbsentWhenThereWasNone) {
  const Chain chain = Plain();
  SavePair(chain);
  // Another writer starts the head between the activation's read and its commit.
  store_->beforeActivationCommitForTesting = [this] {
    cspcredentialhead::Head head = EmptyAgentHead();
    head.Active = SomeGraph(1, true);
    PutAgentHead(head);
  };
  // The head was read as absent before the hook wrote one, so the commit finds its expectation
  // broken.
  auto activation = Activate(chain);
  ASSERT_FALSE(activation);
  // The credential was in the same transaction as the head and must be missing with it.
  EXPECT_FALSE(StoredFor(chain));
  EXPECT_TRUE(cspcredentialhead::emptyGraph(AgentHead()->Pending));
  // Nothing was taken from the live enrolment either.
  store_->beforeActivationCommitForTesting = nullptr;
  // Getting as far as the generation check shows that the enrolment is still live. The head now
  // holds active generation 1, so the next is 2 and the chain's 1 is refused.
  EXPECT_EQ(Message(Activate(chain)), "Agent pending credential generation rejected");
}

// The second enrolment of an agent: the credential in use must survive until the new one has
// logged in.
TEST_F(PreparedActivation, KeepsTheActiveGraphOfAnExistingHead) {
  cspcredentialhead::Head head = EmptyAgentHead();
  head.Active = SomeGraph(1, true);
  PutAgentHead(head);
  // With generation 1 active, 2 is the one generation the head will accept.
  const Chain chain = enrolments().Make(ChainOptions{.generation = 2});
  SavePair(chain);
  auto activation = Activate(chain);
  ASSERT_TRUE(activation) << Message(activation);
  activation->Continuation.Close();
  auto moved = AgentHead();
  ASSERT_TRUE(moved);
  // The whole graph is compared, channel slot included, because activation encodes the head anew
  // and could lose a field.
  EXPECT_EQ(moved->Active, head.Active);
  EXPECT_EQ(moved->Pending.Generation, 2u);
}

// One row for each way an activation can be refused, run against a fresh vault. It checks the
// message and also that neither a credential nor a new head was left behind.
TEST_F(PreparedActivation, RefusalsWriteNothing) {
  // Held across every Reset below and captured by the rows, so the object behind enrolments() has
  // to outlive a Reset.
  const testing::Enrolments& e = enrolments();
  auto foreign_signer = primitives::Ed25519KeyPairFromSeed(base::Bytes(32, 0x3C));
  ASSERT_TRUE(foreign_signer);
  base::Bytes wrong_private(e.agent_private().begin(), e.agent_private().end());
  // An Ed25519 secret key of 64 bytes is the seed followed by the public key. Byte 40 lies in the
  // second half, so the seed stays right and only the public part disagrees.
  wrong_private[40] ^= 0x01;

  // A null function means the usual step is taken, so a row spells out only what it changes.
  struct Case {
    const char* name;
    std::function<void(companionlogin::ReceiptBody&)> edit_receipt;
    // Replaces the Companion's receipt when set.
    std::function<base::Bytes(const Chain&)> receipt;
    // Replaces the whole call when set, and `receipt` is then not used.
    std::function<base::Result<Activation>(PreparedActivation&, const Chain&)> activate;
    // Runs after the records are saved and before the activation, to change what the store will
    // find.
    std::function<void(PreparedActivation&, const Chain&)> before;
    std::string result;
  };
  const std::string receipt_rejected = "Agent authorized receipt binding rejected";
  // Makes an editor for one field from a pointer to member. The pointer is captured by value, so
  // the editor can be kept in the table.
  auto flip = [](auto member) {
    return [member](companionlogin::ReceiptBody& b) { Flip(b.*member); };
  };
  using RB = companionlogin::ReceiptBody;
  // The first thirteen rows match the comparisons in ReceiptMatches one for one, so a comparison
  // added there needs a row here.
  const std::vector<Case> cases = {
      {"enrolment id", flip(&RB::EnrollmentID), nullptr, nullptr, nullptr, receipt_rejected},
      {"transcript hash", flip(&RB::TranscriptHash), nullptr, nullptr, nullptr, receipt_rejected},
      {"offer id", flip(&RB::OfferID), nullptr, nullptr, nullptr, receipt_rejected},
      {"commit nonce", flip(&RB::ClientCommitNonce), nullptr, nullptr, nullptr, receipt_rejected},
      {"login handle", flip(&RB::LoginHandle), nullptr, nullptr, nullptr, receipt_rejected},
      {"credential identifier", flip(&RB::CredentialIdentifier), nullptr, nullptr, nullptr,
       receipt_rejected},
      {"credential generation", [](RB& b) { b.CredentialGeneration += 1; }, nullptr, nullptr,
       nullptr, receipt_rejected},
      {"registration record hash", flip(&RB::RegistrationRecordHash), nullptr, nullptr, nullptr,
       receipt_rejected},
      {"binding record hash", flip(&RB::BindingRecordHash), nullptr, nullptr, nullptr,
       receipt_rejected},
      {"consent record hash", flip(&RB::ConsentRecordHash), nullptr, nullptr, nullptr,
       receipt_rejected},
      {"effective grant", flip(&RB::EffectiveGrantDigest), nullptr, nullptr, nullptr,
       receipt_rejected},
      {"server setup generation", [](RB& b) { b.ServerSetupGeneration += 1; }, nullptr, nullptr,
       nullptr, receipt_rejected},
      {"server setup id", flip(&RB::ServerSetupID), nullptr, nullptr, nullptr, receipt_rejected},
      {"signed by another key", nullptr,
       [&](const Chain& c) {
         // The body is signed again unchanged, so every field still matches and only the signature
         // check can refuse it.
         cspwire::Envelope envelope;
         EXPECT_TRUE(cspwire::UnmarshalExact(c.run.receipt_bytes, envelope));
         auto resigned =
             cspwire::SignEnvelope(cspenroll::kReceiptLabel, envelope.Body,
                                   base::ByteSpan(foreign_signer->secret_key.data(), 64));
         EXPECT_TRUE(resigned);
         return *cspwire::MarshalExact(*resigned);
       },
       nullptr, nullptr, receipt_rejected},
      {"agent key whose public half is another", nullptr, nullptr,
       [&](PreparedActivation& t, const Chain& c) {
         return t.store_->ActivatePreparedForLogin(c.enrollment_id, c.run.receipt_bytes, e.agent(),
                                                   wrong_private, e.companion_binding(), t.Now());
       },
       nullptr, "Agent prepared identity binding rejected"},
      {"Companion binding of kind agent", nullptr, nullptr,
       [&](PreparedActivation& t, const Chain& c) {
         // The agent's own binding is passed in the Companion's place: a genuine binding, but of
         // the wrong kind.
         return t.store_->ActivatePreparedForLogin(c.enrollment_id, c.run.receipt_bytes, e.agent(),
                                                   e.agent_private(), e.agent(), t.Now());
       },
       nullptr, "Agent prepared identity binding rejected"},
      {"Companion binding of another key", nullptr, nullptr,
       [&](PreparedActivation& t, const Chain& c) {
         // A proper Companion binding, but not the one this enrolment was prepared with. It is
         // refused before its key is used on the receipt.
         return t.store_->ActivatePreparedForLogin(c.enrollment_id, c.run.receipt_bytes, e.agent(),
                                                   e.agent_private(), e.other_companion(), t.Now());
       },
       nullptr, "Agent prepared identity binding rejected"},
      {"pending graph already there", nullptr, nullptr, nullptr,
       [](PreparedActivation& t, const Chain&) {
         // An enrolment waiting for its first login keeps the place: its generation 1 is taken, so
         // a second request for 1 does not get through.
         cspcredentialhead::Head head = t.EmptyAgentHead();
         head.Pending = t.SomeGraph(1, false);
         t.PutAgentHead(head);
       },
       "Agent pending credential generation rejected"},
      {"credential already at the login handle", nullptr, nullptr, nullptr,
       [](PreparedActivation& t, const Chain& c) {
         // The content does not matter, since activation asks only whether a record exists under
         // this ID and never decodes it.
         t.Put(credentialRecordID(c.run.consent.LoginHandle), kCredentialPurpose,
               base::Bytes{0xA0});
       },
       "Agent active credential collision"},
      {"consumed Join", nullptr, nullptr, nullptr,
       [](PreparedActivation& t, const Chain& c) {
         // An ASSERT that fails in here leaves only this lambda; the loop would still go on to the
         // activation.
         ASSERT_TRUE(t.store_->ConsumeJoin(c.enrollment_id, t.Now()));
       },
       "Agent prepared upload belongs to a consumed Join"},
      {"upload changed on disk", nullptr, nullptr, nullptr,
       [](PreparedActivation& t, const Chain& c) {
         // The enrolment stays live in memory while its stored upload no longer validates against
         // the request, so it is the record check that refuses.
         Chain changed = c;
         Flip(changed.upload.UploadHash);
         t.PutUpload(changed);
       },
       "Agent prepared upload unavailable"},
      {"zero time", nullptr, nullptr,
       [&](PreparedActivation& t, const Chain& c) {
         // Identities and receipt are in order here, so the call gets as far as the finished
         // credential before the missing time stops it.
         return t.store_->ActivatePreparedForLogin(c.enrollment_id, c.run.receipt_bytes, e.agent(),
                                                   e.agent_private(), e.companion_binding(),
                                                   cspvault::WallTime{});
       },
       nullptr, "Agent activated credential rejected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    const Chain chain = Plain(c.edit_receipt);
    SavePair(chain);
    if (c.before) c.before(*this, chain);
    // Read after `before`, because the row with a pending graph puts a head there itself. What
    // counts is that the activation does not add one.
    const bool had_head = AgentHead().has_value();
    const base::Bytes receipt = c.receipt ? c.receipt(chain) : chain.run.receipt_bytes;
    auto activation = c.activate ? c.activate(*this, chain) : Activate(chain, receipt);
    EXPECT_EQ(Message(activation), c.result);
    // No row expects success, so the message check has already failed by now; the continuation is
    // closed and the remaining rows still run.
    if (activation) {
      activation->Continuation.Close();
      continue;
    }
    EXPECT_EQ(AgentHead().has_value(), had_head);
    // That row stored a record at the handle itself, so finding one there says nothing about the
    // activation.
    if (std::string(c.name) != "credential already at the login handle") {
      EXPECT_FALSE(StoredFor(chain));
    }
  }
}

// Calls each form of activation with an enrolment of the other kind, then the post-Join form with
// its own.
TEST_F(PreparedActivation, FormsCrossedWithRouteSets) {
  const csppostjoin::PreparedRouteSet& routes = testing::PostJoinRouteSet();
  const std::string rejected = "Agent authorized receipt binding rejected";
  {
    const Chain plain = Plain();
    SavePair(plain);
    // The call brings a route set and the stored upload has none, so the two sides disagree
    // although the receipt itself is genuine.
    EXPECT_EQ(Message(ActivatePostJoin(plain, routes)), rejected);
    // An empty route set is turned away before the enrolment is looked at, hence the different
    // message.
    EXPECT_EQ(Message(ActivatePostJoin(plain, csppostjoin::PreparedRouteSet())),
              "Agent post-Join RouteSet unavailable");
  }
  Reset();
  {
    const Chain post_join = PostJoin();
    SavePair(post_join);
    // The opposite crossing. The refusal must also leave the enrolment live, because the same
    // chain is activated successfully in the next statement.
    EXPECT_EQ(Message(Activate(post_join)), rejected);
    auto activation = ActivatePostJoin(post_join, routes);
    ASSERT_TRUE(activation) << Message(activation);
    auto credential = StoredFor(post_join);
    ASSERT_TRUE(credential);
    EXPECT_EQ(base::ToBytes(credential->RouteSet), routes.Bytes());
    EXPECT_EQ(credential->RouteSetSHA256, cspwire::ByteString(routes.Digest()));
    // The continuation has to hand on the route set it was activated with, so that the login uses
    // the one the receipt covers.
    auto take = activation->Continuation.TakePostJoinClient();
    ASSERT_TRUE(take) << Message(take);
    EXPECT_EQ(take->RouteSet.Digest(), routes.Digest());
    take->Client->Close();
  }
}

// Follows the whole path: activation, a real login against the Companion, then the collection of
// what the login deleted.
TEST_F(PreparedActivation, FirstLoginThroughTheContinuationConsumesThePreparedRecords) {
  const Chain chain = Plain();
  SavePair(chain);
  auto activation = Activate(chain);
  ASSERT_TRUE(activation) << Message(activation);
  auto client = activation->Continuation.TakeClient();
  ASSERT_TRUE(client) << Message(client);
  // Taken after the activation, so only the transaction of the login is counted below.
  const uint64_t generation = vault_->Manifest().TransactionGeneration;
  ASSERT_EQ(Message(testing::LogIn(enrolments().companion(), **client, testing::kChainNowMS)),
            "ok");
  (*client)->Close();

  // One transaction: the credential, the head and both deletions.
  EXPECT_EQ(vault_->Manifest().TransactionGeneration, generation + 1);
  EXPECT_FALSE(Has(preparedRequestID(chain.enrollment_id)));
  EXPECT_FALSE(Has(preparedUploadID(chain.enrollment_id)));
  auto credential = StoredFor(chain);
  ASSERT_TRUE(credential);
  // The login has confirmed the enrolment, so the credential no longer depends on the prepared
  // records that were just deleted.
  EXPECT_FALSE(credential->RecoveryPending());
  auto head = AgentHead();
  ASSERT_TRUE(head);
  // The graph has moved from Pending to Active and kept its generation, which leaves room for a
  // next enrolment.
  EXPECT_EQ(head->Active.Generation, 1u);
  EXPECT_TRUE(cspcredentialhead::emptyGraph(head->Pending));
  // Their tombstones wait for the next collection.
  EXPECT_EQ(PreparedTombstones(), 2u);
  Restart();
  // Recovery after the restart is what collects them, which is why the count drops to zero only
  // now.
  ASSERT_TRUE(store_->RecoverAfterProcessRestart(Now()));
  EXPECT_EQ(PreparedTombstones(), 0u);
}

// Three states of the prepared records at the first login: one of them missing, both present but
// at odds with the credential, and both gone. Only the last lets the login commit.
TEST_F(PreparedActivation, FirstLoginWithEvidenceGoneOrChanged) {
  {
    const Chain chain = Plain();
    SavePair(chain);
    auto activation = Activate(chain);
    ASSERT_TRUE(activation) << Message(activation);
    // Removes one record of the pair. Half the evidence is refused, whereas the third block shows
    // that none at all is accepted.
    Delete(preparedUploadID(chain.enrollment_id));
    EXPECT_EQ(Message(store_->CommitAgentLogin(ConfirmingCommit(chain))),
              "Agent activated recovery evidence incomplete");
    // The real login is refused the same way and leaves the credential pending.
    auto client = activation->Continuation.TakeClient();
    ASSERT_TRUE(client) << Message(client);
    // Only the refusal is checked here, not its wording; the exact message was checked on the
    // direct commit above.
    EXPECT_NE(Message(testing::LogIn(enrolments().companion(), **client, testing::kChainNowMS)),
              "ok");
    (*client)->Close();
    EXPECT_TRUE(StoredFor(chain)->RecoveryPending());
    // The refused login must not have deleted the record that was left.
    EXPECT_TRUE(Has(preparedRequestID(chain.enrollment_id)));
  }
  Reset();
  {
    // The credential moved to another login handle than its binding record names.
    const Chain chain = Plain();
    SavePair(chain);
    auto activation = Activate(chain);
    ASSERT_TRUE(activation) << Message(activation);
    activation->Continuation.Close();
    Credential moved = *StoredFor(chain);
    // The credential is stored again under a new handle while the prepared binding record still
    // names the old one.
    moved.LoginHandle = Filled(32, 0x4D);
    Store(moved);
    csploginflow::AgentCommit commit = ConfirmingCommit(chain);
    commit.LoginHandle.fill(0x4D);
    // The commit names the enrolment as abandoned instead of confirmed and carries no receipt. The
    // prepared records are still compared with the credential before anything is deleted.
    commit.AbandonedRecovery = commit.Recovery;
    commit.Recovery = {};
    commit.AuthorizedReceipt.clear();
    EXPECT_EQ(Message(store_->CommitAgentLogin(commit)),
              "Agent activated recovery evidence changed");
  }
  Reset();
  {
    // Both records already gone: the login commits without further deletions.
    const Chain chain = Plain();
    SavePair(chain);
    auto activation = Activate(chain);
    ASSERT_TRUE(activation) << Message(activation);
    activation->Continuation.Close();
    // Both records go, so there is nothing left to compare or to delete, and the commit rests on
    // the credential's own recovery fields.
    Delete(preparedRequestID(chain.enrollment_id));
    Delete(preparedUploadID(chain.enrollment_id));
    EXPECT_EQ(Message(store_->CommitAgentLogin(ConfirmingCommit(chain))), "ok");
    EXPECT_FALSE(StoredFor(chain)->RecoveryPending());
  }
}

}  // namespace
}  // namespace cspagentvault
