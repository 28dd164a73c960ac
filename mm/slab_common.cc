// The registry of slab caches: creation with its checks, the alignment
// rule and merging of compatible caches, destruction, the kmalloc size
// classes, krealloc and friends, and the /proc/slabinfo text and tuning.
#include <mips/page.h>
#include <varnu/bug.h>
#include <varnu/diagnostics.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/init.h>
#include <varnu/proc_fs.h>
#include <varnu/seq_file.h>
#include <varnu/gfp.h>
#include <varnu/mm.h>
#include <varnu/panic.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/sprintf.h>
#include <varnu/sscanf.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>

#include "slab.h"

namespace varnu {

// Zero-initialised, so the allocator starts at DOWN; create_kmalloc_caches raises it to UP, which
// slab_is_available tests.
u32 slab_state;
list_link slab_caches = LIST_LINK_INIT(slab_caches);
kmem_cache *kmem_cache_cachep;
int slab_nomerge;
kmem_cache *kmalloc_caches[KMALLOC_SHIFT_HIGH + 1];
DEFINE_MUTEX(slab_mutex);

// Class index for sizes 1 to 192, by (size - 1) / 8; start-up rewrites it.
u8 size_index[24] = {3, 4, 5, 5, 6, 6, 6, 6, 1, 1, 1, 1, 7, 7, 7, 7, 2, 2, 2, 2, 2, 2, 2, 2};

// Names and sizes of the kmalloc classes by class number. create_kmalloc_caches reads rows
// KMALLOC_SHIFT_LOW to KMALLOC_SHIFT_HIGH, where row i holds 2^i bytes (row 7 is 128, row 22 is
// 4194304); row 0 is empty.
const kmalloc_info_row kmalloc_info[27] = {
    {nullptr, 0},
    {"kmalloc-96", 96},
    {"kmalloc-192", 192},
    {"kmalloc-8", 8},
    {"kmalloc-16", 16},
    {"kmalloc-32", 32},
    {"kmalloc-64", 64},
    {"kmalloc-node", 128},
    {"kmalloc-256", 256},
    {"kmalloc-512", 512},
    {"kmalloc-1024", 1024},
    {"kmalloc-2048", 2048},
    {"kmalloc-4096", 4096},
    {"kmalloc-8192", 8192},
    {"kmalloc-16384", 16384},
    {"kmalloc-32768", 32768},
    {"kmalloc-65536", 65536},
    {"kmalloc-131072", 131072},
    {"kmalloc-262144", 262144},
    {"kmalloc-524288", 524288},
    {"kmalloc-1048576", 1048576},
    {"kmalloc-2097152", 2097152},
    {"kmalloc-4194304", 4194304},
    {"kmalloc-8388608", 8388608},
    {"kmalloc-16777216", 16777216},
    {"kmalloc-33554432", 33554432},
    {"kmalloc-67108864", 67108864},
};


namespace {

// PLACEHOLDERs for get_online_cpus / put_online_cpus (the CPU hot-plug
// issue): no CPU comes or goes while caches are created here.
void get_online_cpus() {}
void put_online_cpus() {}

// A cache can't take in a new request when merging is off globally, when it has any
// SLAB_NEVER_MERGE bit, when it is not a root cache or has a constructor, or when its refcount is
// negative, as create_boot_cache leaves it.
bool slab_unmergeable(kmem_cache *s) {
  if (slab_nomerge || (s->flags & SLAB_NEVER_MERGE)) return true;
  if (!s->memcg_params.is_root_cache) return true;
  if (s->ctor) return true;
  if (s->refcount < 0) return true;
  return false;
}

// Allocates a zeroed descriptor from kmem_cache_cachep, fills the fields the caller chose and lets
// __kmem_cache_create finish the layout. On failure the descriptor goes back and *err holds the
// code (-ENOMEM if the descriptor itself could not be had). The name is stored without copying, so
// the caller frees it on failure.
kmem_cache *create_cache(const char *name, size_t object_size, size_t size, size_t align, unsigned long flags,
                         void (*ctor)(void *), int *err) {
  auto *s = static_cast<kmem_cache *>(kmem_cache_zalloc(kmem_cache_cachep, GFP_KERNEL));
  if (!s) {
    *err = -ENOMEM;
    return nullptr;
  }
  s->name = name;
  s->object_size = static_cast<int>(object_size);
  s->size = static_cast<u32>(size);
  s->align = static_cast<int>(align);
  s->ctor = ctor;
  s->memcg_params.is_root_cache = true;
  list_init(&s->memcg_params.list);
  *err = __kmem_cache_create(s, flags);
  if (*err) {
    kmem_cache_free(kmem_cache_cachep, s);
    return nullptr;
  }
  // The reference and registry entry come only after a successful core create, so find_mergeable
  // never sees a half-built cache; list_add puts it at the head, which is why the registry runs
  // newest to oldest.
  s->refcount = 1;
  list_add(&s->list, &slab_caches);
  return s;
}

// Undoes create_cache in order: the core's part, then the name (duplicated with kstrdup_const in
// kmem_cache_create), then the descriptor.
void release_cache(kmem_cache *s) {
  __kmem_cache_release(s);
  kfree_const(s->name);
  kmem_cache_free(kmem_cache_cachep, s);
}

}  // namespace

bool slab_is_available() { return slab_state >= UP; }

int slab_nomerge_setup(char *) {
  slab_nomerge = 1;
  return 1;
}

// The result is at least 8 and a multiple of 4. With SLAB_LINE_ALIGN, align 0 and size 20, ralign
// halves from 64 to 32 and stops since 20 > 16, giving 32. Without the flag, align 0 becomes 8 and
// align 10 rounds up to 12.
unsigned long calculate_alignment(unsigned long flags, unsigned long align, unsigned long size) {
  if (flags & SLAB_LINE_ALIGN) {
    unsigned long ralign = SLAB_CACHE_LINE;
    while (size <= ralign / 2) ralign /= 2;
    if (ralign > align) align = ralign;
  }
  if (align < 8) align = 8;
  return (align + 3) & ~3UL;
}

// Size is rounded to 4 and then to the computed alignment before any comparison. Example: size 30,
// align 0, no flags gives size 32 with align 8; a cache of size 32 and align 8 matches, one of
// size 40 does not, since its slack is 8 bytes.
kmem_cache *find_mergeable(size_t size, size_t align, unsigned long flags, const char *, void (*ctor)(void *)) {
  if (slab_nomerge || (flags & SLAB_NEVER_MERGE) || ctor) return nullptr;
  size = (size + 3) & ~size_t(3);
  align = calculate_alignment(flags, align, size);
  size = (size + align - 1) & ~(align - 1);
  // Oldest first: the list runs newest to oldest.
  for (kmem_cache *s : list_entries_reverse(&slab_caches, kmem_cache, list)) {
    if (slab_unmergeable(s)) continue;
    if (size > s->size) continue;
    if ((flags & SLAB_MERGE_SAME) != (s->flags & SLAB_MERGE_SAME)) continue;
    if (s->size & (align - 1)) continue;
    // At most 3 bytes of slack per object are accepted.
    if (s->size - size >= 4) continue;
    // The cache's alignment must be at least the one asked for and a multiple of it.
    if (static_cast<size_t>(s->align) < align || s->align % align) continue;
    return s;
  }
  return nullptr;
}

// On a match the cache gains a reference, so every kmem_cache_create that lands here needs its own
// kmem_cache_destroy; object_size grows to the largest size any alias asked for, which
// kmem_cache_size then reports.
kmem_cache *__kmem_cache_alias(const char *name, size_t size, size_t align, unsigned long flags,
                               void (*ctor)(void *)) {
  kmem_cache *s = find_mergeable(size, align, flags, name, ctor);
  if (s) {
    s->refcount++;
    if (static_cast<size_t>(s->object_size) < size) s->object_size = static_cast<int>(size);
  }
  return s;
}

kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align, unsigned long flags,
                              void (*ctor)(void *)) {
  kmem_cache *s = nullptr;
  int err = 0;
  get_online_cpus();
  mutex_lock(&slab_mutex);
  // Any flag outside SLAB_CREATE_MASK fails the call with -EINVAL; the rest are narrowed to the
  // ones that act, so requests that differ only in ignored bits can still merge.
  if (flags & ~SLAB_CREATE_MASK) {
    err = -EINVAL;
  } else {
    flags &= SLAB_EFFECTIVE_MASK;
    s = __kmem_cache_alias(name, size, align, flags, ctor);
    if (!s) {
      const char *cache_name = kstrdup_const(name, GFP_KERNEL);
      if (!cache_name) {
        err = -ENOMEM;
      } else {
        // The slot size passed to create_cache equals the object size here; the core may enlarge
        // the slot.
        align = calculate_alignment(flags, align, size);
        s = create_cache(cache_name, size, size, align, flags, ctor, &err);
        if (!s) kfree_const(cache_name);
      }
    }
  }
  mutex_unlock(&slab_mutex);
  put_online_cpus();
  // Errors are reported after the mutex is dropped; with SLAB_FAIL_PANIC the kernel stops instead
  // of returning nullptr.
  if (err) {
    if (flags & SLAB_FAIL_PANIC) panic("kmem_cache_create: Failed to create slab '%s'. Error %d\n", name, err);
    printk(KERN_WARNING "kmem_cache_create(%s) failed with error %d\n", name, err);
    dump_stack();
    return nullptr;
  }
  return s;
}

