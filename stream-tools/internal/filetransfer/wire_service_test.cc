/*
 * Runs file offers, name reviews and pastes end to end between two services whose wires are
 * joined. A selects, the offer crosses, and B starts a job that pulls from A; the outcome is read
 * from B's events, from the copies that reach A under side "remote", and from the files on disk.
 * StartOnB begins such a job, and Drive plays the person who answers its questions until the end
 * event. Jobs and wire traffic go on beside the test's own calls, so a test waits for idleness or
 * settles the pair before it looks. The last test puts a silent socket in the peer's place and
 * moves a fake clock by hand.
 */
#include "stream-tools/internal/filetransfer/wire_service.h"

#include <sys/socket.h>

#include <algorithm>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "stream-tools/internal/filetransfer/socket_transport.h"
#include "stream-tools/internal/filetransfer/test_support.h"
#include "stream-tools/internal/filetransfer/wire_pair_test.h"
#include "streaming-worker/continuous/fake_clock.h"
#include "streaming-worker/continuous/test_support.h"
#include "testing/sharefs/temp_tree.h"

namespace filetransfer {
namespace {

using fileservice::Json;

fileservice::CallAnswer Call(fileservice::Service& s, std::string_view method, const char* args) {
  // The decoded result is dereferenced unchecked, so `args` has to be valid JSON.
  Json parsed = *fileservice::DecodeFirstValue(args);
  return s.Call(base::Context::Background(), method, &parsed);
}

// Lists the event types of one side with runs folded into one entry: progress, progress, finished
// gives progress, finished. How many progress events a job sends depends on timing, so tests
// compare this shape instead of counts.
std::vector<std::string> Types(fileservice::Service& s, const std::string& side) {
  std::vector<std::string> out;
  Json events = s.Events(0);
  if (!events.is_array()) return out;
  for (const Json& e : events) {
    // The comparison is with the last type kept, so an event of the other side in between does not
    // split a run.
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
  // gtest evaluates the streamed operands just when the assertion fails, so the empty optional is
  // not dereferenced on success.
  ASSERT_FALSE(selected.error) << selected.error->Message();
  EXPECT_EQ(selected.result["name"], "tree");
  // The offer travels to B on its own after "select" has returned; B is asked about it once it has
  // had time to arrive.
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
  // `total` counts the whole manifest and not the page: the root "tree", "empty", ".hidden", "sub"
  // and the file in "sub" make 5. Folders count as entries, the empty one included.
  EXPECT_EQ(DecodeManifestPage(*page)->total, 5);

  const std::string paste = R"({"directory":")" + dst.root() + R"("})";
  fileservice::CallAnswer started = Call(*p.b, "paste", paste.c_str());
  ASSERT_FALSE(started.error) << started.error->Message();
  // "paste" returns when the job has started, so the files are complete only after the service is
  // idle.
  ASSERT_TRUE(p.b->WaitIdle(base::Context::Background()));
  EXPECT_EQ(Read(dst.Path("tree/sub/Grüße.txt")), "gruss");
  EXPECT_EQ(Read(dst.Path("tree/.hidden")), "h");
  EXPECT_THAT(Types(*p.b, ""), testing::ElementsAre("progress", "finished"));
  // B being idle says nothing about A: the copies of B's events still have to cross the wire.
  p.Settle();
  EXPECT_THAT(Types(*p.a, "remote"), testing::ElementsAre("progress", "finished"));
}

// Goes through the refusals of "paste". The first call comes before A has selected anything, so it
// meets the missing offer; the table then runs against a live offer, where the arguments alone
// decide.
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
  // Left without its closing brace on purpose: each row appends its own fields and then closes the
  // object.
  const std::string with_item = R"({"item":")" + item + R"(","directory":"/tmp")";
  // Rows with `skipPaths` supply one more valid field each time, so they reach one check further:
  // no byte count, then a fingerprint of two characters, then one of the right length, 64, whose
  // 'g' is no hexadecimal digit. Without `skipPaths`, a byte count or a fingerprint is itself
  // refused, even a byte count of 0 that the subset rows accept.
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
    // Has to be an ASSERT, since the next line dereferences the error.
    ASSERT_TRUE(answer.error) << c.args;
    EXPECT_EQ(answer.error->Message(), c.error) << c.args;
  }
}

}  // namespace
}  // namespace filetransfer

namespace filetransfer {
namespace {

// Follows one review from its question to its result. The names can be taken once: before the
// answer the reply says not ready, after the job it carries the names, and a second take is an
// error. The reviewed path with the control character is not among the files in `src`, so the
// review plans the paths it is given.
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
  // The question is raised by the running job, so its event may come after "reviewNames" has
  // returned. Reading from sequence 0 each time means that it cannot be missed between two polls.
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
  // The result keeps the order of the requested paths; the untouched name is listed too, and
  // U+0001 has become "_".
  EXPECT_EQ(taken.result["names"], Json::array({"tree", "tree/b_.txt"}));
  EXPECT_EQ(Call(*p.b, "takeNameReview", take.c_str()).error->Message(),
            "name review no longer active");
  EXPECT_THAT(Types(*p.b, ""), testing::Contains("nameReviewFinished"));
}

}  // namespace
}  // namespace filetransfer

