/*
 * Checks the gateway from a client's side: the tests start one over an in-memory share, send HTTP
 * over loopback sockets and compare status, headers and body. GatewayTest builds requests with
 * valid credentials through Send and SendMaybe, while raw connections carry the requests an HTTP
 * library would not produce. Timing is controlled from the share: HeldBackend or StuckStat blocks
 * Stat calls, the test waits until a call is known to be blocked, acts, and then releases it.
 * Diagnostic reports come in on gateway threads, so Reports collects them under a lock and tests
 * wait for a count before reading. Tests of time limits use a fake clock, advanced only once the
 * expected timer is pending.
 */
#include "stream-tools/internal/webdavgateway/gateway.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "stream-tools/internal/readonlyfs/errors.h"
#include "stream-tools/internal/readonlyfs/fake_backend.h"
#include "stream-tools/internal/webdavgateway/write_test_support.h"
#include "streaming-worker/continuous/fake_clock.h"
#include "testing/rawhttp/hostile_client.h"
#include "testing/scale/scale.h"

namespace webdavgateway {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using ::testing::HasSubstr;
using ::testing::Not;

// A share in memory whose Stat calls can be held at a gate, to keep requests in flight.
class HeldBackend : public readonlyfs::FakeBackend {
 public:
  // Installs the gate as the fake's hook. Operations other than "stat" pass straight through, so
  // listing and reading carry on while Stat calls are held.
  HeldBackend() {
    hook = [this](const Call& call) {
      if (call.op != "stat") return base::Ok();
      std::unique_lock lock(gate_mu_);
      if (holding_) {
        // Counted under the same lock that WaitHeld reads with, so a count of n means that n calls
        // have reached the gate and have not left it.
        ++held_;
        // Held calls and WaitHeld share one condition variable, so waking a single waiter could
        // pick a held call and leave the test asleep; hence notify_all.
        gate_cv_.notify_all();
        gate_cv_.wait(lock, [&] { return !holding_ || call.ctx.Done(); });
        --held_;
      }
      return base::Ok();
    };
  }
  // Holds every Stat until Release; WaitHeld waits until `n` calls wait at the gate.
  void Hold() {
    std::lock_guard lock(gate_mu_);
    holding_ = true;
  }
  void Release() {
    std::lock_guard lock(gate_mu_);
    holding_ = false;
    gate_cv_.notify_all();
  }
  // Returns false after 30 s instead of hanging, so a request that never reaches Stat shows up as
  // a failed assertion. The test is `>=`, so more calls than asked for also satisfy it.
  bool WaitHeld(int n) {
    std::unique_lock lock(gate_mu_);
    return gate_cv_.wait_for(lock, std::chrono::seconds(30), [&] { return held_ >= n; });
  }

 private:
  std::mutex gate_mu_;
  std::condition_variable gate_cv_;
  bool holding_ = false;
  int held_ = 0;
};

// Reports arrive after the answer has gone out, so tests wait for them.
struct Reports {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<DevelopmentObservation> list;
  // The returned function keeps a pointer to this object, so the Reports must outlive the last
  // report; tests wait for every report they cause before they return.
  std::function<void(const DevelopmentObservation&)> Sink() {
    return [this](const DevelopmentObservation& d) {
      std::lock_guard lock(mu);
      list.push_back(d);
      cv.notify_all();
    };
  }
  // Returns a copy taken under the lock, because gateway threads may still append. It can hold
  // more than `n` entries, or fewer after 30 s, so callers check the size before indexing.
  std::vector<DevelopmentObservation> Wait(size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return list.size() >= n; });
    return list;
  }
};

using Headers = std::vector<std::pair<std::string, std::string>>;
using Reply = http::response<http::string_body>;

class GatewayTest : public GatewayFixture {
 protected:
  void Start(Options options = {}) { StartOver(&backend_, std::move(options)); }
  // One request on a fresh connection, with the right Host and credentials unless overridden.
  Reply Send(http::verb method, std::string target, Headers headers = {}, std::string body = {}) {
    std::optional<Reply> r =
        SendMaybe(method, std::move(target), std::move(headers), std::move(body));
    // A lost connection is recorded as a failure, and a default Reply is returned so the caller
    // can go on without reading an empty optional.
    EXPECT_TRUE(r.has_value());
    return r.value_or(Reply{});
  }
  // As Send, for a request whose connection the gateway may end.
  std::optional<Reply> SendMaybe(http::verb method, std::string target, Headers headers = {},
                                 std::string body = {}) {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    // Connecting and writing use the throwing overloads; only a failed read becomes nullopt. Each
    // call opens its own connection, which ends when `stream` goes out of scope.
    stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, host_);
    req.set(http::field::authorization, Auth());
    for (auto& [k, v] : headers) {
      // An empty value removes the header rather than sending it empty: {"Authorization", ""}
      // sends no credentials and {"Depth", ""} sends no Depth. Any other value replaces the
      // default, so a Host given here is the only one sent.
      if (v.empty()) {
        req.erase(k);
      } else {
        req.set(k, v);
      }
    }
    req.body() = body;
    // Sets the Content-Length from the body just assigned, so it has to come after that assignment
    // and before the write.
    if (!body.empty() || method == http::verb::propfind) req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Allows answers up to 64 MiB, so that the parser's own limit does not decide a test.
    parser.body_limit(1 << 26);
    // The answer to a HEAD can name a Content-Length with no bytes after it. Without skip the read
    // would wait for a body that never comes.
    if (method == http::verb::head) parser.skip(true);
    boost::system::error_code ec;
    http::read(stream, buffer, parser, ec);
    if (ec) return std::nullopt;
    return parser.release();
  }

  HeldBackend backend_;
};

