/*
 * Drives a Service through its event ring, its job table, the questions a job asks and the
 * dispatcher behind Call. The fixture gives each test a new service and a cancellable context, so
 * sequence numbers start at 1 in each. Where a call blocks inside the service, a second thread
 * makes it while the test thread watches the events or moves a fake clock. Expected error texts
 * are compared word for word, so a changed message fails here.
 */
#include "stream-tools/internal/fileservice/service.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "streaming-worker/continuous/fake_clock.h"
#include "streaming-worker/continuous/io_deadline.h"
#include "testing/sharefs/temp_tree.h"

namespace fileservice {
namespace {

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::tie(ctx_, cancel_) = base::Context::WithCancel(base::Context::Background());
    service_ = Service::NewServiceWithPrivateGuards(ctx_, {});
  }
  void TearDown() override {
    // Cancelled before the reset, so that work running under ctx_ is told to end while the service
    // still exists.
    cancel_();
    service_.reset();
  }
  // Takes the arguments as JSON text and hands the service a pointer to the decoded value, so the
  // text must decode. A call with no arguments at all goes to service_->Call directly with
  // nullptr, as the info calls do.
  CallAnswer Call(std::string_view method, std::string_view args) {
    auto v = DecodeFirstValue(args);
    EXPECT_TRUE(v.has_value()) << args;
    return service_->Call(ctx_, method, &*v);
  }

  base::Context ctx_;
  base::CancelFunc cancel_;
  std::unique_ptr<Service> service_;
};

TEST_F(ServiceTest, RingKeepsTheLast500) {
  // One warning more than the ring holds: numbers 1 to 501 are given out, number 1 is pushed out,
  // and 2 to 501 remain, which is 500 events.
  for (int i = 0; i < 501; ++i) ASSERT_TRUE(service_->ReportNativeWarning("w" + std::to_string(i)));
  Json events = service_->Events(0);
  ASSERT_EQ(events.size(), 500u);
  EXPECT_EQ(events.front()["sequence"], 2);
  EXPECT_EQ(events.back()["sequence"], 501);
  // The argument is the last sequence number already seen. With nothing newer the answer is null,
  // not an empty array.
  EXPECT_TRUE(service_->Events(501).is_null());
}

TEST_F(ServiceTest, NativeWarningBounds) {
  EXPECT_FALSE(service_->ReportNativeWarning("   \t"));
  EXPECT_FALSE(service_->ReportNativeWarning(std::string(1025, 'x')));
  // The bound applies to the trimmed text: these 1026 bytes lose their two spaces and just fit in
  // 1024, while 1025 without spaces are refused above.
  EXPECT_TRUE(service_->ReportNativeWarning(" " + std::string(1024, 'x') + " "));
  Json events = service_->Events(0);
  EXPECT_EQ(events[0]["error"].get<std::string>().size(), 1024u);
  // Pins the member order and that an empty side is still written. The sequence is 1 because the
  // two refused warnings used up no number.
  EXPECT_EQ(EncodeJson(events[0]).substr(0, 26), R"({"sequence":1,"side":"","t)");
}

TEST_F(ServiceTest, PendingQuestionStaysVisibleUntilAnswered) {
  auto job = service_->EnterJob(base::Error("full"));
  ASSERT_TRUE(job.has_value());
  // These take the numbers 1 and 2, so the question below gets 3.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(service_->ReportNativeWarning("w"));
  std::optional<base::Result<Decision>> got;
  std::thread asker(
      [&] { got = service_->AskDecision(job->second, job->first, {.kind = "conflict"}); });
  // The cursor 1000 lies past every number used here, so an ordinary event would not be returned.
  // Only a pending question is shown regardless of the cursor, and the loop ends once the asker
  // has posted it.
  Json events;
  while ((events = service_->Events(1000)).is_null()) std::this_thread::yield();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["sequence"], 3);
  std::string id = events[0]["question"]["id"];
  EXPECT_TRUE(Call("questionPending", R"({"question":")" + id + "\"}").result["pending"]);
  auto first = Call("decision", R"({"question":")" + id + R"(","decision":{"action":"skip"}})");
  EXPECT_FALSE(first.error.has_value());
  auto second = Call("decision", R"({"question":")" + id + R"(","decision":{"action":"skip"}})");
  // The asker writes got, so it is read only after the join.
  asker.join();
  if (second.error) {
    // Either the asker had not yet taken the first answer, or it had already returned.
    EXPECT_TRUE(second.error->Message() == "question already answered" ||
                second.error->Message() == "question no longer pending");
  }
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->action, "skip");
  // The asker has returned by now, so only one message is possible here, unlike for the second
  // answer above. The call names no decision, and the refusal is still about the question.
  EXPECT_EQ(Call("decision", R"({"question":")" + id + "\"}").error->Message(),
            "question no longer pending");
  EXPECT_TRUE(service_->Events(1000).is_null());
  service_->LeaveJob(job->first);
}

