#include "stream-tools/cmd/control/attached_control.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

namespace control {
namespace {

TEST(AttachedControlTest, CommandsWaitForTheReadyLineAndStopAtClose) {
  base::StringWriter out;
  attachedControl writer(out);
  const std::string settings = R"({"action":"settings","codec":"vp9"})";
  ASSERT_TRUE(writer.EmitCommand(settings));
  EXPECT_EQ(writer.Write(base::AsBytes("{\"audioVolume\":40}\n")).count, 19);
  EXPECT_EQ(out.Text(), "") << "commands before the ready line are dropped without error";

  ASSERT_TRUE(writer.EmitReady());
  auto written = writer.Write(base::AsBytes(" {\"audioVolume\":40}\n"));
  EXPECT_FALSE(written.err);
  EXPECT_EQ(written.count, 20);
  ASSERT_TRUE(writer.EmitCommand(settings));
  EXPECT_EQ(
      out.Text(),
      "{\"type\":\"ready\"}\n"
      "{\"type\":\"command\",\"payload\":{\"action\":\"control\",\"control\":{\"audioVolume\":"
      "40}}}\n"
      "{\"type\":\"command\",\"payload\":{\"action\":\"settings\",\"codec\":\"vp9\"}}\n");

  const size_t before_close = out.Text().size();
  ASSERT_TRUE(writer.Close());
  auto after = writer.EmitCommand(settings);
  ASSERT_FALSE(after);
  EXPECT_TRUE(base::Is(after.error(), ErrClosedPipe));
  auto line = writer.Write(base::AsBytes("{\"clipboard\":true}\n"));
  ASSERT_TRUE(line.err);
  EXPECT_TRUE(base::Is(*line.err, ErrClosedPipe));
  EXPECT_EQ(line.count, 0);
  EXPECT_EQ(out.Text().size(), before_close) << "nothing more is written";
}

TEST(AttachedControlTest, RefusesBadControlLinesAndOverlongMessages) {
  base::StringWriter out;
  attachedControl writer(out);
  ASSERT_TRUE(writer.EmitReady());
  for (std::string bad : {std::string(), std::string("\n"), std::string("{\"a\":}\n"),
                          std::string("{} {}\n"), std::string(kMaxLine + 1, ' ')}) {
    auto written = writer.Write(base::AsBytes(bad));
    ASSERT_TRUE(written.err);
    EXPECT_TRUE(base::Is(*written.err, ErrInvalidCommand));
    EXPECT_EQ(written.count, 0);
  }
  const std::string big = R"({"name":")" + std::string(kMaxLine, 'x') + R"("})";
  auto st = writer.EmitCommand(big);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrInvalidMessage));
  EXPECT_EQ(out.Text(), "{\"type\":\"ready\"}\n");
}

// Feeds `input` through a pipe, as the link program would, and reads it as the window does.
struct ReadOutcome {
  base::Status status;
  int shows = 0;
  std::vector<message> records;
};

ReadOutcome ReadThroughPipe(const std::string& input) {
  signal(SIGPIPE, SIG_IGN);
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  std::thread owner([fd = fds[1], &input] {
    base::FdWriter w(fd);
    w.Write(base::AsBytes(input));
    close(fd);
  });
  ReadOutcome outcome;
  base::FdReader reader(fds[0]);
  outcome.status = readAttached(
      reader, [&] { ++outcome.shows; },
      [&](message m) { outcome.records.push_back(std::move(m)); });
  close(fds[0]);  // a writer still blocked on a refused long line gets its failure
  owner.join();
  return outcome;
}

const std::string kSnapshot =
    R"({"type":"state","payload":{"type":"snapshot","name":"Produkt · aktiv","codec":"vp9",)"
    R"("targetFps":30,"targetMbps":18,"bufferMs":40,"videoGeneration":2,"videoActive":true,)"
    R"("icePolicy":"direct"}})";

