/*
 * Tests discovery over loopback: the responder and Discover against each other, against a Python
 * peer and against a UDP socket driven by hand, then the limits of the configuration and of the
 * descriptor. Wall time stands still unless a test moves it, so expiries and rate windows are
 * exact. Silence is proved without waiting: a valid query follows the refused one, and its answer
 * must be the next datagram to arrive.
 */
#include "companion-e2ee/lanlink/discovery.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/fd_wait.h"
#include "base/host_port.h"
#include "companion-e2ee/lanlink/datagram.h"
#include "streaming-worker/continuous/fake_clock.h"
#include "streaming-worker/continuous/fake_wall_clock.h"
#include "streaming-worker/continuous/unix_ms.h"
#include "testing/nativestream/child_process.h"

namespace lanlink {
namespace {

using nlohmann::ordered_json;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

const continuous::WallTime kStart{milliseconds(1777629600000)};  // 2026-05-01T10:00:00Z

// Expires five minutes after `now`, inside the ten-minute limit. The pin holds characters that
// some JSON writers escape, so two sides that write it differently would compute different
// authenticators.
Descriptor Valid(continuous::WallTime now = kStart) {
  return Descriptor{.version = 1,
                    .endpoint_type = "mobile",
                    .endpoint_id = "mobile-42.a_b",
                    .session_id = "session:0001",
                    .route_handle = std::string(43, 'R'),
                    .relay_address = "127.0.0.1:4100",
                    .endpoint_pin = "pin <&>",
                    .expires_at_ms = continuous::UnixMS(now + minutes(5))};
}

std::string Descriptor_JSON(const Descriptor& d) { return jsonrecord::Write(d); }

// A plain UDP socket on loopback that plays the other side by hand.
class Peer {
 public:
  Peer() {
    // Non-blocking, so that a read after WaitReadable cannot hang if the datagram is gone by then.
    fd_.Reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // The port stays 0, so the kernel picks a free one, which getsockname then reports.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_.get(), reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
    socklen_t length = sizeof(local);
    getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&local), &length);
    port_ = ntohs(local.sin_port);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  void SendTo(const std::string& address, const std::string& data) {
    auto split = base::SplitHostPort(address);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(split->port);
    inet_pton(AF_INET, split->host.c_str(), &to.sin_addr);
    ASSERT_EQ(sendto(fd_.get(), data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof(to)),
              static_cast<ssize_t>(data.size()));
  }
  // The next datagram, waiting at most a generous bound for one that is expected to come.
  std::string Receive(sockaddr_in* from = nullptr) {
    // When nothing comes within the bound the result is empty, which callers see as a failed
    // expectation and not as a hang.
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context(), seconds(30));
    std::string out;
    if (base::WaitReadable(ctx, fd_.get())) {
      // Larger than the largest UDP payload over IPv4, 65507 bytes, so nothing is cut off.
      char buf[65536];
      sockaddr_in source{};
      socklen_t length = sizeof(source);
      ssize_t n =
          recvfrom(fd_.get(), buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&source), &length);
      if (n >= 0) out.assign(buf, static_cast<size_t>(n));
      // The sender's address is what a test needs to answer Discover, whose socket has a port
      // chosen by the kernel.
      if (from) *from = source;
    }
    cancel();
    return out;
  }
  int fd() const { return fd_.get(); }

 private:
  base::UniqueFd fd_;
  uint16_t port_ = 0;
};

// The fake wall clock, counted: the responder reads it once for each datagram it takes up, so a
// test that moves time knows the datagrams sent before were judged at the time before.
class CountedClock final : public continuous::WallClock {
 public:
  explicit CountedClock(continuous::WallTime start) : fake_(start) {}
  continuous::WallTime Now() override {
    // The lock is held until the time has been read. Since WaitForReads needs the same lock to
    // return, a test that then moves the clock cannot change the time of a datagram already
    // counted.
    std::lock_guard lock(mu_);
    ++reads_;
    cv_.notify_all();
    return fake_.Now();
  }
  void Advance(std::chrono::nanoseconds by) { fake_.Advance(by); }
  void Set(continuous::WallTime t) { fake_.Set(t); }
  size_t Reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }
  bool WaitForReads(size_t count) {
    std::unique_lock lock(mu_);
    // `count` is a total since construction, not a number of further reads; false means that 30
    // seconds passed without reaching it.
    return cv_.wait_for(lock, seconds(30), [&] { return reads_ >= count; });
  }

 private:
  continuous::FakeWallClock fake_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t reads_ = 0;
};

