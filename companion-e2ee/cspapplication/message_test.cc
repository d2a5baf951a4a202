// The envelope's rules, its exact form as an independent CBOR encoder writes it, and the bulk
// message beside it on the same channel.

#include "companion-e2ee/cspapplication/message.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/encoding.h"
#include "companion-e2ee/cspapplication/test_support.h"

namespace cspapplication {
namespace {

using testing::Text;

// A valid request by default, so that a test changes just the part it is about.
Message Request(std::string id = "req-1") {
  return Message{
      .Kind = kRequest, .RequestID = std::move(id), .Method = kCall, .Payload = {'{', '}'}};
}

// Leaves the payload empty, as an error response must; code and text are free so that mismatched
// pairs can be built.
Message ErrorResponse(std::string code, std::string text) {
  return Message{.Kind = kResponse,
                 .RequestID = "req-1",
                 .Method = kCall,
                 .ErrorCode = std::move(code),
                 .ErrorMessage = std::move(text)};
}

// Runs each message through validateMessage and Encode, which must agree on the outcome, and sends
// the accepted ones through Decode as well. Payloads such as the single byte 1 are not JSON and
// still pass, since the envelope does not look inside them.
TEST(LinkApplicationEnvelope, ValidationTable) {
  struct Case {
    const char* name;
    Message message;
    const char* want;
  };
  Message big = Request();
  // One byte over kMaxPayload.
  big.Payload.assign(60001, 'x');
  // Code and text are a valid pair here, so the payload is the one thing wrong.
  Message with_payload = ErrorResponse("BACKPRESSURE", "Channel is busy; retry later.");
  with_payload.Payload = {'{', '}'};
  Message request_with_code = Request();
  request_with_code.ErrorCode = "BACKPRESSURE";
  // Limits are tried on both sides where it is cheap: identifiers of 128 and 129 bytes, and
  // methods and kinds just outside their ranges. The expected strings are the sentinel texts, so
  // they also fix which of the errors wins.
  const Case cases[] = {
      {"request", Request(), "ok"},
      {"128 id", Request(std::string(128, 'a')), "ok"},
      {"129 id", Request(std::string(129, 'a')), "Link application message rejected"},
      {"space", Request("a b"), "Link application message rejected"},
      {"slash", Request("a/b"), "Link application message rejected"},
      {"method 0", Message{.Kind = 1, .RequestID = "a", .Method = 0, .Payload = {1}},
       "Link application message rejected"},
      {"method 6", Message{.Kind = 1, .RequestID = "a", .Method = 6, .Payload = {1}},
       "Link application message rejected"},
      {"kind 0", Message{.Kind = 0, .RequestID = "a", .Method = 1, .Payload = {1}},
       "Link application message rejected"},
      {"kind 3", Message{.Kind = 3, .RequestID = "a", .Method = 1, .Payload = {1}},
       "Link application message rejected"},
      {"60001 payload", big, "Link application message rejected"},
      {"empty request", Message{.Kind = 1, .RequestID = "a", .Method = 1},
       "Link application request rejected"},
      {"request with code", request_with_code, "Link application request rejected"},
      {"error response", ErrorResponse("BACKPRESSURE", "Channel is busy; retry later."), "ok"},
      {"text without stop", ErrorResponse("BACKPRESSURE", "Channel is busy; retry later"),
       "Link application error response rejected"},
      {"unknown code", ErrorResponse("NOPE", "Request was rejected."),
       "Link application error response rejected"},
      {"error with payload", with_payload, "Link application error response rejected"},
      {"empty response", Message{.Kind = 2, .RequestID = "a", .Method = 1},
       "Link application response rejected"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Text(validateMessage(c.message)), c.want) << c.name;
    auto encoded = Encode(c.message);
    EXPECT_EQ(Text(encoded), c.want) << c.name;
    // A refused message has no bytes to read back.
    if (encoded) {
      auto decoded = Decode(*encoded);
      ASSERT_EQ(Text(decoded), "ok") << c.name;
      EXPECT_EQ(*decoded, c.message) << c.name;
    }
  }
}

// Hex of the CBOR that Debian's python3-cbor2 writes for the given Python map, canonically.
std::string Cbor2(const std::string& map) {
  // The map stands inside a single-quoted shell argument, so callers write Python strings with
  // double quotes; a single quote would end the argument early.
  const std::string command =
      "/usr/bin/python3 -c 'import cbor2,sys; sys.stdout.write(cbor2.dumps(" + map +
      ", canonical=True).hex())'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  std::string out;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof(buffer), pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// Compares whole encodings in hex, so key order, integer widths and the members left out must all
// agree with the other encoder. A round trip through Decode alone would miss an error made the
// same way in both directions.
TEST(LinkApplicationEnvelope, EncodingsMatchAnIndependentEncoder) {
  auto request = Encode(Request());
  ASSERT_TRUE(request);
  // Keys 7 and 8 are absent from a request, while key 6 holds the payload as a byte string; 5:3 is
  // kCall.
  EXPECT_EQ(base::HexEncode(*request),
            Cbor2("{1:1,2:\"link_application_v1\",3:1,4:\"req-1\",5:3,6:b\"{}\"}"));
  auto error = Encode(ErrorResponse("BACKPRESSURE", "Channel is busy; retry later."));
  ASSERT_TRUE(error);
  // Here key 6 is still present but null, because an error response has no payload.
  EXPECT_EQ(base::HexEncode(*error),
            Cbor2("{1:1,2:\"link_application_v1\",3:2,4:\"req-1\",5:3,6:None,7:\"BACKPRESSURE\","
                  "8:\"Channel is busy; retry later.\"}"));
}

// Builds envelopes by hand that Encode would not write, to test Decode apart from it.
TEST(LinkApplicationEnvelope, DecodeRefusals) {
  auto hex = [](const std::string& map) { return *base::HexDecode(Cbor2(map)); };
  // The shared start of a response map, kind 2, without key 6, so that each case supplies its own
  // payload form.
  const std::string head = "1:1,2:\"link_application_v1\",3:2,4:\"r\",5:3,";
  const std::string error_tail = ",7:\"BACKPRESSURE\",8:\"Channel is busy; retry later.\"}";
  // An error response reads with key 6 as null or as an empty byte string.
  EXPECT_EQ(Text(Decode(hex("{" + head + "6:None" + error_tail))), "ok");
  EXPECT_EQ(Text(Decode(hex("{" + head + "6:b\"\"" + error_tail))), "ok");
  // Both name one message, which is written back in the encoder's form alone.
  auto from_null = Decode(hex("{" + head + "6:None" + error_tail));
  auto from_empty = Decode(hex("{" + head + "6:b\"\"" + error_tail));
  ASSERT_TRUE(from_null && from_empty);
  // Reading is more lenient than writing: the empty byte string is accepted but comes back as
  // null, so decoding and encoding again need not give the same bytes.
  EXPECT_EQ(*Encode(*from_empty), *Encode(*from_null));
  EXPECT_EQ(*Encode(*from_empty), hex("{" + head + "6:None" + error_tail));
  // In order: an unknown key 9, version 2, a profile in the wrong letter case, and a request with
  // key 6 left out. The first three are otherwise well formed, so the named difference is what
  // gets them refused.
  for (const std::string& bad :
       std::vector<std::string>{"{" + head + "6:b\"{}\",9:1}",
                                "{1:2,2:\"link_application_v1\",3:1,4:\"r\",5:3,6:b\"{}\"}",
                                "{1:1,2:\"LINK_application_v1\",3:1,4:\"r\",5:3,6:b\"{}\"}",
                                "{1:1,2:\"link_application_v1\",3:1,4:\"r\",5:3}"}) {
    EXPECT_EQ(Text(Decode(hex(bad))), "Link application envelope rejected") << bad;
  }
  // One byte over kMaxEncodedMessage, so the size test refuses it whatever the bytes hold.
  EXPECT_EQ(Text(Decode(base::Bytes(60164, 0xA0))), "Link application envelope rejected");
  EXPECT_EQ(Text(Decode(base::Bytes())), "Link application envelope rejected");
}

}  // namespace
}  // namespace cspapplication
