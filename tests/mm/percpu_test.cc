// The per-CPU allocator over a first chunk built like the image's: the
// start-up sizes and message, the area map (alignment, lost head gaps, small
// tails, merging on free), the reserved area, zeroed copies per CPU, map
// extension, atomic failures, argument checks and the trap on a bad free.
#include <cstring>
#include <set>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/arena.h"
#include "host/standins.h"
#include "mm/mm_machine.h"
#include <varnu/vmalloc.h>

#include <varnu/errno.h>
#include <varnu/irqflags.h>
#include <varnu/percpu.h>
#include <varnu/printk.h>

#include "../../mm/mm_placeholders.h"
#include "../../mm/percpu.h"

namespace varnu {
void vmalloc_reset_for_test();
}

namespace {

using namespace varnu;
using namespace varnu::host;

// The image's static per-CPU size this allocator was laid out for.
constexpr size_t image_static_size = 22608;

// The first chunk is built as start-up builds it: from boot memory, before
// the hand-over to the page allocator, before the slab caches exist.
class Percpu : public testing::Test {
 protected:
  void SetUp() override {
    section = static_cast<char *>(arena_alloc_frames(3));
    for (size_t i = 0; i < image_static_size; i++) section[i] = static_cast<char>(i * 7);
    set_percpu_section(section, image_static_size);
    printk_clear();
    mmtest::boot_options opt;
    opt.per_cpu_pagesets = false;  // the port's per-CPU areas stay in use
    opt.before_handover = [this] {
      rc = pcpu_embed_first_chunk(PERCPU_MODULE_RESERVE, PERCPU_DYNAMIC_RESERVE, 4096, nullptr, pcpu_dfl_fc_alloc,
                                  pcpu_dfl_fc_free);
    };
    mem = std::make_unique<mmtest::memory>(12, std::vector<mmtest::ram_range>{{0, 16u << 20}}, opt);
    ASSERT_EQ(rc, 0);
    // Map extensions need kmalloc.
    mm_placeholders.slab_is_available = [] { return true; };
  }
  void TearDown() override {
    stop_failing_allocations();
    pcpu_reset_for_test();
    vmalloc_reset_for_test();
    rcu_grace_period();
    vmap_tables_reset();
    mm_placeholders.slab_is_available = nullptr;
    mem.reset();
    arena_free_frames(section, 3);
  }

  std::unique_ptr<mmtest::memory> mem;
  int rc = -1;

  // The copy of CPU cpu of a per-CPU pointer.
  static char *copy(void *ptr, unsigned cpu) {
    return static_cast<char *>(pcpu_ptr_to_addr(ptr)) + pcpu_unit_offsets[cpu];
  }
  static int offset_of(void *ptr) {
    return static_cast<int>(static_cast<char *>(pcpu_ptr_to_addr(ptr)) - static_cast<char *>(pcpu_base_addr));
  }

