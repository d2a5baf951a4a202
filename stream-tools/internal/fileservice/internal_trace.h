#ifndef STREAM_TOOLS_INTERNAL_FILESERVICE_INTERNAL_TRACE_H_
#define STREAM_TOOLS_INTERNAL_FILESERVICE_INTERNAL_TRACE_H_

// The development trace of the shares and their gateways, which a developer reads beside the
// gateway's own log: one line on standard error behind the local date and time.
#include <cstdio>
#include <ctime>
#include <string>

#include "streaming-worker/continuous/wall_clock.h"

namespace fileservice::detail {

inline void TraceLine(const std::string& text) {
  const std::time_t now = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::system_clock::duration>(continuous::SystemWallClock().Now()));
  struct tm local;
  char stamp[32] = "";
  if (localtime_r(&now, &local) != nullptr) {
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  }
  std::fprintf(stderr, "%s %s\n", stamp, text.c_str());
}

}  // namespace fileservice::detail

#endif  // STREAM_TOOLS_INTERNAL_FILESERVICE_INTERNAL_TRACE_H_
