/*
 * Measures the speed and the heap allocations of encoding a record, decoding it and reading a
 * frame, all from memory. Each benchmark builds its input first, then notes the allocation count,
 * runs its loop and hands the noted count to a shared helper that reports the average.
 */
#include <benchmark/benchmark.h>

#include "bench/alloc_counter.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/cspwire/frame.h"
#include "companion-e2ee/cspwire/test_records.h"

namespace {

using cspwire::testing::JoinIntentBody;

// `before` must be read after the set-up, or its allocations are spread over the iterations: 3000
// more over 1000 iterations reports 3.
void SetAllocationsPerOp(benchmark::State& state, uint64_t before) {
  state.counters["allocs_per_op"] = benchmark::Counter(
      static_cast<double>(bench::Allocations() - before) / static_cast<double>(state.iterations()));
}

// A join intent body of about 1 KiB: the typical size of a protocol record.
void BM_UnmarshalExact1KiB(benchmark::State& state) {
  const base::Bytes wire = *cspwire::MarshalExact(cspwire::testing::SampleJoinIntent());
  JoinIntentBody record;
  const uint64_t before = bench::Allocations();
  for (auto _ : state) {
    auto st = cspwire::UnmarshalExact(wire, record);
    benchmark::DoNotOptimize(st);
  }
  SetAllocationsPerOp(state, before);
  state.counters["record_bytes"] = static_cast<double>(wire.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_UnmarshalExact1KiB);

void BM_MarshalExact1KiB(benchmark::State& state) {
  const JoinIntentBody record = cspwire::testing::SampleJoinIntent();
  // Taken from the encoded result, since the record's encoded size is not known beforehand.
  size_t size = 0;
  const uint64_t before = bench::Allocations();
  for (auto _ : state) {
    auto bytes = cspwire::MarshalExact(record);
    size = bytes->size();
    benchmark::DoNotOptimize(bytes);
  }
  SetAllocationsPerOp(state, before);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_MarshalExact1KiB);

// Replays one encoded frame over and over.
class RepeatReader : public base::Reader {
 public:
  // The frame must not be empty: Read takes a remainder by its size.
  explicit RepeatReader(base::Bytes frame) : frame_(std::move(frame)) {}
  base::IoResult Read(base::MutableByteSpan out) override {
    // A read stops at the frame's end, so it can return fewer bytes than asked; the next starts
    // again at the front. Of 10 bytes with `pos_` at 8, a read of 4 gives 2 and resets `pos_` to
    // 0.
    size_t n = std::min(out.size(), frame_.size() - pos_);
    std::copy_n(frame_.begin() + pos_, n, out.begin());
    pos_ = (pos_ + n) % frame_.size();
    return {static_cast<int64_t>(n), std::nullopt};
  }

 private:
  base::Bytes frame_;
  size_t pos_ = 0;
};

void BM_ReadExpectedFrame64KiB(benchmark::State& state) {
  RepeatReader reader(*cspwire::EncodeFrame(0x36, base::Bytes(65536, 0x5A)));
  const uint64_t before = bench::Allocations();
  for (auto _ : state) {
    auto frame = cspwire::ReadExpectedFrame(&reader, 0x36);
    benchmark::DoNotOptimize(frame);
  }
  SetAllocationsPerOp(state, before);
  // The payload and the 5 bytes that framing adds to it.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (65536 + 5)));
}
BENCHMARK(BM_ReadExpectedFrame64KiB);

}  // namespace
