/*
 * Runs HMAC over published vectors, with each row giving one key and message and the expected tag
 * for both hashes. A single loop feeds every row to both functions, so a new case needs only a new
 * row.
 */
#include "base/primitives/hmac.h"

#include <gtest/gtest.h>

#include "base/primitives/test_hex.h"

namespace primitives {
namespace {

// The key and message are owned bytes because some rows are text and others are repeated or
// decoded bytes. The expected tags stay as hex, which HexOf output is compared with directly.
struct HmacVector {
  const char* name;
  base::Bytes key;
  base::Bytes data;
  const char* sha256;
  const char* sha512;
};

// RFC 4231 test cases 1, 2, 4 (key shorter than the block), 6 and 7 (key longer than the block,
// which must be hashed first).
TEST(HmacTest, Rfc4231Vectors) {
  // The block size is 64 bytes for SHA-256 and 128 for SHA-512. The 131-byte keys exceed both, so
  // they take the hash-first path in each function; a 100-byte key would do so only for SHA-256.
  // The other keys, of 20, 4 and 25 bytes, are padded instead.
  const HmacVector vectors[] = {
      {"case 1", base::Bytes(20, 0x0b), base::ToBytes(base::AsBytes("Hi There")),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274e"
       "aea3f4e4be9d914eeb61f1702e696c203a126854"},
      {"case 2", base::ToBytes(base::AsBytes("Jefe")),
       base::ToBytes(base::AsBytes("what do ya want for nothing?")),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65"
       "f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
      {"case 4", Hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), base::Bytes(50, 0xcd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b",
       "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275c"
       "c5788063a5f19741120c4f2de2adebeb10a298dd"},
      {"case 6", base::Bytes(131, 0xaa),
       base::ToBytes(base::AsBytes("Test Using Larger Than Block-Size Key - Hash Key First")),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd221"
       "5d6a1e5295e64f73f63f0aec8b915a985d786598"},
      {"case 7", base::Bytes(131, 0xaa),
       base::ToBytes(base::AsBytes("This is a test using a larger than block-size key and a "
                                   "larger than block-size data. The key needs to be hashed "
                                   "before being used by the HMAC algorithm.")),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2",
       "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55"
       "c3e4de15134676fb6de0446065c97440fa8c6a58"},
  };
  for (const HmacVector& v : vectors) {
    // Adds the case name to any failure below, as the loop would otherwise not show which row
    // failed.
    SCOPED_TRACE(v.name);
    EXPECT_EQ(HexOf(HmacSha256(v.key, v.data)), v.sha256);
    EXPECT_EQ(HexOf(HmacSha512(v.key, v.data)), v.sha512);
  }
}

}  // namespace
}  // namespace primitives
