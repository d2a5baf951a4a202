#include "companion-e2ee/internal/opaque/configuration.h"

#include <gtest/gtest.h>

#include <string>

#include "companion-e2ee/internal/opaque/errors.h"

namespace opaque {
namespace {

using base::Bytes;

TEST(OpaqueConfigurationTest, SerializeRoundTrips) {
  const Bytes context(300, 'c');
  struct Case {
    std::string name;
    KeyStretching ksf;
    size_t overhead;
  } cases[] = {
      {"identity", KeyStretching::Identity(), 8},
      {"argon2id defaults", KeyStretching::Argon2id(), 20},
      {"argon2id costs", KeyStretching::Argon2id({7, 4096, 2}), 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = Configuration::Create(c.ksf, context);
    ASSERT_TRUE(config.has_value());
    const Bytes serialized = config->Serialize();
    EXPECT_EQ(serialized.size(), context.size() + c.overhead);
    auto parsed = Configuration::Parse(serialized);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, *config);
  }
}

TEST(OpaqueConfigurationTest, DefaultArgon2idCosts) {
  const Argon2idParameters defaults = KeyStretching::Argon2id().argon2id;
  EXPECT_EQ(defaults.passes, 3u);
  EXPECT_EQ(defaults.memory_kib, 65536u);
  EXPECT_EQ(defaults.lanes, 4u);
}

TEST(OpaqueConfigurationTest, RefusesWhatItCannotRun) {
  const Bytes good = Configuration::Create(KeyStretching::Identity(), Bytes{'x'})->Serialize();
  auto with = [&](size_t index, uint8_t value) {
    Bytes bytes = good;
    bytes[index] = value;
    return bytes;
  };
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes argon2_without_costs = with(4, static_cast<uint8_t>(KeyStretchingKind::kArgon2id));
  struct Case {
    std::string name;
    Bytes bytes;
  } cases[] = {
      {"unknown OPRF", with(0, 9)},
      {"unknown KDF", with(1, 9)},
      {"unknown MAC", with(2, 9)},
      {"unknown hash", with(3, 9)},
      {"unknown KSF", with(4, 9)},
      {"unknown group", with(5, 9)},
      {"context too long", with(7, 2)},
      {"trailing byte", trailing},
      {"truncated", Bytes(good.begin(), good.begin() + 7)},
      {"argon2id without costs", argon2_without_costs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = Configuration::Parse(c.bytes);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_TRUE(base::Is(parsed.error(), ErrConfiguration));
  }

  EXPECT_FALSE(Configuration::Create(KeyStretching::Identity(), Bytes(65536, 0)).has_value());
  EXPECT_TRUE(Configuration::Create(KeyStretching::Identity(), Bytes(65535, 0)).has_value());
  EXPECT_FALSE(Configuration::Create(KeyStretching::Argon2id({0, 65536, 4}), {}).has_value());
  EXPECT_FALSE(Configuration::Create(KeyStretching::Argon2id({3, 31, 4}), {}).has_value());
  EXPECT_FALSE(Configuration::Create(KeyStretching::Argon2id({3, 65536, 0}), {}).has_value());
}

}  // namespace
}  // namespace opaque
