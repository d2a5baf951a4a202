/*
 * Tests the receiving side of a transfer from stream to stage: a tar stream is built in memory or
 * by Python, fed in pieces to a receiver working in a temporary tree, and the staged files, entry
 * list and error texts are then examined. MakePayload returns a stream with its summary; SummaryOf
 * computes one for a Python stream, so that a digest mismatch cannot mask the error under test.
 * The extraction runs alongside the writes, so entries are read only after finish has returned.
 * cleanup removes the stage and therefore follows the last look at the staged files.
 */
#include "stream-tools/internal/filetransfer/receiver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "stream-tools/internal/filetransfer/tar.h"
#include "stream-tools/internal/filetransfer/test_support.h"
#include "stream-tools/internal/readonlyfs/system_error.h"
#include "testing/scale/scale.h"
#include "testing/sharefs/temp_tree.h"

namespace filetransfer {
namespace {

using ::testing::HasSubstr;

// One tar entry to be written by MakePayload. The items go into the stream in the order given, so
// an item's index is also its index in the receiver's entries.
struct Item {
  std::string name;
  bool directory = false;
  // Must stay empty for a folder: MakePayload declares size 0 for it but still writes whatever is
  // here.
  std::string data;
};

// A stream and the summary counted over those same bytes. The two agree until a test alters one of
// them, which is how the mismatch cases are made.
struct Payload {
  std::string stream;
  Result summary;
};

// Writes the items through a TarWriter on top of a countingWriter, so the digest and length cover
// the stream exactly as a sender would report it, headers included.
Payload MakePayload(const std::vector<Item>& items) {
  base::StringWriter out;
  countingWriter counting(out);
  TarWriter tar(counting);
  for (const Item& item : items) {
    TarHeader header;
    header.name = item.name;
    header.type = item.directory ? TarHeader::kTypeDirectory : TarHeader::kTypeRegular;
    header.size = item.directory ? 0 : static_cast<int64_t>(item.data.size());
    header.mode = item.directory ? 0755 : 0644;
    // The same time and mode go into the plain header fields and into the metadata, so tests can
    // expect kMarch and 0644 back from a received file.
    header.modified = Time{kMarch, 0, 0};
    Metadata metadata;
    metadata.modified = header.modified;
    metadata.mode = static_cast<uint32_t>(header.mode);
    encodeMetadata(header, metadata);
    EXPECT_TRUE(tar.WriteHeader(header));
    EXPECT_TRUE(tar.Write(base::AsBytes(item.data)));
  }
  // Close must precede the return: it writes the end marker, which belongs both to the stream and
  // to the bytes that the summary counts.
  EXPECT_TRUE(tar.Close());
  return {out.Text(), counting.Summary(static_cast<int64_t>(items.size()))};
}

// Feeds a stream in pieces; the first write error, if any.
std::optional<base::Error> Feed(Receiver& receiver, std::string_view stream, size_t chunk = 1000) {
  // substr cuts the last piece short by itself: 2500 bytes in pieces of 1000 go as 1000, 1000 and
  // 500. An empty stream makes no write at all and reports no error.
  for (size_t at = 0; at < stream.size(); at += chunk) {
    base::IoResult r = receiver.Write(base::AsBytes(stream.substr(at, chunk)));
    // Stops at the first refused piece. The extraction can fail while bytes are still arriving, so
    // an error may show here before finish is called.
    if (r.err) return r.err;
  }
  return std::nullopt;
}

// Gives each test a temporary tree of its own, opened as the destination root.
class ReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto root = RootedDir::Open(tree_.root());
    ASSERT_TRUE(root);
    root_ = std::move(*root);
  }

  // Returns null when the receiver cannot be started. The check is an EXPECT because an ASSERT
  // cannot be used in a function that returns a value; the test goes on, so a caller that needs
  // the receiver asserts it.
  std::unique_ptr<Receiver> Begin(const std::string& reserved = ".tw-paste-1") {
    auto receiver = beginReceive(base::Context::Background(), root_, reserved);
    EXPECT_TRUE(receiver) << receiver.error().Message();
    return receiver ? std::move(*receiver) : nullptr;
  }