// Nullptr is ignored. Each call drops one reference, and only the last one shuts the cache down.
void kmem_cache_destroy(kmem_cache *s) {
  if (!s) return;
  get_online_cpus();
  mutex_lock(&slab_mutex);
  s->refcount--;
  if (s->refcount) {
    mutex_unlock(&slab_mutex);
    put_online_cpus();
    return;
  }
  bool release = false, need_rcu_barrier = false;
  // A nonzero result means objects remain; the cache then stays registered and nothing is freed.
  if (__kmem_cache_shutdown(s) == 0) {
    list_del(&s->list);
    release = true;
    if (s->flags & SLAB_RCU_FREE_PAGES) need_rcu_barrier = true;
  } else {
    printk(KERN_ERR "kmem_cache_destroy %s: Slab cache still has objects\n", s->name);
    dump_stack();
  }
  mutex_unlock(&slab_mutex);
  put_online_cpus();
  // Outside the mutex, rcu_barrier waits for RCU callbacks already queued before the descriptor is
  // released.
  if (need_rcu_barrier) rcu_barrier();
  if (release) release_cache(s);
}

int kmem_cache_shrink(kmem_cache *s) {
  get_online_cpus();
  int ret = __kmem_cache_shrink(s);
  put_online_cpus();
  return ret;
}

