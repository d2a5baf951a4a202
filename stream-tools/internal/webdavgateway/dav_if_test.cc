/*
 * Checks both header parsers on literal inputs: the groups read from well-formed If headers, the
 * refusal of malformed or oversized ones, and the lease time chosen for each kind of Timeout
 * header.
 */
#include "stream-tools/internal/webdavgateway/dav_if.h"

#include <gtest/gtest.h>

namespace webdavgateway {
namespace {

TEST(ParseDAVIf, ReadsTaggedAndUntaggedLists) {
  // Two lists without a tag form one group. Entity tags keep their quotes, since only the square
  // brackets are stripped.
  auto untagged = parseDAVIf("(<opaquelocktoken:a> [\"v1\"]) (Not <DAV:no-lock> [\"v1\"])");
  ASSERT_TRUE(untagged.has_value());
  ASSERT_EQ(untagged->size(), 1u);
  const DavIfGroup& g = (*untagged)[0];
  EXPECT_EQ(g.tag, "");
  ASSERT_EQ(g.lists.size(), 2u);
  EXPECT_EQ(g.lists[0], (std::vector<DavCondition>{{"opaquelocktoken:a", false, false},
                                                   {"\"v1\"", true, false}}));
  EXPECT_EQ(g.lists[1],
            (std::vector<DavCondition>{{"DAV:no-lock", false, true}, {"\"v1\"", true, false}}));

  // The line break and space between the groups count as white space, and the second group owns
  // both lists after its tag.
  auto tagged = parseDAVIf("<http://h/a> (<t1>)\r\n <http://h/b> (Not [\"e\"]) (<t2>)");
  ASSERT_TRUE(tagged.has_value());
  ASSERT_EQ(tagged->size(), 2u);
  EXPECT_EQ((*tagged)[0].tag, "http://h/a");
  EXPECT_EQ((*tagged)[1].tag, "http://h/b");
  EXPECT_EQ((*tagged)[1].lists.size(), 2u);

  // No header text is a valid result with zero groups, distinct from a refusal.
  auto empty = parseDAVIf("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(ParseDAVIf, RefusesWhatTheGrammarDoesNot) {
  // One condition over the limit of 64; the string after it meets the limit exactly.
  std::string many = "(";
  for (int i = 0; i < 65; ++i) many += "<t> ";
  many += ")";
  std::string sixty_four = "(";
  for (int i = 0; i < 64; ++i) sixty_four += "<t> ";
  sixty_four += ")";
  std::string long_header = "(<" + std::string(8190, 'x') + ">)";  // 8,194 bytes
  std::string just_fits = "(<" + std::string(8188, 'x') + ">)";    // 8,192 bytes
  // The accepted neighbours of the two limits show that the refusals below come from one step too
  // far.
  EXPECT_TRUE(parseDAVIf(sixty_four).has_value());
  EXPECT_TRUE(parseDAVIf(just_fits).has_value());
  for (const std::string& bad : {
           many,
           long_header,
           std::string("()"),
           std::string("(not <t>)"),
           std::string("(Not<t>)"),
           std::string("(<>)"),
           std::string("(<a\tb>)"),
           std::string("(<t>) (<u>) <http://h/x> (<v>)"),  // untagged, then a tag
           std::string("<http://h/x>"),                    // a tag without lists
           std::string("(<t>"),
           std::string("x (<t>)"),
       }) {
    EXPECT_FALSE(parseDAVIf(bad).has_value()) << bad.substr(0, 40);
  }
}

TEST(LockTimeout, BoundsLeases) {
  using std::chrono::seconds;
  // An optional header keeps an absent one apart from an empty one, though both give the full 600
  // s.
  struct Case {
    std::optional<std::string_view> header;
    std::optional<seconds> want;
  } cases[] = {
      {std::nullopt, seconds(600)},
      {"", seconds(600)},
      {"Second-3600", seconds(600)},
      {"Infinite", seconds(600)},
      {"Second-0", std::nullopt},
      {"Second-0, Second-30", seconds(30)},
      {" Infinite , Second-5", seconds(600)},
      {"Second-4294967295", seconds(600)},
      {"Second-4294967296", std::nullopt},
      {"Second-", std::nullopt},
      {"second-10", std::nullopt},
  };
  // Covers the cap, the first usable part winning, the largest accepted number and its successor,
  // a missing number and the wrong case.
  for (const Case& c : cases) {
    EXPECT_EQ(lockTimeout(c.header), c.want) << c.header.value_or("<absent>");
  }
}

}  // namespace
}  // namespace webdavgateway