  char *section = nullptr;
};

TEST_F(Percpu, FirstChunkSizes) {
  EXPECT_TRUE(printk_contains("percpu: Embedded 13 pages/cpu @"));
  EXPECT_NE(printk_raw().find(" s22608 r8192 d22448 u53248\n"), std::string::npos) << printk_raw();
  EXPECT_EQ(pcpu_unit_size, 53248);
  EXPECT_EQ(pcpu_unit_pages, 13);
  EXPECT_EQ(pcpu_nr_slots, 15);
  EXPECT_EQ(pcpu_unit_offsets[0], 0u);
  EXPECT_EQ(pcpu_unit_offsets[1], 53248u);
  ASSERT_NE(pcpu_reserved_chunk, nullptr);
  EXPECT_EQ(pcpu_reserved_chunk_limit, 22608 + 8192);
  EXPECT_EQ(pcpu_first_chunk->free_size, 22448);
  EXPECT_EQ(pcpu_reserved_chunk->free_size, 8192);
  // The free dynamic area's pages count as empty populated pages: those it
  // has alone (from 30800 to the unit end, pages 8 to 12).
  EXPECT_EQ(pcpu_nr_empty_pop_pages, 5);
  // Each CPU got a copy of the static data.
  for (unsigned cpu = 0; cpu < 2; cpu++)
    EXPECT_EQ(memcmp(static_cast<char *>(pcpu_base_addr) + pcpu_unit_offsets[cpu], section, image_static_size), 0);
  // The allocation info at debug level.
  EXPECT_TRUE(printk_contains("pcpu-alloc: s22608 r8192 d22448 u53248 alloc=13*4096"));
  EXPECT_TRUE(printk_contains("pcpu-alloc: [0] 0 [0] 1 ") || printk_raw().find("[0] 0 1 ") != std::string::npos)
      << printk_raw();
}

TEST_F(Percpu, ArgumentChecks) {
  struct {
    size_t size, align;
  } bad[] = {{0, 4}, {32769, 4}, {16, 3}, {16, 8192}};
  for (auto &c : bad) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(__alloc_percpu(c.size, c.align), nullptr);
    auto w = take_warning_texts();
    ASSERT_EQ(w.size(), 1u);
    // The size is reported after rounding to 2 bytes.
    EXPECT_NE(w[0].find("illegal size (" + std::to_string((c.size + 1) & ~size_t(1)) + ") or align (" +
                        std::to_string(c.align) + ") for percpu allocation"),
              std::string::npos)
        << w[0];
  }
  // Legal, but larger than any chunk here: an allocation failure, not an
  // argument error.
  printk_clear();
  fail_allocations(0, 1);  // no record for a new chunk
  EXPECT_EQ(__alloc_percpu(32768, 4096), nullptr);
  EXPECT_TRUE(take_warning_texts().empty());
  EXPECT_TRUE(printk_contains("percpu: allocation failed, size=32768 align=4096 atomic=0, failed to allocate new chunk"));
}

