/*
 * Sends HTTP requests to a writable gateway and compares the answers with what then lies on disk
 * under share/. A test lays out entries through tree_, calls Start(), and uses Send() or, where
 * broken framing or timing matters, a RawConnection; Tree() taken before and after shows that
 * refused writes changed nothing. The timing tests hand in a FakeClock and wait until the gateway
 * has registered on it before they advance it, so no bound has to pass in real time. One test
 * swaps in a writer that stops part-way, and the last calls WriteHandler::failure directly.
 */
#include "stream-tools/internal/webdavgateway/write_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stream-tools/internal/readonlyfs/errors.h"
#include "stream-tools/internal/readonlyfs/system_error.h"
#include "stream-tools/internal/readonlyfs/version_token.h"
#include "stream-tools/internal/webdavgateway/write_test_support.h"
#include "stream-tools/internal/writefs/errors.h"
#include "stream-tools/internal/writefs/partial_remove_error.h"
#include "streaming-worker/continuous/fake_clock.h"

namespace webdavgateway {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Ends in a line break because it is compared with a whole reply body.
constexpr std::string_view kUnsupported =
    "Dieser Eintrag oder Schreibvorgang wird noch nicht sicher unterstützt.\n";
// Holds no line break, since the warning callback receives the bare text while the reply body
// carries it with "\n" appended; the tests add that themselves.
constexpr std::string_view kIncomplete =
    "WebDAV-Schreibdaten wurden nicht vollständig empfangen; die Datei wurde nicht "
    "veröffentlicht. Bitte das Remote-Ziel prüfen.";

class WriteHandlerTest : public WritableShareTest {};

// The steps share /neu.txt and build on each other: 201 for the first write, 204 once the name
// exists, then refusals that must leave the second version in place.
TEST_F(WriteHandlerTest, PutCreatesReplacesAndKeepsPreconditions) {
  Start();
  TestReply created = Send("PUT", "/neu.txt", {}, "erste Fassung");
  EXPECT_EQ(created.result_int(), 201);
  EXPECT_EQ(tree_.Read("share/neu.txt"), "erste Fassung");
  // Read from disk after the reply, so that the ETag is checked against the version of the file
  // that was really published.
  struct stat st = tree_.Lstat("share/neu.txt");
  EXPECT_EQ(H(created, "ETag"), "\"" + readonlyfs::VersionToken(st) + "\"");
  EXPECT_FALSE(H(created, "Last-Modified").empty());

  TestReply replaced = Send("PUT", "/neu.txt", {}, "zweite Fassung");
  EXPECT_EQ(replaced.result_int(), 204);
  EXPECT_EQ(tree_.Read("share/neu.txt"), "zweite Fassung");

  // Taken after the two successful writes; the refusals that follow are compared with this state.
  auto before = Tree();
  // One refused PUT: its headers and the expected status. The failure message prints headers[0],
  // so a row needs at least one header.
  struct Case {
    TestHeaders headers;
    int status;
  } refused[] = {
      {{{"If-None-Match", "*"}}, 412},
      {{{"If-Match", "\"other\""}}, 412},
      {{{"If-Match", "W/" + H(replaced, "ETag")}}, 412},
      {{{"If-Unmodified-Since", "gestern"}}, 412},
      {{{"If-Unmodified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}}, 412},
      {{{"Content-Range", "bytes 0-4/10"}}, 501},
  };
  // The third row sends the current tag in its weak form: it still fails, because If-Match
  // compares strongly. An unreadable date ("gestern") counts as a failed condition and is not
  // ignored, and a Content-Range gets 501, so that a part is never stored as the whole file.
  for (const Case& c : refused) {
    TestReply r = Send("PUT", "/neu.txt", c.headers, "dritte");
    EXPECT_EQ(r.result_int(), c.status) << c.headers[0].first << ": " << c.headers[0].second;
  }
  EXPECT_EQ(Send("PUT", "/neu.txt", {{"Content-Range", "bytes 0-4/10"}}, "x").body(),
            "Teil-Schreibvorgänge werden nicht unterstützt.\n");
  EXPECT_EQ(Tree(), before);

  // The three date forms of HTTP/1.1 all count, and a matching tag lets the write through.
  for (std::string date : {"Fri, 01 Jan 2100 00:00:00 GMT", "Sunday, 01-Jan-68 00:00:00 GMT",
                           "Fri Jan  1 00:00:00 2100"}) {
    // These dates lie in the future, so the file is unmodified since then. The two-digit year 68
    // has to be read as 2068: taken as 1968 it would lie before the file's modification time and
    // give 412.
    EXPECT_NE(Send("PUT", "/neu.txt", {{"If-Unmodified-Since", date}}, "x").result_int(), 412)
        << date;
  }
  // Computed afresh, because the writes just made have replaced the file and the ETag from the
  // earlier reply is out of date. One matching tag in the If-Match list is enough; "a" matches
  // nothing.
  std::string etag = "\"" + readonlyfs::VersionToken(tree_.Lstat("share/neu.txt")) + "\"";
  EXPECT_EQ(Send("PUT", "/neu.txt", {{"If-Match", "\"a\", " + etag}}, "vierte").result_int(), 204);

  // A folder is never replaced by a file: the PUT ends in 409, not in a 204.
  tree_.Mkdir("share/ordner");
  TestReply on_folder = Send("PUT", "/ordner", {}, "x");
  EXPECT_EQ(on_folder.result_int(), 409);
  EXPECT_EQ(on_folder.body(), kUnsupported);
}

// Covers both outcomes of a cut-off body: an existing file keeps its old content, and a new name
// does not appear at all.
TEST_F(WriteHandlerTest, PutThatEndsEarlyPublishesNothing) {
  tree_.Write("share/alt.txt", "alter Inhalt");
  Start();
  auto before = Tree();
  for (std::string target : {"/alt.txt", "/neu.txt"}) {
    RawConnection c(port_);
    // Announces 100 bytes but sends the 10 of "nur zehn B".
    c.Send(RequestText("PUT", target, {{"Content-Length", "100"}}, "nur zehn B"));
    // Closes the sending direction only, so that the gateway sees the end of the data while the
    // answer can still be read on the same connection.
    c.ShutdownWrite();
    std::optional<TestReply> r = c.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->result_int(), 400);
    EXPECT_EQ(r->body(), std::string(kIncomplete) + "\n");
  }
  EXPECT_EQ(Tree(), before);
  // The operator is told as well: the text of the reply also reaches the warning callback, without
  // the line break.
  EXPECT_THAT(Warnings(), ::testing::Contains(std::string(kIncomplete)));
}

// Here the connection stays open and silent, unlike in the test before, so only a deadline can end
// the read. The result must be the same: 400, the same text and an untouched file.
TEST_F(WriteHandlerTest, PutWhoseBodyStallsEndsAtTheDeadlineOfTheClockHandedIn) {
  tree_.Write("share/alt.txt", "alter Inhalt");
  auto clock = std::make_shared<continuous::FakeClock>();
  Start({}, {.continuous = clock});
  auto before = Tree();
  RawConnection c(port_);
  // The headers promise a body that never comes.
  ASSERT_TRUE(c.Send(RequestText("PUT", "/alt.txt", {{"Content-Length", "100"}}, "")));
  // The header's and the request's bounds and each of the body's three read deadlines (the
  // reader's own, the request's, the first chunk's) take one reading; once the last is taken, no
  // other deadline can be set after the step, and the step ends the read that waits under it.
  ASSERT_TRUE(clock->WaitForReads(5, std::chrono::seconds(60)));
  clock->Advance(std::chrono::seconds(20));
  std::optional<TestReply> r = c.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->result_int(), 400);
  EXPECT_EQ(r->body(), std::string(kIncomplete) + "\n");
  EXPECT_EQ(Tree(), before);
}

// A connection that never sends a header, and one that stays idle after its first answer, end
// when the clock handed in reaches their bounds (5 s and 30 s), not before.
TEST_F(WriteHandlerTest, HeaderAndIdleWaitsEndAtTheDeadlinesOfTheClockHandedIn) {
  tree_.Write("share/alt.txt", "alter Inhalt");
  // The first pass sends nothing and meets the 5 s bound for a header; the second completes a GET
  // first and meets the 30 s bound for an idle connection.
  for (const bool answered_first : {false, true}) {
    SCOPED_TRACE(answered_first ? "idle" : "header");
    auto clock = std::make_shared<continuous::FakeClock>();
    Start({}, {.continuous = clock});
    RawConnection c(port_);
    if (answered_first) {
      ASSERT_TRUE(c.Send(RequestText("GET", "/alt.txt", {}, "")));
      std::optional<TestReply> r = c.Read();
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->result_int(), 200);
    }
    const auto bound = answered_first ? std::chrono::seconds(30) : std::chrono::seconds(5);
    // Waits until the gateway has set the bound on the fake clock. Advancing earlier would let the
    // bound start from the later time, and the steps below would then fall short of it.
    ASSERT_TRUE(clock->WaitForPending([&](const auto& pending) {
      return std::find(pending.begin(), pending.end(), bound) != pending.end();
    }));
    // Stops one nanosecond short of the bound: after 5 s less 1 ns, a wait of exactly 1 ns must
    // remain. That shows the wait has not ended early.
    clock->Advance(bound - std::chrono::nanoseconds(1));
    const auto left = clock->Pending();
    // Searches the list and does not compare it whole, since other waits may be pending on the
    // same clock.
    EXPECT_NE(std::find(left.begin(), left.end(), std::chrono::nanoseconds(1)), left.end());
    clock->Advance(std::chrono::nanoseconds(1));
    // No reply can be read: the connection ends without an answer, not with an error status.
    EXPECT_FALSE(c.Read().has_value());
    // Ends the gateway while its clock and connection still exist; the next pass starts a new one
    // on a clock of its own.
    gateway_.reset();
  }
}

// After refusing a header over its limit the gateway drains what still comes for 2 s on the
// clock handed in, and then lets the connection go with nothing left waiting.
TEST_F(WriteHandlerTest, TheLingerAfterARefusedHeaderEndsOnTheClockHandedIn) {
  auto clock = std::make_shared<continuous::FakeClock>();
  Start({}, {.continuous = clock});
  RawConnection c(port_);
  // The header never reaches its closing blank line, so the 431 must come from the size already
  // received and not from a finished request.
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nX-Gross: " + std::string(20000, 'x')));
  std::optional<TestReply> r = c.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->result_int(), 431);
  // Requires 2 s to be the only wait left: the header's bound must be gone by the time the refusal
  // has been sent, or the list would hold a second entry.
  ASSERT_TRUE(clock->WaitForPending([](const auto& pending) {
    return pending == std::vector<std::chrono::nanoseconds>{std::chrono::seconds(2)};
  }));
  clock->Advance(std::chrono::seconds(2));
  // An empty list means that the drain has ended and that no timer of this connection was left
  // behind.
  EXPECT_TRUE(clock->WaitForPending([](const auto& pending) { return pending.empty(); }));
}

