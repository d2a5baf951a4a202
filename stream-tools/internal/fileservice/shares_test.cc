/*
 * Runs the file-sharing service in process against a temporary folder tree and checks what owners
 * and callers get back: grants and revokes, read and write calls, limits, waiting and shutdown.
 * Calls go in as a method name with JSON text and come back as a result with an optional error, so
 * most checks compare that error with a named one. The fixture owns the tree, the deadline bounds
 * and the service, and tests that need a fake clock replace the service before granting anything.
 * The concurrency tests park reads inside a share with a ReadHold, then use up tokens, revoke,
 * move time or stop the API around them. There the order of waiting, releasing and joining
 * matters, because a held read ends after its release.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "stream-tools/internal/fileapi/envelope.h"
#include "stream-tools/internal/fileservice/local_api.h"
#include "stream-tools/internal/fileservice/paths.h"
#include "stream-tools/internal/fileservice/service.h"
#include "stream-tools/internal/fileservice/shares_test_support.h"
#include "stream-tools/internal/readonlyfs/entry.h"
#include "stream-tools/internal/readonlyfs/errors.h"
#include "stream-tools/internal/readonlyfs/local.h"
#include "stream-tools/internal/readonlyfs/race_point.h"
#include "stream-tools/internal/readonlyfs/test_support.h"
#include "stream-tools/internal/readonlyfs/text_encoding.h"
#include "stream-tools/internal/readonlyfs/version_token.h"
#include "stream-tools/internal/writefs/errors.h"
#include "streaming-worker/continuous/fake_clock.h"
#include "streaming-worker/continuous/test_support.h"
#include "testing/rawhttp/raw_connection.h"
#include "testing/sharefs/temp_tree.h"

namespace fileservice {
namespace {

using readonlyfs::kBackground;

// Counts the entries of /proc/self/fd. The number includes "." and ".." and the descriptor opendir
// itself holds, so it is fit for comparing two counts and not as an exact total. If the directory
// cannot be opened the count is 0.
size_t OpenDescriptors() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

// Members are destroyed in reverse order, so the service goes first, while the bounds it was given
// and the tree it shares still exist. Keep service_ declared last.
class SharesTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(false); }
  // Replaces the service, dropping its shares. The old one is destroyed before the new one is
  // built, so the two do not overlap. The granted flag picks the options, and with them the share
  // limit: 8 when false, 26 when true.
  void Make(bool granted) {
    service_.reset();
    service_ = Service::NewServiceWithPrivateGuards(kBackground, {}, bounds_.Options(granted));
  }
  // Creates the folder if needed, grants it and returns the share's identifier. A failed grant
  // records a test failure and returns an empty string, so the caller carries on with an
  // identifier that names no share.
  std::string Grant(std::string_view rel, bool writable = false) {
    tree_.MkdirAll(rel);
    auto share = writable ? service_->GrantReadWrite(tree_.Path(rel), true)
                          : service_->GrantReadOnly(tree_.Path(rel));
    EXPECT_TRUE(share) << share.error().Message();
    return share ? share->id : std::string();
  }
  // The extra text is appended after the encoded JSON object, not merged into it.
  CallAnswer Read(std::string_view method, const std::string& share, std::string_view path,
                  std::string extra = "") {
    Json args = Json::object();
    args["share"] = share;
    args["path"] = std::string(path);
    return service_->CallReadOnly(kBackground, method, EncodeJson(args) + extra);
  }
  CallAnswer Write(std::string_view method, Json args) {
    return service_->CallWrite(kBackground, method, EncodeJson(args));
  }
  // A one-byte read of "hold" in the share granted as "s", the file a ReadHold keeps callers at.
  Json HoldRead(const std::string& share) {
    tree_.Write("s/hold", "x");
    CallAnswer stat = Read("readOnlyStat", share, "hold");
    Json read = Json::object();
    read["share"] = share;
    read["path"] = "hold";
    read["version"] = stat.result["version"];
    read["limit"] = 1;
    return read;
  }
  // An answer without an error yields false, so this also catches a call that succeeded when it
  // should have been refused.
  static bool FailsWith(const CallAnswer& answer, const base::Error& err) {
    return answer.error && answer.error->SameAs(err);
  }

  sharefs::TempTree tree_;
  TestBounds bounds_;
  std::unique_ptr<Service> service_;
};

// Fills the service to its limit, then checks that both kinds of grant are refused and that the
// refusals leave the count of open descriptors as it was.
TEST_F(SharesTest, ShareLimitRefusesWithoutKeepingADescriptor) {
  for (bool granted : {false, true}) {
    Make(granted);
    const size_t limit = granted ? 26 : 8;
    // A writable share counts as one.
    Grant("w" + std::to_string(granted), /*writable=*/true);
    // Starts at 1 because the writable share already took a place: 7 more grants reach 8, and 25
    // more reach 26. The granted flag in the names keeps the two rounds apart in the one tree.
    for (size_t i = 1; i < limit; ++i) Grant("g" + std::to_string(granted) + std::to_string(i));
    // The folder exists before the grants are tried and before descriptors are counted, so the
    // limit is what refuses them and creating the folder cannot disturb the count.
    tree_.MkdirAll("extra");
    const size_t before = OpenDescriptors();
    auto refused = service_->GrantReadOnly(tree_.Path("extra"));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().SameAs(ErrShareLimit)) << refused.error().Message();
    auto refused_write = service_->GrantReadWrite(tree_.Path("extra"), true);
    ASSERT_FALSE(refused_write);
    // The same limit is reported differently by kind of grant: ErrShareLimit for read-only, and an
    // error matching writefs::ErrLimit for writable.
    EXPECT_TRUE(base::Is(refused_write.error(), writefs::ErrLimit));
    EXPECT_EQ(OpenDescriptors(), before);
  }
}