  // Receives a whole stream; the error of the writes or of finish.
  base::Status Receive(Receiver& receiver, std::string_view stream, const Result& summary,
                       size_t chunk = 1000) {
    // Whether a bad stream fails in a write or only in finish depends on how far the extraction
    // has got. Both ways end in one status, so a test can expect a single message. After a failed
    // write finish is still called to end the receive, but its status is dropped in favour of the
    // earlier error.
    if (std::optional<base::Error> err = Feed(receiver, stream, chunk)) {
      (void)receiver.finish(summary);
      return base::Fail(*err);
    }
    return receiver.finish(summary);
  }

  // Declared before root_, so it is destroyed after it: the tree outlives the RootedDir opened on
  // it.
  sharefs::TempTree tree_;
  RootedDir root_;
};

TEST_F(ReceiverTest, ExtractsIntoHashedStageNames) {
  const Payload p = MakePayload({{"payload", true, ""},
                                 {"payload/a.txt", false, "alpha"},
                                 {"payload/sub", true, ""},
                                 {"payload/sub/b.bin", false, std::string(70000, 'b')}});
  // The folder "dest" does not exist yet. beginReceive makes it, with mode 0700, and puts the
  // stage inside it, beside the reserved name.
  auto receiver = Begin("dest/.tw-paste-1");
  ASSERT_TRUE(receiver);
  EXPECT_THAT(receiver->stage_name(), ::testing::MatchesRegex("dest/\\.tw-transfer-[0-9a-f]{24}"));
  EXPECT_EQ(tree_.Lstat("dest").st_mode & 0777, 0700u);
  ASSERT_TRUE(Receive(*receiver, p.stream, p.summary));
  const auto& entries = receiver->entries();
  ASSERT_EQ(entries.size(), 4u);
  // "a.txt": the first 16 bytes of its SHA-256.
  EXPECT_EQ(entries[1].stage_path, "payload/e-18b7cb099a9ea3f50ba899b5ba81e0d3");
  // Entries keep archive order, so index 1 is a.txt, 2 is the folder sub and 3 is b.bin. The stage
  // path holds the hashed name, while the original path keeps the tar name.
  EXPECT_EQ(entries[1].original_path, "payload/a.txt");
  EXPECT_FALSE(entries[1].directory);
  EXPECT_TRUE(entries[2].directory);
  EXPECT_EQ(entries[3].size, 70000);
  EXPECT_EQ(entries[3].metadata.mode, 0644u);
  EXPECT_EQ(entries[3].metadata.modified.seconds, kMarch);
  // File data only, without headers or padding: 5 bytes of "alpha" plus 70000 make 70005.
  EXPECT_EQ(receiver->content_bytes(), 70005u);
  const std::string stage = receiver->stage_name() + "/";
  EXPECT_EQ(tree_.Read(stage + entries[1].stage_path), "alpha");
  EXPECT_EQ(tree_.Read(stage + entries[3].stage_path), std::string(70000, 'b'));
  // Nothing of the sender's modes or times is set in the stage.
  EXPECT_EQ(tree_.Lstat(stage + entries[3].stage_path).st_mode & 0777, 0600u);
  EXPECT_EQ(tree_.Lstat(stage + entries[2].stage_path).st_mode & 0777, 0700u);
  // The reserved name only had to be free; receiving does not create it.
  EXPECT_FALSE(tree_.Exists("dest/.tw-paste-1"));

  receiver->Abort();  // after finish: nothing more
  EXPECT_TRUE(tree_.Exists(receiver->stage_name()));
  // finish leaves the stage in place so that its files can be used; removing it takes this
  // separate call.
  receiver->cleanup();
  EXPECT_FALSE(tree_.Exists(receiver->stage_name()));
}

