// Host port: kernel memory allocation.
// PLACEHOLDER for the allocators not built yet: the slab allocator and its
// kmalloc size classes (__kmalloc, kfree, krealloc, kmem_cache_*), the page
// allocator (__get_free_pages, free_pages) and vmalloc.  The slab, page
// allocator and vmalloc issues replace this file; until then it hands out
// page-arena memory with AddressSanitizer red zones around every block, a
// quarantine before reuse, failure injection and an account of what is
// still allocated, which the port's test listener checks after every test.
#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>
#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#else
// Without AddressSanitizer the poison and unpoison calls do nothing but still evaluate their
// arguments, so the code below builds either way.
#define ASAN_POISON_MEMORY_REGION(a, n) ((void)(a), (void)(n))
#define ASAN_UNPOISON_MEMORY_REGION(a, n) ((void)(a), (void)(n))
#endif

#include "host/arena.h"
#include "host/machine.h"
#include "host/standins.h"

#include "host/test.h"

#include <varnu/errno.h>
#include <varnu/gfp.h>
#include <varnu/slab.h>
#include <mips/sections.h>
#include <varnu/vmalloc.h>

namespace varnu::host {

// A cache of the stand-in (standin_cache pointers of the stand-in point here).
struct standin_cache {
  std::string name;
  // The object size every allocation from this cache gets; align has already been raised by
  // standin_cache_create to at least 16, or 64 with SLAB_LINE_ALIGN.
  size_t size;
  size_t align;
  unsigned long flags;
  // Runs only on objects not taken back from free_objects, so a reused object keeps whatever state
  // its last user left.
  void (*ctor)(void *);
  // Objects handed out and not yet freed; standin_cache_destroy reports a failure when this is not
  // zero.
  unsigned long live = 0;
  std::deque<void *> free_objects;  // constructed, waiting for reuse
};

}  // namespace varnu::host

