/*
 * Runs LineReader over fixed inputs delivered in pieces of several sizes, and expects the same
 * lines and the same kind of ending for each size.
 */
#include "streaming-worker/worker/line_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace worker {
namespace {

struct Outcome {
  std::vector<std::string> lines;
  bool too_long = false;
};

Outcome ReadAll(const std::string& input, size_t chunk) {
  base::SpanReader reader(
      base::ByteSpan(reinterpret_cast<const uint8_t*>(input.data()), input.size()), chunk);
  LineReader lines(reader);
  Outcome out;
  for (;;) {
    auto line = lines.Next();
    if (!line.has_value()) {
      out.too_long = base::Is(line.error(), ErrLineTooLong);
      EXPECT_TRUE(out.too_long || base::Is(line.error(), base::ErrEOF));
      return out;
    }
    // Copied, because the view does not outlive the next call.
    out.lines.emplace_back(*line);
  }
}

TEST(WorkerLineReader, SplitsWithinTheBoundWhateverThePipeDelivers) {
  // With its "\n" this line fills the 65536-byte buffer exactly; one more byte before the end,
  // "\r" or "y", makes it too long.
  const std::string longest(LineReader::kMaxLine, 'x');
  struct Case {
    std::string input;
    std::vector<std::string> lines;
    bool too_long;
  } cases[] = {
      {"", {}, false},
      {"a\nb\r\n\n", {"a", "b", ""}, false},
      {"a\r\rb\n", {"a\r\rb"}, false},
      {"last without end", {"last without end"}, false},
      {"x\r", {"x"}, false},
      {longest + "\n" + "after\n", {longest, "after"}, false},
      {longest + "\r\n", {}, true},  // the "\r" counts until the line end
      {"ok\n" + longest + "y\n", {"ok"}, true},
      {"ok\n" + longest + "y", {"ok"}, true},
      {longest, {longest}, false},
  };
  for (const Case& c : cases) {
    // Pieces of one byte split each "\r\n", and 5000 is more than the 4096 bytes the buffer takes
    // at first.
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{5000}, SIZE_MAX}) {
      SCOPED_TRACE(c.input.substr(0, 20) + " in chunks of " + std::to_string(chunk));
      Outcome out = ReadAll(c.input, chunk);
      EXPECT_EQ(out.lines, c.lines);
      EXPECT_EQ(out.too_long, c.too_long);
    }
  }
}

}  // namespace
}  // namespace worker
