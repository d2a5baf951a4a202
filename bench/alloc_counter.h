#ifndef BENCH_ALLOC_COUNTER_H_
#define BENCH_ALLOC_COUNTER_H_

#include <cstdint>

namespace bench {

// Heap allocations made by this process so far, for the allocations-per-operation counters.
uint64_t Allocations();

}  // namespace bench

#endif  // BENCH_ALLOC_COUNTER_H_