std::string NonceOf(int i) {
  // NonceOf(7) is "nonce-7" filled up with 'n' to 24 characters, which lies in the accepted range
  // of 22 to 64 and differs for each number.
  std::string n = "nonce-" + std::to_string(i);
  n.resize(24, 'n');
  return n;
}

// Gives each test a running responder with the default limits, a peer socket and the clock that
// both the responder and the queries go by.
class LanDiscovery : public ::testing::Test {
 protected:
  void SetUp() override {
    DiscoveryServerConfig config;
    // Port 0 keeps tests that run side by side from colliding; the real port comes from Addr().
    config.BindAddress = "127.0.0.1:0";
    config.AuthenticationKey = key_;
    config.Descriptor = Valid();
    config.Clock = &clock_;
    auto server = StartDiscovery(std::move(config));
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
  }

  std::string Query(std::string_view nonce, int64_t ahead_ms = 5000) {
    // The expiry is counted from the fake clock, so a query stays within its window after a test
    // has moved the time.
    return EncodeQuery(key_, nonce, continuous::UnixMS(clock_.Now()) + ahead_ms);
  }
  // Sends a valid query and expects its answer as the very next datagram: whatever was sent
  // before it was answered by nothing.
  void ExpectAnswered(int i) {
    // The responder works through datagrams in order on one task. An answer to an earlier one
    // would therefore arrive first and fail the nonce comparison below.
    peer_.SendTo(server_->Addr(), Query(NonceOf(i)));
    std::string answer = peer_.Receive();
    ASSERT_FALSE(answer.empty()) << "query " << i;
    EXPECT_EQ(ordered_json::parse(answer)["query_nonce"], NonceOf(i));
    EXPECT_TRUE(AcceptResponse(key_, answer, NonceOf(i)));
  }

  base::SecureBytes key_ = base::SecureBytes(32, 0x4b);
  // Sends a datagram that is to get no answer, and returns once the responder has taken it up.
  void SendUnanswered(const std::string& datagram) {
    // Taken before sending: the responder could otherwise read the clock first, and the wait would
    // be for a read that never comes. Oversized datagrams cannot be sent this way, as they are
    // dropped before the clock is read.
    size_t reads = clock_.Reads();
    peer_.SendTo(server_->Addr(), datagram);
    ASSERT_TRUE(clock_.WaitForReads(reads + 1));
  }

  // Declared before server_ and so destroyed after it, because the responder's task reads this
  // clock until it is stopped.
  CountedClock clock_{kStart};
  Peer peer_;
  std::unique_ptr<DiscoveryServer> server_;
};

TEST_F(LanDiscovery, OurResponderAnswersAPythonQuery) {
  auto split = base::SplitHostPort(server_->Addr());
  // The peer is told the fake time, since a query dated by the real clock would fall outside the
  // responder's ten-second window.
  auto child = nativestream::ChildProcess::Start(
      {.argv = {"/usr/bin/python3", LANLINK_PEER, "query", split->host, std::to_string(split->port),
                base::HexEncode(key_), std::to_string(continuous::UnixMS(kStart)), "5000"}});
  ASSERT_TRUE(child);
  ASSERT_EQ((*child)->Wait(seconds(60)), 0) << (*child)->Stderr();
  Descriptor got;
  ASSERT_TRUE(jsonrecord::ReadStrict((*child)->Stdout(), got)) << (*child)->Stdout();
  // Comparing the written JSON covers the members in one go, the pin included.
  EXPECT_EQ(jsonrecord::Write(got), jsonrecord::Write(Valid()));
}

