// Prepared reconciliation over the transport of a reconciliation Join against the test Companion
// on a socket pair: the fragments of every blob in both directions, the sizes at their bounds,
// the run's configuration, and that after any failure the transport is closed and the connection
// has no deadline.

#include "companion-e2ee/cspjoinruntime/prepared_reconciliation_runtime.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/primitives/hash.h"
#include "companion-e2ee/cspagentvault/prepared_store_fixture.h"
#include "companion-e2ee/cspjoinflow/test_fixture.h"
#include "companion-e2ee/cspjoinruntime/fake_connection.h"
#include "companion-e2ee/cspjoinruntime/join_runtime.h"
#include "companion-e2ee/cspjoinruntime/reconciliation_fragments.h"
#include "companion-e2ee/cspjoinruntime/test_support.h"
#include "companion-e2ee/cspwire/exact.h"
#include "streaming-worker/continuous/wall_clock.h"
#include "testing/companion/reconcile/serve_reconciliation.h"
#include "testing/companion/test_companion.h"

namespace cspjoinruntime {
namespace {

using namespace std::chrono_literals;
using cspagentvault::testing::Message;
using cspagentvault::testing::Signed;

continuous::WallTime ChainNow() {
  return cspagentvault::testing::AtMS(cspagentvault::testing::kChainNowMS);
}

// A reconciliation Join between the agent's connection on one end of a socket pair and the test
// Companion on the other, whose thread then runs `after` on the Join's transport.
class ReconciliationWire {
 public:
  using After =
      std::function<base::Status(companion::CompanionJoin&, base::Reader&, base::Writer&)>;

  ReconciliationWire() : peer_(companion::CompanionIdentity{}, companion_random_) {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    connection_ = std::make_unique<FakeConnection>(fds_[0]);
    join_ = peer_.BeginJoin({.now_ms = cspagentvault::testing::kChainNowMS});
  }
  ~ReconciliationWire() {
    Finish();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }

  // The Join itself; the Companion's thread goes on with `after`.
  base::Result<cspjoinflow::EnrollmentContext> Join(After after) {
    thread_ = std::thread([this, after] {
      base::FdReader reader(fds_[1]);
      base::FdWriter writer(fds_[1]);
      status_ = companion::ServeJoin(*join_, reader, writer);
      if (status_ && after) status_ = after(*join_, reader, writer);
      // The agent never waits for a Companion that stopped; without `after` the test itself goes
      // on with the Companion's end.
      if (!status_ || after) ::shutdown(fds_[1], SHUT_WR);
    });
    auto client =
        cspjoinflow::NewClient(cspjoinflow::testing::Config("RECONCILE_PREPARED", &random_));
    if (!client) return base::Fail(client.error());
    AgentJoinConfig config;
    config.Client = client->get();
    config.RequestedGrantDigest.fill(0xE6);
    config.Now = ChainNow;
    config.AuthenticateOffer = [this](base::ByteSpan, base::ByteSpan, continuous::WallTime) {
      return NewAuthenticatedBinding(cspjoinflow::testing::CompanionBinding(peer_),
                                     [](const AuthorityApply& apply) { return apply(ChainNow()); });
    };
    config.Compare = [](const cspjoinflow::ClientOffer&, const std::string&) {
      return base::Result<CodeReview>(
          CodeReview{"", std::string(kDisplayedWithoutHumanComparison)});
    };
    auto context = RunAgentReconciliationJoin(connection_.get(), config);
    (*client)->Close();
    return context;
  }
  // The agent is done: a Companion still reading learns it, and its outcome is in.
  const base::Status& Finish() {
    ::shutdown(fds_[0], SHUT_WR);
    if (thread_.joinable()) thread_.join();
    return status_;
  }
  FakeConnection& connection() { return *connection_; }
  // The Companion's thread is done with the Join and waits: tests that drive the Companion's
  // transport themselves run the Join with `after` empty and call this first.
  void JoinDone() {
    if (thread_.joinable()) thread_.join();
  }
  companion::CompanionJoin& companion_join() { return *join_; }
  int companion_fd() const { return fds_[1]; }

 private:
  base::FakeRandom random_{7}, companion_random_{8};
  companion::TestCompanion peer_;
  int fds_[2] = {-1, -1};
  std::unique_ptr<FakeConnection> connection_;
  std::unique_ptr<companion::CompanionJoin> join_;
  std::thread thread_;
  base::Status status_ = base::Ok();
};

class ReconciliationRuntime : public cspagentvault::testing::PreparedStoreFixture {
 public:
  const cspagentvault::testing::Enrolments& e() { return enrolments(); }