TEST_F(SharesTest, GrantsRevokesAndTheOwnerList) {
  EXPECT_TRUE(service_->GrantReadOnly("relative").error().SameAs(readonlyfs::ErrInvalidPath));
  // The root exists and is absolute, so the false confirmation flag is what gets this grant
  // refused.
  auto unconfirmed = service_->GrantReadWrite(tree_.root(), false);
  EXPECT_TRUE(unconfirmed.error().SameAs(ErrNoWriteGrant));
  const std::string a = Grant("x/same");
  const std::string b = Grant("y/same", true);
  auto owned = service_->OwnerShareSnapshot();
  ASSERT_TRUE(owned);
  ASSERT_EQ(owned->size(), 2u);
  // The owner list is ordered by identifier, not by time of grant, hence the smaller of the two.
  // Both folders are called "same", so the name check holds whichever comes first.
  EXPECT_EQ((*owned)[0].id, std::min(a, b));
  EXPECT_EQ((*owned)[0].name, "same");

  EXPECT_TRUE(service_->RevokeWrite(a).error().SameAs(ErrNoWriteGrant));
  // Takes away the write permission and leaves the share in place: the identifier b still answers
  // a stat below, while a mkdir through it is refused.
  ASSERT_TRUE(service_->RevokeWrite(b));
  owned = service_->OwnerShareSnapshot();
  for (const ReadOnlyShare& share : *owned) EXPECT_FALSE(share.writable);
  tree_.Write("y/same/f", "data");
  EXPECT_FALSE(Read("readOnlyStat", b, "f").error);
  Json mkdir = Json::object();
  mkdir["share"] = b;
  mkdir["path"] = "d";
  EXPECT_TRUE(FailsWith(Write("writeMkdir", mkdir), ErrNoWriteGrant));

  ASSERT_TRUE(service_->RevokeReadOnly(a));
  // Once revoked, an identifier is unknown, and both a second revoke and a read through it answer
  // ErrInvalidPath.
  EXPECT_TRUE(service_->RevokeReadOnly(a).error().SameAs(readonlyfs::ErrInvalidPath));
  EXPECT_TRUE(FailsWith(Read("readOnlyStat", a, "."), readonlyfs::ErrInvalidPath));
}