TEST_F(ServiceTest, AbandonedQuestionLeavesWithItsJobsEnd) {
  auto job = service_->EnterJob(base::Error("full"));
  ASSERT_TRUE(job.has_value());
  std::thread asker([&] {
    auto d = service_->AskDecision(job->second, job->first, {.kind = "k"});
    EXPECT_FALSE(d.has_value());
  });
  while (service_->Events(0).is_null()) std::this_thread::yield();
  // Cancelling the job is what ends AskDecision with an error; nobody answers the question in this
  // test.
  ASSERT_TRUE(Call("cancel", R"({"job":")" + job->first + "\"}").result["accepted"]);
  asker.join();
  // The asker has given up, yet its question is still shown past the cursor. It goes only when the
  // job's finished event is emitted, before the job leaves the table.
  EXPECT_FALSE(service_->Events(1000).is_null());
  service_->Emit({.job = job->first, .type = "finished"});
  EXPECT_TRUE(service_->Events(1000).is_null());
  service_->LeaveJob(job->first);
  EXPECT_EQ(Call("cancel", R"({"job":")" + job->first + "\"}").error->Message(),
            "transfer no longer active");
}

TEST_F(ServiceTest, JobTableHoldsEight) {
  std::vector<std::string> ids;
  for (size_t i = 0; i < kMaxJobs; ++i)
    ids.push_back(service_->EnterJob(base::Error("full"))->first);
  // The caller supplies the error that a full table answers with, which is why the earlier entries
  // can pass a different text that never appears.
  auto ninth = service_->EnterJob(base::Error("too many active file jobs"));
  ASSERT_FALSE(ninth.has_value());
  EXPECT_EQ(ninth.error().Message(), "too many active file jobs");
  // Eight jobs are still held, so the wait can only end at its 30 millisecond bound, and it
  // reports that as a failure.
  auto waited = base::Context::WithTimeout(ctx_, std::chrono::milliseconds(30));
  EXPECT_FALSE(service_->WaitIdle(waited.first));
  for (auto& id : ids) service_->LeaveJob(id);
  EXPECT_TRUE(service_->WaitIdle(ctx_));
}

