/*
 * Checks the wire's protocol without a network: offers and their repetition, manifest pages,
 * fetches, calls and events. Most tests use a Fixture, in which a ScriptedPeer records what the
 * wire sends and the test feeds the replies to Receive by hand, while a fake clock drives the
 * offer retries. Blocking calls such as Fetch and Call run in a thread of their own; the test
 * awaits their packet, answers with its identifier, and joins the thread before it reads the
 * result. The last test joins two real wires through Link queues.
 */
#include "stream-tools/internal/filetransfer/wire.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/primitives/hash.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "streaming-worker/continuous/fake_clock.h"

namespace filetransfer {
namespace {

// Both identifiers have the 32-digit hexadecimal form that the fixture's `new_id` produces, and
// neither can be mistaken for one of its small counted values.
const std::string kItem(32, 'a');
const std::string kTop(32, 'f');

// Records what a wire sends; a test plays the other end by hand.
class ScriptedPeer final : public WireTransport {
 public:
  // Called from whichever thread the wire sends on, hence the lock. A packet that does not decode
  // is kept under a kind of its own, so it still counts in Count.
  base::Status Send(std::string_view text) override {
    std::lock_guard lock(mu_);
    base::Result<WirePacket> packet = DecodePacket(text);
    sent_.push_back(packet ? *packet : WirePacket{.kind = "undecodable"});
    cv_.notify_all();
    return base::Ok();
  }
  base::Status SendBinary(base::ByteSpan) override { return base::Ok(); }
  // Reporting an empty buffer, together with a WaitBuffered that returns at once, means that the
  // wire never has to hold back against this peer.
  uint64_t BufferedAmount() override { return 0; }
  void WaitBuffered(const base::Context&, uint64_t) override {}