TEST_F(SharesTest, ReadOnlyCalls) {
  const std::string share = Grant("s");
  tree_.Write("s/f.txt", "hello");
  tree_.Mkdir("s/sub");
  CallAnswer listed = Read("readOnlyList", share, ".", "");
  Json list = Json::object();
  list["share"] = share;
  list["path"] = ".";
  list["limit"] = 100;
  listed = service_->CallReadOnly(kBackground, "readOnlyList", EncodeJson(list));
  ASSERT_FALSE(listed.error) << listed.error->Message();
  ASSERT_EQ(listed.result["entries"].size(), 2u);
  // Entries come back by name, so f.txt precedes sub. Both fit within the limit of 100, and next
  // is -1 when no further page follows.
  EXPECT_EQ(listed.result["entries"][0]["name"], "f.txt");
  EXPECT_EQ(listed.result["next"], -1);
  // Offsets on either side of the accepted range, -1 and 10001, are refused as malformed arguments
  // and do not yield an empty page.
  list["offset"] = -1;
  EXPECT_TRUE(FailsWith(service_->CallReadOnly(kBackground, "readOnlyList", EncodeJson(list)),
                        readonlyfs::ErrInvalidPath));
  list["offset"] = 10001;
  EXPECT_TRUE(FailsWith(service_->CallReadOnly(kBackground, "readOnlyList", EncodeJson(list)),
                        readonlyfs::ErrInvalidPath));

  CallAnswer stat = Read("readOnlyStat", share, "f.txt");
  ASSERT_FALSE(stat.error);
  Json read = Json::object();
  read["share"] = share;
  read["path"] = "f.txt";
  read["version"] = stat.result["version"];
  // The limit is an upper bound: asking for 32768 bytes of a five-byte file returns the five
  // bytes. Both read methods answer them as the same Base64 text, aGVsbG8=.
  read["limit"] = 32768;
  for (const char* method : {"readOnlyRead", "readOnlyReadBinary"}) {
    CallAnswer bytes = service_->CallReadOnly(kBackground, method, EncodeJson(read));
    ASSERT_FALSE(bytes.error) << bytes.error->Message();
    EXPECT_EQ(bytes.result, base::Base64Encode(base::AsBytes(std::string_view("hello"))));
  }
  // A failed check fills in both halves of the answer: a result with safe set to false, and the
  // error that says why.
  CallAnswer checked = Read("readOnlyCheck", share, "missing");
  EXPECT_EQ(checked.result["safe"], false);
  EXPECT_TRUE(FailsWith(checked, readonlyfs::ErrNotFound));
  EXPECT_TRUE(FailsWith(Read("readOnlyOther", share, "."), ErrUnknownReadOnly));
  CallAnswer shares = service_->CallReadOnly(kBackground, "readOnlyShares", "");
  ASSERT_EQ(shares.result.size(), 1u);
  // An empty argument text looks up the empty identifier.
  EXPECT_TRUE(FailsWith(service_->CallReadOnly(kBackground, "readOnlyStat", ""),
                        readonlyfs::ErrInvalidPath));
}

// A listing and a stat answer what the share's own JSON text of them, read back, answers: names
// that the text writes HTML-safe or escaped, and bytes that are not UTF-8, one replacement
// character each.
TEST_F(SharesTest, ListingsAnswerWhatTheSharesTextAnswers) {
  const std::string share = Grant("s");
  // The names cover HTML characters, stray bytes, a sequence cut short, the line separator U+2028,
  // control characters, a quote with a backslash, an encoded surrogate, and valid two-byte and
  // four-byte characters.
  const std::vector<std::string> names = {"a<b>&c",          "bad\xff\xc0\xafname",
                                          "cut\xe2\x80",     "line\xe2\x80\xa8para",
                                          "ctl\x01\x1f\x7f", "q\"\\",
                                          "\xed\xa0\x80",    "\xc3\xa4\xf0\x9f\x98\x80"};
  for (const std::string& name : names) tree_.Write("s/" + name, "x");
  // Opens the same folder directly, without the service, to get the page whose JSON text serves as
  // the expected answer.
  base::Result<std::unique_ptr<readonlyfs::Local>> root =
      readonlyfs::OpenLocalWithOptions(tree_.Path("s"), readonlyfs::Options{});
  ASSERT_TRUE(root) << root.error().Message();
  base::Result<readonlyfs::Page> page = (*root)->List(kBackground, ".", "", 0, 100);
  ASSERT_TRUE(page) << page.error().Message();
  ASSERT_EQ(page->entries.size(), names.size());

  Json list = Json::object();
  list["share"] = share;
  list["path"] = ".";
  list["limit"] = 100;
  CallAnswer listed = service_->CallReadOnly(kBackground, "readOnlyList", EncodeJson(list));
  ASSERT_FALSE(listed.error) << listed.error->Message();
  // Both sides are encoded again before comparing, so what is compared is the decoded content and
  // not how the first text happened to escape it.
  EXPECT_EQ(EncodeJson(listed.result), EncodeJson(*DecodeFirstValue(readonlyfs::PageJson(*page))));
  EXPECT_EQ(listed.result["entries"][0]["name"], "a<b>&c");
  // The bytes ff, c0 and af are each invalid on their own, so three replacement characters appear
  // and not one for the whole run.
  EXPECT_EQ(listed.result["entries"][1]["name"], "bad\uFFFD\uFFFD\uFFFDname");

  for (const readonlyfs::Entry& entry : page->entries) {
    // A name that is not UTF-8 cannot be asked for in JSON, nor one that holds a backslash.
    if (!readonlyfs::IsValidUtf8(entry.name) || entry.name.find('\\') != std::string::npos) {
      continue;
    }
    CallAnswer stat = Read("readOnlyStat", share, entry.name);
    ASSERT_FALSE(stat.error) << stat.error->Message() << " " << entry.name;
    EXPECT_EQ(EncodeJson(stat.result), EncodeJson(*DecodeFirstValue(readonlyfs::EntryJson(entry))));
  }
}

