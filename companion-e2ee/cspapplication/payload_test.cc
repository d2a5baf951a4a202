// Canonical JSON and the strict reader's texts, the discovery, catalog and call payloads, and the
// media signal messages.

#include "companion-e2ee/cspapplication/payload.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "companion-e2ee/cspapplication/jcs.h"
#include "companion-e2ee/cspapplication/media_participant.h"
#include "companion-e2ee/cspapplication/media_signal.h"
#include "companion-e2ee/cspapplication/test_support.h"

namespace cspapplication {
namespace {

using testing::Text;
// The span borrows the string's bytes, so a temporary such as View(Call(args)) lasts only until
// the end of the full expression that holds it.
base::ByteSpan View(const std::string& text) { return base::AsBytes(text); }

// Returns the canonical text or, when reading or writing fails, the error message, so one expected
// string in a table can stand for either outcome.
std::string Canonical(const std::string& json) {
  auto value = parseJSON(json);
  if (!value) return value.error().Message();
  std::string out;
  if (auto st = appendJCS(out, *value); !st) return st.error().Message();
  return out;
}

// Nested(2) gives [[]]: the level count is the number of arrays, and the innermost one is empty.
std::string Nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Members(2) gives {"m0":0,"m1":0}. The names differ so that only the member count can be refused,
// not a repeated name.
std::string Members(int n) {
  std::string out = "{";
  for (int i = 0; i < n; ++i) out += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":0";
  return out + "}";
}

// Elements(3) gives [0,0,0].
std::string Elements(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += i ? ",0" : "0";
  return out + "]";
}

TEST(CanonicalJson, Rfc8785Examples) {
  // The examples of the RFC's number and sorting sections.
  EXPECT_EQ(
      Canonical(
          R"({"numbers":[333333333.33333329,1E30,4.50,2e-3,0.000000000000000000000000001],)"
          R"("string":"\u20ac$\u000F\u000aA'\u0042\u0022\u005c\\\"\/","literals":[null,true,false]})"),
      "{\"literals\":[null,true,false],\"numbers\":[333333333.3333333,1e+30,4.5,0.002,1e-27],"
      "\"string\":\"\xE2\x82\xAC$\\u000f\\nA'B\\\"\\\\\\\\\\\"/\"}");
  // Names sort by UTF-16 code units, not by code points or UTF-8 bytes. U+1F600 starts with the
  // unit D83D, so it comes before U+FB33, although its UTF-8 form starts with F0 and the other
  // with EF. The values 1 to 7 show where each member stood in the input.
  EXPECT_EQ(Canonical("{\"\\u20ac\":1,\"\\r\":2,\"\\ud83d\\ude00\":3,\"1\":4,\"\\u0080\":5,"
                      "\"\\u00f6\":6,\"\\ufb33\":7}"),
            "{\"\\r\":2,\"1\":4,\"\xC2\x80\":5,\"\xC3\xB6\":6,\"\xE2\x82\xAC\":1,"
            "\"\xF0\x9F\x98\x80\":3,\"\xEF\xAC\xB3\":7}");
}

// Each limit appears as a pair, the largest size accepted and the next one refused: 16 and 17
// levels, 128 and 129 members, 1024 and 1025 elements.
TEST(CanonicalJson, EdgeCases) {
  struct Case {
    // An empty want marks a row that must succeed but whose output is too long to spell out.
    std::string in, want;
  };
  // Numbers pass through a double. 9007199254740993 is 2^53 + 1, which a double cannot hold, so it
  // comes out as 9007199254740992. 1e-6 is still written in plain digits and 1e-7 with an
  // exponent, while 1e309 is above the largest finite double and is refused.
  const Case cases[] = {
      {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {"{\"\xC3\xA9\":1,\"z\":2}", "{\"z\":2,\"\xC3\xA9\":1}"},
      {"{\"\xEF\xBF\xBD\":1,\"\xF0\x9F\x98\x80\":2}",
       "{\"\xF0\x9F\x98\x80\":2,\"\xEF\xBF\xBD\":1}"},
      {"[1.0,1e2,-0,1e-6,1e-7,1e21,1e300,9007199254740993,123456789012345678901]",
       "[1,100,0,0.000001,1e-7,1e+21,1e+300,9007199254740992,123456789012345680000]"},
      {"[\"\\u001f\",\"/\",\"\xC3\xA9\"]", "[\"\\u001f\",\"/\",\"\xC3\xA9\"]"},
      {"[1e309]", "I-JSON number rejected"},
      {Nested(16), Nested(16)},
      {Nested(17), "JSON nesting limit exceeded"},
      {Members(128), ""},
      {Members(129), "JSON object limit exceeded"},
      {Elements(1024), ""},
      {Elements(1025), "JSON array limit exceeded"},
      {R"({"a":1,"a":1})", "duplicate JSON object name rejected"},
      {R"({"a":1} {"b":2})", "trailing JSON rejected"},
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {R"("\ud83d")", "lone high surrogate rejected"},
      {R"("\ude00")", "lone low surrogate rejected"},
      {R"("\ud83d\u0041")", "surrogate pair rejected"},
      {R"("\u00g1")", "Unicode escape rejected"},
      {"", "bounded I-JSON required"},
      {"\"\xFF\"", "bounded I-JSON required"},
  };
  for (const Case& c : cases) {
    const std::string got = Canonical(c.in);
    // The first character is enough to tell success from failure here, since canonical output
    // opens with the input's own bracket and an error message opens with a letter.
    if (c.want.empty()) {
      EXPECT_EQ(got.front(), '{' == c.in.front() ? '{' : '[') << c.in.substr(0, 40);
    } else {
      EXPECT_EQ(got, c.want) << c.in.substr(0, 40);
    }
  }
  // These three are well-formed JSON, so they are refused for their kind, not their syntax.
  for (const char* not_object : {"[]", "\"a\"", "null"}) {
    EXPECT_EQ(Text(CanonicalizeArguments(not_object)), "bounded I-JSON arguments object required");
  }
}

// A record with a single member, so the order of names plays no part and the test below compares
// number forms alone.
struct Numbers {
  std::vector<double> n;
  static constexpr jsonrecord::Members kMembers{jsonrecord::Member("n", &Numbers::n)};
};

TEST(CanonicalJson, TheConventionalFormWritesNumbersTheSameWay) {
  const Numbers numbers{{1.0, -0.0, 1e-6, 1e-7, 1e21, 333333333.33333329, 0.1}};
  // The list covers negative zero, which must lose its sign, and both sides of the switch to
  // exponent form at the small end: 1e-6 stays plain and 1e-7 does not.
  const std::string conventional = jsonrecord::WriteConventional(numbers);
  EXPECT_EQ(conventional, R"({"n":[1,0,0.000001,1e-7,1e+21,333333333.3333333,0.1]})");
  // Canonicalizing the conventional text must change nothing. If the two writers formatted a
  // double differently, the same record would have two byte forms.
  EXPECT_EQ(Canonical(conventional), conventional);
}

TEST(ApplicationPayloads, DiscoveryAndCatalogRequests) {
  // Whitespace inside the empty object is allowed. A member, another kind of value or a second
  // object after the first is refused, each with the same message.
  EXPECT_EQ(Text(ParseDiscoveryRequest(View("{ }"))), "ok");
  for (const char* bad : {"{\"a\":1}", "[]", "{} {}"}) {
    EXPECT_EQ(Text(ParseDiscoveryRequest(View(bad))), "discovery request rejected") << bad;
  }
  // 64 characters are accepted, and the same identifier with one more is refused.
  const std::string id64(64, 'c');
  EXPECT_EQ(Text(ParseCatalogRequest(View("{\"catalog_id\":\"" + id64 + "\"}"))), "ok");
  for (const std::string& bad :
       {"{\"catalog_id\":\"" + id64 + "c\"}", std::string(R"({"catalog_id":"a","x":1})")}) {
    EXPECT_EQ(Text(ParseCatalogRequest(View(bad))), "catalog request rejected");
  }
}

// The caller supplies the leading comma with the extra members, so Call("") is a well-formed
// request that lacks its arguments.
std::string Call(const std::string& members) {
  return R"({"request_id":"r-1","operation":"companion_screenshot")" + members + "}";
}

TEST(ApplicationPayloads, CallRequests) {
  struct Case {
    std::string payload, want;
  };
  const std::string args = R"(,"arguments":{"b":1,"a":2})";
  // The bounds come in pairs: an operation of 128 characters passes and 129 fails, an idempotency
  // key of 16 passes and 15 fails, yet an empty key passes. The deadline 9007199254740992 is 2^53,
  // one above the largest integer that I-JSON treats as exact. A name repeated inside the
  // arguments fails as "call request rejected", not "call arguments rejected", because the strict
  // reading covers the whole payload before the arguments are judged.
  const Case cases[] = {
      {Call(args), "ok"},
      {R"({"request_id":"r-1","operation":"1abc","arguments":{}})", "call request rejected"},
      {R"({"request_id":"r-1","operation":"aBc","arguments":{}})", "call request rejected"},
      {R"({"request_id":"r-1","operation":"a-b","arguments":{}})", "call request rejected"},
      {R"({"request_id":"r-1","operation":")" + std::string(128, 'a') + R"(","arguments":{}})",
       "ok"},
      {R"({"request_id":"r-1","operation":")" + std::string(129, 'a') + R"(","arguments":{}})",
       "call request rejected"},
      {Call(args + R"(,"idempotency_key":")" + std::string(15, 'k') + "\""),
       "call request rejected"},
      {Call(args + R"(,"idempotency_key":")" + std::string(16, 'k') + "\""), "ok"},
      {Call(args + R"(,"idempotency_key":"")"), "ok"},
      {Call(args + R"(,"deadline":{"kind":"accept_by","unix_ms":0})"), "call deadline rejected"},
      {Call(args + R"(,"deadline":{"kind":"accept_by","unix_ms":9007199254740992})"),
       "call deadline rejected"},
      {Call(args + R"(,"deadline":{"kind":"Accept_by","unix_ms":5})"), "call deadline rejected"},
      {Call(args + R"(,"deadline":{"kind":"controller_wait_until","unix_ms":5})"), "ok"},
      {Call(""), "call arguments rejected"},
      {Call(R"(,"arguments":[])"), "call arguments rejected"},
      {Call(R"(,"arguments":{"a":1,"a":2})"), "call request rejected"},
      {Call(args + R"(,"extra":1)"), "call request rejected"},
  };
  for (const Case& c : cases) {
    // Both entry points get the same row and must give the same message. CheckCallRequest takes
    // its own buffer, hence the copy of the payload.
    auto parsed = ParseCallRequest(View(c.payload));
    EXPECT_EQ(Text(parsed), c.want) << c.payload;
    auto checked = CheckCallRequest(base::Bytes(c.payload.begin(), c.payload.end()));
    EXPECT_EQ(Text(checked), c.want) << c.payload;
    if (parsed && checked) {
      // The checked request must hand back the payload byte for byte, with the sender's member
      // order and spacing, not a rewritten form.
      EXPECT_EQ(base::AsText(checked->payload()), c.payload);
      EXPECT_EQ(checked->request().Arguments, parsed->first.Arguments);
    }
  }
  auto parsed = ParseCallRequest(View(Call(args)));
  ASSERT_TRUE(parsed);
  // The parsed request keeps the arguments as they were sent, b before a, while the second half of
  // the pair holds the canonical form, a before b.
  EXPECT_EQ(parsed->first.Arguments.text, R"({"b":1,"a":2})");
  EXPECT_EQ(base::AsText(parsed->second), R"({"a":2,"b":1})");
  // The name must match in full; one extra letter after it is enough to fail.
  EXPECT_TRUE(IsControllerWaitOperation("operation_wait"));
  EXPECT_FALSE(IsControllerWaitOperation("operation_waits"));
  EXPECT_EQ(*ParseDeadlineKind("execute_by"), 2);
}

// What a call request's reading gives when the arguments are read again on their own, as they
// once were: ParseCallRequest must agree with it on every input, and so must CheckCallRequest,
// which only checks the canonical form that ParseCallRequest writes.
void ExpectArgumentsReadAlone(const std::string& payload) {
  auto parsed = ParseCallRequest(View(payload));
  // Compares messages and not just success, so the two functions must also refuse for the same
  // reason.
  EXPECT_EQ(Text(CheckCallRequest(base::Bytes(payload.begin(), payload.end()))), Text(parsed))
      << payload;
  CallRequest request;
  // When the strict reading of the whole request fails, no later stage may report its own message,
  // so the only result allowed is the general one.
  if (!internal::decodeStrictPayload(View(payload), request)) {
    EXPECT_EQ(Text(parsed), "call request rejected") << payload;
    return;
  }
  // The strict reading succeeded, so this message comes from a rule on another member, such as the
  // operation's spelling. That says nothing about the arguments, and there is nothing left to
  // compare.
  if (Text(parsed) == "call request rejected") return;
  auto alone = CanonicalizeArguments(request.Arguments.text);
  // Arguments refused within a request must also be refused when read alone.
  if (Text(parsed) == "call arguments rejected") {
    EXPECT_FALSE(alone) << payload;
    return;
  }
  // The outcomes left are success and a refused deadline. Both need readable arguments, because
  // the arguments are judged before the deadline: a request with both wrong must report the
  // arguments.
  ASSERT_TRUE(alone) << payload << ": " << Text(parsed);
  if (parsed) {
    EXPECT_EQ(base::AsText(parsed->second), base::AsText(*alone)) << payload;
  } else {
    EXPECT_EQ(Text(parsed), "call deadline rejected") << payload;
  }
}

// Returns the content of each file in one corpus directory, one string per file. Files are opened
// in binary mode so that no line ending is translated and the bytes reach the parser as stored.
std::vector<std::string> Seeds(const std::string& corpus) {
  std::vector<std::string> seeds;
  const auto dir = std::filesystem::path(TW_SOURCE_DIR_CSPAPPLICATION) / "corpus" / corpus;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    seeds.push_back(text.str());
  }
  // Without this check an empty directory would go unnoticed, and the comparison would run on the
  // handwritten edges alone.
  EXPECT_FALSE(seeds.empty()) << dir;
  return seeds;
}

// Combines the payload seeds, used as whole requests, with the jcs seeds, used as the arguments
// inside a request. Each result goes through ExpectArgumentsReadAlone, which works out the
// expected outcome itself, so a new seed needs no expected value.
TEST(ApplicationPayloads, CallArgumentsReadWithTheRequestAsOnTheirOwn) {
  std::vector<std::string> payloads = Seeds("payload");
  std::vector<std::string> arguments = Seeds("jcs");
  // The nesting rows straddle a difference in depth. {"a":Nested(15)} is 16 levels deep when read
  // alone, the most that is accepted, but 17 inside the request object. With Nested(14) the whole
  // request is 16 levels deep. The number rows cover overflow (1e400), underflow (1e-400) and the
  // smallest positive double (5e-324).
  for (const std::string& edge : std::vector<std::string>{
           Nested(14),
           "{\"a\":" + Nested(14) + "}",
           "{\"a\":" + Nested(15) + "}",
           Members(128),
           Members(129),
           "{\"a\":" + Elements(1024) + "}",
           "{\"a\":" + Elements(1025) + "}",
           R"({"n":1e400})",
           R"({"n":1e-400})",
           R"({"n":[-0,0.0,1E2,5e-324]})",
           R"({"a":"\ud800"})",
           R"({"a":1,"a":2})",
           R"( { "b" : [ 1 , 2 ] , "a" : { } } )",
           "[]",
           "null",
           "\"text\"",
           "{",
           "1",
       }) {
    arguments.push_back(edge);
  }
  for (const std::string& args : arguments) {
    payloads.push_back(Call(",\"arguments\":" + args));
    // The deadline kind "x" is not a known one. With good arguments this reaches the deadline
    // message; with bad ones it shows that the arguments are refused first.
    payloads.push_back(Call(",\"arguments\":" + args + R"(,"deadline":{"kind":"x","unix_ms":1})"));
    // Truncated, the request must still be read the same way (refused, mostly).
    payloads.push_back(Call(",\"arguments\":" + args).substr(0, 60));
  }
  // A request without arguments goes through the same comparison.
  payloads.push_back(Call(""));
  for (const std::string& payload : payloads) ExpectArgumentsReadAlone(payload);
}

// The smallest accepted context: a revision and a time. Revision 0 shows that zero counts as
// present, and the time has both a fraction and a numeric offset.
constexpr const char* kContext =
    R"("context_delta":{"state_revision":0,"observed_at":"2026-12-16T20:00:00.5+01:00"})";
constexpr const char* kEvidence = R"("evidence":{"kind":"k","observed_at":"2026-12-16T20:00:00Z"})";

// As with Call, the extra members bring their own leading comma.
std::string Response(const std::string& state, const std::string& members) {
  return R"({"request_id":"r-1","state":")" + state + "\"" + members + "}";
}