TEST_F(LanDiscovery, DiscoverAcceptsAPythonAnswerAfterSkippingAnotherNonce) {
  for (bool expired : {false, true}) {
    SCOPED_TRACE(expired ? "expired" : "valid");
    // Made for six minutes before kStart, the descriptor ran out one minute before kStart, while
    // its authenticator is still right.
    Descriptor sent = Valid(expired ? kStart - minutes(6) : kStart);
    auto child =
        nativestream::ChildProcess::Start({.argv = {"/usr/bin/python3", LANLINK_PEER, "respond",
                                                    base::HexEncode(key_), Descriptor_JSON(sent)}});
    ASSERT_TRUE(child);
    // The child prints its port and a newline; waiting for the newline makes sure the number is
    // complete, and pop_back then removes it.
    ASSERT_TRUE((*child)->WaitForStdout([](const std::string& s) { return s.find('\n') != s.npos; },
                                        seconds(60)))
        << (*child)->Stderr();
    std::string port = (*child)->Stdout();
    port.pop_back();
    // The descriptor is judged on the fake clock, while the ten-second wait runs on the system's
    // continuous clock.
    auto found = Discover(base::Context(), "127.0.0.1:" + port, key_, 0, seconds(10), &clock_);
    EXPECT_EQ((*child)->Wait(seconds(60)), 0) << (*child)->Stderr();
    if (expired) {
      ASSERT_FALSE(found);
      // The authentic but expired answer ends the search with its own error, not with ErrNotFound.
      EXPECT_TRUE(base::Is(found.error(), ErrDescriptorExpired));
      EXPECT_EQ(found.error().Message(), "LAN discovery descriptor expired");
    } else {
      ASSERT_TRUE(found) << found.error().Message();
      EXPECT_EQ(jsonrecord::Write(*found), Descriptor_JSON(sent));
    }
  }
}

TEST_F(LanDiscovery, DiscoverAgainstOurResponder) {
  auto found = Discover(base::Context(), server_->Addr(), key_, 0, seconds(10), &clock_);
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->endpoint_pin, "pin <&>");
}

TEST_F(LanDiscovery, RefusedQueriesGetNoAnswer) {
  ordered_json extra = ordered_json::parse(Query(NonceOf(100)));
  // The authenticator still matches, as it covers only the known members; the strict reader is
  // what refuses the extra one.
  extra["extra"] = 1;
  ordered_json tampered = ordered_json::parse(Query(NonceOf(101)));
  // One millisecond more is still inside the window, so only the authenticator can give the change
  // away.
  tampered["expires_at_ms"] = tampered["expires_at_ms"].get<int64_t>() + 1;
  ordered_json upper = ordered_json::parse(Query(NonceOf(102)));
  std::string upper_auth = upper["auth"];
  for (char& c : upper_auth) c = static_cast<char>(toupper(c));
  upper["auth"] = upper_auth;
  // In order: 11 s ahead where 10 s is the limit, expired by 1 ms, an unknown member, a changed
  // expiry, another key, a nonce one character short of 22, two documents in one datagram, and one
  // byte over the 8192 bound.
  const std::string refused[] = {
      Query(NonceOf(103), 11000),
      Query(NonceOf(104), -1),
      extra.dump(),
      tampered.dump(),
      EncodeQuery(base::Bytes(32, 0x4c), NonceOf(105), continuous::UnixMS(kStart) + 5000),
      Query(std::string(21, 'n')),
      Query(NonceOf(106)) + Query(NonceOf(106)),
      std::string(8193, ' '),
  };
  int i = 0;
  for (const std::string& query : refused) {
    SCOPED_TRACE(i);
    peer_.SendTo(server_->Addr(), query);
    // The valid queries use nonces 0 to 7, the refused ones other values, so an answer to a
    // refused query could not pass for the expected one. The whole test stays far below 120
    // queries.
    ExpectAnswered(i++);
  }
  // Either case of hexadecimal is accepted.
  peer_.SendTo(server_->Addr(), upper.dump());
  EXPECT_TRUE(AcceptResponse(key_, peer_.Receive(), NonceOf(102)));
}

TEST_F(LanDiscovery, TheHundredAndTwentyFirstQueryOfAMinuteGetsNoAnswer) {
  // Oversized datagrams do not use up the allowance.
  for (int i = 0; i < 10; ++i) peer_.SendTo(server_->Addr(), std::string(8193, '{'));
  // If the ten oversized datagrams counted, the allowance would be gone after 110 of these, and
  // query 110 would get no answer.
  for (int i = 0; i < 120; ++i) ExpectAnswered(i);
  SendUnanswered(Query(NonceOf(120)));
  // At 59 s the window opened by the first query still holds, and its count is still 120.
  clock_.Advance(seconds(59));
  SendUnanswered(Query(NonceOf(121)));
  // Now 60 s have passed, which is enough to open a new window.
  clock_.Advance(seconds(1));
  ExpectAnswered(122);
}