unsigned int kmem_cache_size(kmem_cache *s) { return static_cast<unsigned int>(s->object_size); }

// Size 0 gives ZERO_SIZE_PTR cast to a cache pointer, which callers must test before use. Anything
// above KMALLOC_MAX_SIZE gives nullptr, with a one-time warning unless __GFP_NOWARN is set.
kmem_cache *kmalloc_slab(size_t size, gfp_t flags) {
  if (unlikely(size > KMALLOC_MAX_SIZE)) {
    if (!(flags & __GFP_NOWARN)) WARN_ON_ONCE(1);
    return nullptr;
  }
  if (!size) return static_cast<kmem_cache *>(ZERO_SIZE_PTR);
  unsigned int index;
  // Up to 192 bytes the table picks the class; above that the class is the bit length of size - 1.
  // Size 300 gives 299, whose top bit is bit 8, so index 9, the 512-byte class; 512 itself also
  // gives 9.
  if (size <= 192)
    index = size_index[(size - 1) / 8];
  else
    index = 32 - __builtin_clz(static_cast<u32>(size - 1));
  return kmalloc_caches[index];
}

void *kmalloc_order(size_t, gfp_t flags, unsigned int order) {
  page *p = alloc_pages(flags | __GFP_COMP, order);
  return p ? page_address(p) : nullptr;
}

// The whole usable size from ksize is cleared, which can exceed what was requested; nullptr and
// ZERO_SIZE_PTR are ignored.
void kzfree(const void *p) {
  if (unlikely(ZERO_OR_NULL_PTR(p))) return;
  memset(const_cast<void *>(p), 0, ksize(p));
  kfree(p);
}

namespace {
// The old block is kept when its usable size already fits new_size; otherwise a new block is taken
// and ks bytes copied. Nothing is freed here, and with p nullptr (ks 0) this is a plain
// allocation.
void *krealloc_common(const void *p, size_t new_size, gfp_t flags) {
  size_t ks = p == nullptr ? 0 : ksize(p);
  if (ks >= new_size) return const_cast<void *>(p);
  void *ret = __kmalloc_track_caller(new_size, flags, reinterpret_cast<unsigned long>(__builtin_return_address(0)));
  if (ret && p) memcpy(ret, p, ks);
  return ret;
}
}  // namespace

// Never frees p: a zero size gives ZERO_SIZE_PTR and p stays valid.
void *__krealloc(const void *p, size_t new_size, gfp_t flags) {
  if (unlikely(!new_size)) return ZERO_SIZE_PTR;
  return krealloc_common(p, new_size, flags);
}