// Share paths hold no backslash: a name that has one is refused by every call with the text of
// any other malformed path, even where the entry exists.
TEST_F(SharesTest, BackslashPathsAreRefusedByEveryCall) {
  const std::string share = Grant("s", true);
  tree_.Write("s/back\\slash.txt", "x");
  tree_.Write("s/plain.txt", "x");
  // A current version of the real entry, so a refusal below cannot be put down to a stale or
  // malformed version.
  const std::string token = readonlyfs::VersionToken(tree_.Lstat("s/back\\slash.txt"));
  struct Case {
    std::string method;
    Json args;
  };
  auto args = [&](std::initializer_list<std::pair<const char*, Json>> members) {
    Json out = Json::object();
    out["share"] = share;
    for (const auto& [key, value] : members) out[key] = value;
    return out;
  };
  // The C++ literal holds one backslash. Encoding the arguments escapes it for JSON, and the
  // service decodes it back to one.
  const Json bad = "back\\slash.txt";
  const Case read_only[] = {
      {"readOnlyStat", args({{"path", bad}})},
      {"readOnlyCheck", args({{"path", bad}})},
      {"readOnlyList", args({{"path", "back\\dir"}, {"limit", 10}})},
      {"readOnlyRead", args({{"path", bad}, {"version", token}, {"limit", 10}})},
      {"readOnlyReadBinary", args({{"path", bad}, {"version", token}, {"limit", 10}})},
  };
  // The table above holds just argument text, so creating the folder now is early enough. It must
  // exist before the loop to show that an existing entry is refused too.
  tree_.Mkdir("s/back\\dir");
  for (const Case& c : read_only) {
    CallAnswer answer = service_->CallReadOnly(kBackground, c.method, EncodeJson(c.args));
    EXPECT_TRUE(FailsWith(answer, readonlyfs::ErrInvalidPath))
        << c.method << ": " << (answer.error ? answer.error->Message() : answer.result.dump());
  }
  // A move is tried with the backslash in the source and then in the destination. The second uses
  // a valid source with its current version, which leaves the destination as the reason for the
  // refusal.
  const Case writes[] = {
      {"writeBegin", args({{"path", "new\\file"}, {"expected", 1}, {"createOnly", true}})},
      {"writeMkdir", args({{"path", "new\\dir"}})},
      {"writeMove",
       args({{"path", bad}, {"destination", "moved"}, {"version", token}, {"createOnly", true}})},
      {"writeMove", args({{"path", "plain.txt"},
                          {"destination", "moved\\here"},
                          {"version", readonlyfs::VersionToken(tree_.Lstat("s/plain.txt"))},
                          {"createOnly", true}})},
      {"writeRemove", args({{"path", bad}, {"version", token}})},
      {"writeStageBegin", args({{"path", "back\\dir"}})},
  };
  for (const Case& c : writes) {
    CallAnswer answer = Write(c.method, c.args);
    EXPECT_TRUE(FailsWith(answer, writefs::ErrUnsafePath))
        << c.method << " " << c.args.dump() << ": "
        << (answer.error ? answer.error->Message() : answer.result.dump());
  }
  // Neither the refused move nor the refused remove touched the entry.
  EXPECT_TRUE(tree_.Exists("s/back\\slash.txt"));
}