// Without a Content-Length the size is known only at the end. The chunks of 5 and 6 bytes must
// give a file of 11 bytes, with none of the chunk framing in it.
TEST_F(WriteHandlerTest, ChunkedPutIsCommittedWithItsRealSize) {
  Start();
  std::string body = "5\r\nHallo\r\n6\r\n, Welt\r\n0\r\n\r\n";
  TestReply r = Send("PUT", "/chunked.txt", {{"Transfer-Encoding", "chunked"}}, body);
  EXPECT_EQ(r.result_int(), 201);
  EXPECT_EQ(tree_.Read("share/chunked.txt"), "Hallo, Welt");

  // A body that spans many 32 KiB chunks and waits for 100 Continue arrives whole.
  std::string big(200000, 'z');
  // Breaks up the uniform filling so that lost or swapped chunks show. The pattern repeats after
  // 182 bytes (7 times 26), and 32768 is not a multiple of that, so neighbouring 32 KiB chunks
  // differ.
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  EXPECT_EQ(Send("PUT", "/big.bin", {{"Expect", "100-continue"}}, big).result_int(), 201);
  // Compared inside EXPECT_TRUE so that a failure does not print 200000 characters twice.
  EXPECT_TRUE(tree_.Read("share/big.bin") == big);
}

TEST_F(WriteHandlerTest, BodyOverItsLimitIsRefusedUnread) {
  Start({.MetadataOverlay = true});
  auto before = Tree();
  RawConnection c(port_);
  // Announces 2^40 + 1 bytes, one more than kMaxPutBytes, and sends only three. The 413 therefore
  // has to rest on the announced length alone.
  c.Send(RequestText("PUT", "/riesig.bin", {{"Content-Length", "1099511627777"}}, "abc"));
  std::optional<TestReply> r = c.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->result_int(), 413);

  // A read request announcing more than its 64 KiB is answered, not dropped.
  RawConnection propfind(port_);
  // 70000 is above the limit of 65536 bytes, and again nearly nothing of it is sent.
  propfind.Send(RequestText("PROPFIND", "/", {{"Depth", "0"}, {"Content-Length", "70000"}}, "<"));
  std::optional<TestReply> big = propfind.Read();
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->result_int(), 413);

  // With the overlay on, this name is handled by the overlay and not by the share, so a body of
  // one byte over 1 MiB gets the overlay's own 403 and text instead of 413.
  TestReply meta = Send("PUT", "/.DS_Store", {}, std::string(1048577, 'm'));
  EXPECT_EQ(meta.result_int(), 403);
  EXPECT_EQ(meta.body(), "metadata overlay rejected this write\n");
  EXPECT_EQ(Tree(), before);
  // Tree() shows only the share, so the overlay is asked separately whether it kept anything of
  // the refused write.
  EXPECT_EQ(Send("PROPFIND", "/.DS_Store", {{"Depth", "0"}}).result_int(), 404);
}

