/*
 * Checks which lock bodies `ParseLockBody` accepts and what it keeps of the owner.
 */
#include "stream-tools/internal/webdavgateway/lock_body.h"

#include <gtest/gtest.h>

#include <vector>

namespace webdavgateway {
namespace {

constexpr std::string_view kScopeType =
    "<D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype>";

// The prefix is `L` rather than `D`, so matching must go by namespace. Text inside `href` is left
// out, and the two pieces around it join: "Erika" and " M." give "Erika M.".
TEST(ParseLockBody, KeepsOnlyTheOwnersOwnText) {
  auto info = ParseLockBody(
      "<!-- before --><?pi x?>\n<L:lockinfo xmlns:L=\"DAV:\"><L:lockscope><L:exclusive/>"
      "</L:lockscope><L:locktype><L:write/></L:locktype><L:owner>Erika<L:href>mailto:x</L:href> "
      "M.</L:owner></L:lockinfo>\n<!-- after -->");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->owner, "Erika M.");
}

TEST(ParseLockBody, RefusesWhatIsNotOneExclusiveWriteLock) {
  const std::string ok = std::string(kScopeType);
  // In order: shared only, exclusive with shared, no lock type, a foreign namespace, a second
  // root, a document type declaration, and a root that is not closed.
  for (const std::string& body : std::vector<std::string>{
           "<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:shared/></D:lockscope><D:locktype>"
           "<D:write/></D:locktype></D:lockinfo>",
           "<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/><D:shared/></D:lockscope>"
           "<D:locktype><D:write/></D:locktype></D:lockinfo>",
           "<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope></D:lockinfo>",
           "<lockinfo xmlns=\"urn:other\">" + ok + "</lockinfo>",
           "<D:lockinfo xmlns:D=\"DAV:\">" + ok + "</D:lockinfo><D:lockinfo xmlns:D=\"DAV:\"/>",
           "<!DOCTYPE x [<!ENTITY e \"owner\">]><D:lockinfo xmlns:D=\"DAV:\">" + ok +
               "<D:owner>&e;</D:owner></D:lockinfo>",
           "<D:lockinfo xmlns:D=\"DAV:\">" + ok,
       }) {
    // The body is printed on failure because the loop gives the cases no names.
    EXPECT_FALSE(ParseLockBody(body).has_value()) << body;
  }
}

}  // namespace
}  // namespace webdavgateway