  // Returns copies, so the caller can inspect them while the wire goes on sending.
  std::vector<WirePacket> Sent(std::string_view kind) {
    std::lock_guard lock(mu_);
    std::vector<WirePacket> out;
    for (const WirePacket& p : sent_) {
      if (p.kind == kind) out.push_back(p);
    }
    return out;
  }
  // Counts packets of every kind, so tests compare it with an earlier value instead of an absolute
  // number.
  size_t Count() {
    std::lock_guard lock(mu_);
    return sent_.size();
  }
  // Waits until `count` packets of `kind` have been sent and returns the last one.
  WirePacket Await(std::string_view kind, size_t count = 1) {
    // `count` has to be at least 1, since with 0 the wait could end with no packet to return. It
    // counts from the start of the record, so a second request is awaited with 2.
    std::unique_lock lock(mu_);
    const WirePacket* found = nullptr;
    // The whole record is searched anew at each wake-up, because `found` points into a vector that
    // may have moved its elements while the lock was released. The copy is made before the lock is
    // given up.
    cv_.wait(lock, [&] {
      size_t seen = 0;
      for (const WirePacket& p : sent_) {
        if (p.kind == kind) {
          found = &p;
          ++seen;
        }
      }
      return seen >= count;
    });
    return *found;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<WirePacket> sent_;
};

// An offer source with a fixed manifest and payload. It notes the paths to skip but does not apply
// them: payload and entry count stay the same, and a test checks the paths through `skipped`.
class FixedSource final : public OfferSource {
 public:
  FixedSource(ClipboardOffer offer, std::vector<ManifestEntry> manifest, std::string payload)
      : offer_(std::move(offer)), manifest_(std::move(manifest)), payload_(std::move(payload)) {}
  const ClipboardOffer& Offer() const override { return offer_; }
  base::Result<ManifestPage> Manifest(const std::string& id, int64_t offset,
                                      int64_t limit) const override {
    return BuildManifestPage(id, manifest_, offset, limit);
  }
  base::Result<int64_t> WritePayload(const base::Context&, const std::string&,
                                     const std::vector<std::string>& skip,
                                     const PayloadSink& sink) const override {
    // Held while the sink runs, so a sink must not call `skipped`, which takes the same mutex.
    std::lock_guard lock(mu_);
    skipped_ = skip;
    const std::string_view text = payload_;
    TW_RETURN_IF_ERROR(
        sink(base::ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
    // This count comes out at the fetching end as `entries` of the result.
    return static_cast<int64_t>(manifest_.size());
  }
  std::vector<std::string> skipped() const {
    std::lock_guard lock(mu_);
    return skipped_;
  }

 private:
  ClipboardOffer offer_;
  std::vector<ManifestEntry> manifest_;
  std::string payload_;
  mutable std::mutex mu_;
  mutable std::vector<std::string> skipped_;
};

// The size of 3 is not what the fetches deliver: they succeed with 2, 64 or 614,400 bytes, so the
// wire does not hold the totals against the offer.
ClipboardOffer ItemOffer(const std::string& id = kItem) {
  return ClipboardOffer{.id = id, .name = "a.txt", .size = 3, .filtered_fetch = true};
}

// Builds the greeting by which the peer states its abilities; each flag switches the behaviour
// that one of the tests is about.
std::string Hello(bool offer_ack, bool request_ids = true, bool binary_read = false) {
  return EncodePacket(WirePacket{.kind = "hello",
                                 .enabled = true,
                                 .offer_ack = offer_ack,
                                 .binary_rpc_read = binary_read,
                                 .request_ids = request_ids});
}

struct Fixture {
  std::shared_ptr<ScriptedPeer> peer = std::make_shared<ScriptedPeer>();
  std::shared_ptr<continuous::FakeClock> clock = std::make_shared<continuous::FakeClock>();
  int ids = 0;
  // Declared last so that it is destroyed first: its `new_id` function reaches `ids` through the
  // fixture's own address. For the same reason a Fixture must stay where it was built.
  std::unique_ptr<Wire> wire;

  Fixture() {
    wire = std::make_unique<Wire>(base::Context::Background(), peer, nullptr,
                                  Wire::Options{.clock = clock, .new_id = [this] {
                                                  char id[33];
                                                  // 32 digits and the terminating zero fill the 33
                                                  // bytes; the first identifier is 31 zeros and a 1.
                                                  snprintf(id, sizeof id, "%032x", ++ids);
                                                  return base::Result<std::string>(id);
                                                }});
    wire->SetEnabled(true);
  }
  // Returns once `tasks` retry tasks wait for their next beat.
  void AwaitRetries(size_t tasks) {
    // A task has to be waiting before the clock moves, or it would set its timer after the advance
    // and miss the beat. Tests therefore call this before their first Beat.
    ASSERT_TRUE(
        clock->WaitForPending(std::vector<std::chrono::nanoseconds>(tasks, kOfferRetryPeriod)));
  }
  // One beat: returns once `left` of the retry tasks have sent again and wait once more, and the
  // others have stopped.
  void Beat(size_t left) {
    clock->Advance(kOfferRetryPeriod);
    AwaitRetries(left);
  }
  void RemoteOffers(ClipboardOffer offer) {
    wire->Receive(EncodePacket(WirePacket{.kind = "offer", .id = offer.id, .offer = offer}));
  }
};

// The peer's greeting decides whether an offer is repeated. With acknowledgement there is the
// first sending and one for each of two beats, 3 in all; without it the task still keeps its beat
// but sends nothing more, which leaves 1.
TEST(WireOfferTest, RepeatedOnlyToAnEndThatAcknowledges) {
  for (bool acks : {false, true}) {
    Fixture f;
    f.wire->Receive(Hello(acks));
    auto source = std::make_shared<FixedSource>(ItemOffer(), std::vector<ManifestEntry>{}, "");
    ASSERT_TRUE(f.wire->Offer(source));
    f.AwaitRetries(1);
    f.Beat(1);
    f.Beat(1);
    EXPECT_EQ(f.peer->Sent("offer").size(), acks ? 3u : 1u) << acks;
    f.wire->Receive(EncodePacket(WirePacket{.kind = "offer-ack", .id = kItem}));
    f.Beat(0);  // acknowledged: the task stops without sending, which the close waits for
    f.wire->Close();
    EXPECT_EQ(f.peer->Sent("offer").size(), acks ? 3u : 1u);
    const WirePacket sent = f.peer->Sent("offer").front();
    EXPECT_TRUE(sent.request_ids);
    EXPECT_EQ(sent.offer, ItemOffer());
  }
}

TEST(WireOfferTest, ReplacedOfferStopsTheOldRetryAndRefusals) {
  Fixture f;
  f.wire->Receive(Hello(true));
  auto first = std::make_shared<FixedSource>(ItemOffer(), std::vector<ManifestEntry>{}, "");
  auto second = std::make_shared<FixedSource>(ItemOffer(kTop), std::vector<ManifestEntry>{}, "");
  ASSERT_TRUE(f.wire->Offer(first));
  ASSERT_TRUE(f.wire->Offer(second));
  f.AwaitRetries(2);
  f.Beat(1);  // the old offer's task stops, the new one sends again
  // The first offer, the second offer, and the second one's repetition on the beat; the replaced
  // offer is not repeated.
  EXPECT_EQ(f.peer->Sent("offer").size(), 3u);
  EXPECT_EQ(f.peer->Sent("offer").back().id, kTop);
  EXPECT_EQ(f.wire->LocalOffer()->id, kTop);

  EXPECT_EQ(f.wire->Offer(nullptr).error().Message(), "nil file source");
  // Switching sharing off also withdraws the offer that was standing, as the last check shows.
  f.wire->SetEnabled(false);
  EXPECT_EQ(f.wire->Offer(first).error().Message(), "file sharing disabled or channel closed");
  EXPECT_FALSE(f.wire->LocalOffer());
}

TEST(WireOfferTest, ReceivedOffersAreAcknowledgedAndValidated) {
  Fixture f;
  f.RemoteOffers(ItemOffer());
  EXPECT_EQ(f.peer->Sent("offer-ack").at(0).id, kItem);
  EXPECT_EQ(f.wire->RemoteOffer(), ItemOffer());
  ClipboardOffer bad = ItemOffer();
  bad.name = "..";
  // An invalid offer is more than ignored: it also removes the valid one received before, so
  // nothing stale can be fetched.
  f.RemoteOffers(bad);
  EXPECT_FALSE(f.wire->RemoteOffer());
}

// Pages are bounded twice, by the number of entries (a limit from 1 to 16) and by the size of
// their JSON; `next` is the offset at which the following page begins.
TEST(ManifestPageTest, Bounds) {
  std::vector<ManifestEntry> small(40, ManifestEntry{.path = "f"});
  ManifestPage page = *BuildManifestPage(kItem, small, 0, 16);
  EXPECT_EQ(page.entries.size(), 16u);
  EXPECT_EQ(page.next, 16);
  EXPECT_EQ(page.total, 40);
  page = *BuildManifestPage(kItem, small, 32, 16);
  EXPECT_EQ(page.entries.size(), 8u);
  // An offset equal to the total is a valid, empty last page whose `next` stays at 40; one
  // further, 41, is an error.
  page = *BuildManifestPage(kItem, small, 40, 16);
  EXPECT_TRUE(page.entries.empty());
  EXPECT_EQ(page.next, 40);
  EXPECT_EQ(BuildManifestPage(kItem, small, 41, 16).error().Message(),
            "unknown or expired file offer");
  for (auto [offset, limit] : {std::pair{-1, 16}, {0, 0}, {0, 17}}) {
    EXPECT_EQ(BuildManifestPage(kItem, small, offset, limit).error().Message(),
              "invalid manifest request");
  }
  // Entries of 4,000 bytes: a page holds three of them under 16,384 bytes.
  std::vector<ManifestEntry> large(10, ManifestEntry{.path = std::string(4000, 'x')});
  page = *BuildManifestPage(kItem, large, 0, 16);
  // Four paths alone take 16,000 bytes, and the JSON around them carries the page past the bound,
  // so the fourth entry is left for the next page.
  EXPECT_EQ(page.entries.size(), 3u);
  EXPECT_LE(ManifestPageJson(page).size(), kManifestPageBytes);
  // An entry that does not fit even on a page of its own is an error. An empty page instead would
  // leave `next` at the same offset, and a reader would ask for it forever.
  large[0].path = std::string(16384, 'y');
  EXPECT_EQ(BuildManifestPage(kItem, large, 0, 16).error().Message(),
            "file name or metadata exceeds manifest message limit");
}

TEST(WireManifestTest, OnlyForTheCurrentOffer) {
  Fixture f;
  EXPECT_EQ(f.wire->LocalManifest(kItem, 0, 16).error().Message(),
            "file offer no longer available");
  ASSERT_TRUE(f.wire->Offer(
      std::make_shared<FixedSource>(ItemOffer(), std::vector<ManifestEntry>{{.path = "."}}, "")));
  EXPECT_EQ(f.wire->LocalManifest(kItem, 0, 16)->entries.size(), 1u);
  // Another identifier gets the same answer as having no offer at all.
  EXPECT_EQ(f.wire->LocalManifest(kTop, 0, 16).error().Message(), "file offer no longer available");
}

TEST(WireFetchTest, SkipPathBounds) {
  auto many = [](size_t count, size_t length) {
    std::vector<std::string> paths;
    for (size_t i = 0; i < count; ++i) {
      std::string path = std::to_string(i) + "/";
      // The number in front keeps the paths distinct, and the filling brings each to exactly
      // `length` bytes. `length` must be no smaller than the prefix, because the subtraction is
      // unsigned; the longest here, "1000/", takes 5 of 10.
      path += std::string(length - path.size(), 'p');
      paths.push_back(path);
    }
    return paths;
  };
  struct Case {
    std::vector<std::string> paths;
    std::string error;
  };
  const std::string passes = "file offer stale or channel closed";  // past every bound
  const std::string bad = "invalid or oversized omitted file paths";
  // The rows stand in pairs on either side of a bound: 1,000 paths, 4,096 bytes in one path, and
  // 65,536 bytes in all, which 17 paths of 4,096 exceed with 69,632. The rest are paths that are
  // not plain relative ones: empty, ".", absolute, with "..", a doubled or trailing slash, a
  // backslash or a zero byte.
  const std::vector<Case> cases = {
      {many(1000, 10), passes},
      {many(1001, 10), "too many omitted file paths"},
      {{std::string(4096, 'a')}, passes},
      {{std::string(4097, 'a')}, bad},
      {many(16, 4096), passes},  // 65,536 bytes in all
      {many(17, 4096), bad},
      {{"."}, bad},
      {{""}, bad},
      {{"/a"}, bad},
      {{"a/../b"}, bad},
      {{"../a"}, bad},
      {{"a//b"}, bad},
      {{"a/"}, bad},
      {{"a\\b"}, bad},
      {{std::string("a\0b", 3)}, bad},
      {{"a/b.txt", ".hidden"}, passes},
  };
  // No offer is received before the loop, so a list that passes each bound still ends with the
  // stale offer error. That is how the test sees that the paths are checked first, and why no
  // request is ever sent.
  Fixture f;
  for (const Case& c : cases) {
    auto result = f.wire->FetchFiltered(
        base::Context::Background(), kItem, [](base::ByteSpan) { return base::Ok(); }, c.paths);
    EXPECT_EQ(result.error().Message(), c.error) << c.paths.size();
  }
  EXPECT_EQ(f.wire->Fetch(base::Context::Background(), kItem, nullptr).error().Message(),
            "nil file output");
  EXPECT_EQ(f.peer->Sent("request").size(), 0u);

  ClipboardOffer plain = ItemOffer();
  // A peer that cannot leave paths out would send everything, so the wire refuses the filtered
  // fetch instead of asking.
  plain.filtered_fetch = false;
  f.RemoteOffers(plain);
  auto result = f.wire->FetchFiltered(base::Context::Background(), kItem,
                                      [](base::ByteSpan) { return base::Ok(); }, {"a"});
  EXPECT_TRUE(base::Is(result.error(), ErrNoFilteredFetch));
  EXPECT_EQ(f.peer->Sent("request").size(), 0u);
}

TEST(WireFetchTest, CancelledFetchSendsOneCancelAndIgnoresLateChunks) {
  Fixture f;
  f.wire->Receive(Hello(false));
  f.RemoteOffers(ItemOffer());
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::mutex mu;
  std::condition_variable written;
  std::string received;
  base::Result<StreamResult> result = StreamResult{};
  std::thread fetch([&, ctx = ctx] {
    result = f.wire->Fetch(ctx, kItem, [&](base::ByteSpan data) {
      std::lock_guard lock(mu);
      received.append(data.begin(), data.end());
      written.notify_all();
      return base::Ok();
    });
  });
  const WirePacket request = f.peer->Await("request");
  EXPECT_EQ(request.offer_id, kItem);
  // The greeting announced request identifiers, so the request has one of its own and not the
  // item's.
  EXPECT_NE(request.id, kItem);
  f.wire->Receive(EncodePacket(WirePacket{.kind = "chunk", .id = request.id, .data = {'a', 'b'}}));
  {
    // The fetching task writes what arrived; the cancellation comes once it has.
    std::unique_lock lock(mu);
    written.wait(lock, [&] { return received == "ab"; });
  }
  cancel();
  // `result` belongs to the fetching thread until it is joined.
  fetch.join();
  EXPECT_TRUE(base::Is(result.error(), base::ErrCanceled));
  const std::vector<WirePacket> cancels = f.peer->Sent("cancel");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].id, request.id);
  // Offset 2 is just where the stream would have gone on, so the chunk is dropped because its
  // fetch is over and not because of a gap.
  f.wire->Receive(
      EncodePacket(WirePacket{.kind = "chunk", .id = request.id, .offset = 2, .data = {'c'}}));
  EXPECT_EQ(received, "ab");
}

// Runs twice on one wire, first with chunks at offsets 0 and 1, then with the second at 5. Both
// runs get the same "end" with a total of 2 bytes, so the jump in the offsets is what makes the
// difference.
TEST(WireFetchTest, CompletesWithTheTotalsAndRefusesGaps) {
  Fixture f;
  f.wire->Receive(Hello(false, /*request_ids=*/false));
  f.RemoteOffers(ItemOffer());
  for (bool gap : {false, true}) {
    std::string received;
    base::Result<StreamResult> result = StreamResult{};
    // Counted before the fetch starts, which may send its request at once.
    const size_t before = f.peer->Sent("request").size();
    std::thread fetch([&] {
      result = f.wire->Fetch(base::Context::Background(), kItem, [&](base::ByteSpan data) {
        received.append(data.begin(), data.end());
        return base::Ok();
      });
    });
    EXPECT_EQ(f.peer->Await("request", before + 1).id, kItem);  // no request IDs: the item's
    f.wire->Receive(EncodePacket(WirePacket{.kind = "chunk", .id = kItem, .data = {'a'}}));
    f.wire->Receive(EncodePacket(
        WirePacket{.kind = "chunk", .id = kItem, .offset = gap ? 5u : 1u, .data = {'b'}}));
    f.wire->Receive(EncodePacket(
        WirePacket{.kind = "end", .id = kItem, .result = StreamResult{.bytes = 2, .entries = 1}}));
    fetch.join();
    // A gap fails the fetch as a whole, although the end packet announced success.
    if (gap) {
      EXPECT_FALSE(result);
    } else {
      ASSERT_TRUE(result);
      EXPECT_EQ(result->bytes, 2u);
      EXPECT_EQ(received, "ab");
    }
  }
}

// The output stays blocked until this thread releases it. If Receive wrote to the output itself,
// the first chunk would block this thread before it could do so, and the test would hang.
TEST(WireFetchTest, TheFetchingTaskWritesSoTheReadingTaskGoesOn) {
  Fixture f;
  f.wire->Receive(Hello(false));
  f.RemoteOffers(ItemOffer());
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::string received;
  base::Result<StreamResult> result = StreamResult{};
  std::thread fetch([&] {
    result = f.wire->Fetch(base::Context::Background(), kItem, [&](base::ByteSpan data) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });  // an output that is slower than the wire
      received.append(data.begin(), data.end());
      return base::Ok();
    });
  });
  const WirePacket request = f.peer->Await("request");
  // Each of these returns while the output still holds the first chunk: the reading task only
  // hands the payload over, below the bound of what may wait.
  std::string sent;
  for (uint64_t offset = 0; offset < 64; ++offset) {
    // The letters repeat after 26, so offset 26 is 'a' again; chunks written out of order would
    // show in the comparison with `sent`.
    const uint8_t byte = static_cast<uint8_t>('a' + offset % 26);
    sent.push_back(static_cast<char>(byte));
    f.wire->Receive(EncodePacket(
        WirePacket{.kind = "chunk", .id = request.id, .offset = offset, .data = {byte}}));
  }
  f.wire->Receive(EncodePacket(WirePacket{
      .kind = "end", .id = request.id, .result = StreamResult{.bytes = 64, .entries = 1}}));
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  fetch.join();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->bytes, 64u);
  EXPECT_EQ(received, sent);  // all of it, in order, though the end came before it was written
}

