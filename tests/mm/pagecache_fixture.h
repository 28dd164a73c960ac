// A page-cache file without a filesystem: a booted memory picture, the
// page wait table and the workingset's shadow-node list, and one mapping
// whose host inode has a size, a block size and a superblock with a
// backing device a test tunes (readahead window, optimal I/O size).  The
// mapping's operations count their calls.  Header-only test code.
#pragma once

#include <cstring>
#include <memory>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"
#include "host/machine.h"
#include "host/standins.h"
#include "mm/mm_machine.h"

#include <varnu/err.h>
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/fs_placeholders.h>
#include <varnu/list_lru.h>
#include <varnu/page_placeholder.h>
#include <varnu/pagemap.h>
#include <varnu/radix-tree.h>
#include <varnu/sched.h>
#include <varnu/shrinker.h>
#include <varnu/swap.h>

namespace varnu::test {

class pagecache_radix_env : public testing::Environment {
 public:
  void SetUp() override { radix_tree_init(); }
};

struct pagecache_calls {
  std::vector<unsigned long> readpage;   // offsets read one by one
  std::vector<unsigned> readpages;       // batch sizes
  std::vector<unsigned long> launder;    // offsets laundered
};

class PageCacheFile : public testing::Test {
 public:
  static inline PageCacheFile *self = nullptr;
  pagecache_calls calls;
  std::unique_ptr<mmtest::memory> mem;
  backing_dev_info bdi{};
  super_block sb{};
  inode host{};
  address_space &m = host.i_data;
  address_space_operations aops{};
  file filp{};
  // A current task for paths that test for signals (not under the
  // scheduler harness, whose boot task must stay current).
  task_struct task{};
  task_struct *saved_task = nullptr;
  bool own_task = false;
  void become_current() {
    saved_task = host::boot_head(0)->task;
    host::boot_head(0)->task = &task;
    task.stack = host::boot_head(0);
    own_task = true;
  }

  // readpage: the page becomes uptodate, filled with its offset's low byte.
  static int fill_page(file *, page *p) {
    self->calls.readpage.push_back(p->index);
    ::memset(page_address(p), static_cast<int>(p->index & 0xFF), PAGE_SIZE);
    SetPageUptodate(p);
    unlock_page(p);
    return 0;
  }
  static int fill_page_data(void *, page *p) { return fill_page(nullptr, p); }
  static int readpages_through_filler(file *, address_space *mapping, list_link *pages, unsigned nr) {
    self->calls.readpages.push_back(nr);
    return read_cache_pages(mapping, pages, fill_page_data, nullptr);
  }

  void SetUp() override {
    self = this;
    mem = std::make_unique<mmtest::memory>(13, std::vector<mmtest::ram_range>{{0, 32u << 20}});
    pagecache_init();
    ASSERT_EQ(workingset_init(), 0);
    bdi.name = "test";
    bdi.ra_pages = 32;
    sb.s_bdi = &bdi;
    sb.s_maxbytes = 0x7FFFFFFFFFFLL;
    host.i_sb = &sb;
    host.i_mode = S_IFREG | 0644;
    host.i_blkbits = PAGE_SHIFT;
    host.i_mapping = &m;
    m.host = &host;
    INIT_RADIX_TREE(&m.page_tree, GFP_ATOMIC);
    spin_lock_init(&m.tree_lock);
    init_rwsem(&m.i_mmap_rwsem);
    list_init(&m.private_list);
    m.gfp_mask = GFP_KERNEL;
    aops.readpage = fill_page;
    m.a_ops = &aops;
    filp.f_mapping = &m;
    filp.f_inode = &host;
    filp.f_mode = FMODE_READ;
  }
  void TearDown() override {
    if (own_task) host::boot_head(0)->task = saved_task;
    // Whatever is left is truncated away (locks of the test released).
    for (int cpu = 0; cpu < NR_CPUS; cpu++) lru_add_drain_cpu(cpu);
    truncate_inode_pages(&m, 0);
    EXPECT_EQ(m.nrpages, 0u);
    EXPECT_EQ(m.nrexceptional, 0u);
    for (int cpu = 0; cpu < NR_CPUS; cpu++) lru_add_drain_cpu(cpu);
    EXPECT_EQ(list_lru_count(workingset_shadow_nodes()), 0u);
    unregister_shrinker(workingset_shadow_shrinker_ptr());
    list_lru_destroy(workingset_shadow_nodes());
    for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) radix_tree_cpu_dead(cpu);
    host::rcu_grace_period();
    mem.reset();
    self = nullptr;
  }

  void set_size(loff_t size) { host.i_size = size; }
  // A new uptodate page at offset holding `fill`, unlocked; the cache
  // holds the only reference.
  page *cached(unsigned long offset, int fill = 0xAA) {
    page *p = alloc_page(GFP_KERNEL);
    EXPECT_EQ(add_to_page_cache_lru(p, &m, offset, GFP_KERNEL), 0);
    ::memset(page_address(p), fill, PAGE_SIZE);
    SetPageUptodate(p);
    unlock_page(p);
    put_page(p);
    lru_add_drain();
    return p;
  }
  void store_shadow(unsigned long offset, void *shadow) {
    spin_lock_irq(&m.tree_lock);
    EXPECT_EQ(radix_tree_insert(&m.page_tree, offset, shadow), 0);
    m.nrexceptional++;
    spin_unlock_irq(&m.tree_lock);
  }
  static void *shadow_entry(unsigned v) { return reinterpret_cast<void *>(static_cast<uintptr_t>(v) << 18 | 2); }
  // The offsets of the cached pages, in order.
  std::vector<unsigned long> offsets() {
    std::vector<unsigned long> out;
    page *pages[16];
    unsigned long idx[16];
    unsigned long start = 0;
    for (;;) {
      unsigned n = find_get_entries(&m, start, 16, pages, idx);
      if (!n) break;
      for (unsigned i = 0; i < n; i++) {
        if (!radix_tree_exceptional_entry(pages[i])) {
          out.push_back(idx[i]);
          put_page(pages[i]);
        }
      }
      start = idx[n - 1] + 1;
    }
    return out;
  }
  // The offsets that carry the readahead mark.
  std::vector<unsigned long> marked() {
    std::vector<unsigned long> out;
    for (unsigned long o : offsets()) {
      page *p = find_get_page(&m, o);
      if (PageReadahead(p)) out.push_back(o);
      put_page(p);
    }
    return out;
  }
};

}  // namespace varnu::test