TEST_F(SharesTest, ArgumentBounds) {
  const std::string share = Grant("s", true);
  const std::string base = "{\"share\":\"" + share + "\",\"path\":\".\"}";
  // Trailing spaces are legal after a JSON value, so padding changes the length and nothing else.
  // Exactly 8192 bytes pass, and one more space makes 8193, which is refused.
  const std::string at_limit = base + std::string(8192 - base.size(), ' ');
  EXPECT_FALSE(service_->CallReadOnly(kBackground, "readOnlyStat", at_limit).error);
  EXPECT_TRUE(FailsWith(service_->CallReadOnly(kBackground, "readOnlyStat", at_limit + " "),
                        readonlyfs::ErrInvalidPath));

  auto write = [&](std::string_view method, const std::string& text) {
    return service_->CallWrite(kBackground, method, text);
  };
  // Share and PATH are spelled differently from the usual names and still accepted: member names
  // match without regard to case.
  const std::string mkdir = "{\"Share\":\"" + share + "\",\"PATH\":\"made\"}";
  EXPECT_TRUE(FailsWith(write("writeMkdir", ""), writefs::ErrLimit));
  // This text is 65537 bytes, one over the limit. It is tried before the 65536-byte text, so the
  // folder is still absent when the accepted call creates it.
  EXPECT_TRUE(FailsWith(write("writeMkdir", mkdir + std::string(65536 - mkdir.size() + 1, ' ')),
                        writefs::ErrLimit));
  CallAnswer made = write("writeMkdir", mkdir + std::string(65536 - mkdir.size(), ' '));
  ASSERT_FALSE(made.error) << made.error->Message();
  EXPECT_EQ(made.result["ok"], true);
  EXPECT_TRUE(tree_.Exists("s/made"));
  // In turn: an unknown member, a second value after the object, and two values that are not
  // objects. Write arguments are held to this strictly.
  for (const std::string& bad : {"{\"share\":\"" + share + "\",\"path\":\"x\",\"other\":1}",
                                 "{\"share\":\"" + share + "\",\"path\":\"x\"} {}",
                                 std::string("null"), std::string("[]")}) {
    EXPECT_TRUE(FailsWith(write("writeMkdir", bad), writefs::ErrUnsafePath)) << bad;
  }
  EXPECT_TRUE(FailsWith(write("writeOther", mkdir), ErrNoWriteGrant));

  Json begin = Json::object();
  begin["share"] = share;
  begin["path"] = "big";
  begin["expected"] = -1;
  begin["createOnly"] = true;
  CallAnswer begun = Write("writeBegin", begin);
  ASSERT_FALSE(begun.error) << begun.error->Message();
  Json append = Json::object();
  append["share"] = share;
  append["transaction"] = begun.result["transaction"];
  // The bound is on decoded bytes. Both 32769 and 32768 bytes encode to 43692 Base64 characters,
  // so text length cannot tell them apart, and both stay below the 65536-byte limit on the whole
  // argument text.
  append["data"] = base::Base64Encode(base::Bytes(32769, 'x'));
  EXPECT_TRUE(FailsWith(Write("writeAppend", append), writefs::ErrUnsafePath));
  append["data"] = base::Base64Encode(base::Bytes(32768, 'x'));
  EXPECT_FALSE(Write("writeAppend", append).error);

  // Both conditions, or neither: the manager refuses, and the answer still names a transaction.
  begin["version"] = "v";
  CallAnswer both = Write("writeBegin", begin);
  EXPECT_TRUE(FailsWith(both, writefs::ErrLimit));
  EXPECT_EQ(both.result["transaction"], "");
}