namespace varnu::host {

extern unsigned long percpu_live;
bool alloc_should_fail(gfp_t gfp);

namespace {

// Which allocator made a block; each free checks it, so freeing a page allocation with kfree, for
// example, is reported.
enum class kind { kmalloc, cache, pages, vmalloc };

struct block {
  kind k;
  size_t size;        // bytes asked for
  // Zero for small blocks, which have chunk set instead; object_free uses chunk to decide between
  // the quarantine and freeing frames.
  unsigned order;     // frames (pages, vmalloc, large blocks)
  char *chunk;        // small blocks: the chunk around the object
  size_t klass;       // small blocks: the size class
  size_t align;
  standin_cache *cache;
  void *caller;
  // A counter that keeps rising, so describe_live_allocations can list only blocks made after a
  // given point, in the order they were made.
  unsigned long seq;
};

constexpr size_t redzone = 16;
// Both the size and the alignment must be within this limit for a block to come from the slabs;
// anything larger takes whole frames.
constexpr size_t small_limit = 2048;
// Freed chunks stay poisoned and unused until more than 1 MiB of class bytes is parked, so a late
// access to a freed chunk hits a poisoned region.
constexpr size_t quarantine_bytes = 1u << 20;

// Every outstanding allocation of every kind, keyed by its start address; a double free or a
// pointer into the middle of a block finds no entry.
std::unordered_map<uintptr_t, block> live;
unsigned long seq;
// objects counts kmalloc and cache blocks, including large ones; pages counts frames of page and
// vmalloc allocations; failed counts injected or hooked refusals.
unsigned long objects, pages, caches, failed;

// Small objects are carved from 16 KiB slabs of arena frames, object
// aligned, with red zones on both sides; chunks of one (class, alignment)
// are reused after a quarantine.
char *slab_cur, *slab_end;
// Keyed by class and alignment, so a reused chunk has both room enough and the alignment asked
// for.
std::map<std::pair<size_t, size_t>, std::vector<char *>> free_chunks;  // -> object addresses
struct parked {
  char *obj;
  size_t klass, align;
  standin_cache *cache;
};
std::deque<parked> quarantine;
size_t quarantined;

// fail_after allocations pass, then fail_count fail; fail_percent adds random failures once the
// count is used up.
unsigned long fail_after, fail_count;
unsigned fail_percent;

// Rounds up to the next class, so 100 bytes gets 128 and 2048 gets 2048; a larger n is returned as
// is.
size_t size_class(size_t n) {
  static const size_t classes[] = {16, 32, 48, 64, 96, 128, 192, 256, 384, 512, 768, 1024, 1536, 2048};
  for (size_t c : classes)
    if (n <= c) return c;
  return n;
}

// Bumps through the current slab: from a page-aligned start S with class 64 and alignment 16, the
// object sits at S+16 and the next carve starts at S+96; a request that does not fit abandons the
// slab's tail and takes a fresh one.
char *carve(size_t klass, size_t align) {
  for (;;) {
    if (slab_cur) {
      uintptr_t obj = (reinterpret_cast<uintptr_t>(slab_cur) + redzone + align - 1) & ~(uintptr_t(align) - 1);
      uintptr_t end = obj + klass + redzone;
      if (end <= reinterpret_cast<uintptr_t>(slab_end)) {
        slab_cur = reinterpret_cast<char *>(end);
        return reinterpret_cast<char *>(obj);
      }
    }
    // Order 2 is four frames, the 4 * 4096 bytes poisoned below; small_alloc later unpoisons only
    // the requested bytes, so red zones and class slack stay poisoned.
    char *slab = static_cast<char *>(arena_alloc_frames(2));
    if (!slab) return nullptr;
    ASAN_POISON_MEMORY_REGION(slab, 4 * 4096);
    slab_cur = slab;
    slab_end = slab + 4 * 4096;
  }
}

// Releases the oldest chunks first until at most keep bytes remain; a cache's chunks go back to
// its constructed free_objects, others to free_chunks.
void drain_quarantine(size_t keep) {
  while (quarantined > keep && !quarantine.empty()) {
    parked p = quarantine.front();
    quarantine.pop_front();
    quarantined -= p.klass;
    if (p.cache)
      p.cache->free_objects.push_back(p.obj);
    else
      free_chunks[{p.klass, p.align}].push_back(p.obj);
  }
}

std::string where(void *pc) {
#if defined(__SANITIZE_ADDRESS__)
  // One string per inlined frame, innermost first, each ended by a NUL:
  // the caller is the last.
  char buf[1024];
  memset(buf, 0, sizeof buf);
  // Symbolizing pc - 1 lands inside the call instruction, not on the line after it.
  __sanitizer_symbolize_pc(static_cast<char *>(pc) - 1, "%F %L", buf, sizeof buf);
  std::string s;
  for (const char *f = buf; f < buf + sizeof buf && *f; f += strlen(f) + 1) s = f;
  if (!s.empty()) return s;
#endif
  char b[32];
  snprintf(b, sizeof b, "%p", pc);
  return b;
}

// Tries the cache's constructed free objects, then the free list for the class and alignment, then
// a fresh carve; only the first source leaves *fresh false, so only those objects skip the
// constructor.
void *small_alloc(size_t size, size_t align, standin_cache *cache, bool *fresh) {
  size_t klass = size_class(size ? size : 1);
  char *obj = nullptr;
  *fresh = false;
  if (cache && !cache->free_objects.empty()) {
    obj = static_cast<char *>(cache->free_objects.front());
    cache->free_objects.pop_front();
  } else {
    auto &list = free_chunks[{klass, align}];
    if (!list.empty()) {
      obj = list.back();
      list.pop_back();
    } else {
      obj = carve(klass, align);
      if (!obj) {
        // Emptying the quarantine onto the free lists lets a later allocation reuse those chunks
        // even though this one fails.
        drain_quarantine(0);
        return nullptr;
      }
    }
    *fresh = true;
  }
  // Only the requested bytes are unpoisoned, so a read past the size, even inside the class, is
  // reported.
  ASAN_UNPOISON_MEMORY_REGION(obj, size);
  live[reinterpret_cast<uintptr_t>(obj)] = {cache ? kind::cache : kind::kmalloc, size, 0, obj, klass, align, cache,
                                            nullptr, ++seq};
  objects++;
  return obj;
}

// Takes the smallest order whose frames hold size: 5000 bytes gives order 1, 8192 bytes, with the
// 3192-byte tail poisoned.
void *large_alloc(size_t size, standin_cache *cache) {
  unsigned order = 0;
  while ((size_t(4096) << order) < size) order++;
  char *p = static_cast<char *>(arena_alloc_frames(order));
  if (!p) return nullptr;
  ASAN_POISON_MEMORY_REGION(p + size, (size_t(4096) << order) - size);
  live[reinterpret_cast<uintptr_t>(p)] = {cache ? kind::cache : kind::kmalloc, size, order, nullptr, 0, 0, cache,
                                          nullptr, ++seq};
  objects++;
  return p;
}

// A test-set filter: returning false refuses the allocation and counts it as failed.
std::function<bool(size_t)> alloc_hook;

void *object_alloc(size_t size, size_t align, standin_cache *cache, gfp_t flags, void *caller) {
  // alloc_should_fail counts its own refusals, which is why only the hook path increments failed
  // here.
  if (alloc_should_fail(flags)) return nullptr;
  if (alloc_hook && !alloc_hook(size)) {
    failed++;
    return nullptr;
  }
  if (align < 16) align = 16;
  bool fresh = true;
  void *p = size <= small_limit && align <= small_limit ? small_alloc(size, align, cache, &fresh)
                                                        : large_alloc(size, cache);
  if (!p) return nullptr;
  // The block was recorded with no caller, so it is filled in here for both paths.
  live[reinterpret_cast<uintptr_t>(p)].caller = caller;
  if (cache && fresh && cache->ctor) cache->ctor(p);
  // Zeroing comes after the constructor, so __GFP_ZERO wipes any constructed state.
  if (flags & __GFP_ZERO) memset(p, 0, size);
  if (cache) cache->live++;
  return p;
}

void object_free(const void *ptr, standin_cache *want, const char *what) {
  auto it = live.find(reinterpret_cast<uintptr_t>(ptr));
  if (it == live.end() || (it->second.k != kind::kmalloc && it->second.k != kind::cache)) {
    ADD_FAILURE() << "host: " << what << "(" << ptr << "): not a live kmalloc block or cache object"
                  << " (freed twice, or never allocated)";
    return;
  }
  block b = it->second;
  if (want && b.cache != want) {
    ADD_FAILURE() << "host: " << what << "(" << ptr << "): the object belongs to another cache";
    return;
  }
  live.erase(it);
  objects--;
  if (b.cache) b.cache->live--;
  char *obj = const_cast<char *>(static_cast<const char *>(ptr));
  if (b.chunk) {
    ASAN_POISON_MEMORY_REGION(obj, b.size);
    quarantine.push_back({obj, b.klass, b.align, b.cache});
    quarantined += b.klass;
    // Draining after every push keeps the parked total at or below 1 MiB.
    drain_quarantine(quarantine_bytes);
  } else {
    // The frames are unpoisoned before they go back to the arena, so their next user starts with
    // readable memory.
    ASAN_UNPOISON_MEMORY_REGION(obj, size_t(4096) << b.order);
    arena_free_frames(obj, b.order);
  }
}

unsigned long page_count(const block &b) { return 1ul << b.order; }

}  // namespace

// __GFP_NOFAIL always passes; with fail_allocations(2, 1) two calls pass, the third fails, and
// later calls fall through to the random check.
bool alloc_should_fail(gfp_t gfp) {
  if (gfp & __GFP_NOFAIL) return false;
  if (fail_count) {
    if (fail_after) {
      fail_after--;
      return false;
    }
    fail_count--;
    failed++;
    return true;
  }
  if (fail_percent && random_u32() % 100 < fail_percent) {
    failed++;
    return true;
  }
  return false;
}

alloc_counts alloc_outstanding() {
  alloc_counts c;
  c.objects = objects;
  c.pages = pages;
  c.caches = caches;
  c.percpu = percpu_live;
  c.failed = failed;
  return c;
}

unsigned long alloc_sequence() { return seq; }

// live is unordered, so the matching blocks are sorted by seq to print them oldest first, one line
// each with the caller's location.
std::string describe_live_allocations(unsigned long since) {
  std::vector<std::pair<unsigned long, const block *>> v;
  for (auto &e : live)
    if (e.second.seq > since) v.push_back({e.second.seq, &e.second});
  std::sort(v.begin(), v.end());
  std::string s;
  for (auto &e : v) {
    const block &b = *e.second;
    const char *k = b.k == kind::kmalloc ? "kmalloc" : b.k == kind::cache ? "kmem_cache_alloc"
                    : b.k == kind::pages ? "__get_free_pages" : "vmalloc";
    char line[160];
    snprintf(line, sizeof line, "  %s of %zu bytes%s%s ", k, b.size, b.cache ? " from cache " : "",
             b.cache ? b.cache->name.c_str() : "");
    s += line + where(b.caller) + "\n";
  }
  return s;
}

void fail_allocations(unsigned long after, unsigned long count) {
  fail_after = after;
  fail_count = count;
}

void fail_allocations_randomly(unsigned percent) { fail_percent = percent; }

void stop_failing_allocations() {
  fail_after = fail_count = 0;
  fail_percent = 0;
}

void set_alloc_hook(std::function<bool(size_t size)> hook) { alloc_hook = std::move(hook); }

namespace {
const char *rodata_start, *rodata_end;
bool in_kernel_rodata(const void *p) {
  auto *c = static_cast<const char *>(p);
  return c >= rodata_start && c < rodata_end;
}
}  // namespace

void set_kernel_rodata(const void *start, size_t len) {
  rodata_start = static_cast<const char *>(start);
  rodata_end = rodata_start + len;
}

bool standin_in_kernel_rodata(const void *p) { return in_kernel_rodata(p); }

// Clears failure injection, the hook, the rodata range and the failure count; live blocks and the
// other counters are left as they are.
void alloc_standin_reset() {
  stop_failing_allocations();
  alloc_hook = nullptr;
  rodata_start = rodata_end = nullptr;
  failed = 0;
}

}  // namespace varnu::host

