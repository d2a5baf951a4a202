#ifndef BASE_PRIMITIVES_TEST_HEX_H_
#define BASE_PRIMITIVES_TEST_HEX_H_

#include <gtest/gtest.h>

#include <string_view>

#include "base/bytes.h"
#include "base/encoding.h"

namespace primitives {

// Published vectors are written in hex; a typo in one must fail loudly, not compare as empty.
inline base::Bytes Hex(std::string_view text) {
  auto bytes = base::HexDecode(text);
  EXPECT_TRUE(bytes.has_value()) << "bad hex in test vector: " << text;
  return bytes.value_or(base::Bytes{});
}

inline std::string HexOf(base::ByteSpan bytes) { return base::HexEncode(bytes); }

}  // namespace primitives

#endif  // BASE_PRIMITIVES_TEST_HEX_H_