// The wait is on the job list, not on time: a job that leaves ends it while nothing moves the
// service's clock, and a wait bounded on that clock ends when the clock reaches the bound.
TEST_F(ServiceTest, WaitIdleEndsWithTheLastJobOrAtABoundOnTheServicesClock) {
  auto clock = std::make_shared<continuous::FakeClock>();
  ServiceOptions options;
  options.clock = clock;
  auto service = Service::NewServiceWithPrivateGuards(ctx_, {}, options);
  auto job = service->EnterJob(base::Error("full"));
  ASSERT_TRUE(job.has_value());
  // The job may leave before or after WaitIdle begins; the wait must succeed in both orders, and
  // the fake clock stands still throughout.
  std::thread leaver([&] { service->LeaveJob(job->first); });
  EXPECT_TRUE(service->WaitIdle(ctx_));
  leaver.join();

  auto held = service->EnterJob(base::Error("full"));
  ASSERT_TRUE(held.has_value());
  auto [bounded, cancel] = continuous::WithTimeout(*clock, ctx_, std::chrono::seconds(1));
  auto waited = std::async(std::launch::async, [&, bounded = bounded] {
    return service->WaitIdle(bounded);
  });
  // One nanosecond short of the bound the wait must still be running; the next Advance reaches
  // exactly one second and must end it.
  clock->Advance(std::chrono::seconds(1) - std::chrono::nanoseconds(1));
  EXPECT_EQ(waited.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  clock->Advance(std::chrono::nanoseconds(1));
  base::Status idle = waited.get();
  ASSERT_FALSE(idle.has_value());
  EXPECT_TRUE(base::Is(idle.error(), base::ErrDeadlineExceeded));
  // A wait that timed out leaves the job in the table, so it has to leave before the service
  // counts as idle again.
  service->LeaveJob(held->first);
  EXPECT_TRUE(service->WaitIdle(ctx_));
}

TEST_F(ServiceTest, DispatcherRefusals) {
  // In the paste row the arguments are an array, which list refuses as invalid, but the missing
  // remote endpoint is reported instead: that check comes first.
  struct Case {
    std::string method, args, error;
  } cases[] = {
      {"paste", "[1]", "remote file endpoint not connected"},
      {"reviewNames", "{}", "remote file endpoint not connected"},
      {"list", "[1]", "invalid file service arguments"},
      {"list", R"({"path":5})", "invalid file service arguments"},
      {"list", R"({"path":"relative"})", "directory must be absolute"},
      // Each method reads its own members: one of the wrong type that only another method reads
      // refuses nothing.
      {"list", R"({"path":"relative","confirmed":"yes"})", "directory must be absolute"},
      {"searchCancel", R"({"job":"x","paths":"one","offset":"ten"})", "search no longer available"},
      {"info", "[1]", "invalid file service arguments"},
      {"list", R"({"path":"tw://windows-drives"})",
       "Zugriff verweigert: Links, Geräte oder virtuelle Systemdateien werden nicht geöffnet"},
      {"nosuch", "{}", "unknown file service method"},
      {"takeNameReview", R"({"job":"x"})", "name review no longer active"},
      {"searchPoll", R"({"job":"x","offset":-1})", "invalid search offset or limit"},
      {"searchCancel", R"({"job":"x"})", "search no longer available"},
  };
  for (const Case& c : cases) {
    auto answer = Call(c.method, c.args);
    ASSERT_TRUE(answer.error.has_value()) << c.method << c.args;
    EXPECT_EQ(answer.error->Message(), c.error) << c.method << c.args;
    EXPECT_TRUE(answer.result.is_null());
  }
  // Absent arguments are accepted where the array in the table was refused.
  EXPECT_FALSE(service_->Call(ctx_, "info", nullptr).error.has_value());
}

// A zero byte would make the system see the shorter path before it: "a" must not be listed,
// searched or trashed in place of "a<NUL>b".
TEST_F(ServiceTest, PathsHoldingAZeroByteAreRefusedBeforeAnySystemCall) {
  sharefs::TempTree tree;
  tree.Mkdir("a");
  tree.Write("a/inside.txt", "x");
  // The length is given explicitly because a string built from the bare literal would end at the
  // zero byte and lose the "b".
  const std::string shorter = tree.Path("a"), nul = shorter + std::string("\0b", 2);
  // Encoding the path as JSON escapes the zero byte, so it survives the trip through the argument
  // text.
  auto quoted = [](const std::string& path) { return EncodeJson(Json(path)); };
  struct Case {
    std::string method, args, error;
  } cases[] = {
      {"list", R"({"path":)" + quoted(nul) + "}", "open " + nul + ": Invalid argument"},
      {"list", R"({"path":)" + quoted(shorter + std::string("\0", 1)) + "}",
       "open " + shorter + std::string("\0", 1) + ": Invalid argument"},
      {"searchStart", R"({"path":)" + quoted(nul) + R"(,"query":"inside"})",
       "lstat " + nul + ": Invalid argument"},
      {"trash", R"({"paths":[)" + quoted(nul) + R"(],"confirmed":true})",
       "Ungültiger Papierkorb-Pfad"},
  };
  for (const Case& c : cases) {
    auto answer = Call(c.method, c.args);
    ASSERT_TRUE(answer.error.has_value()) << c.method << c.args;
    EXPECT_EQ(answer.error->Message(), c.error) << c.method << c.args;
    // A refused list must not carry entries, nor a refused search the id of a started job.
    EXPECT_FALSE(answer.result.contains("entries")) << c.method;
    EXPECT_FALSE(answer.result.contains("job")) << c.method;
  }
  // The refused trash call was confirmed, so this file would be gone had the shorter path been
  // used.
  EXPECT_TRUE(tree.Exists("a/inside.txt"));
  // The shorter path itself is still served.
  auto listed = Call("list", R"({"path":)" + quoted(shorter) + "}");
  ASSERT_FALSE(listed.error.has_value()) << listed.error->Message();
  EXPECT_EQ(listed.result["entries"].size(), 1u);
}

TEST_F(ServiceTest, InfoAndRemoteEvents) {
  // The info answer repeats HOME, so it is set before the call to make the expected text the same
  // on every machine.
  setenv("HOME", "/home/someone", 1);
  auto info = service_->Call(ctx_, "info", nullptr);
  // The whole text is compared, which pins the member order as well as the values. The event
  // sequence is 0 because nothing has been reported yet.
  EXPECT_EQ(EncodeJson(info.result),
            R"({"os":"linux","home":"/home/someone","eventSequence":0,"trashAvailable":true,)"
            R"("wormholeAvailable":true,"remoteAvailable":false,)"
            R"("rules":{"os":"linux","caseInsensitive":false,"maxBytes":255}})");
  // The sender's own side and number do not count: "local" and 77 come out as "remote" and 1. The
  // two texts after it, one with a type of the wrong kind and one that is not JSON, add no event.
  service_->AppendRemote(
      R"({"side":"local","SEQUENCE":77,"type":"progress","progress":{"id":"i"}})");
  service_->AppendRemote(R"({"type":7})");
  service_->AppendRemote("not json");
  Json events = service_->Events(0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["side"], "remote");
  EXPECT_EQ(events[0]["sequence"], 1);
}

}  // namespace
}  // namespace fileservice