// Both gateways stay alive while they are compared, so their URLs can differ only if each has its
// own port. The patterns fix the sizes: 32 hex digits stand for 16 bytes, 64 for 32 bytes.
TEST_F(GatewayTest, StartsGiveFreshPortsAndCredentials) {
  auto a = StartWithOptions(base::Context::Background(), &backend_, nullptr, {});
  auto b = StartWithOptions(base::Context::Background(), &backend_, nullptr, {});
  ASSERT_TRUE(a && b);
  const Connection& ca = (*a)->connection();
  const Connection& cb = (*b)->connection();
  EXPECT_NE(ca.URL, cb.URL);
  EXPECT_NE(ca.Username, cb.Username);
  EXPECT_NE(ca.Password, cb.Password);
  EXPECT_THAT(ca.URL, ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/"));
  EXPECT_THAT(ca.Username, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_THAT(ca.Password, ::testing::MatchesRegex("[0-9a-f]{64}"));
  // Streaming and ToString give only a fixed text, so a connection that ends up in a log does not
  // reveal its password. ConnectionJson is the form that carries it.
  std::ostringstream printed;
  printed << ca;
  EXPECT_EQ(printed.str(), "[private WebDAV connection]");
  EXPECT_EQ(ToString(ca), "[private WebDAV connection]");
  EXPECT_THAT(ConnectionJson(ca), HasSubstr("\"password\":\"" + ca.Password + "\""));
}

TEST_F(GatewayTest, StartRefusesMissingBackendAndFailingRandom) {
  auto none = StartWithOptions(base::Context::Background(), nullptr, nullptr, {});
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrMissingBackend));
  // With its random source failing, the start must fail as a whole instead of returning a gateway
  // with weaker credentials.
  base::FakeRandom random;
  random.FailFrom(0);
  auto failed =
      StartForTesting(base::Context::Background(), &backend_, nullptr, {}, {.random = &random});
  EXPECT_FALSE(failed);
}

