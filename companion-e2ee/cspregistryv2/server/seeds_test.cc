/*
 * Builds sample states and requests by driving a fixture engine, and checks that the seed files in
 * the source tree still decode. The samples depend on each other: a challenge is issued, a claim
 * is signed over it, and the store is saved once the requests have run. The test can also write
 * the samples to a directory before it reads the source tree. It needs the source root in the
 * environment.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "companion-e2ee/cspregistryv2/identity_claims.h"
#include "companion-e2ee/cspregistryv2/post_join_requester.h"
#include "companion-e2ee/cspregistryv2/server/post_join_test_records.h"
#include "companion-e2ee/cspregistryv2/server/state.h"
#include "companion-e2ee/cspregistryv2/server/test_support.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspregistryv2 {
namespace {

using testing::EngineFixture;
using testing::kNowMS;

// One seed file: dir is the corpus subdirectory, which also decides the decoder it is checked
// with, and name is the file name.
struct Seed {
  std::string dir;
  std::string name;
  base::Bytes bytes;
};

// The order of the steps matters, because the requests share one fixture and its store. Seeds are
// also addressed by position further down.
std::vector<Seed> Seeds() {
  EngineFixture f;
  auto alice = testing::SampleIdentity("agent", 123456789, 0x21);
  std::vector<Seed> seeds;
  seeds.push_back({"state", "fresh", *EncodeState(*NewState({"a.test", "b.test"}, 1))});
  base::Bytes challenge = EngineFixture::ChallengeRequestBytes(kActionRegister, alice.binding, 1);
  seeds.push_back({"request", "challenge", challenge});
  // The claim is signed over a challenge this fixture issued, so the commit request belongs to the
  // fixture's own store and not to any other.
  IdentityChallenge issued = f.Challenge(kActionRegister, alice.binding, 0x02);
  SignedClaim claim = *SignClaim(issued, alice.binding, alice.key.secret_key);
  seeds.push_back({"request", "commit",
                   EngineFixture::Request(kOpCommit, *cspwire::MarshalExact(claim), 0x03)});
  seeds.push_back({"request", "media_transport",
                   EngineFixture::Request(kOpMediaTransport, base::Bytes(40, 0xA0), 0x04)});
  (void)f.Execute(seeds.back().bytes);
  (void)f.Execute(seeds[2].bytes);
  // Saved only after the media transport request and then the commit have run. The commit is found
  // as seeds[2], so a seed inserted before it would change which request is executed.
  seeds.push_back({"state", "registered", f.store->encoded()});
  // This state is built directly from sample records and does not touch the fixture's store; only
  // the custody key is shared.
  State post_join = testing::PostJoinTrustState(f.custody.public_key());
  PostJoinCapabilityRecord record = testing::SamplePostJoinRecord(1, 2);
  record.EndpointAttempts = cspwire::List<PostJoinTicketAttempt>(
      {testing::SampleIssuedAttempt(record, "endpoint", 1, kNowMS + 30000)});
  (void)testing::AddPostJoinRecord(post_join, record);
  (void)testing::AddPostJoinRecord(post_join,
                                   testing::SamplePostJoinRecord(1, 3, "status2_normal_retry"));
  seeds.push_back({"state", "post_join", *EncodeState(post_join)});
  // A controller's post-Join ticket request, signed by its own key.
  auto controller = testing::SampleIdentity("agent", 223456789, 0x23);
  base::Bytes post_join_payload = testing::SamplePostJoinPayload(controller, controller);
  // A sample with a bad signature would still parse as a request, so the signature is checked here
  // on its own.
  EXPECT_TRUE(verifyPostJoinRequesterSignature(post_join_payload, testing::kAudience));
  seeds.push_back({"request", "post_join_rendezvous_ticket",
                   EngineFixture::Request(kOpPostJoinRendezvousTicket, post_join_payload, 0x05)});
  return seeds;
}

// The fuzz seeds are the records these tests build; TW_REGISTRY_SERVER_SEEDS=DIR writes them.
TEST(ServerSeedsTest, StaySeedsValid) {
  // Writing comes before the corpus check. When the output directory is the corpus itself, the
  // same run therefore checks the files it has just written.
  const std::vector<Seed> seeds = Seeds();
  if (const char* out = std::getenv("TW_REGISTRY_SERVER_SEEDS")) {
    for (const Seed& seed : seeds) {
      std::filesystem::create_directories(std::filesystem::path(out) / seed.dir);
      std::ofstream file(std::filesystem::path(out) / seed.dir / seed.name, std::ios::binary);
      file.write(reinterpret_cast<const char*>(seed.bytes.data()),
                 static_cast<std::streamsize>(seed.bytes.size()));
    }
  }
  // The source root is mandatory: without it the test fails, though seeds requested above have
  // been written by then.
  const char* root = std::getenv("TW_SOURCE_DIR");
  ASSERT_NE(root, nullptr) << "TW_SOURCE_DIR is not set";
  const auto corpus = std::filesystem::path(root) / "companion-e2ee/cspregistryv2/server/corpus";
  std::set<std::string> found;
  for (const char* dir : {"state", "request"}) {
    for (const auto& entry : std::filesystem::directory_iterator(corpus / dir)) {
      std::ifstream in(entry.path(), std::ios::binary);
      base::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // Each file has to decode by the rule of its directory. Its bytes are not compared with the
      // seed built above.
      if (std::string(dir) == "state") {
        EXPECT_TRUE(DecodeState(bytes)) << entry.path();
      } else {
        EXPECT_TRUE(ParseRequest(bytes)) << entry.path();
      }
      found.insert(std::string(dir) + "/" + entry.path().filename().string());
    }
  }
  // Seeds() returns seven entries, so the two directories must hold seven files together. A stray
  // file or a forgotten one fails here.
  EXPECT_EQ(found.size(), seeds.size());
}

}  // namespace
}  // namespace cspregistryv2