void *krealloc(const void *p, size_t new_size, gfp_t flags) {
  if (unlikely(!new_size)) {
    kfree(p);
    return ZERO_SIZE_PTR;
  }
  // ZERO_SIZE_PTR and smaller addresses go in as nullptr so ksize is never asked about them; kfree
  // below ignores them as well.
  void *ret = krealloc_common(ZERO_OR_NULL_PTR(p) ? nullptr : p, new_size, flags);
  // The old block goes only when a new one was made; if allocation failed p stays valid, and when
  // it fit in place p equals ret.
  if (ret && p != ret) kfree(p);
  return ret;
}

// --- Start-up ----------------------------------------------------------------

void create_boot_cache(kmem_cache *s, const char *name, size_t size, unsigned long flags) {
  s->name = name;
  s->size = static_cast<u32>(size);
  s->object_size = static_cast<int>(size);
  // The size classes are 128-byte aligned; the halved cache line is
  // smaller, so 128 stays.
  s->align = 128;
  s->memcg_params.is_root_cache = true;
  list_init(&s->memcg_params.list);
  int err = __kmem_cache_create(s, flags);
  if (err) panic("Creation of kmalloc slab %s size=%zu failed. Reason %d\n", name, size, err);
  // A negative refcount makes slab_unmergeable reject the cache; create_kmalloc_cache then sets it
  // to 1 after listing it.
  s->refcount = -1;
}

kmem_cache *create_kmalloc_cache(const char *name, size_t size, unsigned long flags) {
  auto *s = static_cast<kmem_cache *>(kmem_cache_zalloc(kmem_cache_cachep, GFP_NOWAIT));
  if (!s) panic("Out of memory when creating slab %s\n", name);
  create_boot_cache(s, name, size, flags);
  list_add(&s->list, &slab_caches);
  s->refcount = 1;
  return s;
}

void setup_kmalloc_cache_index_table() {
  for (unsigned int i = 0; i < 15; i++) size_index[i] = KMALLOC_SHIFT_LOW;
  for (unsigned int i = 8; i < 12; i++) size_index[i] = KMALLOC_SHIFT_LOW;
  for (unsigned int i = 16; i < 24; i++) size_index[i] = KMALLOC_SHIFT_LOW + 1;
}

// Creates each class from 2^7 to 2^22 bytes that is still unset, so a class made earlier in
// start-up is kept, then marks the allocator UP.
void create_kmalloc_caches(unsigned long flags) {
  for (unsigned int i = KMALLOC_SHIFT_LOW; i <= KMALLOC_SHIFT_HIGH; i++)
    if (!kmalloc_caches[i]) kmalloc_caches[i] = create_kmalloc_cache(kmalloc_info[i].name, kmalloc_info[i].size, flags);
  slab_state = UP;
}

// --- /proc/slabinfo ----------------------------------------------------------

namespace {

// len counts every byte formatted, even past size, so it ends as the full length the text needs.
struct text_buf {
  char *buf;
  size_t size, len;
};

void __printf(2, 3) put(text_buf *t, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // With no room left vsnprintf gets a null buffer and size 0 and only counts, so later calls
  // still add to len.
  size_t room = t->len < t->size ? t->size - t->len : 0;
  int n = vsnprintf(room ? t->buf + t->len : nullptr, room, fmt, ap);
  va_end(ap);
  t->len += static_cast<size_t>(n);
}

}  // namespace

// The text the file shows and the write it takes; slab_proc_init registers
// the file.
size_t slabinfo_text(char *buf, size_t size) {
  // buf is terminated before the first put, so even a text that never fits leaves a valid string.
  text_buf t{buf, size, 0};
  if (size) buf[0] = '\0';
  mutex_lock(&slab_mutex);
  put(&t, "slabinfo - version: 2.1\n");
  put(&t, "# name            <active_objs> <num_objs> <objsize> <objperslab> <pagesperslab>");
  put(&t, " : tunables <limit> <batchcount> <sharedfactor>");
  put(&t, " : slabdata <active_slabs> <num_slabs> <sharedavail>");
  put(&t, "\n");
  for (kmem_cache *s : list_entries(&slab_caches, kmem_cache, list)) {
    // Only root caches get a line; it shows the slot size s->size and pages per slab as 1 <<
    // cache_order.
    if (!s->memcg_params.is_root_cache) continue;
    slabinfo sinfo{};
    get_slabinfo(s, &sinfo);
    put(&t, "%-17s %6lu %6lu %6u %4u %4d", s->name, sinfo.active_objs, sinfo.num_objs, s->size,
        sinfo.objects_per_slab, 1 << sinfo.cache_order);
    put(&t, " : tunables %4u %4u %4u", sinfo.limit, sinfo.batchcount, sinfo.shared);
    put(&t, " : slabdata %6lu %6lu %6lu", sinfo.active_slabs, sinfo.num_slabs, sinfo.shared_avail);
    put(&t, "\n");
  }
  mutex_unlock(&slab_mutex);
  return t.len;
}

