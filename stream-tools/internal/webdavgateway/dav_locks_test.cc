/*
 * Drives a running writable gateway with HTTP requests and checks how its WebDAV locks behave,
 * from granting and refreshing a lease to refusing writers that lack its token. The fixture hands
 * the gateway a fake wall clock, so a lease runs out only when a test advances that clock. A test
 * starts the gateway with StartLocked, takes leases through Lock and reuses the returned tokens in
 * If or Lock-Token headers. Results are then judged by status code, by the lockdiscovery property
 * and by the files in the shared tree.
 */
#include "stream-tools/internal/webdavgateway/dav_locks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "stream-tools/internal/webdavgateway/write_test_support.h"
#include "streaming-worker/continuous/fake_wall_clock.h"

namespace webdavgateway {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// The owner carries an escaped ampersand and a nested element. An answer that reads "Erika &amp;
// Co" therefore shows that the nested text was dropped and the ampersand escaped again.
std::string LockBody(std::string_view scope = "exclusive") {
  return "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:" +
         std::string(scope) +
         "/></D:lockscope><D:locktype><D:write/></D:locktype><D:owner>Erika &amp; "
         "<D:href>ignored</D:href>Co</D:owner></D:lockinfo>";
}

class DavLocksTest : public WritableShareTest {
 protected:
  void StartLocked(Options options = {}) { Start(std::move(options), {.clock = &clock_}); }
  // Returns the Lock-Token header as sent, angle brackets included, so "(" + token + ")" is
  // already a well-formed If list. With `want` left at 0 the status goes unchecked.
  std::string Lock(std::string_view path, TestHeaders headers = {}, int want = 0) {
    TestReply r = Send("LOCK", path, std::move(headers), LockBody());
    if (want) {
      EXPECT_EQ(r.result_int(), want) << path;
    }
    return H(r, "Lock-Token");
  }
  // Asks for lockdiscovery alone and at depth 0, so "activelock" in the reply can only stem from a
  // lease that applies to `path` itself.
  std::string Discovery(std::string_view path) {
    return Send("PROPFIND", path, {{"Depth", "0"}},
                "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:prop><D:lockdiscovery/>"
                "</D:prop></D:propfind>")
        .body();
  }
  continuous::FakeWallClock clock_{continuous::WallTime(std::chrono::seconds(1800000000))};
};

TEST_F(DavLocksTest, LockCreatesTheMissingNameAndAnswersItsLease) {
  tree_.Write("share/da.txt", "schon da");
  StartLocked();
  TestReply created = Send("LOCK", "/neu.txt", {}, LockBody());
  EXPECT_EQ(created.result_int(), 201);
  EXPECT_THAT(H(created, "Lock-Token"), MatchesRegex("<opaquelocktoken:[0-9a-f]{64}>"));
  EXPECT_EQ(H(created, "Content-Type"), "application/xml; charset=utf-8");
  // Locking a name that did not exist leaves an empty file there, which is why the answer was 201
  // and not 200.
  EXPECT_EQ(tree_.Read("share/neu.txt"), "");
  // The header wraps the token in angle brackets while the XML body carries it bare, so the first
  // and last characters are cut off before comparing.
  std::string token = H(created, "Lock-Token");
  token = token.substr(1, token.size() - 2);
  EXPECT_EQ(created.body(),
            "<?xml version=\"1.0\"?><D:prop xmlns:D=\"DAV:\"><D:lockdiscovery><D:activelock "
            "xmlns:D=\"DAV:\"><D:locktype><D:write/></D:locktype><D:lockscope><D:exclusive/>"
            "</D:lockscope><D:depth>infinity</D:depth><D:owner>Erika &amp; Co</D:owner>"
            "<D:timeout>Second-600</D:timeout><D:locktoken><D:href>" +
                token + "</D:href></D:locktoken><D:lockroot><D:href>" + Url("/neu.txt") +
                "</D:href></D:lockroot></D:activelock></D:lockdiscovery></D:prop>");
  EXPECT_EQ(Send("LOCK", "/da.txt", {}, LockBody()).result_int(), 200);
  EXPECT_EQ(tree_.Read("share/da.txt"), "schon da");
  // A shared scope and a depth of 1 are both refused, and the check on geteilt.txt shows that a
  // refused LOCK creates no file.
  EXPECT_EQ(Send("LOCK", "/geteilt.txt", {}, LockBody("shared")).result_int(), 400);
  EXPECT_EQ(Send("LOCK", "/tief.txt", {{"Depth", "1"}}, LockBody()).result_int(), 400);
  EXPECT_FALSE(tree_.Exists("share/geteilt.txt"));
}

TEST_F(DavLocksTest, WritableGatewayAdvertisesItsOneLockEntry) {
  tree_.Write("share/a.txt", "a");
  StartLocked();
  const std::string entry =
      "<D:lockentry xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope><D:locktype>"
      "<D:write/></D:locktype></D:lockentry>";
  ASSERT_EQ(entry.size(), 118u);
  // The property has to appear both when it is asked for by name and when the body is empty, which
  // in WebDAV stands for a request for all properties.
  for (std::string body :
       {std::string(), std::string("<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:prop>"
                                   "<D:supportedlock/></D:prop></D:propfind>")}) {
    TestReply r = Send("PROPFIND", "/a.txt", {{"Depth", "0"}}, body);
    ASSERT_EQ(r.result_int(), 207);
    EXPECT_THAT(r.body(), HasSubstr("<D:supportedlock>" + entry + "</D:supportedlock>"));
  }
}

TEST_F(DavLocksTest, TimeoutsAreBoundedAndRefreshNamesOneLease) {
  StartLocked();
  // Requests above 600 s, or without end, are cut to 600. A zero timeout is refused when it stands
  // alone but passed over when a usable entry follows, so "Second-0, Second-30" gives 30.
  struct Case {
    std::string timeout;
    std::string want;  // the answered timeout, or empty for 400
  } cases[] = {
      {"Second-3600", "Second-600"},
      {"Infinite", "Second-600"},
      {"Second-0", ""},
      {"Second-0, Second-30", "Second-30"},
  };
  int i = 0;
  for (const Case& c : cases) {
    // Each case locks a fresh name, because the lease of the case before is still held.
    TestReply r = Send("LOCK", "/t" + std::to_string(i++), {{"Timeout", c.timeout}}, LockBody());
    if (c.want.empty()) {
      EXPECT_EQ(r.result_int(), 400) << c.timeout;
    } else {
      EXPECT_THAT(r.body(), HasSubstr("<D:timeout>" + c.want + "</D:timeout>")) << c.timeout;
    }
  }
  std::string token = Lock("/refresh", {{"Timeout", "Second-100"}}, 201);
  clock_.Advance(std::chrono::seconds(90));
  // A LOCK without a body refreshes the lease named in the If header. 10 of the 100 s are left
  // here, and the new timeout counts from now, so the lease ends 50 s later and not 60. The token
  // stays the same and no Lock-Token header is sent.
  TestReply refreshed =
      Send("LOCK", "/refresh", {{"If", "(" + token + ")"}, {"Timeout", "Second-50"}});
  EXPECT_EQ(refreshed.result_int(), 200);
  EXPECT_EQ(H(refreshed, "Lock-Token"), "");
  EXPECT_THAT(refreshed.body(), HasSubstr("<D:timeout>Second-50</D:timeout>"));
  std::string other = Lock("/anderes", {}, 201);
  // A token of a lease on another name fails the condition (412), whereas two tokens or a negated
  // one do not name a single lease to refresh (400).
  EXPECT_EQ(Send("LOCK", "/refresh", {{"If", "(" + other + ")"}}).result_int(), 412);
  EXPECT_EQ(Send("LOCK", "/refresh", {{"If", "(" + token + " " + other + ")"}}).result_int(), 400);
  EXPECT_EQ(Send("LOCK", "/refresh", {{"If", "(Not " + token + ")"}}).result_int(), 400);

  // Expired and idle, the lease is gone; the name can be locked anew.
  clock_.Advance(std::chrono::seconds(51));
  EXPECT_THAT(Discovery("/refresh"), Not(HasSubstr("activelock")));
  // The answer is 200 and not 201 because the file made by the first LOCK outlives its lease.
  EXPECT_EQ(Send("LOCK", "/refresh", {}, LockBody()).result_int(), 200);
}

TEST_F(DavLocksTest, SixtyFifthLeaseIsRefused) {
  StartLocked();
  for (int i = 0; i < 64; ++i) Lock("/f" + std::to_string(i), {}, 201);
  // Leases f0 to f63 fill the table of kMaxLeases. The next one must fail before its empty file is
  // created, or a refused lock would leave a trace in the share.
  EXPECT_EQ(Send("LOCK", "/f64", {}, LockBody()).result_int(), 507);
  EXPECT_FALSE(tree_.Exists("share/f64"));
}

TEST_F(DavLocksTest, DeepLockGuardsWritesBelowIt) {
  tree_.Mkdir("share/dir");
  StartLocked();
  std::string folder = Lock("/dir", {}, 200);
  std::string other = Lock("/sonst.txt", {}, 201);
  // Taken after the locks, since locking /sonst.txt creates that file and would otherwise show up
  // as a difference.
  auto before = Tree();
  // Without any token the folder's lease answers 423; with an If header whose condition does not
  // hold, the answer is 412.
  EXPECT_EQ(Send("PUT", "/dir/a.txt", {}, "x").result_int(), 423);
  EXPECT_EQ(Send("PUT", "/dir/a.txt", {{"If", "(" + other + ")"}}, "x").result_int(), 412);
  EXPECT_EQ(Send("MKCOL", "/dir/sub").result_int(), 423);
  EXPECT_EQ(Send("DELETE", "/dir").result_int(), 423);
  EXPECT_EQ(
      Send("COPY", "/sonst.txt", {{"Destination", "/dir/kopie.txt"}, {"If", "(" + other + ")"}})
          .result_int(),
      412);
  // A token of another lease opens nothing: the share is as it was.
  EXPECT_EQ(Tree(), before);
  EXPECT_EQ(Send("PUT", "/dir/a.txt", {{"If", "(" + folder + ")"}}, "x").result_int(), 201);
  // The untagged list above is tested against the requested file, which the folder's deep lease
  // covers. Here the tag names the folder itself, and both forms open the write.
  EXPECT_EQ(Send("PUT", "/dir/a.txt", {{"If", "<" + Url("/dir") + "> (" + folder + ")"}}, "y")
                .result_int(),
            204);
  EXPECT_EQ(tree_.Read("share/dir/a.txt"), "y");

  // The lockdiscovery of a file below shows the folder's lease with the folder as lock root.
  std::string discovery = Discovery("/dir/a.txt");
  EXPECT_THAT(discovery, HasSubstr("<D:lockroot><D:href>" + Url("/dir") + "</D:href>"));

  // Removing the folder drops its lease.
  EXPECT_EQ(Send("DELETE", "/dir", {{"If", "(" + folder + ")"}}).result_int(), 204);
  // No If header is sent, so a lease left over from the deleted folder would turn this 201 into a
  // 423.
  EXPECT_EQ(Send("MKCOL", "/dir").result_int(), 201);
  EXPECT_THAT(Discovery("/dir"), Not(HasSubstr("activelock")));
}

TEST_F(DavLocksTest, MalformedIfHeadersAndForeignTagsAreRefused) {
  tree_.Write("share/f.txt", "f");
  StartLocked();
  std::string token = Lock("/f.txt", {}, 200);
  std::string port = host_.substr(host_.find(':') + 1);
  // The token is valid in each case that has one, so the refusal comes from the header's form or
  // its tag: 8194 characters in all, an empty list, a lower-case "not", another port, a query,
  // another scheme and another host name.
  const std::string cases[] = {
      "(<" + std::string(8190, 'x') + ">)",
      "()",
      "(not " + token + ")",
      "<http://127.0.0.1:1/f.txt> (" + token + ")",
      "<" + Url("/f.txt") + "?q=1> (" + token + ")",
      "<https://" + host_ + "/f.txt> (" + token + ")",
      "<http://localhost:" + port + "/f.txt> (" + token + ")",
  };
  for (const std::string& h : cases) {
    EXPECT_EQ(Send("PUT", "/f.txt", {{"If", h}}, "neu").result_int(), 400) << h.substr(0, 60);
  }
  EXPECT_EQ(tree_.Read("share/f.txt"), "f");
  // Entity tags in an If header are compared with the version the write side sees.
  std::string etag = H(Send("HEAD", "/f.txt"), "ETag");
  // Conditions inside one list must all hold, so a valid token does not make up for a differing
  // entity tag.
  EXPECT_EQ(Send("PUT", "/f.txt", {{"If", "(" + token + " [\"anders\"])"}}, "neu").result_int(),
            412);
  EXPECT_EQ(Send("PUT", "/f.txt", {{"If", "(" + token + " [" + etag + "])"}}, "neu").result_int(),
            204);
}

TEST_F(DavLocksTest, UnlockNamesItsOwnLease) {
  tree_.Write("share/a.txt", "a");
  tree_.Write("share/b.txt", "b");
  StartLocked();
  std::string a = Lock("/a.txt", {}, 200);
  Lock("/b.txt", {}, 200);
  // A well-formed token that does not belong to a lease on this name gives 409. An empty token or
  // one lacking its opening bracket is malformed and gives 400.
  EXPECT_EQ(Send("UNLOCK", "/b.txt", {{"Lock-Token", a}}).result_int(), 409);
  EXPECT_EQ(Send("UNLOCK", "/a.txt", {{"Lock-Token", "<opaquelocktoken:unbekannt>"}}).result_int(),
            409);
  EXPECT_EQ(Send("UNLOCK", "/a.txt", {{"Lock-Token", "<>"}}).result_int(), 400);
  EXPECT_EQ(Send("UNLOCK", "/a.txt", {{"Lock-Token", a.substr(1)}}).result_int(), 400);
  EXPECT_EQ(Send("UNLOCK", "/a.txt", {{"Lock-Token", a}}).result_int(), 204);
  EXPECT_EQ(Send("PUT", "/a.txt", {}, "frei").result_int(), 204);
}

// A PUT whose body has not all arrived holds its names and the lease it submitted; meanwhile an
// overlapping writer answers 423 and the lease cannot be unlocked.
TEST_F(DavLocksTest, RunningWriterHoldsItsNamesAndLease) {
  tree_.Write("share/f.txt", "alt");
  StartLocked();
  std::string token = Lock("/f.txt", {}, 200);
  RawConnection held(port_);
  // Six bytes are announced but only three sent, which keeps the request waiting for the rest of
  // its body.
  held.Send(
      RequestText("PUT", "/f.txt", {{"If", "(" + token + ")"}, {"Content-Length", "6"}}, "neu"));
  // Wait until the held PUT has begun its staged write, which it does only after taking its
  // names and the lease: its stage appears beside the file.
  auto staged = [this] {
    for (const auto& [path, content] : Tree()) {
      if (path.find(".tw-write-") != std::string::npos) return true;
    }
    return false;
  };
  // The deadline uses the steady clock because the fixture's fake clock stands still while the
  // test waits.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!staged() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_TRUE(staged());
  // The token is the right one, yet the answer is 423, because the name itself is busy until the
  // held request ends.
  EXPECT_EQ(Send("PUT", "/f.txt", {{"If", "(" + token + ")"}}, "x").result_int(), 423);
  EXPECT_EQ(Send("DELETE", "/f.txt", {{"If", "(" + token + ")"}}).result_int(), 423);
  EXPECT_EQ(Send("UNLOCK", "/f.txt", {{"Lock-Token", token}}).result_int(), 423);
  // An expired lease stays while a request holds it.
  clock_.Advance(std::chrono::seconds(601));
  EXPECT_THAT(Discovery("/f.txt"), HasSubstr("activelock"));
  // Only three of these six bytes still fit the announced length, so the file ends up as "neu"
  // plus "Inh".
  held.Send("Inhalt");
  std::optional<TestReply> done = held.Read();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->result_int(), 204);
  EXPECT_EQ(tree_.Read("share/f.txt"), "neuInh");
  // With the writer finished nothing holds the lease any more, and its time had already run out.
  EXPECT_THAT(Discovery("/f.txt"), Not(HasSubstr("activelock")));
}

// A resource tag naming the share's root without a path still names the root's lease.
TEST_F(DavLocksTest, RootTagWithoutPathNamesTheRoot) {
  StartLocked();
  std::string root = Lock("/", {}, 200);
  // The root's lease reaches down to the whole share, so even a new file directly below it needs
  // the token.
  EXPECT_EQ(Send("PUT", "/x.txt", {}, "x").result_int(), 423);
  EXPECT_EQ(Send("PUT", "/x.txt", {{"If", "<" + Url("/") + "> (" + root + ")"}}, "x").result_int(),
            201);
  EXPECT_EQ(
      Send("PUT", "/x.txt", {{"If", "<http://" + host_ + "> (" + root + ")"}}, "y").result_int(),
      204);
  EXPECT_EQ(tree_.Read("share/x.txt"), "y");
}

}  // namespace
}  // namespace webdavgateway
