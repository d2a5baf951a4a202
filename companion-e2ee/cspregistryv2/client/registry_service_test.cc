// The client against the Registry service of this system, run in this process on loopback with
// its state file and signing key file, on the system's clocks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "companion-e2ee/cmd/tw-registry-service/registry_server.h"
#include "companion-e2ee/cspregistryv2/client/client.h"
#include "companion-e2ee/cspregistryv2/client/fake_client_trust.h"
#include "companion-e2ee/cspregistryv2/client/test_world.h"
#include "companion-e2ee/cspregistryv2/identity_challenge.h"
#include "streaming-worker/continuous/unix_ms.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace cspregistryv2::clienttest {
namespace {

TEST(RegistryClientTest, AgainstTheRegistryService) {
  char dir_template[] = "/tmp/tw-registry-client-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir(dir_template);
  const std::string key_path = dir / "signing.key";
  {
    int fd = open(key_path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    const base::Bytes seed(32, 0x5A);  // the seed of TestKeyCustody's default key
    ASSERT_EQ(write(fd, seed.data(), seed.size()), 32);
    close(fd);
  }
  twregistryservice::Options options;
  options.listen = "127.0.0.1:0";
  options.audience = kAudience;
  options.signing_key = key_path;
  options.state = dir / "state.cbor";
  options.accept_realms = {"tw-test"};
  options.inflight = 2;
  auto server = twregistryservice::RegistryServer::Start(options);
  ASSERT_TRUE(server) << server.error().Message();

  registry::TestKeyCustody custody;
  const uint64_t now = *continuous::UsableUnixMS(continuous::SystemWallClock().Now());
  ClientParts parts;
  parts.trust = std::make_shared<FakeClientTrust>(registry::TrustBundle(
      kAudience,
      {registry::TrustKey(kAudience, custody.public_key(), now - kDayMS, now + 7 * kDayMS)}));
  parts.dial = LoopbackDial((*server)->port());
  auto client = Client::New(parts);
  ASSERT_TRUE(client);

  // The service answers only requests it starts within 200 ms of receipt, which a loaded machine
  // can miss; a client then asks again, and so does this one. Only an answer is judged.
  constexpr int kAttempts = 20;
  boost::asio::io_context io;
  std::string synchronized;
  for (int attempt = 0; attempt < kAttempts && synchronized != "ok"; ++attempt) {
    synchronized = Text(cspcarrier::RunTask(
        io, (*client)->synchronizeRegistryTime(base::Context::Background())));
  }
  ASSERT_EQ(synchronized, "ok");
  auto bounds = (*client)->registryTimeReference()->bounds();
  ASSERT_TRUE(bounds);
  EXPECT_LE(bounds->lower, continuous::SystemWallClock().Now());

  ChallengeRequest challenge;
  challenge.Realm = cspidentity::Realm("tw-test");
  challenge.Action = std::string(kActionRegister);
  challenge.PublicID = cspidentity::PublicID(123456789);
  auto prepared = (*client)->prepare(kOpChallenge, *cspwire::MarshalExact(challenge));
  ASSERT_TRUE(prepared) << prepared.error().Message();
  auto body = cspcarrier::RunTask(io, (*client)->execute(base::Context::Background(), *prepared));
  for (int attempt = 1; attempt < kAttempts && !body; ++attempt) {
    prepared = (*client)->prepare(kOpChallenge, *cspwire::MarshalExact(challenge));
    ASSERT_TRUE(prepared) << prepared.error().Message();
    body = cspcarrier::RunTask(io, (*client)->execute(base::Context::Background(), *prepared));
  }
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(body->Status, "ok");
  EXPECT_FALSE(body->Result.empty());
  EXPECT_TRUE((*prepared)->authenticatedResponseTime());

  (*server)->Stop();
  server->reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace cspregistryv2::clienttest
