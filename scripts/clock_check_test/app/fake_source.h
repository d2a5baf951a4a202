#include <chrono>

// Fakes may read the clock.
inline auto FakeNow() { return std::chrono::system_clock::now(); }