// Requests whose path or destination would reach outside the share, in every spelling a client
// or an attacker might use; the same table runs with the Mac name view on.
void ExpectClimbsRefused(
    std::function<TestReply(std::string_view, std::string_view, TestHeaders, std::string_view)>
        send,
    const std::string& host) {
  // The spellings vary the dots and slashes as plain or percent-encoded, use backslashes, place a
  // combining accent (%CC%81) after or between the dots, and add a zero byte or a doubled slash.
  // In "/sub/./../../outside.txt" the first ".." leads back to the share's root and the second one
  // above it.
  const std::string paths[] = {
      "/../outside.txt",
      "/%2e%2e/outside.txt",
      "/%2E%2E%2Foutside.txt",
      "/sub/..%2f..%2foutside.txt",
      "/sub%2f..%2f..%2foutside.txt",
      "/..%5coutside.txt",
      "/sub\\..\\..\\outside.txt",
      "/..%CC%81/outside.txt",
      "/.%CC%81./outside.txt",
      "/sub/./../../outside.txt",
      "/%00/outside.txt",
      "//outside.txt/..",
  };
  for (const std::string& p : paths) {
    for (std::string_view method : {"PUT", "MKCOL", "DELETE", "LOCK"}) {
      // LOCK gets a well-formed body, so that a refusal is due to the path and not to missing lock
      // data.
      std::string body = method == "PUT" ? "overwritten"
                         : method == "LOCK"
                             ? "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope>"
                               "<D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype>"
                               "</D:lockinfo>"
                             : "";
      TestReply r = send(method, p, {}, body);
      // Only the refusal itself is checked, not its exact status. That nothing was written is for
      // the caller to prove by comparing Tree() before and after.
      EXPECT_GE(r.result_int(), 400) << method << " " << p;
    }
    for (std::string_view method : {"COPY", "MOVE"}) {
      // A Destination may be a full URL or a bare path, and both forms have to be refused. The
      // source /sub/inside.txt must exist, or a 404 for it would hide an accepted destination.
      for (std::string dest : {"http://" + host + p, p}) {
        TestReply r = send(method, "/sub/inside.txt", {{"Destination", dest}}, "");
        EXPECT_GE(r.result_int(), 400) << method << " -> " << dest;
      }
    }
  }
}

