// Loaded into a program that a benchmark runs (LD_PRELOAD): each Argon2 computation the program
// asks of libargon2 appends one line "argon2 TYPE PASSES MEMORY_KIB LANES OUTPUT_BYTES" to the
// file that TW_BENCH_ARGON2_LOG names, and is then computed by libargon2 unchanged. So the
// benchmark counts the stretches a whole command made, with their parameters, without a counter
// in the program itself.
#include <argon2.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

extern "C" int argon2_ctx(argon2_context* context, argon2_type type) {
  using Real = int (*)(argon2_context*, argon2_type);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "argon2_ctx"));
  const char* log = std::getenv("TW_BENCH_ARGON2_LOG");
  if (log != nullptr && *log != '\0' && context != nullptr) {
    char line[96];
    const int n =
        std::snprintf(line, sizeof line, "argon2 %d %u %u %u %u\n", static_cast<int>(type),
                      context->t_cost, context->m_cost, context->lanes, context->outlen);
    const int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      if (n > 0) (void)!::write(fd, line, static_cast<size_t>(n));
      ::close(fd);
    }
  }
  return real != nullptr ? real(context, type) : ARGON2_MISSING_ARGS;
}
