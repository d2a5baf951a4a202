// The update check's context over a copy of the lab package that tw-package writes, checked
// against the maker's policy peer (PyNaCl signing, Python's HTTPS server) under a test authority.

#include "companion-e2ee/cmd/tw-link/update/update_context.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/encoding.h"
#include "base/tcp_server.h"
#include "companion-e2ee/cspcarrier/peer_fixture.h"
#include "streaming-worker/continuous/fake_clock.h"
#include "streaming-worker/continuous/wall_clock.h"
#include "testing/trust/deployment.h"
#include "testing/trust/lab_deployment.h"

namespace twlink {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Said(const auto& r) { return r ? "ok" : r.error().Message(); }

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

continuous::WallTime Now() { return continuous::SystemWallClock().Now(); }

// The key that signs the lab package's release, which its profile lists as the release key.
const trust::TestKey& LabRoot() {
  // Built on the first call and then shared, so the tests compare against and sign with one key.
  static const trust::TestKey root = trust::KeyFor(trust::kLabSeed, trust::kRootKey);
  return root;
}

std::string SeedHex(const trust::TestKey& key) {
  // The first 32 bytes of the secret become 64 hex digits, the form in which StartMaker hands a
  // seed to the peer.
  return base::HexEncode(base::ByteSpan(key.secret.data(), 32));
}

// A canonical policy body for tw-link alone: minimum 1, recommended 2.
std::string Body(uint64_t revision) {
  // Only the revision varies. The packaged release is 1, so it meets the minimum of 1 but is below
  // the recommended 2, which is why a check that accepts this body says "update_available".
  return R"({"format":"tarnwick-update-policy-v1","revision":)" + std::to_string(revision) +
         R"(,"published_at":"2026-12-01T00:00:00Z","refresh_after":"2026-12-02T00:00:00Z",)"
         R"("products":[{"product":"tw-link","minimum_allowed_release":1,)"
         R"("recommended_release":2,"latest_url":"https://example.test/link"}]})";
}

// Gives each test its own copy of the package, a store path whose directories do not exist yet,
// and helpers that drive the maker's peer through its standard input and output.
class LinkUpdateContextTest : public cspcarrier::CarrierPeerTest {
 protected:
  void SetUp() override {
    CarrierPeerTest::SetUp();
    package_ = fs::path(dir_.path()) / "package";
    // A copy, because one test overwrites a byte of the executable and the built package must stay
    // intact for the others.
    fs::copy(TW_LINK_PACKAGE_DIR, package_, fs::copy_options::recursive);
    // Neither "portable" nor "data" exists here, so a load has to create both. The trailing slash
    // is part of the case: the policy must still land in "data", beside "sessions".
    store_ = dir_.path() + "/portable/data/sessions/";
  }

  std::string Executable() const { return (package_ / "TarnwickLink").string(); }

  // The maker's peer signing with `seed`; "key HEX" and "port N" are its first lines.
  void StartMaker(const std::string& seed) {
    const char* source = getenv("TW_SOURCE_DIR");
    const std::string script =
        std::string(source ? source : ".") + "/companion-e2ee/cspupdatepolicy/peers/policy_peer.py";
    issued_ = Leaf(*ca_, {"127.0.0.1"});
    maker_ = cspcarrier::PeerProcess::Start(
        {"/usr/bin/python3", script, issued_.cert_file, issued_.key_file, seed}, "port ");
    ASSERT_TRUE(maker_);
  }

  // One command to the maker, waiting for its answer line.
  std::string Ask(const std::string& verb, const std::string& rest, const std::string& reply) {
    // A fresh number for each command ties an answer to its request, since the peer's output
    // accumulates. The first command could be "sign 1 HEX", answered by "signed 1 ENVELOPE".
    const std::string id = std::to_string(++commands_);
    EXPECT_TRUE(maker_->child->WriteStdin(base::AsBytes(verb + " " + id + " " + rest + "\n")));
    const std::string marker = reply + " " + id;
    EXPECT_TRUE(maker_->child->WaitForStdout(
        [&](const std::string& out) {
          const size_t at = out.find(marker);
          // The marker alone is not enough: output can arrive in pieces, so the wait goes on until
          // the answer's line is complete.
          return at != std::string::npos && out.find('\n', at) != std::string::npos;
        },
        nativestream::kServerBound));
    const std::string out = maker_->child->Stdout();
    size_t at = out.find(marker);
    if (at == std::string::npos) return "";
    at += marker.size();
    // Skips the space before the payload. An answer such as "served 2" has none, and the result is
    // then empty.
    if (at < out.size() && out[at] == ' ') ++at;
    return out.substr(at, out.find('\n', at) - at);
  }

