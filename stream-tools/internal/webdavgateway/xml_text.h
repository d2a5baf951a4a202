#ifndef STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_XML_TEXT_H_
#define STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_XML_TEXT_H_

#include <string>
#include <string_view>

namespace webdavgateway {

// Text escaped as XML character data and attribute values: the five markup characters as
// references, tab, line feed and carriage return as numeric references, and anything outside the
// XML character range (invalid UTF-8 included) as U+FFFD.
std::string XmlEscape(std::string_view text);

// What a request body decoder hears from the XML parser. Names arrive split into namespace URI
// and local name.
class XmlListener {
 public:
  virtual ~XmlListener() = default;
  virtual void Start(std::string_view space, std::string_view local) = 0;
  virtual void End() = 0;
  virtual void Text(std::string_view) {}
};

// Parses a whole request body namespace-aware. Document type declarations are refused outright,
// so neither external nor internal entities are ever expanded. False for a body that is not
// well-formed XML; the caller bounds its size before it gets here.
bool ParseXmlBody(std::string_view body, XmlListener& listener);

// The namespace of the WebDAV elements.
inline constexpr std::string_view kDav = "DAV:";
// Request bodies nest their elements no deeper than this.
inline constexpr int kMaxBodyDepth = 16;

}  // namespace webdavgateway

#endif  // STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_XML_TEXT_H_