TEST(WireCallTest, DisabledWireSendsNothing) {
  Fixture f;
  f.wire->SetEnabled(false);
  // Taken after the switch, since switching may itself send a packet.
  const size_t before = f.peer->Count();
  EXPECT_EQ(f.wire->Call(base::Context::Background(), "list", "{}").error().Message(),
            "file service is not enabled");
  EXPECT_EQ(f.peer->Count(), before);
}

// Replies are matched by identifier. The first call is cancelled and its answer arrives while the
// second is waiting; the second must still return its own "2" and not the late "1".
TEST(WireCallTest, LateAnswerReachesNobody) {
  Fixture f;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  base::Result<std::string> first = std::string();
  std::thread call([&, ctx = ctx] { first = f.wire->Call(ctx, "list", R"({"path":"/"})"); });
  const WirePacket sent = f.peer->Await("rpc");
  EXPECT_EQ(sent.method, "list");
  EXPECT_EQ(sent.payload.text, R"({"path":"/"})");
  cancel();
  call.join();
  EXPECT_TRUE(base::Is(first.error(), base::ErrCanceled));

  base::Result<std::string> second = std::string();
  std::thread again([&] { second = f.wire->Call(base::Context::Background(), "info", ""); });
  // The cancelled call's packet is still on record, so the new one is the second of its kind.
  const WirePacket next = f.peer->Await("rpc", 2);
  // Empty arguments go out as the JSON value null, which keeps the payload valid JSON.
  EXPECT_EQ(next.payload.text, "null");
  f.wire->Receive(EncodePacket(WirePacket{.kind = "rpc-result", .id = sent.id, .payload = {"1"}}));
  f.wire->Receive(EncodePacket(WirePacket{.kind = "rpc-result", .id = next.id, .payload = {"2"}}));
  again.join();
  EXPECT_EQ(second, "2");
}

