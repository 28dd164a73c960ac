// make bench: vmalloc+vfree of 64 KiB (mapping, page allocation, the lazy
// unmap and, averaged in, the purges it triggers) against the host C
// library's malloc/free of the same size in the same run (same flags and
// sanitizers; only the ratio means something).  On the host the window's
// page tables are the port's (each mapped page is a host mapping), so the
// figure overstates the mapping cost; the guest-instruction figure of the
// same pair comes from the test image.  Prints a "bench:" line; never
// fails on time.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/standins.h"
#include "mm_machine.h"

#include <varnu/radix-tree.h>
#include <varnu/slab.h>
#include <varnu/vmalloc.h>

#include "../../mm/slab.h"

namespace varnu {
void vmalloc_reset_for_test();
}

namespace {

using namespace varnu;
using clock_type = std::chrono::steady_clock;

constexpr int N = 500;
constexpr int ROUNDS = 3;
constexpr unsigned long SIZE = 64 * 1024;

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

TEST(VmallocBench, VmallocVfree64KiB) {
  mmtest::memory mem(13, {{0, 32u << 20}});
  kmem_cache_init();
  kmem_cache_init_late();
  radix_tree_init();
  vmalloc_init();
  bool ok = true;
  double vm = best_ns([&ok] {
    for (int i = 0; i < N; i++) {
      void *p = vmalloc(SIZE);
      ok = ok && p != nullptr;
      vfree(p);
    }
  });
  double host = best_ns([] {
    for (int i = 0; i < N; i++) {
      void *volatile p = std::malloc(SIZE);
      std::free(p);
    }
  });
  EXPECT_TRUE(ok);
  std::printf("bench: vmalloc+vfree 64 KiB %.0f ns/pair, host malloc+free %.0f ns/pair, ratio %.2f\n", vm, host,
              vm / host);
  vmalloc_reset_for_test();
  host::rcu_grace_period();
  host::vmap_tables_reset();
  slab_reset_for_test();
}

}  // namespace