  // The maker serves `body` signed with its seed.
  std::string ServeSigned(const std::string& body) {
    // Signing and serving are two commands: the peer returns the envelope as hex, which goes back
    // to it with status 200. The decoded envelope is returned so that a test can compare it with
    // the stored file.
    const std::string envelope = Ask("sign", base::HexEncode(base::AsBytes(body)), "signed");
    Ask("serve", "200 " + envelope, "served");
    auto bytes = base::HexDecode(envelope);
    return bytes ? std::string(base::AsText(*bytes)) : "";
  }

  updateEndpoint Endpoint(uint16_t port) {
    // The 2 second bound runs on the fake clock, so it expires when a test advances that clock and
    // not because the machine is slow. Certificates are checked at the time of the separate wall
    // clock.
    return {.url = "https://127.0.0.1:" + std::to_string(port) + std::string(kUpdatePolicyPath),
            .bound = 2s,
            .clock = fake_,
            .wall = &clock_};
  }

  fs::path package_;
  std::string store_;
  testca::Issued issued_;
  std::unique_ptr<cspcarrier::PeerProcess> maker_;
  std::shared_ptr<continuous::FakeClock> fake_ = std::make_shared<continuous::FakeClock>();
  int commands_ = 0;
};

TEST_F(LinkUpdateContextTest, HoldsTheReleaseItsKeysAndTheStoreBesideTheSettings) {
  auto context = loadLinkUpdateContextFor(Executable(), store_, Now());
  ASSERT_TRUE(context) << context.error().Message();
  EXPECT_EQ(context->release().Product(), "tw-link");
  EXPECT_EQ(context->release().Release(), 1u);
  const base::Bytes lab(LabRoot().public_key.begin(), LabRoot().public_key.end());
  // Comparing whole vectors also proves that no second key came along.
  EXPECT_EQ(context->keys(), std::vector<base::Bytes>{lab});

  const std::string data = dir_.path() + "/portable/data";
  EXPECT_EQ(context->store().path, data + "/update-policy-v1.json");
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  // The directory was missing before the load, so its mode comes from the load: access for the
  // owner and nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(data + "/sessions"));  // the store itself is not the context's to make

  // A store directory of another name holds the policy itself; a link to the package is followed
  // to the package's own files.
  fs::create_symlink(Executable(), dir_.path() + "/linked");
  auto other = loadLinkUpdateContextFor(dir_.path() + "/linked", dir_.path() + "/elsewhere", Now());
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_EQ(other->store().path, dir_.path() + "/elsewhere/update-policy-v1.json");

  context->close();
  // Closing zeroes the bytes in place and leaves the vector's size alone, so the key can still be
  // inspected here.
  ASSERT_EQ(context->keys().size(), 1u);
  EXPECT_TRUE(std::all_of(context->keys()[0].begin(), context->keys()[0].end(),
                          [](uint8_t b) { return b == 0; }));
}

TEST_F(LinkUpdateContextTest, RefusesWhatItCannotTrustOrPlace) {
  // A regular file where a directory would be needed, for the last case below.
  std::ofstream(dir_.path() + "/plain") << "x";
  struct Case {
    std::string name;
    std::string executable;
    std::string store;
    continuous::WallTime at;
    std::string want;
  };
  // The first four cases fail at the package, its clock or its keys. The last uses a good package
  // at the present time, because the directory step is reached only after the release and keys
  // have loaded.
  const std::vector<Case> cases = {
      {"relative executable", "TarnwickLink", store_, Now(),
       "TW Link package location unavailable"},
      {"missing executable", dir_.path() + "/none/TarnwickLink", store_, Now(),
       "TW Link package executable unavailable"},
      {"unset time", Executable(), store_, continuous::WallTime(),
       "Link package release clock unavailable"},
      {"before the keys", Executable(), store_, continuous::WallTime(testca::Date(2000, 1, 1)),
       "Link package release roots rejected"},
      {"settings beside a file", Executable(), dir_.path() + "/plain/sessions", Now(),
       "TW Link update directory unavailable"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Said(loadLinkUpdateContextFor(c.executable, c.store, c.at)), c.want) << c.name;
  }

  // A package whose executable is not the one its manifest names gives the package's error.
  std::fstream f(package_ / "TarnwickLink", std::ios::in | std::ios::out | std::ios::binary);
  // Overwrites one byte in place, so the file keeps its name while its content changes. Closing
  // the stream flushes the byte before the package is loaded again.
  f.seekp(4096);
  f.put('\x5a');
  f.close();
  auto changed = loadLinkUpdateContextFor(Executable(), store_, Now());
  ASSERT_FALSE(changed);
  EXPECT_NE(changed.error().Message().find("product package"), std::string::npos)
      << changed.error().Message();
}

TEST_F(LinkUpdateContextTest, ChecksThePolicySignedWithThePackagesReleaseKey) {
  // The peer signs with the key the context was shown to hold, so the signature should verify.
  StartMaker(SeedHex(LabRoot()));
  auto context = loadLinkUpdateContextFor(Executable(), store_, Now());
  ASSERT_TRUE(context) << context.error().Message();
  const std::string envelope = ServeSigned(Body(3));

  const cspupdatepolicy::CheckResult result =
      context->check(base::Context::Background(), Endpoint(maker_->port));
  EXPECT_FALSE(result.fetch_error) << result.fetch_error->Message();
  EXPECT_TRUE(result.from_network);
  EXPECT_EQ(result.decision.state, "update_available");
  EXPECT_EQ(result.decision.current, 1u);
  EXPECT_EQ(result.decision.recommended, 2u);
  EXPECT_EQ(result.revision, 3u);
  EXPECT_NE(maker_->child->Stdout().find("get /tarnwick/update-policy-v1.json application/json\n"),
            std::string::npos);
  // The store keeps the envelope exactly as it was served, signature included, not just the
  // decoded body.
  EXPECT_EQ(ReadText(context->store().path), envelope);

  // The maker gone quiet: the stored policy still decides.
  Ask("serve", "503", "served");
  // The 503 is reported as a fetch error, yet the state and revision 3 come from the file written
  // by the first check.
  const auto again = context->check(base::Context::Background(), Endpoint(maker_->port));
  ASSERT_TRUE(again.fetch_error);
  EXPECT_EQ(again.fetch_error->Message(), "update policy HTTP response rejected");
  EXPECT_FALSE(again.from_network);
  EXPECT_EQ(again.decision.state, "update_available");
  EXPECT_EQ(again.revision, 3u);
}

TEST_F(LinkUpdateContextTest, RefusesAPolicyOfAnotherKey) {
  // 64 digits of "3" make a 32-byte seed that differs from the lab key, so the policy is well
  // formed but signed by the wrong key.
  StartMaker(std::string(64, '3'));
  auto context = loadLinkUpdateContextFor(Executable(), store_, Now());
  ASSERT_TRUE(context) << context.error().Message();
  ServeSigned(Body(3));

  const auto result = context->check(base::Context::Background(), Endpoint(maker_->port));
  ASSERT_TRUE(result.fetch_error);
  EXPECT_EQ(result.fetch_error->Message(), "update policy manufacturer signature rejected");
  EXPECT_EQ(result.decision.state, "unknown");
  // A rejected policy must not reach the disk, where a later check could fall back on it. With
  // nothing stored, the state stays "unknown".
  EXPECT_FALSE(fs::exists(context->store().path));
}

TEST_F(LinkUpdateContextTest, EndsAnExchangeThatOutlastsTheBound) {
  // A server that takes the connection and never answers the handshake.
  auto server = base::TcpServer::ListenLoopback({.workers = 1});
  ASSERT_TRUE(server) << server.error().Message();
  (*server)->Start(
      [](boost::asio::ip::tcp::socket& socket, base::Context) -> boost::asio::awaitable<void> {
        char buffer[512];
        for (;;) {
          auto [error, n] = co_await socket.async_read_some(
              boost::asio::buffer(buffer), boost::asio::as_tuple(boost::asio::use_awaitable));
          // Bytes are read and dropped until the client closes its end, so the connection stays
          // open and the handshake can end only through the bound.
          if (error) co_return;
        }
      });
  auto context = loadLinkUpdateContextFor(Executable(), store_, Now());
  ASSERT_TRUE(context) << context.error().Message();

  // Declared outside the thread that fills it, and read only after the join.
  cspupdatepolicy::CheckResult result;
  std::thread checking(
      [&] { result = context->check(base::Context::Background(), Endpoint((*server)->port())); });
  // The clock may move only once the check has a timer waiting on it; advancing earlier would let
  // the timer start from the later time and never expire.
  const bool waiting = fake_->WaitForPending(
      [](const std::vector<std::chrono::nanoseconds>& pending) { return !pending.empty(); });
  if (waiting) {
    // Exactly the bound set in Endpoint, so the pending timer falls due at once.
    fake_->Advance(2s);
  } else {
    (*server)->Close();  // lets the check end, so that the failure is reported
  }
  // The join comes before the assertions: a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the whole program.
  checking.join();
  (*server)->Close();
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(result.fetch_error);
  EXPECT_EQ(result.fetch_error->Message(), "TW transport unavailable");
  EXPECT_EQ(result.decision.state, "unknown");
  EXPECT_FALSE(result.from_network);
}

}  // namespace
}  // namespace twlink
