/*
 * Runs Engine::Paste from one temporary folder into another and checks what is left on disk, in
 * the PasteReport and in the questions asked. A SelectionSource built over the source folder
 * supplies both the offer and, through a FetchFunc such as FromSource or InPieces, the tar payload
 * with the sender's totals. Questions go to QueuedAsker, which answers from a queue, or to a
 * callback of the test. A fake clock replaces the system's where the number of progress reports
 * matters. Sources, clocks and askers are captured by reference or pointer, so they have to
 * outlive the paste.
 */
#include "stream-tools/internal/filetransfer/engine.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/primitives/hash.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "stream-tools/internal/filetransfer/selection.h"
#include "stream-tools/internal/filetransfer/test_support.h"
#include "streaming-worker/continuous/fake_clock.h"
#include "testing/sharefs/temp_tree.h"

namespace filetransfer {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The item's payload as the selection writes it, with the sender's totals taken before
// `tamper` changes anything.
FetchFunc FromSource(const SelectionSource& source,
                     std::function<void(std::string&)> tamper = nullptr) {
  // The closure keeps a reference to the source but its own copy of `tamper`, so the source has to
  // live until the paste returns, while a temporary lambda may be passed for the damage.
  return [&source, tamper](const base::Context& ctx, const std::string& id,
                           base::Writer& out) -> base::Result<Result> {
    // The payload is gathered in memory first, because digest and length have to be fixed before
    // `tamper` may touch the bytes.
    std::string stream;
    TW_ASSIGN_OR_RETURN(int64_t entries, source.WritePayload(ctx, id, {}, [&](base::ByteSpan data) {
      stream.append(data.begin(), data.end());
      return base::Ok();
    }));
    const base::ByteSpan bytes(reinterpret_cast<const uint8_t*>(stream.data()), stream.size());
    Result result{.bytes = stream.size(), .sha256 = primitives::Sha256(bytes), .entries = entries};
    // The result is already filled in here, so a change makes the written bytes disagree with the
    // totals returned alongside them.
    if (tamper) tamper(stream);
    base::IoResult w =
        out.Write(base::ByteSpan(reinterpret_cast<const uint8_t*>(stream.data()), stream.size()));
    if (w.err) return base::Fail(*w.err);
    return result;
  };
}

// Answers questions in queue order and keeps a copy of each one. An empty queue answers "cancel",
// so an unexpected question ends the paste with an error instead of leaving it waiting. The
// callback holds `this`, so the object must stay in place while the engine uses it.
struct QueuedAsker {
  std::deque<fileservice::Decision> answers;
  std::vector<fileservice::Question> asked;
  AskCallback Callback() {
    return [this](const base::Context&,
                  const fileservice::Question& q) -> base::Result<fileservice::Decision> {
      asked.push_back(q);
      if (answers.empty()) return fileservice::Decision{.action = "cancel"};
      fileservice::Decision d = answers.front();
      answers.pop_front();
      return d;
    };
  }
};

// Lists hidden names too, which is how a leftover stage shows up, and sorts them because readdir
// promises no order. A folder that cannot be opened gives an empty list, just like an empty one.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  while (struct dirent* e = d ? readdir(d) : nullptr) {
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
  }
  if (d) closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// One selected folder holding three files of 1, 5 and 70000 bytes, an empty folder, a hidden name
// and a name outside ASCII. Several tests rely on these sizes and on the count of three, so a new
// file here changes their expectations.
struct PasteSetup {
  sharefs::TempTree src, dst;
  std::shared_ptr<SelectionSource> source;
  PasteSetup() {
    src.MkdirAll("tree/sub/deep");
    src.Mkdir("tree/empty");
    src.Write("tree/.hidden", "h", 0600);
    src.Write("tree/sub/Grüße.txt", "gruss", 0640);
    src.Write("tree/sub/deep/z.bin", std::string(70000, 'z'));
    // The first element is the access time and the second the modification time; the second is the
    // one checked after the paste. Its fraction of a second shows whether times survive in more
    // than whole seconds.
    struct timespec times[2] = {{1700000000, 123456000}, {1600000000, 987654000}};
    utimensat(AT_FDCWD, src.Path("tree/sub/Grüße.txt").c_str(), times, AT_SYMLINK_NOFOLLOW);
    // The selection is made last, once content, modes and times are as the tests expect them.
    source = *NewSelectionSourceContext(base::Context::Background(), {src.Path("tree")});
  }
};

