// The catalog client over a real Link application client, after a real login, against the test
// Companion, with its cursor in a real vault.

#include "companion-e2ee/cspendpointclient/client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "companion-e2ee/cspapplication/logged_in_pair.h"
#include "companion-e2ee/cspapplication/payload.h"
#include "companion-e2ee/cspendpointcatalog/test_catalog.h"
#include "companion-e2ee/cspvault/store_fixture.h"
#include "streaming-worker/continuous/fake_wall_clock.h"
#include "testing/companion/application/application_companion.h"

namespace cspendpointclient {
namespace {

using companionapp::ApplicationCompanion;
using companionapp::ApplicationOptions;
using cspendpointcatalog::testing::Text;

// The fake clock starts here, in Unix milliseconds, so a deadline sent on the wire has one exact
// expected value instead of a range.
constexpr int64_t kStartMS = 1800000000000;

// What the tests compare of one received call, copied out of the parsed request. An unset deadline
// means that the call was sent without one.
struct SentCall {
  std::string request_id;
  std::string operation;
  std::string idempotency_key;
  std::optional<cspapplication::WireDeadline> deadline;
};

// Runs the Companion on a thread of its own and the client under test against it over a logged-in
// pair. A test that talks to the Companion calls Open first, passing the options that shape its
// answers. The vault behind the cursor is store_, and a test may put a second VaultClient over it
// to act as another writer or reader.
class EndpointCatalogClient : public cspvault::StoreFixture {
 protected:
  // A failed ASSERT leaves only this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE;
  // otherwise a test would go on with null members. The order counts: the serving thread is
  // launched before the application client starts, and the cursor needs the Companion's attachment
  // and boot.
  void Open(ApplicationOptions options = {}) {
    store_ = MustOpen();
    ASSERT_NE(store_, nullptr);
    pair_ = std::make_unique<cspapplication::testing::LoggedInPair>();
    ASSERT_TRUE(pair_->ok()) << pair_->failure();
    companion_ = std::make_unique<ApplicationCompanion>(pair_->companion_channel(),
                                                        pair_->companion_fd(), options, &wall_);
    serve_ = std::thread([this] {
      // Written on the serving thread and read only in TearDown after the join, so it needs no
      // lock.
      served_ = companion_->Serve();
      if (!served_) pair_->ShutdownCompanion();
    });
    auto app =
        cspapplication::Client::NewClient(pair_->TakeConnection(), pair_->TakeChannel(), &wall_);
    ASSERT_TRUE(app);
    app_ = std::move(*app);
    ASSERT_EQ(Text(app_->Start(base::Context::Background())), "ok");
    requester_ = std::make_unique<ApplicationRequester>(*app_);
    // The cursor is bound to the attachment and boot the Companion publishes under, so the events
    // it is sent belong to the catalog it follows.
    auto cursor = cspendpointcatalog::VaultClient::NewVaultClient(
        store_.get(), wall_.Now(), companion_->catalog_attachment(), companion_->catalog_boot());
    ASSERT_TRUE(cursor) << cursor.error().Message();
    cursor_ = std::move(*cursor);
    auto client = Client::New(requester_.get(), cursor_.get(), &wall_);
    ASSERT_TRUE(client);
    client_ = std::move(*client);
  }
  void TearDown() override {
    // Close goes before the join, since the thread lives for as long as Serve does. Both
    // conditions matter when Open stopped early or was not called: app_ is then null or the thread
    // was not started, and served_ keeps its initial Ok.
    if (app_) app_->Close();
    if (serve_.joinable()) serve_.join();
    EXPECT_EQ(Text(served_), "ok");
  }

  // The catalog calls the Companion received, in order.
  std::vector<SentCall> Calls() {
    std::vector<SentCall> calls;
    // A request that does not parse fails the test and is left out, which would shift the later
    // indexes; tests therefore assert the size before they index.
    for (const auto& request : companion_->requests()) {
      auto call = cspapplication::ParseCallRequest(request.Payload);
      EXPECT_TRUE(call);
      if (call) {
        calls.push_back({call->first.RequestID, call->first.Operation, call->first.IdempotencyKey,
                         call->first.Deadline});
      }
    }
    return calls;
  }

