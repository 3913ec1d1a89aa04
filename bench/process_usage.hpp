// CPU time (every thread) and page faults of this process so far, for benchmarks
// that report them per operation.
#pragma once

#include <sys/resource.h>

namespace mc::bench {

struct Usage {
  double cpu_ms;
  long faults;
};

inline Usage usage() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return {ms(u.ru_utime) + ms(u.ru_stime), u.ru_minflt + u.ru_majflt};
}

}  // namespace mc::bench