TEST_F(WriteHandlerTest, PathsThatClimbOutOfTheShareAreRefused) {
  // The folder has to exist, so that paths through /sub are not refused merely for a missing
  // parent.
  tree_.Mkdir("share/sub");
  tree_.Write("share/sub/inside.txt", "inside");
  // The name view changes how a request path is turned into a name on disk, so the whole table
  // runs with it off and on.
  for (bool mac : {false, true}) {
    Start({.MacNames = mac});
    auto before = Tree();
    ExpectClimbsRefused([this](std::string_view m, std::string_view p, TestHeaders h,
                               std::string_view b) { return Send(m, p, std::move(h), b); },
                        host_);
    EXPECT_EQ(Tree(), before) << "mac names " << mac;
    Stop();
  }
}

// A zero byte would make the system see the shorter name before it: a request whose path or
// destination holds one is refused in every method and the entries of the shorter names stay.
TEST_F(WriteHandlerTest, ZeroBytesInPathsAndDestinationsChangeNothing) {
  tree_.Mkdir("share/sub");
  tree_.Write("share/sub/inside.txt", "inside");
  for (bool mac : {false, true}) {
    Start({.MetadataOverlay = mac, .MacNames = mac});
    auto before = Tree();
    // Cut at the zero byte, these name /sub/inside.txt, /sub and /sub again, which all exist. A
    // shortened name would thus show as an overwritten or removed entry and not as a harmless 404.
    for (std::string_view path : {"/sub/inside.txt%00x", "/sub%00/inside.txt", "/sub%00"}) {
      for (std::string_view method : {"GET", "HEAD", "PROPFIND", "PROPPATCH", "PUT", "MKCOL",
                                      "DELETE", "LOCK", "UNLOCK", "COPY", "MOVE"}) {
        // Carries the headers of several methods at once, so that COPY, MOVE and UNLOCK do not
        // fail for lack of a Destination or Lock-Token.
        TestReply r = Send(method, path,
                           {{"Depth", "0"}, {"Destination", "/sub/copy.txt"},
                            {"Lock-Token", "<opaquelocktoken:x>"}},
                           method == "PUT" ? "overwritten" : "");
        // The write methods meet the write handler's own refusal first, the others the router's.
        const bool reads = method == "GET" || method == "HEAD" || method == "PROPFIND";
        if (reads) {
          EXPECT_EQ(r.result_int(), 400) << method << " " << path;
          // An answer to HEAD has no body, so the text can be checked only for GET and PROPFIND.
          EXPECT_EQ(r.body(), method == "HEAD" ? "" : "invalid path\n") << method << " " << path;
        } else {
          EXPECT_GE(r.result_int(), 400) << method << " " << path;
        }
      }
      // Now the path of the request is valid and only the destination holds the zero byte.
      for (std::string_view method : {"COPY", "MOVE"}) {
        for (std::string dest : {"http://" + host_ + std::string(path), std::string(path)}) {
          TestReply r = Send(method, "/sub/inside.txt", {{"Destination", dest}}, "");
          EXPECT_GE(r.result_int(), 400) << method << " -> " << dest;
        }
      }
    }
    EXPECT_EQ(Tree(), before) << "mac names " << mac;
    Stop();
  }
}