  companionreconcile::ServeOptions Closing(uint64_t closed_through) {
    companionreconcile::ServeOptions options;
    options.now_ms = cspagentvault::testing::kChainNowMS;
    options.answer.before = EmptyAgentHead();
    options.answer.after = EmptyAgentHead();
    options.answer.after.ClosedThroughGeneration = closed_through;
    return options;
  }
  AgentPreparedReconciliationConfig RunConfig(cspjoinflow::EnrollmentContext* context) {
    AgentPreparedReconciliationConfig config;
    config.Context = context;
    config.Store = store_;
    config.Agent = e().agent();
    config.AgentPrivate.assign(e().agent_private().begin(), e().agent_private().end());
    config.Companion = e().companion_binding();
    config.Timeout = 30s;
    config.Now = ChainNow;
    config.Random = &random_;
    return config;
  }
  // The Companion's side after the Join: the reconciliation under `options`.
  ReconciliationWire::After Serving(companionreconcile::ServeOptions options) {
    return [this, options](companion::CompanionJoin& join, base::Reader& reader,
                           base::Writer& writer) {
      companionreconcile::Responder responder(
          enrolments().companion().identity().KeySeed, e().agent_private().subspan(32),
          {base::ToBytes(join.TranscriptHash()), base::ToBytes(e().agent().Fingerprint),
           base::ToBytes(e().companion_binding().Fingerprint)});
      return companionreconcile::ServeReconciliation(join, responder, reader, writer, options,
                                                     &served_);
    };
  }
  // Runs the whole exchange; the run's result.
  base::Status Run(ReconciliationWire& wire, companionreconcile::ServeOptions options,
                   const std::function<void(AgentPreparedReconciliationConfig&)>& edit = nullptr) {
    auto context = wire.Join(Serving(std::move(options)));
    EXPECT_TRUE(context) << Message(context);
    if (!context) return base::Fail(context.error());
    context_ = std::move(*context);
    AgentPreparedReconciliationConfig config = RunConfig(&context_);
    if (edit) edit(config);
    base::Status status = RunAgentPreparedReconciliation(&wire.connection(), config);
    wire.Finish();
    return status;
  }
  // After any run: the Join's transport refuses to seal, and the deadline it set is cleared.
  void ExpectClosedAndNoDeadline(FakeConnection& connection) {
    ASSERT_NE(context_.Transport, nullptr);
    EXPECT_FALSE(context_.Transport->Encrypt(base::Bytes{1}, context_.T0));
    const auto& deadlines = connection.deadlines();
    ASSERT_FALSE(deadlines.empty());
    EXPECT_EQ(deadlines.back(), continuous::WallTime());
  }

