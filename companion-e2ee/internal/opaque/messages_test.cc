/*
 * Checks sizes, round trips and refusals of the message parsers. Layouts describes each message as
 * a Layout, with its size, the offsets of its group elements and type-erased parse functions, so
 * that one loop can test them all. Valid builds an acceptable message from that description, and
 * the loop then damages copies of it one way at a time.
 */
#include "companion-e2ee/internal/opaque/messages.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/encoding.h"
#include "companion-e2ee/internal/opaque/errors.h"

namespace opaque {
namespace {

using base::Bytes;

// The ristretto255 generator: a valid element to fill every element field with.
const Bytes kGenerator =
    *base::HexDecode("e2f2ae0a6abc4e71a884a961c500515f58e30b6aa582dd8db6a65945e08d2d76");

struct Layout {
  std::string name;
  size_t size;
  std::vector<size_t> element_offsets;
  std::function<bool(base::ByteSpan)> parses;
  std::function<Bytes(base::ByteSpan)> round_trip;
};

template <typename T>
Layout Make(std::string name, std::vector<size_t> element_offsets) {
  // Neither lambda captures anything; T is fixed when Make is instantiated, which lets messages of
  // different types share one vector.
  return {name, T::kSize, element_offsets,
          [](base::ByteSpan b) { return T::Deserialize(b).has_value(); },
          [](base::ByteSpan b) {
            auto message = T::Deserialize(b);
            EXPECT_TRUE(message.has_value());
            auto out = message ? message->Serialize() : decltype(message->Serialize()){};
            // The record serialises to SecureBytes and the others to Bytes, so the result is
            // copied into one common type. After a failed parse it is empty and the caller's
            // comparison fails as well.
            return Bytes(out.begin(), out.end());
          }};
}

// Offsets are sums of the fields before each element: 32 + 32 = 64 in KE1, and 32 + 32 + 128 + 32
// = 224 in KE2.
std::vector<Layout> Layouts() {
  return {
      Make<RegistrationRequest>("registration request", {0}),
      Make<RegistrationResponse>("registration response", {0, 32}),
      Make<RegistrationRecord>("registration record", {0}),
      Make<KE1>("KE1", {0, 64}),
      // The server public key inside the masked response is not visible here.
      Make<KE2>("KE2", {0, 224}),
      Make<KE3>("KE3", {}),
  };
}

Bytes Valid(const Layout& layout) {
  Bytes bytes(layout.size);
  // Neighbouring bytes differ (1, 8, 15 and so on), so a field read from a shifted position shows
  // up in the round trip.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
  for (size_t offset : layout.element_offsets) {
    std::copy(kGenerator.begin(), kGenerator.end(), bytes.begin() + offset);
  }
  return bytes;
}

TEST(MessagesTest, SizesOfTheSuite) {
  EXPECT_EQ(RegistrationRequest::kSize, 32u);
  EXPECT_EQ(RegistrationResponse::kSize, 64u);
  EXPECT_EQ(RegistrationRecord::kSize, 192u);
  EXPECT_EQ(KE1::kSize, 96u);
  EXPECT_EQ(KE2::kSize, 320u);
  EXPECT_EQ(KE3::kSize, 64u);
}

TEST(MessagesTest, RoundTripAndRefusals) {
  for (const Layout& layout : Layouts()) {
    SCOPED_TRACE(layout.name);
    const Bytes valid = Valid(layout);
    EXPECT_EQ(layout.round_trip(valid), valid);

    Bytes shorter(valid.begin(), valid.end() - 1);
    Bytes longer = valid;
    longer.push_back(0);
    EXPECT_FALSE(layout.parses(shorter));
    EXPECT_FALSE(layout.parses(longer));
    EXPECT_FALSE(layout.parses({}));
    for (size_t offset : layout.element_offsets) {
      SCOPED_TRACE(offset);
      Bytes identity = valid;
      // Thirty-two zero bytes are the ristretto255 encoding of the identity.
      std::fill_n(identity.begin() + offset, kElementSize, 0);
      EXPECT_FALSE(layout.parses(identity));
      Bytes not_canonical = valid;
      // The generator starts with the even byte e2, which becomes e3. A canonical encoding is
      // never odd in its lowest bit, so this must be refused.
      not_canonical[offset] |= 1;
      EXPECT_FALSE(layout.parses(not_canonical));
    }
  }
}

TEST(MessagesTest, RefusalsAreDeserializeErrors) {
  auto ke2 = KE2::Deserialize(Bytes(KE2::kSize - 1));
  ASSERT_FALSE(ke2.has_value());
  EXPECT_TRUE(base::Is(ke2.error(), ErrDeserialize));
}

}  // namespace
}  // namespace opaque