// The path is decoded once: what a second decoding would make of it is only the name of an
// entry inside the share, which a share may hold like any other.
TEST_F(WriteHandlerTest, DoubleEncodedPathsNameEntriesInsideTheShare) {
  tree_.Mkdir("share/sub");
  Start();
  auto before = Tree();
  // Decoding once turns %252e into the three characters %2e, so the file is really called
  // "%2e%2e%2foutside.txt". A second decoding would make "../outside.txt" of it.
  EXPECT_EQ(Send("PUT", "/%252e%252e%252foutside.txt", {}, "eins").result_int(), 201);
  EXPECT_EQ(Send("MKCOL", "/sub/%252e%252e").result_int(), 201);
  EXPECT_EQ(tree_.Read("share/%2e%2e%2foutside.txt"), "eins");
  EXPECT_EQ(tree_.Lstat("share/sub/%2e%2e").st_mode & S_IFMT, S_IFDIR);
  EXPECT_EQ(Send("DELETE", "/%252e%252e%252foutside.txt").result_int(), 204);
  EXPECT_EQ(Send("DELETE", "/sub/%252e%252e").result_int(), 204);
  // The deletes went through the same encoded paths, so an unchanged tree shows that creating and
  // removing agree on the name.
  EXPECT_EQ(Tree(), before);
}

TEST_F(WriteHandlerTest, MkcolAndDeleteAnswerAsTheTableSays) {
  Start();
  EXPECT_EQ(Send("MKCOL", "/ordner").result_int(), 201);
  EXPECT_EQ(tree_.Lstat("share/ordner").st_mode & S_IFMT, S_IFDIR);
  // An existing name gives 405, while a missing parent below gives 409: a client can tell "already
  // there" from "create the parent first".
  EXPECT_EQ(Send("MKCOL", "/ordner").result_int(), 405);
  // A MKCOL body is refused before anything is created, as the check after it shows.
  EXPECT_EQ(Send("MKCOL", "/mitkoerper", {}, "<x/>").result_int(), 415);
  EXPECT_FALSE(tree_.Exists("share/mitkoerper"));
  TestReply no_parent = Send("MKCOL", "/fehlt/kind");
  EXPECT_EQ(no_parent.result_int(), 409);
  EXPECT_EQ(no_parent.body(), "Remote-Ziel oder übergeordneter Ordner ist nicht vorhanden.\n");

  tree_.Write("share/ordner/a.txt", "a");
  // A folder is removed with all it holds or not at all, so Depth: 1 is refused, and before the
  // first entry goes: a.txt is still there.
  EXPECT_EQ(Send("DELETE", "/ordner", {{"Depth", "1"}}).result_int(), 400);
  EXPECT_TRUE(tree_.Exists("share/ordner/a.txt"));
  EXPECT_EQ(Send("DELETE", "/ordner", {{"Depth", "infinity"}}).result_int(), 204);
  EXPECT_FALSE(tree_.Exists("share/ordner"));
  EXPECT_EQ(Send("DELETE", "/ordner").result_int(), 404);
}