// Each row pairs a kind of call with a kind of answer. An answer of the wrong form is an error in
// both directions, whereas an error answer in JSON form is accepted for a binary read as well, so
// that the peer's message gets through.
TEST(WireCallTest, AnswersByKind) {
  struct Case {
    bool binary;
    WirePacket answer;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {false,
       {.kind = "rpc-result", .error = "Zugriff verweigert"},
       "remote file service: Zugriff verweigert"},
      {false, {.kind = "rpc-result"}, "ok:"},
      {false,
       {.kind = "rpc-result-binary", .data = {1}},
       "unexpected binary reply to JSON request"},
      {true, {.kind = "rpc-result-binary", .data = {'x', 'y'}}, "ok:xy"},
      {true, {.kind = "rpc-result", .payload = {"{}"}}, "invalid binary file read reply"},
      {true, {.kind = "rpc-result", .error = "nope"}, "remote file service: nope"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.wire->Receive(Hello(false, true, /*binary_read=*/true));
    std::string outcome;
    std::thread call([&] {
      if (c.binary) {
        auto r = f.wire->CallBinaryRead(base::Context::Background(), "{}");
        outcome = r ? "ok:" + std::string(r->begin(), r->end()) : r.error().Message();
      } else {
        auto r = f.wire->Call(base::Context::Background(), "list", "{}");
        outcome = r ? "ok:" + *r : r.error().Message();
      }
    });
    WirePacket answer = c.answer;
    // The identifier exists once the request has been sent, so the row's answer is completed here.
    answer.id = f.peer->Await("rpc").id;
    f.wire->Receive(EncodePacket(answer));
    call.join();
    EXPECT_EQ(outcome, c.outcome);
  }
  // Without the ability in the peer's greeting a binary read is refused locally, and nothing is
  // sent.
  Fixture f;
  f.wire->Receive(Hello(false, true, /*binary_read=*/false));
  const size_t before = f.peer->Count();
  EXPECT_TRUE(
      base::Is(f.wire->CallBinaryRead(base::Context::Background(), "{}").error(), ErrNoBinaryRead));
  EXPECT_EQ(f.peer->Count(), before);
}

// Two wires joined by queues, each delivered by a task of its own, as a data channel would.
class Link final : public WireTransport {
 public:
  ~Link() override { Stop(); }
  // Separate from the construction because the two depend on each other in a circle: a wire needs
  // its outgoing link when it is built, and the link needs the wire at the far end. Call it once,
  // since it starts the thread.
  void Connect(Wire* to) {
    to_ = to;
    pump_ = std::thread([this] { Pump(); });
  }
  // May be called again, as the destructor does after the test. What was queued is still delivered
  // first, so the receiving wire has to live until this returns.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    // Joined outside the lock, which the pump needs in order to finish.
    if (pump_.joinable()) pump_.join();
  }
  base::Status Send(std::string_view text) override { return Push(false, text); }
  base::Status SendBinary(base::ByteSpan m) override {
    binary_ += 1;
    return Push(true, std::string_view(reinterpret_cast<const char*>(m.data()), m.size()));
  }
  uint64_t BufferedAmount() override {
    std::lock_guard lock(mu_);
    return queued_;
  }
  // Returns at once, so a sender is never slowed and the queue grows as far as it must.
  void WaitBuffered(const base::Context&, uint64_t) override {}
  // Number of binary messages sent; atomic because the test reads it without the lock.
  std::atomic<int> binary_{0};

 private:
  base::Status Push(bool binary, std::string_view bytes) {
    std::lock_guard lock(mu_);
    queue_.emplace_back(binary, std::string(bytes));
    queued_ += bytes.size();
    cv_.notify_all();
    return base::Ok();
  }
  void Pump() {
    for (;;) {
      std::pair<bool, std::string> message;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        // With `stop_` set the wait ends at once, but the thread leaves only when the queue is
        // empty.
        if (queue_.empty()) return;
        message = std::move(queue_.front());
        queue_.pop_front();
        queued_ -= message.second.size();
      }
      // Delivered after the lock is released, so that sending into this link can go on while the
      // wire handles the message.
      if (message.first) {
        to_->ReceiveBinary(base::ByteSpan(reinterpret_cast<const uint8_t*>(message.second.data()),
                                          message.second.size()));
      } else {
        to_->Receive(message.second);
      }
    }
  }
  Wire* to_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<bool, std::string>> queue_;
  uint64_t queued_ = 0;
  bool stop_ = false;
  std::thread pump_;
};