TEST(ReadAttachedTest, ReadsTheLinesOfTheLinkProgram) {
  auto outcome = ReadThroughPipe(
      kSnapshot + "\n{\"type\":\"show\"}\n" +
      R"({"type":"state","payload":{"type":"stats","fps":29.9,"frames":12,"extra":[1]}})" + "\n" +
      R"({"payload":{"type":"buffer","bufferMs":60},"type":"state"})");
  ASSERT_TRUE(outcome.status) << outcome.status.error().Message();
  EXPECT_EQ(outcome.shows, 1);
  ASSERT_EQ(outcome.records.size(), 3u);
  EXPECT_EQ(outcome.records[0].type, "snapshot");
  EXPECT_EQ(outcome.records[0].icePolicy, "direct");
  EXPECT_EQ(outcome.records[0].videoGeneration, 2u);
  EXPECT_EQ(outcome.records[0].videoActive, true);
  EXPECT_EQ(outcome.records[1].frames, 12u);
  EXPECT_EQ(outcome.records[2].bufferMs, 60) << "the last line may lack its newline";
}

TEST(ReadAttachedTest, EveryMalformedLineEndsTheReading) {
  struct Case {
    std::string line;
    const base::Error* error;
  };
  const Case cases[] = {
      {R"({"type":"show","payload":{}})", &ErrInvalidShow},
      {R"({"type":"show","payload":null})", &ErrInvalidShow},
      {"", &ErrInvalidInput},
      {R"({"type":"show"}{"type":"show"})", &ErrInvalidInput},
      {R"({"type":"state","payload":{"type":"stats"},"generation":1})", &ErrInvalidInput},
      {R"({"type":7})", &ErrInvalidInput},
      {R"(["show"])", &ErrInvalidInput},
      {R"({"type":"state","payload":{"type":""}})", &ErrInvalidState},
      {R"({"type":"state","payload":{"name":"x"}})", &ErrInvalidState},
      {R"({"type":"state","payload":{"type":"stats","frames":-1}})", &ErrInvalidState},
      {R"({"type":"state","payload":"stats"})", &ErrInvalidState},
      {R"({"type":"state"})", &ErrInvalidState},
      {R"({"type":"command","payload":{}})", &ErrUnsupportedInput},
      {R"({"type":""})", &ErrUnsupportedInput},
      {R"({})", &ErrUnsupportedInput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto outcome = ReadThroughPipe(kSnapshot + "\n" + c.line + "\n{\"type\":\"show\"}\n");
    ASSERT_FALSE(outcome.status);
    EXPECT_TRUE(base::Is(outcome.status.error(), *c.error)) << outcome.status.error().Message();
    EXPECT_EQ(outcome.records.size(), 1u);
    EXPECT_EQ(outcome.shows, 0) << "nothing after the refused line is read";
  }
}

TEST(ReadAttachedTest, ALineHoldsAtMost65536BytesWithItsNewline) {
  std::string head = R"({"type":"show")";
  std::string fits = head + std::string(kMaxLine - 1 - head.size() - 1, ' ') + "}";
  ASSERT_EQ(fits.size(), 65535u);
  auto read = ReadThroughPipe(fits + "\n" + fits + "\n");
  ASSERT_TRUE(read.status) << read.status.error().Message();
  EXPECT_EQ(read.shows, 2);

  auto refused = ReadThroughPipe(fits + "\n" + " " + fits + "\n{\"type\":\"show\"}\n");
  ASSERT_FALSE(refused.status);
  EXPECT_TRUE(base::Is(refused.status.error(), ErrLineTooLong));
  EXPECT_EQ(refused.shows, 1);
}

TEST(ReadAttachedTest, AReadFailureIsReturnedAsItCame) {
  static const base::Error& kBroken = base::Sentinel("pipe broke");
  struct Failing : base::Reader {
    base::IoResult Read(base::MutableByteSpan out) override {
      if (!sent) {
        sent = true;
        std::string line = "{\"type\":\"show\"}\n{\"type\"";
        std::copy(line.begin(), line.end(), out.begin());
        return {static_cast<int64_t>(line.size()), std::nullopt};
      }
      return {0, kBroken};
    }
    bool sent = false;
  } failing;
  int shows = 0;
  auto st = readAttached(
      failing, [&] { ++shows; }, [](message) {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().SameAs(kBroken));
  EXPECT_EQ(shows, 1);
}

}  // namespace
}  // namespace control
