#include "stream-tools/internal/webdavgateway/lock_body.h"

#include <expat.h>

#include <cstdint>
#include <memory>

namespace webdavgateway {
namespace {

constexpr char kSeparator = '\x01';
constexpr std::string_view kDav = "DAV:";
constexpr int kMaxDepth = 16;
constexpr size_t kMaxOwner = 4096;

struct ParseState {
  XML_Parser parser = nullptr;
  int depth = 0;
  bool failed = false;
  int roots = 0;
  bool exclusive = false;
  bool shared = false;
  bool write = false;
  // Where the current element sits: 2 = a child of lockinfo.
  std::string scope_parent;  // "lockscope", "locktype", "owner" or empty at depth 2
  LockInfo info;
};

bool IsDav(std::string_view full, std::string_view local) {
  size_t sep = full.find(kSeparator);
  return sep != std::string_view::npos && full.substr(0, sep) == kDav &&
         full.substr(sep + 1) == local;
}

std::string_view Local(std::string_view full) {
  size_t sep = full.find(kSeparator);
  if (sep == std::string_view::npos || full.substr(0, sep) != kDav) return {};
  return full.substr(sep + 1);
}

void Fail(ParseState* s) {
  s->failed = true;
  XML_StopParser(s->parser, XML_FALSE);
}

void XMLCALL OnStart(void* data, const XML_Char* name, const XML_Char**) {
  auto* s = static_cast<ParseState*>(data);
  if (s->failed) return;
  std::string_view full(name);
  if (++s->depth > kMaxDepth) return Fail(s);
  if (s->depth == 1) {
    if (++s->roots > 1 || !IsDav(full, "lockinfo")) return Fail(s);
    return;
  }
  if (s->depth == 2) {
    s->scope_parent = std::string(Local(full));
    return;
  }
  if (s->depth == 3) {
    std::string_view local = Local(full);
    if (s->scope_parent == "lockscope") {
      if (local == "exclusive") s->exclusive = true;
      if (local == "shared") s->shared = true;
    } else if (s->scope_parent == "locktype") {
      if (local == "write") s->write = true;
    }
  }
}

void XMLCALL OnEnd(void* data, const XML_Char*) {
  auto* s = static_cast<ParseState*>(data);
  if (s->failed) return;
  if (s->depth == 2) s->scope_parent.clear();
  --s->depth;
}

void XMLCALL OnText(void* data, const XML_Char* text, int len) {
  auto* s = static_cast<ParseState*>(data);
  if (s->failed || s->depth != 2 || s->scope_parent != "owner") return;
  if (s->info.owner.size() + static_cast<size_t>(len) > kMaxOwner) return Fail(s);
  s->info.owner.append(text, static_cast<size_t>(len));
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

base::Result<LockInfo> ParseLockBody(std::string_view body) {
  if (body.size() > static_cast<size_t>(INT32_MAX)) return base::Fail(ErrInvalidLockBody);
  std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreateNS("UTF-8", kSeparator));
  if (!parser) return base::Fail(ErrInvalidLockBody);
  ParseState state;
  state.parser = parser.get();
  XML_SetUserData(parser.get(), &state);
  XML_SetElementHandler(parser.get(), OnStart, OnEnd);
  XML_SetCharacterDataHandler(parser.get(), OnText);
  XML_SetStartDoctypeDeclHandler(parser.get(), OnDoctype);
  XML_SetEntityDeclHandler(parser.get(), OnEntity);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  XML_Status status = XML_Parse(parser.get(), body.data(), static_cast<int>(body.size()), XML_TRUE);
  if (status != XML_STATUS_OK || state.failed || state.roots != 1 || !state.exclusive ||
      state.shared || !state.write) {
    return base::Fail(ErrInvalidLockBody);
  }
  return std::move(state.info);
}

}  // namespace webdavgateway