// Wraps an error object in a failed response that is otherwise valid, so a refusal can come only
// from the error.
std::string Error(const std::string& error) {
  return Response("failed", R"(,"error":)" + error + "," + kContext);
}

// Builds n members with distinct names, used to test the limit of 32 details.
std::string Details(int n) {
  std::string out = "{";
  for (int i = 0; i < n; ++i) out += (i ? ",\"d" : "\"d") + std::to_string(i) + "\":1";
  return out + "}";
}

TEST(ApplicationPayloads, CallResponses) {
  struct Case {
    std::string payload, want;
  };
  const std::string ctx = std::string(",") + kContext;
  const std::string ev = std::string(",") + kEvidence;
  // The closing brace is left off so that a row can add details before closing the object.
  const std::string good_error =
      R"({"code":"E_X","message":"m","retryable":false,"effect":"unknown")";
  // An error without retryable is refused although false is accepted, so the member must be
  // present. Bad evidence gets a different message by state: a completed response needs evidence
  // and reports its own state's message, while a cancelled one may omit it and reports the
  // evidence message. A null result or evidence counts as left out, but a null context is refused
  // because the cancelled state needs one.
  const Case cases[] = {
      {Response("completed", R"(,"result":{})" + ev + ctx), "ok"},
      {Response("completed", R"(,"result":{})" + ctx), "completed call response rejected"},
      {Response("completed", R"(,"result":{})" + ev), "completed call response rejected"},
      {Error(good_error + "}"), "ok"},
      {Error(R"({"code":"E_X","message":"m","effect":"unknown"})"),
       "failed call response rejected"},
      {Error(R"({"code":"e_x","message":"m","retryable":true,"effect":"unknown"})"),
       "failed call response rejected"},
      {Error(R"({"code":"E_X","message":"","retryable":true,"effect":"unknown"})"),
       "failed call response rejected"},
      {Error(good_error + R"(,"details":)" + Details(32) + "}"), "ok"},
      {Error(good_error + R"(,"details":)" + Details(33) + "}"), "failed call response rejected"},
      {Response("accepted", R"(,"operation_ref":"op-1","status_url":"u","effect":"unknown")" + ctx),
       "ok"},
      {Response("accepted",
                R"(,"operation_ref":"op-1","status_url":"u","effect":"executed")" + ctx),
       "accepted call response rejected"},
      {Response("cancelled", R"(,"effect":"executed")" + ctx), "ok"},
      {Response("cancelled", R"(,"effect":"executed","evidence":{"kind":""})" + ctx),
       "call response evidence rejected"},
      // Members holding JSON of their own, read with the whole response.
      {Response("completed", R"(,"result":[])" + ev + ctx), "completed call response rejected"},
      {Response("completed", R"(,"result":null)" + ev + ctx), "completed call response rejected"},
      {Response("completed", R"(,"result": { "a" : [ 1 ] } )" + ev + ctx), "ok"},
      {Response("completed", R"(,"result":{},"evidence":[])" + ctx),
       "completed call response rejected"},
      {Response("cancelled", R"(,"effect":"unknown","result":null,"evidence":null)" + ctx), "ok"},
      {Response("cancelled", R"(,"effect":"unknown","result":"r")" + ctx),
       "cancelled call response rejected"},
      {Response("cancelled", R"(,"effect":"unknown","evidence":[])" + ctx),
       "call response evidence rejected"},
      {Response("cancelled", R"(,"effect":"unknown","context_delta":null)"),
       "cancelled call response rejected"},
      {Response("cancelled", R"(,"effect":"unknown","context_delta":[])"),
       "cancelled call response rejected"},
      {Response("done", ctx), "unknown call response state"},
      {R"({"request_id":"r-2","state":"cancelled","effect":"unknown")" + ctx + "}",
       "call response rejected"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Text(ValidateCallResponse(View(c.payload), "r-1")), c.want) << c.payload;
  }
  // Builds a cancelled response that is valid except, possibly, for its cleared list.
  auto cleared = [&](const std::string& list) {
    return Response("cancelled", R"(,"effect":"unknown","context_delta":{"state_revision":1,)"
                                 R"("observed_at":"2026-12-16T20:00:00Z","cleared":)" +
                                     list + "}");
  };
  EXPECT_EQ(Text(ValidateCallResponse(View(cleared(R"(["screen","input"])")), "r-1")), "ok");
  // In turn: a repeated name, an unknown name, and five entries where four are the most allowed.
  // Only four names exist, so a list of five known names has to repeat one.
  for (const char* bad : {R"(["screen","screen"])", R"(["a"])",
                          R"(["screen","input","windows","active_window","screen"])"}) {
    EXPECT_EQ(Text(ValidateCallResponse(View(cleared(bad)), "r-1")),
              "cancelled call response rejected")
        << bad;
  }
  // The caller's own identifier is checked first, so the empty payload, which would also be
  // refused, does not decide the message.
  EXPECT_EQ(Text(ValidateCallResponse(View("{}"), "r 1")),
            "call response request identifier rejected");
}

