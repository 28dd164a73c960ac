// The slab allocator's records and the interface between the allocator
// core (slab.cc), the cache registry and size classes (slab_common.cc) and
// their tests.
#pragma once

#include <varnu/gfp.h>
#include <varnu/list.h>
#include <varnu/math.h>
#include <varnu/mutex.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>

namespace varnu {

struct page;

// A local list head, empty.
#define LIST_LINK(name) ::varnu::list_link name = LIST_LINK_INIT(name)

// A stack of free objects: one per CPU and cache, and one shared per node.
struct slab_array {
  u32 avail;       // valid entries 0 .. avail-1; the top is the newest
  u32 limit;       // capacity
  u32 batchcount;  // objects moved at once
  u32 touched;     // an allocation took from it since the reaper's last look
  void *entry[];   // `limit` object pointers
};
static_assert(sizeof(slab_array) == 16);

// The marker stored as the batch count of a shared array (never read).
constexpr u32 SHARED_ARRAY_BATCH_MARKER = 0xBAADF00D;

// The per-node part of a cache (one node here).
struct kmem_cache_node {
  spinlock list_lock;
  list_link slabs_partial;
  list_link slabs_full;
  list_link slabs_free;
  unsigned long total_slabs;
  unsigned long free_slabs;
  unsigned long free_objects;  // objects free in the slabs themselves
  u32 free_limit;
  u32 colour_next;
  slab_array *shared;
  void **alien;  // always none
  unsigned long next_reap;
  int free_touched;
};

// The cache descriptor.
struct kmem_cache {
  slab_array *cpu_cache;  // per-CPU reference
  u32 batchcount;
  u32 limit;
  u32 shared;
  u32 size;  // slot size
  reciprocal_value_t reciprocal_buffer_size;
  u32 flags;
  u32 num;
  u32 gfporder;
  gfp_t allocflags;
  u32 colour;
  u32 colour_off;
  kmem_cache *freelist_cache;
  u32 freelist_size;
  void (*ctor)(void *obj);
  const char *name;
  list_link list;
  int refcount;
  int object_size;
  int align;
  struct {
    bool is_root_cache;
    list_link list;
    union {
      void *memcg_caches;
      struct {
        void *memcg;
        kmem_cache *root_cache;
      };
    };
  } memcg_params;
  kmem_cache_node *node[1];
};

// The two layout bits kept in a cache's flags.
constexpr u32 CFLGS_OBJFREELIST_SLAB = 0x40000000;  // freelist in a free object
constexpr u32 CFLGS_OFF_SLAB = 0x80000000;          // freelist from another cache

// Every creation flag a caller may pass.
constexpr unsigned long SLAB_CREATE_MASK = SLAB_CHECK_FREES | SLAB_GUARD_ZONES | SLAB_FILL_PATTERN |
                                           SLAB_LINE_ALIGN | SLAB_DMA_PAGES | SLAB_RECORD_OWNER |
                                           SLAB_RECLAIMABLE | SLAB_FAIL_PANIC | SLAB_RCU_FREE_PAGES |
                                           SLAB_SPREAD_PAGES | SLAB_TRACE_OPS | SLAB_NO_LEAK_SCAN |
                                           SLAB_CGROUP_ACCOUNT;
// The creation flags that have an effect here.
constexpr unsigned long SLAB_EFFECTIVE_MASK = SLAB_LINE_ALIGN | SLAB_DMA_PAGES | SLAB_RECLAIMABLE |
                                              SLAB_FAIL_PANIC | SLAB_RCU_FREE_PAGES | SLAB_SPREAD_PAGES |
                                              SLAB_NO_LEAK_SCAN | SLAB_CGROUP_ACCOUNT;
// Flags that keep a cache from ever being merged.
constexpr unsigned long SLAB_NEVER_MERGE = 0x00A90C00;
// Flags two caches must agree in to be merged.
constexpr unsigned long SLAB_MERGE_SAME = 0x04024000;

constexpr unsigned int SLAB_CACHE_LINE = 64;
constexpr unsigned int SLAB_MAX_ORDER_LIMIT = 10;
constexpr unsigned int SLAB_OBJ_MAX_NUM = 255;
constexpr unsigned int SLAB_OBJ_MIN_SIZE = 16;
constexpr unsigned int BOOT_CPUCACHE_ENTRIES = 1;
constexpr unsigned int REAPTIMEOUT_AC = 2000;    // jiffies between reaper passes
constexpr unsigned int REAPTIMEOUT_NODE = 4000;  // jiffies between node passes

// How far start-up has brought the allocator.
enum slab_state_t : u32 {
  DOWN = 0,     // nothing yet
  PARTIAL = 1,  // "kmem_cache" exists
  PARTIAL_NODE = 2,  // the 128-byte class exists
  UP = 3,       // every size class exists
  FULL = 4,     // final array sizes, tuning allowed
};
extern u32 slab_state;

// The registry (slab_common.cc).
extern list_link slab_caches;
// The cache "kmem_cache" that every other descriptor comes from (named
// apart from the type so that the type stays usable everywhere).
extern kmem_cache *kmem_cache_cachep;
extern int slab_nomerge;
constexpr unsigned int KMALLOC_SHIFT_LOW = 7;
constexpr unsigned int KMALLOC_SHIFT_HIGH = 22;
constexpr unsigned long KMALLOC_MAX_SIZE = 1UL << KMALLOC_SHIFT_HIGH;
extern kmem_cache *kmalloc_caches[KMALLOC_SHIFT_HIGH + 1];
extern u8 size_index[24];
struct kmalloc_info_row {
  const char *name;
  unsigned long size;
};
extern const kmalloc_info_row kmalloc_info[27];

// The zero-size marker: __kmalloc of 0 bytes returns it; kfree ignores
// every address up to and including it.
#define ZERO_SIZE_PTR (reinterpret_cast<void *>(16))
__always_inline bool ZERO_OR_NULL_PTR(const void *p) { return reinterpret_cast<unsigned long>(p) <= 16; }

// Serialises the cache registry, tuning and the reaper.
extern mutex slab_mutex;

// The allocator core offered to the registry and tuning (slab_mutex held).
int __kmem_cache_create(kmem_cache *cachep, unsigned long flags);
int __kmem_cache_shrink(kmem_cache *cachep);
int __kmem_cache_shutdown(kmem_cache *cachep);
void __kmem_cache_release(kmem_cache *cachep);
unsigned long kmem_cache_flags(unsigned long object_size, unsigned long flags, const char *name,
                               void (*ctor)(void *));
kmem_cache *__kmem_cache_alias(const char *name, size_t size, size_t align, unsigned long flags,
                               void (*ctor)(void *));
kmem_cache *find_mergeable(size_t size, size_t align, unsigned long flags, const char *name,
                           void (*ctor)(void *));
unsigned long calculate_alignment(unsigned long flags, unsigned long align, unsigned long size);

struct slabinfo {
  unsigned long active_objs;
  unsigned long num_objs;
  unsigned long active_slabs;
  unsigned long num_slabs;
  unsigned long shared_avail;
  unsigned int limit;
  unsigned int batchcount;
  unsigned int shared;
  unsigned int objects_per_slab;
  unsigned int cache_order;
};
void get_slabinfo(kmem_cache *s, slabinfo *sinfo);

// Tuning, reaping and start-up (slab.cc).
int enable_cpucache(kmem_cache *cachep, gfp_t gfp);
int do_tune_cpucache(kmem_cache *cachep, int limit, int batchcount, int shared, gfp_t gfp);
void cache_reap_cpu();
int slab_prepare_cpu(unsigned int cpu);
int slab_dead_cpu(unsigned int cpu);
extern int slab_max_order;
extern bool slab_max_order_set;
extern int use_alien_caches;
void create_boot_cache(kmem_cache *s, const char *name, size_t size, unsigned long flags);
kmem_cache *create_kmalloc_cache(const char *name, size_t size, unsigned long flags);
void setup_kmalloc_cache_index_table();
void create_kmalloc_caches(unsigned long flags);
int slab_nomerge_setup(char *str);
int slab_max_order_setup(char *str);
int noaliencache_setup(char *str);

// The descriptor of the cache "kmem_cache" before any allocator exists.
extern kmem_cache kmem_cache_boot;

// /proc/slabinfo: the text (header and one line per root cache) written
// into buf (at most size bytes, always terminated); the length it needs.
size_t slabinfo_text(char *buf, size_t size);
// A write of `count` bytes from user memory: the byte count or an error.
long slabinfo_write(const char *ubuf, size_t count);

// The slab of an object and its fields in the head page descriptor.
page *virt_to_slab(const void *obj);
kmem_cache *slab_cache_of(const void *obj);

// Tests: forgets every cache and puts the allocator back to its state at
// load; the per-CPU arrays are freed, the slabs go with the memory picture.
void slab_reset_for_test();

}  // namespace varnu
