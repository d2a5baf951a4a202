#include <chrono>

// Benchmarks measure real time.
auto kStart = std::chrono::high_resolution_clock::now();
