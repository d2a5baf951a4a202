// The catalog's records, digests and the in-memory follower.

#include "companion-e2ee/cspendpointcatalog/catalog.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "companion-e2ee/cspendpointcatalog/test_catalog.h"
#include "companion-e2ee/cspendpointcatalog/vault.h"

namespace cspendpointcatalog {
namespace {

using testing::Publisher;
using testing::TestAttachment;
using testing::TestBoot;

using testing::Text;

// Loads expected values produced by a separate Python implementation, so the C++ code is not
// checked against itself. The parser throws if the file cannot be read, which fails the test.
nlohmann::json PythonValues() {
  std::ifstream in(std::string(TW_CSPENDPOINTCATALOG_TESTDATA) + "/catalog_values.json");
  return nlohmann::json::parse(in);
}

// A follower before its first event: cursor and version 0, no entries, and the digest of the empty
// catalog. The value() call needs an attachment and boot that are not all zero, as catalogDigest
// refuses those.
Client::State Fresh(const AttachmentID& attachment, const BootGeneration& boot) {
  return Client::State{.attachment = attachment,
                       .boot = boot,
                       .digest = catalogDigest(0, {}, attachment, boot).value()};
}

TEST(EndpointCatalog, DigestsEpochAndKeysEqualThoseComputedInPython) {
  const nlohmann::json values = PythonValues();
  const AttachmentID attachment = TestAttachment(0x01);
  const BootGeneration boot = TestBoot(0x02);

  auto empty = catalogBodyBytes(0, {}, attachment, boot);
  ASSERT_TRUE(empty);
  // The size follows from the CBOR form: 1 byte of map header, 24 for the domain, 35 for the
  // attachment, 18 for the boot, 2 for version 0 and 2 for the null entries.
  EXPECT_EQ(empty->size(), 82u);
  EXPECT_EQ(base::HexEncode(*empty), values["empty_body"].get<std::string>());
  EXPECT_EQ(base::HexEncode(catalogDigest(0, {}, attachment, boot).value()),
            values["empty_digest"].get<std::string>());

  Publisher publisher(attachment, boot);
  publisher.Publish("companion", "available", "transport_restored");
  const Event event = publisher.Publish("mobile", "detached", "user_put_away");
  // The second event announces the catalog with both endpoints at version 2, which is what the
  // Python digest covers.
  EXPECT_EQ(base::HexEncode(event.Body.CatalogDigest),
            values["two_entry_digest"].get<std::string>());
  EXPECT_EQ(base::HexEncode(event.Digest), values["event_digest"].get<std::string>());

  const Epoch epoch = confirmationEpoch(attachment, boot);
  EXPECT_EQ(base::HexEncode(epoch), values["epoch"].get<std::string>());
  // Both keys are built from the same attachment, boot, epoch and sequence 7, so comparing each
  // with its own fixed value also shows if the two functions were mixed up.
  const std::string confirm = ConfirmationIdempotencyKey(attachment, boot, epoch, 7);
  const std::string ack = ConfirmationAckIdempotencyKey(attachment, boot, epoch, 7);
  EXPECT_EQ(confirm.size(), 69u);
  EXPECT_EQ(confirm, values["confirmation_key_seq7"].get<std::string>());
  EXPECT_EQ(ack, values["ack_key_seq7"].get<std::string>());
}

TEST(EndpointCatalog, EndpointNames) {
  // 64 bytes is the longest accepted name; the refused list below adds one more byte.
  const std::string longest(64, 'a');
  for (const std::string& name :
       {std::string("mobile"), std::string("a"), longest, std::string("edge_1-b")}) {
    EXPECT_TRUE(validEndpointName(name)) << name;
  }
  for (const std::string& name :
       {std::string(), longest + "a", std::string("Mobile"), std::string("mo bile"),
        std::string("m\xc3\xb6"), std::string("a.b")}) {
    EXPECT_FALSE(validEndpointName(name)) << name;
  }
}

TEST(EndpointCatalog, EventBodyBounds) {
  Publisher publisher(TestAttachment(), TestBoot());
  // The publisher supplies a body that passes, checked first, so a refusal below comes from the
  // one change made to it.
  const EventBody good = publisher.Publish("mobile", "detached", "revoked").Body;
  ASSERT_EQ(Text(validateEventBody(good)), "ok");
  struct Case {
    const char* name;
    std::function<void(EventBody&)> change;
  };
  const Case cases[] = {
      {"emitted at 0", [](EventBody& b) { b.EmittedAtUnixMS = 0; }},
      {"version 0 after the largest",
       [](EventBody& b) {
         // The unsigned difference 0 - (2^64 - 1) wraps to 1, so a check on the step alone would
         // take this for the next version.
         b.CatalogVersion = 0;
         b.PreviousCatalogVersion = std::numeric_limits<uint64_t>::max();
       }},
      {"version jumps by two",
       [](EventBody& b) { b.CatalogVersion = b.PreviousCatalogVersion + 2; }},
      {"unknown state", [](EventBody& b) { b.State = "gone"; }},
      {"zero boot", [](EventBody& b) { b.BootGeneration = {}; }},
      {"sequence 0", [](EventBody& b) { b.Sequence = 0; }},
  };
  for (const Case& c : cases) {
    EventBody body = good;
    c.change(body);
    EXPECT_EQ(Text(validateEventBody(body)), "endpoint availability event body rejected") << c.name;
    // An invalid body has no digest of its own, so the good body's is attached. validateEvent
    // reports the digest error whichever of the two is at fault.
    EXPECT_EQ(Text(validateEvent(Event{body, digestEvent(good).value()})),
              "endpoint availability event digest rejected")
        << c.name;
  }
}

// One follower after `applied` events of a publisher, then one step; a refused step leaves the
// follower exactly as it was.
TEST(EndpointCatalog, FollowerEdgeCases) {
  struct Case {
    const char* name;
    int applied;
    // The step receives the follower, the publisher that has already issued the applied events,
    // and those events, so it can replay an old one or publish the next.
    std::function<base::Status(Client&, Publisher&, const std::vector<Event>&)> step;
    std::string want;
  };
  const auto other_boot = TestBoot(0x09);
  const Case cases[] = {
      {"replay of the last event", 3,
       [](Client& c, Publisher&, const auto& events) { return c.Apply(events[2]); }, "ok"},
      {"replay inside the window with another digest", 3,
       [](Client& c, Publisher&, const auto& events) {
         Event changed = events[1];
         changed.Body.EmittedAtUnixMS += 1;
         // The digest is recomputed so that the event is valid in itself and reaches the
         // comparison with the remembered digest.
         changed.Digest = digestEvent(changed.Body).value();
         return c.Apply(changed);
       },
       "endpoint availability event replay conflict"},
      {"the first of 513 has left the window", 513,
       [](Client& c, Publisher&, const auto& events) { return c.Apply(events[0]); },
       "endpoint availability event replay conflict"},
      {"the second of 513 is still in it", 513,
       [](Client& c, Publisher&, const auto& events) { return c.Apply(events[1]); }, "ok"},
      {"a gap", 2,
       [](Client& c, Publisher& p, const auto&) {
         // This third event is published but withheld, so the follower at cursor 2 is handed
         // sequence 4.
         p.Publish("mobile", "available", "transport_restored");
         return c.Apply(p.Publish("mobile", "degraded", "transport_lost"));
       },
       "endpoint catalog snapshot required"},
      {"previous version unequal", 2,
       [](Client& c, Publisher& p, const auto&) {
         Event e = p.Publish("mobile", "available", "transport_restored");
         // Both versions move together to keep the step of one, so the body still validates. The
         // sequence, 3, is right; previous version 3 against the follower's 2 is what fails.
         e.Body.PreviousCatalogVersion += 1;
         e.Body.CatalogVersion += 1;
         e.Digest = digestEvent(e.Body).value();
         return c.Apply(e);
       },
       "endpoint catalog snapshot required"},
      {"the 65th name", 64,
       [](Client& c, Publisher& p, const auto&) {
         // The event is valid and next in sequence, but it would give the follower's catalog 65
         // entries, for which catalogDigest returns an error.
         return c.Apply(p.Publish("endpoint-64", "available", "transport_restored"));
       },
       "endpoint catalog digest rejected"},
      {"another boot", 1,
       [other_boot](Client& c, Publisher& p, const auto&) {
         // The attachment is the same, and one event is published first so that the next has
         // sequence 2, just what the follower at cursor 1 expects. The boot is the remaining
         // reason to refuse.
         Publisher other(p.attachment(), other_boot);
         other.Publish("x", "available", "revoked");
         return c.Apply(other.Publish("companion", "available", "revoked"));
       },
       "endpoint availability event binding rejected"},
      {"a digest that is not the body's", 1,
       [](Client& c, Publisher& p, const auto&) {
         Event e = p.Publish("mobile", "available", "transport_restored");
         // Apply reports a failed event digest as a binding error, not with validateEvent's own
         // message.
         e.Digest[0] ^= 1;
         return c.Apply(e);
       },
       "endpoint availability event binding rejected"},
      {"a snapshot out of order", 2,
       [](Client& c, Publisher& p, const auto&) {
         auto s = p.Snapshot();
         // The snapshot's digest is not recomputed. The order check runs before the digest check,
         // so the expected error is the CAS one.
         std::swap(s.Entries[0], s.Entries[1]);
         return c.ApplySnapshot(2, s);
       },
       "endpoint catalog snapshot CAS rejected"},
      {"a snapshot naming one endpoint twice", 2,
       [](Client& c, Publisher& p, const auto&) {
         auto s = p.Snapshot();
         s.Entries[1] = s.Entries[0];
         return c.ApplySnapshot(2, s);
       },
       "endpoint catalog snapshot CAS rejected"},
      {"a watermark unequal to the version", 2,
       [](Client& c, Publisher& p, const auto&) {
         auto s = p.Snapshot();
         // Watermark 3 with version 2: the two must be equal because every event raises both by
         // one.
         s.HighWatermark += 1;
         return c.ApplySnapshot(2, s);
       },
       "endpoint catalog snapshot CAS rejected"},
      {"a stale expected cursor", 2,
       [](Client& c, Publisher& p, const auto&) { return c.ApplySnapshot(1, p.Snapshot()); },
       "endpoint catalog snapshot CAS rejected"},
      {"a snapshot with another digest", 2,
       [](Client& c, Publisher& p, const auto&) {
         auto s = p.Snapshot();
         // Everything before the digest comparison still holds, so this is the case that reaches
         // it.
         s.CatalogDigest[0] ^= 1;
         return c.ApplySnapshot(2, s);
       },
       "endpoint catalog snapshot digest rejected"},
  };
  for (const Case& c : cases) {
    Publisher publisher(TestAttachment(), TestBoot());
    Client client(Fresh(publisher.attachment(), publisher.boot()));
    std::vector<Event> events;
    for (int i = 0; i < c.applied; ++i) {
      // Long runs come back to the same 64 names.
      const std::string name = i == 0   ? std::string("companion")
                               : i == 1 ? std::string("mobile")
                                        : "endpoint-" + std::to_string(2 + (i - 2) % 62);
      // The names are companion, mobile and endpoint-2 to endpoint-63, which fills the catalog at
      // 64. Event index 64 comes back to endpoint-2, so a run of 513 stays within the limit.
      events.push_back(publisher.Publish(name, "available", "transport_restored"));
      ASSERT_EQ(Text(client.Apply(events.back())), "ok") << c.name << " event " << i;
    }
    // Taken after the setup events and before the step, so the comparisons below concern the step
    // alone. They hold for accepted replays too, which must not alter anything.
    const Snapshot before = client.Snapshot();
    const auto window = client.ReplayWindow();
    // After 513 events the window holds 512, sequences 2 to 513, which the two replay cases above
    // depend on.
    EXPECT_EQ(window.size(), std::min<size_t>(c.applied, kReplayWindow)) << c.name;
    EXPECT_EQ(Text(c.step(client, publisher, events)), c.want) << c.name;
    EXPECT_EQ(client.Snapshot(), before) << c.name;
    EXPECT_EQ(client.ReplayWindow(), window) << c.name;
  }
}

TEST(EndpointCatalog, ASnapshotReplacesTheStateAndEmptiesTheWindow) {
  Publisher publisher(TestAttachment(), TestBoot());
  Client client(Fresh(publisher.attachment(), publisher.boot()));
  ASSERT_EQ(Text(client.Apply(publisher.Publish("companion", "available", "revoked"))), "ok");
  // These two events are never applied, so the publisher is at 3 while the follower is still at 1.
  publisher.Publish("mobile", "detached", "user_put_away");
  publisher.Publish("companion", "degraded", "background_restricted");
  // The expected cursor is the follower's own position, 1, not the snapshot's.
  ASSERT_EQ(Text(client.ApplySnapshot(1, publisher.Snapshot())), "ok");
  EXPECT_EQ(client.Snapshot(), publisher.Snapshot());
  EXPECT_TRUE(client.ReplayWindow().empty());
  // The same snapshot again is accepted; a replay of an event before it is a conflict.
  EXPECT_EQ(Text(client.ApplySnapshot(3, publisher.Snapshot())), "ok");
  // A second publisher issues a sequence 1 event again. The follower is at 3 with an empty window,
  // so there is no remembered digest to accept it by.
  Publisher again(TestAttachment(), TestBoot());
  EXPECT_EQ(Text(client.Apply(again.Publish("companion", "available", "revoked"))),
            "endpoint availability event replay conflict");
  // Events go on from the snapshot.
  EXPECT_EQ(Text(client.Apply(publisher.Publish("mobile", "available", "transport_restored"))),
            "ok");
  // The last event updated mobile, which the snapshot already contained, so the number of entries
  // stays at two.
  EXPECT_EQ(client.Snapshot().Entries.size(), 2u);
}

}  // namespace
}  // namespace cspendpointcatalog
