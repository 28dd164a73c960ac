// Host port: the page arena (see arena.h).
#include "host/arena.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <deque>

#include "host/machine.h"

#include <mips/page.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#else
#define ASAN_POISON_MEMORY_REGION(a, n) ((void)(a), (void)(n))
#define ASAN_UNPOISON_MEMORY_REGION(a, n) ((void)(a), (void)(n))
#endif

namespace varnu {

unsigned long __host_arena_base;
unsigned long __host_arena_size;

void __host_bad_address(const char *what, unsigned long addr) {
  host::fatal("%s(%#lx): the address is not in the page arena (RAM is [%#lx, %#lx) here)", what, addr,
              __host_arena_base, __host_arena_base + __host_arena_size);
}

}  // namespace varnu

namespace varnu::host {

namespace {

char *base;
u32 used[arena_pages / 32];  // one bit per frame
unsigned in_use;
unsigned cursor = 1;
struct quarantined {
  unsigned frame, order;
};
std::deque<quarantined> quarantine;
unsigned quarantine_frames;
constexpr unsigned quarantine_limit = 1024;  // frames held back after a free

bool frame_used(unsigned f) { return used[f / 32] & (1u << (f % 32)); }
void set_frames(unsigned f, unsigned n, bool on) {
  for (unsigned i = f; i < f + n; i++) {
    if (on)
      used[i / 32] |= 1u << (i % 32);
    else
      used[i / 32] &= ~(1u << (i % 32));
  }
}

bool range_free(unsigned f, unsigned n) {
  for (unsigned i = f; i < f + n; i++)
    if (frame_used(i)) return false;
  return true;
}

void release_quarantine(unsigned keep) {
  while (quarantine_frames > keep && !quarantine.empty()) {
    quarantined q = quarantine.front();
    quarantine.pop_front();
    quarantine_frames -= 1u << q.order;
    set_frames(q.frame, 1u << q.order, false);
  }
}

}  // namespace

namespace {
int arena_file = -1;
}  // namespace

int arena_fd() { return arena_file; }

void arena_init() {
  if (base) return;
  // Backed by a memory file so that a frame can also be mapped at a second
  // address (the kernel's virtual mappings, vmap_standin.cc); plain
  // anonymous memory if the host has no memory files.
  void *m = MAP_FAILED;
  arena_file = memfd_create("varnu-arena", 0);
  if (arena_file >= 0 && ftruncate(arena_file, arena_size) == 0)
    m = mmap(nullptr, arena_size, PROT_READ | PROT_WRITE, MAP_SHARED, arena_file, 0);
  if (m == MAP_FAILED) {
    if (arena_file >= 0) close(arena_file);
    arena_file = -1;
    m = mmap(nullptr, arena_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  }
  if (m == MAP_FAILED) fatal("cannot map the %zu-byte page arena", arena_size);
  base = static_cast<char *>(m);
  __host_arena_base = reinterpret_cast<unsigned long>(base);
  __host_arena_size = arena_size;
  ASAN_POISON_MEMORY_REGION(base, arena_size);
  set_frames(0, 1, true);  // physical page 0 stays unused, like the vectors' page
}

char *arena_base() { return base; }

bool in_arena(const void *p, size_t n) {
  uintptr_t a = reinterpret_cast<uintptr_t>(p), b = reinterpret_cast<uintptr_t>(base);
  return base && a >= b && a - b <= arena_size && n <= arena_size - (a - b);
}

void *arena_alloc_frames(unsigned order) {
  arena_init();
  const unsigned n = 1u << order;
  if (n > arena_pages) return nullptr;
  for (int pass = 0; pass < 2; pass++) {
    // Next fit from the cursor, on naturally aligned blocks.
    unsigned start = (cursor + n - 1) & ~(n - 1);
    for (unsigned k = 0; k < arena_pages; k += n) {
      unsigned f = (start + k) % arena_pages;
      f &= ~(n - 1);
      if (f + n > arena_pages || !range_free(f, n)) continue;
      set_frames(f, n, true);
      in_use += n;
      cursor = (f + n) % arena_pages;
      char *p = base + size_t(f) * 4096;
      ASAN_UNPOISON_MEMORY_REGION(p, size_t(n) * 4096);
      return p;
    }
    release_quarantine(0);  // out of frames: reuse the quarantined ones
  }
  return nullptr;
}

void arena_free_frames(void *p, unsigned order) {
  if (!in_arena(p, size_t(4096) << order)) fatal("arena_free_frames(%p): not an arena address", p);
  unsigned f = static_cast<unsigned>((static_cast<char *>(p) - base) / 4096);
  ASAN_POISON_MEMORY_REGION(p, size_t(4096) << order);
  in_use -= 1u << order;
  quarantine.push_back({f, order});
  quarantine_frames += 1u << order;
  release_quarantine(quarantine_limit);
}

unsigned arena_frames_in_use() { return in_use; }

}  // namespace varnu::host