TEST_F(Percpu, OneByteTakesTwoAlignedToTwo) {
  int before = pcpu_first_chunk->free_size;
  void *p = __alloc_percpu(1, 1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(offset_of(p) % 2, 0);
  EXPECT_EQ(before - pcpu_first_chunk->free_size, 2);
  void *q = __alloc_percpu(1, 1);
  EXPECT_EQ(offset_of(q), offset_of(p) + 2);
  free_percpu(q);
  free_percpu(p);
  EXPECT_EQ(pcpu_first_chunk->free_size, before);
  EXPECT_EQ(pcpu_first_chunk->map_used, 2);  // merged back into one area
}

TEST_F(Percpu, HeadGapAfterAnAreaInUseIsLost) {
  int before = pcpu_first_chunk->free_size;
  void *a = __alloc_percpu(2, 2);
  ASSERT_EQ(offset_of(a) % 4, 0);
  void *b = __alloc_percpu(4, 4);
  EXPECT_EQ(offset_of(b), offset_of(a) + 4);
  // 2 + 4 handed out, 2 bytes of head gap given to nobody.
  EXPECT_EQ(before - pcpu_first_chunk->free_size, 8);
  free_percpu(b);
  free_percpu(a);
}

TEST_F(Percpu, SmallTailIsHandedOutWhole) {
  void *a = __alloc_percpu(6, 2);
  void *b = __alloc_percpu(2, 2);
  free_percpu(a);
  int before = pcpu_first_chunk->free_size;
  void *c = __alloc_percpu(4, 2);
  EXPECT_EQ(offset_of(c), offset_of(a));
  EXPECT_EQ(before - pcpu_first_chunk->free_size, 6);
  free_percpu(c);
  free_percpu(b);
}

TEST_F(Percpu, EveryCopyStartsZeroed) {
  void *p = __alloc_percpu(64, 8);
  for (unsigned cpu = 0; cpu < 2; cpu++) memset(copy(p, cpu), 0xee, 64);
  free_percpu(p);
  void *q = __alloc_percpu(64, 8);
  EXPECT_EQ(q, p);
  for (unsigned cpu = 0; cpu < 2; cpu++)
    for (int i = 0; i < 64; i++) ASSERT_EQ(copy(q, cpu)[i], 0) << cpu << " " << i;
  free_percpu(q);
}

TEST_F(Percpu, ReservedArea) {
  void *r = __alloc_reserved_percpu(100, 4);
  ASSERT_NE(r, nullptr);
  EXPECT_GE(offset_of(r), 22608);
  EXPECT_LT(offset_of(r), 22608 + 8192);
  EXPECT_EQ(__alloc_reserved_percpu(8192, 4), nullptr);
  EXPECT_TRUE(printk_contains("alloc from reserved chunk failed"));
  free_percpu(r);
  EXPECT_EQ(pcpu_reserved_chunk->free_size, 8192);
}

TEST_F(Percpu, FillTheDynamicAreaAndMergeBack) {
  std::vector<void *> v;
  std::set<int> offsets;
  // 300 areas: the map grows beyond its 128 boot entries.
  for (int i = 0; i < 300; i++) {
    void *p = __alloc_percpu(8 + (i % 5) * 4, 4);
    ASSERT_NE(p, nullptr) << i;
    EXPECT_TRUE(offsets.insert(offset_of(p)).second);
    v.push_back(p);
  }
  EXPECT_GT(pcpu_first_chunk->map_alloc, PCPU_FIRST_MAP_ENTRIES);
  for (size_t i = 0; i < v.size(); i += 2) free_percpu(v[i]);
  for (size_t i = 1; i < v.size(); i += 2) free_percpu(v[i]);
  EXPECT_EQ(pcpu_first_chunk->free_size, 22448);
  EXPECT_EQ(pcpu_first_chunk->map_used, 2);
  EXPECT_EQ(pcpu_first_chunk->contig_hint, 22448);
  EXPECT_EQ(pcpu_chunk_slot(pcpu_first_chunk), 12);  // fls(22448) - 3
}

TEST_F(Percpu, AtomicFailureIsQuietAndFlagged) {
  void *big = __alloc_percpu(20000, 4);
  ASSERT_NE(big, nullptr);
  printk_clear();
  EXPECT_EQ(__alloc_percpu_gfp(4000, 4, GFP_NOWAIT), nullptr);
  EXPECT_TRUE(pcpu_atomic_alloc_failed);
  EXPECT_FALSE(printk_contains("percpu: allocation failed"));
  pcpu_balance_workfn();
  EXPECT_FALSE(pcpu_atomic_alloc_failed);
  free_percpu(big);
}

TEST_F(Percpu, FailureWarningsRunOutAfterTen) {
  // No chunk can be created: every allocation fails.
  for (int i = 0; i < 12; i++) {
    fail_allocations(0, 1);
    EXPECT_EQ(__alloc_percpu(30000, 4), nullptr);
  }
  std::string log = printk_raw();
  size_t n = 0;
  for (size_t at = 0; (at = log.find("percpu: allocation failed", at)) != std::string::npos; at++) n++;
  EXPECT_EQ(n, 10u);
  EXPECT_TRUE(printk_contains("percpu: limit reached, disable warning"));
}

TEST_F(Percpu, FreeingWhatWasNeverHandedOutTraps) {
  void *p = __alloc_percpu(16, 4);
  EXPECT_TRUE(catch_bug([p] { free_percpu(static_cast<char *>(p) + 8); }).has_value());
  local_irq_enable();  // the trap stopped inside the allocator's lock
}

TEST_F(Percpu, UnknownAllocatorOption) {
  char page[] = "page";
  EXPECT_EQ(percpu_alloc_setup(nullptr), -EINVAL);
  percpu_alloc_setup(page);
  EXPECT_TRUE(printk_contains("percpu: unknown allocator page specified"));
}

TEST_F(Percpu, MapsMoveToAllocatedMemoryLate) {
  int *before = pcpu_first_chunk->map;
  void *p = __alloc_percpu(24, 4);
  percpu_init_late();
  EXPECT_NE(pcpu_first_chunk->map, before);
  EXPECT_EQ(memcmp(pcpu_first_chunk->map, before, sizeof(int) * PCPU_FIRST_MAP_ENTRIES), 0);
  free_percpu(p);
}

// Beyond the first chunk: a chunk in the vmalloc window, one range per
// group at the unit offsets, populated on demand for every CPU; each page
// records its chunk, so frees find it; the background work gives entirely
// free chunks (but the first of them) back and keeps populated pages ready.
TEST_F(Percpu, ChunksInTheVmallocWindow) {
  printk_clear();
  void *p = __alloc_percpu(30000, 8);
  ASSERT_NE(p, nullptr) << printk_raw();
  char *c0 = copy(p, 0), *c1 = copy(p, 1);
  EXPECT_TRUE(is_vmalloc_addr(c0));
  EXPECT_EQ(c1 - c0, 53248);  // the units keep the first chunk's offsets
  // Every page of both copies is backed, zeroed, and knows its chunk.
  for (char *c : {c0, c1}) {
    for (unsigned off = 0; off < 30000; off += 4096) {
      page *pg = vmalloc_to_page(c + off);
      ASSERT_NE(pg, nullptr) << off;
      EXPECT_EQ(static_cast<unsigned char>(*static_cast<char *>(vmap_host_address(c + off))), 0);
    }
    EXPECT_EQ(per_cpu_ptr_to_phys(c + 5),
              (static_cast<phys_addr_t>(page_to_pfn(vmalloc_to_page(c))) << 12) + ((reinterpret_cast<uintptr_t>(c) + 5) & 4095));
  }
  pcpu_chunk *chunk = reinterpret_cast<pcpu_chunk *>(vmalloc_to_page(c0)->index);
  ASSERT_NE(chunk, pcpu_first_chunk);
  EXPECT_FALSE(chunk->immutable);
  EXPECT_GE(chunk->nr_populated, 8);  // 30000 bytes at offset 0
  // One too large for what the first chunk has left lands in the same chunk.
  void *q = __alloc_percpu(23000, 4);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(reinterpret_cast<pcpu_chunk *>(vmalloc_to_page(copy(q, 0))->index), chunk);
  free_percpu(q);
  free_percpu(p);
  EXPECT_EQ(chunk->free_size, 53248);
  // The only entirely free chunk stays (with its pages) through the work.
  pcpu_balance_workfn();
  EXPECT_NE(vmalloc_to_page(c0), nullptr);
  // A second entirely free chunk is given back, pages and range.
  void *big1 = __alloc_percpu(30000, 8);
  void *big2 = __alloc_percpu(30000, 8);
  ASSERT_TRUE(big1 && big2);
  char *b2 = copy(big2, 0);
  pcpu_chunk *second = reinterpret_cast<pcpu_chunk *>(vmalloc_to_page(b2)->index);
  EXPECT_NE(second, reinterpret_cast<pcpu_chunk *>(vmalloc_to_page(copy(big1, 0))->index));
  free_percpu(big1);
  free_percpu(big2);
  pcpu_balance_workfn();
  int left = 0;
  for (pcpu_chunk *ch : list_entries(&pcpu_slot[pcpu_nr_slots - 1], pcpu_chunk, list)) {
    (void)ch;
    left++;
  }
  EXPECT_EQ(left, 1);
  // The work keeps at least 4 populated free pages ready.
  EXPECT_GE(pcpu_nr_empty_pop_pages, 4);
}

// A chunk whose pages cannot all be had gives back what it took.
TEST_F(Percpu, ChunkPopulationFailureFreesItsPages) {
  // Fill the first chunk's dynamic area so that the next allocation needs
  // a new chunk.
  void *big = __alloc_percpu(20000, 4);
  ASSERT_NE(big, nullptr);
  vmap_fail_table_allocations(0);  // no page table for the window
  printk_clear();
  EXPECT_EQ(__alloc_percpu(8000, 4), nullptr);
  EXPECT_TRUE(printk_contains("failed to populate")) << printk_raw();
  vmap_fail_table_allocations(-1);
  void *ok = __alloc_percpu(8000, 4);
  EXPECT_NE(ok, nullptr);
  free_percpu(ok);
  free_percpu(big);
}

}  // namespace