namespace varnu::host {

void *standin_kmalloc(size_t size, gfp_t flags, unsigned long caller) {
  return object_alloc(size, 16, nullptr, flags, reinterpret_cast<void *>(caller));
}

void standin_kfree(const void *p) {
  if (!p) return;
  object_free(p, nullptr, "kfree");
}

// The new block is made first and the old one is freed only after the copy of min(old, new) bytes,
// so a failed allocation leaves p valid.
void *standin_krealloc(const void *p, size_t new_size, gfp_t flags, void *caller) {
  if (!p) return object_alloc(new_size, 16, nullptr, flags, caller);
  auto it = live.find(reinterpret_cast<uintptr_t>(p));
  if (it == live.end()) {
    ADD_FAILURE() << "host: krealloc(" << p << "): not a live kmalloc block";
    return nullptr;
  }
  size_t old = it->second.size;
  void *n = object_alloc(new_size, 16, nullptr, flags, caller);
  if (!n) return nullptr;
  memcpy(n, p, old < new_size ? old : new_size);
  object_free(p, nullptr, "krealloc");
  return n;
}

// Creating a cache can itself fail under injection; with SLAB_FAIL_PANIC that failure is fatal
// instead of returning null.
standin_cache *standin_cache_create(const char *name, size_t size, size_t align, unsigned long flags,
                              void (*ctor)(void *)) {
  if (alloc_should_fail(GFP_KERNEL)) {
    if (flags & SLAB_FAIL_PANIC) fatal("kmem_cache_create: Failed to create slab '%s'. Error %d", name, -varnu::ENOMEM);
    return nullptr;
  }
  standin_cache *s = new standin_cache;
  s->name = name ? name : "";
  s->size = size;
  // An alignment of 8 becomes 64 with SLAB_LINE_ALIGN and 16 without it; 128 stays 128 either way.
  s->align = (flags & SLAB_LINE_ALIGN) && align < 64 ? 64 : align < 16 ? 16 : align;
  s->flags = flags;
  s->ctor = ctor;
  caches++;
  return s;
}

void standin_cache_destroy(standin_cache *s) {
  if (!s) return;
  if (s->live)
    ADD_FAILURE() << "host: kmem_cache_destroy(" << s->name << "): " << s->live << " objects still allocated";
  // Free objects (and the quarantined ones of this cache) go back to the
  // general chunks.
  for (auto it = quarantine.begin(); it != quarantine.end();) {
    if (it->cache == s) {
      free_chunks[{it->klass, it->align}].push_back(it->obj);
      quarantined -= it->klass;
      it = quarantine.erase(it);
    } else {
      ++it;
    }
  }
  for (void *o : s->free_objects) {
    size_t klass = size_class(s->size ? s->size : 1);
    free_chunks[{klass, s->align}].push_back(static_cast<char *>(o));
  }
  // Objects still live lose their cache pointer, so freeing them later goes through the general
  // path and never touches the deleted cache.
  for (auto &e : live)
    if (e.second.cache == s) e.second.cache = nullptr;
  caches--;
  delete s;
}

void *standin_cache_alloc(standin_cache *s, gfp_t flags, void *caller) {
  return object_alloc(s->size, s->align, s, flags, caller);
}

void standin_cache_free(standin_cache *s, void *p) {
  if (!p) return;
  object_free(p, s, "kmem_cache_free");
}

}  // namespace varnu::host

