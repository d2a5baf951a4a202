#include "stream-tools/internal/webdavgateway/propfind_body.h"

#include <expat.h>

#include <memory>

namespace webdavgateway {
namespace {

constexpr char kSeparator = '\x01';
constexpr std::string_view kDav = "DAV:";
// A property list larger than this is not a request a WebDAV client makes.
constexpr size_t kMaxProps = 256;
constexpr int kMaxDepth = 16;

struct ParseState {
  XML_Parser parser = nullptr;
  int depth = 0;
  bool failed = false;
  bool saw_root = false;
  bool saw_choice = false;
  bool in_prop = false;
  PropfindBody body;
};

PropertyName Split(const XML_Char* name) {
  std::string_view full(name);
  size_t sep = full.find(kSeparator);
  if (sep == std::string_view::npos) return {"", std::string(full)};
  return {std::string(full.substr(0, sep)), std::string(full.substr(sep + 1))};
}

void Fail(ParseState* state) {
  state->failed = true;
  XML_StopParser(state->parser, XML_FALSE);
}

void XMLCALL OnStart(void* data, const XML_Char* name, const XML_Char** /*attrs*/) {
  auto* state = static_cast<ParseState*>(data);
  if (state->failed) return;
  PropertyName element = Split(name);
  ++state->depth;
  if (state->depth > kMaxDepth) return Fail(state);
  bool dav = element.space == kDav;
  if (state->depth == 1) {
    if (!dav || element.local != "propfind") return Fail(state);
    state->saw_root = true;
    return;
  }
  if (state->depth == 2) {
    if (!dav) return;  // unknown extension elements are ignored
    if (element.local == "allprop" || element.local == "propname" || element.local == "prop") {
      if (state->saw_choice) return Fail(state);
      state->saw_choice = true;
      if (element.local == "allprop") state->body.kind = PropfindBody::Kind::kAllProp;
      if (element.local == "propname") state->body.kind = PropfindBody::Kind::kPropName;
      if (element.local == "prop") {
        state->body.kind = PropfindBody::Kind::kProp;
        state->in_prop = true;
      }
    }
    return;
  }
  if (state->depth == 3 && state->in_prop) {
    if (state->body.props.size() >= kMaxProps) return Fail(state);
    state->body.props.push_back(std::move(element));
  }
}

void XMLCALL OnEnd(void* data, const XML_Char* /*name*/) {
  auto* state = static_cast<ParseState*>(data);
  if (state->failed) return;
  if (state->depth == 2) state->in_prop = false;
  --state->depth;
}

void XMLCALL OnDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  Fail(static_cast<ParseState*>(data));
}

void XMLCALL OnEntity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                      const XML_Char*, const XML_Char*, const XML_Char*) {
  Fail(static_cast<ParseState*>(data));
}

struct ParserFree {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

}  // namespace

base::Result<PropfindBody> ParsePropfindBody(std::string_view body) {
  bool blank = true;
  for (char c : body) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') blank = false;
  }
  if (blank) return PropfindBody{};
  std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreateNS("UTF-8", kSeparator));
  if (!parser) return base::Fail(ErrInvalidPropfind);
  ParseState state;
  state.parser = parser.get();
  XML_SetUserData(parser.get(), &state);
  XML_SetElementHandler(parser.get(), OnStart, OnEnd);
  XML_SetStartDoctypeDeclHandler(parser.get(), OnDoctype);
  XML_SetEntityDeclHandler(parser.get(), OnEntity);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  if (body.size() > static_cast<size_t>(INT32_MAX)) return base::Fail(ErrInvalidPropfind);
  XML_Status status = XML_Parse(parser.get(), body.data(), static_cast<int>(body.size()), XML_TRUE);
  if (status != XML_STATUS_OK || state.failed || !state.saw_root) {
    return base::Fail(ErrInvalidPropfind);
  }
  if (!state.saw_choice) return PropfindBody{};
  return std::move(state.body);
}

}  // namespace webdavgateway
