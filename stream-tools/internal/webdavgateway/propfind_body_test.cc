/*
 * Checks ParsePropfindBody from the outside: which bodies yield a Kind and property names, and
 * which yield an error. The cases run from blank bodies through well-formed requests to refusals,
 * each calling the parser directly on literal text. No state is shared between the tests.
 */
#include "stream-tools/internal/webdavgateway/propfind_body.h"

#include <gtest/gtest.h>

namespace webdavgateway {
namespace {

// Whitespace alone counts as an empty body, so it is not reported as malformed XML.
TEST(ParsePropfindBody, EmptyBodyAsksForAllProperties) {
  for (std::string_view body : {"", " \r\n"}) {
    base::Result<PropfindBody> got = ParsePropfindBody(body);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->kind, PropfindBody::Kind::kAllProp);
  }
}

TEST(ParsePropfindBody, ReadsNamesByNamespaceNotPrefix) {
  base::Result<PropfindBody> got = ParsePropfindBody(
      "<?xml version=\"1.0\"?><x:propfind xmlns:x=\"DAV:\" xmlns:z=\"urn:z\"><x:prop>"
      "<x:getetag/><z:color/><plain xmlns=\"\"/></x:prop></x:propfind>");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->kind, PropfindBody::Kind::kProp);
  // Names come back in document order with prefixes resolved: z:color becomes "color" in "urn:z",
  // and xmlns="" gives an empty namespace.
  std::vector<PropertyName> want = {{"DAV:", "getetag"}, {"urn:z", "color"}, {"", "plain"}};
  EXPECT_EQ(got->props, want);

  got = ParsePropfindBody("<propfind xmlns=\"DAV:\"><propname/></propfind>");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->kind, PropfindBody::Kind::kPropName);
  // An include element beside allprop is accepted and leaves the kind at kAllProp.
  got = ParsePropfindBody("<propfind xmlns=\"DAV:\"><allprop/><include><x/></include></propfind>");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->kind, PropfindBody::Kind::kAllProp);
}

TEST(ParsePropfindBody, RefusesMalformedAndEntityBodies) {
  for (std::string_view body : {
           "<propfind xmlns=\"DAV:\"><prop>",  // unterminated
           "<propfind><prop/></propfind>",     // not in DAV:
           "<D:propfind xmlns:D=\"urn:other\"><D:prop/></D:propfind>",
           "<propfind xmlns=\"DAV:\"><prop/><allprop/></propfind>",  // two choices
           "<?xml version=\"1.0\"?><!DOCTYPE p [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;\">]>"
           "<propfind xmlns=\"DAV:\"><prop><x>&b;</x></prop></propfind>",
           "<?xml version=\"1.0\"?><!DOCTYPE p SYSTEM \"file:///etc/passwd\">"
           "<propfind xmlns=\"DAV:\"/>",
           "<propfind xmlns=\"DAV:\"/>trailing",
       }) {
    EXPECT_FALSE(ParsePropfindBody(body).has_value()) << body;
  }
}

}  // namespace
}  // namespace webdavgateway