TEST(EngineTest, PastesATreeByteForByteWithModesAndTimes) {
  PasteSetup s;
  QueuedAsker asker;
  std::vector<std::string> states;
  // A clock that stands still: only the changes of state and the published files are reported.
  Engine engine{.rules = LocalNameRules(),
                .ask = asker.Callback(),
                .on_progress =
                    [&](const fileservice::Progress& p) {
                      states.push_back(p.state + " " + std::to_string(p.files));
                    },
                .clock = std::make_shared<continuous::FakeClock>()};
  PasteReport report;
  ASSERT_TRUE(engine.Paste(base::Context::Background(), s.dst.root(), FromSource(*s.source),
                           s.source->Offer(), report));
  EXPECT_THAT(asker.asked, IsEmpty());
  // Three reports mark the changes of state, with "committing 0" coming before anything is
  // published; then one follows per file, up to 3. The folders tree, sub, deep and empty do not
  // count as files.
  EXPECT_THAT(states, ElementsAre("transferring 0", "verifying 0", "committing 0", "committing 1",
                                  "committing 2", "committing 3", "completed 3"));
  EXPECT_THAT(report.completed,
              ElementsAre(s.dst.Path("tree/.hidden"), s.dst.Path("tree/sub/Grüße.txt"),
                          s.dst.Path("tree/sub/deep/z.bin")));
  EXPECT_EQ(Read(s.dst.Path("tree/sub/deep/z.bin")), std::string(70000, 'z'));
  EXPECT_EQ(Read(s.dst.Path("tree/sub/Grüße.txt")), "gruss");
  struct stat info;
  ASSERT_EQ(lstat(s.dst.Path("tree/sub/Grüße.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  EXPECT_EQ(info.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(info.st_mtim.tv_nsec, 987654000);
  ASSERT_EQ(lstat(s.dst.Path("tree/.hidden").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(lstat(s.dst.Path("tree/empty").c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  // The listing includes hidden names, so this also shows that the stage folder has been removed.
  EXPECT_THAT(Names(s.dst.root()), ElementsAre("tree"));
}

// The payload in pieces of 4 KiB, the engine's clock moved by `step` before each piece.
FetchFunc InPieces(const SelectionSource& source, continuous::FakeClock& clock,
                   std::chrono::milliseconds step) {
  // Unlike FromSource, this passes the data on while the source produces it, so digest and length
  // grow along the way and are complete only when WritePayload returns.
  return [&source, &clock, step](const base::Context& ctx, const std::string& id,
                                 base::Writer& out) -> base::Result<Result> {
    primitives::Sha256Hasher hasher;
    uint64_t bytes = 0;
    TW_ASSIGN_OR_RETURN(
        int64_t entries, source.WritePayload(ctx, id, {}, [&](base::ByteSpan data) -> base::Status {
          // Digest and length take the whole block before the loop below shortens `data` to
          // nothing.
          hasher.Update(data);
          bytes += data.size();
          // A block of 10000 bytes goes out as 4096, 4096 and 1808, so the number of clock steps
          // depends on the amount of data and hardly on the block size the source chooses.
          while (!data.empty()) {
            const base::ByteSpan piece = data.subspan(0, std::min<size_t>(data.size(), 4096));
            // The clock moves before the write, so the engine already sees the later time when it
            // handles this piece.
            clock.Advance(step);
            base::IoResult w = out.Write(piece);
            if (w.err) return base::Fail(*w.err);
            data = data.subspan(piece.size());
          }
          return base::Ok();
        }));
    return Result{.bytes = bytes, .sha256 = hasher.Final(), .entries = entries};
  };
}

// Pastes the same tree with the clock moving 0, 40 or 100 ms per piece and counts the reports made
// while bytes arrive. The bounds are loose on purpose of the pacing rule: they hold without fixing
// which piece triggers a report.
TEST(EngineTest, ProgressAtMostEvery100MillisecondsWhileDataMoves) {
  for (int64_t step : {0, 40, 100}) {
    PasteSetup s;
    QueuedAsker asker;
    auto clock = std::make_shared<continuous::FakeClock>();
    std::vector<fileservice::Progress> seen;
    Engine engine{.rules = LocalNameRules(),
                  .ask = asker.Callback(),
                  .on_progress = [&](const fileservice::Progress& p) { seen.push_back(p); },
                  .clock = clock};
    PasteReport report;
    ASSERT_TRUE(engine.Paste(base::Context::Background(), s.dst.root(),
                             InPieces(*s.source, *clock, std::chrono::milliseconds(step)),
                             s.source->Offer(), report));
    size_t moving = 0;
    uint64_t last = 0;
    for (const fileservice::Progress& p : seen) {
      // The report that opens the transfer carries no bytes and comes whatever the clock says, so
      // it is left out of the count.
      if (p.state != "transferring" || p.bytes == 0) continue;
      ++moving;
      EXPECT_GT(p.bytes, last);
      last = p.bytes;
      EXPECT_GT(p.speed, 0);
    }
    // About 70 KiB of content arrive in pieces of at most 4 KiB of payload.
    if (step == 0) EXPECT_EQ(moving, 0u);
    // 70000 bytes need at least 18 pieces. At 40 ms each, 100 ms have passed after every third
    // piece, which leaves room for about six reports.
    if (step == 40) EXPECT_GT(moving, 3u);
    // At 100 ms a piece, each one is due for a report, so the count has to exceed twice the bound
    // used for 40 ms.
    if (step == 100) EXPECT_GT(moving, 2 * 3u);
    // The closing report is not held back by the pacing, even when the clock has not moved at all.
    EXPECT_EQ(seen.back().state, "completed");
  }
}

// Each case breaks one link between payload, sender's totals and offer. The failure must reach the
// person as an "error" question, and cancelling there must leave the destination empty.
TEST(EngineTest, DamagedPayloadOrTreePublishesNothing) {
  // `tamper` changes the bytes after the totals are taken, `change` alters the offer, and `error`
  // is the text expected in the question. A null function leaves its side as it is.
  struct Case {
    std::function<void(std::string&)> tamper;
    std::function<void(ClipboardOffer&)> change;
    std::string error;
  };
  // The first case flips one bit, so the length still fits and the digest alone gives it away. The
  // other two send an intact payload and change what the offer says about it: its fingerprint,
  // then its size by one byte.
  const std::vector<Case> cases = {
      {[](std::string& s) { s[s.size() - 1100] ^= 1; }, nullptr,
       "transfer digest or length mismatch"},
      {nullptr, [](ClipboardOffer& o) { o.items[0].manifest_sha256 = std::string(64, '0'); },
       "received file tree differs from copied selection"},
      {nullptr, [](ClipboardOffer& o) { o.items[0].size += 1; },
       "received selection differs from offered metadata"},
  };
  for (const Case& c : cases) {
    PasteSetup s;
    QueuedAsker asker;  // answers "cancel"
    Engine engine{.rules = LocalNameRules(), .ask = asker.Callback()};
    // This is a copy, so the change below affects what the engine is told and not what the source
    // sends.
    ClipboardOffer offer = s.source->Offer();
    if (c.change) c.change(offer);
    PasteReport report;
    base::Status done = engine.Paste(base::Context::Background(), s.dst.root(),
                                     FromSource(*s.source, c.tamper), offer, report);
    // The status tells of the cancelled question; the failure that led to it is found in the
    // question's `suggested` text.
    EXPECT_TRUE(base::Is(done.error(), base::ErrCanceled)) << c.error;
    ASSERT_EQ(asker.asked.size(), 1u);
    EXPECT_EQ(asker.asked[0].kind, "error");
    EXPECT_EQ(asker.asked[0].suggested, c.error);
    EXPECT_THAT(asker.asked[0].choices, ElementsAre("retry", "skip", "cancel"));
    EXPECT_THAT(Names(s.dst.root()), IsEmpty()) << c.error;  // no stage remains either
    EXPECT_THAT(report.completed, IsEmpty());
  }
}

// Pastes in a forked child that stops at its first "committing" report and is killed there. The
// parent then looks at the disk, where the staged data must exist without any published name.
TEST(EngineTest, KilledBeforePublishingLeavesNothingPublished) {
  PasteSetup s;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Each side closes the pipe end it does not use. If the parent kept its write end, its read
    // would wait forever when the child dies before writing.
    close(ready[0]);
    // Everything is staged, on disk and checked once "committing" is reported; the process dies
    // there, before the first name is published.
    Engine engine{.rules = LocalNameRules(), .on_progress = [&](const fileservice::Progress& p) {
                    // Earlier states pass through, so the child stops once staging and checking
                    // are done.
                    if (p.state != "committing") return;
                    const char c = 'c';
                    // _exit leaves without running the destructors and exit handlers that the
                    // child inherited from the parent, which still needs the folders.
                    if (write(ready[1], &c, 1) != 1) _exit(2);
                    // A handled signal makes pause return, so the loop puts the child back to
                    // sleep until it is killed.
                    for (;;) pause();
                  }};
    PasteReport report;
    (void)engine.Paste(base::Context::Background(), s.dst.root(), FromSource(*s.source),
                       s.source->Offer(), report);
    // Getting here means that the paste returned without reporting "committing"; the pipe then
    // closes with no byte in it and `reached` is false in the parent.
    _exit(1);
  }
  close(ready[1]);
  char c = 0;
  // Blocks until the child has written its byte or has gone; the latter gives 0.
  const bool reached = read(ready[0], &c, 1) == 1;
  close(ready[0]);
  // SIGKILL cannot be caught, so no cleanup runs in the child. It is sent and the child is reaped
  // before the assertion on `reached`, so a failing test leaves no process behind.
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(reached);
  // Only the private stage is left, with the whole payload in it under names of its own.
  const std::vector<std::string> names = Names(s.dst.root());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with(".tw-transfer-")) << names[0];
  // The sizes identify the files without their names: 1 is .hidden, 5 is the text file and 70000
  // is z.bin.
  std::vector<uintmax_t> sizes;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(s.dst.root())) {
    EXPECT_EQ(entry.path().filename().string().find(".txt"), std::string::npos) << entry.path();
    if (entry.is_regular_file()) sizes.push_back(entry.file_size());
  }
  std::sort(sizes.begin(), sizes.end());
  EXPECT_THAT(sizes, ElementsAre(1u, 5u, 70000u));
}

// The rules, not the file system of the test machine, make the target case-insensitive. The source
// itself needs a case-sensitive file system, since X.txt and x.txt lie side by side in it.
TEST(EngineTest, NamesThatDifferOnlyInCaseCollideOnACaseInsensitiveTarget) {
  sharefs::TempTree src, dst;
  src.Mkdir("tree");
  src.Write("tree/X.txt", "1");
  src.Write("tree/a.txt", "3");
  src.Write("tree/x.txt", "2");
  dst.Mkdir("tree");
  dst.Write("tree/A.TXT", "old");
  std::shared_ptr<SelectionSource> source =
      *NewSelectionSourceContext(base::Context::Background(), {src.Path("tree")});
  QueuedAsker asker;
  // The first answer goes to a.txt, which meets the old A.TXT, and the second to x.txt, which
  // meets the X.txt just published. Both get " (2)" before the extension.
  asker.answers = {{.action = "keepBoth"}, {.action = "keepBoth"}};
  Engine engine{.rules = NameRules{.os = "darwin", .case_insensitive = true, .max_bytes = 255},
                .ask = asker.Callback()};
  PasteReport report;
  ASSERT_TRUE(engine.Paste(base::Context::Background(), dst.root(), FromSource(*source),
                           source->Offer(), report));
  // One with a name that was there before, one with a name this paste published a moment ago.
  ASSERT_EQ(asker.asked.size(), 2u);
  EXPECT_EQ(asker.asked[0].name, "tree/a.txt");
  EXPECT_EQ(asker.asked[1].name, "tree/x.txt");
  EXPECT_THAT(Names(dst.Path("tree")), ElementsAre("A.TXT", "X.txt", "a (2).txt", "x (2).txt"));
  EXPECT_EQ(Read(dst.Path("tree/A.TXT")), "old");
  EXPECT_EQ(Read(dst.Path("tree/x (2).txt")), "2");
}

// Folders that exist on both sides are merged silently, while each file that exists already needs
// an answer of its own.
TEST(EngineTest, ConflictsKeepBothAndMerge) {
  PasteSetup s;
  s.dst.MkdirAll("tree/sub");
  s.dst.Write("tree/.hidden", "old");
  s.dst.Write("tree/sub/Grüße.txt", "old");
  // With (2) and (3) taken, keeping both has to go on counting and arrives at (4).
  s.dst.Write("tree/sub/Grüße (2).txt", "2");
  s.dst.Write("tree/sub/Grüße (3).txt", "3");
  QueuedAsker asker;
  // Answers are used in the order of publication: "replace" goes to .hidden and "keepBoth" to the
  // text file in sub.
  asker.answers = {{.action = "replace"}, {.action = "keepBoth"}};
  Engine engine{.rules = LocalNameRules(), .ask = asker.Callback()};
  PasteReport report;
  ASSERT_TRUE(engine.Paste(base::Context::Background(), s.dst.root(), FromSource(*s.source),
                           s.source->Offer(), report));
  ASSERT_EQ(asker.asked.size(), 2u);  // once per file, none for the merged folders
  EXPECT_EQ(asker.asked[0].kind, "conflict");
  EXPECT_EQ(asker.asked[0].name, "tree/.hidden");
  EXPECT_EQ(asker.asked[1].name, "tree/sub/Grüße.txt");
  EXPECT_EQ(Read(s.dst.Path("tree/.hidden")), "h");
  EXPECT_EQ(Read(s.dst.Path("tree/sub/Grüße.txt")), "old");
  EXPECT_EQ(Read(s.dst.Path("tree/sub/Grüße (4).txt")), "gruss");
}

// Names made in one folder, watched from when it is made: a test waits for a file to be published.
class NameWatch {
 public:
  // The watch starts here, so the object has to be made before the action it observes. IN_CREATE
  // covers new files and hard links; a name that arrives by rename raises a different event and is
  // not seen.
  explicit NameWatch(const std::string& dir) : fd_(inotify_init1(IN_CLOEXEC)) {
    EXPECT_GE(inotify_add_watch(fd_.get(), dir.c_str(), IN_CREATE), 0);
  }
  // Whether `name` is made before 30 s pass without any name being made.
  bool Wait(const std::string& name) {
    // The buffer is read as inotify_event records below and needs their alignment.
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      pollfd ready{.fd = fd_.get(), .events = POLLIN};
      if (poll(&ready, 1, 30000) != 1) return false;
      const ssize_t n = read(fd_.get(), buffer, sizeof buffer);
      if (n <= 0) return false;
      // One read can return several events, so the whole buffer is walked before polling again. A
      // match drops the events behind it, so a second Wait could miss names made at nearly the
      // same moment.
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && name == event->name) return true;
        // A record is the fixed header plus `len` bytes of name, which include the padding;
        // stepping by the header alone would land inside the name.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  base::UniqueFd fd_;
};

// An item of many files has what follows each publication (metadata and reports) done on a task
// of its own: the reports still come in order, each file's before any question that a later file
// asks, also when that task is held up, and nothing of the stage is left.
TEST(EngineTest, ManyFilesReportInOrderAroundAQuestion) {
  sharefs::TempTree src, dst;
  src.Mkdir("tree");
  // Three-digit numbers make name order equal number order, from f100 to f199. File i holds i + 1
  // equal letters, so a mix-up of contents shows in length or letter: f100 is one "a", f150 is 51
  // times "y".
  for (int i = 0; i < 100; ++i) {
    src.Write("tree/f" + std::to_string(100 + i), std::string(i + 1, 'a' + i % 26), 0640);
  }
  dst.Mkdir("tree");
  dst.Write("tree/f150", "old");
  auto source = *NewSelectionSourceContext(base::Context::Background(), {src.Path("tree")});
  // Set up after the folder exists and before the paste starts, so that no publication is missed.
  NameWatch published(dst.Path("tree"));
  // Guards `log` and `go_on`, since questions and reports may come from different threads.
  std::mutex mu;
  std::condition_variable cv;
  bool go_on = false;
  std::vector<std::string> log;
  Engine engine{.rules = LocalNameRules(),
                .ask = [&](const base::Context&,
                           const fileservice::Question& q) -> base::Result<fileservice::Decision> {
                  std::lock_guard lock(mu);
                  log.push_back("question " + q.name);
                  return fileservice::Decision{.action = "keepBoth"};
                },
                .on_progress =
                    [&](const fileservice::Progress& p) {
                      std::unique_lock lock(mu);
                      if (p.state != "committing" && p.state != "completed") return;
                      // The entry is logged before the wait, so the log keeps the order in which
                      // the calls came. While it waits, cv.wait gives up the lock, and a question
                      // or the test's main thread can take it.
                      log.push_back(p.state + " " + std::to_string(p.files));
                      // The reports wait after the first file while the commit goes on.
                      if (p.state == "committing" && p.files == 1)
                        cv.wait(lock, [&] { return go_on; });
                    },
                .clock = std::make_shared<continuous::FakeClock>()};
  PasteReport report;
  base::Status pasted;
  // The paste needs a thread of its own, because its reports are held until this thread has seen
  // f149 appear.
  std::thread paste([&] {
    pasted = engine.Paste(base::Context::Background(), dst.root(), FromSource(*source),
                          source->Offer(), report);
  });
  // f149 is the neighbour just before the clash at f150. Its appearance while reports stand at 1
  // shows that publishing does not wait for them. This is an EXPECT because returning here would
  // skip the release and the join.
  EXPECT_TRUE(published.Wait("f149"));
  {
    std::lock_guard lock(mu);
    go_on = true;
  }
  cv.notify_all();
  paste.join();
  ASSERT_TRUE(pasted) << pasted.error().Message();
  ASSERT_EQ(report.completed.size(), 100u);
  // The copy kept beside the old file is the one path that begins with f150 without being equal to
  // it.
  const auto clash =
      std::find_if(report.completed.begin(), report.completed.end(), [&](const std::string& p) {
        return p != dst.Path("tree/f150") && p.starts_with(dst.Path("tree/f150"));
      });
  ASSERT_NE(clash, report.completed.end());
  // The index equals the number of files completed before the clash, so the expected log follows
  // from the report. At index 50, the question stands between "committing 50" and "committing 51".
  const int64_t before = clash - report.completed.begin();
  std::vector<std::string> want;
  for (int64_t i = 0; i <= 100; ++i) {
    want.push_back("committing " + std::to_string(i));
    if (i == before) want.push_back("question tree/f150");
  }
  want.push_back("completed 100");
  EXPECT_EQ(log, want);
  for (int i = 0; i < 100; ++i) {
    const std::string name = "tree/f" + std::to_string(100 + i);
    if (i == 50) continue;
    EXPECT_EQ(Read(dst.Path(name)), std::string(i + 1, 'a' + i % 26)) << name;
    struct stat info;
    ASSERT_EQ(lstat(dst.Path(name).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u) << name;
    EXPECT_EQ(info.st_nlink, 1u) << "the staged name is gone: " << name;
  }
  EXPECT_EQ(Read(dst.Path("tree/f150")), "old");
  // Source file i = 50 has 51 bytes, and 50 % 26 = 24 makes them "y".
  EXPECT_EQ(Read(*clash), std::string(51, 'a' + 50 % 26));
  for (const std::string& name : Names(dst.root())) EXPECT_FALSE(name.starts_with(".tw-")) << name;
}

// Call 1 fails and is answered with "retry", call 2 delivers a.txt, then b.txt fails and is
// skipped for all. The failure of c.txt must therefore raise no third question.
TEST(EngineTest, RetryRestartsAndSkipForAllSkipsLaterFailures) {
  sharefs::TempTree src, dst;
  src.Write("a.txt", "a");
  src.Write("b.txt", "b");
  src.Write("c.txt", "c");
  auto source = *NewSelectionSourceContext(
      base::Context::Background(), {src.Path("a.txt"), src.Path("b.txt"), src.Path("c.txt")});
  int calls = 0;
  const FetchFunc good = FromSource(*source);
  FetchFunc flaky = [&](const base::Context& ctx, const std::string& id,
                        base::Writer& out) -> base::Result<Result> {
    ++calls;
    if (calls == 1) return base::Fail(base::Error("connection reset"));
    // Items other than the first fail on each attempt, so nothing but a skip can get the paste
    // past them.
    if (id != source->Offer().items[0].id) return base::Fail(base::Error("gone"));
    return good(ctx, id, out);
  };
  QueuedAsker asker;
  asker.answers = {{.action = "retry"}, {.action = "skip", .for_all = true}};
  Engine engine{.rules = LocalNameRules(), .ask = asker.Callback()};
  PasteReport report;
  ASSERT_TRUE(
      engine.Paste(base::Context::Background(), dst.root(), flaky, source->Offer(), report));
  EXPECT_EQ(asker.asked.size(), 2u);
  EXPECT_EQ(Read(dst.Path("a.txt")), "a");
  EXPECT_THAT(report.skipped, ElementsAre("b.txt", "c.txt"));
  EXPECT_THAT(Names(dst.root()), ElementsAre("a.txt"));
}

// Pastes a selection from which the person has removed one file and one folder. Names, skipped
// paths, byte count and fingerprint all have to describe the same reduced manifest.
TEST(EngineTest, ReviewedSubsetPublishesOnlyItAndListsSkipsSorted) {
  PasteSetup s;
  const SelectionSource::Item& item = s.source->items()[0];
  std::vector<ManifestEntry> subset;
  std::map<std::string, std::string> names;
  int64_t bytes = 0;
  // Skipping a folder takes everything below it along, here sub/deep/z.bin, which is not listed by
  // itself.
  const std::set<std::string> skip = {"sub/deep", ".hidden"};
  for (const ManifestEntry& e : item.manifest) {
    if (e.path == ".hidden" || e.path.starts_with("sub/deep")) continue;
    subset.push_back(e);
    // "sub/Grüße.txt" has its slash at 3 and gives the text from 4 on. For "sub", rfind returns
    // npos, and adding 1 wraps to 0, so the whole path is kept.
    names[e.path] = e.path == "." ? "tree" : e.path.substr(e.path.rfind('/') + 1);
    // Folders add nothing, so the 5 bytes of the text file are the whole sum.
    if (!e.directory) bytes += e.size;
  }
  // The sender leaves the skipped entries out, as a filtered fetch does.
  FetchFunc filtered = [&](const base::Context& ctx, const std::string& id,
                           base::Writer& out) -> base::Result<Result> {
    std::string stream;
    TW_ASSIGN_OR_RETURN(int64_t entries, s.source->WritePayload(ctx, id, {skip.begin(), skip.end()},
                                                                [&](base::ByteSpan d) {
                                                                  stream.append(d.begin(), d.end());
                                                                  return base::Ok();
                                                                }));
    const base::ByteSpan b(reinterpret_cast<const uint8_t*>(stream.data()), stream.size());
    out.Write(b);
    // The totals cover the filtered stream, not the full item, since that is what the engine
    // receives.
    return Result{.bytes = stream.size(), .sha256 = primitives::Sha256(b), .entries = entries};
  };
  // With no answers queued, any question would cancel the paste and fail the test.
  QueuedAsker asker;
  Engine engine{.rules = LocalNameRules(),
                .ask = asker.Callback(),
                .approved_names = names,
                .skip_paths = skip,
                .expected_bytes = bytes,
                .expected_manifest_sha256 = *manifestFingerprint(subset)};
  PasteReport report;
  base::Status done =
      engine.Paste(base::Context::Background(), s.dst.root(), filtered, s.source->Offer(), report);
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_THAT(report.completed, ElementsAre(s.dst.Path("tree/sub/Grüße.txt")));
  // Skipped entries are given relative to the item, whereas completed files are full destination
  // paths.
  EXPECT_THAT(report.skipped, ElementsAre(".hidden", "sub/deep"));
  EXPECT_THAT(Names(s.dst.Path("tree")), ElementsAre("empty", "sub"));
  EXPECT_THAT(Names(s.dst.Path("tree/sub")), ElementsAre("Grüße.txt"));

  // The same skips without a fingerprint are refused. The asker is reused, so its last question
  // belongs to this paste.
  Engine unfingerprinted{.rules = LocalNameRules(), .ask = asker.Callback(), .skip_paths = skip};
  PasteReport again;
  sharefs::TempTree other;
  EXPECT_FALSE(unfingerprinted.Paste(base::Context::Background(), other.root(), filtered,
                                     s.source->Offer(), again));
  EXPECT_EQ(asker.asked.back().suggested, "reviewed subset has no manifest fingerprint");
}

// The texts that quote a name escape it, so that a line feed or a separator in a name reaches the
// person's question as what it is.
TEST(EngineTest, NamesInTheTextsAreQuotedWithEscapes) {
  // A single selected file is the entry "." of its own manifest, so that key approves the name it
  // gets at the destination.
  sharefs::TempTree src, dst;
  src.Write("f", "x");
  auto source = *NewSelectionSourceContext(base::Context::Background(), {src.Path("f")});
  struct Case {
    std::map<std::string, std::string> approved;
    std::string text;
  };
  // The approved names contain a real line feed, line separator and tab. The expected texts are
  // raw strings, so there the same characters must appear as visible backslash escapes.
  const Case cases[] = {
      {{{".", "a\nb\u2028"}},
       R"(approved destination name "a\nb\u2028" is invalid: )" + std::string(kNameRulesReason)},
      {{{".", "f"}, {"x\ty", "z"}},
       R"(approved destination entry "x\ty" is missing from received selection)"},
  };
  for (const Case& c : cases) {
    QueuedAsker asker;
    Engine engine{.rules = LocalNameRules(), .ask = asker.Callback(), .approved_names = c.approved};
    PasteReport report;
    EXPECT_FALSE(engine.Paste(base::Context::Background(), dst.root(), FromSource(*source),
                              source->Offer(), report));
    ASSERT_EQ(asker.asked.size(), 1u) << c.text;
    EXPECT_EQ(asker.asked[0].kind, "error");
    EXPECT_EQ(asker.asked[0].suggested, c.text);
  }
}

}  // namespace
}  // namespace filetransfer