// Trimming happens before the checks: " Projekte " is accepted as "Projekte", while three spaces
// become empty and are refused. The length limit lies between 180 bytes, accepted, and 181,
// refused.
TEST_F(GatewayTest, VolumeNames) {
  EXPECT_EQ(CheckVolumeName(" Projekte ").value_or(""), "Projekte");
  EXPECT_EQ(CheckVolumeName(std::string(180, 'a')).value_or(""), std::string(180, 'a'));
  // Separators, the two dot names and control characters would not survive as one plain path
  // segment. The last entry ends in U+0085, a control character that takes two bytes in UTF-8, so
  // a check of ASCII bytes alone would not catch it.
  for (std::string bad : {std::string("a/b"), std::string("a:b"), std::string(".."),
                          std::string("."), std::string("a\tb"), std::string(181, 'a'),
                          std::string("   "), std::string("a\\b"), std::string("a\xc2\x85")}) {
    auto r = CheckVolumeName(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(base::Is(r.error(), ErrInvalidVolumeName));
  }
  Options o;
  o.VolumeName = "Mein Laufwerk";
  auto g = StartWithOptions(base::Context::Background(), &backend_, nullptr, o);
  ASSERT_TRUE(g);
  EXPECT_TRUE((*g)->connection().URL.ends_with("/Mein%20Laufwerk/"));
  // A blank name is an error, not the same as leaving the name unset, which serves the share from
  // the root.
  o.VolumeName = " ";
  EXPECT_FALSE(StartWithOptions(base::Context::Background(), &backend_, nullptr, o));
}

TEST_F(GatewayTest, RefusesNonLocalClientsAndWrongCredentials) {
  Start();
  std::string port = std::to_string(port_);
  struct Case {
    Headers headers;
    int status;
    std::string body;
  } cases[] = {
      {{{"Host", "localhost:" + port}}, 403, "local client required\n"},
      {{{"Host", "127.0.0.1"}}, 403, "local client required\n"},
      {{{"Origin", "http://127.0.0.1:" + port}}, 403, "local client required\n"},
      {{{"Sec-Fetch-Site", "cross-site"}}, 403, "local client required\n"},
      {{{"Sec-Fetch-Site", "same-origin"}}, 200, ""},
      {{{"Authorization", ""}}, 401, "unauthorized\n"},
      {{{"Authorization", "Basic " + Base64(gateway_->connection().Username + ":x")}},
       401,
       "unauthorized\n"},
      {{{"Authorization", "Basic " + Base64(gateway_->connection().Username + ":" +
                                            gateway_->connection().Password + "x")}},
       401,
       "unauthorized\n"},
      {{{"Authorization", "Basic " + Base64(gateway_->connection().Password)}},
       401,
       "unauthorized\n"},
      {{{"Authorization", "Bearer abc"}}, 401, "unauthorized\n"},
  };
  for (const Case& c : cases) {
    Reply r = Send(http::verb::options, "/", c.headers);
    EXPECT_EQ(r.result_int(), c.status) << c.headers[0].first << ": " << c.headers[0].second;
    EXPECT_EQ(r.body(), c.body);
    // Checked for every case, since refusals must be kept out of caches just as answers are.
    EXPECT_EQ(H(r, "Cache-Control"), "no-store");
    if (c.status == 401) {
      EXPECT_EQ(H(r, "WWW-Authenticate"), "Basic realm=\"Tarnwick read-only\"");
    }
  }
}

TEST_F(GatewayTest, OptionsAndRefusedMethods) {
  Start();
  Reply r = Send(http::verb::options, "/");
  EXPECT_EQ(r.result_int(), 200);
  // Class 1 alone, because class 2 would announce locking, which a read-only share does not offer.
  EXPECT_EQ(H(r, "DAV"), "1");
  EXPECT_EQ(H(r, "Allow"), "OPTIONS, GET, HEAD, PROPFIND");
  EXPECT_EQ(r.body(), "");
  for (http::verb v : {http::verb::put, http::verb::delete_, http::verb::mkcol, http::verb::lock,
                       http::verb::unlock, http::verb::proppatch, http::verb::post,
                       http::verb::move, http::verb::copy}) {
    // The share is empty, yet the answer is 403 and not 404: the method is refused before the path
    // is looked up.
    Reply refused = Send(v, "/a.txt", {}, "x");
    EXPECT_EQ(refused.result_int(), 403) << v;
    EXPECT_EQ(refused.body(), "Das Remote-Laufwerk ist schreibgeschützt.\n");
    EXPECT_EQ(H(refused, "Allow"), "OPTIONS, GET, HEAD, PROPFIND");
  }
}

// The prefix is matched by whole segments. "/Projekte" without its slash is still the share's
// root, but "/Projektex", which merely starts with the same letters, is outside and gets 404, as
// does the server's own root.
TEST_F(GatewayTest, PrefixBoundsThePaths) {
  backend_.AddFile("x", "data", "v1");
  Options o;
  o.VolumeName = " Projekte ";
  std::vector<std::string> seen;
  Start(o);
  EXPECT_TRUE(gateway_->connection().URL.ends_with("/Projekte/"));
  EXPECT_EQ(Send(http::verb::propfind, "/Projekte", {{"Depth", "0"}}).result_int(), 207);
  Reply got = Send(http::verb::get, "/Projekte/x");
  EXPECT_EQ(got.result_int(), 200);
  EXPECT_EQ(got.body(), "data");
  for (std::string target : {"/Projektex", "/other", "/"}) {
    Reply r = Send(http::verb::get, target);
    EXPECT_EQ(r.result_int(), 404) << target;
    EXPECT_EQ(r.body(), "404 page not found\n");
  }
}

TEST_F(GatewayTest, PropfindDepths) {
  backend_.AddDir("docs");
  backend_.AddFile("docs/a b.txt", "hello", "va");
  backend_.AddFile("top.pdf", "x", "vt");
  Start();
  // The empty string makes SendMaybe leave the header out. In WebDAV a missing Depth means
  // infinity, so both requests ask for the whole tree and get the same refusal.
  for (std::string depth : {"infinity", ""}) {
    Reply r = Send(http::verb::propfind, "/", {{"Depth", depth}});
    EXPECT_EQ(r.result_int(), 403);
    EXPECT_EQ(r.body(), "bounded directory depth required\n");
  }
  Reply zero = Send(http::verb::propfind, "/docs/", {{"Depth", "0"}});
  EXPECT_EQ(zero.result_int(), 207);
  EXPECT_THAT(zero.body(), HasSubstr("<D:href>/docs/</D:href>"));
  EXPECT_THAT(zero.body(), HasSubstr("<D:collection/>"));
  EXPECT_THAT(zero.body(), Not(HasSubstr("a%20b.txt")));
  // Both lock properties are present but empty, in line with a share that grants no locks.
  EXPECT_THAT(zero.body(), HasSubstr("<D:supportedlock/>"));
  EXPECT_THAT(zero.body(), HasSubstr("<D:lockdiscovery/>"));

  Reply one = Send(http::verb::propfind, "/docs", {{"Depth", "1"}});
  EXPECT_EQ(one.result_int(), 207);
  // The space in "a b.txt" has to be percent-encoded in the href. The values below come from the
  // fake entry: 5 is the length of "hello", and the quotes of the ETag appear as XML entities.
  EXPECT_THAT(one.body(), HasSubstr("<D:href>/docs/a%20b.txt</D:href>"));
  EXPECT_THAT(one.body(), HasSubstr("<D:getcontentlength>5</D:getcontentlength>"));
  EXPECT_THAT(one.body(), HasSubstr("<D:getetag>&quot;va&quot;</D:getetag>"));
  EXPECT_THAT(one.body(),
              HasSubstr("<D:getcontenttype>text/plain; charset=utf-8</D:getcontenttype>"));

  // Asks for one known and one unknown property. The unknown one does not fail the request: the
  // answer stays 207 and lists it under a 404 status of its own, with the client's prefix q
  // replaced by ns0 for the same namespace.
  Reply named = Send(http::verb::propfind, "/top.pdf", {{"Depth", "0"}},
                     "<?xml version=\"1.0\"?><propfind xmlns=\"DAV:\"><prop><getcontenttype/>"
                     "<q:color xmlns:q=\"urn:q\"/></prop></propfind>");
  EXPECT_EQ(named.result_int(), 207);
  EXPECT_THAT(named.body(), HasSubstr("<D:getcontenttype>application/pdf</D:getcontenttype>"));
  EXPECT_THAT(
      named.body(),
      HasSubstr("<ns0:color xmlns:ns0=\"urn:q\"/></D:prop><D:status>HTTP/1.1 404 Not Found"));

  // The root exists and the depth is allowed, so the 400 comes from the unfinished XML alone.
  EXPECT_EQ(Send(http::verb::propfind, "/", {{"Depth", "0"}}, "<propfind").result_int(), 400);
  Reply missing = Send(http::verb::propfind, "/nope", {{"Depth", "0"}});
  EXPECT_EQ(missing.result_int(), 404);
  EXPECT_EQ(missing.body(), "Remote-Eintrag ist nicht vorhanden.\n");
}

// Fixes the order of the checks: Host, credentials, path prefix, method and depth each give their
// own answer first, and only a request that passes them all gets 413. Moving the size check
// forward would change the answers of the earlier cases.
TEST_F(GatewayTest, OversizedBodiesAreRefusedInTheRouterOrder) {
  backend_.AddFile("x", "data", "v1");
  Start({.VolumeName = "Projekte"});
  const std::string auth = "Authorization: " + Auth() + "\r\n";
  const std::string host = "Host: " + host_ + "\r\n";
  // Ends the header block itself, so it has to be the last piece of a request. It announces 70000
  // bytes and sends one; the answer must come without waiting for the rest.
  const std::string big = "Content-Length: 70000\r\n\r\n<";  // the body is never sent whole
  // Chunk sizes are hexadecimal: 11170 is 65536 + 4096 + 256 + 112 = 70000. No Content-Length
  // announces the size here, so the limit has to be applied while the chunks are read.
  std::string chunked =
      "Transfer-Encoding: chunked\r\n\r\n11170\r\n" + std::string(70000, '<') + "\r\n0\r\n\r\n";
  // 65536 bytes is the largest body still accepted, which fixes the limit as inclusive.
  std::string exact = "Content-Length: 65536\r\n\r\n" + std::string(65536, ' ');
  struct Case {
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {"GET /Projekte/x HTTP/1.1\r\nHost: localhost\r\n" + auth + big, 403,
       "local client required\n"},
      {"GET /Projekte/x HTTP/1.1\r\n" + host + big, 401, "unauthorized\n"},
      {"GET /other HTTP/1.1\r\n" + host + auth + big, 404, "404 page not found\n"},
      {"PROPPATCH /Projekte/x HTTP/1.1\r\n" + host + auth + big, 403,
       "Das Remote-Laufwerk ist schreibgeschützt.\n"},
      {"OPTIONS /Projekte/ HTTP/1.1\r\n" + host + auth + big, 200, ""},
      {"PROPFIND /Projekte/ HTTP/1.1\r\n" + host + auth + big, 403,
       "bounded directory depth required\n"},
      {"GET /Projekte/x HTTP/1.1\r\n" + host + auth + big, 413, "request body too large\n"},
      {"PROPFIND /Projekte/ HTTP/1.1\r\nDepth: 0\r\n" + host + auth + chunked, 413,
       "request body too large\n"},
      {"GET /Projekte/x HTTP/1.1\r\n" + host + auth + exact, 200, "data"},
  };
  for (const Case& c : cases) {
    RawConnection conn(port_);
    conn.Send(c.request);
    std::optional<TestReply> r = conn.Read();
    ASSERT_TRUE(r.has_value()) << c.request.substr(0, 40);
    EXPECT_EQ(r->result_int(), c.status) << c.request.substr(0, 40);
    EXPECT_EQ(r->body(), c.body);
    EXPECT_EQ(H(*r, "Cache-Control"), "no-store");
  }
}

TEST_F(GatewayTest, HostileClientsEndOnlyTheirOwnConnection) {
  backend_.AddFile("x", "data", "v1");
  Start();
  // Stops after a complete header line, without the blank line that would end the headers, so more
  // can be appended.
  const std::string head =
      "GET /x HTTP/1.1\r\nHost: " + host_ + "\r\nAuthorization: " + Auth() + "\r\n";
  // The probe sent after each hostile exchange: a correct request on a new connection must still
  // get its file.
  auto honest = [&] {
    Reply r = Send(http::verb::get, "/x");
    return r.result_int() == 200 && r.body() == "data";
  };
  for (const rawhttp::HostileCase& c : rawhttp::HostileCases(head, 0)) {
    EXPECT_EQ(rawhttp::Exchange(port_, c.bytes, c.then), c.status) << c.name;
    EXPECT_TRUE(honest()) << "after " << c.name;
  }
  const int count = scale::Count(300);
  {
    // The first 20 characters are the request line, its line break and "Hos", so each of these
    // requests stops inside a header name. The inner block ends the lifetime of `crowd` before the
    // last probe, which gives one probe beside the crowd and one after it.
    auto crowd = rawhttp::Crowd(port_, count, head.substr(0, 20));
    EXPECT_TRUE(honest()) << "beside " << count << " unfinished requests";
  }
  EXPECT_TRUE(honest()) << "after " << count << " unfinished requests";
  // The close must also complete in time and without a warning, which shows that none of the
  // broken requests is still counted as running.
  EXPECT_TRUE(gateway_->closeWithin(std::chrono::seconds(30)).has_value());
  EXPECT_THAT(Warnings(), ::testing::IsEmpty());
}

TEST_F(GatewayTest, PropfindListsEveryPage) {
  for (int i = 0; i < 250; ++i) backend_.AddFile("f" + std::to_string(1000 + i), "", "v");
  Start();
  Reply r = Send(http::verb::propfind, "/", {{"Depth", "1"}});
  EXPECT_EQ(r.result_int(), 207);
  // Three pages, and one fetched ahead past the end; the folder is closed, so every fetch has
  // ended, before the answer goes out.
  EXPECT_EQ(backend_.lists(), 4);
  size_t responses = 0;
  // Stepping `p` past each match keeps find from returning the same one again. The 251 responses
  // are the 250 files and the folder itself.
  for (size_t p = 0; (p = r.body().find("<D:response>", p)) != std::string::npos; ++p) ++responses;
  EXPECT_EQ(responses, 251u);
}

TEST_F(GatewayTest, GetAndHeadWithRangesAndConditionals) {
  std::string content;
  // The letters repeat every 26 bytes, so a range cut at a slightly wrong offset gives different
  // text and not merely a different length.
  for (int i = 0; i < 100000; ++i) content.push_back(static_cast<char>('a' + i % 26));
  backend_.AddFile("big.bin", content, "v7");
  Start();
  Reply full = Send(http::verb::get, "/big.bin");
  EXPECT_EQ(full.result_int(), 200);
  EXPECT_EQ(full.body(), content);
  EXPECT_EQ(H(full, "ETag"), "\"v7\"");
  EXPECT_EQ(H(full, "Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(H(full, "Accept-Ranges"), "bytes");

  // Ranges count from zero and include both ends: 40000-40009 is 10 bytes, -5 is the last five,
  // and 100000- starts one past the end, hence 416. Several ranges, or an If-Range with an
  // outdated tag, fall back to the whole file with 200. If-None-Match accepts a list and ignores
  // the weak marker. If-Modified-Since gives 304 for the very second of the change and 200 for one
  // second earlier.
  struct Case {
    Headers headers;
    int status;
    std::string body;
    std::string content_range;
  } cases[] = {
      {{{"Range", "bytes=40000-40009"}},
       206,
       content.substr(40000, 10),
       "bytes 40000-40009/100000"},
      {{{"Range", "bytes=-5"}}, 206, content.substr(99995), "bytes 99995-99999/100000"},
      {{{"Range", "bytes=32760-32780"}},
       206,
       content.substr(32760, 21),
       "bytes 32760-32780/100000"},
      {{{"Range", "bytes=100000-"}}, 416, "range not satisfiable\n", "bytes */100000"},
      {{{"Range", "bytes=0-1,4-5"}}, 200, content, ""},
      {{{"Range", "bytes=0-1"}, {"If-Range", "\"old\""}}, 200, content, ""},
      {{{"Range", "bytes=0-1"}, {"If-Range", "\"v7\""}}, 206, "ab", "bytes 0-1/100000"},
      {{{"If-None-Match", "\"v7\""}}, 304, "", ""},
      {{{"If-None-Match", "\"other\", W/\"v7\""}}, 304, "", ""},
      {{{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"}}, 304, "", ""},
      {{{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, 200, content, ""},
      {{{"If-Match", "\"other\""}}, 412, "precondition failed\n", ""},
      {{{"If-Match", "*"}}, 200, content, ""},
      {{{"If-Unmodified-Since", "Mon, 13 Nov 2023 00:00:00 GMT"}},
       412,
       "precondition failed\n",
       ""},
  };
  for (const Case& c : cases) {
    Reply r = Send(http::verb::get, "/big.bin", c.headers);
    EXPECT_EQ(r.result_int(), c.status) << c.headers[0].second;
    EXPECT_EQ(r.body(), c.body) << c.headers[0].second;
    EXPECT_EQ(H(r, "Content-Range"), c.content_range) << c.headers[0].second;
  }
  // HEAD must report what the same GET would: 206 and the length of the range, 10, not that of the
  // file.
  Reply head = Send(http::verb::head, "/big.bin", {{"Range", "bytes=10-19"}});
  EXPECT_EQ(head.result_int(), 206);
  EXPECT_EQ(H(head, "Content-Length"), "10");
  EXPECT_EQ(head.body(), "");

  Reply missing = Send(http::verb::get, "/gone.txt");
  EXPECT_EQ(missing.result_int(), 404);
  EXPECT_EQ(missing.body(), "Remote-Eintrag ist nicht vorhanden.\n");
  EXPECT_EQ(Send(http::verb::get, "/a%00b").result_int(), 400);
  // Resolving the dots would lead to the existing big.bin. The path is refused instead of being
  // normalised.
  Reply bad = Send(http::verb::get, "/a/../big.bin");
  EXPECT_EQ(bad.result_int(), 403);
}

TEST_F(GatewayTest, OverlongRangeOfTheMacClient) {
  backend_.AddFile("f", std::string(500, 'x'), "v");
  Options o;
  // With this option the 416 needs three things together: a range ending past the file, the
  // WebDAVFS agent and no If-Range. The first request has all three; the three that follow each
  // change one and get 206, cut to bytes 0-499 where they asked for more.
  o.DevelopmentRejectOverlongRange = true;
  Reports sink;
  o.DevelopmentObserveStatus = sink.Sink();
  Start(o);
  Reply r =
      Send(http::verb::get, "/f", {{"Range", "bytes=0-1000"}, {"User-Agent", "WebDAVFS/3.0"}});
  EXPECT_EQ(r.result_int(), 416);
  EXPECT_EQ(r.body(), "range exceeds representation\n");
  EXPECT_EQ(H(r, "Content-Range"), "bytes */500");
  // Each report is awaited before the next request, whose report could otherwise overtake it.
  size_t reported = sink.Wait(1).size();
  for (Headers h :
       {Headers{{"Range", "bytes=0-1000"}, {"User-Agent", "curl/8"}},
        Headers{{"Range", "bytes=0-499"}, {"User-Agent", "WebDAVFS/3.0"}},
        Headers{
            {"Range", "bytes=0-1000"}, {"User-Agent", "WebDAVFS/3.0"}, {"If-Range", "\"v\""}}}) {
    EXPECT_EQ(Send(http::verb::get, "/f", h).result_int(), 206);
    // Asks for one report more than have been seen, which brings the count from 1 to 4 over the
    // loop.
    reported = sink.Wait(reported + 1).size();
  }
  std::vector<DevelopmentObservation> reports = sink.Wait(4);
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[0].Reason, "experimental-overlong-416");
  EXPECT_EQ(reports[0].Status, 416);
  EXPECT_EQ(reports[1].Reason, "http-single-range");
  EXPECT_EQ(reports[1].RequestedStart, 0);
  EXPECT_EQ(reports[1].RequestedEnd, 1000);
  EXPECT_EQ(reports[1].ReturnedStart, 0);
  EXPECT_EQ(reports[1].ReturnedEnd, 499);
  EXPECT_EQ(reports[1].ReturnedTotal, 500);
  EXPECT_EQ(reports[1].BodyBytes, 500);
  EXPECT_EQ(reports[1].ContentLength, 500);
}

TEST_F(GatewayTest, DiagnosticsCountResourcesAndValidators) {
  backend_.AddFile("f", "one", "v1");
  Options o;
  Reports start_sink, status_sink;
  o.DevelopmentObserveStart = start_sink.Sink();
  o.DevelopmentObserveStatus = status_sink.Sink();
  Start(o);
  // These three need no waiting in between: the fields checked for them are the same, so their
  // order in the list does not matter.
  for (int i = 0; i < 3; ++i) Send(http::verb::get, "/f");
  // The change must come after the third report, which is written after its answer.
  status_sink.Wait(3);
  backend_.AddFile("f", "two", "v2");
  // A report is written after its answer on a gateway thread, so the next request's report could
  // overtake it; waiting for each one keeps the list in the order of the requests.
  size_t reports = 3;
  auto send_in_order = [&](http::verb method, std::string target, Headers headers = {}) {
    Send(method, std::move(target), std::move(headers));
    status_sink.Wait(++reports);
  };
  send_in_order(http::verb::get, "/f");
  send_in_order(http::verb::propfind, "/f", {{"Depth", "0"}});
  // After four GETs and one PROPFIND, these fill positions 5 to 264, with "/p0" at 5. The request
  // without credentials then lands at 265, making 266 reports.
  for (int i = 0; i < 260; ++i) send_in_order(http::verb::options, "/p" + std::to_string(i));
  send_in_order(http::verb::get, "/f", {{"Authorization", ""}});
  std::vector<DevelopmentObservation> statuses = status_sink.Wait(266);
  std::vector<DevelopmentObservation> starts = start_sink.Wait(266);
  ASSERT_EQ(statuses.size(), 266u);
  ASSERT_EQ(starts.size(), 266u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(statuses[i].Resource, 1);
    EXPECT_EQ(statuses[i].ETagGeneration, 1);
    EXPECT_TRUE(statuses[i].HasETag && statuses[i].HasModified);
  }
  // The generation counts the ETags seen for a resource: v1 was the first, and v2 after the change
  // is the second.
  EXPECT_EQ(statuses[3].ETagGeneration, 2);
  EXPECT_EQ(statuses[4].Method, "PROPFIND");
  EXPECT_EQ(statuses[4].Status, 207);
  // The size of "two". A GET reports -1 in this field, which keeps it apart from an empty file's
  // 0.
  EXPECT_EQ(statuses[4].MetadataSize, 3);
  EXPECT_EQ(statuses[0].MetadataSize, -1);
  // The start report is made before there is an answer, so it has no status yet.
  EXPECT_EQ(starts[0].Status, 0);
  // Paths are numbered in order of appearance: "/f" is 1 and "/p0" is 2, so "/p254" is 256, the
  // last number given. "/p255" gets 0, while "/f" keeps its 1 even in the refused request at the
  // end.
  EXPECT_EQ(statuses[5 + 254].Resource, 256);
  EXPECT_EQ(statuses[5 + 255].Resource, 0);
  EXPECT_EQ(statuses[265].Status, 401);
  EXPECT_EQ(statuses[265].Resource, 1);
  std::lock_guard warned(mu_);
  EXPECT_THAT(warnings_, ::testing::IsEmpty());
}

TEST_F(GatewayTest, BusyPastThirtyTwoRequests) {
  backend_.AddFile("f", "x", "v");
  Start();
  backend_.Hold();
  std::vector<std::thread> held;
  // Sized before the threads start, so each thread writes its own element without a lock; the
  // elements are read only after the joins.
  std::vector<int> statuses(32);
  for (int i = 0; i < 32; ++i) {
    held.emplace_back([&, i] { statuses[i] = Send(http::verb::get, "/f").result_int(); });
  }
  // All 32 places must be taken before the next GET goes out, or that GET could be one of those
  // admitted.
  ASSERT_TRUE(backend_.WaitHeld(32));
  Reply busy = Send(http::verb::get, "/f");
  EXPECT_EQ(busy.result_int(), 503);
  EXPECT_EQ(busy.body(), "busy\n");
  // OPTIONS is still answered while the places are full; the limit does not hold it back.
  EXPECT_EQ(Send(http::verb::options, "/").result_int(), 200);
  backend_.Release();
  for (auto& t : held) t.join();
  for (int s : statuses) EXPECT_EQ(s, 200);
  // Shows that the finished requests have given their places back.
  EXPECT_EQ(Send(http::verb::get, "/f").result_int(), 200);
}

// A close that runs out of time has not failed for good: the shutdown goes on, Done stays open
// while the request runs, and later calls succeed once it has returned.
TEST_F(GatewayTest, CloseWaitsForRunningRequestsAndRefusesNewOnes) {
  backend_.AddFile("f", "x", "v");
  Start();
  // A keep-alive connection opened before the shutdown.
  backend_.Hold();
  std::thread held([&] { SendMaybe(http::verb::get, "/f"); });
  ASSERT_TRUE(backend_.WaitHeld(1));
  base::Status first = gateway_->closeWithin(std::chrono::milliseconds(1));
  ASSERT_FALSE(first);
  EXPECT_TRUE(base::Is(first.error(), ErrCloseUnconfirmed));
  base::Status second = gateway_->closeWithin(std::chrono::milliseconds(1));
  ASSERT_FALSE(second);
  EXPECT_FALSE(gateway_->Done().Done());
  backend_.Release();
  held.join();
  EXPECT_TRUE(gateway_->Done().WaitFor(std::chrono::seconds(30)));
  EXPECT_TRUE(gateway_->closeWithin(std::chrono::seconds(1)).has_value());
  EXPECT_TRUE(gateway_->closeWithin(std::chrono::seconds(1)).has_value());
  std::lock_guard lock(mu_);
  // Two calls ran into their limit, but the person is warned only once.
  EXPECT_EQ(warnings_, std::vector<std::string>{ErrCloseUnconfirmed.Message()});
}

TEST_F(GatewayTest, ClosingEndsOpenConnections) {
  backend_.AddFile("f", "x", "v");
  Start();
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  backend_.Hold();
  std::thread held([&] { SendMaybe(http::verb::get, "/f"); });
  ASSERT_TRUE(backend_.WaitHeld(1));
  // Runs on its own thread because it waits for the held request, which this thread releases
  // further down.
  std::thread closer([&] { (void)gateway_->closeWithin(std::chrono::seconds(30)); });
  // The connection opened before the shutdown was swept; a fresh one cannot connect or is closed.
  http::request<http::string_body> req{http::verb::get, "/f", 11};
  req.set(http::field::host, host_);
  req.set(http::field::authorization, Auth());
  boost::system::error_code ec;
  http::write(stream, req, ec);
  beast::flat_buffer buffer;
  Reply r;
  if (!ec) http::read(stream, buffer, r, ec);
  // How far the close has come is not fixed here, so a broken connection and a 503 are both
  // accepted. A normal answer is not.
  EXPECT_TRUE(ec || r.result_int() == 503);
  backend_.Release();
  held.join();
  closer.join();
  EXPECT_TRUE(gateway_->Done().Done());
}

// Nobody calls closeWithin here: cancelling the context given to the start has to set off the
// whole shutdown.
TEST_F(GatewayTest, EndingTheContextClosesTheGateway) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto g = StartWithOptions(ctx, &backend_, nullptr, {});
  ASSERT_TRUE(g);
  cancel();
  EXPECT_TRUE((*g)->Done().WaitFor(std::chrono::seconds(30)));
}

// A share whose Stat never returns by itself: it ends with its context or, when it is told to
// ignore that, once the test lets it go.
struct StuckStat {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Context> ctx;
  bool released = false;
  // The hook keeps a pointer to this object, so the object must outlive the calls. With
  // `ignore_context` false the call ends with the context's error; with true only Release lets it
  // go.
  std::function<base::Status(const readonlyfs::FakeBackend::Call&)> Hook(bool ignore_context) {
    return [this, ignore_context](const readonlyfs::FakeBackend::Call& call) -> base::Status {
      if (call.op != "stat") return base::Ok();
      {
        // The lock is held only while the context is recorded. Kept during the wait below, it
        // would block WaitCalled and Release.
        std::lock_guard lock(mu);
        ctx = call.ctx;
        cv.notify_all();
      }
      if (!ignore_context) {
        call.ctx.Wait();
        return base::Fail(call.ctx.Err().value_or(base::ErrCanceled));
      }
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return released; });
      return base::Ok();
    };
  }
  // Returns once a Stat is inside the hook, with that call's context, so a test can watch whether
  // the gateway has ended it.
  base::Context WaitCalled() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ctx.has_value(); });
    return *ctx;
  }
  void Release() {
    std::lock_guard lock(mu);
    // Stays set, so Stat calls arriving after the release pass without waiting.
    released = true;
    cv.notify_all();
  }
};

// A gateway on a fake clock over a share with the file "f" whose Stat is stuck.
class StuckGatewayTest : public GatewayTest {
 protected:
  std::shared_ptr<continuous::FakeClock> StartStuck(StuckStat& stuck, bool ignore_context) {
    backend_.AddFile("f", "x", "v");
    // Replaces the gate of HeldBackend, so Hold and WaitHeld have no effect in these tests. It is
    // set before the start, when no gateway thread can be calling it yet.
    backend_.hook = stuck.Hook(ignore_context);
    auto clock = std::make_shared<continuous::FakeClock>();
    StartOver(&backend_, {}, {.continuous = clock});
    return clock;
  }
};

// A HEAD whose share never answers is bounded by 30 s of the clock handed in: it waits through
// 30 s less a nanosecond and is answered as a timeout at 30 s.
TEST_F(StuckGatewayTest, AMetadataRequestEndsAtTheBoundOfTheClockHandedIn) {
  StuckStat stuck;
  auto clock = StartStuck(stuck, false);
  std::optional<Reply> reply;
  std::thread client([&] { reply = SendMaybe(http::verb::head, "/f"); });
  base::Context stat_ctx = stuck.WaitCalled();
  // The clock may move only once the 30 s timer is registered. Advanced earlier, the timer would
  // start from the later time and the last nanosecond would not reach it.
  ASSERT_TRUE(clock->WaitForPending([](const auto& pending) {
    return std::find(pending.begin(), pending.end(), std::chrono::seconds(30)) != pending.end();
  }));
  clock->Advance(std::chrono::seconds(30) - std::chrono::nanoseconds(1));
  EXPECT_FALSE(stat_ctx.Done());
  clock->Advance(std::chrono::nanoseconds(1));
  client.join();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->result_int(), 504);
}