  base::FakeRandom random_{44};
  cspjoinflow::EnrollmentContext context_;
  companionreconcile::Served served_;
};

TEST_F(ReconciliationRuntime, RequestAndEvidenceGoOutBeforeTheResponseIsRead) {
  PutPair(Signed(0));
  PutPair(Signed(1));
  ReconciliationWire wire;
  EXPECT_EQ(Message(Run(wire, Closing(1))), "ok");
  EXPECT_EQ(Message(wire.Finish()), "ok");
  EXPECT_FALSE(Has(cspagentvault::preparedRequestID(Signed(0).enrollment_id)));
  ExpectClosedAndNoDeadline(wire.connection());

  // After the Join's eight frames: the request and two evidence blobs out, then the response in.
  const auto& log = wire.connection().log();
  ASSERT_GE(log.size(), 4u);
  std::vector<bool> tail;
  for (auto it = log.end() - 4; it != log.end(); ++it) {
    tail.push_back(it->out);
    EXPECT_EQ(it->kind, 0x20);
  }
  EXPECT_EQ(tail, (std::vector<bool>{true, true, true, false}));
  ASSERT_EQ(served_.request_fragments.size(), 1u);
  const auto& request = served_.request_fragments[0];
  EXPECT_EQ(base::ToBytes(request.RequestSHA256),
            base::ToBytes(base::ByteSpan(primitives::Sha256(served_.request))));
  for (const auto& fragments : served_.evidence_fragments) {
    ASSERT_EQ(fragments.size(), 1u);
    EXPECT_EQ(base::ToBytes(fragments[0].RequestSHA256), base::ToBytes(request.RequestSHA256));
  }
  // Lifetime 0 gives a request valid for 120 s.
  EXPECT_EQ(served_.verdicts.request.DeadlineMS - served_.verdicts.request.IssuedAtMS, 120000u);
}

TEST_F(ReconciliationRuntime, ReadingTheResponse) {
  const base::Bytes other = base::Bytes(32, 0x3C);
  // Pads the signed response to `size` bytes, so that it takes more than one fragment.
  auto padded = [](size_t size) {
    return [size](base::Bytes& response) { response.resize(size, 0xA0); };
  };
  struct Case {
    const char* name;
    std::function<void(base::Bytes&)> edit_response;
    std::function<void(size_t, companionreconcile::FragmentRecord&)> edit_fragment;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"index 1 first", nullptr, [](size_t, companionreconcile::FragmentRecord& f) { f.Index = 1; },
       "prepared reconciliation fragment rejected"},
      {"the second fragment of another blob", padded(20000),
       [other](size_t i, companionreconcile::FragmentRecord& f) {
         if (i == 1) f.BlobSHA256 = other;
       },
       "prepared reconciliation fragment substitution"},
      {"fragments of another request", nullptr,
       [other](size_t, companionreconcile::FragmentRecord& f) { f.RequestSHA256 = other; },
       "prepared reconciliation fragment request binding rejected"},
      {"a response fragment of kind evidence", nullptr,
       [](size_t, companionreconcile::FragmentRecord& f) { f.Kind = "evidence"; },
       "prepared reconciliation fragment rejected"},
      {"bytes that miss their digest", padded(12289),
       [](size_t i, companionreconcile::FragmentRecord& f) {
         if (i == 1) f.Payload = base::Bytes{0xA1};
       },
       "prepared reconciliation blob digest rejected"},
      {"a total beyond the response's maximum", nullptr,
       [](size_t, companionreconcile::FragmentRecord& f) { f.TotalBytes = 32769; },
       "prepared reconciliation fragment rejected"},
      // Read whole in three fragments; the padding then fails the response's own decoding.
      {"a response of 32768 bytes", padded(32768), nullptr,
       "Agent prepared reconciliation response rejected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    PutPair(Signed(0));
    companionreconcile::ServeOptions options = Closing(1);
    options.edit_response = c.edit_response;
    options.edit_fragment = c.edit_fragment;
    ReconciliationWire wire;
    EXPECT_EQ(Message(Run(wire, options)), c.want);
    ExpectClosedAndNoDeadline(wire.connection());
    EXPECT_TRUE(Has(cspagentvault::preparedRequestID(Signed(0).enrollment_id)));
  }
  // The last case's three frames all arrived.
  size_t in = 0;
  ReconciliationWire wire;
  Reset();
  PutPair(Signed(0));
  companionreconcile::ServeOptions options = Closing(1);
  options.edit_response = padded(32768);
  EXPECT_EQ(Message(Run(wire, options)), "Agent prepared reconciliation response rejected");
  for (const auto& crossing : wire.connection().log()) in += !crossing.out;
  // Four frames of the Join, then the three of the response.
  EXPECT_EQ(in, 4u + 3u);
}

TEST_F(ReconciliationRuntime, RunRefusals) {
  struct Case {
    const char* name;
    std::function<void(AgentPreparedReconciliationConfig&)> edit;
    std::string want;
  };
  base::FakeRandom zeros(base::Bytes(32, 0), 1);
  base::FakeRandom failing(5);
  failing.FailFrom(0);
  const std::vector<Case> cases = {
      {"a lifetime of 301 s", [](auto& c) { c.Lifetime = 301s; },
       "Agent prepared reconciliation lifetime rejected"},
      {"a negative lifetime", [](auto& c) { c.Lifetime = -1s; },
       "Agent prepared reconciliation lifetime rejected"},
      {"a zero challenge", [&](auto& c) { c.Random = &zeros; },
       "Agent prepared reconciliation challenge unavailable"},
      {"no challenge", [&](auto& c) { c.Random = &failing; },
       "Agent prepared reconciliation challenge unavailable"},
      {"no store", [](auto& c) { c.Store = nullptr; },
       "Agent prepared reconciliation configuration rejected"},
      {"a short key", [](auto& c) { c.AgentPrivate.resize(32); },
       "Agent prepared reconciliation configuration rejected"},
      {"a clock that passes the request's deadline before its self-check",
       [](auto& c) {
         c.Now = [calls = std::make_shared<int>(0)] {
           return ChainNow() + (++*calls > 1 ? 200s : 0s);
         };
       },
       "Agent prepared reconciliation request self-check rejected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    PutPair(Signed(0));
    ReconciliationWire wire;
    auto context = wire.Join(nullptr);
    ASSERT_TRUE(context) << Message(context);
    context_ = std::move(*context);
    const size_t written = wire.connection().WrittenFrames().size();
    AgentPreparedReconciliationConfig config = RunConfig(&context_);
    c.edit(config);
    EXPECT_EQ(Message(RunAgentPreparedReconciliation(&wire.connection(), config)), c.want);
    wire.Finish();
    // Nothing was sent, and the transport is closed either way.
    EXPECT_EQ(wire.connection().WrittenFrames().size(), written);
    EXPECT_FALSE(context_.Transport->Encrypt(base::Bytes{1}, context_.T0));
    EXPECT_TRUE(wire.connection().deadlines().empty() ||
                wire.connection().deadlines().back() == continuous::WallTime());
  }
  EXPECT_EQ(Message(RunAgentPreparedReconciliation(nullptr, RunConfig(&context_))),
            "Agent prepared reconciliation configuration rejected");
}

TEST_F(ReconciliationRuntime, TimeoutZeroBoundsTheRunByThreeHundredSeconds) {
  PutPair(Signed(0));
  ReconciliationWire wire;
  const auto before = continuous::SystemWallClock().Now();
  EXPECT_EQ(Message(Run(wire, Closing(1), [](auto& c) { c.Timeout = 0s; })), "ok");
  const auto after = continuous::SystemWallClock().Now();
  // The Join's own deadline is set and cleared first; the run's comes after it.
  const auto& deadlines = wire.connection().deadlines();
  ASSERT_GE(deadlines.size(), 2u);
  const auto run_deadline = deadlines[deadlines.size() - 2];
  EXPECT_GE(run_deadline, before + 300s);
  EXPECT_LE(run_deadline, after + 300s);
  EXPECT_EQ(deadlines.back(), continuous::WallTime());
}

TEST_F(ReconciliationRuntime, BlobsAtTheirSizes) {
  ReconciliationWire wire;
  auto context = wire.Join(nullptr);
  ASSERT_TRUE(context) << Message(context);
  wire.JoinDone();
  base::FdReader reader(wire.companion_fd());
  base::FdWriter writer(wire.companion_fd());
  std::array<uint8_t, 32> digest;
  digest.fill(0x2D);
  auto blob = [](size_t size) {
    base::Bytes b(size);
    for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
    return b;
  };
  cspjoin::Transport* transport = context->Transport.get();

  // A request of 8192 bytes: one fragment.
  ASSERT_EQ(Message(writeReconciliationBlob(&wire.connection(), transport, context->T0, "request",
                                            blob(8192), kMaxRequestBlob, digest)),
            "ok");
  base::Bytes request_digest;
  std::vector<companionreconcile::FragmentRecord> seen;
  auto request = companionreconcile::ReadBlob(wire.companion_join(), reader, "request", 8192,
                                              request_digest, &seen);
  ASSERT_TRUE(request) << Message(request);
  EXPECT_EQ(*request, blob(8192));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Index, 0u);
  EXPECT_EQ(seen[0].Count, 1u);
  EXPECT_EQ(request_digest, base::ToBytes(digest));

  // Evidence of 12289 bytes: 12288 and 1.
  ASSERT_EQ(Message(writeReconciliationBlob(&wire.connection(), transport, context->T0, "evidence",
                                            blob(12289), kMaxEvidenceBlob, digest)),
            "ok");
  seen.clear();
  auto evidence = companionreconcile::ReadBlob(wire.companion_join(), reader, "evidence", 28672,
                                               request_digest, &seen);
  ASSERT_TRUE(evidence) << Message(evidence);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Payload.size(), 12288u);
  EXPECT_EQ(seen[1].Payload.size(), 1u);
  for (const auto& f : seen) {
    EXPECT_EQ(f.TotalBytes, 12289u);
    EXPECT_EQ(f.Count, 2u);
    EXPECT_EQ(base::ToBytes(f.BlobSHA256),
              base::ToBytes(base::ByteSpan(primitives::Sha256(blob(12289)))));
    EXPECT_EQ(base::ToBytes(f.RequestSHA256), base::ToBytes(digest));
  }

