/*
 * Escapes text for XML output and parses XML request bodies into listener events. ParseXmlBody
 * gives expat a set of static callbacks, which recover the listener from the user data pointer and
 * forward element starts, ends and text to it. A document type or entity declaration stops the
 * parser, which turns the whole parse into a failure.
 */
#include "stream-tools/internal/webdavgateway/xml_text.h"

#include <expat.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <memory>

namespace webdavgateway {
namespace {

// Expat puts this between namespace URI and local name. U+0001 is not a legal XML 1.0 character,
// so it cannot occur in either part.
constexpr char kSeparator = '\x01';

// Four bytes hold the longest UTF-8 sequence. The only caller replaces invalid code points
// beforehand, so the error flag needs no handling.
void AppendUtf8(std::string& out, UChar32 c) {
  uint8_t buf[4];
  int32_t n = 0;
  UBool error = false;
  U8_APPEND(buf, n, 4, c, error);
  (void)error;
  out.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
}

struct Parse {
  XML_Parser parser;
  XmlListener* listener;
};

void XMLCALL OnStart(void* data, const XML_Char* name, const XML_Char**) {
  auto* p = static_cast<Parse*>(data);
  std::string_view full(name);
  // "DAV:", the separator and "prop" become Start("DAV:", "prop"); a name in no namespace has no
  // separator and gets an empty space.
  size_t sep = full.find(kSeparator);
  if (sep == std::string_view::npos) {
    p->listener->Start("", full);
  } else {
    p->listener->Start(full.substr(0, sep), full.substr(sep + 1));
  }
}

void XMLCALL OnEnd(void* data, const XML_Char*) { static_cast<Parse*>(data)->listener->End(); }

// Expat may deliver one run of text in several calls, so a listener has to join the pieces.
void XMLCALL OnText(void* data, const XML_Char* text, int len) {
  static_cast<Parse*>(data)->listener->Text(std::string_view(text, static_cast<size_t>(len)));
}

void XMLCALL OnDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  XML_StopParser(static_cast<Parse*>(data)->parser, XML_FALSE);
}

void XMLCALL OnEntity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                      const XML_Char*, const XML_Char*, const XML_Char*) {
  XML_StopParser(static_cast<Parse*>(data)->parser, XML_FALSE);
}

struct ParserFree {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

}  // namespace

std::string XmlEscape(std::string_view text) {
  std::string out;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t n = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    // Advances i past one code point; an ill-formed sequence yields a negative c, which fails
    // every range test below and becomes U+FFFD.
    U8_NEXT(s, i, n, c);
    switch (c) {
      case '&':
        out += "&amp;";
        continue;
      case '<':
        out += "&lt;";
        continue;
      case '>':
        out += "&gt;";
        continue;
      case '"':
        out += "&quot;";
        continue;
      case '\'':
        out += "&apos;";
        continue;
      // Written as references because a parser would normalise literal tabs and line breaks in
      // attribute values to spaces.
      case '\t':
        out += "&#x9;";
        continue;
      case '\n':
        out += "&#xA;";
        continue;
      case '\r':
        out += "&#xD;";
        continue;
      default:
        break;
    }
    bool xml_char = (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
                    (c >= 0x10000 && c <= 0x10FFFF);
    AppendUtf8(out, xml_char ? c : 0xFFFD);
  }
  return out;
}

// The listener may have received events before an error is found, so its state is only meaningful
// when this returns true.
bool ParseXmlBody(std::string_view body, XmlListener& listener) {
  // XML_Parse takes its length as an int.
  if (body.size() > static_cast<size_t>(INT32_MAX)) return false;
  std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreateNS("UTF-8", kSeparator));
  if (!parser) return false;
  Parse p{parser.get(), &listener};
  XML_SetUserData(parser.get(), &p);
  XML_SetElementHandler(parser.get(), OnStart, OnEnd);
  XML_SetCharacterDataHandler(parser.get(), OnText);
  XML_SetStartDoctypeDeclHandler(parser.get(), OnDoctype);
  XML_SetEntityDeclHandler(parser.get(), OnEntity);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  // XML_TRUE marks the final chunk, so a truncated or empty body is an error instead of a wait for
  // more input.
  return XML_Parse(parser.get(), body.data(), static_cast<int>(body.size()), XML_TRUE) ==
         XML_STATUS_OK;
}

}  // namespace webdavgateway