// Every write call accepts each member the write calls take, but reads only its own: a member of
// the wrong type refuses the calls that read it and no other.
TEST_F(SharesTest, EachWriteCallReadsOnlyItsOwnMembers) {
  const std::string share = Grant("s", true);
  struct Case {
    std::string method;
    std::string args;  // after the share
    bool refused;
  };
  // The order matters. The first case creates a and the third creates b; the fourth then fails to
  // remove b because it does read version, so both folders must exist at the end.
  const std::vector<Case> cases = {
      {"writeMkdir", R"("path":"a","expected":"many","DATA":"!")", false},
      {"writeMkdir", R"("path":7)", true},
      {"writeMkdir", R"("path":"b","version":7)", false},
      {"writeRemove", R"("path":"b","version":7)", true},
      {"writeStageBegin", R"("path":".","stage":{},"digest":1)", false},
      {"writeAbort", R"("transaction":"none","digest":1,"offset":"x")", false},
      {"writeCommit", R"("transaction":"none","digest":1)", true},
      {"writeAppend", R"("transaction":"none","data":"!")", true},
      {"writeAppend", R"("transaction":"none","offset":"x")", true},
      {"writeStageAbort", R"("stage":"none","destination":false)", false},
      {"writeStagePublish", R"("stage":"none","destination":false)", true},
  };
  for (const Case& c : cases) {
    // The text is put together by hand so that each case can carry members of the wrong type
    // exactly as written.
    const std::string text = "{\"share\":\"" + share + "\"," + c.args + "}";
    CallAnswer answer = service_->CallWrite(kBackground, c.method, text);
    // A call that reads its arguments goes on to its action, which may fail for reasons of its
    // own (an unknown transaction or stage), but never as a refusal of the arguments.
    const bool refused = FailsWith(answer, writefs::ErrUnsafePath);
    EXPECT_EQ(refused, c.refused) << c.method << " " << c.args;
  }
  EXPECT_TRUE(tree_.Exists("s/a"));
  EXPECT_TRUE(tree_.Exists("s/b"));
}

TEST_F(SharesTest, WritesAndStagedCopies) {
  const std::string share = Grant("s", true);
  Json args = Json::object();
  args["share"] = share;
  args["path"] = ".";
  std::vector<std::string> stages;
  // Eight staged copies may be open at once in this share, and the ninth is refused with ErrLimit.
  // The folder's name is the fixed prefix followed by the stage's identifier.
  for (int i = 0; i < 8; ++i) {
    CallAnswer stage = Write("writeStageBegin", args);
    ASSERT_FALSE(stage.error) << stage.error->Message();
    EXPECT_TRUE(stage.result["path"].get<std::string>().starts_with(".tw-dav-copy-"));
    stages.push_back(stage.result["stage"]);
  }
  EXPECT_TRUE(FailsWith(Write("writeStageBegin", args), writefs::ErrLimit));
  const std::string first_path = ".tw-dav-copy-" + stages[0];
  Json publish = Json::object();
  publish["share"] = share;
  publish["stage"] = stages[0];
  // A staging folder cannot be published to a place inside itself. Changing just the destination
  // then succeeds with the same version, so the refused attempt left the stage usable.
  publish["destination"] = first_path + "/inside";
  publish["version"] = readonlyfs::VersionToken(tree_.Lstat("s/" + first_path));
  EXPECT_TRUE(FailsWith(Write("writeStagePublish", publish), writefs::ErrUnsafePath));
  publish["destination"] = "copied";
  ASSERT_FALSE(Write("writeStagePublish", publish).error);
  EXPECT_TRUE(tree_.Exists("s/copied"));
  // A staging folder already gone is aborted all the same.
  tree_.RemoveAll("s/.tw-dav-copy-" + stages[1]);
  Json abort = Json::object();
  abort["share"] = share;
  abort["stage"] = stages[1];
  EXPECT_FALSE(Write("writeStageAbort", abort).error);
  EXPECT_TRUE(FailsWith(Write("writeStageAbort", abort), writefs::ErrUnknownWrite));

  // Revoking ends the rest: no staging folder stays behind.
  ASSERT_TRUE(service_->RevokeWrite(share));
  // Starts at 2 because stage 0 was published and stage 1 aborted, which leaves six for the revoke
  // to clean up.
  for (size_t i = 2; i < stages.size(); ++i)
    EXPECT_FALSE(tree_.Exists("s/.tw-dav-copy-" + stages[i]));
}

