// make bench: order-0 allocation and free through the per-CPU lists, and
// order-3 allocation and free through the buddy lists, per pair, against
// the host C library's malloc/free of the same sizes measured in the same
// run (same flags and sanitizers; only the ratios mean something).  The
// guest-instruction figures of the same pairs come from the test image.
// Prints "bench:" lines; never fails on time.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/standins.h"
#include "mm/mm_machine.h"

namespace {

using namespace varnu;
using clock_type = std::chrono::steady_clock;

constexpr int N = 20000;
constexpr int ROUNDS = 3;

template <typename F>
double best_ns(F run) {
  double best = 1e30;
  for (int r = 0; r < ROUNDS; r++) {
    auto t0 = clock_type::now();
    run();
    auto t1 = clock_type::now();
    best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / N);
  }
  return best;
}

TEST(PageAllocBench, AllocFreePairs) {
  mmtest::memory mem(13, {{0, 32u << 20}});
  zone *z = mem.normal();
  // The per-CPU lists of a 64 MiB zone: high 18, batch 3.
  unsigned long managed = z->managed_pages;
  z->managed_pages = 16384;
  pageset_set_high_and_batch(z, this_cpu_ptr(z->pageset));
  z->managed_pages = managed;

  static volatile unsigned long sink;
  double order0 = best_ns([] {
    for (int i = 0; i < N; i++) {
      page *p = alloc_pages(GFP_KERNEL, 0);
      sink = reinterpret_cast<unsigned long>(p);
      __free_pages(p, 0);
    }
  });
  double order3 = best_ns([] {
    for (int i = 0; i < N; i++) {
      page *p = alloc_pages(GFP_KERNEL, 3);
      sink = reinterpret_cast<unsigned long>(p);
      __free_pages(p, 3);
    }
  });
  // A burst that overflows the per-CPU list: batches go back and forth.
  double burst = best_ns([] {
    page *held[32];
    for (int i = 0; i < N / 32; i++) {
      for (auto &p : held) p = alloc_pages(GFP_KERNEL, 0);
      for (auto &p : held) __free_pages(p, 0);
    }
  }) * 32;
  double malloc4k = best_ns([] {
    for (int i = 0; i < N; i++) {
      void *p = std::malloc(4096);
      sink = reinterpret_cast<unsigned long>(p);
      std::free(p);
    }
  });
  double malloc32k = best_ns([] {
    for (int i = 0; i < N; i++) {
      void *p = std::malloc(32768);
      sink = reinterpret_cast<unsigned long>(p);
      std::free(p);
    }
  });
  std::printf("bench: page alloc+free order 0 (per-CPU list) %.0f ns/pair, host malloc(4096)+free %.0f ns/pair, "
              "ratio %.2f\n",
              order0, malloc4k, order0 / malloc4k);
  std::printf("bench: page alloc+free order 3 (buddy lists) %.0f ns/pair, host malloc(32768)+free %.0f ns/pair, "
              "ratio %.2f\n",
              order3, malloc32k, order3 / malloc32k);
  std::printf("bench: page alloc+free order 0, bursts of 32 (batch refills and returns) %.0f ns/pair\n", burst / 32);
  drain_local_pages(nullptr);
}

}  // namespace