TEST_F(ReceiverTest, OneChangedDataByteIsFoundAfterACompleteExtraction) {
  Payload p = MakePayload({{"payload", true, ""}, {"payload/a", false, "abcdef"}});
  const size_t at = p.stream.find("abcdef");
  ASSERT_NE(at, std::string::npos);
  // Turns "abcdef" into "abXdef" after the summary was taken. The length stays the same and a tar
  // header checksum does not cover file data, so the extraction succeeds and only the digest can
  // tell.
  p.stream[at + 2] = 'X';
  auto receiver = Begin();
  base::Status status = Receive(*receiver, p.stream, p.summary);
  ASSERT_FALSE(status);
  EXPECT_TRUE(base::Is(status.error(), ErrTransferMismatch));
  EXPECT_EQ(status.error().Message(), "transfer digest or length mismatch");
  ASSERT_EQ(receiver->entries().size(), 2u);
  // A mismatch is found after all entries are staged, and finish does not remove them. The altered
  // file therefore stays readable until cleanup.
  EXPECT_EQ(tree_.Read(receiver->stage_name() + "/" + receiver->entries()[1].stage_path), "abXdef");

  // A summary of another length fails alike.
  const Payload q = MakePayload({{"payload", false, "x"}});
  auto second = Begin(".tw-paste-2");
  Result longer = q.summary;
  // The stream and its digest are left correct, so the length alone must cause the refusal.
  longer.bytes += 1;
  base::Status other = Receive(*second, q.stream, longer);
  ASSERT_FALSE(other);
  EXPECT_TRUE(base::Is(other.error(), ErrTransferMismatch));
  receiver->cleanup();
  second->cleanup();
}

TEST_F(ReceiverTest, NamesThatFoldTogetherStageApart) {
  // Two pairs that some file systems treat as one name: a.txt and A.txt differ in case, and the
  // last two are the letter é as one code point (C3 A9) and as e with a combining accent (65 CC
  // 81). The hashes are taken over different bytes, so the five entries get five stage paths.
  const Payload p = MakePayload({{"payload", true, ""},
                                 {"payload/a.txt", false, "lower"},
                                 {"payload/A.txt", false, "upper"},
                                 {"payload/\xC3\xA9", false, "composed"},
                                 {"payload/e\xCC\x81", false, "decomposed"}});
  auto receiver = Begin();
  ASSERT_TRUE(Receive(*receiver, p.stream, p.summary));
  std::set<std::string> stage_paths;
  for (const ReceivedEntry& e : receiver->entries()) stage_paths.insert(e.stage_path);
  EXPECT_EQ(stage_paths.size(), 5u);
  const std::string stage = receiver->stage_name() + "/";
  EXPECT_EQ(tree_.Read(stage + receiver->entries()[2].stage_path), "upper");
  EXPECT_EQ(tree_.Read(stage + receiver->entries()[4].stage_path), "decomposed");
  receiver->cleanup();
}

TEST_F(ReceiverTest, DepthIsBoundAt128Elements) {
  for (size_t depth : {size_t{128}, size_t{129}}) {
    std::vector<Item> items = {{"payload", true, ""}};
    std::string name = "payload";
    // The name starts with one element and the loop adds depth - 1 more, so depth 128 gives
    // "payload" and 127 times "/d", the deepest name accepted. Each ancestor is sent as a folder
    // first, so at 129 only the last entry goes over the bound.
    for (size_t i = 1; i < depth; ++i) {
      name += "/d";
      items.push_back({name, true, ""});
    }
    const Payload p = MakePayload(items);
    auto receiver = Begin(".tw-paste-" + std::to_string(depth));
    base::Status status = Receive(*receiver, p.stream, p.summary);
    if (depth == 128) {
      EXPECT_TRUE(status) << status.error().Message();
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().Message(), "unsafe or oversized archive tree");
    }
    receiver->cleanup();
  }
}

