/*
 * Drives the prepared-record store through saving, loading, Join consumption and restart,
 * comparing refusal messages and what the vault holds afterwards. The fixture makes enrolment
 * chains whose request and upload belong together, and a test changes one thing in them before
 * handing them over. A request has to be stored before its upload, and the store treats both as
 * live in this process until ConsumeJoin or a restart ends that claim. States that the store
 * itself would refuse are written straight into the vault with the Put helpers. An unchanged
 * transaction generation in the manifest is the proof that a call committed nothing.
 */
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/cspagentvault/prepared_store_fixture.h"

namespace cspagentvault {
namespace {

using testing::Chain;
using testing::ChainOptions;
using testing::Flip;
using testing::Message;
using testing::Rehash;

// 0xFF is the CBOR break code and cannot begin an item, so the content is refused at whatever
// length. That leaves the length alone to decide whether a record gets as far as the decoder.
base::Bytes Junk(size_t size) { return base::Bytes(size, 0xFF); }

class PreparedRecords : public testing::PreparedStoreFixture {};

// Each case is one enrolment chain with one field broken, judged by the validators and saved.
TEST_F(PreparedRecords, RequestAndUploadRules) {
  // For the cases that need a chain whose consent carries a route set, well below the 9216-byte
  // limit.
  const base::Bytes small_route_set(300, 0x52);
  // A null edit leaves that half of the chain as made. The upload_result of a case whose request
  // is refused is not looked at, so those cases leave it at its default.
  struct Case {
    const char* name;
    base::Bytes route_set;
    std::function<void(PreparedRequest&)> edit_request;
    std::function<void(PreparedUpload&)> edit_upload;
    std::string request_result;
    std::string upload_result = "ok";
  };
  const std::vector<Case> cases = {
      {"whole chain", {}, nullptr, nullptr, "ok"},
      {"post-Join chain with the largest route set", base::Bytes(9216, 0x52), nullptr, nullptr,
       "ok"},
      // Neither bound can be reached with a valid record: the bound is shown by where the
      // refusal comes from, the size check or the decoder behind it.
      {"consent of 14336 bytes reaches the decoder",
       {},
       [](PreparedRequest& r) { r.EnrollmentConsent = Junk(14336); },
       nullptr,
       "Agent prepared request consent rejected"},
      {"consent of 14337 bytes",
       {},
       [](PreparedRequest& r) { r.EnrollmentConsent = Junk(14337); },
       nullptr,
       "Agent prepared request rejected"},
      {"binding record of 4224 bytes reaches the decoder",
       {},
       nullptr,
       [](PreparedUpload& u) {
         u.BindingRecord = Junk(4224);
         // The hashes must fit the junk again. Otherwise the mismatch would be refused first, with
         // "Agent prepared upload rejected", and the case would not show that 4224 bytes still
         // reach the decoder.
         Rehash(u);
       },
       "ok",
       "Agent prepared upload encoding rejected"},
      {"binding record of 4225 bytes",
       {},
       nullptr,
       [](PreparedUpload& u) {
         u.BindingRecord = Junk(4225);
         // Here a stale hash would give the very message expected, so without this call the case
         // would pass even if the size limit were gone.
         Rehash(u);
       },
       "ok",
       "Agent prepared upload rejected"},
      {"registration upload of 8320 bytes reaches the decoder",
       {},
       nullptr,
       [](PreparedUpload& u) {
         u.RegistrationUpload = Junk(8320);
         // Same pairing as for the binding record: 8320 bytes with fitting hashes get the
         // decoder's message, one byte more gets the size check's.
         Rehash(u);
       },
       "ok",
       "Agent prepared upload encoding rejected"},
      {"registration upload of 8321 bytes",
       {},
       nullptr,
       [](PreparedUpload& u) {
         u.RegistrationUpload = Junk(8321);
         Rehash(u);
       },
       "ok",
       "Agent prepared upload rejected"},
      {"route set of 9217 bytes", base::Bytes(9216, 0x52), nullptr,
       [](PreparedUpload& u) {
         // The chain is made with the largest route set allowed, 9216 bytes, so that its consent
         // is valid; the byte added here makes 9217 in the upload alone.
         u.RouteSet.Mutable().push_back(0x52);
         Rehash(u);
       },
       "ok", "Agent prepared upload rejected"},
      {"route-set digest without route set",
       {},
       nullptr,
       [](PreparedUpload& u) { u.RouteSetSHA256 = base::Bytes(32, 0x0D); },
       "ok",
       "Agent prepared upload rejected"},
      {"route set without digest", small_route_set, nullptr,
       [](PreparedUpload& u) { u.RouteSetSHA256 = cspwire::ByteString::Empty(); }, "ok",
       "Agent prepared upload rejected"},
      {"route set that the consent does not carry",
       {},
       nullptr,
       [](PreparedUpload& u) {
         // The chain was made without a route set, so its consent has none. With the hashes made
         // to fit, the upload agrees with itself, and only the comparison with the consent can
         // refuse it.
         u.RouteSet = base::Bytes(300, 0x52);
         Rehash(u);
       },
       "ok",
       "Agent prepared upload protocol binding rejected"},
      {"route set other than the consent's", small_route_set, nullptr,
       [](PreparedUpload& u) {
         // The length stays 300 and the digest is renewed below, so the difference shows only
         // against the consent.
         Flip(u.RouteSet);
         Rehash(u);
       },
       "ok", "Agent prepared upload protocol binding rejected"},
      {"prepared request hash off",
       {},
       nullptr,
       [](PreparedUpload& u) { Flip(u.PreparedRequestHash); },
       "ok",
       "Agent prepared upload rejected"},
      {"response hash off",
       {},
       nullptr,
       [](PreparedUpload& u) { Flip(u.ResponseHash); },
       "ok",
       "Agent prepared upload rejected"},
      {"registration record hash off",
       {},
       nullptr,
       [](PreparedUpload& u) { Flip(u.RegistrationRecordHash); },
       "ok",
       "Agent prepared upload rejected"},
      {"binding record hash off",
       {},
       nullptr,
       [](PreparedUpload& u) { Flip(u.BindingRecordHash); },
       "ok",
       "Agent prepared upload rejected"},
      {"upload hash off",
       {},
       nullptr,
       [](PreparedUpload& u) { Flip(u.UploadHash); },
       "ok",
       "Agent prepared upload rejected"},
      {"route-set digest off", small_route_set, nullptr,
       [](PreparedUpload& u) { Flip(u.RouteSetSHA256); }, "ok", "Agent prepared upload rejected"},
      {"request hash off",
       {},
       [](PreparedRequest& r) { Flip(r.RequestHash); },
       nullptr,
       "Agent prepared request rejected"},
      {"OPAQUE request no longer recomputes from secret and blind",
       {},
       [](PreparedRequest& r) { Flip(r.OPRFBlind); },
       nullptr,
       "Agent prepared request rejected"},
      {"another OPAQUE secret",
       {},
       [](PreparedRequest& r) { Flip(r.OpaqueCredential); },
       nullptr,
       "Agent prepared request rejected"},
      {"generation other than the consent's",
       {},
       [](PreparedRequest& r) { r.CredentialGeneration = 2; },
       nullptr,
       "Agent prepared request rejected"},
      {"consent that is not one",
       {},
       [](PreparedRequest& r) { r.EnrollmentConsent = base::Bytes{0xA0}; },
       nullptr,
       "Agent prepared request consent rejected"},
      {"response other than the one answered",
       {},
       nullptr,
       [](PreparedUpload& u) {
         // A rehashed upload passes the hash rules, which moves the refusal on to the content
         // check; compare "response hash off", where the hash is what is wrong.
         Flip(u.RegistrationResponse);
         Rehash(u);
       },
       "ok",
       "Agent prepared upload content rejected"},
      {"registration record other than the uploaded one",
       {},
       nullptr,
       [](PreparedUpload& u) {
         // The copy of the record is changed while the registration upload keeps the original, so
         // the two no longer agree although their hashes do.
         Flip(u.RegistrationRecord);
         Rehash(u);
       },
       "ok",
       "Agent prepared upload content rejected"},
      {"upload domain",
       {},
       nullptr,
       [](PreparedUpload& u) { u.Domain = "TW Link upload"; },
       "ok",
       "Agent prepared upload rejected"},
  };
  // The validators name the rule; a save that they refuse says only that the record was.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Twenty of these cases store a request, and the store refuses a seventeenth, so without a
    // fresh start later cases would fail on capacity instead of their own rule.
    Reset();
    const Chain chain = enrolments().Make(ChainOptions{
        .route_set = c.route_set, .edit_request = c.edit_request, .edit_upload = c.edit_upload});
    EXPECT_EQ(Message(validatePreparedRequest(chain.request)), c.request_result);
    auto request = store_->SavePreparedRequest(chain.request, Now());
    if (c.request_result != "ok") {
      // The save folds the validator's messages into one: a consent refusal, too, comes out as the
      // plain request refusal.
      EXPECT_EQ(Message(request), "Agent prepared request rejected");
      EXPECT_FALSE(Has(preparedRequestID(chain.enrollment_id)));
      // With no request stored, saving the upload could only report the request as unavailable,
      // which says nothing about the upload.
      continue;
    }
    ASSERT_TRUE(request) << Message(request);
    // A save returns the SHA-256 of the encoded request, the value an upload has to carry as
    // PreparedRequestHash.
    EXPECT_EQ(*request, primitives::Sha256(chain.request_bytes));
    // The validator takes the request both as bytes and decoded: the upload's hash is over the
    // exact bytes, while other rules compare single fields.
    EXPECT_EQ(Message(validatePreparedUpload(chain.request_bytes, chain.request, chain.upload)),
              c.upload_result);
    auto upload = store_->SavePreparedUpload(chain.enrollment_id, chain.upload, Now());
    EXPECT_EQ(Message(upload), c.upload_result == "ok" ? "ok" : "Agent prepared upload rejected");
    // A refused upload must leave no record behind, and an accepted one must be there.
    EXPECT_EQ(Has(preparedUploadID(chain.enrollment_id)), upload.has_value());
  }
}

// Empty route-set fields are dropped from the encoding, not written as empty strings, so the
// member count depends on whether the chain has a route set.
TEST_F(PreparedRecords, RouteSetKeysAreLeftOutOnlyWhenEmpty) {
  for (const bool post_join : {false, true}) {
    const Chain chain = enrolments().Make(
        ChainOptions{.route_set = post_join ? base::Bytes(300, 0x52) : base::Bytes{}});
    auto bytes = encodePreparedUpload(chain.request_bytes, chain.request, chain.upload);
    ASSERT_TRUE(bytes) << Message(bytes);
    // A map of 11 members without the two route-set keys, 13 with them.
    EXPECT_EQ((*bytes)[0], post_join ? 0xAD : 0xAB);
  }
}

// Repeating an identical save while the claim is live succeeds and returns the same hash, so a
// caller may retry without harm.
TEST_F(PreparedRecords, SameRequestTwiceInOneProcessWritesNothing) {
  const Chain chain = enrolments().Make();
  auto first = store_->SavePreparedRequest(chain.request, Now());
  ASSERT_TRUE(first) << Message(first);
  // Read after the first save, so that a commit made by the second would show as a different
  // number.
  const uint64_t generation = vault_->Manifest().TransactionGeneration;
  auto second = store_->SavePreparedRequest(chain.request, Now());
  ASSERT_TRUE(second) << Message(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(vault_->Manifest().TransactionGeneration, generation);

  // The same upload twice likewise.
  auto upload = store_->SavePreparedUpload(chain.enrollment_id, chain.upload, Now());
  ASSERT_TRUE(upload) << Message(upload);
  const uint64_t with_upload = vault_->Manifest().TransactionGeneration;
  auto again = store_->SavePreparedUpload(chain.enrollment_id, chain.upload, Now());
  EXPECT_EQ(Message(again), "ok");
  EXPECT_EQ(vault_->Manifest().TransactionGeneration, with_upload);
}

// Identical bytes are accepted again only while the claim lasts. Once it has ended, the stored
// record counts as someone else's and the same save is a collision.
TEST_F(PreparedRecords, SameRequestAfterConsumedJoinOrRestartCollides) {
  const Chain chain = enrolments().Make();
  ASSERT_TRUE(store_->SavePreparedRequest(chain.request, Now()));
  ASSERT_TRUE(store_->SavePreparedUpload(chain.enrollment_id, chain.upload, Now()));
  // One call ends the claim on both the request and the upload.
  ASSERT_TRUE(store_->ConsumeJoin(chain.enrollment_id, Now()));
  EXPECT_EQ(Message(store_->SavePreparedRequest(chain.request, Now())),
            "Agent prepared request collision");
  EXPECT_EQ(Message(store_->SavePreparedUpload(chain.enrollment_id, chain.upload, Now())),
            "Agent prepared upload collision");

  Restart();
  EXPECT_EQ(Message(store_->SavePreparedRequest(chain.request, Now())),
            "Agent prepared request collision");
  // Neither the refused save nor the restart removes the record; deleting is left to the recovery
  // pass.
  EXPECT_TRUE(Has(preparedRequestID(chain.enrollment_id)));
}

TEST_F(PreparedRecords, CreationTimes) {
  const Chain chain = enrolments().Make();
  PreparedRequest ahead = chain.request;
  // One millisecond past the time handed to the save is already too late; there is no tolerance
  // for clock differences.
  ahead.CreatedAtMS = testing::kChainNowMS + 1;
  EXPECT_EQ(Message(store_->SavePreparedRequest(ahead, Now())), "Agent prepared request rejected");
  // The request is valid here, so what is refused is the default-constructed time.
  EXPECT_EQ(Message(store_->SavePreparedRequest(chain.request, cspvault::WallTime{})),
            "Agent prepared request rejected");

  // Left 0, the save's time is taken, so a second save a moment later differs and collides.
  PreparedRequest undated = chain.request;
  undated.CreatedAtMS = 0;
  ASSERT_EQ(Message(store_->SavePreparedRequest(undated, Now())), "ok");
  auto loaded = store_->LoadPreparedRequest(chain.enrollment_id);
  ASSERT_TRUE(loaded) << Message(loaded);
  // Now() stands at kChainNowMS, and the zero was replaced by it before the record was written.
  EXPECT_EQ(loaded->CreatedAtMS, testing::kChainNowMS);
  EXPECT_EQ(Message(store_->SavePreparedRequest(undated, testing::AtMS(testing::kChainNowMS + 5))),
            "Agent prepared request collision");

  // The upload's own hash must name the request as it was stored.
  PreparedUpload upload = chain.upload;
  // Filling in the time changed the encoded request, so the hash has to be taken from what was
  // loaded, not from the undated copy.
  auto stored = cspwire::MarshalExact(*loaded);
  ASSERT_TRUE(stored);
  upload.PreparedRequestHash = primitives::Sha256(*stored);
  // The request was stored at kChainNowMS and the save also happens then. One millisecond earlier
  // the upload would predate its request, one later it would lie ahead of the save, so kChainNowMS
  // is the one value left.
  for (const uint64_t created : {testing::kChainNowMS - 1, testing::kChainNowMS + 1}) {
    upload.CreatedAtMS = created;
    EXPECT_EQ(Message(store_->SavePreparedUpload(chain.enrollment_id, upload, Now())),
              "Agent prepared upload rejected")
        << created;
  }
  upload.CreatedAtMS = testing::kChainNowMS;
  EXPECT_EQ(Message(store_->SavePreparedUpload(chain.enrollment_id, upload, Now())), "ok");
}

TEST_F(PreparedRecords, SavesThatFindNothingToStandOn) {
  const Chain chain = enrolments().Make();
  EXPECT_EQ(Message(store_->SavePreparedUpload(chain.enrollment_id, chain.upload, Now())),
            "Agent prepared request unavailable");
  // Without a head only the first generation may be prepared.
  const Chain later = enrolments().Make(ChainOptions{.generation = 2});
  // This message differs from the validator's, so the refusal comes from comparing generation 2
  // with the missing head and not from the request itself.
  EXPECT_EQ(Message(store_->SavePreparedRequest(later.request, Now())),
            "Agent credential generation rejected");
  EXPECT_FALSE(Has(preparedRequestID(later.enrollment_id)));
}

TEST_F(PreparedRecords, ConsumeJoin) {
  // Request only: deleted, and its tombstone collected with it.
  const Chain alone = enrolments().Make();
  ASSERT_TRUE(store_->SavePreparedRequest(alone.request, Now()));
  EXPECT_EQ(Message(store_->ConsumeJoin(alone.enrollment_id, Now())), "ok");
  EXPECT_FALSE(Has(preparedRequestID(alone.enrollment_id)));
  // Deleting leaves a tombstone in the manifest, so zero here shows that the same call collected
  // it as well.
  EXPECT_EQ(PreparedTombstones(), 0u);

  // A pair: kept for recovery, and no longer this process's to load.
  const Chain pair = enrolments().Make();
  SavePair(pair);
  EXPECT_EQ(Message(store_->ConsumeJoin(pair.enrollment_id, Now())), "ok");
  EXPECT_TRUE(Has(preparedRequestID(pair.enrollment_id)));
  EXPECT_TRUE(Has(preparedUploadID(pair.enrollment_id)));
  // The records are still in the vault, as checked above; the load is refused because the claim
  // has ended.
  EXPECT_EQ(Message(store_->LoadPreparedRequest(pair.enrollment_id)),
            "Agent prepared request belongs to a consumed Join");
  EXPECT_EQ(Message(store_->PreparedUploadBytes(pair.enrollment_id)),
            "Agent prepared upload belongs to a consumed Join");

  // Neither record, or an all-zero id.
  const Chain none = enrolments().Make();
  // Consuming a Join that left nothing behind counts as success.
  EXPECT_EQ(Message(store_->ConsumeJoin(none.enrollment_id, Now())), "ok");
  EXPECT_EQ(Message(store_->ConsumeJoin(Id{}, Now())), "Agent consumed Join rejected");
  // The same id was accepted two lines up, so the missing time is the cause.
  EXPECT_EQ(Message(store_->ConsumeJoin(none.enrollment_id, cspvault::WallTime{})),
            "Agent consumed Join rejected");
}

TEST_F(PreparedRecords, ConsumeJoinOfAChangedPairReportsTheGraphAndStillEndsTheClaim) {
  const Chain pair = enrolments().Make();
  SavePair(pair);
  Chain changed = pair;
  Flip(changed.upload.UploadHash);
  // Writes past the store's validation, which would refuse an upload with a wrong hash. The store
  // still holds its live claim from SavePair.
  PutUpload(changed);
  EXPECT_EQ(Message(store_->ConsumeJoin(pair.enrollment_id, Now())),
            "Agent prepared upload unavailable");
  // The claim must end even though the call failed, or this process could go on using a pair that
  // it has found changed.
  EXPECT_EQ(Message(store_->LoadPreparedRequest(pair.enrollment_id)),
            "Agent prepared request belongs to a consumed Join");
}

TEST_F(PreparedRecords, LiveRecordsLoad) {
  const Chain chain = enrolments().Make();
  SavePair(chain);
  auto request = store_->PreparedRequestBytes(chain.enrollment_id);
  ASSERT_TRUE(request) << Message(request);
  // PreparedRequestBytes returns the registration request inside the record, not the encoded
  // record itself.
  EXPECT_EQ(base::Bytes(request->begin(), request->end()),
            base::ToBytes(chain.request.RegistrationRequest));
  auto upload = store_->PreparedUploadBytes(chain.enrollment_id);
  ASSERT_TRUE(upload) << Message(upload);
  EXPECT_EQ(base::Bytes(upload->begin(), upload->end()), chain.run.upload_bytes);
}

TEST_F(PreparedRecords, RestartDeletesRequestsWithoutUploadAndKeepsPairs) {
  std::vector<Id> pairs;
  // Three requests without uploads, which recovery is expected to delete.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(store_->SavePreparedRequest(enrolments().Make().request, Now()));
  for (int i = 0; i < 2; ++i) {
    const Chain c = enrolments().Make();
    SavePair(c);
    pairs.push_back(c.enrollment_id);
  }
  Restart();
  auto deleted = store_->RecoverAfterProcessRestart(Now());
  ASSERT_TRUE(deleted) << Message(deleted);
  // The count covers the requests that stood alone; the two pairs are not part of it.
  EXPECT_EQ(*deleted, 3u);
  EXPECT_EQ(PreparedTombstones(), 0u);
  // The store returns its candidates sorted by enrolment id, while the chains were made in no such
  // order.
  std::sort(pairs.begin(), pairs.end());
  auto candidates = store_->PreparedRecoveryCandidates();
  ASSERT_TRUE(candidates) << Message(candidates);
  EXPECT_EQ(*candidates, pairs);
  EXPECT_EQ(Message(store_->RecoverAfterProcessRestart(cspvault::WallTime{})),
            "Agent restart recovery time required");
}

TEST_F(PreparedRecords, RestartWithMorePairsThanTheLimitDeletesNothing) {
  const Chain alone = enrolments().Make();
  PutRequest(alone);
  // One pair over the limit, written directly because the store's capacity check would stop
  // earlier.
  for (size_t i = 0; i < kPreparedCapacity + 1; ++i) PutPair(enrolments().Make());
  const uint64_t generation = vault_->Manifest().TransactionGeneration;
  Restart();
  // The inventory is judged before anything is deleted, so even the lone request, which would
  // otherwise go, survives the refusal.
  EXPECT_EQ(Message(store_->RecoverAfterProcessRestart(Now())),
            "Agent prepared recovery inventory rejected");
  EXPECT_TRUE(Has(preparedRequestID(alone.enrollment_id)));
  // Nothing was committed at all, not just nothing visible through the lone request.
  EXPECT_EQ(vault_->Manifest().TransactionGeneration, generation);
}

TEST_F(PreparedRecords, RecordsReadBackWithAnIndependentReader) {
  const Chain plain = enrolments().Make();
  const Chain routed = enrolments().Make(ChainOptions{.route_set = base::Bytes(300, 0x52)});
  SavePair(plain);
  SavePair(routed);
  auto hex = [](const Id& id) { return base::HexEncode(id); };
  // Each line gives purpose, record id and number of map members. The route set raises the upload
  // from 11 to 13 and leaves the request at 16, and the closing "ok" is the reader's own verdict.
  const std::set<std::string> expected = {
      "prepared-request " + hex(preparedRequestID(plain.enrollment_id)) + " 16",
      "prepared-upload " + hex(preparedUploadID(plain.enrollment_id)) + " 11",
      "prepared-request " + hex(preparedRequestID(routed.enrollment_id)) + " 16",
      "prepared-upload " + hex(preparedUploadID(routed.enrollment_id)) + " 13",
      "ok",
  };
  // Comparing whole sets means that an extra record fails the test just as a missing one does.
  EXPECT_EQ(ReadIndependently(), expected);
}

}  // namespace
}  // namespace cspagentvault