  // Half a minute after the fake now: 1800000000000 + 30000 gives 1800000030000.
  WallTime Deadline() { return wall_.Now() + std::chrono::seconds(30); }
  // Reads the follower's side through the cursor, not the Companion's, so it shows what the client
  // has applied.
  cspendpointcatalog::Snapshot Local() { return cursor_->Snapshot().value(); }
  base::Context ctx_;

  // Members are destroyed in reverse order, so client_ goes before the cursor and requester it
  // points to, and the clock and the store outlive the objects that were given their addresses.
  // Keep that in mind when adding or moving a member.
  continuous::FakeWallClock wall_{cspvault::TestTime(kStartMS)};
  std::unique_ptr<cspvault::Store> store_;
  std::unique_ptr<cspapplication::testing::LoggedInPair> pair_;
  std::unique_ptr<ApplicationCompanion> companion_;
  std::thread serve_;
  base::Status served_ = base::Ok();
  std::unique_ptr<cspapplication::Client> app_;
  std::unique_ptr<ApplicationRequester> requester_;
  std::unique_ptr<cspendpointcatalog::VaultClient> cursor_;
  std::unique_ptr<Client> client_;
};

// The whole good path: two published events, one snapshot, one confirmation with its
// acknowledgement, then a repeat that is answered from the vault.
TEST_F(EndpointCatalogClient, SnapshotConfirmAndAcknowledge) {
  ASSERT_NO_FATAL_FAILURE(Open());
  companion_->PublishEndpoint("companion", "available", "transport_restored");
  companion_->PublishEndpoint("mobile", "detached", "user_put_away");

  auto confirmation = client_->Snapshot(ctx_, "snapshot-1");
  ASSERT_EQ(Text(confirmation), "ok");
  const cspendpointcatalog::Snapshot local = Local();
  // Two events were published, so the watermark and the catalog version both stand at 2, with one
  // entry for each endpoint.
  EXPECT_EQ(local.HighWatermark, 2u);
  ASSERT_EQ(local.Entries.size(), 2u);
  EXPECT_EQ(local.Entries[1].Reason, "user_put_away");
  EXPECT_EQ(confirmation->CatalogVersion, 2u);
  EXPECT_EQ(confirmation->CatalogDigest, local.CatalogDigest);
  // The epoch follows from the attachment and the boot alone, so the test can work it out from
  // local values and compare it with what the Companion sent.
  const Epoch epoch =
      cspendpointcatalog::confirmationEpoch(local.AttachmentID, local.BootGeneration);
  EXPECT_EQ(confirmation->Epoch, epoch);

  auto result = client_->Confirm(ctx_, "confirm-1", Deadline(), *confirmation);
  ASSERT_EQ(Text(result), "ok");
  EXPECT_EQ(*result, (ConfirmResult{2, local.CatalogDigest,
                                    ApplicationCompanion::kChannelGeneration, true}));

  const std::vector<SentCall> calls = Calls();
  // Two client calls make three requests, because Confirm sends the confirmation and then its
  // acknowledgement.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].operation, "endpoint_catalog_snapshot");
  // The snapshot goes out with neither an idempotency key nor a deadline, while the confirmation
  // below carries both.
  EXPECT_TRUE(calls[0].idempotency_key.empty() && !calls[0].deadline);
  EXPECT_EQ(calls[1].operation, "endpoint_catalog_confirm");
  EXPECT_EQ(calls[1].idempotency_key,
            cspendpointcatalog::ConfirmationIdempotencyKey(local.AttachmentID, local.BootGeneration,
                                                           epoch, confirmation->Sequence));
  ASSERT_TRUE(calls[1].deadline);
  EXPECT_EQ(calls[1].deadline->Kind, "execute_by");
  EXPECT_EQ(calls[1].deadline->UnixMS, uint64_t{kStartMS + 30000});
  EXPECT_EQ(calls[2].operation, "endpoint_confirmation_ack");
  // The acknowledgement is a second request inside one Confirm, so it gets an id of its own,
  // derived from the id the caller passed.
  EXPECT_EQ(calls[2].request_id, endpointACKRequestID("confirm-1"));
  // Built from the same four values as the confirmation's key, but by another function.
  EXPECT_EQ(calls[2].idempotency_key,
            cspendpointcatalog::ConfirmationAckIdempotencyKey(
                local.AttachmentID, local.BootGeneration, epoch, confirmation->Sequence));
  EXPECT_TRUE(calls[2].idempotency_key.starts_with("epa1:"));

  // Confirmed and acknowledged: the stored answer, without a call.
  auto again = client_->Confirm(ctx_, "confirm-2", Deadline(), *confirmation);
  ASSERT_EQ(Text(again), "ok");
  // The new request id confirm-2 makes no difference: the stored result is returned whole, and the
  // count of calls stays at three.
  EXPECT_EQ(*again, *result);
  EXPECT_EQ(Calls().size(), 3u);
}

// Needs no Companion, so Open is not called and the fixture's members stay null; TearDown allows
// for that.
TEST_F(EndpointCatalogClient, TheAcknowledgementIdentifier) {
  std::ifstream in(std::string(TW_CSPENDPOINTCATALOG_TESTDATA) + "/catalog_values.json");
  // The expected id comes from a shared value file, so a change in the derivation shows up here
  // even if it is consistent within this code.
  const auto values = nlohmann::json::parse(in);
  EXPECT_EQ(endpointACKRequestID("confirm-1"),
            values["ack_request_id_confirm-1"].get<std::string>());
  // A short id, an ordinary one and one of 128 characters. The derived id has the same length for
  // all three, so a long caller id does not push it past what validRequestID accepts.
  for (const std::string& id :
       {std::string("a"), std::string("confirm-1"), std::string(128, 'Z')}) {
    const std::string ack = endpointACKRequestID(id);
    EXPECT_EQ(ack.size(), 68u);
    EXPECT_TRUE(cspapplication::validRequestID(ack)) << ack;
  }
}

// Follows five events in pages of at most two. The watermark goes 0, 2, 3, 5, and a confirmation
// arrives only once the follower has reached the head.
TEST_F(EndpointCatalogClient, PagesUntilTheCurrentCatalogAndItsConfirmation) {
  ApplicationOptions options;
  options.catalog_page_events = 2;
  ASSERT_NO_FATAL_FAILURE(Open(options));
  for (int i = 0; i < 5; ++i) {
    companion_->PublishEndpoint(i % 2 ? "mobile" : "companion", "available", "transport_restored");
  }
  // The values just outside the accepted range; 1 and 128 are both used with success below.
  for (int limit : {0, 129}) {
    EXPECT_EQ(Text(client_->Poll(ctx_, "poll-bad", limit)), "endpoint poll request rejected");
  }
  auto first = client_->Poll(ctx_, "poll-1", 128);
  ASSERT_EQ(Text(first), "ok");
  // The caller allows 128 events but the Companion's page holds two, so the smaller bound wins.
  // Three events are still to come: More is set and there is nothing to confirm yet.
  EXPECT_EQ(first->AppliedEvents, 2);
  EXPECT_TRUE(first->More);
  EXPECT_FALSE(first->Confirmation);
  ASSERT_EQ(Text(client_->Poll(ctx_, "poll-2", 1)), "ok");
  // Here the caller's limit of 1 is the smaller bound, which takes the watermark from 2 to 3.
  EXPECT_EQ(Local().HighWatermark, 3u);
  auto rest = client_->Poll(ctx_, "poll-3", 128);
  ASSERT_EQ(Text(rest), "ok");
  // Events 4 and 5 fill the last page exactly, and reaching the head is enough for a confirmation;
  // no further empty poll is needed.
  EXPECT_EQ(rest->AppliedEvents, 2);
  EXPECT_FALSE(rest->More || rest->SnapshotRequired);
  ASSERT_TRUE(rest->Confirmation);
  EXPECT_EQ(rest->Confirmation->CatalogVersion, 5u);
  EXPECT_EQ(rest->Confirmation->CatalogDigest, Local().CatalogDigest);
  EXPECT_EQ(Text(client_->Confirm(ctx_, "confirm-1", Deadline(), *rest->Confirmation)), "ok");
  // Once more at the head: an empty page with its confirmation.
  auto head = client_->Poll(ctx_, "poll-4", 128);
  ASSERT_EQ(Text(head), "ok");
  EXPECT_EQ(head->AppliedEvents, 0);
  EXPECT_TRUE(head->Confirmation);

  // The four answers, as sent, through JSON Schema in Python as well.
  ASSERT_EQ(Text(client_->Snapshot(ctx_, "snapshot-1")), "ok");
  nlohmann::json rows = nlohmann::json::array();
  const auto all_requests = companion_->requests();
  const auto all_answers = companion_->answers();
  // Requests and answers are paired by index below, so the two lists must be equally long.
  ASSERT_EQ(all_requests.size(), all_answers.size());
  for (size_t i = 0; i < all_requests.size(); ++i) {
    auto call = cspapplication::ParseCallRequest(all_requests[i].Payload);
    ASSERT_TRUE(call);
    // The schema definition is named after the operation, for example
    // endpoint_events_poll_completed.
    rows.push_back(
        {{"definition", call->first.Operation + "_completed"}, {"payload", all_answers[i]}});
  }
  const std::string path = dir_ / "answers.json";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before Python opens it.
  std::ofstream(path) << rows.dump();
  const std::string command = "/usr/bin/python3 " + std::string(TW_CSPENDPOINTCLIENT_SOURCE_DIR) +
                              "/testdata/check_answers.py " + TW_AGENTAPI_CONTRACT + " " + path;
  // Zero means that the script ran and exited with success; a missing interpreter fails the test
  // too.
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

// Asking for a snapshot is a successful poll, not an error: the caller learns of it from
// SnapshotRequired and has to fetch the snapshot itself.
TEST_F(EndpointCatalogClient, APollThatAsksForASnapshotAppliesNothing) {
  ApplicationOptions options;
  options.catalog_snapshot_required = true;
  ASSERT_NO_FATAL_FAILURE(Open(options));
  companion_->PublishEndpoint("companion", "available", "transport_restored");
  auto result = client_->Poll(ctx_, "poll-1", 64);
  ASSERT_EQ(Text(result), "ok");
  EXPECT_TRUE(result->SnapshotRequired);
  EXPECT_EQ(result->AppliedEvents, 0);
  EXPECT_FALSE(result->Confirmation);
  // The one published event was not applied, so the follower is still at its start.
  EXPECT_EQ(Local().HighWatermark, 0u);
  // The snapshot it asks for brings the follower to the Companion's catalog.
  ASSERT_EQ(Text(client_->Snapshot(ctx_, "snapshot-1")), "ok");
  EXPECT_EQ(Local().HighWatermark, 1u);
}

// The snapshot must only replace the state it was requested from. The answer is held back while a
// second writer moves the vault from 0 to 1, and storing it must then fail.
TEST_F(EndpointCatalogClient, ASnapshotFetchedWhileAnotherWriterMovedOnIsRefused) {
  ApplicationOptions options;
  options.hold = true;
  ASSERT_NO_FATAL_FAILURE(Open(options));
  companion_->PublishEndpoint("companion", "available", "transport_restored");
  companion_->PublishEndpoint("mobile", "detached", "user_put_away");
  // Starts as a failure, so a thread that did not set it cannot pass for a success. It is read
  // only after the join.
  base::Result<Confirmation> fetched = base::Fail("not run");
  std::thread snapshot([&] { fetched = client_->Snapshot(ctx_, "snapshot-1"); });
  // The other writer must wait until the request is out. If it applied its event sooner, the
  // client could start from watermark 1 and there would be no conflict to detect.
  companion_->WaitForHeld(1);
  // Another user of the vault applies the first event while the answer is on its way.
  cspendpointcatalog::testing::Publisher replay(companion_->catalog_attachment(),
                                                companion_->catalog_boot());
  auto other = cspendpointcatalog::VaultClient::NewVaultClient(
      store_.get(), wall_.Now(), companion_->catalog_attachment(), companion_->catalog_boot());
  ASSERT_TRUE(other);
  // A publisher with the same attachment and boot produces the Companion's first event again, so
  // the vault accepts it as the next one.
  ASSERT_EQ(Text((*other)->Apply(replay.Publish("companion", "available", "transport_restored"))),
            "ok");
  ASSERT_EQ(Text(companion_->AnswerHeld()), "ok");
  snapshot.join();
  EXPECT_EQ(Text(fetched), "endpoint catalog snapshot CAS rejected");
  // The refused snapshot would have brought the watermark to 2; the other writer's 1 stands.
  EXPECT_EQ(Local().HighWatermark, 1u);
}

// The error text asks for a snapshot, and it comes from the follower that applies the events; the
// poll passes it on unchanged.
TEST_F(EndpointCatalogClient, AGapIsTheFollowersError) {
  ApplicationOptions options;
  options.catalog_gap = true;
  ASSERT_NO_FATAL_FAILURE(Open(options));
  companion_->PublishEndpoint("companion", "available", "transport_restored");
  companion_->PublishEndpoint("mobile", "available", "transport_restored");
  EXPECT_EQ(Text(client_->Poll(ctx_, "poll-1", 64)), "endpoint catalog snapshot required");
  // Nothing from the page with the gap was applied.
  EXPECT_EQ(Local().HighWatermark, 0u);
}

// A page is not applied as a whole. Events go in one by one, so what came before the bad event
// stays, and a caller must not take a failed poll to mean an unchanged catalog.
TEST_F(EndpointCatalogClient, AnEventOfAnotherBootFailsAfterTheFirstTwoWereApplied) {
  ApplicationOptions options;
  options.catalog_foreign_third = true;
  ASSERT_NO_FATAL_FAILURE(Open(options));
  for (int i = 0; i < 4; ++i) {
    companion_->PublishEndpoint("companion", i % 2 ? "degraded" : "available", "transport_lost");
  }
  EXPECT_EQ(Text(client_->Poll(ctx_, "poll-1", 64)), "endpoint poll event binding rejected");
  // Durably: another user of the vault sees them.
  auto other = cspendpointcatalog::VaultClient::NewVaultClient(
      store_.get(), wall_.Now(), companion_->catalog_attachment(), companion_->catalog_boot());
  ASSERT_TRUE(other);
  // Two of the four events came before the foreign one, hence 2.
  EXPECT_EQ((*other)->Snapshot().value().HighWatermark, 2u);
}

// Confirming has two durable steps, confirmed and then acknowledged. A failure between them is
// picked up at the second, without confirming again.
TEST_F(EndpointCatalogClient, AfterALostAcknowledgementOnlyTheAcknowledgementIsSentAgain) {
  ApplicationOptions options;
  options.catalog_lose_first_ack = true;
  ASSERT_NO_FATAL_FAILURE(Open(options));
  companion_->PublishEndpoint("companion", "available", "transport_restored");
  auto confirmation = client_->Snapshot(ctx_, "snapshot-1");
  ASSERT_EQ(Text(confirmation), "ok");
  // Confirm reports a failure although the confirmation itself is already recorded, as the
  // progress below shows.
  EXPECT_EQ(Text(client_->Confirm(ctx_, "confirm-1", Deadline(), *confirmation)),
            "endpoint confirmation acknowledgement failed");
  auto progress = cursor_->ConfirmationProgress(confirmation->Epoch, confirmation->Sequence);
  ASSERT_TRUE(progress);
  EXPECT_TRUE(progress->Confirmed);
  EXPECT_FALSE(progress->Acknowledged);

  auto result = client_->Confirm(ctx_, "confirm-2", Deadline(), *confirmation);
  ASSERT_EQ(Text(result), "ok");
  // An acknowledgement's answer carries no channel generation, so this value was kept from the
  // first Confirm.
  EXPECT_EQ(result->ChannelGeneration, ApplicationCompanion::kChannelGeneration);
  const std::vector<SentCall> calls = Calls();
  // Snapshot, confirmation, lost acknowledgement, second acknowledgement: four calls, with no
  // second confirmation among them.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[3].operation, "endpoint_confirmation_ack");
  EXPECT_EQ(calls[3].request_id, endpointACKRequestID("confirm-2"));
  // The request id is new but the key is the same, which marks both as the same acknowledgement.
  EXPECT_EQ(calls[3].idempotency_key, calls[2].idempotency_key);
  EXPECT_TRUE(
      cursor_->ConfirmationProgress(confirmation->Epoch, confirmation->Sequence)->Acknowledged);
}

// The Companion answers the confirmation, but the client declines to record it, so the same
// confirmation remains open.
TEST_F(EndpointCatalogClient, AMobileNotReadyToDetachIsNotRecorded) {
  ApplicationOptions options;
  options.catalog_mobile_not_ready = true;
  ASSERT_NO_FATAL_FAILURE(Open(options));
  companion_->PublishEndpoint("companion", "available", "transport_restored");
  auto confirmation = client_->Snapshot(ctx_, "snapshot-1");
  ASSERT_EQ(Text(confirmation), "ok");
  EXPECT_EQ(Text(client_->Confirm(ctx_, "confirm-1", Deadline(), *confirmation)),
            "endpoint client confirmation commit rejected");
  EXPECT_FALSE(
      cursor_->ConfirmationProgress(confirmation->Epoch, confirmation->Sequence)->Confirmed);
  // The snapshot and the confirmation; no acknowledgement follows an answer that was not recorded.
  EXPECT_EQ(Calls().size(), 2u);
}

// Three refusals made from local knowledge alone: the deadline, the state of the catalog, and a
// confirmation that does not match it.
TEST_F(EndpointCatalogClient, ConfirmRefusesBeforeAnyCall) {
  ASSERT_NO_FATAL_FAILURE(Open());
  companion_->PublishEndpoint("companion", "degraded", "background_restricted");
  auto confirmation = client_->Snapshot(ctx_, "snapshot-1");
  ASSERT_EQ(Text(confirmation), "ok");
  // A deadline equal to now already counts as past.
  EXPECT_EQ(Text(client_->Confirm(ctx_, "confirm-1", wall_.Now(), *confirmation)),
            "endpoint confirmation request rejected");
  // The request is well formed this time, but the companion endpoint is degraded, unlike in the
  // tests where the confirmation goes through.
  EXPECT_EQ(Text(client_->Confirm(ctx_, "confirm-1", Deadline(), *confirmation)),
            "endpoint confirmation local catalog rejected");
  Confirmation other = *confirmation;
  // One event puts the vault at version 1, so this copy names version 2.
  other.CatalogVersion += 1;
  EXPECT_EQ(Text(client_->Confirm(ctx_, "confirm-1", Deadline(), other)),
            "endpoint confirmation local catalog rejected");
  // Only the snapshot reached the Companion.
  EXPECT_EQ(Calls().size(), 1u);
}

}  // namespace
}  // namespace cspendpointclient