// Moves of a file to a free name (201) and over another file (204) are followed by refusals. A
// folder can be moved too, here to a free name and as a whole.
TEST_F(WriteHandlerTest, MoveRenamesOrReplacesFilesOnly) {
  tree_.Write("share/a.txt", "A");
  tree_.Write("share/b.txt", "B");
  tree_.Mkdir("share/dir");
  Start();
  EXPECT_EQ(Send("MOVE", "/a.txt", {{"Destination", Url("/c.txt")}}).result_int(), 201);
  EXPECT_EQ(tree_.Read("share/c.txt"), "A");
  EXPECT_EQ(Send("MOVE", "/c.txt", {{"Destination", "/b.txt"}}).result_int(), 204);
  EXPECT_EQ(tree_.Read("share/b.txt"), "A");
  EXPECT_FALSE(tree_.Exists("share/c.txt"));
  // At this point /a.txt does not exist, so the 400 comes from the header value itself and not
  // from a conflict with the target.
  EXPECT_EQ(Send("MOVE", "/b.txt", {{"Destination", "/a.txt"}, {"Overwrite", "X"}}).result_int(),
            400);
  // Puts a target back in place: Overwrite: F matters only when the destination exists.
  tree_.Write("share/a.txt", "neu");
  EXPECT_EQ(Send("MOVE", "/b.txt", {{"Destination", "/a.txt"}, {"Overwrite", "F"}}).result_int(),
            412);
  TestReply shallow = Send("MOVE", "/dir", {{"Destination", "/dir2"}, {"Depth", "0"}});
  EXPECT_EQ(shallow.result_int(), 400);
  EXPECT_EQ(shallow.body(), "Ordner können nur vollständig verschoben werden (Depth: infinity).\n");
  // Works after the refused attempt with Depth: 0, which shows that the refusal left /dir where it
  // was.
  EXPECT_EQ(Send("MOVE", "/dir", {{"Destination", "/dir2"}}).result_int(), 201);
  EXPECT_TRUE(tree_.Exists("share/dir2"));
  EXPECT_EQ(Send("MOVE", "/fehlt", {{"Destination", "/x"}}).result_int(), 404);
}

TEST_F(WriteHandlerTest, CopyAnswersAsTheTableSays) {
  tree_.MkdirAll("share/src/deep");
  tree_.Write("share/src/a.txt", "A-Inhalt");
  tree_.Write("share/src/deep/b.txt", "B-Inhalt");
  tree_.Write("share/src/leer.txt", "");
  tree_.Write("share/file.txt", "Datei");
  tree_.Mkdir("share/existing");
  // With a volume name, both the request path and the destination carry the prefix /Projekte; a
  // destination under another prefix is one of the refused rows.
  Start({.VolumeName = "Projekte"});
  const std::string base = "http://" + host_ + "/Projekte";
  // One refused COPY. An empty `body` means that only the status is checked. Many 400 rows name a
  // destination that is not plainly this gateway: another port, https, a user name, a query, a
  // fragment, another prefix or a URL without a scheme.
  struct Case {
    std::string source;
    TestHeaders headers;
    int status;
    std::string body;
  } cases[] = {
      {"/src", {{"Destination", base + "/src"}}, 409, std::string(kUnsupported)},
      {"/src",
       {{"Destination", base + "/src/deep/x"}},
       409,
       "Ein Ordner kann nicht in sich selbst kopiert werden.\n"},
      {"/src",
       {{"Destination", base + "/existing"}},
       409,
       "Bestehende Zielordner können nicht sicher als Ganzes ersetzt werden. Bitte einen neuen "
       "Namen wählen.\n"},
      {"/src",
       {{"Destination", base + "/file.txt"}},
       409,
       "Bestehende Zielordner können nicht sicher als Ganzes ersetzt werden. Bitte einen neuen "
       "Namen wählen.\n"},
      {"/file.txt", {{"Destination", base + "/existing"}}, 412, ""},
      {"/file.txt", {{"Destination", base + "/src/a.txt"}, {"Overwrite", "F"}}, 412, ""},
      {"/file.txt", {{"Destination", base + "/neu.txt"}, {"Overwrite", "X"}}, 400, ""},
      {"/file.txt", {{"Destination", base + "/neu.txt"}, {"Depth", "1"}}, 400, ""},
      {"/file.txt", {{"Destination", "http://127.0.0.1:1/Projekte/neu.txt"}}, 400, ""},
      {"/file.txt", {{"Destination", "https://" + host_ + "/Projekte/neu.txt"}}, 400, ""},
      {"/file.txt", {{"Destination", "http://user@" + host_ + "/Projekte/neu.txt"}}, 400, ""},
      {"/file.txt", {{"Destination", base + "/neu.txt?x=1"}}, 400, ""},
      {"/file.txt", {{"Destination", base + "/neu.txt#f"}}, 400, ""},
      {"/file.txt", {{"Destination", "http://" + host_ + "/Andere/neu.txt"}}, 400, ""},
      {"/file.txt", {{"Destination", "//" + host_ + "/Projekte/neu.txt"}}, 400, ""},
      {"/file.txt", {}, 400, ""},
      {"/fehlt.txt",
       {{"Destination", base + "/neu.txt"}},
       404,
       "Remote-Eintrag ist nicht vorhanden.\n"},
  };
  auto before = Tree();
  for (const Case& c : cases) {
    TestReply r = Send("COPY", "/Projekte" + c.source, c.headers);
    // The row without headers tests a missing Destination, so headers[0] must not be read there.
    std::string where = c.source + " " + (c.headers.empty() ? "" : c.headers[0].second);
    EXPECT_EQ(r.result_int(), c.status) << where;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body(), c.body) << where;
    }
  }
  EXPECT_EQ(Tree(), before);

  // Without a Depth header the folder is copied with all its contents, including the nested folder
  // and the empty file.
  EXPECT_EQ(Send("COPY", "/Projekte/src", {{"Destination", base + "/kopie"}}).result_int(), 201);
  EXPECT_EQ(tree_.Read("share/kopie/a.txt"), "A-Inhalt");
  EXPECT_EQ(tree_.Read("share/kopie/deep/b.txt"), "B-Inhalt");
  EXPECT_EQ(tree_.Read("share/kopie/leer.txt"), "");
  // Depth: 0 creates the folder alone, without its members.
  EXPECT_EQ(Send("COPY", "/Projekte/src", {{"Destination", "/Projekte/flach"}, {"Depth", "0"}})
                .result_int(),
            201);
  EXPECT_TRUE(tree_.Exists("share/flach"));
  EXPECT_FALSE(tree_.Exists("share/flach/a.txt"));
  // Comes after the folder copies, because it overwrites src/a.txt, whose old content they are
  // checked for.
  EXPECT_EQ(Send("COPY", "/Projekte/file.txt", {{"Destination", base + "/src/a.txt"}}).result_int(),
            204);
  EXPECT_EQ(tree_.Read("share/src/a.txt"), "Datei");
  // No collection stage is left behind.
  for (const auto& [path, content] : Tree()) EXPECT_THAT(path, Not(HasSubstr(".tw-dav-copy-")));
}