// Streams made by Python's tarfile, with the folder names as given (tarfile adds a slash to
// folder names of its own accord).
std::string PythonStream(const std::string& dir, const std::string& body) {
  const std::string script = dir + "/make.py";
  const std::string out = dir + "/hostile.tar";
  // The stream object is a temporary that is destroyed at the end of this statement, which flushes
  // and closes the script before Python is started on it. Both files sit in the given folder and
  // are overwritten by the next call.
  std::ofstream(script) << R"(
import io, sys, tarfile
_info = tarfile.TarInfo.get_info
def get_info(self):
    info = _info(self)
    info["name"] = self.name
    return info
tarfile.TarInfo.get_info = get_info
def entry(t, name, kind=tarfile.REGTYPE, data=b"", **extra):
    i = tarfile.TarInfo(name); i.type = kind; i.size = len(data) if kind == tarfile.REGTYPE else 0
    i.mode = 0o644
    for k, v in extra.items(): setattr(i, k, v)
    t.addfile(i, io.BytesIO(data) if kind == tarfile.REGTYPE else None)
t = tarfile.open(sys.argv[1], "w", format=tarfile.PAX_FORMAT)
)" << body << "\nt.close()\n";
  const int status = std::system(("/usr/bin/python3 " + script + " " + out).c_str());
  EXPECT_EQ(status, 0) << body;
  std::ifstream in(out, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Summarises a stream that no countingWriter saw being made, by passing it through one into a
// sink. The entry count of 0 does no harm, because finish does not compare it.
Result SummaryOf(std::string_view stream) {
  base::StringWriter sink;
  countingWriter counting(sink);
  (void)counting.Write(base::AsBytes(stream));
  return counting.Summary(0);
}

TEST_F(ReceiverTest, HostileStreamsFromPythonTarfile) {
  // A valid first entry that most cases build on. The cases about the first name itself leave it
  // out, as does the empty archive.
  const std::string dir = "entry(t, 'payload', tarfile.DIRTYPE)\n";
  struct Case {
    const char* what;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"dot-dot element", dir + "entry(t, 'payload/../x')", "unsafe or oversized archive tree"},
      {"dot element", dir + "entry(t, 'payload/./x')", "unsafe or oversized archive tree"},
      {"empty element", dir + "entry(t, 'payload//x')", "unsafe or oversized archive tree"},
      {"trailing slash", dir + "entry(t, 'payload/x/')", "unsafe or oversized archive tree"},
      {"leading slash", "entry(t, '/payload', tarfile.DIRTYPE)",
       "unsafe or oversized archive tree"},
      {"another first name", "entry(t, 'other')", "unsafe or oversized archive tree"},
      {"129 elements", dir + "entry(t, 'payload/' + '/'.join(['d'] * 128), tarfile.DIRTYPE)",
       "unsafe or oversized archive tree"},
      {"symbolic link", dir + "entry(t, 'payload/l', tarfile.SYMTYPE, linkname='/etc/passwd')",
       "links and special files are excluded"},
      {"hard link", dir + "entry(t, 'payload/h', tarfile.LNKTYPE, linkname='payload')",
       "links and special files are excluded"},
      {"device", dir + "entry(t, 'payload/dev', tarfile.CHRTYPE, devmajor=1, devminor=3)",
       "links and special files are excluded"},
      {"fifo", dir + "entry(t, 'payload/p', tarfile.FIFOTYPE)",
       "links and special files are excluded"},
      {"two entries of one name",
       dir + "entry(t, 'payload/f', data=b'1')\n" + "entry(t, 'payload/f', data=b'2')",
       "File exists"},
      {"empty archive", "", "empty archive"},
  };
  for (const Case& c : cases) {
    const std::string stream = PythonStream(tree_.root(), c.body);
    // The same reserved name serves for every case: it is never created itself, and cleanup
    // removes the stage before the next round.
    auto receiver = Begin(".tw-paste-hostile");
    ASSERT_TRUE(receiver);
    base::Status status = Receive(*receiver, stream, SummaryOf(stream));
    ASSERT_FALSE(status) << c.what;
    // The summary matches the stream, so the message must come from the extraction's own checks
    // and not from the digest.
    EXPECT_EQ(status.error().Message(), c.error) << c.what;
    receiver->cleanup();
    EXPECT_FALSE(tree_.Exists(receiver->stage_name())) << c.what;
  }
}