TEST_F(SharesTest, ANinthCallWithoutATokenTimesOut) {
  const std::string share = Grant("s", true);
  const Json read = HoldRead(share);
  std::vector<std::thread> calls;
  {
    ReadHold hold;
    for (int i = 0; i < 8; ++i) {
      calls.emplace_back([&] {
        EXPECT_FALSE(service_->CallReadOnly(kBackground, "readOnlyRead", EncodeJson(read)).error);
      });
    }
    // Waits until eight reads are inside the share and so hold the tokens. Without this, the write
    // below could get a token and create its folder.
    hold.WaitHeld(8);
    // A write waiting for a token ends when its share is revoked; the next deadline asked for
    // is the write's, just before it waits at the gate.
    const size_t asked = [&] {
      std::lock_guard lock(bounds_.mu);
      return bounds_.asked.size();
    }();
    Json mkdir = Json::object();
    mkdir["share"] = share;
    mkdir["path"] = "later";
    std::optional<base::Error> write_error;
    std::thread waiting([&] { write_error = Write("writeMkdir", mkdir).error; });
    bounds_.WaitAsked(asked + 1);
    EXPECT_TRUE(service_->RevokeWrite(share));
    waiting.join();
    EXPECT_TRUE(write_error && write_error->SameAs(writefs::ErrWriteClosed))
        << (write_error ? write_error->Message() : "no error");
    EXPECT_FALSE(tree_.Exists("s/later"));
    {
      // Set once the write has ended, so that the write ends by the revoke and not by a timeout.
      // The next read then finds its deadline expired while the eight tokens are still taken.
      std::lock_guard lock(bounds_.mu);
      bounds_.expire = true;
    }
    CallAnswer late = service_->CallReadOnly(kBackground, "readOnlyRead", EncodeJson(read));
    EXPECT_TRUE(FailsWith(late, readonlyfs::ErrTimeout))
        << (late.error ? late.error->Message() : "no error");
    // The held reads finish before the hold goes away.
    hold.Release();
    for (auto& t : calls) t.join();
  }
  // The threads that made calls have been joined, so the list can be read without the lock.
  for (std::chrono::nanoseconds asked : bounds_.asked) EXPECT_EQ(asked, std::chrono::seconds(15));
}

// Without a bound of a test's own, a call waiting for a token is bounded by 15 s of the service's
// clock: it is still waiting 1 ns before and times out at 15 s.
TEST_F(SharesTest, ACallWaitingForATokenTimesOutOnTheServicesClock) {
  auto clock = std::make_shared<continuous::FakeClock>();
  service_.reset();
  service_ = Service::NewServiceWithPrivateGuards(kBackground, {}, ServiceOptions{.clock = clock});
  const std::string share = Grant("s");
  const Json read = HoldRead(share);
  // Eight calls held inside the share take every token; their own answers do not matter here.
  std::vector<std::thread> calls;
  ReadHold hold;
  for (int i = 0; i < 8; ++i) {
    calls.emplace_back(
        [&] { (void)service_->CallReadOnly(kBackground, "readOnlyRead", EncodeJson(read)); });
  }
  hold.WaitHeld(8);
  std::optional<CallAnswer> late;
  std::thread waiting(
      [&] { late = service_->CallReadOnly(kBackground, "readOnlyRead", EncodeJson(read)); });
  // Eight held reads and the waiting one each have a 15 s bound. Time may move once the ninth is
  // registered; a bound set after the first advance would still be pending when 15 s are reached.
  const std::vector<std::chrono::nanoseconds> nine_bounds(9, std::chrono::seconds(15));
  ASSERT_TRUE(clock->WaitForPending(nine_bounds));
  clock->Advance(std::chrono::seconds(15) - std::chrono::nanoseconds(1));
  EXPECT_EQ(clock->Pending(),
            std::vector<std::chrono::nanoseconds>(9, std::chrono::nanoseconds(1)));
  clock->Advance(std::chrono::nanoseconds(1));
  // Joined before the hold is released, so the ninth call ended by its deadline and not because a
  // token came free.
  waiting.join();
  ASSERT_TRUE(late.has_value());
  EXPECT_TRUE(FailsWith(*late, readonlyfs::ErrTimeout))
      << (late->error ? late->error->Message() : "no error");
  // Must come before the joins, which would otherwise wait for reads that are still held.
  hold.Release();
  for (auto& t : calls) t.join();
}