// 32 hexadecimal digits in both letter cases, as either case is accepted.
const std::string kStream = "0123456789abcdefABCDEF0123456789";

// A complete start request. The extra members bring a leading comma, and the kind can be changed
// to test rules that depend on it.
std::string Start(const std::string& extra, const std::string& kind = "video") {
  return R"({"action":"start","stream_id":")" + kStream + R"(","kind":")" + kind +
         R"(","sdp":"v=0","codec":"vp8","capture":"native-pipewire","fps":30,"bitrate_mbps":8)" +
         extra + "}";
}

TEST(MediaSignal, Requests) {
  struct Case {
    std::string payload;
    bool ok;
  };
  // media_node and ice are accepted only together, and interactive is refused for the kind
  // "files". A stop request may not carry start settings such as fps or codec. The last three rows
  // break the stream identifier with 31 digits, 33 digits and a letter outside the hexadecimal
  // range.
  const Case cases[] = {
      {Start(""), true},
      {Start(R"(,"media_node":"node-1","ice":"relay-udp")"), true},
      {Start(R"(,"media_node":"node-1")"), false},
      {Start(R"(,"ice":"auto-udp")"), false},
      {Start(R"(,"media_node":"-node","ice":"auto-udp")"), false},
      {Start(R"(,"media_node":"Node","ice":"auto-udp")"), false},
      {Start(R"(,"interactive":true)"), true},
      {Start(R"(,"interactive":true)", "files"), false},
      {R"({"action":"stop","stream_id":")" + kStream + R"(","kind":"video"})", true},
      {R"({"action":"stop","stream_id":")" + kStream + R"(","kind":"video","fps":3})", false},
      {R"({"action":"stop","stream_id":")" + kStream + R"(","kind":"video","codec":"vp8"})", false},
      {R"({"action":"status","stream_id":")" + kStream.substr(1) + R"(","kind":"video"})", false},
      {R"({"action":"status","stream_id":")" + kStream + R"(0","kind":"video"})", false},
      {R"({"action":"status","stream_id":"g)" + kStream.substr(1) + R"(","kind":"video"})", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseMediaSignalRequest(View(c.payload)).has_value(), c.ok) << c.payload;
  }
  // Replaces the first match in a fresh start request. The text must occur there: otherwise find
  // returns npos and replace throws.
  auto start_with = [](const std::string& from, const std::string& to) {
    std::string s = Start("");
    return s.replace(s.find(from), from.size(), to);
  };
  // The limits are tested at their edges: 120 frames pass while 0 and 121 fail, a bitrate of 80
  // passes while 1 and 81 fail, and an SDP of 32769 bytes is refused.
  for (const auto& [from, to, ok] : std::vector<std::tuple<std::string, std::string, bool>>{
           std::tuple<std::string, std::string, bool>{"\"fps\":30", "\"fps\":0", false},
           {"\"fps\":30", "\"fps\":121", false},
           {"\"fps\":30", "\"fps\":120", true},
           {"\"bitrate_mbps\":8", "\"bitrate_mbps\":1", false},
           {"\"bitrate_mbps\":8", "\"bitrate_mbps\":81", false},
           {"\"bitrate_mbps\":8", "\"bitrate_mbps\":80", true},
           {"vp8", "h264", false},
           {"\"v=0\"", "\"" + std::string(32769, 's') + "\"", false}}) {
    EXPECT_EQ(ParseMediaSignalRequest(View(start_with(from, to))).has_value(), ok) << to;
  }
}