// Past its first few, the small files of a payload are made on tasks of their own while the
// extraction reads on: a payload of many of them in many folders arrives whole.
TEST_F(ReceiverTest, ManySmallFilesInManyFoldersArriveWhole) {
  // One root, 30 folders and 30 files in each give 931 entries.
  std::vector<Item> items = {{"payload", true, ""}};
  for (int d = 0; d < 30; ++d) {
    const std::string folder = "payload/d" + std::to_string(d);
    items.push_back({folder, true, ""});
    for (int f = 0; f < 30; ++f) {
      // File sizes run from 4000 to 4899 and none repeats: d = 2 and f = 5 gives 4065 bytes of
      // 'h'. Data that landed under another file's name would therefore show in the comparison
      // below.
      items.push_back({folder + "/f" + std::to_string(f), false,
                       std::string(4000 + d * 30 + f, static_cast<char>('a' + (d + f) % 26))});
    }
  }
  const Payload p = MakePayload(items);
  auto receiver = Begin();
  ASSERT_TRUE(receiver);
  ASSERT_TRUE(Receive(*receiver, p.stream, p.summary, 65536));
  const auto& entries = receiver->entries();
  ASSERT_EQ(entries.size(), items.size());
  uint64_t bytes = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    // The order must be that of the archive, even though files made on separate tasks may be
    // completed in another order.
    ASSERT_EQ(entries[i].original_path, items[i].name);
    if (items[i].directory) continue;
    bytes += items[i].data.size();
    EXPECT_EQ(tree_.Read(receiver->stage_name() + "/" + entries[i].stage_path), items[i].data)
        << items[i].name;
  }
  EXPECT_EQ(receiver->content_bytes(), bytes);
}

// A clash that a file made on a task meets fails the extraction as the same clash of files made
// in place does: the clash comes first in the payload, or after more files than are made in place,
// all in one folder, so that the clashing file still waits behind them for its task.
TEST_F(ReceiverTest, ClashesFailAlikeWhereverTheFilesAreMade) {
  // Three ways to collide with a file already sent: a second file of that name, a folder of that
  // name, and an entry that needs the file as its parent folder.
  const std::vector<std::vector<Item>> clashes = {
      {{"payload/x", false, "1"}, {"payload/x", false, "2"}},
      {{"payload/x", false, "1"}, {"payload/x", true, ""}},
      {{"payload/x", false, "1"}, {"payload/x/y", false, "2"}},
  };
  for (const std::vector<Item>& clash : clashes) {
    std::vector<std::string> errors;
    // With 0 files before it the clash falls among those made in place; with 200 it comes after
    // the switch to tasks.
    for (int before : {0, 200}) {
      std::vector<Item> items = {{"payload", true, ""}};
      for (int i = 0; i < before; ++i)
        items.push_back({"payload/a" + std::to_string(i), false, "a"});
      items.insert(items.end(), clash.begin(), clash.end());
      const Payload p = MakePayload(items);
      auto receiver = Begin(".tw-paste-" + std::to_string(before));
      ASSERT_TRUE(receiver);
      // The chunk is the whole stream, so it is handed over in a single write.
      base::Status status = Receive(*receiver, p.stream, p.summary, p.stream.size());
      ASSERT_FALSE(status) << clash[1].name << " after " << before;
      errors.push_back(status.error().Message());
      receiver->cleanup();
    }
    // Compares the two runs with each other and not with a fixed text: what matters is that the
    // place where a file is made does not change the error.
    EXPECT_EQ(errors[0], errors[1]) << clash[1].name;
  }
}

