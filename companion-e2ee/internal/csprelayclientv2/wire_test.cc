/*
 * Checks the strictness of the challenge parser and the byte accounting of the bounded line
 * reader. The reader tests feed a FakeConnection through a BufferedReader and drive the coroutine
 * with RunUntilDone, while a counting check shows how often the attempt was asked.
 */
#include "companion-e2ee/internal/csprelayclientv2/wire.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "base/encoding.h"
#include "companion-e2ee/cspcarrier/fake_connection.h"
#include "companion-e2ee/internal/csprelayclientv2/test_support.h"

namespace csprelayclientv2 {
namespace {

using cspcarrier::Task;

// For 32 bytes this is 10 characters of prefix, 43 of unpadded base64url and the LF, 54 in total.
std::string Line(std::string_view text) { return "CHALLENGE " + std::string(text) + "\n"; }

TEST(ChallengeLineTest, OnlyTheCanonicalFormOfThirtyTwoBytesThatAreNotAllZero) {
  base::Bytes good(32);
  // The bytes run from 1 to 32, so the good value can't be refused as all zero.
  for (size_t i = 0; i < good.size(); ++i) good[i] = static_cast<uint8_t>(i + 1);
  const std::string canonical = base::Base64UrlEncode(good);
  // 43 characters carry 258 bits for 256 bits of data. The last byte is 32, whose low four bits
  // are zero, so the text ends in 'A' and the stray form in 'B'.
  std::string stray = canonical;
  // The last character carries 2 unused bits; setting one decodes to the same bytes.
  stray.back() = static_cast<char>(canonical.back() + 1);
  struct Case {
    std::string line;
    bool ok;
  };
  // The last case cuts the 54 characters to 53, which drops just the LF.
  const std::vector<Case> cases = {
      {Line(canonical), true},
      {Line(canonical + "="), false},
      {Line(stray), false},
      {Line(base::Base64UrlEncode(base::Bytes(31, 7))), false},
      {Line(base::Base64UrlEncode(base::Bytes(33, 7))), false},
      {Line(base::Base64UrlEncode(base::Bytes(32, 0))), false},
      {"CHALLENGE  " + canonical + "\n", false},
      {"challenge " + canonical + "\n", false},
      {Line(canonical).substr(0, 53), false},
  };
  for (const Case& c : cases) {
    auto parsed = parseChallengeLine(base::AsBytes(c.line));
    EXPECT_EQ(static_cast<bool>(parsed), c.ok) << c.line;
    if (c.ok) EXPECT_EQ(base::Bytes(parsed->begin(), parsed->end()), good);
  }
  EXPECT_EQ(Line(canonical).size(), 54u);
}

TEST(BoundedLineTest, ALineOfExactlyTheMaximumIsReadAndNothingBehindIt) {
  boost::asio::io_context io;
  auto fake = std::make_shared<cspcarrier::FakeConnection>(io.get_executor(), std::nullopt,
                                                           base::ToBytes(base::AsBytes("OK\nrest")));
  BufferedReader reader(fake);
  int checks = 0;
  const AttemptCheck check = [&] {
    ++checks;
    return base::Ok();
  };
  auto line = RunUntilDone(io, readBoundedLine(reader, 3, check));
  ASSERT_TRUE(line);
  EXPECT_EQ(base::AsText(*line), "OK\n");
  // One check for each of the three bytes.
  EXPECT_EQ(checks, 3);
  // The reader has fetched all seven bytes of "OK\nrest" and handed out three, so "rest" is still
  // there for the next phase.
  EXPECT_EQ(reader.Buffered(), 4u);
  // No LF within the maximum.
  EXPECT_FALSE(RunUntilDone(io, readBoundedLine(reader, 3, check)));
}

TEST(BoundedLineTest, AFailingCheckEndsTheRead) {
  boost::asio::io_context io;
  auto fake = std::make_shared<cspcarrier::FakeConnection>(io.get_executor(), std::nullopt,
                                                           base::ToBytes(base::AsBytes("OK\n")));
  BufferedReader reader(fake);
  // Two checks pass and the third fails, so the read ends before the LF although it is available.
  int left = 2;
  const AttemptCheck check = [&] { return left-- > 0 ? base::Ok() : base::Fail("stale"); };
  auto line = RunUntilDone(io, readBoundedLine(reader, 16, check));
  ASSERT_FALSE(line);
  // The check's own "stale" doesn't come through; the reader replaces it with the channel's error.
  EXPECT_EQ(line.error().Message(), "authenticated Relay v2 channel unavailable");
}

}  // namespace
}  // namespace csprelayclientv2