namespace filetransfer {
namespace {

// A paste of one selected path from A into B's folder, with the person on B answering each
// question as it comes; what the job did, as B's events and the peer's copies of them tell.
struct Answered {
  std::vector<std::string> asked;  // kinds, in order
  // Stays null until the end event is seen, which is what Drive's loop tests.
  Json finished;
  std::vector<int64_t> committing;            // `files` of each "committing" record
  std::vector<std::string> b_sides, a_sides;  // the sides of the job's events on B and on A
};

// Answers the questions of B's job `job` in turn ("cancel" once `actions` run out) until its end
// event, then notes the sides of its events on both services.
Answered Drive(Pair& p, const std::string& job, std::vector<std::string> actions) {
  Answered out;
  // Highest sequence number met so far, handed to the next Events call so that polling moves
  // forward instead of starting over.
  uint64_t seen = 0;
  std::set<std::string> answered;
  while (out.finished.is_null()) {
    Json events = p.b->Events(seen);
    if (!events.is_array()) {
      std::this_thread::yield();
      continue;
    }
    for (const Json& e : events) {
      // Raised before the job filter, so that events of other jobs are passed over for good as
      // well.
      seen = std::max(seen, e.value("sequence", uint64_t{0}));
      if (e.value("job", "") != job) continue;
      const std::string type = e.value("type", "");
      // `insert` reports true for a new identifier only, so a question that shows up in a second
      // batch is neither noted nor answered twice.
      if (type == "question" && answered.insert(e["question"].value("id", "")).second) {
        out.asked.push_back(e["question"].value("kind", ""));
        // Falling back to "cancel" lets a job that asks more than expected come to an end, and the
        // surplus question then shows up in `asked`.
        const std::string action = actions.empty() ? "cancel" : actions.front();
        if (!actions.empty()) actions.erase(actions.begin());
        const std::string decide = R"({"question":")" + e["question"].value("id", "") +
                                   R"(","decision":{"action":")" + action + R"("}})";
        EXPECT_FALSE(Call(*p.b, "decision", decide.c_str()).error);
      }
      if (type == "progress" && e["progress"].value("state", "") == "committing") {
        // A record without a count is noted as -1, which no expected list contains.
        out.committing.push_back(e["progress"].value("files", int64_t{-1}));
      }
      if (type == "finished" || type == "nameReviewFinished") out.finished = e;
    }
  }
  // Two waits in this order: first B finishes all it has to say, then the pair settles so that A
  // holds the copies. Reading A's side earlier could miss the last events.
  EXPECT_TRUE(p.b->WaitIdle(base::Context::Background()));
  p.Settle();
  for (fileservice::Service* side : {p.b.get(), p.a.get()}) {
    Json events = side->Events(0);
    // Events may give something other than an array; the empty array then makes the loop run zero
    // times.
    for (const Json& e : events.is_array() ? events : Json::array()) {
      if (e.value("job", "") == job) {
        (side == p.b.get() ? out.b_sides : out.a_sides).push_back(e.value("side", ""));
      }
    }
  }
  return out;
}

// A offers `path`; B starts `method` with `args` and the offer's identifier put in where the
// arguments say "OFFER".
std::string StartOnB(Pair& p, const std::string& path, const std::string& method,
                     std::string args) {
  const std::string select = R"({"paths":[")" + path + R"("]})";
  fileservice::CallAnswer selected = Call(*p.a, "select", select.c_str());
  EXPECT_FALSE(selected.error);
  // An empty return stands for failure. The EXPECTs here do not stop the test, so callers assert
  // that the job is not empty before they drive it.
  if (selected.error) return "";
  p.Settle();
  // The identifier exists only after the selection above, so callers cannot write it into `args`
  // themselves. Arguments without the marker pass unchanged.
  if (size_t at = args.find("OFFER"); at != std::string::npos) {
    args.replace(at, 5, selected.result.value("id", ""));
  }
  fileservice::CallAnswer started = Call(*p.b, method, args.c_str());
  EXPECT_FALSE(started.error) << started.error->Message();
  return started.error ? "" : started.result.value("job", "");
}

