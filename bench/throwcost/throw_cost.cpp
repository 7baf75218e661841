// What a throw costs with and without the exception reporter's throw recorder: the same program
// is built twice, once with app/reporter/throw_trace.cpp linked in. Each thread throws and
// catches a std::runtime_error through `depth` frames, as a worker does on a lock conflict.
//   throw_cost [--threads T] [--depth D] [--throws N]
// Prints: threads=T depth=D cpu_ns_per_throw=X (the process's CPU time over all throws: a shared,
// busy machine changes it less than wall time)
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

[[gnu::noipa]] int descend(int depth) {
  if (depth == 0) throw std::runtime_error("Lock time out.");
  return descend(depth - 1) + 1;
}

void throwAndCatch(int depth, long throws) {
  for (long i = 0; i < throws; ++i) {
    try {
      descend(depth);
    } catch (const std::runtime_error&) {
    }
  }
}

double cpuNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

}  // namespace

int main(int argc, char** argv) {
  int threads = 1, depth = 20;
  long throws = 100000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--threads") == 0)
      threads = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--depth") == 0)
      depth = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--throws") == 0)
      throws = std::atol(argv[i + 1]);
  }
  throwAndCatch(depth, 1000);  // warm-up: the unwinder's caches
  const double start = cpuNanos();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(throwAndCatch, depth, throws);
  for (auto& t : pool) t.join();
  const double ns = cpuNanos() - start;
  std::printf("threads=%d depth=%d cpu_ns_per_throw=%.0f\n", threads, depth,
              ns / (static_cast<double>(throws) * threads));
  return 0;
}
