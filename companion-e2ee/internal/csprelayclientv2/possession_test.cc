/*
 * Checks that a capability takes only a matching key and binding, gives signatures that verify,
 * and refuses once its context has ended or it is closed. Both tests build their identity from the
 * same fixed seed, so the key is the same on every run.
 */
#include "companion-e2ee/internal/csprelayclientv2/possession.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/primitives/ed25519.h"

namespace csprelayclientv2 {
namespace {

struct Identity {
  primitives::Ed25519KeyPair key;
  cspidentity::Binding binding;
};

Identity Agent() {
  auto key = *primitives::Ed25519KeyPairFromSeed(base::Bytes(32, 0x41));
  auto binding = cspidentity::NewBinding(
      cspidentity::Realm("tw-test"), "agent", cspidentity::PublicID(731004256), "Agent",
      base::ByteSpan(key.public_key), 1,
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1767225600000)));
  EXPECT_TRUE(binding) << binding.error().Message();
  return {key, *binding};
}

TEST(PossessionCapabilityTest, TheKeyMustBeTheBindingsOwnToTheLastBit) {
  Identity id = Agent();
  // A writable copy, so that one byte can be changed while `id` keeps the good key.
  base::Bytes key(id.key.secret_key.data(), id.key.secret_key.data() + 64);
  EXPECT_TRUE(NewPossessionCapability(key, id.binding));
  // Byte 63 is the last of the public half; XOR with 0x01 flips one bit, and the same XOR further
  // down restores it.
  key[63] ^= 0x01;
  EXPECT_FALSE(NewPossessionCapability(key, id.binding));
  EXPECT_FALSE(NewPossessionCapability(base::ByteSpan(key).first(32), id.binding));
  cspidentity::Binding broken = id.binding;
  broken.Fingerprint = cspwire::ByteString(base::Bytes(32, 0));
  // With the key good again, only the zeroed fingerprint can cause the refusal.
  key[63] ^= 0x01;
  EXPECT_FALSE(NewPossessionCapability(key, broken));
}

TEST(PossessionCapabilityTest, SignsPlainEd25519UntilClosed) {
  Identity id = Agent();
  auto capability = NewPossessionCapability(id.key.secret_key, id.binding);
  ASSERT_TRUE(capability);
  const base::Context ctx;
  const base::Bytes message = {'m', 0, 1};
  auto signature = (*capability)->sign(ctx, message);
  ASSERT_TRUE(signature);
  EXPECT_TRUE(primitives::Ed25519Verify(id.key.public_key, message, *signature));
  auto binding = (*capability)->requesterBinding(ctx);
  ASSERT_TRUE(binding);
  EXPECT_TRUE(binding->Equal(id.binding));
  EXPECT_FALSE((*capability)->sign(ctx, {}));

  // Only the derived context ends; `ctx` stays live, so the refusals after Close come from closing
  // alone.
  auto [ended, cancel] = base::Context::WithCancel(ctx);
  cancel();
  EXPECT_FALSE((*capability)->sign(ended, message));
  EXPECT_FALSE((*capability)->requesterBinding(ended));

  (*capability)->Close();
  (*capability)->Close();
  EXPECT_TRUE((*capability)->closed());
  EXPECT_FALSE((*capability)->sign(ctx, message));
  auto after = (*capability)->requesterBinding(ctx);
  // The error is read next, so a success must stop the test here.
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), "authenticated Relay v2 channel unavailable");
}

}  // namespace
}  // namespace csprelayclientv2
