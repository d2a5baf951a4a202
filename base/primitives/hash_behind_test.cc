#include "base/primitives/hash_behind.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "base/primitives/hash.h"

namespace primitives {
namespace {

std::vector<uint8_t> Pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 131 + 7);
  return bytes;
}

// The digest equals the one-shot digest whatever the block size and however the input is cut:
// inputs shorter than a block, ending on a block's edge, and pieces that cross several edges.
TEST(Sha256Behind, EqualsTheDigestHoweverTheInputIsCut) {
  struct Row {
    size_t block;
    size_t size;
    size_t piece;
  };
  for (const Row& row :
       {Row{7, 0, 1}, Row{7, 3, 1}, Row{7, 7, 7}, Row{7, 14, 7}, Row{7, 100, 3}, Row{7, 100, 50},
        Row{1, 20, 4}, Row{64, 1000, 129}, Row{Sha256Behind::kDefaultBlock, 3 << 20, 65536 + 5}}) {
    const std::vector<uint8_t> input = Pattern(row.size);
    Sha256Behind hasher(row.block);
    for (size_t at = 0; at < input.size(); at += row.piece) {
      const size_t n = std::min(row.piece, input.size() - at);
      hasher.Update(base::ByteSpan(input.data() + at, n));
    }
    EXPECT_EQ(hasher.Final(), Sha256(input))
        << "block " << row.block << ", size " << row.size << ", pieces of " << row.piece;
  }
}

TEST(Sha256Behind, FinalStartsOverAndAnUnfinishedDigestEndsCleanly) {
  const std::vector<uint8_t> first = Pattern(40), second = Pattern(9);
  Sha256Behind hasher(8);
  hasher.Update(first);
  EXPECT_EQ(hasher.Final(), Sha256(first));
  hasher.Update(second);
  EXPECT_EQ(hasher.Final(), Sha256(second));
  EXPECT_EQ(hasher.Final(), Sha256(base::ByteSpan()));
  // Blocks still handed over or half filled when it goes.
  Sha256Behind dropped(4);
  dropped.Update(first);
}

}  // namespace
}  // namespace primitives
