#include <chrono>

// Tests may read the clock.
auto kStart = std::chrono::steady_clock::now();
