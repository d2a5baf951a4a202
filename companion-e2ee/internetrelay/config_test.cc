/*
 * Runs Normalize on an empty configuration and on one with values outside or exactly on the
 * limits, and checks publicLocatorMode on normalised copies.
 */
#include "companion-e2ee/internetrelay/config.h"

#include <gtest/gtest.h>

namespace internetrelay {
namespace {

using namespace std::chrono_literals;

TEST(Config, ZeroConfigurationTakesEveryDefault) {
  Config c = Normalize(Config{});
  EXPECT_EQ(c.SNISuffix, ".relay.invalid");
  EXPECT_EQ(c.MaxWaitingSessions, 1024);
  EXPECT_EQ(c.MaxFrameBytes, 2097152);
  EXPECT_EQ(c.MaxConnectionsPerMin, 240);
  EXPECT_EQ(c.RegistrationTTL, 120s);
  EXPECT_EQ(c.IdleTimeout, 120s);
  EXPECT_EQ(c.HandshakeTimeout, 10s);
  // 395 days are the 34128000 seconds set in Normalize.
  EXPECT_EQ(c.IdentityRetention, 395 * 24h);
  EXPECT_EQ(c.IdentityResponseDelay, 75ms);
  EXPECT_EQ(c.IdentityResponseBucket, 25ms);
  EXPECT_EQ(c.IdentityResponseJitter, 20ms);
  EXPECT_EQ(c.MaxControlConnections, 4096);
  EXPECT_NE(c.IdentityResponseRandom, nullptr);
  EXPECT_FALSE(publicLocatorMode(c));
}

TEST(Config, OutOfRangeValuesAreReplaced) {
  Config in;
  in.SNISuffix = "Relay.Example";
  in.ControlTLSName = "Control.Example";
  in.IdentityResponseBucket = 300ms;
  in.IdentityResponseJitter = 0ms;
  in.IdleTimeout = -1s;
  // Only zero selects the default of 4096; a negative count is clamped to the lower limit, 1.
  in.MaxControlConnections = -5;
  Config c = Normalize(in);
  EXPECT_EQ(c.SNISuffix, ".relay.example");
  EXPECT_EQ(c.ControlTLSName, "control.example");
  EXPECT_EQ(c.IdentityResponseBucket, 25ms);
  EXPECT_EQ(c.IdentityResponseJitter, 20ms);
  EXPECT_EQ(c.IdleTimeout, 120s);
  EXPECT_EQ(c.MaxControlConnections, 1);
  // 250 ms and 100 ms are the limits themselves and must be kept, while 100000 connections are cut
  // to 65536.
  in.MaxControlConnections = 100000;
  in.IdentityResponseBucket = 250ms;
  in.IdentityResponseJitter = 100ms;
  c = Normalize(in);
  EXPECT_EQ(c.MaxControlConnections, 65536);
  EXPECT_EQ(c.IdentityResponseBucket, 250ms);
  EXPECT_EQ(c.IdentityResponseJitter, 100ms);

  Config lan;
  // No identity registry is set, which is the other condition for this mode.
  lan.AllowPublicOpaqueLocator = true;
  EXPECT_TRUE(publicLocatorMode(Normalize(lan)));
}

}  // namespace
}  // namespace internetrelay
