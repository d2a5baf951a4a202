/*
 * Drives ExplorerOwnerPipe with scripted bytes and window raises answered by hand, so each test
 * decides when input arrives and when a raise finishes. ScriptedInput plays the owner's side, and
 * Harness records the ends, the written text and the raises asked for. Everything runs
 * synchronously, so the expectations hold right after each send().
 */
#include "tw_file_explorer/owner_pipe.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tw_file_explorer {
namespace {

class ScriptedInput final : public OwnerInput {
 public:
  std::function<void()> subscribe(std::function<void(std::string_view)> chunk,
                                  std::function<void()> ended) override {
    chunk_ = std::move(chunk);
    ended_ = std::move(ended);
    // Cancelling only sets a flag; send() and end() check it, which keeps the promise that nothing
    // is delivered afterwards.
    return [this] { cancelled = true; };
  }
  void send(std::string_view bytes) {
    if (!cancelled) chunk_(bytes);
  }
  void end() {
    if (!cancelled) ended_();
  }
  bool cancelled = false;

 private:
  std::function<void(std::string_view)> chunk_;
  std::function<void()> ended_;
};

// A runner that holds every window raise until the test answers it.
struct Harness {
  int ends = 0;
  std::string written;
  std::vector<ExplorerOwnerPipe::ShowDone> shows;
  // Must be declared before pipe: members are destroyed in reverse order, and the pipe's
  // destructor still calls the cancel function, which writes to input.
  ScriptedInput input;
  ExplorerOwnerPipe pipe{
      [this] { ++ends; }, [this](std::string_view t) { written += t; },
      [this](ExplorerOwnerPipe::ShowDone done) { shows.push_back(std::move(done)); }};
  Harness() { EXPECT_TRUE(pipe.start(input)); }
};

TEST(OwnerPipeTest, Lines) {
  struct Case {
    std::string bytes;
    int shows;
    bool ends;
  } cases[] = {
      {"{\"type\":\"show\"}\n", 1, false},
      {" { \"type\" : \"show\" } \r\n", 1, false},
      {"{\"type\":\"show\"}\n{\"type\":\"show\"}\n", 2, false},
      {"{\"type\":\"show\"", 0, false},  // not complete yet
      {"\n", 0, true},
      {"{\"type\":\"Show\"}\n", 0, true},
      {"{\"type\":\"show\",\"x\":1}\n", 0, true},
      {"{\"type\":\"show\",\"type\":\"show\"}\n", 0, true},
      {"{\"Type\":\"show\"}\n", 0, true},
      {"[\"show\"]\n", 0, true},
      {"\"show\"\n", 0, true},
      {"{\"type\":\"show\"} x\n", 0, true},
      {"{\"type\":\"sh\xffow\"}\n", 0, true},
      {"{\"type\":\"show\"}\n\n{\"type\":\"show\"}\n", 1, true},
  };
  // In the last case the blank line ends the pipe after one accepted show, so the valid line
  // behind it is not counted.
  for (const auto& c : cases) {
    Harness h;
    h.input.send(c.bytes);
    EXPECT_EQ(h.pipe.pendingShows(), c.shows) << c.bytes;
    // No raise is answered here, so the runner is asked once even when two shows are pending.
    EXPECT_EQ(h.shows.size(), c.shows > 0 ? 1u : 0u) << c.bytes;
    EXPECT_EQ(h.ends, c.ends ? 1 : 0) << c.bytes;
    EXPECT_EQ(h.input.cancelled, c.ends) << c.bytes;
    EXPECT_EQ(h.written, "");
  }
}

TEST(OwnerPipeTest, ShowsRunOneAfterAnotherAndTheNinthUnansweredEnds) {
  Harness h;
  for (int i = 0; i < 8; ++i) h.input.send("{\"type\":\"show\"}\n");
  EXPECT_EQ(h.shows.size(), 1u);  // the chain waits for the first raise
  EXPECT_EQ(h.pipe.pendingShows(), 8);
  EXPECT_EQ(h.ends, 0);
  h.shows[0](base::Ok());
  EXPECT_EQ(h.shows.size(), 2u);
  EXPECT_EQ(h.pipe.pendingShows(), 7);
  // One answer brought the count down to 7, so this line makes 8 and is still accepted; the next
  // makes 9 and ends the pipe.
  h.input.send("{\"type\":\"show\"}\n");
  EXPECT_EQ(h.ends, 0);
  h.input.send("{\"type\":\"show\"}\n");
  EXPECT_EQ(h.ends, 1);
  // After the end, the next raise in the chain never runs.
  h.shows[1](base::Ok());
  EXPECT_EQ(h.shows.size(), 2u);
}

TEST(OwnerPipeTest, AFailedRaiseEnds) {
  Harness h;
  h.input.send("{\"type\":\"show\"}\n{\"type\":\"show\"}\n");
  h.shows[0](base::Fail("no handler"));
  EXPECT_EQ(h.ends, 1);
  // The second show was already queued, but the failure ends the pipe before its turn comes.
  EXPECT_EQ(h.shows.size(), 1u);
}

TEST(OwnerPipeTest, LineLimit) {
  {
    Harness h;
    h.input.send(std::string(65535, 'a'));
    EXPECT_EQ(h.ends, 0);
    h.input.send("b");
    EXPECT_EQ(h.ends, 1);
  }
  {
    Harness h;
    // 65520 spaces and the 15 bytes of the object make exactly 65535; the newline does not count
    // towards the limit.
    h.input.send(std::string(65535 - 15, ' '));
    h.input.send("{\"type\":\"show\"}\n");
    EXPECT_EQ(h.ends, 0);
    EXPECT_EQ(h.shows.size(), 1u);
  }
}

TEST(OwnerPipeTest, EndOfInputReadyAndClose) {
  {
    Harness h;
    h.pipe.ready();
    h.pipe.ready();
    EXPECT_EQ(h.written, "{\"type\":\"ready\"}\n");
    h.input.end();
    EXPECT_EQ(h.ends, 1);
    h.pipe.ready();
    EXPECT_EQ(h.written, "{\"type\":\"ready\"}\n");
    ScriptedInput other;
    EXPECT_TRUE(base::Is(h.pipe.start(other).error(), ErrOwnerPipeStarted));
  }
  {
    Harness h;
    EXPECT_TRUE(base::Is(h.pipe.start(h.input).error(), ErrOwnerPipeStarted));
    h.pipe.close();
    EXPECT_TRUE(h.input.cancelled);
    EXPECT_EQ(h.ends, 0);
    // close() also silences ready(), although it was not sent before.
    h.pipe.ready();
    EXPECT_EQ(h.written, "");
  }
}

}  // namespace
}  // namespace tw_file_explorer