namespace varnu {

using namespace varnu::host;

// Returns 0 on failure; the frames are neither poisoned nor constructed, and pages rises by 1 <<
// order.
unsigned long __get_free_pages(gfp_t gfp_mask, unsigned int order) {
  if (alloc_should_fail(gfp_mask)) return 0;
  char *p = static_cast<char *>(arena_alloc_frames(order));
  if (!p) return 0;
  if (gfp_mask & __GFP_ZERO) memset(p, 0, size_t(4096) << order);
  live[reinterpret_cast<uintptr_t>(p)] = {kind::pages, size_t(4096) << order, order, nullptr, 0, 0, nullptr,
                                          __builtin_return_address(0), ++seq};
  pages += 1ul << order;
  return reinterpret_cast<unsigned long>(p);
}

unsigned long get_zeroed_page(gfp_t gfp_mask) { return __get_free_pages(gfp_mask | __GFP_ZERO, 0); }

void free_pages(unsigned long addr, unsigned int order) {
  if (!addr) return;
  auto it = live.find(addr);
  if (it == live.end() || it->second.k != kind::pages) {
    ADD_FAILURE() << "host: free_pages(" << reinterpret_cast<void *>(addr) << "): not a live page allocation";
    return;
  }
  // The order must match the one the block was allocated with, so a mismatched free is reported
  // and nothing is released.
  if (it->second.order != order) {
    ADD_FAILURE() << "host: free_pages(" << reinterpret_cast<void *>(addr) << ", " << order
                  << "): allocated with order " << it->second.order;
    return;
  }
  pages -= page_count(it->second);
  live.erase(it);
  arena_free_frames(reinterpret_cast<void *>(addr), order);
}

}  // namespace varnu

