/*
 * Tests the gateways a service opens onto shares of its peer, with both services in one process
 * and curl as the client. The fixture builds a granting service and a local one, and joins them
 * through an endpoint whose CallPeer runs the peer's dispatcher directly. A request thus goes from
 * curl to the local gateway, over that endpoint into the peer's share calls, and back. The
 * endpoint must be attached before a gateway starts, because starting one asks for a remote share.
 * Test bounds and a fake clock stand in for real time where a limit is tested.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "stream-tools/internal/fileservice/remote_shares.h"
#include "stream-tools/internal/fileservice/service.h"
#include "stream-tools/internal/fileservice/shares_test_support.h"
#include "stream-tools/internal/readonlyfs/errors.h"
#include "stream-tools/internal/readonlyfs/test_support.h"
#include "streaming-worker/continuous/fake_clock.h"
#include "testing/sharefs/temp_tree.h"

namespace fileservice {
namespace {

using readonlyfs::kBackground;

// The wire between two services of one process: the peer's calls run its dispatcher, its
// failures come back as the wire carries them. A call can be held until its context ends.
class LoopEndpoint final : public RemoteEndpoint {
 public:
  // The endpoint owns its own cancellable context, so a test can end the wire with End() while
  // both services stay open. The peer is a plain pointer and must outlive every call made here.
  explicit LoopEndpoint(Service* peer) : peer_(peer) {
    std::tie(lifetime_, end_) = base::Context::WithCancel(kBackground);
  }
  // Call and Forward refuse with ErrUnknownMethod, so a test that passes cannot have got its
  // answer through them; peer traffic runs through CallPeer alone.
  CallAnswer Call(const base::Context&, std::string_view, const Json*) override {
    return CallAnswer{nullptr, ErrUnknownMethod};
  }
  void SendEvent(const std::string&) override {}
  CallAnswer Forward(const base::Context&, std::string_view, const Json*) override {
    return CallAnswer{nullptr, ErrUnknownMethod};
  }
  // Counting and recording come before the hold and before the peer's answer, so a call that is
  // held or refused still shows up in calls and Writes(). A peer error comes back as new text
  // behind kRemotePrefix, not as the peer's error object, which makes the caller recognise errors
  // from text as it must over a real wire.
  base::Result<std::string> CallPeer(const base::Context& ctx, const std::string& method,
                                     const std::string& args) override {
    ++calls;
    if (method.starts_with("write")) {
      std::lock_guard lock(mu_);
      writes_.emplace_back(method, args);
    }
    // Holding affects only the share list. It blocks until the caller's context ends and then
    // returns that context's error, so a test that sets it must also make the context end or it
    // hangs.
    if (hold_shares && method == "readOnlyShares") {
      ctx.Wait();
      return base::Fail(*ctx.Err());
    }
    CallAnswer answer = peer_->ServePeer(ctx, method, args);
    if (answer.error) return base::Fail(std::string(kRemotePrefix) + answer.error->Message());
    return EncodeJson(answer.result);
  }
  base::Result<base::Bytes> ReadPeerBinary(const base::Context&, const std::string&) override {
    return base::Fail(ErrNoBinaryRead);
  }
  bool BinaryReadSupported() override { return false; }
  bool Enabled() override { return true; }
  base::Context Lifetime() const override { return lifetime_; }
  void End() { end_(); }

  // The write calls sent, each with its argument text.
  std::vector<std::pair<std::string, std::string>> Writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }

  // Both fields are atomic because the test thread sets and reads them while a gateway's request
  // may be inside CallPeer on another thread.
  std::atomic<int> calls{0};
  std::atomic<bool> hold_shares{false};

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> writes_;
  Service* peer_;
  base::Context lifetime_;
  base::CancelFunc end_;
};

// Makes one shell word of any text: a single quote closes the quoting, adds an escaped quote and
// opens it again, so it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// curl's answer for one request through a gateway, with the status code on the last line.
std::string Curl(const ReadOnlyGatewayConnection& g, const std::string& args) {
  // The -w format puts a line break and the status behind the body, so a body "hi" with status 200
  // reads "hi\n200". With no connection curl reports 000 and the body is empty.
  const std::string cmd = "curl -s -w '\\n%{http_code}' -u " +
                          Quote(g.connection.Username + ":" + g.connection.Password) + " " + args;
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  return out;
}

class ShareGatewaysTest : public ::testing::Test {
 protected:
  // The wire needs the peer to exist, and the grants need the folders to exist. Shares are granted
  // on peer_ and never on local_, so a gateway of local_ can reach them only over the wire.
  void SetUp() override {
    peer_ = Service::NewServiceWithPrivateGuards(kBackground, {});
    local_ = Service::NewServiceWithPrivateGuards(kBackground, {}, bounds_.Options());
    wire_ = std::make_shared<LoopEndpoint>(peer_.get());
    local_->AttachRemote(wire_);
    tree_.MkdirAll("ro/sub");
    tree_.Write("ro/hello.txt", "hello from the peer");
    tree_.MkdirAll("rw");
    ro_ = peer_->GrantReadOnly(tree_.Path("ro"))->id;
    rw_ = peer_->GrantReadWrite(tree_.Path("rw"), true)->id;
  }
  // The local service closes first, while the peer its wire calls into is still open.
  void TearDown() override {
    local_->Close();
    peer_->Close();
  }

  // Members are destroyed in reverse order, so local_ goes before peer_, which the wire points to,
  // and before bounds_, whose options it was built with.
  sharefs::TempTree tree_;
  TestBounds bounds_;
  std::unique_ptr<Service> peer_, local_;
  std::shared_ptr<LoopEndpoint> wire_;
  std::string ro_, rw_;
};

// Reading passes the file's text through unchanged. The upload is answered with 403, and the check
// on the peer's folder shows that no empty file was left behind either.
TEST_F(ShareGatewaysTest, ReadOnlyGatewayServesThePeersShareAndRefusesWrites) {
  auto g = local_->StartReadOnlyGatewayWithOptions(kBackground, ro_, {});
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(g->mode, "ro");
  EXPECT_EQ(g->id.size(), 32u);
  EXPECT_EQ(Curl(*g, Quote(g->connection.URL + "hello.txt")), "hello from the peer\n200");
  EXPECT_TRUE(Curl(*g, "-T /dev/null " + Quote(g->connection.URL + "new.txt")).ends_with("403"));
  EXPECT_FALSE(tree_.Exists("ro/new.txt"));
}

// The three refusals share one error but differ in cost: without confirmation the wire is not
// touched (0 calls), while a read-only or unknown share takes one call to the peer before it is
// refused.
TEST_F(ShareGatewaysTest, ReadWriteNeedsConfirmationAndTheWriteGrantOfThePeer) {
  struct Case {
    std::string share;
    bool confirmed;
    int calls;  // wire calls the refusal may make
  };
  const std::string unknown(32, 'a');
  for (const Case& c : {Case{rw_, false, 0}, Case{ro_, true, 1}, Case{unknown, true, 1}}) {
    // The counter is reset for each case, since calls adds up over the life of the endpoint.
    wire_->calls = 0;
    auto g = local_->StartReadWriteGatewayWithOptions(kBackground, c.share, c.confirmed, {});
    ASSERT_FALSE(g);
    EXPECT_TRUE(g.error().SameAs(ErrNoWriteGrant)) << g.error().Message();
    EXPECT_EQ(wire_->calls, c.calls);
  }
  // A writer supplied in the options is refused by both start methods, even for a share with a
  // write grant and with confirmation given, so a caller cannot bring its own write path.
  webdavgateway::Options with_writer;
  RemoteWritable writer(wire_, rw_);
  with_writer.Writer = &writer;
  for (bool rw : {false, true}) {
    auto g = rw ? local_->StartReadWriteGatewayWithOptions(kBackground, rw_, true, with_writer)
                : local_->StartReadOnlyGatewayWithOptions(kBackground, rw_, with_writer);
    ASSERT_FALSE(g);
    EXPECT_TRUE(g.error().SameAs(ErrNoWriteGrant));
  }
  auto g = local_->StartReadWriteGatewayWithOptions(kBackground, rw_, true, {});
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(g->mode, "rw");
  // The source file lies beside rw, not in it, so put.txt can appear there only through the
  // upload.
  tree_.Write("upload", "written through the gateway");
  EXPECT_TRUE(
      Curl(*g, "-T " + Quote(tree_.Path("upload")) + " " + Quote(g->connection.URL + "put.txt"))
          .ends_with("201"));
  EXPECT_EQ(tree_.Read("rw/put.txt"), "written through the gateway");
}

// Each write call sends its own members in its own order and the share last, empty texts
// included, whatever the peer answers.
TEST_F(ShareGatewaysTest, WriteCallsSendTheirArgumentsInTheirOwnBytes) {
  // The wire records a call before the peer answers, so it does not matter that transaction t1 and
  // stage s were never opened there; the results are dropped for that reason.
  RemoteWritable writer(wire_, rw_);
  const uint8_t data[] = {'a', 'b'};
  (void)writer.Begin(kBackground, "a", 3, {.CreateOnly = true});
  (void)writer.Append(kBackground, "t1", 5, data);
  (void)writer.Commit(kBackground, "t1", "");
  (void)writer.Abort(kBackground, "t1");
  (void)writer.Mkdir(kBackground, "d");
  (void)writer.Move(kBackground, "a", "b", "v0", {.Version = "v1"});
  (void)writer.Remove(kBackground, "a", "");
  (void)writer.BeginCollectionStage(kBackground, "p");
  (void)writer.PublishCollectionStage(kBackground, "s", "q", "v2");
  (void)writer.AbortCollectionStage(kBackground, "s");
  // This tail also closes the JSON object, which is why the expected texts below stop without a
  // brace: {"path":"d" plus the tail gives {"path":"d","share":"<id>"}.
  const std::string share = R"(,"share":")" + rw_ + R"("})";
  // Append's two bytes 'a' and 'b' travel as Base64, YWI=. Move has an empty condition on
  // creation, so createOnly is sent as false and not left out.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"writeBegin", R"({"path":"a","expected":3,"createOnly":true,"version":"")" + share},
      {"writeAppend", R"({"transaction":"t1","offset":5,"data":"YWI=")" + share},
      {"writeCommit", R"({"transaction":"t1","digest":"")" + share},
      {"writeAbort", R"({"transaction":"t1")" + share},
      {"writeMkdir", R"({"path":"d")" + share},
      {"writeMove", R"({"path":"a","destination":"b","version":"v0","createOnly":false,)"
                    R"("destinationVersion":"v1")" +
                        share},
      {"writeRemove", R"({"path":"a","version":"")" + share},
      {"writeStageBegin", R"({"path":"p")" + share},
      {"writeStagePublish", R"({"stage":"s","destination":"q","version":"v2")" + share},
      {"writeStageAbort", R"({"stage":"s")" + share},
  };
  // Comparing the whole list checks the order and number of calls too, so an extra write call
  // would fail the test.
  EXPECT_EQ(wire_->Writes(), expected);
}

// With the share list held, the start can end only through its bound. The caller must then see the
// deadline error and not ErrNoWriteGrant, which would claim the peer had answered. The last bound
// asked for must be 15 s.
TEST_F(ShareGatewaysTest, PeerThatDoesNotListItsSharesGivesTheWiresError) {
  wire_->hold_shares = true;
  bounds_.expire = true;
  auto g = local_->StartReadWriteGatewayWithOptions(kBackground, rw_, true, {});
  ASSERT_FALSE(g);
  EXPECT_TRUE(base::Is(g.error(), base::ErrDeadlineExceeded)) << g.error().Message();
  EXPECT_EQ(bounds_.asked.back(), std::chrono::seconds(15));
}

// An empty id and one of 65 characters are refused as no remote share. An id of 32 characters that
// nobody granted has an acceptable form and ends in ErrInvalidPath, the error the peer's lookup
// gives.
TEST_F(ShareGatewaysTest, StartChecksTheShareBeforeAnyGatewayExists) {
  for (const std::string& bad : {std::string(), std::string(65, 'a')}) {
    auto g = local_->StartReadOnlyGatewayWithOptions(kBackground, bad, {});
    ASSERT_FALSE(g);
    EXPECT_TRUE(g.error().SameAs(ErrNoRemoteShare));
  }
  auto g = local_->StartReadOnlyGatewayWithOptions(kBackground, std::string(32, 'b'), {});
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().SameAs(readonlyfs::ErrInvalidPath)) << g.error().Message();
  // The share id is good here; what is lacking is an attached wire, and that alone gives
  // ErrNoRemoteShare.
  auto without_wire = Service::NewServiceWithPrivateGuards(kBackground, {});
  auto none = without_wire->StartReadOnlyGatewayWithOptions(kBackground, ro_, {});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().SameAs(ErrNoRemoteShare));
  // A volume name the gateway refuses is its own error, and nothing is registered.
  webdavgateway::Options colon;
  colon.VolumeName = "a:b";
  auto refused = local_->StartReadOnlyGatewayWithOptions(kBackground, ro_, colon);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "ungültiger Anzeigename für das Remote-Laufwerk");
}

TEST_F(ShareGatewaysTest, StopAndWait) {
  auto g = local_->StartReadOnlyGatewayWithOptions(kBackground, ro_, {});
  ASSERT_TRUE(g);
  // An id that was never started counts as closed, so waiting for it returns true at once instead
  // of an error.
  EXPECT_EQ(local_->WaitReadOnlyGateway(kBackground, std::string(32, 'c')), true);
  // The wait's bound passes: not closed, no error.
  auto [expired, stop_expired] =
      base::Context::WithDeadline(kBackground, std::chrono::steady_clock::now());
  // Two ended contexts give two answers: a passed deadline is the plain result false, a cancelled
  // caller is an error.
  EXPECT_EQ(local_->WaitReadOnlyGateway(expired, g->id), false);
  // The caller goes away: not closed, with the context's error.
  auto [gone, cancel] = base::Context::WithCancel(kBackground);
  cancel();
  auto left = local_->WaitReadOnlyGateway(gone, g->id);
  ASSERT_FALSE(left);
  EXPECT_TRUE(base::Is(left.error(), base::ErrCanceled));

  // Stopping removes the gateway from the list, so a second stop does not find it, while a wait
  // for the same id still answers closed.
  EXPECT_TRUE(local_->StopReadOnlyGateway(g->id));
  auto again = local_->StopReadOnlyGateway(g->id);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().SameAs(ErrGatewayNotFound));
  EXPECT_EQ(local_->WaitReadOnlyGateway(kBackground, g->id), true);
  // An empty body and status 000 mean curl got no HTTP answer at all, so the server itself is
  // gone.
  EXPECT_EQ(Curl(*g, "--max-time 10 " + Quote(g->connection.URL)), "\n000");
}

// The end of the wire closes the gateway but does not unlist it: the later stop succeeds, where it
// would answer ErrGatewayNotFound for an id no longer listed.
TEST_F(ShareGatewaysTest, GatewayOfAnEndedWireStaysListedAsClosedUntilStopped) {
  auto g = local_->StartReadOnlyGatewayWithOptions(kBackground, ro_, {});
  ASSERT_TRUE(g);
  wire_->End();
  // Waits until every request handler has ended after the close.
  EXPECT_EQ(local_->WaitReadOnlyGateway(kBackground, g->id), true);
  EXPECT_TRUE(local_->StopReadOnlyGateway(g->id));
}

// Four gateways may run at once, even onto the same share. The start after stopping one shows that
// the refused fifth used up no place and that a stop frees one.
TEST_F(ShareGatewaysTest, FifthStartIsRefusedAndLeavesNoServer) {
  std::vector<ReadOnlyGatewayConnection> running;
  for (int i = 0; i < 4; ++i) {
    auto g = local_->StartReadOnlyGatewayWithOptions(kBackground, ro_, {});
    ASSERT_TRUE(g) << g.error().Message();
    running.push_back(*g);
  }
  auto fifth = local_->StartReadOnlyGatewayWithOptions(kBackground, ro_, {});
  ASSERT_FALSE(fifth);
  EXPECT_TRUE(fifth.error().SameAs(ErrGatewayLimit));
  EXPECT_TRUE(local_->StopReadOnlyGateway(running[0].id));
  EXPECT_TRUE(local_->StartReadOnlyGatewayWithOptions(kBackground, ro_, {}));
}

TEST_F(ShareGatewaysTest, ClosingTheServiceEndsEveryGatewayForGood) {
  bool before_ran = false;
  auto g = local_->StartReadOnlyGatewayWithOptions(kBackground, ro_, {});
  ASSERT_TRUE(g);
  // The hook checks that the gateway is still open when it runs: waiting with an expired deadline
  // answers false, where a closed gateway answers true.
  local_->SetBeforeClose([&, id = g->id] {
    before_ran = true;
    auto [expired, stop] =
        base::Context::WithDeadline(kBackground, std::chrono::steady_clock::now());
    EXPECT_EQ(local_->WaitReadOnlyGateway(expired, id), false);
  });
  local_->Close();
  // The hook refers to locals of this test, and TearDown closes the service again, so it must be
  // removed before they go out of scope.
  local_->SetBeforeClose(nullptr);
  EXPECT_TRUE(before_ran);
  EXPECT_EQ(local_->WaitReadOnlyGateway(kBackground, g->id), true);
  auto stopped = local_->StopReadOnlyGateway(g->id);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().SameAs(ErrGatewayNotFound));
  // A closed service refuses new gateways with the same error as a full one.
  auto started = local_->StartReadOnlyGatewayWithOptions(kBackground, ro_, {});
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().SameAs(ErrGatewayLimit));
}

// A gateway the service starts measures its connections' waits on the service's clock: a
// connection that sends no request is let go once that clock reaches the 5 s for the header.
TEST_F(ShareGatewaysTest, AGatewayWaitsOnTheServicesClock) {
  auto clock = std::make_shared<continuous::FakeClock>();
  ServiceOptions options;
  options.clock = clock;
  auto service = Service::NewServiceWithPrivateGuards(kBackground, {}, options);
  service->AttachRemote(wire_);
  auto g = service->StartReadOnlyGatewayWithOptions(kBackground, ro_, {});
  ASSERT_TRUE(g) << g.error().Message();
  const std::string& url = g->connection.URL;  // http://127.0.0.1:<port>/
  // The last colon is the one before the port; the first belongs to the scheme. std::stoi stops at
  // the slash behind the digits, so "4711/" gives 4711.
  const size_t colon = url.rfind(':');
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(std::stoi(url.substr(colon + 1))));
  base::UniqueFd silent(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(connect(silent.get(), reinterpret_cast<const sockaddr*>(&to), sizeof(to)), 0);
  const auto header = std::chrono::seconds(5);
  // The server sets its wait on another thread. Advancing the clock before that wait is pending
  // would not count towards it, and the test would then hang in recv.
  ASSERT_TRUE(clock->WaitForPending([&](const auto& pending) {
    return std::find(pending.begin(), pending.end(), header) != pending.end();
  }));
  // One nanosecond short of 5 s must leave exactly 1 ns pending, which shows that the connection
  // is not let go early.
  clock->Advance(header - std::chrono::nanoseconds(1));
  const auto left = clock->Pending();
  EXPECT_NE(std::find(left.begin(), left.end(), std::chrono::nanoseconds(1)), left.end());
  clock->Advance(std::chrono::nanoseconds(1));
  char byte = 0;
  // A result of 0 is an orderly close by the server; an answer would give 1 and a reset -1.
  EXPECT_EQ(recv(silent.get(), &byte, 1, 0), 0);  // let go without an answer
  service->Close();
}

TEST_F(ShareGatewaysTest, RequestLogNeedsBothDevelopmentSwitches) {
  for (bool both : {false, true}) {
    // The switches are set only around the construction and removed before the gateway starts, so
    // a log line proves that the service took them in while it was built. Removing them also keeps
    // them from later tests.
    setenv("TW_FILE_LAB_ONLY", "1", 1);
    if (both) {
      setenv("TW_WEBDAV_DIAGNOSTICS", "1", 1);
    } else {
      unsetenv("TW_WEBDAV_DIAGNOSTICS");
    }
    auto service = Service::NewServiceWithPrivateGuards(kBackground, {});
    unsetenv("TW_FILE_LAB_ONLY");
    unsetenv("TW_WEBDAV_DIAGNOSTICS");
    service->AttachRemote(wire_);
    auto g = service->StartReadOnlyGatewayWithOptions(kBackground, ro_, {});
    ASSERT_TRUE(g);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(Curl(*g, Quote(g->connection.URL + "hello.txt")).ends_with("200"));
    // The gateway is stopped while stderr is still captured, so what it writes up to its stop is
    // part of the log.
    ASSERT_TRUE(service->StopReadOnlyGateway(g->id));
    const std::string log = ::testing::internal::GetCapturedStderr();
    if (!both) {
      EXPECT_EQ(log.find("WebDAV development"), std::string::npos) << log;
      continue;
    }
    EXPECT_NE(log.find(" WebDAV development request-begin: method=GET resource=1\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(" WebDAV development request: method=GET status=200 resource=1 reason="),
              std::string::npos)
        << log;
    // Whether the request's context had ended depends on how soon curl closes the connection
    // after the last byte, so only the field is checked.
    EXPECT_NE(log.find(" requestCanceled="), std::string::npos) << log;
    EXPECT_NE(log.find(" requested="), std::string::npos) << log;
    service->Close();
  }
}

// Streaming covers the record, a pointer to it and the inner connection, as each picks its own
// operator. The JSON form does carry the password, because the receiver needs it to mount, so that
// text must not be logged.
TEST(GatewayConnectionTest, EveryTextFormIsRedacted) {
  ReadOnlyGatewayConnection record{
      .id = "i", .mode = "ro", .connection = {"http://127.0.0.1:1/", "user", "secret"}};
  std::ostringstream out;
  out << record << " " << &record << " " << record.connection;
  EXPECT_EQ(ToString(record), "[private native mount input]");
  EXPECT_EQ(out.str().find("secret"), std::string::npos);
  EXPECT_NE(out.str().find("[private native mount input]"), std::string::npos);
  EXPECT_NE(out.str().find("[private WebDAV connection]"), std::string::npos);
  Json tree = ToJson(record);
  EXPECT_EQ(
      EncodeJson(tree),
      R"({"id":"i","mode":"ro","connection":{"url":"http://127.0.0.1:1/","username":"user","password":"secret"}})");
  auto back = GatewayConnectionFromJson(tree);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->connection.Password, "secret");
}

}  // namespace
}  // namespace fileservice