TEST_F(LanDiscovery, StaleWindowsGoOnceTheTableIsFull) {
  // Each datagram from another loopback address opens a window, answered or not.
  auto from_source = [&](int i) {
    base::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(0x7f000000u | (1u << 16) | static_cast<uint32_t>(i));
    ASSERT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
    auto server = base::SplitHostPort(server_->Addr());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server->port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size_t reads = clock_.Reads();
    // "{}" is no valid query, but the rate table is charged before the content is read, so it
    // opens a window.
    ASSERT_EQ(sendto(fd.get(), "{}", 2, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 2);
    // Waiting after each send keeps thousands of datagrams from piling up in the receive buffer,
    // where some could be dropped.
    ASSERT_TRUE(clock_.WaitForReads(reads + 1));
  };
  for (int i = 0; i < static_cast<int>(kRateTableSweep); ++i) from_source(i);
  // The table holds 4096 sources by now, so this one sets off a sweep. Time has not moved, nothing
  // is stale, and the table grows past the threshold: 4097 sources here and the peer make 4098.
  from_source(kRateTableSweep);
  ExpectAnswered(1);
  // Fresh windows stay, so that no source regains its allowance early.
  EXPECT_EQ(server_->rateSourcesForTesting(), kRateTableSweep + 2);
  ExpectAnswered(2);
  clock_.Advance(seconds(30));
  // This sweep removes nothing either, as the windows are only 30 s old; the table now holds 4099.
  from_source(kRateTableSweep + 1);
  clock_.Advance(seconds(30));
  // At 60 s the 4098 oldest windows have reached the limit and are dropped before this source is
  // added.
  from_source(kRateTableSweep + 2);
  ExpectAnswered(3);
  // Left are the window opened 30 s ago, the new source's and the peer's, which went with the
  // minute-old ones and came back with its query.
  EXPECT_EQ(server_->rateSourcesForTesting(), 3u);
}

TEST_F(LanDiscovery, AnExpiredDescriptorIsNotHandedOut) {
  // Exactly the descriptor's expiry, which already counts as expired. The query itself is dated by
  // the moved clock and stays valid, so the descriptor alone causes the silence.
  clock_.Advance(minutes(5));
  SendUnanswered(Query(NonceOf(1)));
  // With the time put back the same responder answers again: an expired descriptor silences it but
  // does not stop it.
  clock_.Set(kStart);
  ExpectAnswered(2);
}

TEST_F(LanDiscovery, DiscoverSendsAQueryOfItsLifetime) {
  // A lifetime of 0 selects the default of 5 s, and 10 s is the longest allowed; both must show up
  // in the expiry that is sent.
  for (auto [lifetime, ahead] : {std::pair{seconds(0), int64_t{5000}}, {seconds(10), 10000}}) {
    // Discover blocks until it is answered, so it runs on another thread while this one plays the
    // responder.
    auto found = std::async(std::launch::async, [&, lifetime = lifetime] {
      return Discover(base::Context(), peer_.Address(), key_, 0, lifetime, &clock_);
    });
    sockaddr_in from{};
    std::string query = peer_.Receive(&from);
    ordered_json q = ordered_json::parse(query);
    EXPECT_EQ(q["expires_at_ms"].get<int64_t>(), continuous::UnixMS(kStart) + ahead);
    // The 24 characters of the nonce decode to 18 bytes.
    EXPECT_EQ(base::Base64UrlDecode(q["nonce"].get<std::string>())->size(), kNonceBytes);
    auto answer = Answer(key_, query, Valid(), kStart);
    ASSERT_TRUE(answer);
    sendto(peer_.fd(), answer->data(), answer->size(), 0, reinterpret_cast<sockaddr*>(&from),
           sizeof(from));
    auto result = found.get();
    ASSERT_TRUE(result) << result.error().Message();
  }
}

TEST_F(LanDiscovery, DiscoverWaitsItsLifetimeOnTheClockHandedIn) {
  // Declared before the future, whose destructor waits for Discover to finish, so the clock
  // outlives its use even if an assertion returns early.
  continuous::FakeClock steps;
  auto found = std::async(std::launch::async, [&] {
    return Discover(base::Context(), peer_.Address(), key_, 0, seconds(0), &clock_, &steps);
  });
  (void)peer_.Receive();  // asked; the peer stays silent
  ASSERT_TRUE(steps.WaitForPending({seconds(5)}));
  // One nanosecond short of the lifetime the timer must still be pending; the last step makes it
  // fire.
  steps.Advance(seconds(5) - std::chrono::nanoseconds(1));
  EXPECT_EQ(steps.Pending(), std::vector<std::chrono::nanoseconds>{std::chrono::nanoseconds(1)});
  steps.Advance(std::chrono::nanoseconds(1));
  auto result = found.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(base::Is(result.error(), ErrNotFound));
}

TEST_F(LanDiscovery, DiscoverEndsWithItsContext) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context());
  // The context has ended before the call, and Discover reports that just as it reports silence,
  // with ErrNotFound.
  cancel();
  auto found = Discover(ctx, server_->Addr(), key_, 0, seconds(10), &clock_);
  ASSERT_FALSE(found);
  EXPECT_TRUE(base::Is(found.error(), ErrNotFound));
}

