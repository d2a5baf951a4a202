/*
 * Checks the stream helpers against readers whose behaviour is fixed in advance. ScriptedReader
 * replays a queue of results, including odd combinations of count and error, so that ReadFull can
 * be driven into its different endings; SpanReader is then read directly in small chunks and
 * through ReadFull.
 */
#include "base/io.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

namespace base {
namespace {

// Hands out scripted results, one per call.
class ScriptedReader : public Reader {
 public:
  explicit ScriptedReader(std::deque<IoResult> script, Bytes data)
      : script_(std::move(script)), data_(std::move(data)) {}
  IoResult Read(MutableByteSpan out) override {
    if (script_.empty()) return {0, ErrEOF};
    IoResult r = script_.front();
    script_.pop_front();
    // Copies no more than `out` holds but returns the scripted count unchanged, so a script can
    // claim more than was asked for.
    for (int64_t i = 0; i < r.count && i < static_cast<int64_t>(out.size()); ++i) {
      out[i] = data_[pos_++];
    }
    return r;
  }

 private:
  std::deque<IoResult> script_;
  Bytes data_;
  size_t pos_ = 0;
};

TEST(IoTest, ReadFullClassifiesTheEnd) {
  Bytes buf(4);
  ScriptedReader at_end({}, {});
  EXPECT_TRUE(Is(*ReadFull(at_end, buf).err, ErrEOF));

  ScriptedReader partial({{2, std::nullopt}, {0, ErrEOF}}, {1, 2});
  IoResult r = ReadFull(partial, buf);
  EXPECT_EQ(r.count, 2);
  EXPECT_TRUE(Is(*r.err, ErrUnexpectedEOF));

  // 1 + 0 + 3 bytes fill the buffer, so the ErrEOF that comes with the last piece is dropped.
  ScriptedReader pieces({{1, std::nullopt}, {0, std::nullopt}, {3, ErrEOF}}, {1, 2, 3, 4});
  r = ReadFull(pieces, buf);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(buf, (Bytes{1, 2, 3, 4}));

  std::deque<IoResult> idle(200, IoResult{0, std::nullopt});
  ScriptedReader stuck(idle, {});
  EXPECT_TRUE(Is(*ReadFull(stuck, buf).err, ErrNoProgress));

  // Claims 9 bytes for a buffer of 4.
  ScriptedReader liar({{9, std::nullopt}}, Bytes(9));
  EXPECT_TRUE(Is(*ReadFull(liar, buf).err, ErrNoProgress));
}

TEST(IoTest, SpanReaderHandsOutChunksThenTheEnd) {
  const Bytes data = {1, 2, 3, 4, 5};
  SpanReader reader(data, 2);
  Bytes out(4);
  std::vector<int64_t> counts;
  Bytes got;
  while (true) {
    IoResult r = reader.Read(out);
    if (r.err) {
      EXPECT_TRUE(Is(*r.err, ErrEOF));
      EXPECT_EQ(r.count, 0);
      break;
    }
    counts.push_back(r.count);
    got.insert(got.end(), out.begin(), out.begin() + r.count);
  }
  EXPECT_EQ(counts, (std::vector<int64_t>{2, 2, 1}));
  EXPECT_EQ(got, data);
  EXPECT_EQ(reader.consumed(), 5u);
  // An empty read is no read, not the end, even when nothing is left.
  EXPECT_FALSE(reader.Read({}).err);

  SpanReader whole(data);
  EXPECT_FALSE(ReadFull(whole, out).err);
  EXPECT_EQ(out, (Bytes{1, 2, 3, 4}));
  // One byte of the five is left, so the buffer fills partly before the end.
  EXPECT_TRUE(Is(*ReadFull(whole, out).err, ErrUnexpectedEOF));
}

}  // namespace
}  // namespace base