// Each row sets up both trees, scripts the answers and states what the job must have asked,
// published and reported.
TEST(WireServiceTest, APasteEndsAsThePersonAnswers) {
  struct Row {
    std::string name;
    std::string select;                  // in src
    std::vector<std::string> in_src;     // files to make in src; folders end in "/"
    std::vector<std::string> in_dst;     // likewise, already in the destination
    std::vector<std::string> actions;    // the answers, in order
    std::vector<std::string> asked;      // the question kinds asked
    std::string error;                   // of the finished event
    std::vector<int64_t> committing;     // files counted by the committing records
    std::vector<std::string> completed;  // relative to the destination
  };
  // A "committing" record carries the files published so far, starting from 0: three files give 0,
  // 1, 2, 3. In the conflict row "t/a" is published before "t/b" collides, so the error text
  // mentions one file already saved, while the cancelled name question has none and gives the bare
  // error. In the retry row a plain file "d" stands where folder "d" should go; "replace" leads to
  // an error question, "retry" begins again with a second 0 and a second conflict, and "keepBoth"
  // yields "d (2)".
  const std::vector<Row> rows = {
      {"each published file counts",
       "t",
       {"t/", "t/a", "t/b", "t/s/", "t/s/c"},
       {},
       {},
       {},
       "",
       {0, 1, 2, 3},
       {"t/a", "t/b", "t/s/c"}},
      {"cancel on a conflict ends at once",
       "t",
       {"t/", "t/a", "t/b"},
       {"t/", "t/b"},
       {"cancel"},
       {"conflict"},
       "context canceled (Teilübertragung: 1 Datei(en) bereits am Ziel "
       "gespeichert; sie werden nicht automatisch gelöscht)",
       {0, 1},
       {"t/a"}},
      {"cancel on a name question ends at once",
       "t",
       {"t/", "t/b\x01", "t/c"},
       {},
       {"cancel"},
       {"name"},
       "context canceled",
       {0},
       {}},
      {"skip on a name question skips the entry",
       "t",
       {"t/", "t/b\x01", "t/c"},
       {},
       {"skip"},
       {"name"},
       "",
       {0, 1},
       {"t/c"}},
      {"rename on a name question",
       "t",
       {"t/", "t/b\x01"},
       {},
       {"rename"},
       {"name"},
       "",
       {0, 1},
       {"t/b_"}},
      {"retry asks again from a fresh stage",
       "d",
       {"d/", "d/x"},
       {"d"},
       {"replace", "retry", "keepBoth"},
       {"conflict", "error", "conflict"},
       "",
       {0, 0, 1},
       {"d (2)/x"}},
      {"cancel on the error question",
       "d",
       {"d/", "d/x"},
       {"d"},
       {"replace", "cancel"},
       {"conflict", "error"},
       "context canceled",
       {0},
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sharefs::TempTree src, dst;
    for (const std::string& f : row.in_src) {
      // Entries are made in the order listed, so a row names a folder before what lies in it. The
      // slash is cut off for the call, and each file holds its own path as content.
      f.ends_with("/") ? src.Mkdir(f.substr(0, f.size() - 1)) : src.Write(f, f);
    }
    for (const std::string& f : row.in_dst) {
      // The content differs from what the source files hold, so an existing file can be told from
      // a pasted one.
      f.ends_with("/") ? dst.Mkdir(f.substr(0, f.size() - 1)) : dst.Write(f, "old");
    }
    Pair p;
    const std::string job =
        StartOnB(p, src.Path(row.select), "paste", R"({"directory":")" + dst.root() + R"("})");
    ASSERT_FALSE(job.empty());
    Answered got = Drive(p, job, row.actions);
    EXPECT_EQ(got.asked, row.asked);
    EXPECT_EQ(got.finished.value("error", ""), row.error);
    EXPECT_EQ(got.committing, row.committing);
    std::vector<std::string> completed;
    // The end event need not carry a report; the list then stays empty, as rows that publish
    // nothing expect.
    if (got.finished.contains("report") && got.finished["report"].contains("completed")) {
      for (const Json& c : got.finished["report"]["completed"]) {
        // Reported paths are absolute: the root and the slash after it are cut off, which leaves
        // "t/a".
        completed.push_back(c.get<std::string>().substr(dst.root().size() + 1));
      }
    }
    EXPECT_EQ(completed, row.completed);
    // The job's events are this service's own on B and the peer's on A.
    EXPECT_THAT(got.b_sides, testing::Each(""));
    // `Each` also holds for an empty list, so it has to be shown separately that A received events
    // of this job.
    EXPECT_FALSE(got.a_sides.empty());
    EXPECT_THAT(got.a_sides, testing::Each("remote"));
  }
}

}  // namespace
}  // namespace filetransfer

