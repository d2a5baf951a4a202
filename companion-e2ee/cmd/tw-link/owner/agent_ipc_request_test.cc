#include "companion-e2ee/cmd/tw-link/owner/agent_ipc_request.h"

#include <gtest/gtest.h>

namespace twlink {
namespace {

using Outcome = RequestLineScan::Outcome;

TEST(AgentIPCRequestTest, RawMembersKeepTheClientsBytes) {
  base::Result<agentIPCRequest> request = decodeAgentIPCRequest(
      R"({"operation":"continue","payload":{ "a" : [1, 2] },"descriptor":"d",)"
      R"("requests":[{"x": 1} , null],"lan_authentication":"AAEC","lockstep":true})"
      "\n");
  ASSERT_TRUE(request) << request.error().Message();
  EXPECT_EQ(request->payload.text, R"({ "a" : [1, 2] })");
  EXPECT_EQ(request->descriptor.text, R"("d")");
  ASSERT_EQ(request->requests.size(), 2u);
  EXPECT_EQ(request->requests[0].text, R"({"x": 1})");
  EXPECT_EQ(request->requests[1].text, "null");
  EXPECT_EQ(request->lan_authentication, (base::SecureBytes{0, 1, 2}));
  EXPECT_TRUE(request->lockstep);
  EXPECT_EQ(encodeAgentIPCRequest(agentIPCRequest{.operation = "status"}),
            "{\"operation\":\"status\"}\n");
}

TEST(AgentIPCRequestTest, StrictDecodingRefuses) {
  const std::string_view refused[] = {
      R"({"operation":"status","extra":1})",
      R"({"operation":"status"} {"operation":"status"})",
      R"({"operation":"status","operation":"status"})",
      R"({"operation":1})",
      R"({"operation":"direct","lockstep":"yes"})",
      R"({"operation":"direct","lan_authentication":"AAE"})",
      R"({"operation":"continue","requests":{}})",
      R"(["operation"])",
      R"({"operation":"status")",
  };
  for (std::string_view line : refused) EXPECT_FALSE(decodeAgentIPCRequest(line)) << line;
}

TEST(AgentIPCRequestTest, TheFirstLineIsBounded) {
  const auto line = [](size_t total) { return std::string(total - 1, ' ') + "\n"; };
  const struct {
    std::string name, received;
    Outcome outcome;
    size_t length;
  } cases[] = {
      {"nothing yet", "", Outcome::kMore, 0},
      {"no line feed yet", std::string(65535, 'a'), Outcome::kMore, 0},
      {"no line feed in the buffer", std::string(65536, 'a'), Outcome::kRefused, 0},
      {"at the bound", line(32768), Outcome::kLine, 32768},
      {"one byte over", line(32769), Outcome::kRefused, 0},
      {"more after the line", "{}\n{}\n", Outcome::kLine, 3},
  };
  for (const auto& c : cases) {
    const RequestLineScan scan = scanRequestLine(c.received);
    EXPECT_EQ(scan.outcome, c.outcome) << c.name;
    EXPECT_EQ(scan.length, c.length) << c.name;
  }
}

}  // namespace
}  // namespace twlink
