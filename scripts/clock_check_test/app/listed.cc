#include <chrono>

// Mentions of std::chrono::steady_clock::now() in comments and "time(nullptr)" in strings are
// not reads.
/* Nor is system_clock::now() in a block
   comment that goes on: gettimeofday(&tv, nullptr) */
const char* kHelp = "steady_clock::now() is not read here";

long Elapsed() {
    const auto started = std::chrono::steady_clock::now();
  return started.time_since_epoch().count();
}
