// Host stand-ins for mips/fpu_emulator_port.h (see fake_port.h).
#include <cstring>

#include "fake_port.h"

#include <mips/fpu_emulator_port.h>
#include <varnu/errno.h>

namespace fpufake {

State *g = nullptr;

// The last page looked up: instruction fetches hit it nearly always.  (A
// map's insertions keep pointers to its other elements valid; erasing and
// resetting drop the cache.)
static u32 cached_pn = ~0u;
static Page *cached_page;

// Drops the page cache before deleting the old state, because the cached page belongs to the old
// address space. It then builds one fresh address space with one thread of it as the current
// thread. Safe to call when g is still null.
void reset() {
  cached_pn = ~0u;
  delete g;
  g = new State;
  g->mm = std::make_unique<Mm>();
  // new_task pushes into g->tasks, so it can run only once g is set; the first task shares the
  // single address space g->mm.
  g->current = new_task(g->mm.get());
  // The emulator's statistics live outside State, so deleting g does not clear them and this must.
  std::memset(varnu::fpuemu_stats, 0, sizeof(varnu::fpuemu_stats));
}

// The Task is owned by g->tasks through a unique_ptr, so the returned pointer stays valid while
// the vector grows, until the next reset.
Task *new_task(Mm *mm) {
  g->tasks.push_back(std::make_unique<Task>());
  Task *t = g->tasks.back().get();
  t->mm = mm;
  return t;
}

void switch_to(Task *t) { g->current = t; }

// Page numbers are addr >> 12 (4096-byte pages); e.g. 0x12345 is page 0x12 at offset 0x345.
// Returns null for an unmapped page, and a miss leaves the cache as it was.
static Page *page_of(u32 addr) {
  if ((addr >> 12) == cached_pn) return cached_page;
  auto it = g->mm->pages.find(addr >> 12);
  if (it == g->mm->pages.end()) return nullptr;
  cached_pn = addr >> 12;
  cached_page = &it->second;
  return cached_page;
}

// The last page is (addr + len - 1) >> 12, inclusive; e.g. addr 0x1FFE with len 4 covers pages 1
// and 2. Remapping a present page only resets its flags and keeps its bytes.
void map(u32 addr, u32 len, bool readable, bool writable) {
  for (u32 p = addr >> 12; p <= (addr + len - 1) >> 12; p++) {
    Page &pg = g->mm->pages[p];
    pg.readable = readable;
    pg.writable = writable;
  }
}

// Erasing may free the cached page, so the cache is dropped first.
void unmap(u32 addr, u32 len) {
  cached_pn = ~0u;
  for (u32 p = addr >> 12; p <= (addr + len - 1) >> 12; p++) g->mm->pages.erase(p);
}

// Stores little-endian, one byte at a time with its own page look-up, so a word may straddle two
// pages. It ignores the readable and writable flags, but every page touched must be mapped.
void poke32(u32 addr, u32 v) {
  for (int i = 0; i < 4; i++) page_of(addr + i)->bytes[(addr + i) & 0xFFF] = v >> (8 * i);
}

u32 peek32(u32 addr) {
  u32 v = 0;
  for (int i = 0; i < 4; i++) v |= u32(page_of(addr + i)->bytes[(addr + i) & 0xFFF]) << (8 * i);
  return v;
}

void poke_code(u32 addr, const u32 *words, int n) {
  for (int i = 0; i < n; i++) poke32(addr + 4 * i, words[i]);
}

}  // namespace fpufake

using fpufake::g;