// Runs once with text chunks and once with binary ones; everything except the form of the chunks
// has to come out the same.
TEST(WirePairTest, OfferFetchCallAndEventAcrossTwoWires) {
  for (bool binary : {false, true}) {
    auto to_b = std::make_shared<Link>();
    auto to_a = std::make_shared<Link>();
    std::mutex mu;
    std::condition_variable cv;
    std::optional<ClipboardOffer> seen;
    std::vector<std::string> events;
    const WireCapabilities caps{.binary_chunks = binary};
    Wire a(base::Context::Background(), to_b, nullptr,
           {.capabilities = caps, .clock = std::make_shared<continuous::FakeClock>()});
    // This callback and the event handler below run on a link's thread, so what they share with
    // the test is guarded by `mu`.
    Wire b(base::Context::Background(), to_a,
           [&](const ClipboardOffer& offer) {
             std::lock_guard lock(mu);
             seen = offer;
             cv.notify_all();
           },
           {.capabilities = caps, .clock = std::make_shared<continuous::FakeClock>()});
    b.SetEventHandler([&](const std::string& event) {
      std::lock_guard lock(mu);
      events.push_back(event);
      cv.notify_all();
    });
    a.SetRPCHandler([](const base::Context&, const std::string& method, const std::string& args) {
      return base::Result<std::string>(R"({"method":")" + method + R"(","args":)" + args + "}");
    });
    // The pumps start after the handlers are set, and the wires are enabled after that, so no
    // message can arrive before there is someone to take it.
    to_b->Connect(&b);
    to_a->Connect(&a);
    a.SetEnabled(true);
    b.SetEnabled(true);

    // 614,400 bytes of one letter; the single 'q' gives the comparison a fixed point, by which a
    // shift near the beginning would show.
    std::string payload(600 * 1024, 'p');
    payload[1000] = 'q';
    auto source = std::make_shared<FixedSource>(
        ItemOffer(), std::vector<ManifestEntry>{{.path = "."}, {.path = "x"}}, payload);
    ASSERT_TRUE(a.Offer(source));
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return seen.has_value(); });
    }
    ASSERT_TRUE(b.RemoteOffer());

    auto answer = b.Call(base::Context::Background(), "manifest", R"({"item":"x"})");
    ASSERT_TRUE(answer);
    // The handler puts the method and the arguments into its answer, which proves that both
    // crossed unchanged.
    EXPECT_EQ(*answer, R"({"method":"manifest","args":{"item":"x"}})");

    std::string received;
    base::Result<StreamResult> result = b.FetchFiltered(base::Context::Background(), kItem,
                                                        [&](base::ByteSpan data) {
                                                          received.append(data.begin(), data.end());
                                                          return base::Ok();
                                                        },
                                                        {"x"});
    ASSERT_TRUE(result) << result.error().Message();
    EXPECT_EQ(received, payload);
    EXPECT_EQ(result->bytes, payload.size());
    // The number of manifest entries that FixedSource returns, which does not fall with the
    // skipped "x".
    EXPECT_EQ(result->entries, 2);
    EXPECT_EQ(result->sha256,
              primitives::Sha256(base::ByteSpan(reinterpret_cast<const uint8_t*>(payload.data()),
                                                payload.size())));
    EXPECT_EQ(source->skipped(), std::vector<std::string>{"x"});
    // Binary messages appear just when both ends announce the ability.
    EXPECT_EQ(to_b->binary_ > 0, binary);

    ASSERT_TRUE(a.SendEvent(R"({"type":"progress"})"));
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return !events.empty(); });
    }
    EXPECT_EQ(events[0], R"({"type":"progress"})");
    // The links hold plain pointers to the wires, so their threads must have ended before the
    // wires are closed and destroyed.
    to_b->Stop();
    to_a->Stop();
    a.Close();
    b.Close();
  }
}

}  // namespace
}  // namespace filetransfer
