/*
 * Tests the cipher state without a key, after refused messages, at the end of the nonce range,
 * across a rekey and across a move. Where two sides are needed, a sender and a receiver share one
 * key, so one can open what the other sealed as long as their counters match.
 */
#include "companion-e2ee/internal/noise/cipher_state.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/primitives/aead.h"

namespace noise {
namespace {

const base::Bytes kKey(kKeySize, 0x5a);
const base::Bytes kAd = base::ToBytes(base::AsBytes("ad"));
const base::Bytes kPlaintext = base::ToBytes(base::AsBytes("payload"));

// A sender and a receiver that share kKey.
struct Pair {
  CipherState send, receive;
  Pair() {
    EXPECT_TRUE(send.InitializeKey(kKey));
    EXPECT_TRUE(receive.InitializeKey(kKey));
  }
};

TEST(CipherStateTest, WithoutKeyPassesThrough) {
  CipherState cipher;
  EXPECT_FALSE(cipher.HasKey());
  EXPECT_TRUE(cipher.Key().empty());
  auto out = cipher.EncryptWithAd(kAd, kPlaintext);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, kPlaintext);
  auto back = cipher.DecryptWithAd(kAd, kPlaintext);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(base::ToBytes(*back), kPlaintext);
  // Pass-through uses no nonce, so two calls have not moved the counter.
  EXPECT_EQ(cipher.Nonce(), 0u);
  EXPECT_TRUE(base::Is(cipher.Rekey().error(), ErrNoKey));
  EXPECT_TRUE(base::Is(cipher.InitializeKey(base::Bytes(31)).error(), ErrKeySize));
}

TEST(CipherStateTest, FailedDecryptionKeepsTheCounter) {
  Pair pair;
  auto first = pair.send.EncryptWithAd(kAd, kPlaintext);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), kPlaintext.size() + kTagSize);

  base::Bytes bent = *first;
  // Flips one bit in the last byte, which belongs to the tag.
  bent.back() ^= 1;
  const base::Bytes wrong_ad = base::ToBytes(base::AsBytes("other"));
  // One case bends the ciphertext, the other the associated data; the tag covers both.
  for (const auto& [ad, ciphertext] : {std::pair{kAd, bent}, std::pair{wrong_ad, *first}}) {
    auto refused = pair.receive.DecryptWithAd(ad, ciphertext);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(base::Is(refused.error(), ErrDecryptFailed));
    EXPECT_EQ(pair.receive.Nonce(), 0u);
  }
  // The genuine message still opens at nonce 0, because the two refusals left the counter alone.
  auto opened = pair.receive.DecryptWithAd(kAd, *first);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(base::ToBytes(*opened), kPlaintext);
  EXPECT_EQ(pair.receive.Nonce(), 1u);

  // A replayed message meets the next nonce and fails.
  EXPECT_FALSE(pair.receive.DecryptWithAd(kAd, *first).has_value());
}

TEST(CipherStateTest, LastUsableNonceThenExhausted) {
  Pair pair;
  // Jumps to 2^64-2, the last counter value that may protect a message.
  pair.send.SetNonce(kMaxNonce - 1);
  pair.receive.SetNonce(kMaxNonce - 1);
  auto last = pair.send.EncryptWithAd(kAd, kPlaintext);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(pair.send.Nonce(), kMaxNonce);
  auto opened = pair.receive.DecryptWithAd(kAd, *last);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(base::ToBytes(*opened), kPlaintext);

  auto refused = pair.send.EncryptWithAd(kAd, kPlaintext);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), ErrNonceExhausted));
  // This message would fail authentication at the new nonce anyway, so the exact error below shows
  // that the limit is checked first.
  auto refused_open = pair.receive.DecryptWithAd(kAd, *last);
  ASSERT_FALSE(refused_open.has_value());
  EXPECT_TRUE(base::Is(refused_open.error(), ErrNonceExhausted));
}

TEST(CipherStateTest, RekeyKeepsTheCounterAndBothSidesAgree) {
  Pair pair;
  // Moves the sender's counter to 1, so that a rekey which reset it would be noticed.
  ASSERT_TRUE(pair.send.EncryptWithAd(kAd, kPlaintext).has_value());
  ASSERT_TRUE(pair.send.Rekey());
  EXPECT_EQ(pair.send.Nonce(), 1u);

  // REKEY(k): the first 32 bytes of ENCRYPT(k, 2^64-1, empty, 32 zero bytes).
  auto expected = primitives::ChaCha20Poly1305Seal(
      kKey, base::Bytes{0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, {},
      base::Bytes(32, 0));
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(base::ToBytes(pair.send.Key()), base::Bytes(expected->begin(), expected->begin() + 32));

  // The receiver that has not re-keyed can no longer read; after its own rekey it can.
  auto second = pair.send.EncryptWithAd(kAd, kPlaintext);
  ASSERT_TRUE(second.has_value());
  // The receiver has not opened the first message, so its counter is set by hand to match the
  // sender's.
  pair.receive.SetNonce(1);
  // The counters agree here, so the old key alone causes the failure. The counter stays at 1,
  // ready for the retry after the rekey.
  EXPECT_FALSE(pair.receive.DecryptWithAd(kAd, *second).has_value());
  ASSERT_TRUE(pair.receive.Rekey());
  EXPECT_TRUE(pair.receive.DecryptWithAd(kAd, *second).has_value());
}

TEST(CipherStateTest, MoveTakesTheKey) {
  CipherState from;
  ASSERT_TRUE(from.InitializeKey(kKey));
  // A nonzero counter shows that the move carries it over instead of restarting at 0.
  from.SetNonce(7);
  CipherState to = std::move(from);
  EXPECT_TRUE(to.HasKey());
  EXPECT_EQ(to.Nonce(), 7u);
  EXPECT_EQ(base::ToBytes(to.Key()), kKey);
  EXPECT_FALSE(from.HasKey());  // NOLINT(bugprone-use-after-move): the move must empty it
  EXPECT_EQ(from.Nonce(), 0u);
}

}  // namespace
}  // namespace noise