namespace varnu::host {

// The stand-in's vmalloc, whose kernel entry points are in
// vmalloc_standin.cc (left out of the tests that link the real one).
void *standin_vmalloc(unsigned long size, void *caller) {
  if (alloc_should_fail(GFP_KERNEL)) return nullptr;
  unsigned order = 0;
  while ((4096ul << order) < size) order++;
  char *p = static_cast<char *>(arena_alloc_frames(order));
  if (!p) return nullptr;
  live[reinterpret_cast<uintptr_t>(p)] = {kind::vmalloc, size, order, nullptr, 0, 0, nullptr, caller, ++seq};
  pages += 1ul << order;
  return p;
}

bool standin_is_vmalloc(const void *addr) {
  auto it = live.find(reinterpret_cast<uintptr_t>(addr));
  return it != live.end() && it->second.k == kind::vmalloc;
}

void standin_vfree(const void *addr) {
  if (!addr) return;
  auto it = live.find(reinterpret_cast<uintptr_t>(addr));
  if (it == live.end() || it->second.k != kind::vmalloc) {
    ADD_FAILURE() << "host: vfree(" << addr << "): not a live vmalloc area";
    return;
  }
  unsigned order = it->second.order;
  pages -= page_count(it->second);
  live.erase(it);
  arena_free_frames(const_cast<void *>(addr), order);
}

}  // namespace varnu::host

namespace varnu {
}  // namespace varnu

namespace varnu {

// After a reset the range is null to null, so every address tests false.
bool is_kernel_rodata(unsigned long addr) { return host::standin_in_kernel_rodata(reinterpret_cast<const void *>(addr)); }

}  // namespace varnu
