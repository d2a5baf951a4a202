#include "stream-tools/internal/filetransfer/wire_service.h"

#include <sys/socket.h>

#include <string>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "stream-tools/internal/filetransfer/socket_transport.h"
#include "stream-tools/internal/filetransfer/test_support.h"
#include "stream-tools/internal/filetransfer/wire_pair_test.h"
#include "testing/sharefs/temp_tree.h"

namespace filetransfer {
namespace {

using fileservice::Json;

fileservice::CallAnswer Call(fileservice::Service& s, std::string_view method, const char* args) {
  Json parsed = *fileservice::DecodeFirstValue(args);
  return s.Call(base::Context::Background(), method, &parsed);
}

std::vector<std::string> Types(fileservice::Service& s, const std::string& side) {
  std::vector<std::string> out;
  Json events = s.Events(0);
  if (!events.is_array()) return out;
  for (const Json& e : events) {
    if (e.value("side", "") == side && !out.empty() && out.back() == e.value("type", "")) continue;
    if (e.value("side", "") == side) out.push_back(e.value("type", ""));
  }
  return out;
}

TEST(WireServiceTest, SelectOnOneSidePasteOnTheOther) {
  sharefs::TempTree src, dst;
  src.MkdirAll("tree/sub");
  src.Mkdir("tree/empty");
  src.Write("tree/.hidden", "h");
  src.Write("tree/sub/Grüße.txt", "gruss");
  Pair p;
  const std::string select = R"({"paths":[")" + src.Path("tree") + R"("]})";
  fileservice::CallAnswer selected = Call(*p.a, "select", select.c_str());
  ASSERT_FALSE(selected.error) << selected.error->Message();
  EXPECT_EQ(selected.result["name"], "tree");
  p.Settle();
  fileservice::CallAnswer offers = Call(*p.b, "offers", "{}");
  ASSERT_FALSE(offers.error);
  ASSERT_TRUE(offers.result["remoteAvailable"].get<bool>());
  EXPECT_EQ(offers.result["remote"]["id"], selected.result["id"]);
  EXPECT_FALSE(offers.result["localAvailable"].get<bool>());
  const std::string item = selected.result["items"][0]["id"];

  // The peer's manifest through the wire call, page by page.
  auto page = p.wb->Call(base::Context::Background(), "manifest",
                         R"({"item":")" + item + R"(","offset":0,"limit":0})");
  ASSERT_TRUE(page);
  EXPECT_EQ(DecodeManifestPage(*page)->total, 5);

  const std::string paste = R"({"directory":")" + dst.root() + R"("})";
  fileservice::CallAnswer started = Call(*p.b, "paste", paste.c_str());
  ASSERT_FALSE(started.error) << started.error->Message();
  ASSERT_TRUE(p.b->WaitIdle(base::Context::Background()));
  EXPECT_EQ(Read(dst.Path("tree/sub/Grüße.txt")), "gruss");
  EXPECT_EQ(Read(dst.Path("tree/.hidden")), "h");
  EXPECT_THAT(Types(*p.b, "local"), testing::ElementsAre("progress", "finished"));
  p.Settle();
  EXPECT_THAT(Types(*p.a, "remote"), testing::ElementsAre("progress", "finished"));
}

TEST(WireServiceTest, PasteChecks) {
  Pair p;
  sharefs::TempTree src;
  src.Write("f", "x");
  EXPECT_EQ(Call(*p.b, "paste", R"({"directory":"/tmp"})").error->Message(),
            "no remote file selection");
  const std::string select = R"({"paths":[")" + src.Path("f") + R"("]})";
  fileservice::CallAnswer selected = Call(*p.a, "select", select.c_str());
  ASSERT_FALSE(selected.error);
  p.Settle();
  const std::string item = selected.result["items"][0]["id"];
  struct Case {
    std::string args;
    std::string error;
  };
  const std::string with_item = R"({"item":")" + item + R"(","directory":"/tmp")";
  const std::vector<Case> cases = {
      {R"({"item":"x","directory":"/tmp"})", "selected file is no longer offered"},
      {R"({"name":"a","directory":"/tmp"})", "invalid requested file name"},
      {with_item + R"(,"name":"a/b"})", "invalid requested file name"},
      {R"({"skipPaths":["a"],"directory":"/tmp"})", "native name plan requires one selected item"},
      {with_item + R"(,"skipPaths":["a"]})",
       "native skipped subset has no valid expected byte count"},
      {with_item + R"(,"skipPaths":["a"],"expectedBytes":0,"expectedManifestSha256":"ab"})",
       "missing or invalid reviewed subset fingerprint"},
      {with_item + R"(,"skipPaths":["a"],"expectedBytes":0,"expectedManifestSha256":")" +
           std::string(64, 'g') + R"("})",
       "invalid reviewed subset fingerprint"},
      {with_item + R"(,"expectedBytes":0})", "unexpected native subset byte count"},
      {with_item + R"(,"expectedManifestSha256":"ab"})", "unexpected native subset fingerprint"},
      {R"({"item":")" + item + R"(","directory":"rel"})", "destination must be absolute"},
  };
  for (const Case& c : cases) {
    fileservice::CallAnswer answer = Call(*p.b, "paste", c.args.c_str());
    ASSERT_TRUE(answer.error) << c.args;
    EXPECT_EQ(answer.error->Message(), c.error) << c.args;
  }
}

}  // namespace
}  // namespace filetransfer