// A stop waits for a request in progress up to 2 s of the service's clock: 1 ns before, the stop
// is still waiting; at 2 s it closes the request's connection while the request is still held.
TEST_F(SharesTest, AStopWaitsForARequestInProgressUpToABoundOnTheServicesClock) {
  auto clock = std::make_shared<continuous::FakeClock>();
  service_.reset();
  service_ = Service::NewServiceWithPrivateGuards(kBackground, {}, ServiceOptions{.clock = clock});
  const std::string share = Grant("s");
  const Json read = HoldRead(share);
  auto api = StartOwnedAPI(kBackground, service_.get());
  ASSERT_TRUE(api) << api.error().Message();
  std::ifstream in(api->connection_path);
  fileapi::Connection file;
  ASSERT_TRUE(jsonrecord::Read(std::string(std::istreambuf_iterator<char>(in), {}), file,
                               jsonrecord::Policy::kStrict));
  ASSERT_TRUE(file.token && file.url);
  // Takes the digits after the last colon, so a URL ending in :4321 gives port 4321.
  const auto port = static_cast<uint16_t>(std::stoi(file.url->substr(file.url->rfind(':') + 1)));

  Json request = Json::object();
  request["side"] = "local";
  request["method"] = "readOnlyRead";
  request["args"] = read;
  const std::string body = EncodeJson(request);
  ReadHold hold;
  rawhttp::RawConnection held(port);
  ASSERT_TRUE(held.Send("POST /api HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                        *file.token + "\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body));
  // The stop must begin while a request is in progress; otherwise there would be nothing to wait
  // for and the 2 s bound would go untested.
  hold.WaitHeld(1);
  std::thread stopping([&] { api->stop(); });
  // A predicate and not an exact list, because the held read has a 15 s bound of its own pending
  // on the same clock.
  ASSERT_TRUE(clock->WaitForPending(continuous::testing::PendingWith(std::chrono::seconds(2))));
  clock->Advance(std::chrono::seconds(2) - std::chrono::nanoseconds(1));
  EXPECT_TRUE(continuous::testing::PendingWith(std::chrono::nanoseconds(1))(clock->Pending()));
  clock->Advance(std::chrono::nanoseconds(1));
  // No response arrives, since the connection was closed under the held request. This is checked
  // before the release, which would let the read finish.
  EXPECT_FALSE(held.Read().has_value());
  hold.Release();
  stopping.join();
}

TEST_F(SharesTest, TheServicesPrivateDirectoriesStayHidden) {
  const char* old = getenv("TMPDIR");
  // Copied because the pointer from getenv may not survive the setenv that follows.
  const std::string saved = old ? old : "";
  // Puts the API's private directory inside the tree, where a share can cover it. The variable is
  // restored before the first ASSERT, so a failed start does not leave later tests with the
  // changed value.
  setenv("TMPDIR", tree_.root().c_str(), 1);
  auto api = StartOwnedAPI(kBackground, service_.get());
  if (old)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");
  ASSERT_TRUE(api) << api.error().Message();
  const std::string dir = ParentDir(api->connection_path);
  const std::string name = dir.substr(dir.rfind('/') + 1);
  ASSERT_TRUE(name.starts_with("tw-file-api-"));

  // Granting the parent folder is allowed. The private directory is then left out of its listing,
  // denied by path, and refused as a share of its own.
  auto share = service_->GrantReadOnly(tree_.root());
  ASSERT_TRUE(share);
  Json list = Json::object();
  list["share"] = share->id;
  list["path"] = ".";
  list["limit"] = 100;
  CallAnswer listed = service_->CallReadOnly(kBackground, "readOnlyList", EncodeJson(list));
  ASSERT_FALSE(listed.error);
  for (const Json& entry : listed.result["entries"]) EXPECT_NE(entry["name"], name);
  EXPECT_TRUE(FailsWith(Read("readOnlyStat", share->id, name + "/connection.json"),
                        readonlyfs::ErrReadDenied));
  EXPECT_TRUE(service_->GrantReadOnly(dir).error().SameAs(readonlyfs::ErrReadDenied));
  // Stopping the API also removes its private directory, as the next check shows.
  api->stop();
  EXPECT_FALSE(tree_.Exists(name));
}

}  // namespace
}  // namespace fileservice
