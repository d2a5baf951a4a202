#include <time.h>

// The wrapper of the platform clock reads it.
long Now() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return ts.tv_sec;
}
