/*
 * Runs both ciphers through one table of published vectors, so a case added to Vectors() is
 * sealed, opened, tampered with and size-checked by the table-driven tests without further code.
 * Sealing has to give the published bytes exactly, and opening has to give back the plaintext. The
 * tampering test starts from the published bytes rather than from a fresh seal, so it exercises
 * opening alone. The test that reuses a buffer takes the first table entry, which therefore has to
 * stay a ChaCha20-Poly1305 one.
 */
#include "base/primitives/aead.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/primitives/test_hex.h"

namespace primitives {
namespace {

using SealFn = std::function<base::Result<base::Bytes>(base::ByteSpan, base::ByteSpan,
                                                       base::ByteSpan, base::ByteSpan)>;
using OpenFn = std::function<base::Result<base::SecureBytes>(base::ByteSpan, base::ByteSpan,
                                                             base::ByteSpan, base::ByteSpan)>;

// One case for either cipher. Holding the two functions as values of a common signature lets the
// test bodies run without branching on the algorithm.
struct AeadVector {
  const char* name;
  SealFn seal;
  OpenFn open;
  base::Bytes key, nonce, aad, plaintext;
  std::string sealed;  // ciphertext followed by the tag
};

std::vector<AeadVector> Vectors() {
  base::Bytes chacha_key;
  // Counts from 0x80 to 0x9f, which gives the 32 key bytes of the RFC example.
  for (int i = 0x80; i < 0xa0; ++i) chacha_key.push_back(static_cast<uint8_t>(i));
  return {
      // RFC 8439 section 2.8.2.
      {"chacha20-poly1305 rfc 8439", ChaCha20Poly1305Seal, ChaCha20Poly1305Open, chacha_key,
       Hex("070000004041424344454647"), Hex("50515253c0c1c2c3c4c5c6c7"),
       base::ToBytes(base::AsBytes("Ladies and Gentlemen of the class of '99: If I could offer "
                                   "you only one tip for the future, sunscreen would be it.")),
       "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da"
       "92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585"
       "808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
       "1ae10b594f09e26a7e902ecbd0600691"},
      // McGrew and Viega, "The Galois/Counter Mode of Operation", test cases 13, 14 and 16.
      {"aes-256-gcm case 13",
       Aes256GcmSeal,
       Aes256GcmOpen,
       base::Bytes(32),
       base::Bytes(12),
       {},
       {},
       "530f8afbc74536b9a963b4f1c4cb738b"},
      {"aes-256-gcm case 14",
       Aes256GcmSeal,
       Aes256GcmOpen,
       base::Bytes(32),
       base::Bytes(12),
       {},
       base::Bytes(16),
       "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
      {"aes-256-gcm case 16", Aes256GcmSeal, Aes256GcmOpen,
       Hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308"),
       Hex("cafebabefacedbaddecaf888"), Hex("feedfacedeadbeeffeedfacedeadbeefabaddad2"),
       Hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e"
           "2449a6b525b16aedf5aa0de657ba637b39"),
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10"
       "56828838c5f61e6393ba7a0abcc9f662"
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
}

TEST(AeadTest, PublishedVectorsSealAndOpen) {
  for (const AeadVector& v : Vectors()) {
    SCOPED_TRACE(v.name);
    auto sealed = v.seal(v.key, v.nonce, v.aad, v.plaintext);
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(HexOf(*sealed), v.sealed);
    // Opens the bytes just sealed, not the published ones: if the comparison above fails, this
    // still tells whether seal and open agree with each other.
    auto opened = v.open(v.key, v.nonce, v.aad, *sealed);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(base::ToBytes(*opened), v.plaintext);
  }
}

TEST(AeadTest, OpenRefusesAnyChange) {
  for (const AeadVector& v : Vectors()) {
    SCOPED_TRACE(v.name);
    const base::Bytes sealed = Hex(v.sealed);
    // An ASSERT that fails in here returns from the lambda only, so the remaining changes are
    // still tried. It also keeps error() from being read on a result that holds a value.
    auto expect_refused = [&](base::ByteSpan key, base::ByteSpan nonce, base::ByteSpan aad,
                              base::ByteSpan ciphertext) {
      auto opened = v.open(key, nonce, aad, ciphertext);
      ASSERT_FALSE(opened.has_value());
      EXPECT_TRUE(base::Is(opened.error(), ErrAeadOpen));
    };
    // Every seventh byte keeps the test short and still reaches the tag of each vector. The
    // 130-byte ChaCha20 message has its tag from offset 114, hit at 119 and 126; the 16 bytes of
    // case 13 are all tag, hit at 0, 7 and 14.
    for (size_t i = 0; i < sealed.size(); i += 7) {
      base::Bytes bent = sealed;
      bent[i] ^= 0x80;
      expect_refused(v.key, v.nonce, v.aad, bent);
    }
    base::Bytes key = v.key, nonce = v.nonce, aad = v.aad;
    key[0] ^= 1;
    nonce[11] ^= 1;
    // Appends a byte instead of flipping one, because two of the vectors have no associated data
    // to flip.
    aad.push_back(0);
    expect_refused(key, v.nonce, v.aad, sealed);
    expect_refused(v.key, nonce, v.aad, sealed);
    expect_refused(v.key, v.nonce, aad, sealed);
    expect_refused(v.key, v.nonce, v.aad, base::ByteSpan(sealed).first(sealed.size() - 1));
    // 15 bytes cannot hold a tag at all; this and the empty input must give the same error as a
    // bad tag, not one of their own.
    expect_refused(v.key, v.nonce, v.aad, base::ByteSpan(sealed).first(kAeadTagSize - 1));
    expect_refused(v.key, v.nonce, v.aad, {});
  }
}

// A reader of a stream of frames opens each into the buffer of the one before: whatever that
// buffer held, it ends as exactly the plaintext, or empty on a refusal.
TEST(AeadTest, OpenIntoAnEarlierBuffer) {
  const AeadVector v = Vectors()[0];
  const base::Bytes sealed = Hex(v.sealed);
  base::Bytes bent = sealed;
  bent[0] ^= 1;
  // Empty, shorter than the plaintext, exactly its 114 bytes, and longer at 154, so that the
  // buffer has to grow, stay and shrink.
  for (size_t before : {size_t{0}, size_t{3}, v.plaintext.size(), v.plaintext.size() + 40}) {
    SCOPED_TRACE(before);
    base::SecureBytes out(before, 0xEE);
    ASSERT_TRUE(ChaCha20Poly1305OpenTo(v.key, v.nonce, v.aad, sealed, out).has_value());
    EXPECT_EQ(base::ToBytes(out), v.plaintext);
    // Refills the buffer, since the successful open left the plaintext in it and the refusal has
    // to be seen clearing old content.
    out.assign(before, 0xEE);
    EXPECT_TRUE(
        base::Is(ChaCha20Poly1305OpenTo(v.key, v.nonce, v.aad, bent, out).error(), ErrAeadOpen));
    EXPECT_TRUE(out.empty());
    out.assign(before, 0xEE);
    // A nonce of the wrong size must empty the buffer too, not just a failed authentication.
    EXPECT_TRUE(base::Is(ChaCha20Poly1305OpenTo(v.key, base::Bytes(8), v.aad, sealed, out).error(),
                         ErrAeadNonceSize));
    EXPECT_TRUE(out.empty());
  }
}

TEST(AeadTest, RefusesWrongKeyAndNonceSizes) {
  for (const AeadVector& v : Vectors()) {
    SCOPED_TRACE(v.name);
    EXPECT_TRUE(base::Is(v.seal(base::Bytes(16), v.nonce, {}, {}).error(), ErrAeadKeySize));
    EXPECT_TRUE(base::Is(v.seal(v.key, base::Bytes(24), {}, {}).error(), ErrAeadNonceSize));
    // The associated data is left out here, so authentication could fail as well for vectors that
    // have some; the size error has to win.
    EXPECT_TRUE(
        base::Is(v.open(base::Bytes(33), v.nonce, {}, Hex(v.sealed)).error(), ErrAeadKeySize));
    EXPECT_TRUE(
        base::Is(v.open(v.key, base::Bytes(8), {}, Hex(v.sealed)).error(), ErrAeadNonceSize));
  }
}

}  // namespace
}  // namespace primitives