TEST_F(LanDiscovery, CloseEndsTheResponder) {
  EXPECT_TRUE(server_->Close());
  // The second call finds the server closed and reports success again.
  EXPECT_TRUE(server_->Close());
  // This context never ends by itself; the wait returns because the server is closed, and a
  // requested stop leaves no failure to report.
  EXPECT_FALSE(server_->WaitError(base::Context()));
}

TEST(LanDiscoveryConfig, Refusals) {
  // Starts from a configuration that is accepted and applies one edit, so the message belongs to
  // the rule under test; an empty result means the responder started. No clock is set, hence a
  // descriptor dated by the system's clock.
  auto start = [](auto edit) {
    DiscoveryServerConfig config;
    config.BindAddress = "127.0.0.1:0";
    config.AuthenticationKey = base::SecureBytes(32, 1);
    config.Descriptor = Valid(continuous::SystemWallClock().Now());
    edit(config);
    auto server = StartDiscovery(std::move(config));
    return server ? std::string() : server.error().Message();
  };
  using Config = DiscoveryServerConfig;
  EXPECT_EQ(start([](Config& c) { c.AuthenticationKey.resize(31); }),
            "32 to 128 byte LAN discovery authentication key required");
  EXPECT_EQ(start([](Config& c) { c.AuthenticationKey.resize(129); }),
            "32 to 128 byte LAN discovery authentication key required");
  EXPECT_EQ(start([](Config& c) { c.AuthenticationKey.resize(128); }), "");
  EXPECT_EQ(start([](Config& c) { c.MaxDatagramBytes = 1023; }),
            "bounded LAN discovery datagram size required");
  EXPECT_EQ(start([](Config& c) { c.MaxDatagramBytes = 65537; }),
            "bounded LAN discovery datagram size required");
  EXPECT_EQ(start([](Config& c) { c.MaxQueriesPerMinute = 10001; }),
            "bounded LAN discovery rate required");
  EXPECT_EQ(start([](Config& c) { c.BindAddress = "0.0.0.0:0"; }),
            "wildcard LAN discovery bind requires explicit opt-in");
  // An empty host counts as the wildcard address.
  EXPECT_EQ(start([](Config& c) { c.BindAddress = ":0"; }),
            "wildcard LAN discovery bind requires explicit opt-in");
  EXPECT_EQ(start([](Config& c) { c.BindAddress = "192.168.10.20:0"; }),
            "non-loopback LAN discovery bind requires explicit opt-in");
  // The whole 127 block is loopback, so no opt-in is needed.
  EXPECT_EQ(start([](Config& c) { c.BindAddress = "127.0.0.2:0"; }), "");
  EXPECT_EQ(start([](Config& c) { c.Descriptor.expires_at_ms = 0; }),
            "LAN discovery descriptor expired");

  base::Bytes key(32, 1);
  // The refusals below come before a socket is opened, so nothing is sent to the target.
  auto discover = [&](std::string_view target, base::ByteSpan k, int max, seconds lifetime) {
    auto found = Discover(base::Context(), target, k, max, lifetime, nullptr);
    return found ? std::string() : found.error().Message();
  };
  EXPECT_EQ(discover("127.0.0.1:9", base::Bytes(31, 1), 0, seconds(1)),
            "32 to 128 byte LAN discovery authentication key required");
  EXPECT_EQ(discover("127.0.0.1:9", base::Bytes(129, 1), 0, seconds(1)),
            "32 to 128 byte LAN discovery authentication key required");
  EXPECT_EQ(discover("", key, 0, seconds(1)), "LAN discovery target required");
  // 100 is positive and below 1024, so it is refused, whereas 0 would select the default.
  EXPECT_EQ(discover("127.0.0.1:9", key, 100, seconds(1)),
            "bounded LAN discovery datagram size required");
  EXPECT_EQ(discover("127.0.0.1:9", key, 0, seconds(11)),
            "bounded LAN discovery query lifetime required");
}

