// make bench: kmalloc/kfree pairs of 32, 256 and 4096 bytes on the hot
// per-CPU path (the object comes from and goes back to this CPU's array),
// and a burst that goes through refills and flushes, against the host C
// library's malloc/free of the same sizes in the same run (same flags and
// sanitizers; only the ratios mean something).  The guest-instruction
// figures need the allocator running in the image, which waits for the
// page allocator's and the per-CPU allocator's start-up there.
// Prints "bench:" lines; never fails on time.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/standins.h"
#include "mm/mm_machine.h"

#include <varnu/slab.h>

#include "../../mm/slab.h"

namespace {

using namespace varnu;
using clock_type = std::chrono::steady_clock;

constexpr int N = 20000;
constexpr int ROUNDS = 3;

template <typename F>
double best_ns(F run, int per = N) {
  double best = 1e30;
  for (int r = 0; r < ROUNDS; r++) {
    auto t0 = clock_type::now();
    run();
    auto t1 = clock_type::now();
    best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / per);
  }
  return best;
}

TEST(SlabBench, KmallocKfreePairs) {
  mmtest::memory mem(13, {{0, 32u << 20}});
  kmem_cache_init();
  kmem_cache_init_late();
  for (size_t size : {32u, 256u, 4096u}) {
    double slab = best_ns([size] {
      for (int i = 0; i < N; i++) kfree(__kmalloc(size, GFP_KERNEL));
    });
    double host = best_ns([size] {
      for (int i = 0; i < N; i++) {
        void *volatile p = std::malloc(size);
        std::free(p);
      }
    });
    std::printf("bench: kmalloc+kfree %zu bytes (per-CPU array) %.0f ns/pair, host malloc+free %.0f ns/pair, "
                "ratio %.2f\n", size, slab, host, slab / host);
  }
  std::vector<void *> held(1000);
  double burst = best_ns(
      [&] {
        for (int r = 0; r < N / 1000; r++) {
          for (void *&p : held) p = __kmalloc(256, GFP_KERNEL);
          for (void *p : held) kfree(p);
        }
      },
      N);
  double host_burst = best_ns(
      [&] {
        for (int r = 0; r < N / 1000; r++) {
          for (void *&p : held) p = std::malloc(256);
          for (void *p : held) std::free(p);
        }
      },
      N);
  std::printf("bench: kmalloc+kfree 256 bytes, bursts of 1000 (refills, flushes, slab growth) %.0f ns/pair, "
              "host %.0f ns/pair\n", burst, host_burst);
  slab_reset_for_test();
}

}  // namespace