// Input is "name limit batchcount shared" in at most 128 bytes, for example "kmalloc-256 120 60
// 8"; the name ends at the first space. An unknown name gives -EINVAL, while a known name with
// out-of-range numbers changes nothing and still returns count.
long slabinfo_write(const char *ubuf, size_t count) {
  constexpr size_t MAX_SLABINFO_WRITE = 128;
  char kbuf[MAX_SLABINFO_WRITE + 1];
  if (count > MAX_SLABINFO_WRITE) return -EINVAL;
  if (copy_from_user(kbuf, reinterpret_cast<const char __user *>(ubuf), count)) return -EFAULT;
  kbuf[count] = '\0';
  char *tmp = strchr(kbuf, ' ');
  if (!tmp) return -EINVAL;
  *tmp = '\0';
  tmp++;
  int limit, batchcount, shared;
  if (sscanf(tmp, " %d %d %d", &limit, &batchcount, &shared) != 3) return -EINVAL;
  long res = -EINVAL;
  mutex_lock(&slab_mutex);
  for (kmem_cache *s : list_entries(&slab_caches, kmem_cache, list)) {
    if (strcmp(s->name, kbuf) != 0) continue;
    if (limit < 1 || batchcount < 1 || batchcount > limit || shared < 0) {
      res = 0;
    } else {
      res = do_tune_cpucache(s, limit, batchcount, shared, GFP_KERNEL);
    }
    break;
  }
  mutex_unlock(&slab_mutex);
  // Success from do_tune_cpucache becomes the byte count a write must return; a negative error
  // passes through.
  if (res >= 0) res = static_cast<long>(count);
  return res;
}

// /proc/slabinfo (mode 0600): the text through a single-record sequential
// file (a text larger than the buffer is made again in a doubled one), and
// the tuning write.
namespace {
// Formats straight into the seq_file buffer after its contents; setting count to size is how an
// overflow is signalled.
int slabinfo_show(seq_file *m, void *) {
  size_t room = m->size - m->count;
  size_t n = slabinfo_text(m->buf + m->count, room);
  m->count = n < room ? m->count + n : m->size;
  return 0;
}
int slabinfo_open(inode *, file *f) { return single_open(f, slabinfo_show, nullptr); }
ssize_t slabinfo_write_file(file *, const char __user *buf, size_t count, loff_t *) {
  return slabinfo_write(reinterpret_cast<const char *>(buf), count);
}
const file_operations proc_slabinfo_operations = {
    .llseek = seq_lseek, .read = seq_read, .write = slabinfo_write_file, .open = slabinfo_open,
    .release = single_release};
int slab_proc_init() {
  proc_create("slabinfo", 0600, nullptr, &proc_slabinfo_operations);
  return 0;
}
}  // namespace
device_initcall(slab_proc_init);

}  // namespace varnu

namespace varnu {

void slab_core_reset_for_test();

// Registry head, kmalloc_caches and kmem_cache_cachep are cleared without freeing their
// descriptors, and slab_state drops to DOWN so start-up can run again.
void slab_reset_for_test() {
  // Must equal the initial size_index, since setup_kmalloc_cache_index_table overwrites the live
  // table.
  static const u8 size_index_at_load[24] = {3, 4, 5, 5, 6, 6, 6, 6, 1, 1, 1, 1, 7, 7, 7, 7, 2, 2, 2, 2, 2, 2, 2, 2};
  slab_core_reset_for_test();
  list_init(&slab_caches);
  for (kmem_cache *&c : kmalloc_caches) c = nullptr;
  memcpy(size_index, size_index_at_load, sizeof size_index);
  kmem_cache_cachep = nullptr;
  slab_nomerge = 0;
  slab_state = DOWN;
}

}  // namespace varnu
