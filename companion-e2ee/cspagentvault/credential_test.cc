/*
 * Tests the credential record on its own, without a vault. The table changes one valid credential
 * per row and compares the message of validateCredential, which shows the stage that refused it.
 * The other tests cover the encoded field count, the clearing after a failed decode,
 * clearCredential itself and the exact bytes hashed into a record id.
 */
#include "companion-e2ee/cspagentvault/credential.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/primitives/hash.h"
#include "companion-e2ee/cspagentvault/test_world.h"

namespace cspagentvault {
namespace {

using testing::Filled;
using testing::World;

// Sets a digest that matches the content at any size, so the row with 9217 bytes can fail only on
// the size limit.
void WithRouteSet(Credential& c, size_t size) {
  c.RouteSet = Filled(size, 0x52);
  c.RouteSetSHA256 = cspwire::ByteString(primitives::Sha256(c.RouteSet));
}

// A row takes a valid credential, applies change and names the expected message.
struct Case {
  const char* name;
  std::function<void(Credential&)> change;
  // Empty: the credential is valid.
  std::string error;
  // Chooses the starting point: World's second credential, which has a recovery pending, instead
  // of the first, which has none.
  bool recovery = false;
};

TEST(AgentCredential, ValidationRules) {
  // Rows sit on the edge of a rule where there is one: a 31-byte handle, 9216 against 9217 bytes,
  // and a time of 1 << 63, one more than 2^63-1. Byte 63 of the private key is the last byte of
  // its public half, so flipping it breaks the match with the agent binding.
  const Case cases[] = {
      {"plain", [](Credential&) {}, ""},
      {"recovery pending", [](Credential&) {}, "", true},
      {"domain", [](Credential& c) { c.Domain = "TW Agent credential v2"; }, "Agent credential rejected"},
      {"state", [](Credential& c) { c.State = "PENDING"; }, "Agent credential rejected"},
      {"public half differs in one byte",
       [](Credential& c) { c.AgentPrivate.Mutable()[63] ^= 0x01; }, "Agent credential rejected"},
      {"private key short", [](Credential& c) { c.AgentPrivate = Filled(32, 1); },
       "Agent credential rejected"},
      {"bindings swapped", [](Credential& c) { std::swap(c.AgentBinding, c.CompanionBinding); },
       "Agent credential rejected"},
      {"login handle 31 bytes", [](Credential& c) { c.LoginHandle = Filled(31, 1); },
       "Agent credential rejected"},
      {"generation 0", [](Credential& c) { c.CredentialGeneration = 0; }, "Agent credential rejected"},
      {"setup generation 0", [](Credential& c) { c.ServerSetupGeneration = 0; },
       "Agent credential rejected"},
      {"time beyond 2^63-1", [](Credential& c) { c.UpdatedAtMS = uint64_t{1} << 63; },
       "Agent credential rejected"},
      {"null byte string", [](Credential& c) { c.LastTranscriptHash = cspwire::ByteString(); },
       "Agent credential rejected"},
      {"route set of 9216 bytes", [](Credential& c) { WithRouteSet(c, 9216); }, ""},
      {"route set of 9217 bytes", [](Credential& c) { WithRouteSet(c, 9217); },
       "Agent credential rejected"},
      {"digest without route set",
       [](Credential& c) {
         WithRouteSet(c, 10);
         // Empty() and not a default ByteString, so that the set counts as present but empty and
         // the leftover digest is what fails.
         c.RouteSet = cspwire::ByteString::Empty();
       },
       "Agent credential rejected"},
      {"digest of other route set",
       [](Credential& c) {
         WithRouteSet(c, 10);
         // Changed after the digest was computed; both fields keep valid lengths and only the hash
         // comparison can fail.
         c.RouteSet.Mutable()[0] ^= 1;
       },
       "Agent credential rejected"},
      {"OPAQUE context changed", [](Credential& c) { c.OpaqueContext.Mutable()[3] ^= 0x01; },
       "Agent OPAQUE binding rejected"},
      {"recovery id without receipt",
       [](Credential& c) { c.RecoveryEnrollmentID = Filled(32, 7); }, "Agent recovery state rejected"},
      {"receipt without recovery id",
       [](Credential& c) { c.RecoveryEnrollmentID = cspwire::ByteString::Empty(); },
       "Agent recovery state rejected", true},
      {"slot with channel generation 0",
       [](Credential& c) {
         // ChannelGeneration is left at 0, which is allowed only while there is no slot.
         c.AttachmentID = Filled(32, 1);
         c.ChannelSlotID = Filled(32, 2);
       },
       "Agent channel hint state rejected"},
      {"slot without attachment",
       [](Credential& c) {
         // Here slot and generation fit each other and only the attachment id is missing.
         c.ChannelSlotID = Filled(32, 2);
         c.ChannelGeneration = 1;
       },
       "Agent channel hint state rejected"},
      {"channel generation without slot", [](Credential& c) { c.ChannelGeneration = 1; },
       "Agent channel hint state rejected"},
      {"attachment alone", [](Credential& c) { c.AttachmentID = Filled(32, 1); }, ""},
      {"whole channel",
       [](Credential& c) {
         c.AttachmentID = Filled(32, 1);
         c.ChannelSlotID = Filled(32, 2);
         c.ChannelGeneration = 3;
       },
       ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // Each row works on its own copy, so a change never reaches the next row.
    Credential credential = test.recovery ? World::Get().Second() : World::Get().First();
    test.change(credential);
    const base::Status status = validateCredential(credential);
    if (test.error.empty()) {
      EXPECT_TRUE(status) << status.error().Message();
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().Message(), test.error);
    }
  }
}

TEST(AgentCredential, EncodingLeavesOutOnlyEmptyRouteSet) {
  Credential credential = World::Get().First();
  auto plain = encodeCredential(credential);
  ASSERT_TRUE(plain);
  // In CBOR 0xB8 opens a map whose entry count follows in one byte. The credential has 28 fields,
  // and without a route set two are left out, which gives 26.
  EXPECT_EQ((*plain)[0], 0xB8);
  EXPECT_EQ((*plain)[1], 26);
  WithRouteSet(credential, 40);
  auto routed = encodeCredential(credential);
  ASSERT_TRUE(routed);
  // With a route set both optional fields are written, so the count rises to the full 28.
  EXPECT_EQ((*routed)[1], 28);
  Credential decoded;
  ASSERT_TRUE(decodeCredential(*routed, &decoded));
  EXPECT_TRUE(decoded.RouteSet == credential.RouteSet);
  // The receipt is empty in this credential, and an empty field that is always written must come
  // back equal as well.
  EXPECT_TRUE(decoded.AuthorizedReceipt == credential.AuthorizedReceipt);
}

TEST(AgentCredential, FailedDecodeClearsTheDestination) {
  EXPECT_EQ(decodeCredential({}, nullptr).error().Message(), "Agent credential destination missing");
  Credential invalid = World::Get().First();
  // Byte 40 lies in the public half, bytes 32 to 63. The encoding still succeeds because it does
  // not validate, and the record parses well, so the failure comes from validation after the
  // fields were filled.
  invalid.AgentPrivate.Mutable()[40] ^= 0x01;
  auto bytes = encodeCredential(invalid);
  ASSERT_TRUE(bytes);
  Credential destination;
  const base::Status status = decodeCredential(*bytes, &destination);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "Agent credential rejected");
  // The destination had already received the private key when validation failed, so these fields
  // are empty only because decodeCredential cleared them.
  EXPECT_TRUE(destination.AgentPrivate.empty());
  EXPECT_TRUE(destination.AgentBinding.empty());
  EXPECT_TRUE(destination.OpaqueCredential.empty());
}

TEST(AgentCredential, ClearEmptiesEveryByteStringAndKeepsTheRest) {
  clearCredential(nullptr);
  Credential credential = World::Get().Second();
  // Fills the route set, slot and transcript hash first, so that their being empty afterwards says
  // something.
  WithRouteSet(credential, 12);
  credential.ChannelSlotID = Filled(32, 3);
  credential.LastTranscriptHash = Filled(64, 4);
  clearCredential(&credential);
  int cleared = 0;
  for (const cspwire::ByteString* field :
       {&credential.AgentBinding, &credential.AgentPrivate, &credential.CompanionBinding,
        &credential.OpaqueCredential, &credential.LoginHandle, &credential.RequestedGrant,
        &credential.OpaqueClientIdentity, &credential.OpaqueServerIdentity,
        &credential.OpaqueContext, &credential.CredentialIdentifier, &credential.BindingRecordHash,
        &credential.ConsentRecordHash, &credential.ServerSetupID, &credential.RecoveryEnrollmentID,
        &credential.RecoveryCommitNonce, &credential.RecoveryReceiptHash, &credential.AttachmentID,
        &credential.ChannelSlotID, &credential.LastTranscriptHash, &credential.AuthorizedReceipt,
        &credential.RouteSet, &credential.RouteSetSHA256}) {
    EXPECT_TRUE(field->empty());
    ++cleared;
  }
  // Counts the list above, which is kept by hand like the one in clearCredential. A new byte
  // string field has to be added to both lists and to this number.
  EXPECT_EQ(cleared, 22);
  // Texts and integers are not wiped, so a cleared credential still shows its domain, generation
  // and time.
  EXPECT_EQ(credential.Domain, kCredentialDomain);
  EXPECT_EQ(credential.CredentialGeneration, 3u);
  EXPECT_EQ(credential.UpdatedAtMS, testing::kNowMS);
}

TEST(AgentCredential, RecordIDIsTheLengthPrefixedHash) {
  base::Bytes handle(32, 0x11);
  base::Bytes input(kActiveCredentialLabel.begin(), kActiveCredentialLabel.end());
  input.push_back(0);
  // Seven zeros and 32 are the handle's length as 8 big-endian bytes. The whole input is the
  // label, one zero byte, this length and then the 32 handle bytes.
  for (int i = 0; i < 7; ++i) input.push_back(0);
  input.push_back(32);
  input.insert(input.end(), handle.begin(), handle.end());
  EXPECT_EQ(credentialRecordID(handle), primitives::Sha256(input));
  // The same handle under another label gives another id, so records of different kinds for one
  // value do not share a place.
  EXPECT_NE(recordID("TW Agent prepared request id v1", {handle}), credentialRecordID(handle));
}

}  // namespace
}  // namespace cspagentvault