namespace filetransfer {
namespace {

TEST(WireServiceTest, ANameReviewPlansTheNamesBeforeThePaste) {
  sharefs::TempTree src;
  src.MkdirAll("tree");
  src.Write("tree/a.txt", "a");
  Pair p;
  const std::string select = R"({"paths":[")" + src.Path("tree") + R"("]})";
  fileservice::CallAnswer selected = Call(*p.a, "select", select.c_str());
  ASSERT_FALSE(selected.error);
  p.Settle();
  const std::string offer = selected.result["id"];
  EXPECT_EQ(Call(*p.b, "reviewNames", R"({"offerID":"other","paths":["tree"]})").error->Message(),
            "remote file offer changed or invalid name review");
  EXPECT_EQ(Call(*p.b, "reviewNames", (R"({"offerID":")" + offer + R"(","paths":[]})").c_str())
                .error->Message(),
            "remote file offer changed or invalid name review");

  // A name the rules repair asks first; the review waits for the answer meanwhile.
  const std::string review =
      R"({"offerID":")" + offer + "\",\"paths\":[\"tree\",\"tree/b\\u0001.txt\"]}";
  fileservice::CallAnswer started = Call(*p.b, "reviewNames", review.c_str());
  ASSERT_FALSE(started.error) << started.error->Message();
  const std::string job = started.result["job"];
  const std::string take = R"({"job":")" + job + R"("})";
  std::string question;
  while (question.empty()) {
    std::this_thread::yield();
    Json events = p.b->Events(0);
    if (!events.is_array()) continue;
    for (const Json& e : events) {
      if (e.value("type", "") == "question") question = e["question"]["id"];
    }
  }
  EXPECT_EQ(Call(*p.b, "takeNameReview", take.c_str()).result["ready"], false);
  const std::string decide = R"({"question":")" + question + R"(","decision":{"action":"rename"}})";
  ASSERT_FALSE(Call(*p.b, "decision", decide.c_str()).error);
  ASSERT_TRUE(p.b->WaitIdle(base::Context::Background()));
  fileservice::CallAnswer taken = Call(*p.b, "takeNameReview", take.c_str());
  ASSERT_FALSE(taken.error);
  EXPECT_EQ(taken.result["ready"], true);
  EXPECT_EQ(taken.result["names"], Json::array({"tree", "tree/b_.txt"}));
  EXPECT_EQ(Call(*p.b, "takeNameReview", take.c_str()).error->Message(),
            "name review no longer active");
  EXPECT_THAT(Types(*p.b, "local"), testing::Contains("nameReviewFinished"));
}

}  // namespace
}  // namespace filetransfer