// A close that a request stuck in the share holds up gives up at its limit on the clock handed
// in and says so; the gateway finishes once the request returns.
TEST_F(StuckGatewayTest, ACloseHeldUpByTheShareGivesUpAtTheLimitOfTheClockHandedIn) {
  StuckStat stuck;
  // The share ignores its context here, so the shutdown cannot free the request by cancelling it
  // and has to run into its limit.
  auto clock = StartStuck(stuck, true);
  std::thread client([&] { (void)SendMaybe(http::verb::get, "/f"); });
  stuck.WaitCalled();
  std::optional<base::Status> closed;
  std::thread closer([&] { closed = gateway_->closeWithin(std::chrono::seconds(15)); });
  ASSERT_TRUE(clock->WaitForPending([](const auto& pending) {
    return std::find(pending.begin(), pending.end(), std::chrono::seconds(15)) != pending.end();
  }));
  clock->Advance(std::chrono::seconds(15));
  closer.join();
  ASSERT_TRUE(closed.has_value());
  // Two layers: the optional says that closeWithin has returned, the Status inside it that the
  // close was not confirmed.
  ASSERT_FALSE(*closed);
  EXPECT_TRUE(base::Is(closed->error(), ErrCloseUnconfirmed));
  EXPECT_FALSE(gateway_->Done().Done());
  stuck.Release();
  client.join();
  EXPECT_TRUE(gateway_->Done().WaitFor(std::chrono::seconds(30)));
}

}  // namespace
}  // namespace webdavgateway
