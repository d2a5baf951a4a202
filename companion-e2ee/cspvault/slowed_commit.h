#ifndef COMPANION_E2EE_CSPVAULT_SLOWED_COMMIT_H_
#define COMPANION_E2EE_CSPVAULT_SLOWED_COMMIT_H_

namespace cspvault {

// A regression made on purpose, for the benchmarks to show that they see one: while on, Commit
// seals and copies each record it puts twice and keeps one copy. Only the benchmark build
// (TW_BENCH) has it; no other build carries the switch or its branch.
void SlowCommitForBenchmark(bool on);

}  // namespace cspvault

#endif  // COMPANION_E2EE_CSPVAULT_SLOWED_COMMIT_H_