TEST_F(ReceiverTest, TruncatedAndOverlongStreams) {
  const std::string stream = PythonStream(tree_.root(),
                                          "entry(t, 'payload', tarfile.DIRTYPE)\n"
                                          "entry(t, 'payload/f', data=b'x' * 3000)");
  {
    auto receiver = Begin(".tw-paste-cut");
    // Two 512-byte headers come before the file's data, so the cut at 2500 leaves 1476 of its 3000
    // bytes. The summary is made from the cut stream and matches it, so the missing data itself
    // must be what is reported.
    const std::string cut = stream.substr(0, 2500);
    base::Status status = Receive(*receiver, cut, SummaryOf(cut));
    ASSERT_FALSE(status);
    EXPECT_TRUE(base::Is(status.error(), base::ErrUnexpectedEOF)) << status.error().Message();
    EXPECT_EQ(status.error().Message(), "unexpected EOF");
    receiver->cleanup();
  }
  {
    // tarfile pads to its record size; what follows the end marker is never taken.
    auto receiver = Begin(".tw-paste-long");
    std::optional<base::Error> err = Feed(*receiver, stream + std::string(4096, 'z'), 512);
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::Is(*err, ErrClosedPipe)) << err->Message();
    // Once a write has been refused, finish must not report success, although the summary given
    // describes the proper stream.
    base::Status status = receiver->finish(SummaryOf(stream));
    EXPECT_FALSE(status);
    receiver->cleanup();
  }
}

// CI shows the bound at a lowered limit, with the same checks; the nightly-style run shows it at
// the real 100,000 entries, through the default that the engine uses.
TEST_F(ReceiverTest, MoreThan100000EntriesAreRefused) {
  // Ties the number in the test's name to the constant, so changing the bound fails the build
  // here.
  static_assert(kMaxPayloadEntries == 100000);
  const int64_t limit = scale::RealBounds() ? kMaxPayloadEntries : 1000;
  // A folder entry may repeat (the folder exists already), which keeps the stream cheap to
  // extract: only the count of entries is at stake here.
  const std::string stream =
      PythonStream(tree_.root(), "for i in range(" + std::to_string(limit + 1) +
                                     "): entry(t, 'payload', tarfile.DIRTYPE)\n");
  std::unique_ptr<Receiver> receiver;
  if (limit == kMaxPayloadEntries) {
    // Begin passes no limit, so the default argument of beginReceive is what gets tested.
    receiver = Begin(".tw-paste-many");
  } else {
    auto begun = beginReceive(base::Context::Background(), root_, ".tw-paste-many", limit);
    ASSERT_TRUE(begun) << begun.error().Message();
    receiver = std::move(*begun);
  }
  base::Status status = Receive(*receiver, stream, SummaryOf(stream), 1 << 20);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "unsafe or oversized archive tree");
  // The stream holds limit + 1 entries. Exactly the limit is accepted and recorded, and the next
  // one is refused without being added.
  EXPECT_EQ(receiver->entries().size(), static_cast<size_t>(limit));
  receiver->cleanup();
  EXPECT_FALSE(tree_.Exists(receiver->stage_name()));
}

