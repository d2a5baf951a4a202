#include "stream-tools/internal/fileapi/envelope.h"

#include <gtest/gtest.h>

#include <string>

#include "stream-tools/internal/fileapi/entry.h"
#include "stream-tools/internal/fileapi/share.h"

namespace fileapi {
namespace {

// The envelopes as the service writes them and the explorer sends them, byte for byte.
TEST(EnvelopeTest, DocumentsKeepTheirBytes) {
  struct Case {
    std::string written, expected;
  } cases[] = {
      {jsonrecord::Write(Request{.after = 0, .method = "events"}),
       R"({"after":0,"method":"events"})"},
      {jsonrecord::Write(Request{.args = jsonrecord::Raw{R"({"limit":100,"path":"."})"},
                                 .method = "readOnlyList",
                                 .side = "remote"}),
       R"({"args":{"limit":100,"path":"."},"method":"readOnlyList","side":"remote"})"},
      {jsonrecord::Encode(AnswerTree(jsonrecord::ToTree(ListArgs{.path = "/h"}), std::nullopt)),
       R"({"result":{"path":"/h"}})"},
      {jsonrecord::Encode(AnswerTree(nullptr, "unknown file service method")),
       R"({"result":null,"error":"unknown file service method"})"},
      {jsonrecord::Write(Answer{.error = "remote file endpoint not connected"}),
       R"({"error":"remote file endpoint not connected"})"},
      {jsonrecord::Write(Connection{.token = "t", .url = "http://127.0.0.1:9"}),
       R"({"token":"t","url":"http://127.0.0.1:9"})"},
      {jsonrecord::Write(
           Connection{.remote_mode = "granted-shares", .token = "t", .url = "http://127.0.0.1:9"}),
       R"({"remoteMode":"granted-shares","token":"t","url":"http://127.0.0.1:9"})"},
      {jsonrecord::Write(Entry{.name = "C:",
                               .path = "C:\\",
                               .directory = true,
                               .volume = true,
                               .modified = "0001-01-01T00:00:00Z"}),
       R"({"name":"C:","path":"C:\\","directory":true,"volume":true,"link":false,"size":0,)"
       R"("modified":"0001-01-01T00:00:00Z"})"},
      {jsonrecord::Write(SharePage{.entries = {{.name = "a<b>&c",
                                                .link = true,
                                                .unsupported = "x",
                                                .size = 3,
                                                .modified = "1970-01-01T00:00:00Z",
                                                .version = "w"}},
                                   .version = "v"}),
       R"({"entries":[{"name":"a<b>&c","directory":false,"link":true,"unsupported":"x",)"
       R"("size":3,"modified":"1970-01-01T00:00:00Z","version":"w"}],"version":"v","next":-1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written, c.expected);
}

// The service reads a request by its lenient rules: names in any letter case, the last one
// counting, members of newer clients ignored.
TEST(EnvelopeTest, RequestsAreReadLeniently) {
  Request request;
  ASSERT_TRUE(jsonrecord::ReadLenient(
      R"({"SIDE":"local","method":"x","method":"list","after":7,"newer":1,"args":null})", request));
  EXPECT_EQ(request.side, "local");
  EXPECT_EQ(request.method, "list");
  EXPECT_EQ(request.after, 7u);
  EXPECT_EQ(request.args.text, "null");
  EXPECT_FALSE(jsonrecord::ReadLenient(R"({"after":-1})", request));
  EXPECT_FALSE(jsonrecord::ReadLenient(R"({"side":1})", request));
}

}  // namespace
}  // namespace fileapi