// A writer whose removals stop part-way, as a bounded removal of a large tree does: `before`
// removes what the stopped removal had already removed.
class PartialRemoveWriter : public LocalWriter {
 public:
  using LocalWriter::LocalWriter;
  // Ignores its arguments and always fails: one entry counts as removed, and "unter ordner/ä.txt"
  // is where it stopped. That path is relative to the folder being deleted.
  base::Status Remove(const base::Context&, std::string_view, std::string_view) override {
    before();
    return base::Fail(
        writefs::PartialRemoveError(1, "unter ordner/ä.txt", writefs::ErrBusy).ToError());
  }
  // Must be set before a removal runs, since calling an empty std::function throws.
  std::function<void()> before;
};

// Asks for an exclusive write lock, so a second request for the same name conflicts as long as the
// first lock is held.
std::string SimpleLockBody() {
  return "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/>"
         "</D:lockscope><D:locktype><D:write/></D:locktype><D:owner>test</D:owner></D:lockinfo>";
}

TEST_F(WriteHandlerTest, DeleteThatStopsPartWayAnswersMultistatusAndRetiresGoneLocks) {
  tree_.MkdirAll("share/ordner/unter ordner");
  tree_.Write("share/ordner/weg.txt", "geht");
  tree_.Write("share/ordner/bleibt.txt", "bleibt");
  tree_.Write("share/ordner/unter ordner/ä.txt", "ä");
  PartialRemoveWriter partial(root_);
  // Takes weg.txt away just before the error is returned, so that the disk matches the reported
  // count of 1.
  partial.before = [this] { tree_.RemoveAll("share/ordner/weg.txt"); };
  // Set before Start(), because a WriteHandler receives its Writer once, in its constructor.
  writer_override_ = &partial;
  Start();
  TestReply gone = Send("LOCK", "/ordner/weg.txt", {}, SimpleLockBody());
  TestReply kept = Send("LOCK", "/ordner/bleibt.txt", {}, SimpleLockBody());
  ASSERT_EQ(gone.result_int(), 200);
  ASSERT_EQ(kept.result_int(), 200);
  // Names each locked file with its own token: deleting the folder touches both, and the locks
  // would otherwise stop the request before it reached the writer.
  std::string if_header = "<" + Url("/ordner/weg.txt") + "> (" + H(gone, "Lock-Token") + ") <" +
                          Url("/ordner/bleibt.txt") + "> (" + H(kept, "Lock-Token") + ")";
  TestReply r = Send("DELETE", "/ordner/", {{"If", if_header}});
  EXPECT_EQ(r.result_int(), 207);
  EXPECT_EQ(H(r, "Content-Type"), "application/xml; charset=utf-8");
  // The 1 is the count reported by the writer. The same text serves as the response description
  // and as the warning.
  const std::string description =
      "Löschen nur teilweise abgeschlossen: 1 Einträge wurden bereits entfernt. Verbleibenden "
      "Ordnerinhalt erneut prüfen.";
  // The href joins the requested folder and the relative path of the error, percent-encoded as
  // UTF-8: the space becomes %20 and ä becomes %C3%A4.
  EXPECT_EQ(r.body(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">"
            "<D:response><D:href>/ordner/unter%20ordner/%C3%A4.txt</D:href><D:status>HTTP/1.1 "
            "409 Conflict</D:status><D:responsedescription>" +
                description + "</D:responsedescription></D:response></D:multistatus>");
  EXPECT_THAT(Warnings(), ::testing::Contains(description));
  // The lease of the removed file is gone, the other one stays.
  EXPECT_EQ(Send("LOCK", "/ordner/weg.txt", {}, SimpleLockBody()).result_int(), 201);
  // bleibt.txt still exists, so its lock holds and a new one gets 423. For weg.txt the 201, where
  // the first LOCK gave 200, shows that the file was created anew.
  EXPECT_EQ(Send("LOCK", "/ordner/bleibt.txt", {}, SimpleLockBody()).result_int(), 423);
}

TEST_F(WriteHandlerTest, FailuresAnswerThroughTheTable) {
  Start();
  // One error with its expected status, text (without the closing line break) and reason. An error
  // wrapped through %w must be recognised like the bare one. A missing entry is 409 here, not 404,
  // and an error without an entry of its own, such as ErrUnsafePath, ends as 403
  // "write-unclassified".
  struct Case {
    base::Error err;
    int status;
    std::string text;
    std::string reason;
  } cases[] = {
      {writefs::PartialRemoveError(7, "x", std::nullopt).ToError(), 409,
       "Löschen nur teilweise abgeschlossen: 7 Einträge wurden bereits entfernt. Verbleibenden "
       "Ordnerinhalt erneut prüfen; es wird nichts als vollständig gelöscht gemeldet.",
       "write-partial-remove"},
      {base::Wrap("publish: %w", writefs::ErrConflict), 412,
       "Remote-Eintrag wurde geändert oder besteht bereits; bitte erneut prüfen.",
       "source-version-conflict"},
      {readonlyfs::ErrChanged, 412,
       "Remote-Eintrag wurde geändert oder besteht bereits; bitte erneut prüfen.",
       "source-version-conflict"},
      {writefs::ErrLimit, 507, "Grenze für Schreibvorgänge, Dateigröße oder Ordnerumfang erreicht.",
       "write-limit"},
      {readonlyfs::SystemFailure(ENOSPC), 507,
       "Der Remote-Zieldatenträger ist voll oder sein Speicherkontingent ist erschöpft.",
       "write-no-space"},
      {readonlyfs::SystemFailure(EBUSY), 423,
       "Die Remote-Datei oder der Ordner ist gesperrt. Bitte nach Freigabe erneut versuchen.",
       "write-locked"},
      {readonlyfs::SystemFailure(EROFS), 403,
       "Der angemeldete Remote-Benutzer hat für dieses Ziel keine Schreibberechtigung.",
       "write-permission"},
      {base::ErrDeadlineExceeded, 504,
       "Remote-Schreibzugriff hat zu lange gedauert; Ergebnis möglicherweise unklar. Bitte das "
       "Ziel aktualisieren, bevor der Vorgang wiederholt wird.",
       "write-timeout"},
      {base::ErrCanceled, 503,
       "Remote-Schreibvorgang wurde abgebrochen; Ergebnis möglicherweise unklar. Bitte das Ziel "
       "aktualisieren.",
       "write-canceled"},
      {readonlyfs::SystemFailure(ENOENT), 409,
       "Remote-Ziel oder übergeordneter Ordner ist nicht vorhanden.", "write-absent"},
      {writefs::ErrUnsupported, 409,
       "Dieser Eintrag oder Schreibvorgang wird noch nicht sicher unterstützt.",
       "write-unsupported"},
      {readonlyfs::ErrClosed, 503, "Remote-Schreibsitzung wurde beendet.", "write-closed"},
      {writefs::ErrUnsafePath, 403, "Remote-Schreibzugriff verweigert; Details im Dateidienst.",
       "write-unclassified"},
  };
  std::vector<std::string> seen;
  // Built directly with null names, locks and overlay: answering a failure needs only the warning
  // callback, which records what it is given.
  WriteHandler handler(reader_.get(), writer_.get(), nullptr, nullptr, nullptr,
                       [&](const base::Error& e) { seen.push_back(e.Message()); });
  for (const Case& c : cases) {
    // A fresh Answer for each row, so that no status or reason carries over from the row before.
    Answer a;
    handler.failure(a, c.err);
    EXPECT_EQ(a.res.result_int(), c.status) << c.err.Message();
    EXPECT_EQ(a.res.body(), c.text + "\n");
    EXPECT_EQ(a.reason, c.reason);
    // Stops the test if no warning came, because back() on an empty vector is undefined.
    ASSERT_FALSE(seen.empty());
    // The callback gets the text of the table, not the message of the original error.
    EXPECT_EQ(seen.back(), c.text);
  }
}

}  // namespace
}  // namespace webdavgateway