TEST(LanDiscoveryDescriptor, Validate) {
  struct Case {
    const char* name;
    std::function<void(Descriptor&)> edit;
    // Null when the edited descriptor must validate, otherwise the exact error expected.
    const base::Error* error;
  } cases[] = {
      {"valid", [](Descriptor&) {}, nullptr},
      {"companion", [](Descriptor& d) { d.endpoint_type = "companion"; }, nullptr},
      {"IPv6 relay", [](Descriptor& d) { d.relay_address = "[fe80::1]:443"; }, nullptr},
      {"128-character handle", [](Descriptor& d) { d.route_handle = std::string(128, 'h'); },
       nullptr},
      {"version 2", [](Descriptor& d) { d.version = 2; }, &ErrDescriptorIdentity},
      {"type", [](Descriptor& d) { d.endpoint_type = "desktop"; }, &ErrDescriptorIdentity},
      {"empty id", [](Descriptor& d) { d.endpoint_id = ""; }, &ErrDescriptorIdentity},
      {"colon in id", [](Descriptor& d) { d.endpoint_id = "a:b"; }, &ErrDescriptorIdentity},
      {"non-ASCII session", [](Descriptor& d) { d.session_id = "s\xc3\xa9"; },
       &ErrDescriptorIdentity},
      {"42-character handle", [](Descriptor& d) { d.route_handle = std::string(42, 'h'); },
       &ErrDescriptorIdentity},
      {"257-byte pin", [](Descriptor& d) { d.endpoint_pin = std::string(257, 'p'); },
       &ErrDescriptorIdentity},
      {"scheme", [](Descriptor& d) { d.relay_address = "udp://h:1"; }, &ErrDescriptorRelayAddress},
      {"no port", [](Descriptor& d) { d.relay_address = "host"; }, &ErrDescriptorRelayAddress},
      {"empty host", [](Descriptor& d) { d.relay_address = ":80"; }, &ErrDescriptorRelayAddress},
      {"port 0", [](Descriptor& d) { d.relay_address = "h:0"; }, &ErrDescriptorRelayPort},
      {"port 65536", [](Descriptor& d) { d.relay_address = "h:65536"; }, &ErrDescriptorRelayPort},
      {"expiry now", [](Descriptor& d) { d.expires_at_ms = continuous::UnixMS(kStart); },
       &ErrDescriptorExpired},
      {"10 minutes",
       [](Descriptor& d) { d.expires_at_ms = continuous::UnixMS(kStart + minutes(10)); }, nullptr},
      {"10 minutes and 1 ms",
       [](Descriptor& d) { d.expires_at_ms = continuous::UnixMS(kStart + minutes(10)) + 1; },
       &ErrDescriptorLifetime},
      {"far future", [](Descriptor& d) { d.expires_at_ms = INT64_MAX; }, &ErrDescriptorLifetime},
      {"far past", [](Descriptor& d) { d.expires_at_ms = INT64_MIN; }, &ErrDescriptorExpired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh descriptor for each case, so that one edit cannot leak into the next.
    Descriptor d = Valid();
    c.edit(d);
    // Judged at kStart, the time the expiry cases are built around. The INT64_MAX and INT64_MIN
    // cases must be refused before the conversion to nanoseconds, which would overflow.
    auto valid = d.Validate(kStart);
    EXPECT_EQ(valid.has_value(), c.error == nullptr);
    if (!valid && c.error) {
      EXPECT_TRUE(base::Is(valid.error(), *c.error)) << valid.error().Message();
    }
  }
}

}  // namespace
}  // namespace lanlink