  // A response of 32768 bytes arrives in three fragments and is read whole.
  ASSERT_EQ(Message(companionreconcile::WriteBlob(wire.companion_join(), writer, "response",
                                                  blob(32768), digest)),
            "ok");
  auto response = readReconciliationBlob(&wire.connection(), transport, context->T0, "response",
                                         kMaxResponseBlob, digest);
  ASSERT_TRUE(response) << Message(response);
  EXPECT_EQ(base::ToBytes(*response), blob(32768));

  // What may not be sent at all.
  const std::array<uint8_t, 32> zero{};
  const std::string kRejected = "prepared reconciliation blob rejected";
  EXPECT_EQ(Message(writeReconciliationBlob(&wire.connection(), transport, context->T0, "request",
                                            blob(8193), kMaxRequestBlob, digest)),
            kRejected);
  EXPECT_EQ(Message(writeReconciliationBlob(&wire.connection(), transport, context->T0, "evidence",
                                            blob(10), kMaxEvidenceBlob, zero)),
            kRejected);
  EXPECT_EQ(Message(writeReconciliationBlob(&wire.connection(), transport, context->T0, "evidence",
                                            {}, kMaxEvidenceBlob, digest)),
            kRejected);
  EXPECT_EQ(Message(writeReconciliationBlob(&wire.connection(), transport, context->T0, "response",
                                            blob(49153), 65536, digest)),
            "prepared reconciliation fragment count rejected");
  context->Transport->Close();
}

TEST(ReconciliationFragments, AssemblyRules) {
  std::array<uint8_t, 32> digest;
  digest.fill(0x2D);
  const base::Bytes blob(20000, 0x61);
  auto fragment = [&](uint64_t index, size_t start, size_t size) {
    reconciliationFragment f;
    f.Domain = std::string(kFragmentDomain);
    f.Version = 1;
    f.Kind = "response";
    f.RequestSHA256 = base::ByteSpan(digest);
    f.BlobSHA256 = base::ByteSpan(primitives::Sha256(blob));
    f.TotalBytes = blob.size();
    f.Index = index;
    f.Count = 2;
    f.Payload = base::ByteSpan(blob).subspan(start, size);
    return f;
  };
  auto encoded = [](const reconciliationFragment& f) { return *cspwire::MarshalExact(f); };
  {
    reconciliationBlobAssembler a("response", kMaxResponseBlob, digest);
    ASSERT_EQ(Message(a.Accept(encoded(fragment(0, 0, 12288)))), "ok");
    EXPECT_FALSE(a.Complete());
    ASSERT_EQ(Message(a.Accept(encoded(fragment(1, 12288, 7712)))), "ok");
    ASSERT_TRUE(a.Complete());
    auto whole = a.Take();
    ASSERT_TRUE(whole);
    EXPECT_EQ(base::ToBytes(*whole), blob);
  }
  {
    // A fragment more than its count.
    reconciliationBlobAssembler a("response", kMaxResponseBlob, digest);
    ASSERT_TRUE(a.Accept(encoded(fragment(0, 0, 12288))));
    ASSERT_TRUE(a.Accept(encoded(fragment(1, 12288, 7712))));
    EXPECT_EQ(Message(a.Accept(encoded(fragment(2, 0, 1)))),
              "prepared reconciliation fragment rejected");
  }
  {
    // Not canonical: trailing bytes after the record.
    reconciliationBlobAssembler a("response", kMaxResponseBlob, digest);
    base::Bytes bytes = encoded(fragment(0, 0, 12288));
    bytes.push_back(0);
    EXPECT_EQ(Message(a.Accept(bytes)), "prepared reconciliation fragment rejected");
  }
  {
    // The first request fragment names the request when none is known yet.
    std::array<uint8_t, 32> unknown{};
    reconciliationBlobAssembler a("request", kMaxRequestBlob, unknown);
    reconciliationFragment f = fragment(0, 0, 100);
    f.Kind = "request";
    f.Count = 1;
    f.TotalBytes = 100;
    f.BlobSHA256 = base::ByteSpan(primitives::Sha256(base::ByteSpan(blob).first(100)));
    ASSERT_EQ(Message(a.Accept(encoded(f))), "ok");
    EXPECT_EQ(a.RequestSHA256(), digest);
    EXPECT_TRUE(a.Take());
  }
}

}  // namespace
}  // namespace cspjoinruntime