namespace varnu {

// The port hands out opaque kernel handles that are really pointers to these fake objects;
// fpuemu_current and fpuemu_task_mm cast them back the other way.
static fpufake::Task *T(task_struct *t) { return reinterpret_cast<fpufake::Task *>(t); }
static fpufake::Mm *M(mm_struct *m) { return reinterpret_cast<fpufake::Mm *>(m); }

task_struct *fpuemu_current() { return reinterpret_cast<task_struct *>(g->current); }
fpu_context *fpuemu_current_fpu() { return &g->current->fpu; }
dsemul_thread_state *fpuemu_task_dsemul(task_struct *t) { return &T(t)->ds; }
mm_struct *fpuemu_task_mm(task_struct *t) { return reinterpret_cast<mm_struct *>(T(t)->mm); }
// lock_depth tracks nesting so unlock can be checked, while locks_taken only ever counts up for
// tests to read.
void fpuemu_task_lock(task_struct *t) {
  T(t)->lock_depth++;
  T(t)->locks_taken++;
}
void fpuemu_task_unlock(task_struct *t) {
  EXPECT_GT(T(t)->lock_depth, 0);
  T(t)->lock_depth--;
}
bool fpuemu_fpu_owned() { return g->fpu_owned; }
u32 fpuemu_read_hw_fcsr() { return g->hw_fcsr; }

s32 fpuemu_isa_bits() { return g->isa_bits; }
u32 fpuemu_fpu_ident() { return g->fpu_ident; }
u32 fpuemu_fcsr_fixed() { return g->fcsr_fixed; }
unsigned fpuemu_cpu() { return g->cpu; }
// The bound check comes first so that an out-of-range cpu never indexes online.
bool fpuemu_cpu_online(unsigned cpu) { return cpu < FPUEMU_NR_CPUS && g->online[cpu]; }

// The address limit as a mask: an access whose address, end or size has a
// limit bit set is refused.
bool fpuemu_access_ok(u32 addr, u32 size) {
  // With the default limit 0x80000000, addr 0x7FFFFFFC and size 8 give an end of 0x80000004, which
  // has the bit set, so the access is refused.
  return ((addr | (addr + size) | size) & g->access_limit) == 0;
}

int fpuemu_get_user32(u32 *val, u32 addr) {
  // An offset of at most 0xFFC keeps all four bytes on one page. Otherwise each byte checks its
  // own page, and *val is left untouched on a fault.
  if ((addr & 0xFFF) <= 0xFFC) {  // within one page: one look-up
    fpufake::Page *p = fpufake::page_of(addr);
    if (!p || !p->readable) return -EFAULT;
    std::memcpy(val, &p->bytes[addr & 0xFFF], 4);
    return 0;
  }
  u32 v = 0;
  for (int i = 0; i < 4; i++) {
    fpufake::Page *p = fpufake::page_of(addr + i);
    if (!p || !p->readable) return -EFAULT;
    v |= u32(p->bytes[(addr + i) & 0xFFF]) << (8 * i);
  }
  *val = v;
  return 0;
}

int fpuemu_put_user32(u32 val, u32 addr) {
  // Every page is checked before anything is written, so a fault part-way through a word leaves
  // memory unchanged.
  for (int i = 0; i < 4; i++) {
    fpufake::Page *p = fpufake::page_of(addr + i);
    if (!p || !p->writable) return -EFAULT;
  }
  fpufake::poke32(addr, val);
  return 0;
}

void fpuemu_cond_resched() { g->resched++; }
void fpuemu_log_err(const char *msg) { g->log.emplace_back(msg); }

// Outside the emulator's own tests (no fake state) the address spaces are
// real ones that never had frames: their clean-up finds no frame map.
dsemul_mm_state *fpuemu_mm_dsemul(mm_struct *mm) {
  // Without fake state, every mm gets this one zero-initialised state.
  static dsemul_mm_state none;
  if (!g) return &none;
  return &M(mm)->st;
}
void fpuemu_mm_frames_lock(mm_struct *mm) {
  // Exactly one level of holding is allowed; a second lock or an unbalanced unlock fails the test.
  EXPECT_EQ(M(mm)->lock_depth, 0) << "frame lock taken twice";
  M(mm)->lock_depth++;
}
void fpuemu_mm_frames_unlock(mm_struct *mm) {
  EXPECT_EQ(M(mm)->lock_depth, 1);
  M(mm)->lock_depth--;
}
unsigned long *fpuemu_alloc_frame_map() {
  if (g->fail_map_alloc) return nullptr;
  g->map_allocs++;
  return new unsigned long[EMUFRAME_COUNT / (8 * sizeof(unsigned long))]();
}
void fpuemu_free_frame_map(unsigned long *map) {
  g->map_frees++;
  delete[] map;
}
int fpuemu_wait_frames(mm_struct *mm, bool (*ready)(mm_struct *)) {
  fpufake::Mm *m = M(mm);
  EXPECT_EQ(m->lock_depth, 0) << "sleeping with the frame lock held";
  // ready is tested before each wait, so an already-ready mm returns 0 without counting a wait.
  // Without on_wait, the first wait ends in -EINTR.
  while (!ready(mm)) {
    m->waits++;
    if (!m->on_wait) return -EINTR;
    fpufake::Task *self = g->current;
    int fatal = m->on_wait(m);
    // on_wait may switch_to other threads to let them release frames, so the waiter is made
    // current again before ready is rechecked.
    g->current = self;
    if (fatal) return -EINTR;
  }
  return 0;
}
void fpuemu_wake_frames(mm_struct *mm) { M(mm)->wakes++; }
void fpuemu_flush_cache_sigtramp(u32 addr) { g->flushed.push_back(addr); }

// These dentry values are markers that are only compared, never dereferenced.
static dentry *const fake_parent = reinterpret_cast<dentry *>(0x1000);
dentry *fpuemu_debugfs_parent() { return g->no_debugfs_parent ? nullptr : fake_parent; }
dentry *fpuemu_debugfs_create_dir(const char *name, dentry *parent) {
  EXPECT_EQ(parent, fake_parent);
  EXPECT_STREQ(name, "fpuemustats");
  // One counter covers the directory and then each file, so debugfs_fail_at 0 fails the directory
  // and 1 fails the first file. At -1 nothing matches.
  if (g->debugfs_fail_at == g->debugfs_created++) return nullptr;
  return reinterpret_cast<dentry *>(0x2000);
}
dentry *fpuemu_debugfs_create_stat_file(const char *name, u16 mode, dentry *parent, void *data) {
  EXPECT_EQ(parent, reinterpret_cast<dentry *>(0x2000));
  if (g->debugfs_fail_at == g->debugfs_created++) return nullptr;
  g->files.push_back({name, mode, data});
  // 0x3000 plus the new file count gives each file its own distinct non-null handle.
  return reinterpret_cast<dentry *>(0x3000 + g->files.size());
}

}  // namespace varnu