TEST(MediaSignal, ResponsesFitTheirRequests) {
  // Dereferences the parse result without a check, so it may be given only valid requests.
  auto request = [](const std::string& payload) { return *ParseMediaSignalRequest(View(payload)); };
  const MediaSignalRequest start = request(Start(""));
  const MediaSignalRequest stop =
      request(R"({"action":"stop","stream_id":")" + kStream + R"(","kind":"video"})");
  const MediaSignalRequest status =
      request(R"({"action":"status","stream_id":")" + kStream + R"(","kind":"video"})");
  auto response = [](const std::string& state, const std::string& extra) {
    return R"({"stream_id":")" + kStream + R"(","kind":"video","state":")" + state + "\"" + extra +
           "}";
  };
  struct Case {
    std::string payload;
    const MediaSignalRequest* request;
    bool ok;
  };
  // The same response can be right for one request and wrong for another. An answer must repeat
  // the codec that the start request named and does not fit a status request, a stop request
  // accepts "stopped" but not "failed", and a "connected" status may not carry a codec or a
  // hardware flag.
  const Case cases[] = {
      {response("answer", R"(,"sdp":"v=0","codec":"vp8")"), &start, true},
      {response("answer", R"(,"sdp":"v=0","codec":"vp9")"), &start, false},
      {response("answer", R"(,"sdp":"v=0","codec":"vp8")"), &status, false},
      {response("stopped", ""), &stop, true},
      {response("failed", ""), &stop, false},
      {response("connected", ""), &status, true},
      {response("connected", R"(,"codec":"vp8")"), &status, false},
      {response("connected", R"(,"hardware":true)"), &status, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidateMediaSignalResponse(View(c.payload), *c.request).has_value(), c.ok)
        << c.payload;
  }
}

TEST(MediaSignal, ParticipantSourceTravelsWithALiveContext) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // The source is only attached and looked up, so its empty grant is never used.
  MediaParticipantSource source =
      [](const base::Context&, std::string_view, std::string_view, base::ByteSpan,
         std::chrono::nanoseconds) -> base::Result<MediaParticipantGrant> {
    return MediaParticipantGrant{};
  };
  const base::Context carrying = ContextWithMediaParticipantSource(ctx, source);
  EXPECT_TRUE(MediaParticipantSourceFromContext(carrying).second);
  // Attaching the source makes a new context and leaves the parent without one.
  EXPECT_FALSE(MediaParticipantSourceFromContext(ctx).second);
  // A null source counts as no source, so a caller that checks the flag does not go on to call an
  // empty function.
  EXPECT_FALSE(
      MediaParticipantSourceFromContext(ContextWithMediaParticipantSource(ctx, nullptr)).second);
  cancel();
  // Cancelling the parent also ends the derived context, and the lookup then reports no source
  // although one was attached.
  EXPECT_FALSE(MediaParticipantSourceFromContext(carrying).second);
}

}  // namespace
}  // namespace cspapplication
