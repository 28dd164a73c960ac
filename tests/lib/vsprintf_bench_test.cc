// make bench: formatted output per call, against the host C library's
// snprintf in the same run (the kernel build here carries the sanitizers,
// so the ratio is what to watch, not the absolute figures).
#include <chrono>
#include <cstdio>

#include <gtest/gtest.h>

#include "host/test.h"

#include <varnu/sprintf.h>

namespace {

// Runs f(i) iterations times between two steady-clock readings and returns the mean nanoseconds
// per call, so the loop's own overhead is counted into every figure.
template <typename F>
double ns_per_call(F f, int iterations) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < iterations; ++i) f(i);
  // Example: 200000 calls over 40 ms give 40000000 / 200000 = 200 ns per call.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  return static_cast<double>(ns.count()) / iterations;
}

// Storing each result to a volatile keeps the compiler from dropping the formatting calls as
// unused.
volatile int sink;

TEST(VsprintfBench, AgainstHostSnprintf) {
  // Both sides get the same count and arguments, so the ratio compares equal work.
  constexpr int n = 200000;
  char buf[128];
  // Each row is timed while it is initialized: ours first, then the host's.
  struct {
    const char *name;
    double ours, host;
  } rows[] = {
      {"decimal %d", ns_per_call([&](int i) { sink = varnu::snprintf(buf, sizeof(buf), "%d", i * 7919); }, n),
       ns_per_call([&](int i) { sink = ::snprintf(buf, sizeof(buf), "%d", i * 7919); }, n)},
      {"64-bit %llu",
       ns_per_call([&](int i) { sink = varnu::snprintf(buf, sizeof(buf), "%llu", 0x123456789abcdefULL * i); }, n),
       ns_per_call([&](int i) { sink = ::snprintf(buf, sizeof(buf), "%llu", 0x123456789abcdefULL * i); }, n)},
      {"hex %08x", ns_per_call([&](int i) { sink = varnu::snprintf(buf, sizeof(buf), "%08x", i); }, n),
       ns_per_call([&](int i) { sink = ::snprintf(buf, sizeof(buf), "%08x", i); }, n)},
      {"log line", ns_per_call([&](int i) { sink = varnu::snprintf(buf, sizeof(buf), "%s: irq %d, status %#x\n", "eth0", i & 63, i); }, n),
       ns_per_call([&](int i) { sink = ::snprintf(buf, sizeof(buf), "%s: irq %d, status %#x\n", "eth0", i & 63, i); }, n)},
  };
  // A ratio above 1 means the kernel's formatting is slower than the host's.
  for (const auto &r : rows)
    printf("bench: vsnprintf %-12s %8.1f ns/call, host %8.1f ns/call, ratio %.2f\n", r.name, r.ours, r.host,
           r.ours / r.host);
  unsigned char ip[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // The host's snprintf has no %pI6c, so this one is timed alone with no ratio.
  double ip6 = ns_per_call([&](int) { sink = varnu::snprintf(buf, sizeof(buf), "%pI6c", ip); }, n);
  printf("bench: vsnprintf %-12s %8.1f ns/call\n", "%pI6c", ip6);
}

}  // namespace
