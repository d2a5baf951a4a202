#ifndef BENCH_SCRATCH_FOLDER_H_
#define BENCH_SCRATCH_FOLDER_H_

#include <cstdlib>
#include <string>

namespace benchscratch {

// The folder below which benchmarks make their files: TMPDIR, else /tmp. The run's context names
// its file system.
inline std::string Folder() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

}  // namespace benchscratch

#endif  // BENCH_SCRATCH_FOLDER_H_
