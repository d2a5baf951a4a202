/*
 * Checks the diagnostic lines byte for byte with a fake clock and an in-memory writer, and the
 * export file in a scratch directory. Line builds a fresh linkDiagnostics for one event and
 * returns the text it wrote, so cases share no output. The expected strings list their keys in
 * ascending byte order, the order in which the map behind a line iterates.
 */
#include "companion-e2ee/cmd/tw-link/files/link_diagnostics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "companion-e2ee/cmd/tw-link/scratch_dir_test_util.h"
#include "companion-e2ee/internal/ownerfile/errno_detail.h"
#include "streaming-worker/continuous/fake_wall_clock.h"

namespace twlink {
namespace {

using namespace std::chrono_literals;
using Map = DiagnosticValue::Map;
using List = DiagnosticValue::List;

// 2026-12-17T08:45:30.25Z
using LinkDiagnosticsTest = ScratchDir;

const continuous::WallTime kAt = continuous::WallTime(1797497130s + 250ms);

// Returns everything the event wrote, line feed included, or an empty string when the level admits
// no line.
std::string Line(int level, const DiagnosticFields& fields, continuous::WallTime at = kAt) {
  continuous::FakeWallClock clock(at);
  base::StringWriter out;
  linkDiagnostics diagnostics(level, &out, clock);
  diagnostics.Event("session.connected", fields);
  return out.Text();
}

TEST_F(LinkDiagnosticsTest, LinesAreGoldenAtEachLevel) {
  // The 250 ms of kAt print as .25, without the trailing zero.
  const std::string t = R"("time":"2026-12-17T08:45:30.25Z")";
  // Lies between the two limits, 256 and 2048, so one text shows both the cut and the whole form.
  const std::string long_text(300, 'x');
  struct Case {
    const char* what;
    int level;
    DiagnosticFields fields;
    std::string want;
  };
  const Case cases[] = {
      {"level 1 keeps the status fields and redacts secrets",
       1,
       {{"state", "connected"}, {"route", "relay"}, {"token", "abc"}, {"duration_ms", 12u}},
       R"({"duration_ms":12,"event":"session.connected","state":"connected",)" + t +
           R"(,"token":"[REDACTED]"})"},
      {"level 2 leaves out the result",
       2,
       {{"result", "ok"}, {"route", "relay"}},
       R"({"event":"session.connected","route":"relay",)" + t + "}"},
      {"level 3 writes the result, sanitised",
       3,
       {{"result", Map{{"session_token", "s"}, {"n", 1}}}},
       R"({"event":"session.connected","result":{"n":1,"session_token":"[REDACTED]"},)" + t + "}"},
      {"level 2 cuts a 300-byte text at 256 bytes",
       2,
       {{"note", long_text}},
       R"({"event":"session.connected","note":")" + std::string(256, 'x') + R"(...[truncated]",)" +
           t + "}"},
      {"level 3 writes it whole",
       3,
       {{"note", long_text}},
       R"({"event":"session.connected","note":")" + long_text + R"(",)" + t + "}"},
      {"secret members of a nested map",
       2,
       {{"auth", Map{{"Authorization", "Bearer x"}, {"count", 2}}}},
       R"({"auth":{"Authorization":"[REDACTED]","count":2},"event":"session.connected",)" + t +
           "}"},
      {"bytes and invalid raw JSON give their length only",
       2,
       {{"frame", DiagnosticValue::Bytes(base::AsBytes("hello"))},
        {"reply", DiagnosticValue::JSON("not json")}},
       R"({"event":"session.connected","frame":{"binary":true,"bytes":5},)"
       R"("reply":{"bytes":8,"invalid_json":true},)" +
           t + "}"},
      {"raw JSON is decoded and redacted",
       2,
       {{"items", DiagnosticValue::JSON(R"([{"token":"a","id":1},{"token":"b"}])")}},
       R"({"event":"session.connected","items":[{"id":1,"token":"[REDACTED]"},)"
       R"({"token":"[REDACTED]"}],)" +
           t + "}"},
      {"a list of texts, null and HTML characters escaped",
       2,
       {{"hosts", List{"a<b>&c", nullptr, true, 1.5}}},
       R"({"event":"session.connected","hosts":["a\u003cb\u003e\u0026c",null,true,1.5],)" + t +
           "}"},
      {"level 0 writes nothing", 0, {{"state", "up"}, {"token", "x"}}, ""},
  };
  for (const Case& c : cases) {
    // An empty want means no output at all, not an empty line.
    const std::string want = c.want.empty() ? "" : c.want + "\n";
    EXPECT_EQ(Line(c.level, c.fields), want) << c.what;
  }
}

TEST_F(LinkDiagnosticsTest, TimeDropsAZeroFractionAndAnAbsentObjectWritesNothing) {
  // With no fields, level 1 still writes time and event. A whole second prints no fraction; one
  // nanosecond, below, prints nine digits.
  EXPECT_EQ(Line(1, {}, continuous::WallTime(1797497130s)),
            R"({"event":"session.connected","time":"2026-12-17T08:45:30Z"})"
            "\n");
  EXPECT_EQ(Line(1, {}, continuous::WallTime(1797497130s + 1ns)),
            R"({"event":"session.connected","time":"2026-12-17T08:45:30.000000001Z"})"
            "\n");
  // A null object and a null writer must both return before anything is dereferenced; the calls
  // have no result to compare.
  Event(nullptr, "gui.started", {{"state", "up"}});
  linkDiagnostics without_output(3, nullptr);
  without_output.Event("gui.started", {{"state", "up"}});
}

TEST_F(LinkDiagnosticsTest, SecretKeysAreRecognisedByFragmentInAnyCase) {
  // Mixed case, fragments in the middle and the chance match in keyboard all count.
  for (const char* key : {"Private_Key", "session_token", "keyboard", "PASSWORD_hint",
                          "route_handle", "PinnedPubKey", "payload_data_base64"}) {
    EXPECT_TRUE(linkDiagnosticSecretField(key)) << key;
  }
  // auth and descript are shorter than authorization and descriptor; a key must hold the whole
  // fragment, not a part of it.
  for (const char* key : {"route", "state", "auth", "descript"}) {
    EXPECT_FALSE(linkDiagnosticSecretField(key)) << key;
  }
}

TEST_F(LinkDiagnosticsTest, HoldsExactlyTheFirstBytesUpToItsBound) {
  const std::string path = Path("export.jsonl");
  auto exported = newLinkDiagnosticExport(path, 100);
  ASSERT_TRUE(exported) << exported.error().Message();
  EXPECT_EQ(Mode(path), 0600u);

  // 149 letters and the line feed make 150 bytes against a bound of 100: the call reports 150, the
  // file gets 100.
  const std::string line(149, 'a');
  base::IoResult first = (*exported)->Write(base::AsBytes(line + "\n"));
  EXPECT_EQ(first.count, 150);
  EXPECT_FALSE(first.err);
  // The budget is spent, so this is dropped yet reported as 5 bytes without an error.
  base::IoResult later = (*exported)->Write(base::AsBytes("more\n"));
  EXPECT_EQ(later.count, 5);
  EXPECT_FALSE(later.err);
  ASSERT_TRUE((*exported)->Close());
  ASSERT_TRUE((*exported)->Close());
  // A closed export answers like a full one: the count is the size of the data, and the file stays
  // as it was.
  EXPECT_EQ((*exported)->Write(base::AsBytes("after\n")).count, 6);
  EXPECT_EQ(Contents(path), std::string(100, 'a'));

  // Standard error and the export see the same lines; only the export stops growing.
  auto second = newLinkDiagnosticExport(path, 100);
  // The file made above still exists, so exclusive creation must fail, with EEXIST in the error's
  // detail.
  ASSERT_FALSE(second);
  auto* detail = base::As<ownerfile::ErrnoDetail>(second.error());
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->code, EEXIST);
  // An empty path and a limit of 0 are both refused before a file is opened.
  for (auto [p, limit] : {std::pair<std::string, int64_t>{"", 100}, {Path("zero"), 0}}) {
    auto bad = newLinkDiagnosticExport(p, limit);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(base::Is(bad.error(), ErrDiagnosticExportArguments));
  }
}

}  // namespace
}  // namespace twlink