namespace filetransfer {
namespace {

// One file gets one name on this computer, whether a name review plans it or a paste names it:
// the rules that `info` announces, under which ":" stands and letter case tells names apart.
TEST(WireServiceTest, AReviewAndAPasteNameByTheRulesInfoAnnounces) {
  sharefs::TempTree src, dst;
  src.Mkdir("t");
  // "X" and "x" have to be two files in the source as well, so the temporary tree must lie on a
  // file system that distinguishes case.
  for (const char* name : {"a:b.txt", "X", "x"}) src.Write(std::string("t/") + name, name);
  Pair p;
  fileservice::CallAnswer info = Call(*p.b, "info", "{}");
  // The local rules are written as JSON and parsed again, so that both sides of the comparison are
  // of the same type.
  EXPECT_EQ(info.result["rules"],
            *fileservice::DecodeFirstValue(jsonrecord::Write(LocalNameRules())));

  const std::string job = StartOnB(p, src.Path("t"), "reviewNames",
                                   R"({"offerID":"OFFER","paths":["t","t/a:b.txt","t/X","t/x"]})");
  ASSERT_FALSE(job.empty());
  // No answers are scripted: an unexpected question would be cancelled and would then fail the
  // checks below.
  Answered reviewed = Drive(p, job, {});
  EXPECT_THAT(reviewed.asked, testing::IsEmpty());
  EXPECT_EQ(reviewed.finished.value("error", ""), "");
  EXPECT_THAT(reviewed.b_sides, testing::Each(""));
  EXPECT_THAT(reviewed.a_sides, testing::Each("remote"));
  const std::string take = R"({"job":")" + job + R"("})";
  EXPECT_EQ(Call(*p.b, "takeNameReview", take.c_str()).result["names"],
            Json::array({"t", "t/a:b.txt", "t/X", "t/x"}));

  // Selects the same folder again, which makes a fresh offer for the paste.
  const std::string pasted =
      StartOnB(p, src.Path("t"), "paste", R"({"directory":")" + dst.root() + R"("})");
  ASSERT_FALSE(pasted.empty());
  // Drive reads B's events from the beginning again; its job filter keeps those of the finished
  // review out.
  Answered got = Drive(p, pasted, {});
  EXPECT_THAT(got.asked, testing::IsEmpty());
  EXPECT_EQ(got.finished.value("error", ""), "");
  EXPECT_EQ(Read(dst.Path("t/a:b.txt")), "a:b.txt");
  EXPECT_EQ(Read(dst.Path("t/X")), "X");
  EXPECT_EQ(Read(dst.Path("t/x")), "x");
}

}  // namespace
}  // namespace filetransfer

namespace filetransfer {
namespace {

// A call forwarded to a peer that never answers ends at 30 s of the wire's clock, not before.
TEST(WireServiceTest, AForwardedCallEndsAtTheBoundOfTheWiresClock) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // Held open to the end of the test without being read or answered: closing it would let the
  // transport notice a lost peer, and the call could then fail for another reason than the
  // deadline.
  base::UniqueFd silent_peer(fds[1]);
  auto transport = std::make_shared<SocketTransport>(base::UniqueFd(fds[0]));
  auto clock = std::make_shared<continuous::FakeClock>();
  auto wire = std::make_shared<Wire>(base::Context::Background(), transport, nullptr,
                                     Wire::Options{.clock = clock});
  auto service = fileservice::Service::NewServiceWithPrivateGuards(base::Context::Background(), {});
  AttachWire(*service, wire);
  transport->Start([&](std::string_view m) { wire->Receive(m); },
                   [&](base::ByteSpan m) { wire->ReceiveBinary(m); }, nullptr);
  // A wire that is not enabled refuses calls at once, and no deadline would ever be set.
  wire->SetEnabled(true);
  // CallRemote blocks until the deadline, so it runs beside the test, which has to move the clock
  // meanwhile.
  auto answer = std::async(std::launch::async, [&] {
    return service->CallRemote(base::Context::Background(), "offers", nullptr);
  });
  // The 30 s timer must be waiting before time moves; otherwise the advance would pass before the
  // deadline is set, and it would lie 30 s further on.
  ASSERT_TRUE(clock->WaitForPending(continuous::testing::PendingWith(std::chrono::seconds(30))));
  clock->Advance(std::chrono::seconds(30) - std::chrono::nanoseconds(1));
  // One nanosecond is still pending, which proves that the call has not ended early; the next
  // advance uses it up.
  EXPECT_TRUE(continuous::testing::PendingWith(std::chrono::nanoseconds(1))(clock->Pending()));
  clock->Advance(std::chrono::nanoseconds(1));
  fileservice::CallAnswer got = answer.get();
  ASSERT_TRUE(got.error.has_value());
  EXPECT_TRUE(base::Is(*got.error, base::ErrDeadlineExceeded)) << got.error->Message();
  // Closed from the top down: the service makes calls through the wire, and the wire sends through
  // the transport.
  service->Close();
  wire->Close();
  transport->Close();
}

}  // namespace
}  // namespace filetransfer
