// The futex table at boot: its size from the possible CPUs, its boot line,
// empty buckets, and the compare-and-exchange probe.
#include <cstdio>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/machine.h"
#include "host/standins.h"
#include "mm/mm_machine.h"

#include <varnu/bootmem.h>
#include <varnu/cpumask.h>
#include <varnu/futex.h>

namespace {

using namespace varnu;

TEST(FutexInit, TableOfTwoCpus) {
  host::machine m(1);
  mmtest::memory mem(13, {{0, 32u << 20}});
  cpumask saved = __cpu_possible_mask;
  __cpu_possible_mask = cpumask{{3}};
  host::printk_clear();
  ASSERT_EQ(futex_init(), 0);
  __cpu_possible_mask = saved;
  EXPECT_EQ(__futex_data.hashsize, 512u) << "256 per possible CPU";
  EXPECT_TRUE(host::printk_contains("futex hash table entries: 512 (order: 3, 32768 bytes)\n")) << host::printk_raw();
  EXPECT_EQ(futex_cmpxchg_enabled, 1u) << "the probe at user address 0 faulted";
  for (unsigned long i = 0; i < __futex_data.hashsize; i++) {
    futex_bucket &b = __futex_data.queues[i];
    ASSERT_EQ(atomic_read(&b.waiters), 0);
    ASSERT_TRUE(plist_empty(&b.chain));
    ASSERT_EQ(reinterpret_cast<uintptr_t>(&b) % 64, 0u) << "one cache line each";
  }
  // A key hashes into the table by its three words.
  futex_key a{0x10000, reinterpret_cast<void *>(0x1000), 8}, b = a;
  b.offset = 12;
  EXPECT_EQ(hash_futex(&a), hash_futex(&a));
  EXPECT_GE(hash_futex(&a), __futex_data.queues);
  EXPECT_LT(hash_futex(&a), __futex_data.queues + 512);
  EXPECT_FALSE(match_futex(&a, &b));
  free_pages_exact(__futex_data.queues, 512 * sizeof(futex_bucket));
  __futex_data = {};
  futex_cmpxchg_enabled = 0;
}

}  // namespace