TEST_F(ReceiverTest, DestinationChecks) {
  // The reserved name must be a clean relative path: not empty, not absolute, with no dot, dot-dot
  // or empty element, no backslash and no trailing slash.
  for (const std::string bad : {"", ".", "/abs", "../up", "a/../b", "a//b", "a\\b", "a/"}) {
    auto receiver = beginReceive(base::Context::Background(), root_, bad);
    ASSERT_FALSE(receiver) << bad;
    EXPECT_EQ(receiver.error().Message(), "invalid transfer destination") << bad;
  }
  // A RootedDir that was never opened is refused as a destination too.
  EXPECT_FALSE(beginReceive(base::Context::Background(), RootedDir(), ".tw-paste-1"));

  tree_.MkdirAll("real");
  tree_.Symlink("real", "link");
  tree_.Write("file", "x");
  // The first two have an ancestor that is a link or a plain file. The last two name something
  // that exists; a link counts as taken by itself, whatever it points to.
  for (const auto& [reserved, error] : std::vector<std::pair<std::string, std::string>>{
           {"link/.tw-paste-1", "unsafe path ancestor: link"},
           {"file/x/.tw-paste-1", "unsafe path ancestor: file"},
           {"file", "File exists"},
           {"link", "File exists"}}) {
    auto receiver = beginReceive(base::Context::Background(), root_, reserved);
    ASSERT_FALSE(receiver) << reserved;
    EXPECT_EQ(receiver.error().Message(), error) << reserved;
  }
  // The refusal came before anything was made through the link in the folder behind it.
  EXPECT_FALSE(tree_.Exists("real/.tw-paste-1"));
}

TEST_F(ReceiverTest, ClosedReceiversRefuseMore) {
  const Payload p = MakePayload({{"payload", false, "x"}});
  auto receiver = Begin();
  ASSERT_TRUE(Receive(*receiver, p.stream, p.summary));
  // After finish, Write and a second finish are both refused, each with an error of its own.
  base::IoResult w = receiver->Write(base::AsBytes(std::string_view("more")));
  ASSERT_TRUE(w.err);
  EXPECT_EQ(w.err->Message(), "receive is closed or oversized");
  base::Status again = receiver->finish(p.summary);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "receive already closed");
  receiver->cleanup();

  // An abort part-way stops the extraction and removes the stage; a second abort does nothing.
  auto aborted = Begin(".tw-paste-2");
  // These 1024 bytes stop short of the end marker, so the extraction is still waiting for more
  // when the abort comes.
  ASSERT_FALSE(Feed(*aborted, std::string_view(p.stream).substr(0, 1024)));
  aborted->Abort();
  // Unlike finish, Abort removes the stage itself, with no call to cleanup.
  EXPECT_FALSE(tree_.Exists(aborted->stage_name()));
  aborted->Abort();
  EXPECT_EQ(aborted->Write(base::AsBytes(std::string_view("x"))).err->Message(),
            "receive is closed or oversized");

  // A canceled context ends the extraction before the next entry.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Canceled before the receive begins. Preparing the stage still succeeds; the extraction is what
  // notices, and finish reports it. The result of the writes is ignored, as they may or may not
  // fail by then.
  cancel();
  auto canceled = beginReceive(ctx, root_, ".tw-paste-3");
  ASSERT_TRUE(canceled);
  (void)Feed(**canceled, p.stream);
  base::Status status = (*canceled)->finish(p.summary);
  ASSERT_FALSE(status);
  EXPECT_TRUE(base::Is(status.error(), base::ErrCanceled));
  (*canceled)->cleanup();
}

TEST(CountingWriterTest, RefusesToPassTheSizeLimit) {
  base::StringWriter sink;
  countingWriter counting(sink);
  ASSERT_FALSE(counting.Write(base::AsBytes(std::string_view("abc"))).err);
  // Only the length is looked at before the refusal.
  const uint8_t byte = 0;
  // With 3 bytes already counted, this asks for 3 + 2^40 - 2 = 2^40 + 1 in total, one more than
  // the limit.
  base::IoResult r = counting.Write(base::ByteSpan(&byte, kMaxPayloadBytes - 2));
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->Message(), "transfer exceeds laboratory size limit");
  // A refused write changes nothing: the count stays at 3 and the sink receives no part of it.
  EXPECT_EQ(counting.count(), 3u);
  EXPECT_EQ(sink.Text(), "abc");
}

}  // namespace
}  // namespace filetransfer
